"""The documents of the variations corpus: what Italian offices write.

A document is a list of blocks; a block holds runs: plain text, V (a value or a person
that must be found, with its type and variation classes) and D (a distractor that must
stay: dates, amounts, cadastral data, streets named after persons, brands, ...).
"""
import random

from values import (BIRTHPLACES, FOREIGN, PROVINCES, card, digits, group, iban_it,
                    LANDLINE, MOBILE, partita_iva, plate_car)
from people import People, MESI


class V:
    def __init__(self, typ, cls, parts, tags=()):
        self.typ, self.cls = typ, cls
        self.parts = parts if isinstance(parts, list) else [parts]
        self.tags = list(tags)

    @property
    def text(self):
        return "".join(p if isinstance(p, str) else p.text for p in self.parts)


class D:
    def __init__(self, cls, text, key=None, allow=()):
        self.cls, self.text, self.key, self.allow = cls, text, key or text, list(allow)


def flat(runs):
    return "".join(r if isinstance(r, str) else r.text for r in runs)


# ---------------------------------------------------------------- value phrases

def cf_v(p, rng, tags=(), form=None):
    cf = p.cf
    form = form or rng.choice(["plain", "plain", "space", "dot", "hyphen", "space"])
    txt = {"plain": cf, "space": group(cf, [3, 3, 5], " "), "dot": group(cf, [3, 3, 5], "."),
           "hyphen": group(cf, [3, 3, 5], "-")}[form]
    return V("CODICE_FISCALE", "cf_" + form, txt, tags)


def piva_v(rng, tags=(), form=None):
    n = partita_iva(rng)
    form = form or rng.choice(["plain", "it", "group", "it_group"])
    txt = {"plain": n, "it": "IT" + n, "group": group(n, [5, 3, 3]),
           "it_group": "IT " + group(n, [5, 3, 3])}[form]
    return V("PARTITA_IVA", "piva_" + form, txt, tags)


def iban_v(rng, tags=(), form=None):
    n = iban_it(rng)
    form = form or rng.choice(["plain", "group4", "group4", "fields"])
    if form == "plain":
        txt = n
    elif form == "group4":
        txt = group(n, [4] * 7)
    else:
        txt = " ".join([n[:2], n[2:4], n[4], n[5:10], n[10:15], n[15:]])
    return V("IBAN", "iban_" + form, txt, tags)


def card_v(rng, tags=()):
    n, kind = card(rng)
    if kind == "amex":
        return V("CARTA_PAGAMENTO", "card_amex", group(n, [4, 6, 5]), tags)
    form = rng.choice(["group", "group", "plain", "dash"])
    txt = {"group": group(n, [4] * 4), "plain": n, "dash": group(n, [4] * 4, "-")}[form]
    return V("CARTA_PAGAMENTO", "card_" + form, txt, tags)


def mobile_v(rng, tags=(), form=None):
    pre, rest = rng.choice(MOBILE), digits(rng, 7)
    form = form or rng.choice(["plain", "space", "space3", "intl", "intl_compact", "dots",
                               "dash", "0039", "intl_paren"])
    txt = {"plain": pre + rest, "space": f"{pre} {rest}", "space3": f"{pre} {rest[:3]} {rest[3:]}",
           "intl": f"+39 {pre} {rest[:3]} {rest[3:]}", "intl_compact": f"+39{pre}{rest}",
           "dots": f"{pre}.{rest[:3]}.{rest[3:5]}.{rest[5:]}", "dash": f"{pre}-{rest}",
           "0039": f"0039 {pre} {rest}", "intl_paren": f"(+39) {pre} {rest[:2]} {rest[2:4]} {rest[4:]}"}[form]
    return V("TELEFONO", "tel_mobile_" + form, txt, tags)


def landline_v(rng, tags=(), form=None):
    pre, n = rng.choice(LANDLINE)
    rest = digits(rng, n)
    rest = str(rng.randint(1, 9)) + rest[1:]
    form = form or rng.choice(["space", "slash", "dash", "intl", "dots", "plain"])
    txt = {"space": f"{pre} {rest}", "slash": f"{pre}/{rest}", "dash": f"{pre}-{rest}",
           "intl": f"+39 {pre} {rest[:4]} {rest[4:]}", "dots": f"{pre}.{rest}",
           "plain": pre + rest}[form]
    return V("TELEFONO", "tel_land_" + form, txt, tags)


def plate_v(rng, tags=(), form=None):
    form = form or rng.choice(["car_space", "car_compact", "moto", "moped", "old_alnum",
                               "old_roma", "old_digits"])
    a, n, b = plate_car(rng)
    if form == "car_space":
        txt = f"{a} {n} {b}"
    elif form == "car_compact":
        txt = f"{a}{n}{b}"
    elif form == "moto":
        txt = f"{a} {digits(rng, 5)}"
    elif form == "moped":
        al = "BCDFGHJKLMNPRSTVWXYZ23456789"
        txt = "X" + "".join(rng.choice(al) for _ in range(5))
    elif form == "old_alnum":
        txt = f"{rng.choice(PROVINCES)} {rng.randint(1, 9)}{rng.choice('ABCDEFGHLMNPRSTVZ')}{digits(rng, 4)}"
    elif form == "old_roma":
        txt = f"ROMA {rng.choice(['', 'A', 'B', 'C'])}{rng.randint(1, 9)}{digits(rng, 4)}"
        txt = txt.replace("ROMA  ", "ROMA ")
    else:
        txt = f"{rng.choice(PROVINCES)} {rng.randint(1, 9)}{digits(rng, 5)}"
    return V("TARGA", "plate_" + form, txt, tags)


def email_v(p, rng, tags=(), pec=False):
    first = p.first.split()[0].lower().replace("'", "")
    last = p.last.lower().replace("'", "").replace(" ", "")
    for a, b in (("ț", "t"), ("ș", "s"), ("é", "e"), ("á", "a"), ("í", "i")):
        first, last = first.replace(a, b), last.replace(a, b)
    if pec:
        dom = rng.choice(["pec.it", "legalmail.it", "pec.ordineavvocatimilano.it", "postacert.it"])
        user = rng.choice([f"{first}.{last}", f"avv.{last}", f"studio{last}"])
        return V("EMAIL", "email_pec", f"{user}@{dom}", tags)
    dom = rng.choice(["gmail.com", "libero.it", "yahoo.it", "hotmail.it", "tiscali.it", "alice.it"])
    user = rng.choice([f"{first}.{last}", f"{first[0]}.{last}{rng.randint(60, 99)}",
                       f"{last}.{first}", f"{first}{last}"])
    return V("EMAIL", "email_plain", f"{user}@{dom}", tags)


