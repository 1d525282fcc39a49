"""Valid Italian values, built from their published rules (not from any detector).

Codice fiscale: DM 23 dicembre 1976 (surname and name letters, year, month letter, day
(+40 for women), Belfiore code of the birthplace, check letter from the odd/even tables).
Partita IVA: 7 digits of the number, 3 of the provincial office, Luhn-like check digit.
IBAN: IT + ISO 7064 mod 97-10 check digits + CIN (same odd/even tables over the BBAN)
+ ABI + CAB + account. Card numbers: issuer prefix, Luhn check.
"""
import random

ODD = {**{str(d): v for d, v in zip(range(10), [1, 0, 5, 7, 9, 13, 15, 17, 19, 21])},
       **dict(zip("ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                  [1, 0, 5, 7, 9, 13, 15, 17, 19, 21, 2, 4, 18, 20, 11, 3, 6, 8, 12, 14, 16,
                   10, 22, 25, 24, 23]))}
EVEN = {**{str(d): d for d in range(10)},
        **{c: i for i, c in enumerate("ABCDEFGHIJKLMNOPQRSTUVWXYZ")}}
MONTHS = "ABCDEHLMPRST"
VOWELS = set("AEIOU")

# Belfiore codes (Agenzia delle Entrate): Italian municipalities and foreign states.
BIRTHPLACES = {
    "Roma": "H501", "Milano": "F205", "Napoli": "F839", "Torino": "L219", "Palermo": "G273",
    "Bari": "A662", "Firenze": "D612", "Bologna": "A944", "Venezia": "L736", "Genova": "D969",
    "Catania": "C351", "Lecce": "E506", "Avellino": "A509", "Salerno": "H703",
    "Brescia": "B157", "Verona": "L781", "Padova": "G224", "Trieste": "L424",
    "Cagliari": "B354", "Perugia": "G478", "Bergamo": "A794", "Modena": "F257",
}
FOREIGN = {  # state: (code, cities of birth as written in deeds)
    "Romania": ("Z129", ["Bucarest", "Iași", "Craiova"]),
    "Albania": ("Z100", ["Tirana", "Durazzo", "Scutari"]),
    "Marocco": ("Z330", ["Casablanca", "Rabat", "Khouribga"]),
    "Cina": ("Z210", ["Wenzhou", "Qingtian", "Fuqing"]),
    "Ucraina": ("Z138", ["Kyiv", "Leopoli", "Ternopil"]),
    "Senegal": ("Z343", ["Dakar", "Thiès", "Touba"]),
    "Perù": ("Z611", ["Lima", "Arequipa", "Trujillo"]),
}


def _letters(s):
    s = s.upper()
    for a, b in (("À", "A"), ("È", "E"), ("É", "E"), ("Ì", "I"), ("Ò", "O"), ("Ù", "U"),
                 ("Ș", "S"), ("Ț", "T"), ("Ă", "A"), ("Â", "A"), ("Î", "I"), ("Ë", "E"),
                 ("Ç", "C"), ("Ñ", "N"), ("Á", "A"), ("Í", "I"), ("Ó", "O"), ("Ú", "U")):
        s = s.replace(a, b)
    return [c for c in s if "A" <= c <= "Z"]


def _code(s, is_name):
    ls = _letters(s)
    cons = [c for c in ls if c not in VOWELS]
    vow = [c for c in ls if c in VOWELS]
    if is_name and len(cons) >= 4:
        cons = [cons[0], cons[2], cons[3]]
    return "".join((cons + vow + ["X", "X", "X"])[:3])


def cf_check(first15):
    s = sum((ODD if i % 2 == 0 else EVEN)[c] for i, c in enumerate(first15))
    return chr(ord("A") + s % 26)


def codice_fiscale(surname, name, year, month, day, female, belfiore):
    d = day + (40 if female else 0)
    s = _code(surname, False) + _code(name, True) + f"{year % 100:02d}" + MONTHS[month - 1] \
        + f"{d:02d}" + belfiore
    return s + cf_check(s)


def partita_iva(rng):
    body = "".join(rng.choice("0123456789") for _ in range(7)) + f"{rng.randint(1, 100):03d}"
    s = 0
    for i, ch in enumerate(body):
        d = int(ch)
        if i % 2 == 1:
            d *= 2
            if d > 9:
                d -= 9
        s += d
    return body + str((10 - s % 10) % 10)


ABI = ["03069", "02008", "05034", "01030", "05387", "03111", "06230", "08327"]


def iban_it(rng):
    abi = rng.choice(ABI)
    cab = f"{rng.randint(1000, 99999):05d}"
    conto = "".join(rng.choice("0123456789") for _ in range(12))
    if rng.random() < 0.3:
        conto = "CC" + conto[2:]
    bban = abi + cab + conto
    cin = cf_check(bban)  # same odd/even tables, over the 22 characters
    bban = cin + bban
    num = "".join(str(int(c, 36)) for c in bban + "IT00")
    check = 98 - int(num) % 97
    return f"IT{check:02d}{bban}"


def luhn_complete(prefix, length, rng):
    digits = prefix + "".join(rng.choice("0123456789") for _ in range(length - len(prefix) - 1))
    s = 0
    for i, ch in enumerate(reversed(digits)):
        d = int(ch)
        if i % 2 == 0:
            d *= 2
            if d > 9:
                d -= 9
        s += d
    return digits + str((10 - s % 10) % 10)


def card(rng):
    kind = rng.choice(["visa", "mc", "amex"])
    if kind == "visa":
        return luhn_complete("4" + str(rng.randint(0, 9)), 16, rng), kind
    if kind == "mc":
        return luhn_complete(str(rng.randint(51, 55)), 16, rng), kind
    return luhn_complete(rng.choice(["34", "37"]), 15, rng), kind


def group(s, sizes, sep=" "):
    out, i = [], 0
    for n in sizes:
        if i >= len(s):
            break
        out.append(s[i:i + n])
        i += n
    if i < len(s):
        out.append(s[i:])
    return sep.join(out)


MOBILE = ["320", "328", "329", "333", "335", "338", "340", "347", "348", "349", "366",
          "370", "380", "388", "389", "391", "393"]
LANDLINE = [("02", 8), ("06", 8), ("081", 7), ("011", 7), ("055", 7), ("0825", 6), ("051", 7),
            ("010", 7), ("091", 7), ("049", 7)]


def digits(rng, n):
    return "".join(rng.choice("0123456789") for _ in range(n))


def plate_car(rng):
    L = "ABCDEFGHJKLMNPRSTVWXYZ"  # no I, O, Q, U on Italian plates
    return rng.choice(L) + rng.choice(L), digits(rng, 3), rng.choice(L) + rng.choice(L)


PROVINCES = ["MI", "TO", "NA", "RM", "BO", "FI", "GE", "PA", "BA", "VE", "AV", "SA", "BS", "VR"]
