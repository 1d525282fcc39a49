#!/usr/bin/python3
"""Marking aid: list every capitalised word of a document, with its context.

  mark_aid.py DOC.pages.json            list runs of capitalised words, page by page
  mark_aid.py DOC.pages.json --compact  each distinct run once: pages, count, one context
  mark_aid.py DOC.pages.json --expand MARKS.json
                                        write the explicit marks (page, text) of the
                                        names decided in MARKS.json

Every listed word is decided by reading it in its context. The decisions are kept in
MARKS.json as:
  {"doc": ..., "names": ["LEPORE GIUSEPPE", "Giuseppe Lepore", "Lepore", ...],
   "not": [[page, "text", n], ...]}
"names" are the exact person spans, as printed (a title such as "avv." or "Dott." is
not part of the span); --expand finds each of them on every page (longest first, no
overlap, whole words, whitespace-insensitive) and writes "marks": [[page, text], ...];
"not" removes the n-th (1-based) occurrence on a page that reading found not to be the
person (the same word used as a street, a common word, ...).
"""
import json
import re
import sys

CAP = r"[A-ZÀ-ÖØ-Þ][\wÀ-ÿ'’.-]*"
PART = r"(?:de|di|del|della|dei|da|van|von|la|lo|le|De|Di|Del|Da|La|Lo|D'|d'|Mac|Mc)"
RUN = re.compile(rf"{CAP}(?:[ \t]+(?:{PART}[ \t]+)?{CAP})*")


def ws(s):
    return re.sub(r"\s+", " ", s).strip()


def listing(pages):
    for i, t in enumerate(pages, 1):
        flat = ws(t)
        print(f"=== page {i}")
        seen = set()
        for m in RUN.finditer(flat):
            w = m.group(0)
            if len(w) < 2 or w in seen:
                continue
            seen.add(w)
            a, b = max(0, m.start() - 40), min(len(flat), m.end() + 40)
            print(f"  {w!r:40} … {flat[a:m.start()]}[{w}]{flat[m.end():b]} …")


def compact(pages):
    seen = {}
    for i, t in enumerate(pages, 1):
        flat = ws(t)
        for m in RUN.finditer(flat):
            w = m.group(0)
            if len(w) < 2:
                continue
            if w not in seen:
                a, b = max(0, m.start() - 30), min(len(flat), m.end() + 30)
                seen[w] = [set(), 0, f"{flat[a:m.start()]}[{w}]{flat[m.end():b]}"]
            seen[w][0].add(i)
            seen[w][1] += 1
    for w, (pg, n, ctx) in seen.items():
        print(f"{','.join(map(str, sorted(pg)))} x{n} {ctx}")


def pattern_of(name):
    parts = [re.escape(p) for p in name.split()]
    return re.compile(r"(?<![\wÀ-ÿ])" + r"\s+".join(parts) + r"(?![\wÀ-ÿ])")


def expand(pages, marks):
    names = sorted(set(marks["names"]), key=len, reverse=True)
    out = []
    nots = {(p, ws(t), n) for p, t, n in marks.get("not", [])}
    for i, t in enumerate(pages, 1):
        taken = []
        found = []
        for nm in names:
            k = 0
            for m in pattern_of(nm).finditer(t):
                if any(m.start() < e and s < m.end() for s, e in taken):
                    continue
                k += 1
                if (i, ws(nm), k) in nots:
                    continue
                taken.append((m.start(), m.end()))
                found.append((m.start(), ws(m.group(0))))
        for _, txt in sorted(found):
            out.append([i, txt])
    return out


def main():
    pages = json.load(open(sys.argv[1]))["pages"]
    if len(sys.argv) > 3 and sys.argv[2] == "--expand":
        mk = json.load(open(sys.argv[3]))
        mk["marks"] = expand(pages, mk)
        with open(sys.argv[3], "w") as f:
            json.dump(mk, f, ensure_ascii=False, indent=1)
        for p, t in mk["marks"]:
            print(p, t)
        print(len(mk["marks"]), "marks")
    elif len(sys.argv) > 2 and sys.argv[2] == "--compact":
        compact(pages)
    else:
        listing(pages)


if __name__ == "__main__":
    main()