def ip_v(rng, tags=()):
    form = rng.choice(["public", "private", "v6"])
    if form == "public":
        txt = f"{rng.choice([79, 93, 151, 185, 213])}.{rng.randint(1, 254)}.{rng.randint(1, 254)}.{rng.randint(1, 254)}"
    elif form == "private":
        txt = f"192.168.{rng.randint(0, 20)}.{rng.randint(2, 254)}"
    else:
        txt = f"2001:db8:{rng.randint(1, 0xfff):x}::{rng.randint(1, 0xffff):x}"
    return V("IP", "ip_" + form, txt, tags)


def docid(rng, kind=None):
    """(context words, V) for an identity document."""
    kind = kind or rng.choice(["ci", "cie", "pass", "pat"])
    L = "ABCDEFGHJKLMNPRSTUVWXYZ"
    if kind == "ci":
        n = rng.choice(["A", "AU", "AY", "AX"])[:2].ljust(2, "U") + digits(rng, 7)
        ctx = rng.choice(["carta d'identità n. ", "C.I. n. ", "carta di identità n. ",
                          "documento di identità (carta d'identità) n. "])
        txt = rng.choice([n, n[:2] + " " + n[2:]])
    elif kind == "cie":
        n = "C" + rng.choice("ABCDEF") + digits(rng, 5) + rng.choice(L) + rng.choice(L)
        ctx = rng.choice(["carta d'identità elettronica n. ", "CIE n. ", "C.I.E. n. "])
        txt = rng.choice([n, f"{n[:2]} {n[2:7]} {n[7:]}"])
    elif kind == "pass":
        n = rng.choice(["YA", "YB", "YC", "AA", "YD"]) + digits(rng, 7)
        ctx = rng.choice(["passaporto n. ", "passaporto nr. ", "passaporto numero "])
        txt = n
    else:
        n = rng.choice(PROVINCES) + digits(rng, 7) + rng.choice(L)
        ctx = rng.choice(["patente di guida n. ", "patente n. ", "patente di guida cat. B n. "])
        txt = rng.choice([n, "U1" + rng.choice(L) + digits(rng, 6) + rng.choice(L)])
    return ctx, V("DOCUMENTO_IDENTITA", "doc_" + kind, txt)


def issuer(rng, kind_ctx):
    if "passaporto" in kind_ctx:
        return f" rilasciato dalla Questura di {rng.choice(['Roma', 'Milano', 'Napoli', 'Torino'])} il {rng.randint(1, 28)} {rng.choice(MESI)} {rng.randint(2016, 2024)}"
    if "patente" in kind_ctx:
        return f" rilasciata da M.C.T.C.-U.C.O. di {rng.choice(['Roma', 'Milano', 'Bologna', 'Bari'])}"
    return f" rilasciata dal Comune di {rng.choice(['Roma', 'Milano', 'Napoli', 'Avellino', 'Bergamo'])} il {rng.randint(1, 28)}/{rng.randint(1, 12):02d}/{rng.randint(2016, 2024)}"


STREETS = [("via", "Aldo Moro"), ("corso", "Vittorio Emanuele II"), ("piazza", "Giuseppe Garibaldi"),
           ("via", "Giuseppe Verdi"), ("viale", "Leonardo da Vinci"), ("via", "Alessandro Manzoni"),
           ("via", "Giacomo Matteotti"), ("via", "Antonio Gramsci"), ("largo", "Luigi Einaudi"),
           ("via", "Enrico Fermi"), ("via", "Galileo Galilei"), ("corso", "Giuseppe Mazzini")]
PLAIN_STREETS = [("via", "Emilia"), ("via", "Roma"), ("via", "dei Mille"), ("via", "Nazionale"),
                 ("via", "del Lavoro"), ("via", "delle Rose"), ("viale", "Europa")]
CITIES = [("20121", "Milano"), ("00184", "Roma"), ("80134", "Napoli"), ("40128", "Bologna"),
          ("10121", "Torino"), ("83021", "Avella"), ("50123", "Firenze"), ("70121", "Bari"),
          ("40017", "San Giovanni in Persiceto"), ("20099", "Sesto San Giovanni"),
          ("42121", "Reggio Emilia")]


def address_v(rng, tags=()):
    if rng.random() < 0.65:
        kind, name = rng.choice(STREETS)
        street = [f"{kind} ", D("street_person", name, allow=("INDIRIZZO",))]
    else:
        kind, name = rng.choice(PLAIN_STREETS)
        street = [f"{kind} ", D("street_plain", name, allow=("INDIRIZZO",))]
    cap, city = rng.choice(CITIES)
    num = rng.choice([f" n. {rng.randint(1, 180)}", f", {rng.randint(1, 180)}", f" {rng.randint(1, 99)}/{rng.choice('ABC')}"])
    tail = [f", {cap} "]
    if " " in city:
        tail.append(D("place_person", city, allow=("INDIRIZZO",)))
    else:
        tail.append(city)
    return V("INDIRIZZO", "addr", street + [num] + tail, tags)


def dob_v(p, rng, tags=()):
    if rng.random() < 0.5:
        return V("DATA_NASCITA", "dob_long", p.birth_long(), tags)
    return V("DATA_NASCITA", "dob_short", p.birth_short(), tags)


def born(p, rng):
    """'nato a Lima (Perù) il 3 luglio 1988' with the city of birth as a distractor."""
    if p.origin != "it":
        city = [D("city_birth", p.city, allow=("LUOGO",)), f" ({p.state})"]
    else:
        city = [D("city_birth", p.city, allow=("LUOGO",)), f" ({p.prov})"]
    return [f"{p.nato} a "] + city + [" il ", dob_v(p, rng)]


