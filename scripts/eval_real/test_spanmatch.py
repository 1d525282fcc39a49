#!/usr/bin/python3
"""Span matching of the scorers: python3 scripts/eval_real/test_spanmatch.py"""
import unittest
from spanmatch import norm, covered_by, match_page


class SpanMatch(unittest.TestCase):
    def test_covered(self):
        cases = [  # gold, findings, covered
            ("RSS MRA 80A01 H501U", ["RSS MRA 80A01 H501U"], True),
            ("RSS MRA 80A01 H501U", ["RSS MRA", "80A01 H501U"], True),
            ("RSS MRA 80A01 H501U", ["RSS MRA 80A01"], False),
            ("CY 642 LH", ["Bonfanti Beatrice CY"], False),
            ("CY 642 LH", ["Bonfanti Beatrice CY", "642 LH"], True),
            ("+39 393 8156016", ["+39 393 815", "6016"], True),
            ("Anna Maria Di Pietro", ["Anna Maria Di Pietro Maria Luisa De Simone"], True),
            ("Mario Rossi", ["Rossi"], False),
            ("FUOCHI TINARELLI GIUSEPPE", ["ZANGHÌ FABIO", "TINARELLI GIUSEPPE"], False),
            ("RSSMRA80A01H501U", ["RSSMRA80A", "01H501U"], True),
            ("GNT-MRT-99E62L219N", ["GNT-MRT-99E62-\nL219N"], True),
            ("Vincenzo Lom bardi", ["Vincenzo Lom"], False),
            ("IT60 X054 2811 1010 0000 0123 456", ["IT60 X054", "2811 1010", "0000 0123 456"], True),
        ]
        for g, f, want in cases:
            with self.subTest(g=g, f=f):
                self.assertEqual(covered_by(norm(g), [norm(x) for x in f]), want)

    def test_norm_folds_breaks_and_apostrophes(self):
        self.assertEqual(norm("Nicolo’\n  Rossi"), "Nicolo' Rossi")

    def test_exact_ignores_blanks_and_hyphens_of_the_line_break(self):
        r = match_page([norm("GNT-MRT-99E62L219N")], [norm("GNT-MRT-99E62-\nL219N")])
        self.assertEqual(r["g_exact"], [True])

    def test_exact_counts_each_finding_once(self):
        r = match_page(["Mario Rossi", "Mario Rossi"], ["Mario Rossi"])
        self.assertEqual(r["g_exact"], [True, False])
        self.assertEqual(r["g_cov"], [True, False])
        r = match_page(["Rossi", "Rossi"], ["Mario Rossi e Anna Rossi"])
        self.assertEqual(r["g_cov"], [True, True])

    def test_precision_overlap(self):
        r = match_page(["NONNO GIACOMO MARIA"], ["GIACOMO MARIA ORDINANZA", "Cass"])
        self.assertEqual(r["f_exact"], [False, False])
        self.assertEqual(r["f_ovl"], [True, False])


if __name__ == "__main__":
    unittest.main()
