#!/usr/bin/python3
"""Builds the evaluation corpus of names: deeds, powers of attorney, wills,
condominium registers, auction notices in two columns, bank statements and
letters, written by several PDF producers, each document with its ground truth.

    scripts/eval_names/generate.py OUT_DIR [--seed N] [--per-producer N] [--no-scan]

Writes OUT_DIR/<name>.pdf and OUT_DIR/truth.json: for every document its
producer, whether it is a scan, the persons as they are written ("persone":
running text, capitals, surname first, table cells, after titles, with
particles, double given names), the places and organisations ("luoghi",
"organizzazioni") and the words in capitals that are not persons ("non_persone":
headings, legal phrases, shops, companies, streets).

The producers are those of scripts/eval_values (ReportLab, ReportLab in two
frames, Chromium, Ghostscript, a PDF written by hand, scans); their writers
are reused from there. The names below are made up for this corpus.
"""
import argparse
import json
import os
import random
import sys

import importlib.util  # noqa: E402

# The producers' writers of the corpus of values.
_spec = importlib.util.spec_from_file_location(
    "eval_values_generate", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "eval_values", "generate.py"))
values = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(values)


class _NeverCut:
    """Lays lines out without cutting words at the margin: a name cut inside a
    word is no longer a name anyone could find."""

    @staticmethod
    def random():
        return 1.0


_layout = values.layout
values.layout = lambda text, width, font, size, r: _layout(text, width, font, size, _NeverCut)

# ---- invented people ----------------------------------------------------------------

MALE = ["Remo", "Sandro", "Virgilio", "Ottavio", "Ettore", "Gualtiero", "Nazzareno", "Corrado", "Tiziano",
        "Ermanno", "Giacinto", "Osvaldo", "Raimondo", "Amilcare", "Dario", "Fulvio", "Lamberto", "Ivano",
        "Gian Luca", "Pier Paolo", "Carlo Alberto", "Gian Marco"]
FEMALE = ["Rita", "Ines", "Laura", "Ornella", "Graziella", "Tiziana", "Loredana", "Nives", "Gemma", "Ilaria",
          "Vittoria", "Costanza", "Marisa", "Rosalba", "Donatella", "Iolanda",
          "Maria Teresa", "Anna Rita", "Maria Grazia", "Rosa Maria"]
SURNAMES = ["Pastore", "Zanotti", "Pozzi", "Scotti", "Bertolazzi", "Mingardi", "Farinelli", "Cavazzuti",
            "Tagliavini", "Bonfiglioli", "Pedrazzi", "Righetti", "Sgarbi", "Malaguti", "Vezzani", "Borghi",
            "Fornasari", "Guidetti", "Castellari", "Ferro", "Fiore", "Leone", "Porta", "Villa", "Conte",
            "Lo Presti", "De Santis", "Di Benedetto", "La Rosa", "Dell'Acqua", "D'Angelo", "Dalla Valle",
            "Del Vecchio", "De Luca", "Lo Bianco", "Di Stefano", "D'Alessio"]
CITIES = ["Parma", "Modena", "Reggio Emilia", "Bologna", "Piacenza", "Ferrara", "Cesena", "Rimini", "Imola",
          "Fidenza", "Carpi", "Sassuolo"]
STREETS = ["Via Bellaria", "Via Emilia Est", "Viale Piave", "Via Don Minzoni", "Borgo Felino", "Via Garibaldi",
           "Strada Nuova", "Via dei Mille"]
COMPANIES = ["Immobiliare Castello S.r.l.", "Edilnova S.p.A.", "Studio Tecnico Associato Orione"]
SHOPS = ["TELEPASS SPA", "ZARA ITALIA", "ESSELUNGA SPA", "AUTOSTRADE PER L'ITALIA", "CONAD NORD OVEST",
         "ENEL ENERGIA", "AMAZON EU SARL", "FARMACIA COMUNALE"]
BANKS = ["Banca Popolare dell'Emilia", "Cassa di Risparmio di Parma", "Credito Emiliano"]

MONTHS = "ABCDEHLMPRST"
BELFIORE = ["G337", "F257", "H223", "A944", "G535", "D548", "C573", "H294", "E289", "B034", "B819", "I462"]


def consonants(word):
    return [c for c in word if c in "BCDFGHJKLMNPQRSTVWXYZ"]


def vowels(word):
    return [c for c in word if c in "AEIOU"]


def letters_of(name):
    return "".join(c for c in name.upper() if "A" <= c <= "Z")


def surname_code(surname):
    s = letters_of(surname)
    return "".join((consonants(s) + vowels(s) + ["X"] * 3)[:3])