def amount(rng):
    n = rng.randint(5, 900) * 1000
    return D("amount", f"euro {n:,}".replace(",", ".") + ",00")


def date_d(rng):
    return D("date", rng.choice([f"{rng.randint(1, 28)} {rng.choice(MESI)} {rng.randint(2019, 2025)}",
                                 f"{rng.randint(1, 28):02d}/{rng.randint(1, 12):02d}/{rng.randint(2019, 2025)}",
                                 f"{rng.randint(1, 28):02d}.{rng.randint(1, 12):02d}.{rng.randint(2019, 2025)}"]))


def cadastre(rng):
    return D("cadastral", rng.choice([
        f"foglio {rng.randint(1, 60)}, particella {rng.randint(10, 2500)}, subalterno {rng.randint(1, 40)}",
        f"Fg. {rng.randint(1, 60)} Part. {rng.randint(10, 2500)} Sub. {rng.randint(1, 40)}",
        f"foglio {rng.randint(1, 60)} mappale {rng.randint(10, 2500)} sub {rng.randint(1, 40)}"]))


def rendita(rng):
    return D("cadastral", f"categoria A/{rng.randint(2, 4)}, classe {rng.randint(1, 6)}, vani {rng.randint(3, 9)},5, rendita catastale euro {rng.randint(200, 1500)},{rng.randint(10, 99)}")


def repertorio(rng):
    return D("repertorio", f"Repertorio n. {rng.randint(10, 99)}.{rng.randint(100, 999)}"), \
        D("repertorio", f"Raccolta n. {rng.randint(1, 30)}.{rng.randint(100, 999)}")


def protocol(rng):
    return D("protocol", rng.choice([f"Prot. n. {rng.randint(1000, 99999):07d} del {rng.randint(1, 28):02d}/{rng.randint(1, 12):02d}/2024",
                                     f"prot. 2024/{rng.randint(1000, 99999):07d}",
                                     f"protocollo n. {rng.randint(100, 9999)}/{rng.choice(['A', 'U'])}"]))


LAWS = ["art. 1414 c.c.", "D.Lgs. 196/2003", "art. 2643 c.c.", "D.P.R. 445/2000",
        "legge 27 febbraio 1985, n. 52", "art. 29, comma 1-bis, della legge 27 febbraio 1985, n. 52",
        "D.Lgs. 192/2005", "art. 76 del D.P.R. 28 dicembre 2000, n. 445", "art. 1346 c.c.",
        "Reg. UE 2016/679", "art. 40 della legge 28 febbraio 1985, n. 47", "art. 46 del D.P.R. 380/2001"]


def law(rng):
    return D("law_ref", rng.choice(LAWS))


def code_d(rng):
    al = "ABCDEFGHJKLMNPRSTUVWXYZ"
    return D("code", rng.choice([
        f"codice ATECO {rng.randint(10, 96)}.{rng.randint(10, 99)}.{rng.randint(0, 9)}0",
        f"CUP J{rng.randint(10, 99)}B{rng.randint(10, 99)}{digits(rng, 6)}000{rng.randint(1, 9)}",
        f"CIG {digits(rng, 7)}{rng.choice(al)}{rng.choice(al)}{rng.randint(1, 9)}",
        "pratica CILA", "pratica SCIA", "protocollo IMAP", "attestato APE"]), key=None)


BRANDS = ["bicicletta Bianchi", "orologio Omega Seamaster", "Ristorante da Mario",
          "autovettura Fiat Panda", "caffè Lavazza", "Pasticceria Ferrero", "scuola Rodari",
          "liceo Galileo Galilei", "Trattoria da Gino", "Farmacia San Giuseppe",
          "software Microsoft Word", "frigorifero Smeg", "motociclo Ducati Monster"]


def brand(rng):
    return D("brand", rng.choice(BRANDS))


WORDS16 = ["alternativamente", "applicativamente", "impacchettamento", "contemporaneamente"]


# ---------------------------------------------------------------- documents


def party(p, rng, docs=True, tags=()):
    """The comparizione of a party in a deed."""
    title = "la signora" if p.female else "il signor"
    runs = [f"{title} ", V("PERSONA", pclass(p), p.full, tags), ", "] + born(p, rng) + \
        [", residente in ", address_v(rng), ", codice fiscale ", cf_v(p, rng)]
    if docs:
        ctx, dv = docid(rng)
        runs += [f", identificat{'a' if p.female else 'o'} mediante {ctx}", dv, issuer(rng, ctx)]
    return runs


def pclass(p):
    if p.origin != "it":
        return "p_foreign_" + {"Romania": "ro", "Albania": "al", "Marocco": "ma", "Cina": "cn",
                               "Ucraina": "ua", "Senegal": "sn", "Perù": "pe"}[p.origin]
    if "'" in p.first or "'" in p.last:
        return "p_apostrophe"
    from people import WORD_SURNAMES
    if p.last in WORD_SURNAMES:
        return "p_word_surname"
    return "p_prose"


