#!/usr/bin/python3
"""The variations scorer's own checks: python3 scripts/eval_variations/test_scorer.py"""
import importlib.util
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "eval_real"))
spec = importlib.util.spec_from_file_location("variations_evaluate", os.path.join(HERE, "evaluate.py"))
ev = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ev)


class Scorer(unittest.TestCase):
    def test_distractor_hit(self):
        cases = [  # distractor key, finding, hit
            ("Aldo Moro", "Aldo Moro", True),
            ("Aldo Moro", "Mario Rossi via Aldo", True),
            ("Roma", "Gian Paolo Romano", False),      # a word boundary, not a substring
            ("15 gennaio 2024", "15 gennaio 1980", False),  # month names alone do not overlap
            ("NO 105 NO", "NO 105 NO", True),
        ]
        for key, f, want in cases:
            with self.subTest(key=key, f=f):
                self.assertEqual(ev.key_hit(key, f), want)

    def test_married_name_covered_on_both_sides(self):
        self.assertTrue(ev.cover_person("Maria Rossi in Bianchi", ["Maria Rossi", "Bianchi"]))
        self.assertFalse(ev.cover_person("Maria Rossi in Bianchi", ["Maria Rossi"]))
        self.assertFalse(ev.cover_person("Maria Rossi", ["Rossi"]))

    def test_read_back_between_contexts(self):
        ctx = ["il signor Mario Rossi, codice fiscale ", ", residente in via Roma n. 1"]
        out = "il signor Mario Rossi, codice fiscale RSS MRA, residente in via Roma n. 1"
        self.assertEqual(ev.between(out, ctx).strip(), "RSS MRA")
        # the name before went too: the shorter context still finds the empty slot
        self.assertEqual(ev.between("il signor , codice fiscale , residente in via Roma n. 1", ctx).strip(), "")
        self.assertIsNone(ev.between("tutto oscurato", ctx))


if __name__ == "__main__":
    unittest.main()