def given_code(given):
    s = letters_of(given)
    c = consonants(s)
    if len(c) >= 4:
        return c[0] + c[2] + c[3]
    return "".join((c + vowels(s) + ["X"] * 3)[:3])


def tax_code(r, p):
    day = r.randint(1, 28) + (40 if p["f"] else 0)
    first15 = "%s%s%02d%s%02d%s" % (surname_code(p["cognome"]), given_code(p["nome"]), r.randint(40, 99),
                                     r.choice(MONTHS), day, r.choice(BELFIORE))
    total = sum(values.CF_ODD[c] if i % 2 == 0 else values.cf_even(c) for i, c in enumerate(first15))
    return first15 + chr(ord("A") + total % 26)


class Doc:
    """Blocks as the writers of eval_values read them, with the truth."""

    def __init__(self, r):
        self.r = r
        self.blocks = []
        self.persons = []
        self.places = []
        self.orgs = []
        self.not_persons = []
        self.used = set()

    def person(self, female=None):
        r = self.r
        while True:
            f = r.random() < 0.5 if female is None else female
            p = {"nome": r.choice(FEMALE if f else MALE), "cognome": r.choice(SURNAMES), "f": f}
            if p["cognome"] not in self.used:
                self.used.add(p["cognome"])
                break
        p["cf"] = tax_code(r, p)
        return p

    def name(self, p, form="nc"):
        """The person written as `form`: nc "Remo Pastore", cn "Pastore Remo",
        NC / CN the same in capitals."""
        text = {"nc": p["nome"] + " " + p["cognome"], "cn": p["cognome"] + " " + p["nome"]}[form.lower()]
        if form.isupper():
            text = text.upper()
        self.persons.append(text)
        return text

    def place(self, city):
        self.places.append(city)
        return city

    def org(self, name):
        self.orgs.append(name)
        return name

    def caps(self, text):
        self.not_persons.append(text)
        return text

    def street(self, text):
        """A street: a place, and no person."""
        self.places.append(text)
        return self.caps(text)


def title(p):
    return "Sig.ra" if p["f"] else "Sig."


def born(p):
    return "nata" if p["f"] else "nato"


def date(r):
    return "%d %s %d" % (r.randint(1, 28), r.choice(["gennaio", "marzo", "maggio", "luglio", "ottobre"]),
                         r.randint(1940, 1999))


# ---- documents --------------------------------------------------------------------------


def deed(r):
    doc = Doc(r)
    a, b, notary = doc.person(), doc.person(), doc.person()
    city = doc.place(r.choice(CITIES))
    doc.blocks.append(("h", doc.caps("REPUBBLICA ITALIANA")))
    doc.blocks.append(("h", doc.caps("COMPRAVENDITA IMMOBILIARE")))
    doc.blocks.append(("p", "L'anno duemilaventiquattro, il giorno %s, in %s, nel mio studio, avanti a me Dott. %s, "
                            "Notaio in %s, iscritto nel Ruolo del Distretto Notarile, sono presenti:" % (
                                date(r), city, doc.name(notary), doc.place(r.choice(CITIES)))))
    doc.blocks.append(("p", "%s %s, %s a %s il %s, residente in %s, %s n. %d, codice fiscale %s;" % (
        title(a), doc.name(a), born(a), doc.place(r.choice(CITIES)), date(r), city, doc.street(r.choice(STREETS)),
        r.randint(1, 90), a["cf"])))
    doc.blocks.append(("p", "%s, %s a %s il %s, codice fiscale %s, che interviene in proprio;" % (
        doc.name(b, "CN"), born(b), doc.place(r.choice(CITIES)), date(r), b["cf"])))
    doc.blocks.append(("h", doc.caps("PREMESSO CHE")))
    doc.blocks.append(("p", "la parte venditrice %s e' proprietaria dell'unita' immobiliare sita in %s, censita al "
                            "Catasto Fabbricati al foglio %d, mappale %d, confinante con proprieta' %s e con "
                            "ragioni della %s." % (doc.name(a), city, r.randint(1, 80), r.randint(1, 900),
                                                   doc.name(doc.person(), "CN"),
                                                   doc.org(r.choice(COMPANIES)))))
    doc.blocks.append(("h", doc.caps("TUTTO CIÒ PREMESSO")))
    doc.blocks.append(("p", "si conviene e si stipula quanto segue: %s vende a %s, che accetta e acquista, "
                            "l'immobile sopra descritto. Il prezzo e' stato pagato mediante bonifico "
                            "disposto presso %s." % (doc.name(a, "NC"), doc.name(b), doc.org(r.choice(BANKS)))))
    doc.blocks.append(("h", doc.caps("ARTICOLO 2 - GARANZIE")))
    doc.blocks.append(("p", "La parte venditrice garantisce la piena proprieta'. Io Notaio ho letto il presente "
                            "atto ai comparenti. Firmato: %s - %s - %s Notaio." % (
                                doc.name(a, "NC"), doc.name(b, "NC"), doc.name(notary))))
    return doc