def deed(rng):
    """Atto di compravendita immobiliare (notary)."""
    pp = People(rng)
    notary = pp.word_surname()
    seller = pp.italian(female=True)
    husband = pp.italian(female=False)
    buyer = pp.foreign()
    buyer2 = pp.apostrophe()
    widow_maiden = pp.italian(female=True)
    widow_late = pp.italian(female=False)
    rep, rac = repertorio(rng)
    b = []
    b.append(("lines", [[rep], [rac]]))
    b.append(("title", ["COMPRAVENDITA"]))
    b.append(("title", ["REPUBBLICA ITALIANA"]))
    b.append(("p", [f"L'anno duemilaventiquattro, il giorno {rng.choice(['dodici', 'venti', 'tre', 'ventotto'])} del mese di {rng.choice(MESI)}, in {rng.choice(['Bologna', 'Milano', 'Napoli'])}, nel mio studio, innanzi a me {'dottoressa' if notary.female else 'dottor'} ",
                    V("PERSONA", "p_title", notary.full, ["word_surname"]),
                    ", Notaio in ", rng.choice(["Bologna", "Milano", "Napoli"]),
                    ", iscritto nel Ruolo del Distretto Notarile, senza l'assistenza dei testimoni per avervi i comparenti, d'accordo tra loro e con il mio consenso, rinunziato, sono presenti:"]))
    b.append(("p", ["1) "] + party(seller, rng) + [", coniugata in regime di separazione dei beni con ",
                    V("PERSONA", "p_prose", husband.full), ";"]))
    b.append(("p", ["2) "] + party(buyer, rng) + [";"]))
    b.append(("p", ["3) "] + party(buyer2, rng) + [";"]))
    b.append(("p", ["4) la signora ", V("PERSONA", "p_widow", f"{widow_maiden.full} ved. {widow_late.last}"),
                    ", ", widow_maiden.nato, " a ", D("city_birth", widow_maiden.city, allow=("LUOGO",)),
                    " il ", dob_v(widow_maiden, rng), ", codice fiscale ", cf_v(widow_maiden, rng, form="space"),
                    ", quale unica erede del defunto marito ", V("PERSONA", "p_prose", widow_late.full), "."]))
    b.append(("p", ["Detti comparenti, della cui identità personale io Notaio sono certo, mi richiedono di ricevere il presente atto, in forza del quale convengono e stipulano quanto segue."]))
    b.append(("p", ["ART. 1 - CONSENSO E OGGETTO. La signora ", V("PERSONA", "p_prose", seller.full),
                    " vende e trasferisce ai signori ", V("PERSONA", pclass(buyer), buyer.full),
                    " e ", V("PERSONA", pclass(buyer2), buyer2.full),
                    ", che accettano e acquistano in parti uguali, la piena proprietà dell'appartamento sito in ",
                    address_v(rng), ", posto al piano secondo, ", D("table_header", "Scala"), " B, ",
                    D("table_header", "Interno"), " 7, composto di quattro vani ed accessori, censito al Catasto Fabbricati del Comune al ",
                    cadastre(rng), ", ", rendita(rng), "."]))
    b.append(("p", ["ART. 2 - PREZZO. Il prezzo della vendita è stato convenuto in ", amount(rng),
                    ", che la parte venditrice dichiara di aver ricevuto, ai sensi dell'", law(rng),
                    ", come segue: quanto a ", amount(rng), " mediante bonifico bancario eseguito in data ",
                    date_d(rng), " sul conto corrente intestato alla venditrice, codice IBAN ",
                    iban_v(rng, ["prose"]), "; quanto al residuo mediante assegno circolare. "
                    "La parte acquirente dichiara che il pagamento è avvenuto con la carta ",
                    card_v(rng, ["prose"]), " per le sole spese di istruttoria."]))
    b.append(("p", ["ART. 3 - GARANZIE. La parte venditrice garantisce che quanto venduto è libero da pesi, ipoteche, trascrizioni pregiudizievoli, e dichiara ai sensi dell'",
                    law(rng), " e dell'", law(rng), " che le opere sono state realizzate in conformità alla pratica edilizia ",
                    code_d(rng), ". Ai fini fiscali le parti dichiarano che l'immobile è stato valutato ",
                    D("word16", WORDS16[rng.randrange(4)]), " secondo il ", law(rng),
                    ". Nell'immobile restano gli arredi e l'", brand(rng), " indicati nell'inventario."]))
    b.append(("p", ["ART. 4 - RECAPITI. Per ogni comunicazione la parte acquirente elegge domicilio presso il proprio indirizzo di posta elettronica ",
                    email_v(buyer, rng, ["prose"]), " e il numero ", mobile_v(rng, ["prose"]),
                    "; la parte venditrice indica il numero ", landline_v(rng, ["prose"]), " e l'indirizzo ",
                    email_v(seller, rng, ["prose"], pec=True), "."]))
    b.append(("p", ["Richiesto io Notaio ho ricevuto il presente atto, scritto con mezzi elettronici da persona di mia fiducia e da me completato a mano, che ho letto ai comparenti i quali lo approvano e con me lo sottoscrivono alle ore diciotto."]))
    b.append(("lines", [[V("PERSONA", "p_signature", seller.full)],
                        [V("PERSONA", "p_signature", buyer.full)],
                        [V("PERSONA", "p_signature", buyer2.full)],
                        [V("PERSONA", "p_signature", f"{widow_maiden.full} ved. {widow_late.last}", ["p_widow"])],
                        [V("PERSONA", "p_signature", notary.full, ["word_surname"]), " Notaio"]]))
    return {"genre": "deed", "title": "Atto di compravendita", "blocks": b}


def register(rng):
    """Registro / elenco: COGNOME Nome, birth, tax code, plate, phone (a table)."""
    pp = People(rng)
    rows = []
    for i in range(8):
        r = rng.random()
        if i % 4 == 0:
            p = pp.foreign()
        elif i % 4 == 1:
            p = pp.word_surname()
        elif i % 4 == 2:
            p = pp.apostrophe() if rng.random() < 0.4 else pp.italian(compound=True)
        else:
            p = pp.italian()
        name = V("PERSONA", "p_reg", p.reg, [pclass(p)])
        city = D("city_birth", p.city, allow=("LUOGO",))
        rows.append([[name], [city], [dob_v(p, rng, ["table"])], [cf_v(p, rng, ["table"])],
                     [plate_v(rng, ["table"])], [mobile_v(rng, ["table"]) if r < 0.6 else landline_v(rng, ["table"])]])
    head = ["Cognome e nome", "Luogo di nascita", "Data di nascita", "Codice fiscale", "Targa", "Recapito"]
    b = [("title", ["COMANDO POLIZIA LOCALE"]),
         ("p", [protocol(rng), " - Elenco dei titolari dei permessi di sosta per residenti rilasciati nel periodo dal ",
                date_d(rng), " al ", date_d(rng), ", ai sensi del ", law(rng), "."]),
         ("table", head, rows),
         ("p", ["Gli importi versati (", amount(rng), " complessivi) sono riscossi sul conto di tesoreria. Il presente elenco è trattato ai sensi del ",
                D("law_ref", "Reg. UE 2016/679"), " e del ", D("law_ref", "D.Lgs. 196/2003"), "."]),
         ]
    # a row where the person's name is followed by the plate, as in the issue
    pn, pm = pp.italian(), pp.italian()
    b.append(("p", ["Variazioni: ", V("PERSONA", "p_next_value", pn.reg, ["p_reg"]), " ",
                    plate_v(rng, ["after_name"], form="car_space"), " (sostituzione del veicolo); ",
                    V("PERSONA", "p_next_value", pm.full), " ", cf_v(pm, rng, ["after_name"]),
                    " (rinnovo)."]))
    return {"genre": "register", "title": "Registro permessi", "blocks": b}


