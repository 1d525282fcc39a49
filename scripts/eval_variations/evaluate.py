#!/usr/bin/python3
"""Score Velatro on the variations corpus.

  evaluate.py OUTDIR [--velatro build/velatro] [--list] [--json out.json] [--redact]

Runs velatro --dry-run --report on every PDF of OUTDIR/gold.json in two configurations:
  values   velatro (deterministic types only; scans with --ocr)
  full     velatro --ner --indirizzi (persons, addresses, dates of birth too)
and compares the findings of each page with the gold of that page (spanmatch.py).
Prints, per type: recall exact / covered, precision exact / overlap; then recall per
variation class and tag (cf_space, plate_old_roma, p_married, wrapped, table, ...),
per writer (lo, chromium, reportlab, scan) and per genre, with precision likewise;
"any" is recall covered by findings of any
type (what the redaction removes when another type wins the overlap). Then every
distractor that lands inside a finding (a false positive), every finding of a gold
value reported under another type, and the plate recall with and without --ner.

--redact also anonymises every text PDF for real (velatro --ner --indirizzi -o OUT) and
reads the output back with pdftotext: per type, the share of gold values of which no
word stays readable between their left and right context on the page ("partly": some
words stay, as when another finding won an overlap), the share of distractors still
readable (they must stay), and every run that fails.
"""
import argparse
import collections
import concurrent.futures as cf
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "eval_real"))
from spanmatch import norm, words, match_page, covered_by, ratio  # noqa: E402

DEFAULT_VELATRO = os.path.normpath(os.path.join(HERE, "..", "..", "build", "velatro"))
CONFIGS = {"values": [], "full": ["--ner", "--indirizzi"]}
NER_TYPES = {"PERSONA", "INDIRIZZO", "DATA_NASCITA"}
GLUE = {"in", "ved", "ved.", "vedova"}  # may stay uncovered inside a married name


def run(velatro, args, pdf):
    with tempfile.TemporaryDirectory() as td:
        rep = os.path.join(td, "r.json")
        p = subprocess.run([velatro, "--dry-run", *args, "--report", rep, pdf],
                           capture_output=True, text=True)
        if not os.path.exists(rep):
            return None, p.returncode, (p.stderr or p.stdout)[-300:]
        return json.load(open(rep)), p.returncode, ""


def contains(a, b):
    """b inside a, on word boundaries."""
    return re.search(r"(?<![0-9A-Za-zÀ-ÿ])" + re.escape(b) + r"(?![0-9A-Za-zÀ-ÿ])", a) is not None


def key_hit(key, f):
    k = norm(key)
    if contains(f, k) or contains(k, f):
        return True
    strong = {w for w in words(k) if len(w) >= 3 and (any(c.isdigit() for c in w) or w[0].isupper())}
    return bool(strong & set(words(f)))


def cover_person(g, finds):
    """A married or widowed name is covered when the names on both sides of "in" /
    "ved." are: the connecting word may stay."""
    if covered_by(g, finds):
        return True
    parts, cur = [], []
    for t in g.split(" "):
        if t.lower() in GLUE:
            parts.append(" ".join(cur))
            cur = []
        else:
            cur.append(t)
    parts.append(" ".join(cur))
    return len(parts) > 1 and all(p and covered_by(p, finds) for p in parts)


