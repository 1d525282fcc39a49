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
  news and novels seldom use;
- given names and surnames of the peoples most often party to Italian deeds
  besides Italians: Faker's Romanian, Ukrainian (transliterated here to Latin
  letters), Chinese (its romanised names), Mexican and Spanish person
  providers, and short lists written here of Albanian, Moroccan, Senegalese,
  Peruvian, Chinese, Romanian and Ukrainian names. Only words that the other
  sources do not hold are added: a word they know keeps their kinds.

To add only the foreign names to an existing file (what was done for the
file in the repository, whose other sources are unchanged):

    scripts/build_name_lexicon.py --foreign-only [--out models/it_velatro_names.lex]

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
FAKER_PERSONS = "/usr/lib/python3/dist-packages/faker/providers/person"

# Names written here, common among the parties of Italian deeds: given names, then surnames.
FOREIGN_GIVEN = """
arben arjan artan besnik blerim bujar dritan edmond elton ermal fatmir genti gentian ilir kastriot
klodian kujtim lulzim mentor migena mirela ndricim petrit qemal shpetim sokol valbona vjollca ylli
albana anila arta blerina dorina elona enkelejda entela eriona fatjona flutura jonida lindita majlinda
mimoza teuta
mohamed mohammed mohamad mohammad ahmed abdel abdellah abdelkader abdelaziz abderrahim abdelhak abdou
hassan hussein youssef yousef youssef mustapha mustafa rachid rachida said khalid karim hamid driss
brahim omar othmane hicham nabil redouane samir tarik yassine zakaria ayoub ilyas anouar noureddine
fatima fatiha khadija aicha naima nadia latifa malika meryem salma hanane hafsa zahra zineb samira
souad siham loubna imane ikram asmae houda jamila amina hayat
mamadou moussa modou cheikh ibrahima ousmane abdoulaye babacar aliou alioune amadou serigne lamine
pape papa mbaye assane boubacar demba samba saliou mansour fallou malick khadim ndeye fatou aminata
awa adama aissatou mariama coumba astou khady seynabou rokhaya dieynaba
jorge luis carlos juan jose pedro miguel cesar julio walter wilmer edwin jhon jhonny percy richard
yolanda rosa maritza nelly gladys flor marleny milagros lourdes yesenia liliana
wei fang jun lei ming hui jing ying yan hong xiaoming xiaohong xiaoling xiaoyan xiaojun jianhua
jianguo guoqiang haiyan lihua liping meiling zhiwei yuxuan zihan
andreea ioana elena mihaela alina roxana florina luminita nicoleta gabriela daniela raluca ionut
ion ioan gheorghe vasile mihai costel florin marius adrian cristian dumitru nicolae petru sorin bogdan
olena oksana nataliia natalia iryna tetiana svitlana halyna lyudmyla yuliia viktoriia kateryna
olha mariia volodymyr oleksandr oleksii andrii serhii mykola vasyl petro yurii dmytro ivan taras bohdan
"""
FOREIGN_SURNAMES = """
hoxha shehu kola gjoka dervishi leka prifti marku gjini kelmendi berisha krasniqi gashi hasani halili
cela dushku basha meta bregu lika rama muca ziu doda zeneli xhafa
el amrani el idrissi el alaoui benali bennani bouzid chakir el mansouri el ouardi el fassi lahlou
tazi berrada alaoui idrissi zerouali bakkali benjelloun chraibi haddad hamdaoui kabbaj naciri
ouazzani rachidi saidi slimani tahiri zaki ait boukhari el khatib
diop ndiaye fall sow sarr gueye diallo ba faye cisse mbaye niang seck thiam diouf ndoye kane sylla
toure sy dia diagne mbodj gaye ndao samb wade camara
quispe mamani huaman condori choque flores rojas gutierrez chavez ramos vargas mendoza vasquez
torres ccori apaza huanca ticona yupanqui cusi limachi pari cruz
wang zhang chen liu yang huang zhao zhou xu sun zhu lin guo gao luo zheng liang xie song tang han
feng deng cao peng zeng xiao tian dong pan yuan cai jiang yu du ye cheng wei su lu ding ren shen
yao lu jin hu wu hu xu ma
popescu ionescu popa pop radu dumitru stan stoica gheorghe matei ciobanu rusu munteanu florea
constantin oprea lazar dinu moldovan nistor barbu tudor dobre marin ene
shevchenko kovalenko bondarenko tkachenko kravchenko oliinyk kovalchuk koval boiko melnyk lysenko
moroz savchenko rudenko marchenko petrenko klymenko pavlenko levchenko kuzmenko
"""