def condo(rng):
    """Condominium register: Scala / Interno / Millesimi headers, numbers in cells."""
    pp = People(rng)
    rows = []
    for i in range(9):
        if i == 2:
            a, b2 = pp.italian(female=True), pp.italian(female=False)
            nm = V("PERSONA", "p_married", f"{a.full} in {b2.last}")
        elif i == 5:
            nm = V("PERSONA", "p_reg", pp.foreign().reg, ["p_foreign"])
        elif i % 3 == 0:
            nm = V("PERSONA", "p_reg", pp.word_surname().reg, ["p_word_surname"])
        else:
            nm = V("PERSONA", "p_reg", pp.italian().reg)
        p = pp.italian()
        rows.append([[nm], [rng.choice("ABC")], [str(rng.randint(1, 24))],
                     [str(rng.choice([136, 125, 88, 42, 97]))], [str(rng.randint(1, 5))],
                     [email_v(p, rng, ["table"]) if i % 2 else mobile_v(rng, ["table"])]])
    head = [D("table_header", "Cognome e nome", key="Cognome e nome"), D("table_header", "Scala"),
            D("table_header", "Interno"), D("table_header", "Millesimi"), D("table_header", "Piano"),
            D("table_header", "Recapito")]
    admin = pp.word_surname()
    b = [("lines", [["Studio ", V("PERSONA", "p_surname_alone", admin.last.upper(), ["letterhead"]), " - Amministrazioni condominiali"],
                    ["P. IVA ", piva_v(rng, ["letterhead"], form="it_group")],
                    ["tel. ", landline_v(rng, ["letterhead"])]]),
         ("title", ["CONDOMINIO DI ", V("INDIRIZZO", "addr", ["VIA ", D("street_person", "ALDO MORO", allow=("INDIRIZZO",)), " 21"], ["title"])]),
         ("p", ["Verbale di assemblea del ", date_d(rng), ". Presiede l'amministratore rag. ",
                V("PERSONA", "p_title", admin.full), "; tabella dei presenti con i millesimi di proprietà (tabella A):"]),
         ("table", head, rows),
         ("p", ["Totale millesimi presenti ", D("table_numbers", "136 136 136 1 5 25"), " (sic, come da foglio firme). La ripartizione della spesa di ",
                amount(rng), " per il rifacimento della facciata è approvata. Per i lavori è richiesta la ",
                D("code", "pratica CILA"), "; la ditta indica il ", code_d(rng), " e il conto IBAN ",
                iban_v(rng, ["prose"]), ". Si allontana il condomino con la ", D("brand", "bicicletta Bianchi"),
                " parcheggiata nell'androne."]),
         ("lines", [["L'amministratore"], [V("PERSONA", "p_signature", admin.full)], [""],
                    ["Il segretario"], [V("PERSONA", "p_signature", pp.italian().full)]]),
         ]
    return {"genre": "condo", "title": "Verbale di assemblea condominiale", "blocks": b}


def letter(rng):
    """Letter of a law firm: letterhead, PEC, VAT in groups, surname alone after a title."""
    pp = People(rng)
    avv = pp.word_surname(female=False)
    coll = pp.italian(female=True)
    client = pp.italian()
    debtor = pp.foreign()
    judge = pp.italian()
    b = [("lines", [["STUDIO LEGALE ", V("PERSONA", "p_surname_alone", avv.last.upper(), ["letterhead"])],
                    ["Avv. ", V("PERSONA", "p_title", avv.full), " - Avv. ", V("PERSONA", "p_title", coll.full)],
                    [address_v(rng, ["letterhead"])],
                    ["Tel. ", landline_v(rng, ["letterhead"], form="intl"), " - Cell. ", mobile_v(rng, ["letterhead"], form="intl")],
                    ["PEC: ", email_v(avv, rng, ["letterhead"], pec=True)],
                    ["C.F. ", cf_v(avv, rng, ["letterhead"]), " - P.IVA ", piva_v(rng, ["letterhead"], form="it_group")]]),
         ("lines", [[date_d(rng)], [""], ["Spett.le"], [V("PERSONA", "p_prose", debtor.full)],
                    [address_v(rng)], ["a mezzo raccomandata A/R e PEC"]]),
         ("p", ["Oggetto: diffida e messa in mora - ", protocol(rng)]),
         ("p", ["Egregio signor ", V("PERSONA", "p_surname_alone", debtor.last, [pclass(debtor)]),
                ", scrivo in nome e per conto del mio assistito, sig. ", V("PERSONA", "p_prose", client.full),
                " (codice fiscale ", cf_v(client, rng, ["prose"]), "), che mi ha conferito mandato con procura del ",
                date_d(rng), ". Come Le è noto, il mio assistito Le ha concesso in locazione l'immobile di ",
                address_v(rng), ", per il canone mensile di ", amount(rng), ", ai sensi dell'", law(rng), "."]),
    ]
    b.append(("p", ["Ad oggi risultano non corrisposti i canoni da ", rng.choice(MESI), " a ", rng.choice(MESI),
                    ". La invito pertanto a versare entro quindici giorni la somma dovuta sul conto corrente intestato al sig. ",
                    V("PERSONA", "p_surname_alone", client.last), ", IBAN ", iban_v(rng, ["prose"]),
                    ", avvertendoLa che in difetto mi vedrò costretto ad adire il Tribunale. La causa sarebbe assegnata, secondo le tabelle, al Giudice ",
                    V("PERSONA", "p_title", judge.full, ["title_inside"]), ", come già avvenuto nel procedimento contro la ",
                    D("brand", "Trattoria da Gino"), "."]))
    b.append(("p", ["Per qualsiasi chiarimento può contattare l'avv. ", V("PERSONA", "p_surname_alone", avv.last),
                    " al numero ", mobile_v(rng, ["prose"]), " oppure la collega avv. ",
                    V("PERSONA", "p_surname_alone", coll.last), " all'indirizzo ", email_v(coll, rng, ["prose"]),
                    ". ", D("common_word", "Grazie"), " per la collaborazione; attendo riscontro entro ",
                    D("common_word", "Natale"), ". Distinti saluti."]))
    b.append(("lines", [["Avv. ", V("PERSONA", "p_signature", avv.full, ["p_title"])], [""],
                        ["Il debitore"], [V("PERSONA", "p_signature", debtor.full)],
                        ["Per ricevuta: Il creditore"], [V("PERSONA", "p_signature", client.full)]]))
    return {"genre": "letter", "title": "Lettera di diffida", "blocks": b}


