#!/usr/bin/python3
"""Builds the training folder of the openly licensed names model
(it_velatro_open_md): treebanks and entity sentences whose licences allow
commercial use, in the layout velatro_train reads (kind/, ud-italian/).

    npm pack @faker-js/faker && tar xzf faker-js-faker-*.tgz   # gives package/
    scripts/build_open_nerdata.py --fakerjs package --out /work/evaldata/nerdata/open \
        --treebank UD_Italian-Valico/it_valico-ud-test.conllu ...

Written:
- ud-italian/: the treebanks given, copied as they are;
- kind/treebanks_train.tsv: the sentences of those treebanks with entity
  labels derived from their proper nouns (UPOS PROPN): a run of proper nouns
  is a person when it starts with a given name of the name lists, or is a
  surname of the lists after a title or written in capitals; a place when it
  is a city, province or country of the lists; an organisation when it starts
  with a word that heads institutions and companies ("Ministero", "Comune",
  "Tribunale") or holds a company form ("S.p.A."). A sentence with a run that
  none of these rules decides is left out, so that no unknown name is taught
  as ordinary text;
- card.json: the sources and licence for the model card (velatro_train --card);
- kind/generated_train.tsv: sentences written from formulae of rulings,
  council minutes, sittings and registers, filled with names of the lists.

Name lists: Faker's Italian person and address providers (Debian package
python3-fake-factory) and faker-js's Italian locale (npm package
@faker-js/faker), both MIT. Deterministic for a given seed.
"""
import argparse
import ast
import json
import os
import random
import re
import shutil
import subprocess

FAKER_PERSON = "/usr/lib/python3/dist-packages/faker/providers/person/it_IT/__init__.py"
FAKER_ADDRESS = "/usr/lib/python3/dist-packages/faker/providers/address/it_IT/__init__.py"
WORD = re.compile(r"^[^\W\d_]+(?:'[^\W\d_]+)?$")

# Words that open the name of an institution, a body or a company.
ORG_HEADS = set("""
ministero ministro comune provincia regione tribunale corte procura prefettura questura camera senato
consiglio commissione giunta agenzia autorità istituto fondazione associazione università ateneo banca
cassa unione partito movimento lega federazione confederazione società azienda ente gruppo consorzio
cooperativa parlamento governo dipartimento direzione ufficio servizio polizia guardia carabinieri
arma esercito marina aeronautica inps inail istat asl cgil cisl uil confindustria rai eni enel fiat
nato onu ue bce fmi ocse corriere repubblica stampa ospedale policlinico scuola liceo accademia
conservatorio museo biblioteca teatro sindacato ordine collegio tar cnel csm anac coni figc
""".split())
ORG_MARKS = {"s.p.a.", "spa", "s.r.l.", "srl", "s.a.s.", "sas", "s.n.c.", "snc", "onlus", "s.c.a.r.l."}
# Before a lone surname: a title or a role.
TITLES = set("""
sig. sig sig.ra sigg. signor signora signore dott. dott dott.ssa dottor dottore dottoressa avv. avv
avvocato avvocata prof. prof professore professoressa ing. ing arch. geom. rag. on. onorevole sen.
senatore senatrice deputato deputata ministro ministra collega presidente consigliere consigliera
assessore assessora sindaco sindaca relatore relatrice giudice notaio cons. dr. dr don suor padre
""".split())
EXTRA_PLACES = """Italia Europa Roma Milano Napoli Torino Palermo Genova Bologna Firenze Bari Catania
Venezia Verona Messina Padova Trieste Brescia Parma Prato Modena Lombardia Piemonte Veneto Liguria
Toscana Lazio Campania Puglia Calabria Sicilia Sardegna Umbria Marche Abruzzo Molise Basilicata
Emilia-Romagna Friuli Trentino Valle d'Aosta Stati Uniti Francia Germania Spagna Regno Unito Cina
Russia Ucraina Grecia Svizzera Austria Bruxelles Strasburgo Mediterraneo Africa Asia America""".split()


