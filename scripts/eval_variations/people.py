"""Persons as they appear in the parties of Italian deeds, registers and letters."""
import random

from values import BIRTHPLACES, FOREIGN, codice_fiscale

M_NAMES = ["Marco", "Giuseppe", "Luca", "Andrea", "Francesco", "Alessandro", "Stefano",
           "Giovanni", "Roberto", "Paolo", "Massimo", "Davide", "Simone", "Matteo", "Fabio",
           "Claudio", "Riccardo", "Vincenzo", "Salvatore", "Antonio", "Pietro", "Emanuele",
           "Gianluca", "Domenico", "Carlo", "Raffaele", "Giorgio", "Federico", "Tommaso"]
F_NAMES = ["Maria", "Anna", "Giulia", "Francesca", "Laura", "Chiara", "Sara", "Valentina",
           "Elena", "Paola", "Silvia", "Roberta", "Federica", "Alessandra", "Cristina",
           "Monica", "Barbara", "Simona", "Daniela", "Lucia", "Marta", "Beatrice", "Agnese",
           "Rosaria", "Carmela", "Teresa", "Giovanna", "Patrizia", "Ilaria"]
COMPOUND_F = ["Anna Maria", "Maria Luisa", "Maria Teresa", "Maria Grazia", "Rosa Maria"]
COMPOUND_M = ["Gian Paolo", "Pier Luigi", "Giovanni Battista", "Carlo Alberto"]
SURNAMES = ["Rossi", "Ferrari", "Esposito", "Romano", "Colombo", "Ricci", "Marino", "Greco",
            "Bruno", "Conti", "De Luca", "Mancini", "Costa", "Giordano", "Rizzo", "Lombardi",
            "Moretti", "Barbieri", "Galli", "Martinelli", "Bonfanti", "Marchi", "Di Pietro",
            "De Simone", "Santoro", "Marras", "D'Angelo", "Caputo", "Ferraro", "Sartori",
            "Pellegrini", "Bianchi", "Longo", "Gentile", "Vitale", "Fabbri", "Testa", "Guerra"]
# Surnames that are also common words or places (issue list and beyond).
WORD_SURNAMES = ["Russi", "Cavallo", "Piazza", "Campana", "Pastorella", "Benvenuti", "Volpe",
                 "Leone", "Gallo", "Martello", "Fontana", "Porta", "Serra", "Mele", "Pace",
                 "Messina", "Modena", "Ferrara", "Lucca", "Palermo", "Vigna", "Rocca",
                 "Sole", "Speranza", "Fiore", "Cassa"]
APOSTROPHE = [("Nicolo'", "Mule'", False), ("Niccolo'", "Cantu'", False),
              ("Lucia", "Pirro'", True), ("Nicolo'", "Forte", False),
              ("Giosue'", "Marino", False), ("Rosa", "Mule'", True), ("Andrea", "Fo'", False)]
FOREIGN_NAMES = {  # state: [(first, last, female)], written as in Italian deeds
    "Romania": [("Ionuț", "Popescu", False), ("Andreea", "Ionescu", True),
                ("Mihai", "Dumitrescu", False), ("Elena Cristina", "Constantin", True)],
    "Albania": [("Arben", "Hoxha", False), ("Elira", "Shehu", True),
                ("Besnik", "Krasniqi", False), ("Blerina", "Gashi", True)],
    "Marocco": [("Mohamed", "El Amrani", False), ("Fatima Zahra", "Benali", True),
                ("Youssef", "El Idrissi", False), ("Khadija", "Bennani", True)],
    "Cina": [("Wei", "Zhang", False), ("Fang", "Wang", True), ("Xiaoming", "Hu", False),
             ("Mei", "Lin", True)],
    "Ucraina": [("Olena", "Kovalenko", True), ("Andriy", "Bondarenko", False),
                ("Oksana", "Shevchenko", True), ("Taras", "Melnyk", False)],
    "Senegal": [("Mamadou", "Diop", False), ("Fatou", "Ndiaye", True),
                ("Cheikh", "Fall", False), ("Aminata", "Sow", True)],
    "Perù": [("José Luis", "Quispe Mamani", False), ("Rosa Elena", "Huamán Flores", True),
             ("Juan Carlos", "Condori", False), ("María del Pilar", "Rojas Vargas", True)],
}
MESI = ["gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto",
        "settembre", "ottobre", "novembre", "dicembre"]