def poa(rng):
    """Procura speciale for the sale of vehicles, with identity documents."""
    pp = People(rng)
    principal = pp.foreign()
    attorney = pp.italian(compound=True)
    attorney2 = pp.italian(compound=True)
    notary = pp.word_surname()
    b = [("title", ["PROCURA SPECIALE"]),
         ("p", ["Il/La sottoscritto/a "] + party(principal, rng) + [
                ", con il presente atto nomina e costituisce propri procuratori speciali, anche disgiuntamente tra loro, ",
                V("PERSONA", "p_prose", attorney.full), ", "] + born(attorney, rng) + [", codice fiscale ",
                cf_v(attorney, rng, ["prose"]), ", e ", V("PERSONA", "p_name_caps", f"{attorney2.first} {attorney2.last.upper()}"), ", codice fiscale ",
                cf_v(attorney2, rng, ["prose"]), ", affinché in suo nome e per suo conto vendano i seguenti veicoli:"]),
         ("table", ["Veicolo", "Targa", "Telaio", "Immatricolazione"],
          [[[D("brand", "autovettura Fiat Panda")], [plate_v(rng, ["table"], form="car_space")], [f"ZFA{digits(rng, 14)}"], [date_d(rng)]],
           [[D("brand", "motociclo Ducati Monster")], [plate_v(rng, ["table"], form="moto")], [f"ZDM{digits(rng, 14)}"], [date_d(rng)]],
           [[D("brand", "ciclomotore Piaggio Liberty")], [plate_v(rng, ["table"], form="moped")], [f"ZAP{digits(rng, 14)}"], [date_d(rng)]],
           [[D("brand", "autocarro Fiat 238")], [plate_v(rng, ["table"], form=rng.choice(["old_alnum", "old_roma", "old_digits"]))], [f"ZFA{digits(rng, 14)}"], [D("date", "14/05/1987")]],
           [[D("brand", "autovettura Lancia Fulvia")], [plate_v(rng, ["table"], form="old_roma")], [f"818{digits(rng, 6)}"], [D("date", "03/02/1972")]]]),
         ("p", ["Il veicolo storico è targato ", plate_v(rng, ["prose"], form="old_alnum"),
                " e il rimorchio ", plate_v(rng, ["prose"], form="car_compact"),
                ". Ai procuratori conferisce ogni più ampia facoltà, compresa quella di incassare il prezzo, rilasciare quietanza, sottoscrivere l'atto di vendita con firma autenticata ai sensi dell'",
                law(rng), ", e di richiedere la voltura presso il P.R.A.; il prezzo sarà accreditato sulla carta prepagata ",
                card_v(rng, ["prose"]), " o sul conto ", iban_v(rng, ["prose"], form="group4"), "."]),
         ("p", ["Recapiti del mandante: ", mobile_v(rng, ["prose"]), ", ", email_v(principal, rng, ["prose"]),
                ". Il mandante dichiara di aver preso visione dell'informativa ai sensi del ", D("law_ref", "D.Lgs. 196/2003"),
                " e che l'accesso al portale è avvenuto dall'indirizzo ", ip_v(rng, ["prose"]), " in data ",
                date_d(rng), "."]),
         ("p", [date_d(rng)]),
         ("lines", [["Il mandante"], [V("PERSONA", "p_signature", principal.full)]]),
         ("p", [D("common_word", "Vera"), " ed autentica la firma apposta in mia presenza dal signor ",
                V("PERSONA", pclass(principal), principal.full), ", della cui identità personale io notaio sono certo, identificato mediante ",
                ] + list(_doc_phrase(rng, "pass")) + [". ", repertorio(rng)[0], "."]),
         ("lines", [[V("PERSONA", "p_signature", notary.full, ["word_surname"]), " notaio"]]),
         ]
    return {"genre": "poa", "title": "Procura speciale", "blocks": b}


def _doc_phrase(rng, kind):
    ctx, v = docid(rng, kind)
    return [ctx, v, issuer(rng, ctx)]


