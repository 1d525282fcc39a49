#!/usr/bin/python3
"""Runs velatro with name detection on the corpus of generate.py and prints
recall and precision for persons (and places and organisations).

    scripts/eval_names/evaluate.py CORPUS_DIR [--velatro build/velatro] [--luoghi] [-v]

Each document is analysed with `velatro --dry-run --ner --report` (scans with
--ocr; with --luoghi also --ner-luoghi). Texts are compared case-folded with
white space collapsed, as the redaction looks for every found value on every
page. A person of the truth counts as found when one PERSONA finding of its
document contains the whole name (word boundaries); a part of it ("Presti" of
"Rita Lo Presti") does not. A PERSONA finding that is neither a person, a part
of one, nor one with words around it is a false positive; those that fall on
a heading, company or street in capitals of the truth are listed apart.
Places and organisations are scored the same way, each against its own list.
"""
import argparse
import collections
import json
import os
import re
import sys
import importlib.util

# The runner of the evaluation of values.
_spec = importlib.util.spec_from_file_location(
    "eval_values_evaluate", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "eval_values", "evaluate.py"))
values = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(values)


def norm(text):
    return re.sub(r"\s+", " ", text.replace("\u2019", "'")).strip().casefold()


def contains(outer, inner):
    """Whether `inner` stands in `outer` as whole words."""
    return re.search(r"(?<!\w)" + re.escape(inner) + r"(?!\w)", outer) is not None


def run(velatro, pdf, scan, places):
    return values.run(velatro, pdf, scan, options=["--ner"] + (["--ner-luoghi"] if places else []))


def score(expected, found):
    """(hits, misses, false positives, missed names, extra findings)."""
    hits = [e for e in expected if any(contains(f, e) for f in found)]
    missed = [e for e in expected if e not in hits]
    extra = [f for f in found if not any(contains(f, e) or contains(e, f) for e in expected)]
    return len(hits), len(missed), len(extra), missed, extra


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus")
    parser.add_argument("--velatro", default=os.path.join(os.path.dirname(__file__), "..", "..", "build", "velatro"))
    parser.add_argument("--luoghi", action="store_true", help="also places and organisations (--ner-luoghi)")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    with open(os.path.join(args.corpus, "truth.json"), encoding="utf-8") as f:
        truth = json.load(f)

    kinds = [("PERSONA", "persone")]
    if args.luoghi:
        kinds += [("LUOGO", "luoghi"), ("ORGANIZZAZIONE", "organizzazioni")]
    totals = collections.defaultdict(lambda: [0, 0, 0])
    by_producer = collections.defaultdict(lambda: [0, 0, 0])
    headings, failures = [], []
    for name, doc in sorted(truth.items()):
        report, error = run(args.velatro, os.path.join(args.corpus, name), doc["scansione"], args.luoghi)
        if report is None:
            failures.append((name, error))
            for entity, key in kinds:
                totals[entity][1] += len(doc[key])
            continue
        found = collections.defaultdict(set)
        for page in report["pagine"]:
            for e in page["entita"]:
                found[e["tipo"]].add(norm(e["testo"]))
        caps = [norm(c) for c in doc["non_persone"]]
        for entity, key in kinds:
            expected = sorted({norm(x) for x in doc[key]})
            tp, fn, fp, missed, extra = score(expected, found[entity])
            for i, v in enumerate((tp, fn, fp)):
                totals[entity][i] += v
                if entity == "PERSONA":
                    by_producer[doc["produttore"]][i] += v
            if entity == "PERSONA":
                headings += [(name, x) for x in extra if any(contains(c, x) or contains(x, c) for c in caps)]
            if args.verbose:
                for m in missed:
                    print("mancato  %-28s %-14s %s" % (name, entity, m))
                for x in sorted(extra):
                    print("in più   %-28s %-14s %r" % (name, entity, x))

    print("%-16s %6s %7s %7s %9s %9s" % ("tipo", "veri", "mancati", "in più", "recall", "precision"))
    for entity, _ in kinds:
        tp, fn, fp = totals[entity]
        print("%-16s %6d %7d %7d %9.3f %9.3f" % (entity, tp, fn, fp, tp / max(1, tp + fn), tp / max(1, tp + fp)))
    print("persone per produttore:")
    for producer, (tp, fn, fp) in sorted(by_producer.items()):
        print("  %-14s recall %.3f precision %.3f (%d/%d, %d in più)" % (
            producer, tp / max(1, tp + fn), tp / max(1, tp + fp), tp, tp + fn, fp))
    print("documenti: %d, falliti: %d, intestazioni prese per persone: %d" % (len(truth), len(failures),
                                                                             len(headings)))
    for name, text in headings:
        print("  intestazione  %s %r" % (name, text))
    for name, error in failures:
        print("  fallito  %s: %s" % (name, error))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
