"""Span matching shared by the two evaluation scorers.

Gold values and findings are compared as text on the same page (the gold is the exact
text printed on the page, the finding is the text the program reports), after folding
whitespace runs (line breaks included) to one blank and the typographic apostrophe to
the plain one.

  exact    a finding equal to the gold value (one finding per gold occurrence), blanks
           and hyphens aside (an extractor may drop a line-end hyphen or read a blank
           into a justified line)
  covered  every character of the gold value lies inside findings: one finding contains
           it, or its head ends a finding, its tail starts another and whole findings
           lie between (a name cut in two, a value split by a line break)
  precision, exact    the finding equals a gold value of its page
  precision, overlap  the finding shares a word with a gold value of its page, or
                      contains one, or lies inside one (a finding that overlaps no gold
                      value is a false positive)
"""
import re
import unicodedata

WORD = re.compile(r"[0-9A-Za-zÀ-ÖØ-öø-ÿ]+")


def norm(s):
    """Fold what differs between the printed text and a reported span: compatibility
    forms (ligatures), typographic apostrophes, soft hyphens and a word hyphenated at
    the end of a line ("Mar-⏎tinelli"), whitespace runs."""
    s = unicodedata.normalize("NFKC", s)
    s = re.sub("\u00ad[ \t]*\n\s*", "", s)
    s = s.replace("\u00ad", "").replace("’", "'").replace("‘", "'").replace("\u2010", "-")
    s = re.sub(r"(?<=[A-Za-zÀ-ÖØ-öø-ÿ])-[ \t]*\n\s*(?=[A-Za-zÀ-ÖØ-öø-ÿ])", "", s)
    return re.sub(r"\s+", " ", s).strip()


def words(s):
    return [w for w in WORD.findall(s)]


def sq(s):
    """The characters that count: no blanks and no hyphens (an extractor may drop the
    hyphen of a line break, or read a blank into a justified line)."""
    return re.sub(r"[\s-]", "", s)


def covered_by(g, finds):
    """True when every character of g lies inside the findings: one finding contains
    it, or it is cut into pieces: the head ends a finding, whole findings follow, the
    tail starts a finding (pieces of two characters at least)."""
    g = sq(g)
    fs = [sq(f) for f in finds if sq(f)]
    if not g:
        return True
    if any(g in f for f in fs):
        return True
    n = len(g)
    reach = [False] * (n + 1)
    for j in range(2, n):
        if any(f.endswith(g[:j]) for f in fs):
            reach[j] = True
    for i in range(2, n):
        if not reach[i]:
            continue
        if any(f.startswith(g[i:]) for f in fs) and n - i >= 2:
            return True
        for f in fs:
            if g.startswith(f, i) and i + len(f) < n:
                reach[i + len(f)] = True
    return False


def match_page(gold, finds):
    """gold, finds: lists of normalised strings of one page and one type.
    Returns per-gold flags (exact, covered) and per-finding flags (exact, overlap)."""
    gs, fs = [sq(g) for g in gold], [sq(f) for f in finds]
    g_exact = [False] * len(gold)
    f_exact = [False] * len(finds)
    for gi, g in enumerate(gs):
        for fi, f in enumerate(fs):
            if not f_exact[fi] and f == g:
                f_exact[fi] = g_exact[gi] = True
                break
    # covered: a finding covers as many occurrences of a gold value as it contains;
    # the piecewise cover (value split over findings) is accepted for a value printed
    # once on the page, where no other occurrence can have lent the pieces.
    used = [1 if e else 0 for e in f_exact]
    g_cov = list(g_exact)
    for gi, g in enumerate(gs):
        if g_cov[gi] or not g:
            continue
        for fi, f in enumerate(fs):
            if f.count(g) > used[fi]:
                used[fi] += 1
                g_cov[gi] = True
                break
        if not g_cov[gi] and gs.count(g) == 1 and covered_by(gold[gi], finds):
            g_cov[gi] = True
    gw = [set(words(g)) for g in gold]
    f_ovl = []
    for f, fq in zip(finds, fs):
        fw = set(words(f))
        f_ovl.append(any((g and (g in fq or fq in g)) or (fw & w) for g, w in zip(gs, gw)))
    f_ovl = [a or b for a, b in zip(f_ovl, f_exact)]
    return {"g_exact": g_exact, "g_cov": g_cov, "f_exact": f_exact, "f_ovl": f_ovl}


def ratio(a, b):
    return a / b if b else float("nan")
