#!/usr/bin/python3
"""Builds models/it_velatro_names.lex, the lexicon of Italian given names,
surnames and common words that the name detectors consult.

    npm pack @faker-js/faker && tar xzf faker-js-faker-*.tgz   # gives package/
    scripts/build_name_lexicon.py --data /work/shared/data --fakerjs package \
        [--out models/it_velatro_names.lex]

Sources (see models/MODEL_CARD.md for their licences):
- Faker's Italian person provider (Debian package python3-fake-factory) and
  the Italian locale of faker-js (npm package @faker-js/faker, read with
  node): given names and surnames;
- the person entities of the KIND training splits (gold chapters): the first
  word of a name of two or more words as a given name, the last as a surname,
  a lone word as either;
- the words written in lower case in the Universal Dependencies treebanks and
  the KIND training splits, seen at least twice (ten times for a word of the
  name lists: "Costanza", "Fiore"), more often than with a capital inside a
  sentence ("rossi" 14 times, "Rossi" 21: a name) and more than a quarter as
  often as inside a person's name: the common vocabulary;
- the words of KIND more often inside a place or an organisation than inside
  a person's name: place and organisation words;
- a short list written here of words of deeds, registers and statements that
  news and novels seldom use.

Output: a header line, then one line per word, sorted: the word in lower case,
a tab, and its kinds: G given name, S surname, W common word, L place or
organisation word.
"""
import argparse
import ast
import collections
import glob
import json
import os
import re
import subprocess

WORD = re.compile(r"^[^\W\d_]+(?:'[^\W\d_]+)?$")
# Words of deeds, registers and statements.
DEED_WORDS = """
compravendita immobiliare immobiliari condominio condomino condomini condominiale millesimi millesimali
millesimale cameretta catasto catastale mappale subalterno foglio rogito repertorio raccolta notarile
notaio procura procuratore testamento olografo legato erede eredi esecutore comparente comparenti
amministratore assemblea straordinaria ordinaria verbale segretario presidente riparto acconto quota
saldo estratto conto bonifico pagamento pos addebito accredito carta bancomat prelievo commissione
diffida messa mora oggetto spettabile spett egregio gentile avviso vendita asta lotto custode
giudiziario esecuzione aggiudicatario delegato tribunale corte appello sezione ruolo distretto
premesso premessa convenuto conviene stipula firmato autentica firma garanzie garanzia disposizioni
finali articolo allegato locazione canone canoni conduttore locatore venditore acquirente parte
sindaco vicesindaco assessore ministro viceministro sottosegretario consigliere deputato senatrice
onorevole vicepresidente segretaria dirigente responsabile funzionario relatore questore prefetto
magistrato sostituto procuratore ufficiale costituzione ricorrente intimato avverto
"""
FAKER = "/usr/lib/python3/dist-packages/faker/providers/person/it_IT/__init__.py"


def faker_names():
    src = open(FAKER, encoding="utf-8").read()
    out = {}
    for field in ("first_names", "last_names"):
        block = re.search(field + r"\s*=\s*(\(.*?\))\n", src, re.S).group(1)
        out[field] = [n for n in ast.literal_eval(block) if WORD.match(n)]
    return out["first_names"], out["last_names"]


def fakerjs_names(package):
    """Given names and surnames of faker-js's Italian locale."""
    script = ("import(process.argv[1]).then(m => { const p = m.faker.rawDefinitions.person;"
              " console.log(JSON.stringify([[...p.first_name.female, ...p.first_name.male], p.last_name.generic]));"
              " })")
    locale = os.path.abspath(os.path.join(package, "dist", "locale", "it.js"))
    out = subprocess.run(["node", "-e", script, locale], check=True, capture_output=True, text=True).stdout
    given, surnames = json.loads(out)
    return [n for n in given if WORD.match(n)], [n for n in surnames if WORD.match(n)]