class Person:
    def __init__(self, first, last, female, city, prov, y, m, d, belfiore, origin="it"):
        self.first, self.last, self.female = first, last, female
        self.city, self.prov = city, prov
        self.y, self.m, self.d = y, m, d
        self.origin = origin
        self.cf = codice_fiscale(last.replace("'", ""), first.replace("'", ""), y, m, d,
                                 female, belfiore)

    @property
    def full(self):
        if self.origin == "Cina":  # family name first, as written in the deeds
            return f"{self.last} {self.first}"
        return f"{self.first} {self.last}"

    @property
    def reg(self):  # register style: COGNOME Nome
        return f"{self.last.upper()} {self.first}"

    @property
    def caps(self):  # court style: COGNOME NOME
        return f"{self.last.upper()} {self.first.upper()}"

    @property
    def nato(self):
        return "nata" if self.female else "nato"

    def birth_long(self):
        return f"{self.d} {MESI[self.m - 1]} {self.y}"

    def birth_short(self):
        return f"{self.d:02d}/{self.m:02d}/{self.y}"


PROV = {"Roma": "RM", "Milano": "MI", "Napoli": "NA", "Torino": "TO", "Palermo": "PA",
        "Bari": "BA", "Firenze": "FI", "Bologna": "BO", "Venezia": "VE", "Genova": "GE",
        "Catania": "CT", "Lecce": "LE", "Avellino": "AV", "Salerno": "SA", "Brescia": "BS",
        "Verona": "VR", "Padova": "PD", "Trieste": "TS", "Cagliari": "CA", "Perugia": "PG",
        "Bergamo": "BG", "Modena": "MO"}


class People:
    """Draws persons without repeating a surname inside one document."""

    def __init__(self, rng):
        self.rng = rng
        self.used = set()

    def _birth(self):
        r = self.rng
        return r.randint(1940, 2002), r.randint(1, 12), r.randint(1, 28)

    def _pick_last(self, pool):
        for _ in range(100):
            s = self.rng.choice(pool)
            if s not in self.used:
                self.used.add(s)
                return s
        return self.rng.choice(pool)

    def italian(self, female=None, surnames=SURNAMES, compound=False):
        r = self.rng
        female = r.random() < 0.5 if female is None else female
        if compound:
            first = r.choice(COMPOUND_F if female else COMPOUND_M)
        else:
            first = r.choice(F_NAMES if female else M_NAMES)
        last = self._pick_last(surnames)
        city = r.choice(list(BIRTHPLACES))
        y, m, d = self._birth()
        return Person(first, last, female, city, PROV.get(city, "RM"), y, m, d,
                      BIRTHPLACES[city])

    def word_surname(self, female=None):
        return self.italian(female, WORD_SURNAMES)

    def apostrophe(self):
        first, last, female = self.rng.choice(APOSTROPHE)
        if last in self.used:
            last = "Mule'" if last != "Mule'" else "Cantu'"
        self.used.add(last)
        city = self.rng.choice(["Palermo", "Catania", "Milano"])
        y, m, d = self._birth()
        return Person(first, last, female, city, PROV[city], y, m, d, BIRTHPLACES[city])

    def foreign(self, state=None):
        r = self.rng
        state = state or r.choice(list(FOREIGN_NAMES))
        first, last, female = r.choice(FOREIGN_NAMES[state])
        if last in self.used:
            first, last, female = FOREIGN_NAMES[state][(FOREIGN_NAMES[state].index(
                (first, last, female)) + 1) % 4]
        self.used.add(last)
        code, cities = FOREIGN[state]
        y, m, d = self._birth()
        p = Person(first, last, female, r.choice(cities), "EE", y, m, d, code, origin=state)
        p.state = state
        return p
