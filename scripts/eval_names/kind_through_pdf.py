#!/usr/bin/python3
"""Persons of the KIND development split read through PDFs: the held-out news text that the
model card scores, run through the whole name detection of `velatro --dry-run --ner`.

    scripts/eval_names/kind_through_pdf.py CHAPTER OUT_DIR VELATRO [VELATRO...]

CHAPTER is wikinews, fiction, degasperi or moro (/work/shared/data/kind/CHAPTER_train.tsv);
the development split is every tenth block of 100 sentences, as the trainer leaves it out.
Texts of 20 sentences are written one PDF each (ReportLab) under OUT_DIR, outside the
repository. A person of the annotation counts as found when a PERSONA finding of its text
holds it as whole words; a finding that is neither a person, a part of one, nor one with words
around it is a false positive (the rule of evaluate.py). With DIFF=1 and two programs, lists
the persons the second loses and the findings it adds."""
import json, os, re, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
from reportlab.pdfgen import canvas
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
pdfmetrics.registerFont(TTFont("DV", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
chapter, out, velatros = sys.argv[1], sys.argv[2], sys.argv[3:]
DATA = os.environ.get("VELATRO_DATA", "/work/shared/data")
sents, cur = [], []
for line in open(os.path.join(DATA, "kind", "%s_train.tsv" % chapter), encoding="utf-8"):
    line = line.rstrip("\n")
    if not line:
        if cur: sents.append(cur); cur = []
        continue
    w, _, l = line.partition("\t"); cur.append((w, l))
if cur: sents.append(cur)
dev = [s for i, s in enumerate(sents) if (i // 100) % 10 == 9]
def detok(words):
    t = ""
    for w in words:
        if not t: t = w
        elif w in ",.;:!?)»" or t.endswith("'") or t.endswith("(") or t.endswith("«"): t += w
        else: t += " " + w
    return t
os.makedirs(out, exist_ok=True)
docs = []
for d in range(0, len(dev), 20):
    block = dev[d:d + 20]
    lines, gold = [], []
    for s in block:
        lines.append(detok([w for w, _ in s]))
        i = 0
        while i < len(s):
            if s[i][1] == "PER":
                j = i
                while j < len(s) and s[j][1] == "PER": j += 1
                gold.append(detok([w for w, _ in s[i:j]])); i = j
            else: i += 1
    path = os.path.join(out, "%03d.pdf" % (d // 20))
    c = canvas.Canvas(path); c.setFont("DV", 9); y = 810
    for para in lines:
        words, cur = para.split(), ""
        for w in words:
            if len(cur) + len(w) + 1 > 110:
                c.drawString(30, y, cur); y -= 12; cur = w
                if y < 30: c.showPage(); c.setFont("DV", 9); y = 810
            else: cur = (cur + " " + w).strip()
        c.drawString(30, y, cur); y -= 12
        if y < 30: c.showPage(); c.setFont("DV", 9); y = 810
    c.save()
    docs.append((path, gold))
norm = lambda t: re.sub(r"\s+", " ", t.replace("\u2019", "'")).strip().casefold()
def contains(o, i): return re.search(r"(?<!\w)" + re.escape(i) + r"(?!\w)", o) is not None
for v in velatros:
    def run(doc):
        path, gold = doc
        rep = path + "." + str(abs(hash(v))) + ".json"
        subprocess.run([v, "--dry-run", "--ner", "--report", rep, path], capture_output=True)
        r = json.load(open(rep))
        found = [norm(f["testo"]) for p in r["pagine"] for f in p["entita"] if f["tipo"] == "PERSONA"]
        g = [norm(x) for x in gold]
        hit = sum(1 for e in g if any(contains(f, e) for f in found))
        ok = sum(1 for f in found if any(contains(f, e) or contains(e, f) for e in g))
        return hit, len(g), ok, len(found)
    with ThreadPoolExecutor(4) as ex: res = list(ex.map(run, docs))
    H, G, O, F = map(sum, zip(*res))
    R, P = H / G, O / F
    print("%s %s: texts %d, persons %d, recall %.4f, precision %.4f, F1 %.4f" % (chapter, v, len(docs), G, R, P, 2 * R * P / (R + P)))
if os.environ.get("DIFF"):
    a, b = velatros[:2]
    for path, gold in docs:
        fs = []
        for v in (a, b):
            r = json.load(open(path + "." + str(abs(hash(v))) + ".json"))
            fs.append([norm(f["testo"]) for p in r["pagine"] for f in p["entita"] if f["tipo"] == "PERSONA"])
        for e in map(norm, gold):
            ha = any(contains(f, e) for f in fs[0]); hb = any(contains(f, e) for f in fs[1])
            if ha and not hb: print("lost", path, e)
        for f in set(fs[1]) - set(fs[0]):
            print("new ", path, f, "(ok)" if any(contains(f, e) or contains(e, f) for e in map(norm, gold)) else "(false)")