# Ukrainian Cyrillic to Latin letters (the national transliteration of 2010).
UKRAINIAN = {
    "а": "a", "б": "b", "в": "v", "г": "h", "ґ": "g", "д": "d", "е": "e", "є": "ie", "ж": "zh", "з": "z",
    "и": "y", "і": "i", "ї": "i", "й": "i", "к": "k", "л": "l", "м": "m", "н": "n", "о": "o", "п": "p",
    "р": "r", "с": "s", "т": "t", "у": "u", "ф": "f", "х": "kh", "ц": "ts", "ч": "ch", "ш": "sh",
    "щ": "shch", "ь": "", "ю": "iu", "я": "ia", "'": "", "’": "",
}


def transliterate(name):
    name = name.casefold()
    if any(ch not in UKRAINIAN for ch in name):
        return None
    return "".join(UKRAINIAN[ch] for ch in name)


def foreign_names():
    """Given names and surnames of the foreign peoples, in lower case."""
    given = set(FOREIGN_GIVEN.split())
    surnames = set(FOREIGN_SURNAMES.split())
    fields = {"first_names", "first_names_male", "first_names_female", "first_romanized_names"}
    last_fields = {"last_names", "last_romanized_names"}
    for locale in ("ro_RO", "uk_UA", "zh_CN", "es_MX", "es_ES"):
        tree = ast.parse(open(os.path.join(FAKER_PERSONS, locale, "__init__.py"), encoding="utf-8").read())
        for node in ast.walk(tree):
            if not isinstance(node, ast.Assign) or len(node.targets) != 1:
                continue
            target = getattr(node.targets[0], "id", None)
            if target not in fields | last_fields:
                continue
            try:
                values = ast.literal_eval(node.value)
            except ValueError:
                continue  # a sum of other lists
            if isinstance(values, dict):
                values = list(values)
            for n in values:
                if not isinstance(n, str):
                    continue
                if locale == "uk_UA":
                    n = transliterate(n)
                    if n is None:
                        continue
                if not WORD.match(n) or len(n) < 2:
                    continue
                (given if target in fields else surnames).add(n.casefold())
    return given, surnames


def add_foreign(kinds):
    """Adds the foreign names that the lexicon does not hold yet: a word that
    the other sources know keeps what they say of it."""
    given, surnames = foreign_names()
    added = 0
    added_here = {}  # a word of both lists gets both kinds
    for kind, names in (("G", given), ("S", surnames)):
        for n in names:
            if len(n) < 3 or (kinds.get(n) and not added_here.get(n)):
                continue
            added_here[n] = True
            if kind not in kinds.setdefault(n, set()):
                kinds[n].add(kind)
                added += 1
    return added


def write(path, kinds):
    with open(path, "w", encoding="utf-8") as f:
        f.write("# it_velatro_names 1: word<TAB>kinds (G given name, S surname, W common word, L place or "
                "organisation word)\n")
        for w in sorted(kinds):
            f.write("%s\t%s\n" % (w, "".join(sorted(kinds[w]))))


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
    parser.add_argument("--data")
    parser.add_argument("--fakerjs", help="the unpacked npm package @faker-js/faker")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "models",
                                                      "it_velatro_names.lex"))
    parser.add_argument("--foreign-only", action="store_true",
                        help="add the foreign names to the file of --out and change nothing else")
    parser.add_argument("--chapters", nargs="+", default=["wikinews", "fiction", "degasperi"],
                        help="entity files kind/<chapter>_train.tsv whose persons give names (gold only)")
    parser.add_argument("--with-test", action="store_true",
                        help="read the words of the treebanks' test files too (when they are training data)")
    parser.add_argument("--exclude", nargs="+", default=[],
                        help="entity files kind/<name>_train.tsv whose words are not counted (generated text)")
    args = parser.parse_args()
    if args.foreign_only:
        kinds = {}
        with open(args.out, encoding="utf-8") as f:
            for line in f:
                if line.startswith("#") or "\t" not in line:
                    continue
                w, _, k = line.rstrip("\n").partition("\t")
                kinds[w] = set(k)
        added = add_foreign(kinds)
        write(args.out, kinds)
        print(len(kinds), "words,", added, "kinds added")
        return
    if not args.data or not args.fakerjs:
        parser.error("--data and --fakerjs are needed to build the whole file")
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
    add_foreign(kinds)
    write(args.out, kinds)
    print(len(kinds), "words")


if __name__ == "__main__":
    main()