def literal_tuple(path, field):
    src = open(path, encoding="utf-8").read()
    block = re.search(field + r"\s*=\s*(\(.*?\))\n", src, re.S).group(1)
    return list(ast.literal_eval(block))


def fakerjs(package):
    script = ("import(process.argv[1]).then(m => { const d = m.faker.rawDefinitions;"
              " console.log(JSON.stringify([[...d.person.first_name.female, ...d.person.first_name.male],"
              " d.person.last_name.generic, d.location.city_name])); })")
    locale = os.path.abspath(os.path.join(package, "dist", "locale", "it.js"))
    out = subprocess.run(["node", "-e", script, locale], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def name_lists(package):
    given = [n for n in literal_tuple(FAKER_PERSON, "first_names") if WORD.match(n)]
    surnames = [n for n in literal_tuple(FAKER_PERSON, "last_names") if WORD.match(n)]
    js_given, js_surnames, js_cities = fakerjs(package)
    given += [n for n in js_given if WORD.match(n)]
    surnames += [n for n in js_surnames if WORD.match(n)]
    places = literal_tuple(FAKER_ADDRESS, "states") + js_cities
    places += [c for c in literal_tuple(FAKER_ADDRESS, "countries")]
    places += EXTRA_PLACES
    uniq = lambda xs: sorted(set(xs))
    return uniq(given), uniq(surnames), uniq(p for p in places if p and len(p) < 40)


def read_conllu(path):
    """Sentences of surface tokens: (form, upos) with multi-word tokens as one token (upos "")."""
    sentences, cur, skip_until = [], [], 0
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line:
            if cur:
                sentences.append(cur)
            cur, skip_until = [], 0
            continue
        if line.startswith("#"):
            continue
        cols = line.split("\t")
        if "." in cols[0]:
            continue
        if "-" in cols[0]:
            first, last = (int(x) for x in cols[0].split("-"))
            cur.append((cols[1], ""))
            skip_until = last
            continue
        if int(cols[0]) <= skip_until:
            continue
        cur.append((cols[1], cols[3]))
    if cur:
        sentences.append(cur)
    return sentences


class Classifier:
    def __init__(self, given, surnames, places):
        self.given = {g.lower() for g in given}
        self.surnames = {s.lower() for s in surnames}
        self.places = {p.lower() for p in places}

    def label(self, run, before):
        low = [w.lower() for w in run]
        joined = " ".join(low)
        if low[0] in ORG_HEADS or any(w in ORG_MARKS for w in low):
            return "ORG"
        if joined in self.places:
            return "LOC"
        if len(run) <= 4 and low[0] in self.given:
            return "PER"
        if all(w in self.surnames for w in low) and len(run) <= 2:
            if before in TITLES or all(w.isupper() and len(w) > 1 for w in run):
                return "PER"
        return None


def silver_sentences(treebanks, classifier):
    kept, dropped = [], 0
    for path in treebanks:
        for sent in read_conllu(path):
            labels, ok, i = ["O"] * len(sent), True, 0
            while i < len(sent):
                if sent[i][1] != "PROPN":
                    i += 1
                    continue
                j = i
                while j < len(sent) and sent[j][1] == "PROPN":
                    j += 1
                before = sent[i - 1][0].lower() if i > 0 else ""
                label = classifier.label([w for w, _ in sent[i:j]], before)
                if label is None:
                    ok = False
                    break
                labels[i:j] = [label] * (j - i)
                i = j
            if ok:
                kept.append([(w, l) for (w, _), l in zip(sent, labels)])
            else:
                dropped += 1
    return kept, dropped


# Formulae: {P} a person (given name and surname, or surname and given name
# in registers), {R} surname then given name, {S} a surname alone, {L} a
# place, {O} an organisation.
FORMULAE = """
Il Collegio , composto dai magistrati {P} , presidente , e {P} , consigliere relatore , ha pronunciato la seguente sentenza .
sul ricorso proposto da {P} , rappresentato e difeso dall' avv. {P} , con domicilio eletto presso lo studio del medesimo in {L} .
contro {O} , in persona del legale rappresentante pro tempore .
Udita la relazione svolta nella camera di consiglio dal consigliere {P} .
Il ricorrente {S} deduce la violazione dell' art. 2697 c.c.
Sentito il Pubblico Ministero in persona del Sostituto Procuratore Generale {P} , che ha concluso per il rigetto .
Avverso la sentenza della Commissione tributaria regionale , {P} propone ricorso per cassazione .
Sono presenti il Sindaco {P} e gli assessori {P} , {P} e {P} .
Risultano assenti i consiglieri {S} e {S} .
Assiste il Segretario comunale dott. {P} , incaricato della redazione del verbale .
Il Responsabile del servizio {P} esprime parere favorevole in ordine alla regolarità tecnica .
Il consigliere {S} chiede la parola e dichiara il voto contrario del gruppo .
Visto il decreto del Sindaco n. 12 con il quale è stato nominato responsabile del settore il geom. {P} .
Di nominare quale responsabile unico del procedimento l' ing. {P} , dipendente di questo Ente .
Di liquidare alla ditta {O} con sede in {L} la somma di euro 1.200,00 .
PRESIDENTE . Ha chiesto di parlare il deputato {P} . Ne ha facoltà .
{S} . Grazie , Presidente . Signor Ministro , colleghi , intervengo sul provvedimento .
Ha facoltà di parlare l' onorevole {P} per dichiarazione di voto .
Interviene il Ministro {P} .
Il senatore {S} ha presentato un emendamento , sottoscritto anche dai colleghi {S} e {S} .
{P} , nato a {L} il 12 marzo 1961 , residente in {L} , via Roma n. 5 .
{R} , nata a {L} il 3 aprile 1975 , codice fiscale depositato in atti .
Il sottoscritto {P} dichiara di aver ricevuto la somma indicata .
La signora {P} , vedova di {P} , interviene in qualità di erede .
Rilevato che in data 15 gennaio il sig. {P} ha presentato istanza al {O} .
Il dott. {S} ha depositato la relazione di consulenza tecnica .
Il Tribunale di {L} , con sentenza del 2019 , ha accolto la domanda proposta da {P} nei confronti di {P} .
Il {O} ha trasmesso la nota del Direttore generale {P} .
Hanno votato a favore i consiglieri {P} , {P} e {P} ; contrario il consigliere {P} .
Presidente : {P} .
Relatore : {P} .
Ricorrente : {R} .
Firmato : {P} .
Letto , confermato e sottoscritto . Il Sindaco {P} . Il Segretario {P} .
La sottoscritta {P} , in qualità di legale rappresentante della {O} , dichiara quanto segue .
Secondo {P} , il progetto sarà completato entro l' anno a {L} .
{P} è stato eletto presidente del {O} .
Ne hanno discusso a {L} {P} e {P} .
L' incarico è affidato all' avv. {S} del foro di {L} .
Con nota prot. n. 345 il dirigente {P} ha comunicato l' esito della verifica al {O} .
"""


def orgs(rng, surnames, places):
    kinds = [
        lambda: ["Comune", "di", rng.choice(places)],
        lambda: ["Tribunale", "di", rng.choice(places)],
        lambda: ["Agenzia", "delle", "Entrate"],
        lambda: ["Ministero", "dell'", "Economia", "e", "delle", "Finanze"],
        lambda: ["Regione", rng.choice(["Campania", "Lazio", "Lombardia", "Puglia", "Veneto", "Toscana"])],
        lambda: [rng.choice(surnames), rng.choice(["S.r.l.", "S.p.A.", "S.n.c.", "Costruzioni", "Impianti"])],
        lambda: ["Banca", rng.choice(["Popolare", "Nazionale", "Regionale"]), "di", rng.choice(places)],
        lambda: ["Azienda", "Sanitaria", "Locale", "di", rng.choice(places)],
    ]
    return rng.choice(kinds)()


def generated_sentences(count, seed, given, surnames, places):
    rng = random.Random(seed)
    formulae = [f.split() for f in FORMULAE.strip().splitlines()]
    out = []
    for _ in range(count):
        sent = []
        capitals = rng.random() < 0.15
        for tok in rng.choice(formulae):
            if tok in ("{P}", "{R}", "{S}", "{L}", "{O}"):
                if tok == "{P}":
                    g, s = rng.choice(given), rng.choice(surnames)
                    words = [s, g] if rng.random() < 0.25 else [g, s]
                    if rng.random() < 0.1:
                        words = [g, rng.choice(given), s]
                    label = "PER"
                elif tok == "{S}":
                    words, label = [rng.choice(surnames)], "PER"
                elif tok == "{R}":
                    words, label = [rng.choice(surnames), rng.choice(given)], "PER"
                elif tok == "{L}":
                    words, label = rng.choice(places).split(), "LOC"
                else:
                    words, label = orgs(rng, surnames, places), "ORG"
                if sent and sent[-1][1] == label:  # keep neighbouring entities apart
                    sent.append((",", "O"))
                if capitals and label == "PER":
                    words = [w.upper() for w in words]
                sent += [(w, label) for w in words]
            else:
                sent.append((tok, "O"))
        out.append(sent)
    return out


def write_tsv(path, sentences):
    with open(path, "w", encoding="utf-8") as f:
        for sent in sentences:
            for w, l in sent:
                f.write(f"{w}\t{l}\n")
            f.write("\n")


CARD = {
    "description": (
        "Italian tokenizer, part-of-speech tagger (UPOS), arc-eager dependency parser and named-entity "
        "recogniser (PER, LOC, ORG), averaged perceptrons (two-pass tagger, beam-trained recogniser) with word "
        "clusters learnt from the training text; trained only on openly licensed treebanks, entity labels "
        "derived from their proper nouns and sentences generated from name lists."),
    "sources": [
        {"name": "Universal Dependencies Italian treebanks: Valico, PUD, MarkIT, ParlaMint",
         "url": "https://universaldependencies.org",
         "licence": "CC BY-SA 4.0 (Valico, ParlaMint), CC BY-SA 3.0 (PUD), CC BY 4.0 (MarkIT)"},
        {"name": "Faker Italian person and address providers; faker-js Italian locale",
         "url": "https://github.com/joke2k/faker, https://github.com/faker-js/faker",
         "licence": "MIT"}],
    "licence": "CC BY-SA 4.0 (commercial use allowed; share-alike, as the treebanks require)",
    "split": "development: every tenth block of 10 treebank sentences and of 100 entity sentences, per file",
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--fakerjs", required=True, help="the unpacked npm package @faker-js/faker")
    ap.add_argument("--out", required=True)
    ap.add_argument("--treebank", action="append", required=True, help="a CoNLL-U file (repeatable)")
    ap.add_argument("--generated", type=int, default=6000, help="formula sentences to write")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    given, surnames, places = name_lists(args.fakerjs)
    os.makedirs(os.path.join(args.out, "kind"), exist_ok=True)
    os.makedirs(os.path.join(args.out, "ud-italian"), exist_ok=True)
    treebanks = sorted(args.treebank, key=os.path.basename)
    for t in treebanks:
        shutil.copyfile(t, os.path.join(args.out, "ud-italian", os.path.basename(t)))
    kept, dropped = silver_sentences(treebanks, Classifier(given, surnames, places))
    write_tsv(os.path.join(args.out, "kind", "treebanks_train.tsv"), kept)
    gen = generated_sentences(args.generated, args.seed, given, surnames, places)
    write_tsv(os.path.join(args.out, "kind", "generated_train.tsv"), gen)
    with open(os.path.join(args.out, "card.json"), "w", encoding="utf-8") as f:
        json.dump(CARD, f, ensure_ascii=False, indent=2)
    print(f"names: {len(given)} given, {len(surnames)} surnames, {len(places)} places")
    print(f"treebank sentences: {len(kept)} kept, {dropped} left out; generated: {len(gen)}")


if __name__ == "__main__":
    main()