def score(gold, reports, cfg):
    types = collections.defaultdict(collections.Counter)
    classes = collections.defaultdict(collections.Counter)
    writers = collections.defaultdict(collections.Counter)
    dis_hits, wrong_type, missed, false = [], [], [], []
    lost = 0
    for d in gold["docs"]:
        rep = reports.get((d["doc"], cfg))
        finds = collections.defaultdict(lambda: collections.defaultdict(list))
        allf = collections.defaultdict(list)
        if rep:
            for pg in rep.get("pagine", []):
                for e in pg.get("entita", []):
                    finds[pg["pagina"]][e["tipo"]].append(norm(e["testo"]))
                    allf[pg["pagina"]].append((e["tipo"], norm(e["testo"])))
        vals = [it for it in d["items"] if it["kind"] == "value"]
        if cfg == "values":
            vals = [it for it in vals if it["type"] not in NER_TYPES]
        lost += sum(1 for it in vals if it["page"] is None)
        vals = [it for it in vals if it["page"] is not None]
        gold_types = {it["type"] for it in vals}
        pages = {it["page"] for it in vals} | set(finds)
        for p in pages:
            for t in gold_types | set(finds[p]):
                if t not in gold_types and t not in {"PERSONA", "TARGA", "TELEFONO", "CARTA_PAGAMENTO",
                                                      "PARTITA_IVA", "CODICE_FISCALE", "IBAN", "EMAIL",
                                                      "IP", "DOCUMENTO_IDENTITA", "INDIRIZZO", "DATA_NASCITA"}:
                    continue
                g_items = [it for it in vals if it["page"] == p and it["type"] == t]
                g = [norm(it["text"]) for it in g_items]
                f = finds[p][t]
                r = match_page(g, f)
                if t == "PERSONA":
                    r["g_cov"] = [c or cover_person(x, f) for c, x in zip(r["g_cov"], g)]
                c = types[t]
                c["gold"] += len(g)
                c["find"] += len(f)
                c["g_exact"] += sum(r["g_exact"])
                c["g_cov"] += sum(r["g_cov"])
                c["f_exact"] += sum(r["f_exact"])
                c["f_ovl"] += sum(r["f_ovl"])
                anyf = [x for _, x in allf[p]]
                for it, x, ex, cv in zip(g_items, g, r["g_exact"], r["g_cov"]):
                    an = cv or covered_by(x, anyf)
                    c["g_any"] += an
                    for k in [it["cls"]] + it.get("tags", []):
                        cc = classes[(t, k)]
                        cc["gold"] += 1
                        cc["g_exact"] += ex
                        cc["g_cov"] += cv
                        cc["g_any"] += an
                    for key in ((t, "w:" + d["writer"]), (t, "g:" + d["genre"])):
                        w = writers[key]
                        w["gold"] += 1
                        w["g_cov"] += cv
                    if not cv:
                        missed.append((d["doc"], p, t, it["cls"], it["text"],
                                       [x2 for t2, x2 in allf[p] if t2 != t and (x in x2 or set(words(x)) & set(words(x2)))]))
                for key in ((t, "w:" + d["writer"]), (t, "g:" + d["genre"])):
                    writers[key]["find"] += len(f)
                    writers[key]["f_ovl"] += sum(r["f_ovl"])
                    writers[key]["f_exact"] += sum(r["f_exact"])
                for x, ov in zip(f, r["f_ovl"]):
                    if not ov:
                        other = [it for it in vals if it["page"] == p and it["type"] != t and
                                 (norm(it["text"]) in x or x in norm(it["text"]) or
                                  set(words(x)) & set(words(norm(it["text"]))))]
                        if other:
                            wrong_type.append((d["doc"], p, t, x, other[0]["type"], other[0]["text"]))
                        else:
                            false.append((d["doc"], p, t, x))
        for it in d["items"]:
            if it["kind"] != "distractor" or it["page"] is None:
                continue
            for t, x in allf[it["page"]]:
                if t in it.get("allow", []) or (cfg == "values" and t in NER_TYPES):
                    continue
                if key_hit(it["key"], x):
                    # a finding that is itself a gold value of its type is not the distractor's fault
                    # unless it contains the distractor's key
                    if any(norm(v["text"]) == x and v["type"] == t for v in vals) and not contains(x, norm(it["key"])):
                        continue
                    # the same word inside a gold value that the finding rightly covers
                    # (the city of an address, also a city of birth elsewhere on the page)
                    if any(v["type"] == t and v["page"] == it["page"] and contains(norm(v["text"]), norm(it["key"]))
                           and (norm(v["text"]) in x or x in norm(v["text"])) for v in vals):
                        continue
                    dis_hits.append((d["doc"], it["page"], it["cls"], it["text"], t, x))
                    break  # one entry per distractor
    return types, classes, writers, dis_hits, wrong_type, missed, false, lost


def between(txt, ctx):
    """What the output page holds between the value's left and right context, or None
    when the context cannot be found (it was redacted too)."""
    if not ctx:
        return None
    before, after = ctx
    for n in (30, 20, 12):
        b = before[-n:].strip()
        if len(b) < 6:
            continue
        i = txt.find(b)
        if i < 0:
            continue
        start = i + len(b)
        for m in (30, 20, 12):
            a = after[:m].strip()
            if len(a) < 6:
                continue
            j = txt.find(a, start)
            if j >= 0 and j - start < 200:
                return txt[start:j]
    return None