def power_of_attorney(r):
    doc = Doc(r)
    a, b, c = doc.person(), doc.person(), doc.person()
    doc.blocks.append(("h", doc.caps("PROCURA SPECIALE")))
    doc.blocks.append(("p", "Il sottoscritto %s, %s a %s il %s, codice fiscale %s, con la presente nomina e "
                            "costituisce suo procuratore speciale l'Avv. %s del Foro di %s, con studio in %s, "
                            "%s, affinche' lo rappresenti avanti il Tribunale." % (
                                doc.name(a, "CN"), born(a), doc.place(r.choice(CITIES)), date(r), a["cf"],
                                doc.name(b), doc.place(r.choice(CITIES)), doc.place(r.choice(CITIES)),
                                doc.street(r.choice(STREETS).upper()))))
    doc.blocks.append(("p", "Il procuratore potra' farsi sostituire dalla Dott.ssa %s, praticante presso lo "
                            "studio, e ricevere somme dalla %s." % (doc.name(c), doc.org(r.choice(COMPANIES)))))
    doc.blocks.append(("h", doc.caps("AUTENTICA DI FIRMA")))
    doc.blocks.append(("p", "Certifico io sottoscritto Avv. %s che la firma che precede e' stata apposta in mia "
                            "presenza da %s, della cui identita' personale sono certo." % (
                                doc.name(b), doc.name(a, "NC"))))
    return doc


def will(r):
    doc = Doc(r)
    t, h1, h2 = doc.person(), doc.person(), doc.person()
    doc.blocks.append(("h", doc.caps("TESTAMENTO OLOGRAFO")))
    doc.blocks.append(("p", "Io sottoscritt%s %s, %s a %s il %s, nel pieno delle mie facolta', dispongo "
                            "quanto segue per il tempo in cui avro' cessato di vivere." % (
                                "a" if t["f"] else "o", doc.name(t), born(t), doc.place(r.choice(CITIES)), date(r))))
    doc.blocks.append(("p", "Nomino mi%s ered%s universal%s %s %s, codice fiscale %s. Lascio a titolo di legato "
                            "a %s la casa di %s." % (
                                "a" if h1["f"] else "o", "e", "e", "figlia" if h1["f"] else "figlio", doc.name(h1),
                                h1["cf"], doc.name(h2), doc.place(r.choice(CITIES)))))
    doc.blocks.append(("h", doc.caps("DISPOSIZIONI FINALI")))
    doc.blocks.append(("p", "Revoco ogni precedente testamento. %s. Esecutore testamentario sara' il Notaio %s." % (
        doc.name(t), doc.name(doc.person()))))
    return doc


def register(r):
    doc = Doc(r)
    admin = doc.person()
    doc.blocks.append(("h", doc.caps("CONDOMINIO VILLA DEI PINI")))
    doc.blocks.append(("h", doc.caps("ASSEMBLEA STRAORDINARIA")))
    doc.blocks.append(("p", "Verbale redatto dall'amministratore Geom. %s. Riparto delle spese di manutenzione "
                            "della Scala B secondo le tabelle millesimali." % doc.name(admin)))
    rows = [["N.", "Condomino", "Millesimi", "Quota", "Acconto"]]
    for i in range(1, r.randint(6, 9)):
        p = doc.person()
        rows.append([str(i), doc.name(p, "cn"), "%d.%03d" % (r.randint(1, 9), r.randint(0, 999)),
                     "%d,%02d" % (r.randint(100, 999), r.randint(0, 99)), "%d,%02d" % (r.randint(10, 300),
                                                                                    r.randint(0, 99))])
    doc.blocks.append(("table", rows))
    doc.blocks.append(("p", "Il presente verbale e' letto e approvato. Il segretario %s, il presidente %s." % (
        doc.name(doc.person()), doc.name(admin))))
    return doc


