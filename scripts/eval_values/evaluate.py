#!/usr/bin/python3
"""Runs velatro on the evaluation corpus of generate.py and prints recall and
precision per type of value.

    scripts/eval_values/evaluate.py CORPUS_DIR [--velatro build/velatro] [--anonymize] [-v]

Each document is analysed with `velatro --dry-run --report` (scans with
--ocr). A value counts as found when a finding of its type has the same text
once white space is ignored (for telephone numbers and cards only the digits
count, an international prefix +39 aside). In a scan a value is reported as
read, so there the usual misreadings (O/0, I/l/1, S/5, B/8) count as the same
character, and so does a letter read for a digit that a tax code's layout
puts right (B/G for 6, Z for 2, A for 4, D/Q for 0). Every finding of a deterministic
type that matches no value of its document is a false positive; findings that
fall on a look-alike (date, amount, time, protocol number...) are listed as
such. With --anonymize each document is also anonymised and the run must
succeed (the leak check passes).
"""
import argparse
import collections
import json
import os
import re
import subprocess
import sys
import tempfile

TYPES = ["CODICE_FISCALE", "PARTITA_IVA", "IBAN", "CARTA_PAGAMENTO", "EMAIL", "TELEFONO", "TARGA", "IP"]


def normal(kind, value):
    v = re.sub(r"\s+", "", value).upper()
    if kind == "TELEFONO":
        international = v.startswith("+39") or v.startswith("0039")
        digits = re.sub(r"\D", "", v)
        if international:
            digits = digits[4:] if digits.startswith("0039") else digits[2:]
        return digits
    if kind == "CARTA_PAGAMENTO":
        return re.sub(r"\D", "", v)
    if kind == "PARTITA_IVA":
        return v[2:] if v.startswith("IT") else v
    return v


OCR_FOLD = str.maketrans({"O": "0", "I": "1", "L": "1", "S": "5", "B": "8"})


def key_of(kind, value, scan):
    v = normal(kind, value)
    return (kind, v.translate(OCR_FOLD) if scan else v)


# Pairs of a digit and a letter that OCR also reads for each other, beyond
# OCR_FOLD (after it: B is already 8).
OCR_PAIRS = {("6", "8"), ("6", "G"), ("2", "Z"), ("4", "A"), ("0", "D"), ("0", "Q")}


def misread_key(key, expected):
    """The expected key that `key` (of a scan) reads with such misreadings
    only, or None."""
    kind, v = key
    for e_kind, e in expected:
        if e_kind != kind or len(e) != len(v):
            continue
        if all(a == b or (a, b) in OCR_PAIRS or (b, a) in OCR_PAIRS for a, b in zip(e, v)):
            return (e_kind, e)
    return None


def run(velatro, pdf, scan, anonymize=False, options=()):
    """velatro's report on `pdf` (a dry run unless `anonymize`), with OCR for
    a scan and any further `options`; or None and velatro's error."""
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "r.json")
        cmd = [velatro, pdf, "--report", report]
        cmd += ["-o", os.path.join(tmp, "out.pdf")] if anonymize else ["--dry-run"]
        cmd += list(options)
        if scan:
            cmd.append("--ocr")
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=600)
        if done.returncode != 0:
            return None, done.stderr.strip()
        with open(report, encoding="utf-8") as f:
            return json.load(f), ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus")
    parser.add_argument("--velatro", default=os.path.join(os.path.dirname(__file__), "..", "..", "build", "velatro"))
    parser.add_argument("--anonymize", action="store_true")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    with open(os.path.join(args.corpus, "truth.json"), encoding="utf-8") as f:
        truth = json.load(f)

    tp, fn, fp = collections.Counter(), collections.Counter(), collections.Counter()
    decoy_hits, failures = [], []
    for name, doc in sorted(truth.items()):
        report, error = run(args.velatro, os.path.join(args.corpus, name), doc["scansione"], args.anonymize)
        if report is None:
            failures.append((name, error))
            for v in doc["valori"]:
                fn[v["tipo"]] += 1
            continue
        scan = doc["scansione"]
        expected = {key_of(v["tipo"], v["valore"], scan) for v in doc["valori"]}
        found = {}
        for page in report["pagine"]:
            for e in page["entita"]:
                if e["tipo"] in TYPES:
                    key = key_of(e["tipo"], e["testo"], scan)
                    if scan and key not in expected:
                        key = misread_key(key, expected) or key
                    found.setdefault(key, e["testo"])
        decoys = {re.sub(r"\s+", "", d).upper() for d in doc["esche"]}
        for key in expected:
            if key in found:
                tp[key[0]] += 1
            else:
                fn[key[0]] += 1
                if args.verbose:
                    value = next(v["valore"] for v in doc["valori"] if key_of(v["tipo"], v["valore"], scan) == key)
                    print("mancato  %-26s %-15s %s" % (name, key[0], value))
        for key, text in found.items():
            if key in expected:
                continue
            fp[key[0]] += 1
            compact = re.sub(r"\s+", "", text).upper()
            if any(compact in d or d in compact for d in decoys if len(d) >= 4):
                decoy_hits.append((name, key[0], text))
            if args.verbose:
                print("in più   %-26s %-15s %r" % (name, key[0], text))

    print("%-16s %6s %6s %6s %9s %9s" % ("tipo", "veri", "mancati", "in più", "recall", "precision"))
    all_tp = all_fn = all_fp = 0
    for kind in TYPES:
        t, n, p = tp[kind], fn[kind], fp[kind]
        all_tp, all_fn, all_fp = all_tp + t, all_fn + n, all_fp + p
        if t + n + p == 0:
            continue
        recall = t / (t + n) if t + n else 1.0
        precision = t / (t + p) if t + p else 1.0
        print("%-16s %6d %6d %6d %9.3f %9.3f" % (kind, t, n, p, recall, precision))
    print("%-16s %6d %6d %6d %9.3f %9.3f" % ("totale", all_tp, all_fn, all_fp, all_tp / max(1, all_tp + all_fn),
                                            all_tp / max(1, all_tp + all_fp)))
    print("documenti: %d, falliti: %d, esche riportate: %d" % (len(truth), len(failures), len(decoy_hits)))
    for name, kind, text in decoy_hits:
        print("  esca  %s %s %r" % (name, kind, text))
    for name, error in failures:
        print("  fallito  %s: %s" % (name, error))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