def kind_sentences(path):
    sent = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                if sent:
                    yield sent
                sent = []
                continue
            word, _, label = line.partition("\t")
            sent.append((word, label))
    if sent:
        yield sent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", required=True)
    parser.add_argument("--fakerjs", required=True, help="the unpacked npm package @faker-js/faker")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "models",
                                                      "it_velatro_names.lex"))
    parser.add_argument("--chapters", nargs="+", default=["wikinews", "fiction", "degasperi"],
                        help="entity files kind/<chapter>_train.tsv whose persons give names (gold only)")
    parser.add_argument("--with-test", action="store_true",
                        help="read the words of the treebanks' test files too (when they are training data)")
    parser.add_argument("--exclude", nargs="+", default=[],
                        help="entity files kind/<name>_train.tsv whose words are not counted (generated text)")
    args = parser.parse_args()
    kinds = collections.defaultdict(set)
    lower = collections.Counter()
    inside = collections.defaultdict(collections.Counter)  # word -> label -> count

    listed = set()
    for first, last in (faker_names(), fakerjs_names(args.fakerjs)):
        for n in first:
            kinds[n.casefold()].add("G")
            listed.add(n.casefold())
        for n in last:
            kinds[n.casefold()].add("S")
            listed.add(n.casefold())

    for chapter in args.chapters:
        for sent in kind_sentences(os.path.join(args.data, "kind", chapter + "_train.tsv")):
            i = 0
            while i < len(sent):
                if sent[i][1] != "PER":
                    i += 1
                    continue
                j = i
                while j < len(sent) and sent[j][1] == "PER":
                    j += 1
                words = [w for w, _ in sent[i:j] if WORD.match(w) and w[0].isupper() and len(w) >= 2]
                if len(words) == 1:
                    kinds[words[0].casefold()].update("GS")
                elif len(words) >= 2:
                    kinds[words[0].casefold()].add("G")
                    kinds[words[-1].casefold()].add("S")
                i = j
    capital = collections.Counter()  # capitalised inside a sentence

    def count(words):
        for i, w in enumerate(words):
            if not WORD.match(w):
                continue
            if w.islower():
                lower[w] += 1
            elif i > 0 and w[0].isupper() and w[1:].islower() and words[i - 1] not in (".", "!", "?", ":", '"', "«"):
                capital[w.casefold()] += 1

    for path in glob.glob(os.path.join(args.data, "kind", "*_train.tsv")):
        if os.path.basename(path)[:-len("_train.tsv")] in args.exclude:
            continue
        for sent in kind_sentences(path):
            count([w for w, _ in sent])
            for w, label in sent:
                if WORD.match(w) and not w.islower() and label in ("PER", "LOC", "ORG"):
                    inside[w.casefold()][label] += 1
    # Test files of the treebanks are not read unless asked.
    for path in sorted(glob.glob(os.path.join(args.data, "ud-italian", "*.conllu"))):
        if "-test" in os.path.basename(path) and not args.with_test:
            continue
        with open(path, encoding="utf-8") as f:
            words = []
            for line in f:
                cols = line.split("\t")
                if len(cols) == 10 and cols[0].isdigit():
                    words.append(cols[1])
                elif not line.strip():
                    count(words)
                    words = []
            count(words)
    for w, n in lower.items():
        if (n >= (10 if w in listed else 2) and len(w) >= 2 and n > capital[w] and
                4 * n > inside[w]["PER"]):
            kinds[w].add("W")
    for w, counts in inside.items():
        if counts["LOC"] + counts["ORG"] > counts["PER"]:
            kinds[w].add("L")
    for w in DEED_WORDS.split():
        kinds[w].add("W")

    with open(args.out, "w", encoding="utf-8") as f:
        f.write("# it_velatro_names 1: word<TAB>kinds (G given name, S surname, W common word, L place or "
                "organisation word)\n")
        for w in sorted(kinds):
            f.write("%s\t%s\n" % (w, "".join(sorted(kinds[w]))))
    print(len(kinds), "words")


if __name__ == "__main__":
    main()
