#!/usr/bin/python3
"""Score Velatro's persons on the hand-marked real text.

  evaluate.py /work/evaldata/real/tune [--velatro build/velatro] [--args "--ner"]
              [--list] [--json out.json]

For each MARKS in HALF/marks/*.json, runs
  velatro --dry-run --ner --report R.json HALF/<doc>.pdf
and compares the PERSONA findings of each page with the hand marks of that page
(spanmatch.py says how). Prints recall (exact, covered) and precision (exact, overlap)
per kind of act and in total; --list prints every missed mark and every false finding.
"""
import argparse
import collections
import concurrent.futures as cf
import json
import os
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from spanmatch import norm, match_page, ratio  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_VELATRO = os.path.normpath(os.path.join(HERE, "..", "..", "build", "velatro"))


def run_velatro(velatro, args, pdf):
    with tempfile.TemporaryDirectory() as td:
        rep = os.path.join(td, "r.json")
        p = subprocess.run([velatro, "--dry-run", *args, "--report", rep, pdf],
                           capture_output=True, text=True)
        if not os.path.exists(rep):
            return None, p.returncode, p.stderr[-500:]
        with open(rep) as f:
            return json.load(f), p.returncode, p.stderr[-500:]


def findings_by_page(report, tipo="PERSONA"):
    out = collections.defaultdict(list)
    for pg in report.get("pagine", []):
        for e in pg.get("entita", []):
            if e.get("tipo") == tipo:
                out[pg["pagina"]].append(norm(e["testo"]))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("half")
    ap.add_argument("--velatro", default=DEFAULT_VELATRO)
    ap.add_argument("--args", default="--ner", help="options given to velatro (default --ner)")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--json")
    a = ap.parse_args()
    mdir = os.path.join(a.half, "marks")
    docs = sorted(f[:-5] for f in os.listdir(mdir) if f.endswith(".json"))
    extra = shlex.split(a.args)

    def one(doc):
        marks = json.load(open(os.path.join(mdir, doc + ".json")))
        meta = json.load(open(os.path.join(a.half, doc + ".pages.json")))
        rep, rc, err = run_velatro(a.velatro, extra, os.path.join(a.half, doc + ".pdf"))
        return doc, marks, meta, rep, rc, err

    with cf.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as ex:
        results = list(ex.map(one, docs))

    tot = collections.defaultdict(lambda: collections.Counter())
    misses, fps, failures = [], [], []
    for doc, marks, meta, rep, rc, err in results:
        kind = meta["kind"]
        tot[kind]["gold"] += 0
        tot["TOTAL"]["gold"] += 0
        if rep is None:
            failures.append((doc, rc, err))
            rep = {"pagine": []}
        elif rep.get("verifica_superata") is False:
            failures.append((doc, rc, "verifica non superata"))
        gold = collections.defaultdict(list)
        for p, t in marks["marks"]:
            gold[p].append(norm(t))
        finds = findings_by_page(rep)
        pages = set(gold) | set(finds)
        for p in sorted(pages):
            r = match_page(gold[p], finds[p])
            for k in (kind, "TOTAL"):
                c = tot[k]
                c["gold"] += len(gold[p])
                c["find"] += len(finds[p])
                c["g_exact"] += sum(r["g_exact"])
                c["g_cov"] += sum(r["g_cov"])
                c["f_exact"] += sum(r["f_exact"])
                c["f_ovl"] += sum(r["f_ovl"])
            misses += [(doc, p, g, "partial" if not c2 and False else "")
                       for g, c2 in zip(gold[p], r["g_cov"]) if not c2]
            fps += [(doc, p, f) for f, o in zip(finds[p], r["f_ovl"]) if not o]
        tot["docs"][kind] += 1
        tot["pages"][kind] += len(meta["pages"])

    print(f"{'kind':10} {'docs':>4} {'pages':>5} {'gold':>5} {'found':>5} "
          f"{'R exact':>8} {'R cover':>8} {'P exact':>8} {'P overl':>8}")
    rows = {}
    for k in sorted(k for k in tot if k not in ("docs", "pages")) :
        c = tot[k]
        nd = sum(tot["docs"].values()) if k == "TOTAL" else tot["docs"][k]
        npg = sum(tot["pages"].values()) if k == "TOTAL" else tot["pages"][k]
        row = {"docs": nd, "pages": npg, "gold": c["gold"], "found": c["find"],
               "recall_exact": ratio(c["g_exact"], c["gold"]),
               "recall_covered": ratio(c["g_cov"], c["gold"]),
               "precision_exact": ratio(c["f_exact"], c["find"]),
               "precision_overlap": ratio(c["f_ovl"], c["find"])}
        rows[k] = row
        print(f"{k:10} {nd:4} {npg:5} {c['gold']:5} {c['find']:5} "
              f"{row['recall_exact']:8.3f} {row['recall_covered']:8.3f} "
              f"{row['precision_exact']:8.3f} {row['precision_overlap']:8.3f}")
    if failures:
        print("\nruns that failed or whose check did not pass:")
        for d, rc, e in failures:
            print(f"  {d}: rc={rc} {e.strip()[:200]}")
    if a.list:
        print("\nmissed (not covered):")
        for d, p, g, _ in misses:
            print(f"  {d} p.{p}: {g}")
        print("\nfalse findings (overlap no mark):")
        for d, p, f in fps:
            print(f"  {d} p.{p}: {f}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"rows": rows, "missed": misses, "false": fps,
                       "failures": failures}, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