def auction(r):
    doc = Doc(r)
    judge, keeper, buyer, debtor = doc.person(), doc.person(), doc.person(), doc.person()
    doc.blocks.append(("h", doc.caps("TRIBUNALE DI %s" % doc.place(r.choice(CITIES)).upper())))
    doc.blocks.append(("h", doc.caps("AVVISO DI VENDITA")))
    left = ("Il Giudice dell'Esecuzione Dott.ssa %s ha disposto la vendita senza incanto del lotto unico, "
            "appartamento in %s, %s, con cantina e autorimessa. Custode giudiziario: Avv. %s, tel. in orari "
            "d'ufficio." % (doc.name(judge), doc.place(r.choice(CITIES)), doc.street(r.choice(STREETS)),
                            doc.name(keeper)))
    right = ("Esecuzione promossa da %s contro %s. Prezzo base euro %d.000,00. Le offerte si ricevono presso lo "
             "studio del delegato, Notaio %s, entro le ore 12 del giorno precedente. Aggiudicatario provvisorio "
             "della precedente asta: %s." % (doc.org(r.choice(BANKS)), doc.name(debtor), r.randint(50, 400),
                                              doc.name(doc.person()), doc.name(buyer, "CN")))
    doc.blocks.append(("cols", [left, right]))
    return doc


def statement(r):
    doc = Doc(r)
    holder = doc.person()
    doc.blocks.append(("h", doc.org(r.choice(BANKS)).upper()))
    doc.blocks.append(("h", doc.caps("ESTRATTO CONTO")))
    doc.blocks.append(("p", "Intestatario: %s - %s - codice fiscale %s" % (
        doc.name(holder, "CN"), doc.street(r.choice(STREETS).upper()), holder["cf"])))
    rows = [["N.", "Data", "Descrizione", "Importo"]]
    shops = r.sample(SHOPS, 5)
    for i, shop in enumerate(shops, 1):
        rows.append([str(i), "%02d/%02d" % (r.randint(1, 28), r.randint(1, 12)),
                     "PAGAMENTO POS %s %s" % (doc.caps(shop), doc.place(r.choice(["PARMA", "MODENA", "BOLOGNA"]))),
                     "-%d,%02d" % (r.randint(5, 300), r.randint(0, 99))])
    p = doc.person()
    rows.append([str(len(rows)), "%02d/%02d" % (r.randint(1, 28), r.randint(1, 12)),
                 "BONIFICO A FAVORE DI %s" % doc.name(p, "CN"), "-%d,00" % r.randint(100, 900)])
    doc.blocks.append(("table", rows))
    doc.blocks.append(("p", "Carta Visa Classic collegata al conto. Per informazioni rivolgersi al gestore "
                            "%s." % doc.name(doc.person())))
    return doc


def letter(r):
    doc = Doc(r)
    to, sender, other = doc.person(), doc.person(), doc.person()
    doc.blocks.append(("p", "Spett.le %s" % doc.org(r.choice(COMPANIES))))
    doc.blocks.append(("p", "alla cortese attenzione dell'Avv. %s" % doc.name(to)))
    doc.blocks.append(("h", doc.caps("OGGETTO: DIFFIDA E MESSA IN MORA")))
    doc.blocks.append(("p", "Egregio Avvocato, scrivo in nome e per conto del mio assistito, %s %s, in merito al "
                            "contratto di locazione stipulato con %s. Il sig. %s ha piu' volte sollecitato il "
                            "pagamento dei canoni." % (title(other), doc.name(other), doc.name(doc.person()),
                                                        doc.name(other, "cn"))))
    doc.blocks.append(("p", "Distinti saluti."))
    doc.blocks.append(("p", "%s" % doc.name(sender, "NC")))
    return doc


KINDS = [deed, register, power_of_attorney, auction, statement, will, letter]


def main():
    args = values.corpus_arguments(__doc__, seed=17)
    r = random.Random(args.seed)
    truth = {}
    jobs = values.producer_jobs(args)
    for i, (producer, writer) in enumerate(jobs):
        kind = KINDS[i % len(KINDS)]
        doc = kind(r)
        name = "%02d_%s_%s" % (i + 1, producer, kind.__name__)
        writer(doc, os.path.join(args.out, name + ".pdf"), r)
        truth[name + ".pdf"] = {"produttore": producer, "scansione": writer is values.write_scan,
                                "persone": sorted(set(doc.persons)), "luoghi": sorted(set(doc.places)),
                                "organizzazioni": sorted(set(doc.orgs)), "non_persone": sorted(set(doc.not_persons))}
        print(name, len(set(doc.persons)), "persone", file=sys.stderr)
    with open(os.path.join(args.out, "truth.json"), "w", encoding="utf-8") as f:
        json.dump(truth, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