def redact_check(velatro, gold, outdir):
    """Anonymise each text PDF and read the output back."""
    res = collections.defaultdict(collections.Counter)
    left, fails = [], []

    def one(d):
        with tempfile.TemporaryDirectory() as td:
            out = os.path.join(td, "o.pdf")
            p = subprocess.run([velatro, "--ner", "--indirizzi", "-o", out, "--report",
                                os.path.join(td, "r.json"), os.path.join(outdir, d["pdf"])],
                               capture_output=True, text=True)
            if p.returncode != 0 or not os.path.exists(out):
                return d, None, (p.stderr or p.stdout)[-300:]
            n = int(re.search(r"Pages:\s+(\d+)", subprocess.run(["pdfinfo", out], capture_output=True,
                                                                 text=True).stdout).group(1))
            pages = [norm(subprocess.run(["pdftotext", "-f", str(i), "-l", str(i), out, "-"],
                                         capture_output=True, text=True).stdout) for i in range(1, n + 1)]
            return d, pages, ""

    docs = [d for d in gold["docs"] if not d["ocr"]]
    with cf.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as ex:
        for d, pages, err in ex.map(one, docs):
            if pages is None:
                fails.append((d["doc"], err.strip()[:200]))
                continue
            for it in d["items"]:
                if it["page"] is None or it["page"] > len(pages):
                    continue
                txt = pages[it["page"] - 1]
                if it["kind"] == "value":
                    rest = between(txt, it.get("ctx"))
                    ws = [w for w in words(norm(it["text"])) if len(w) >= 2]
                    if it["type"] == "PERSONA":
                        ws = [w for w in ws if w.lower() not in GLUE]
                    if rest is None:  # the context went too: look for the value's long words
                        readable = [w for w in ws if (len(w) >= 5 or sum(ch.isdigit() for ch in w) >= 4)
                                    and contains(txt, w)]
                    else:
                        readable = [w for w in ws if contains(rest, w)]
                    c = res[it["type"]]
                    c["gold"] += 1
                    c["removed"] += not readable
                    c["partial"] += bool(readable) and len(readable) < len(ws)
                    if readable:
                        left.append((d["doc"], it["page"], it["type"], it["text"], readable))
                elif not it.get("allow"):
                    c = res["distractor:" + it["cls"]]
                    c["gold"] += 1
                    c["kept"] += contains(txt, norm(it["key"]))
    return res, left, fails