def heirs(rng):
    """Inheritance table of a declaration of succession."""
    pp = People(rng)
    dec = pp.italian(female=False)
    wife = pp.italian(female=True)
    rows = []
    heirs_ = [(wife, "coniuge", "1/3")]
    for rel in ["figlio", "figlia", "figlio"]:
        heirs_.append((pp.italian(female=(rel == "figlia"), compound=rng.random() < 0.3), rel, "2/9"))
    for p, rel, q in heirs_:
        nm = V("PERSONA", "p_caps" if rng.random() < 0.5 else "p_reg", p.caps if rng.random() < 0.5 else p.reg, ["table"])
        rows.append([[nm], [rel], [D("city_birth", p.city, allow=("LUOGO",))], [dob_v(p, rng, ["table"])],
                     [cf_v(p, rng, ["table"])], [q]])
    head = ["Erede", "Parentela", "Luogo di nascita", "Data di nascita", "Codice fiscale", "Quota"]
    b = [("title", ["DICHIARAZIONE DI SUCCESSIONE - QUADRO EB"]),
         ("p", ["Defunto: ", V("PERSONA", "p_caps", dec.caps), ", "] + born(dec, rng) + [", codice fiscale ",
                cf_v(dec, rng, ["prose"], form="dot"), ", deceduto il ", date_d(rng), ", con ultimo domicilio in ",
                address_v(rng), "."]),
         ("p", ["Eredi legittimi ai sensi degli artt. 581 e 566 c.c.:"]),
         ("table", head, rows),
         ("p", ["Attivo ereditario: rapporto di conto corrente presso la banca, IBAN ",
                iban_v(rng, ["prose"], form="fields"), ", saldo alla data del decesso ", amount(rng),
                "; autovettura targata ", plate_v(rng, ["prose"]), "; quota di 1/2 del fabbricato al ",
                cadastre(rng), "; un ", D("brand", "orologio Omega Seamaster"), "; titoli in deposito, dossier n. ",
                D("code", f"{digits(rng, 8)}", key=None), "."]),
         ("p", ["La vedova, signora ", V("PERSONA", "p_widow", f"{wife.full} ved. {dec.last}"),
                ", dichiara ", D("word16", WORDS16[rng.randrange(4)]), " di accettare con beneficio d'inventario. Dichiarante: ",
                V("PERSONA", "p_married", f"{heirs_[2][0].full} in {pp.italian(False).last}")
                if heirs_[2][0].female else V("PERSONA", "p_prose", heirs_[2][0].full),
                ", tel. ", mobile_v(rng, ["prose"]), ", e-mail ", email_v(heirs_[2][0], rng, ["prose"]), "."]),
         ("lines", [["Firma del dichiarante"], [V("PERSONA", "p_signature", heirs_[1][0].full)],
                    [V("PERSONA", "p_stacked", heirs_[2][0].full)], [V("PERSONA", "p_stacked", heirs_[3][0].full)]]),
         ]
    return {"genre": "heirs", "title": "Dichiarazione di successione", "blocks": b}


def minutes(rng):
    """Verbale of a hearing / assembly: speaker lines, titles, stacked signatures, phones
    wrapped in justified text, a log of accesses with IP addresses."""
    pp = People(rng)
    judge = pp.italian()
    clerk = pp.italian(female=True)
    a1 = pp.word_surname()
    a2 = pp.italian(compound=True, female=True)
    a3 = pp.italian(compound=True, female=True)
    wit = pp.foreign()
    b = [("title", ["TRIBUNALE ORDINARIO - SEZIONE CIVILE"]),
         ("p", ["Verbale di udienza del ", date_d(rng), ", R.G. n. ", D("protocol", f"{rng.randint(100, 9999)}/2024"),
                ". Davanti al Giudice ", V("PERSONA", "p_title", judge.full, ["title_inside"]),
                ", assistito dal cancelliere dott.ssa ", V("PERSONA", "p_title", clerk.full),
                ", sono comparsi l'avv. ", V("PERSONA", "p_title", a1.full, ["word_surname"]),
                " per la parte attrice e le avv.te ", V("PERSONA", "p_prose", a2.full), " e ",
                V("PERSONA", "p_prose", a3.full), " per la parte convenuta."]),
         ("p", [V("PERSONA", "p_caps", a1.last.upper(), ["speaker", "p_surname_alone"]),
                ". Signor Giudice, insisto per l'ammissione del testimone ", V("PERSONA", pclass(wit), wit.full),
                ", reperibile al numero ", mobile_v(rng, ["prose", "wrap_candidate"], form="intl"),
                " e all'indirizzo ", address_v(rng), ". Chiedo inoltre che sia acquisito il registro degli accessi ",
                "al portale, dal quale risulta l'indirizzo ", ip_v(rng, ["prose"]), ", e la ricevuta della carta ",
                card_v(rng, ["prose"]), "."]),
         ("p", ["IL GIUDICE. Sentite le parti, ammette la prova. Rinvia per l'escussione del teste al ", date_d(rng),
                ". Il teste sarà citato a cura dell'avv. ", V("PERSONA", "p_surname_alone", a1.last),
                ". La dott.ssa ", V("PERSONA", "p_surname_alone", clerk.last),
                " dà atto che l'udienza si è svolta con collegamento da remoto dall'indirizzo ", ip_v(rng, ["prose"]),
                " ai sensi dell'", D("law_ref", "art. 127-bis c.p.c."), ", e che il fascicolo riporta il ",
                code_d(rng), "."]),
         ("table", ["Data e ora", "Utente", "Indirizzo IP", "Esito"],
          [[[D("date", f"{rng.randint(1, 28):02d}/0{rng.randint(1, 9)}/2024 10:{rng.randint(10, 59)}")],
            [V("PERSONA", "p_reg", a2.reg, ["table"])], [ip_v(rng, ["table"])], ["OK"]],
           [[D("date", f"{rng.randint(1, 28):02d}/0{rng.randint(1, 9)}/2024 11:{rng.randint(10, 59)}")],
            [V("PERSONA", "p_reg", a3.reg, ["table"])], [ip_v(rng, ["table"])], [D("plate_like", "NO 105 NO")]]]),
         ("lines", [["Il Giudice"], [V("PERSONA", "p_signature", judge.full)], [""], ["Il Cancelliere"],
                    [V("PERSONA", "p_signature", clerk.full)], [""], ["Per la parte convenuta"],
                    [V("PERSONA", "p_stacked", a2.full)], [V("PERSONA", "p_stacked", a3.full)]]),
         ]
    return {"genre": "minutes", "title": "Verbale di udienza", "blocks": b}


