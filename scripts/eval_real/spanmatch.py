"""Span matching shared by the two evaluation scorers.

Gold values and findings are compared as text on the same page (the gold is the exact
text printed on the page, the finding is the text the program reports), after folding
whitespace runs (line breaks included) to one blank and the typographic apostrophe to
the plain one.

  exact    a finding equal to the gold value (one finding per gold occurrence)
  covered  every character of the gold value lies inside findings: one finding contains
           it, or consecutive pieces of it are each inside some finding (a name cut in
           two, a value split by a line break)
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


def covered_by(g, finds):
    """True when every character of g (normalised) lies inside the findings."""
    if any(g in f for f in finds):
        return True
    toks = g.split(" ")
    i = 0
    while i < len(toks):
        best = None
        for j in range(len(toks), i, -1):
            piece = " ".join(toks[i:j])
            if any(piece in f for f in finds):
                best = j
                break
        if best is None:
            # a token cut by a finding boundary ("80A01" as "...80A" + "01..."): one
            # finding ends with its head, another starts with its tail
            t = toks[i]
            if not any(any(f.endswith(t[:k]) for f in finds) and any(f.startswith(t[k:]) for f in finds)
                       for k in range(2, len(t) - 1)):
                return False
            best = i + 1
        i = best
    return True


def match_page(gold, finds):
    """gold, finds: lists of normalised strings of one page and one type.
    Returns dict with per-gold flags and per-finding flags."""
    g_exact = [False] * len(gold)
    f_exact = [False] * len(finds)
    for gi, g in enumerate(gold):
        for fi, f in enumerate(finds):
            if not f_exact[fi] and f == g:
                f_exact[fi] = g_exact[gi] = True
                break
    # covered: a finding covers as many occurrences of a gold value as it contains;
    # the piecewise cover (value split over findings) is accepted for a value printed
    # once on the page, where no other occurrence can have lent the pieces.
    used = [0] * len(finds)
    for fi in range(len(finds)):
        used[fi] = 1 if f_exact[fi] else 0
    g_cov = list(g_exact)
    for gi, g in enumerate(gold):
        if g_cov[gi]:
            continue
        for fi, f in enumerate(finds):
            cap = f.count(g) if g else 0
            if cap and used[fi] < cap + (0 if f_exact[fi] else 0):
                used[fi] += 1
                g_cov[gi] = True
                break
        if not g_cov[gi] and gold.count(g) == 1 and covered_by(g, finds):
            g_cov[gi] = True
    gw = [set(words(g)) for g in gold]
    f_ovl = []
    for f in finds:
        fw = set(words(f))
        f_ovl.append(any(g in f or f in g or (fw & w) for g, w in zip(gold, gw)))
    f_ovl = [a or b for a, b in zip(f_ovl, f_exact)]
    return {"g_exact": g_exact, "g_cov": g_cov, "f_exact": f_exact, "f_ovl": f_ovl}


def ratio(a, b):
    return a / b if b else float("nan")