def table(types):
    print(f"  {'type':20} {'gold':>5} {'found':>5} {'R exact':>8} {'R cover':>8} {'R any':>7} {'P exact':>8} {'P overl':>8}")
    for t in sorted(types):
        c = types[t]
        print(f"  {t:20} {c['gold']:5} {c['find']:5} {ratio(c['g_exact'], c['gold']):8.3f} "
              f"{ratio(c['g_cov'], c['gold']):8.3f} {ratio(c['g_any'], c['gold']):7.3f} "
              f"{ratio(c['f_exact'], c['find']):8.3f} {ratio(c['f_ovl'], c['find']):8.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--velatro", default=DEFAULT_VELATRO)
    ap.add_argument("--list", action="store_true", help="list every miss and false finding")
    ap.add_argument("--json")
    ap.add_argument("--redact", action="store_true",
                    help="also anonymise for real and read the output back")
    a = ap.parse_args()
    gold = json.load(open(os.path.join(a.outdir, "gold.json")))
    jobs = []
    for d in gold["docs"]:
        for cfg, args in CONFIGS.items():
            jobs.append((d["doc"], cfg, args + (["--ocr"] if d["ocr"] else []),
                         os.path.join(a.outdir, d["pdf"])))
    reports, failures = {}, []
    with cf.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as ex:
        futs = {ex.submit(run, a.velatro, args, pdf): (doc, cfg) for doc, cfg, args, pdf in jobs}
        for fu in cf.as_completed(futs):
            rep, rc, err = fu.result()
            reports[futs[fu]] = rep
            if rep is None or rep.get("verifica_superata") is False:
                failures.append((*futs[fu], rc, err or "verifica non superata"))
    out = {}
    for cfg in CONFIGS:
        types, classes, writers, dis, wrong, missed, false, lost = score(gold, reports, cfg)
        opts = " ".join(CONFIGS[cfg]) or "(no option)"
        print(f"\n== {cfg}: velatro --dry-run {opts}   ({lost} gold items not located on a page, left out)")
        table(types)
        print(f"\n  recall per variation class and tag ({cfg}):")
        print(f"  {'type':20} {'class/tag':26} {'gold':>5} {'R exact':>8} {'R cover':>8} {'R any':>7}")
        for (t, k), c in sorted(classes.items()):
            print(f"  {t:20} {k:26} {c['gold']:5} {ratio(c['g_exact'], c['gold']):8.3f} "
                  f"{ratio(c['g_cov'], c['gold']):8.3f} {ratio(c['g_any'], c['gold']):7.3f}")
        for prefix, label in (("w:", "writer"), ("g:", "genre")):
            cols = sorted({w[2:] for _, w in writers if w.startswith(prefix)})
            for what, num, den in (("recall covered", "g_cov", "gold"), ("precision exact", "f_exact", "find"),
                                   ("precision overlap", "f_ovl", "find")):
                print(f"\n  {what} per {label} ({cfg}):")
                print("  " + f"{'type':20}" + "".join(f"{c[:9]:>10}" for c in cols))
                for t in sorted({t for t, w in writers if w.startswith(prefix)}):
                    cells = []
                    for c in cols:
                        w = writers[(t, prefix + c)]
                        cells.append(f"{ratio(w[num], w[den]):10.3f}" if w[den] else f"{'-':>10}")
                    print("  " + f"{t:20}" + "".join(cells))
        print(f"\n  distractors inside a finding ({cfg}): {len(dis)}")
        for x in dis if a.list else dis[:40]:
            print(f"    {x[0]} p.{x[1]} [{x[2]}] {x[3]!r} <- {x[4]} {x[5]!r}")
        print(f"  gold values reported under another type ({cfg}): {len(wrong)}")
        for x in wrong if a.list else wrong[:20]:
            print(f"    {x[0]} p.{x[1]} {x[2]} {x[3]!r} is {x[4]} {x[5]!r}")
        if a.list:
            print(f"  missed ({cfg}): {len(missed)}")
            for x in missed:
                print(f"    {x[0]} p.{x[1]} {x[2]} [{x[3]}] {x[4]!r}" + (f"  (inside {x[5]})" if x[5] else ""))
            print(f"  false findings overlapping no gold ({cfg}): {len(false)}")
            for x in false:
                print(f"    {x[0]} p.{x[1]} {x[2]} {x[3]!r}")
        out[cfg] = {"types": types, "classes": {f"{t}|{k}": v for (t, k), v in classes.items()},
                    "distractor_hits": dis, "wrong_type": wrong, "missed": missed, "false": false}
    tv = score(gold, reports, "values")[0]["TARGA"]
    tf = score(gold, reports, "full")[0]["TARGA"]
    print(f"\nplate recall covered without --ner {ratio(tv['g_cov'], tv['gold']):.3f}, "
          f"with --ner {ratio(tf['g_cov'], tf['gold']):.3f} (any type: {ratio(tf['g_any'], tf['gold']):.3f})")
    if a.redact:
        res, left, fails = redact_check(a.velatro, gold, a.outdir)
        print("\n== redaction read back (velatro --ner --indirizzi -o; text PDFs; a word of the value "
              "still readable between its contexts = not wholly removed)")
        print(f"  {'type':20} {'gold':>5} {'removed':>8} {'partly':>8}")
        for t in sorted(k for k in res if not k.startswith("distractor:")):
            print(f"  {t:20} {res[t]['gold']:5} {ratio(res[t]['removed'], res[t]['gold']):8.3f} "
                  f"{ratio(res[t]['partial'], res[t]['gold']):8.3f}")
        print(f"  {'distractor class':20} {'count':>5} {'kept':>8}   (distractors no type may cover)")
        for t in sorted(k for k in res if k.startswith("distractor:")):
            print(f"  {t[11:]:20} {res[t]['gold']:5} {ratio(res[t]['kept'], res[t]['gold']):8.3f}")
        if a.list:
            print("  values with words still readable after redaction:")
            for x in left:
                print(f"    {x[0]} p.{x[1]} {x[2]} {x[3]!r}: {x[4]}")
        for doc, err in fails:
            failures.append((doc, "redact", 1, err))
    if failures:
        print("\nruns that failed or whose check did not pass:")
        for doc, cfg, rc, err in sorted(failures):
            print(f"  {doc} [{cfg}] rc={rc} {err.strip()[:160]}")
    if a.json:
        json.dump(out, open(a.json, "w"), ensure_ascii=False, indent=1, default=dict)


if __name__ == "__main__":
    main()