def council(rng):
    """Minutes of a municipal council: speaker lines, surnames alone as the names of
    amendments and motions, the mayor and the assessors by title."""
    pp = People(rng)
    pres = pp.word_surname()
    mayor = pp.italian()
    c1, c2, c3 = pp.word_surname(), pp.italian(), pp.foreign()
    ass = pp.word_surname(female=True)
    sec = pp.italian(female=True)
    n1, n2 = f"{rng.randint(1, 9)}.{rng.randint(1, 30)}", f"{rng.randint(1, 12)}/{rng.randint(2020, 2025)}/{rng.randint(1, 9)}"
    b = [("title", ["COMUNE DI ", D("place_person", "SAN GIOVANNI IN PERSICETO", key="SAN GIOVANNI")]),
         ("title", ["VERBALE DEL CONSIGLIO COMUNALE"]),
         ("p", ["Seduta del ", date_d(rng), ". Presiede il Presidente del Consiglio ", V("PERSONA", "p_title", pres.full),
                ". Partecipa il Segretario generale dott.ssa ", V("PERSONA", "p_title", sec.full),
                ". Sono presenti il Sindaco ", V("PERSONA", "p_title", mayor.full), " e l'assessora ",
                V("PERSONA", "p_title", ass.full), "."]),
         ("p", ["Punto 3 - Variazione di bilancio per la manutenzione della ", brand(rng), " e della ",
                D("street_person", "piazza Aldo Moro", key="Aldo Moro", allow=("INDIRIZZO",)), " (", amount(rng), ")."]),
         ("p", [V("PERSONA", "p_caps", c1.last.upper(), ["speaker", "p_surname_alone"]), f" (Lista civica). Presidente, illustro l'emendamento {n1} ",
                V("PERSONA", "p_surname_alone", c1.last, ["motion"]), ", che riduce lo stanziamento di ",
                amount(rng), ". Ringrazio l'assessora ", V("PERSONA", "p_surname_alone", ass.last),
                " per i dati e ricordo al Sindaco ", V("PERSONA", "p_surname_alone", mayor.last),
                " che la pratica ", D("code", "SCIA"), " è ferma dal ", date_d(rng), "."]),
         ("p", [V("PERSONA", "p_caps", c2.last.upper(), ["speaker", "p_surname_alone"]), f" (Gruppo misto). Annuncio il voto favorevole sull'ordine del giorno n. {n2} ",
                V("PERSONA", "p_surname_alone", c2.last, ["motion"]), " e chiedo che il consigliere ",
                V("PERSONA", pclass(c3), c3.full), " possa intervenire. ", D("common_word", "Speranza"),
                " e fiducia non bastano: servono fondi, come prevede l'", law(rng), "."]),
         ("p", ["PRESIDENTE. Pongo in votazione l'emendamento ", D("protocol", n1), ". È respinto. Pongo in votazione l'ordine del giorno ",
                V("PERSONA", "p_surname_alone", c2.last, ["motion"]), ". È approvato con il voto contrario del consigliere ",
                V("PERSONA", "p_name_caps", f"{c1.first} {c1.last.upper()}"), "."]),
         ("lines", [["Il Presidente", "      ", "Il Segretario generale"],
                    [V("PERSONA", "p_signature", pres.full), "      ", V("PERSONA", "p_signature", sec.full)]]),
         ]
    return {"genre": "council", "title": "Verbale di consiglio comunale", "blocks": b}


def lease(rng):
    """Contratto di locazione between a company and a person, with the payment terms,
    the registration data and the receipts of an online payment."""
    pp = People(rng)
    legal = pp.italian()
    tenant = pp.foreign()
    guarantor = pp.word_surname()
    agent = pp.italian(female=True)
    b = [("title", ["CONTRATTO DI LOCAZIONE AD USO ABITATIVO"]),
         ("title", ["(", D("law_ref", "legge 9 dicembre 1998, n. 431"), ", art. 2, comma 3)"]),
         ("p", ["Tra la società IMMOBILIARE ", D("brand", "SAN GIUSEPPE S.R.L."), ", con sede in ", address_v(rng),
                ", partita IVA ", piva_v(rng, ["prose"], form="plain"), ", codice fiscale e numero di iscrizione al Registro delle Imprese ",
                piva_v(rng, ["prose"], form="group"), ", in persona del legale rappresentante ",
                V("PERSONA", "p_prose", legal.full), " (di seguito locatore), e "] + party(tenant, rng) + [
                " (di seguito conduttore), si conviene e si stipula quanto segue."]),
         ("p", ["1. Il locatore concede in locazione al conduttore l'unità immobiliare sita in ", address_v(rng),
                ", ", D("table_header", "Scala"), " A, ", D("table_header", "Interno"), " 12, identificata al ",
                cadastre(rng), ", ", rendita(rng), "."]),
         ("p", ["2. Il canone annuo è convenuto in ", amount(rng), ", da corrispondersi in rate mensili anticipate entro il giorno 5 di ogni mese mediante bonifico sul conto IBAN ",
                iban_v(rng, ["prose"]), " oppure con addebito sulla carta ", card_v(rng, ["prose"]),
                ". Il deposito cauzionale di ", amount(rng), " è versato con la carta ", card_v(rng, ["prose"]), "."]),
         ("p", ["3. A garanzia delle obbligazioni del conduttore interviene il signor ", V("PERSONA", "p_word_surname", guarantor.full),
                ", codice fiscale ", cf_v(guarantor, rng, ["prose"]), ", titolare della ditta individuale con partita IVA ",
                piva_v(rng, ["prose"], form="it"), ", telefono ", landline_v(rng, ["prose"]), ", che si costituisce fideiussore."]),
         ("p", ["4. Il contratto è registrato telematicamente presso l'Agenzia delle Entrate, ", protocol(rng),
                ", codice identificativo ", D("code", f"T{digits(rng, 2)}{rng.choice('ABCDEF')}{digits(rng, 12)}"),
                ", dall'agente immobiliare ", V("PERSONA", "p_title", agent.full), " (", email_v(agent, rng, ["prose"]),
                ", cell. ", mobile_v(rng, ["prose"]), ")."]),
         ("table", ["Data", "Operazione", "Carta / conto", "Indirizzo IP", "Importo"],
          [[[date_d(rng)], ["canone"], [card_v(rng, ["table"])], [ip_v(rng, ["table"])], [amount(rng)]],
           [[date_d(rng)], ["canone"], [iban_v(rng, ["table"], form="group4")], [ip_v(rng, ["table"])], [amount(rng)]],
           [[date_d(rng)], ["deposito"], [card_v(rng, ["table"])], [ip_v(rng, ["table"])], [amount(rng)]]]),
         ("lines", [["Il locatore", "        ", "Il conduttore", "        ", "Il garante"],
                    [V("PERSONA", "p_signature", legal.full), "        ", V("PERSONA", "p_signature", tenant.full),
                     "        ", V("PERSONA", "p_signature", guarantor.full)]]),
         ]
    return {"genre": "lease", "title": "Contratto di locazione", "blocks": b}


GENRES = [deed, register, condo, letter, poa, heirs, minutes, council, lease]
