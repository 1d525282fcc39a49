#!/usr/bin/python3
"""Variations corpus: documents as Italian offices write them, with gold spans.

  generate.py OUTDIR [--seed N] [--copies K] [--only GENRE,...] [--no-scan]

Every genre of docs.py (deed, register, condo, letter, poa, heirs, minutes, council, lease)
is written K times (--copies, default 2) through each of three writers, each with its
own draws:
  lo        LibreOffice (flat ODT, justified, Italian hyphenation)  -> soffice --convert-to pdf
  chromium  HTML (the letter and minutes in two columns)            -> chromium --print-to-pdf
  reportlab ReportLab platypus (narrow justified frames for some)
and four of the results are scanned (rasterised at 200 dpi, slightly rotated, noise,
JPEG, wrapped as image-only PDF with img2pdf): score those with --ocr.

OUTDIR/gold.json lists for every PDF the values and persons to be found (type,
variation class, tags, exact text as printed, page) and the distractors that must stay
(class, text, key, types allowed to cover them). Page numbers come from the text of the
rendered pages (pdftotext); a gold item whose text is not found on any page (a table
that pdftotext reads in another order) is kept with page null and reported as lost.
"""
import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "eval_real"))
from docs import GENRES, V, D  # noqa: E402
from spanmatch import norm  # noqa: E402


# ---------------------------------------------------------------- gold collection

def walk(runs, out):
    for r in runs:
        if isinstance(r, V):
            parent = len(out)
            out.append({"kind": "value", "type": r.typ, "cls": r.cls, "tags": r.tags, "text": r.text})
            for p in r.parts:
                if isinstance(p, D):
                    out.append({"kind": "distractor", "cls": p.cls, "text": p.text, "key": p.key,
                                "allow": p.allow, "inside": parent})
        elif isinstance(r, D):
            out.append({"kind": "distractor", "cls": r.cls, "text": r.text, "key": r.key, "allow": r.allow})


def gold_of(doc):
    out = []
    for blk in doc["blocks"]:
        kind = blk[0]
        if kind in ("p", "title"):
            walk(blk[1], out)
        elif kind == "lines":
            for line in blk[1]:
                walk(line, out)
        elif kind == "table":
            walk([h for h in blk[1] if not isinstance(h, str)], out)
            for row in blk[2]:
                for cell in row:
                    walk(cell, out)
    return out


def plain(runs):
    return "".join(r if isinstance(r, str) else r.text for r in runs)


# ---------------------------------------------------------------- writers

def runs_html(runs):
    return escape(plain(runs))


def to_html(doc, twocol):
    css = """
    @page { size: A4; margin: 2cm 2cm 2cm 2cm; }
    body { font-family: 'Liberation Serif', 'DejaVu Serif', serif; font-size: 11pt; line-height: 1.35; }
    p { text-align: justify; hyphens: auto; margin: 0 0 .5em 0; }
    h1 { font-size: 12pt; text-align: center; margin: .6em 0; }
    .lines div { margin: 0; }
    .lines { margin: .6em 0; }
    table { border-collapse: collapse; width: 100%; font-size: 9pt; margin: .5em 0; }
    td, th { border: 1px solid #444; padding: 2px 4px; vertical-align: top; }
    .cols { column-count: 2; column-gap: 1cm; }
    """
    out = [f"<!DOCTYPE html><html lang='it'><head><meta charset='utf-8'><style>{css}</style></head><body>"]
    if twocol:
        out.append("<div class='cols'>")
    for blk in doc["blocks"]:
        if blk[0] == "title":
            out.append(f"<h1>{runs_html(blk[1])}</h1>")
        elif blk[0] == "p":
            out.append(f"<p>{runs_html(blk[1])}</p>")
        elif blk[0] == "lines":
            out.append("<div class='lines'>" + "".join(
                f"<div>{runs_html(l) or '&nbsp;'}</div>" for l in blk[1]) + "</div>")
        elif blk[0] == "table":
            head = "".join(f"<th>{escape(h if isinstance(h, str) else h.text)}</th>" for h in blk[1])
            body = "".join("<tr>" + "".join(f"<td>{runs_html(c)}</td>" for c in row) + "</tr>"
                           for row in blk[2])
            if twocol:
                out.append("</div>")
            out.append(f"<table><tr>{head}</tr>{body}</table>")
            if twocol:
                out.append("<div class='cols'>")
    if twocol:
        out.append("</div>")
    out.append("</body></html>")
    return "".join(out)


def fodt_text(s):
    s = escape(s)
    return re.sub(r"  +", lambda m: " " + f'<text:s text:c="{len(m.group(0)) - 1}"/>', s)


def to_fodt(doc):
    head = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:font-face-decls><style:font-face style:name="Liberation Serif" svg:font-family="'Liberation Serif'" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"/></office:font-face-decls>
<office:styles>
 <style:default-style style:family="paragraph">
  <style:paragraph-properties fo:hyphenation-ladder-count="no-limit"/>
  <style:text-properties style:font-name="Liberation Serif" fo:font-size="11pt" fo:language="it" fo:country="IT"
    fo:hyphenate="true" fo:hyphenation-remain-char-count="2" fo:hyphenation-push-char-count="2"/>
 </style:default-style>
 <style:style style:name="Body" style:family="paragraph">
  <style:paragraph-properties fo:text-align="justify" fo:margin-bottom="0.15cm"/>
  <style:text-properties fo:hyphenate="true" fo:language="it" fo:country="IT"/>
 </style:style>
 <style:style style:name="Title" style:family="paragraph">
  <style:paragraph-properties fo:text-align="center" fo:margin-top="0.2cm" fo:margin-bottom="0.2cm"/>
  <style:text-properties fo:font-weight="bold" fo:font-size="12pt"/>
 </style:style>
 <style:style style:name="Line" style:family="paragraph">
  <style:paragraph-properties fo:text-align="start"/>
 </style:style>
 <style:style style:name="Cell" style:family="paragraph">
  <style:paragraph-properties fo:text-align="start"/>
  <style:text-properties fo:font-size="9pt" fo:hyphenate="true" fo:language="it" fo:country="IT"/>
 </style:style>
</office:styles>
<office:automatic-styles>
 <style:style style:name="cellb" style:family="table-cell">
  <style:table-cell-properties fo:border="0.5pt solid #000000" fo:padding="0.05cm"/>
 </style:style>
 <style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm"
   fo:margin-top="2cm" fo:margin-bottom="2cm" fo:margin-left="2.2cm" fo:margin-right="2.2cm"/></style:page-layout>
</office:automatic-styles>
<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1"/></office:master-styles>
<office:body><office:text>
"""
    out = [head]
    tn = 0
    for blk in doc["blocks"]:
        if blk[0] == "title":
            out.append(f'<text:p text:style-name="Title">{fodt_text(plain(blk[1]))}</text:p>')
        elif blk[0] == "p":
            out.append(f'<text:p text:style-name="Body">{fodt_text(plain(blk[1]))}</text:p>')
        elif blk[0] == "lines":
            for l in blk[1]:
                out.append(f'<text:p text:style-name="Line">{fodt_text(plain(l))}</text:p>')
        elif blk[0] == "table":
            tn += 1
            ncol = len(blk[1])
            out.append(f'<table:table table:name="T{tn}">' +
                       f'<table:table-column table:number-columns-repeated="{ncol}"/>')
            rows = [[[h if isinstance(h, str) else h.text] for h in blk[1]]] + blk[2]
            for row in rows:
                out.append("<table:table-row>" + "".join(
                    f'<table:table-cell table:style-name="cellb" office:value-type="string"><text:p text:style-name="Cell">{fodt_text(plain(c))}</text:p></table:table-cell>'
                    for c in row) + "</table:table-row>")
            out.append("</table:table>")
    out.append("</office:text></office:body></office:document>")
    return "\n".join(out)


def to_reportlab(doc, path, narrow):
    from reportlab.lib.pagesizes import A4
    from reportlab.lib.styles import ParagraphStyle
    from reportlab.lib.enums import TA_JUSTIFY, TA_CENTER
    from reportlab.platypus import (BaseDocTemplate, Frame, PageTemplate, Paragraph, Spacer,
                                    Table, TableStyle)
    from reportlab.lib import colors
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.ttfonts import TTFont
    lib = "/usr/share/fonts/truetype/liberation/"
    pdfmetrics.registerFont(TTFont("Serif", lib + "LiberationSerif-Regular.ttf"))
    pdfmetrics.registerFont(TTFont("Serif-Bold", lib + "LiberationSerif-Bold.ttf"))
    body = ParagraphStyle("b", fontName="Serif", fontSize=10.5, leading=13, alignment=TA_JUSTIFY,
                          spaceAfter=4)
    title = ParagraphStyle("t", parent=body, fontName="Serif-Bold", alignment=TA_CENTER, fontSize=11.5)
    line = ParagraphStyle("l", parent=body, alignment=0, spaceAfter=0)
    cell = ParagraphStyle("c", parent=body, fontSize=8, leading=9.5, alignment=0, spaceAfter=0)
    W, H = A4
    if narrow:  # two narrow columns: many values wrap
        fw = (W - 120 - 24) / 2
        frames = [Frame(60, 60, fw, H - 120, id="c1"), Frame(60 + fw + 24, 60, fw, H - 120, id="c2")]
    else:
        frames = [Frame(65, 60, W - 130, H - 120, id="f")]
        fw = W - 130
    d = BaseDocTemplate(path, pagesize=A4, pageTemplates=[PageTemplate(frames=frames)])
    story = []
    for blk in doc["blocks"]:
        if blk[0] == "title":
            story.append(Paragraph(escape(plain(blk[1])), title))
        elif blk[0] == "p":
            story.append(Paragraph(escape(plain(blk[1])), body))
        elif blk[0] == "lines":
            for l in blk[1]:
                story.append(Paragraph(escape(plain(l)) or "&nbsp;", line))
            story.append(Spacer(1, 6))
        elif blk[0] == "table":
            rows = [[Paragraph(escape(h if isinstance(h, str) else h.text), cell) for h in blk[1]]]
            rows += [[Paragraph(escape(plain(c)), cell) for c in row] for row in blk[2]]
            t = Table(rows, colWidths=[fw / len(blk[1])] * len(blk[1]), repeatRows=1)
            t.setStyle(TableStyle([("GRID", (0, 0), (-1, -1), 0.4, colors.black),
                                   ("VALIGN", (0, 0), (-1, -1), "TOP")]))
            story.append(t)
            story.append(Spacer(1, 6))
    d.build(story)


def scan(src_pdf, dst_pdf, rng):
    from PIL import Image, ImageFilter
    with tempfile.TemporaryDirectory() as td:
        subprocess.run(["pdftoppm", "-r", "200", "-gray", "-png", src_pdf, os.path.join(td, "p")], check=True)
        imgs = []
        for f in sorted(os.listdir(td)):
            im = Image.open(os.path.join(td, f)).convert("L")
            im = im.rotate(rng.uniform(-1.2, 1.2), resample=Image.BICUBIC, expand=False, fillcolor=255)
            px = im.load()
            w, h = im.size
            for _ in range(w * h // 400):  # speckles
                x, y = rng.randrange(w), rng.randrange(h)
                px[x, y] = rng.choice([0, 60, 200])
            im = im.filter(ImageFilter.GaussianBlur(0.4))
            out = os.path.join(td, f + ".jpg")
            im.save(out, "JPEG", quality=70, dpi=(200, 200))
            imgs.append(out)
        subprocess.run(["img2pdf", "--output", dst_pdf, *imgs], check=True)


# ---------------------------------------------------------------- pages of the gold

def page_texts(pdf):
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True).stdout
    n = int(re.search(r"Pages:\s+(\d+)", info).group(1))
    return [subprocess.run(["pdftotext", "-f", str(i), "-l", str(i), pdf, "-"],
                           capture_output=True, text=True).stdout for i in range(1, n + 1)]


def pattern(text):
    """The printed form of a value: the page may break it after any character (a
    narrow cell, a long e-mail), and a line-end hyphen may have been folded away."""
    out = []
    for ch in norm(text):
        if ch == " ":
            out.append(r" ?")
        elif ch == "-":
            out.append(r"-? ?")
        else:
            out.append(re.escape(ch) + r" ?")
    body = "".join(out)
    if body.endswith(" ?"):
        body = body[:-2]
    return re.compile(r"(?<![0-9A-Za-zÀ-ÿ])" + body + r"(?![0-9A-Za-zÀ-ÿ])")


def locate(items, pages):
    """Give each gold item its page and its text as printed there (normalised); mark
    values whose printed text crosses a line break."""
    flat = [norm(p) for p in pages]
    taken = [[] for _ in pages]
    order = sorted((i for i in range(len(items)) if "inside" not in items[i]),
                   key=lambda i: -len(items[i]["text"]))
    occ = {}
    for i in order:
        t = items[i]["text"]
        items[i]["value"] = t
        if t not in occ:
            found = []
            for pi, f in enumerate(flat):
                for m in pattern(t).finditer(f):
                    found.append((pi, m.start(), m.end(), m.group(0)))
            occ[t] = found
        items[i]["page"] = None
        if not occ[t]:
            # a table cell read across its neighbour: the value's characters in order,
            # with the neighbour's text between the line breaks
            chars = [re.escape(c) for c in t if not c.isspace()]
            rx = re.compile(r"(?:[ \t-]*|-?[ \t]+[^\n]{0,60}\n\s*|-?\s*\n\s*)".join(chars))
            for pi, raw in enumerate(pages):
                if rx.search(raw):
                    items[i]["page"] = pi + 1
                    items[i]["tags"] = items[i].get("tags", []) + ["cell_split"]
                    break
            continue
        while occ[t]:
            pi, s, e, txt = occ[t].pop(0)
            if any(s < e2 and s2 < e for s2, e2 in taken[pi]):
                continue
            taken[pi].append((s, e))
            items[i]["page"] = pi + 1
            items[i]["text"] = txt
            items[i]["ctx"] = [flat[pi][max(0, s - 30):s], flat[pi][e:e + 30]]
            break
    for it in items:
        if "inside" in it:
            it["value"] = it["text"]
            it["page"] = items[it["inside"]]["page"]
    # wrapped: the printed value runs over a line break of the page
    for it in items:
        if it["kind"] == "value" and it["page"]:
            raw = pages[it["page"] - 1]
            chars = [re.escape(c) for c in it["value"] if not c.isspace()]
            m = re.search(r"\s*-?\s*".join(chars), raw)
            if m and "\n" in m.group(0):
                it["tags"] = it.get("tags", []) + ["wrapped"]


# ---------------------------------------------------------------- main

WRITERS = ["lo", "chromium", "reportlab"]
TWO_COL = {"letter", "minutes", "council"}
SCANS = [("deed", "reportlab"), ("letter", "lo"), ("register", "chromium"), ("poa", "lo"),
         ("lease", "chromium")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", default="")
    ap.add_argument("--copies", type=int, default=2)
    ap.add_argument("--no-scan", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.outdir, exist_ok=True)
    only = set(filter(None, a.only.split(",")))
    work = os.path.join(a.outdir, "src")
    os.makedirs(work, exist_ok=True)
    docs = []
    lo_jobs = []
    for gi, gen in enumerate(GENRES):
        for wi, writer in enumerate(WRITERS):
            for ci in range(a.copies):
                rng = random.Random(a.seed * 10007 + gi * 101 + wi + ci * 7919)
                doc = gen(rng)
                if only and doc["genre"] not in only:
                    continue
                name = f"{doc['genre']}_{writer}" + (f"_{ci + 1}" if ci else "")
                pdf = os.path.join(a.outdir, name + ".pdf")
                if writer == "lo":
                    src = os.path.join(work, name + ".fodt")
                    open(src, "w").write(to_fodt(doc))
                    lo_jobs.append(src)
                elif writer == "chromium":
                    src = os.path.join(work, name + ".html")
                    open(src, "w").write(to_html(doc, doc["genre"] in TWO_COL))
                    subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                    "--no-pdf-header-footer", f"--print-to-pdf={pdf}", src],
                                   check=True, capture_output=True)
                else:
                    to_reportlab(doc, pdf, narrow=doc["genre"] in TWO_COL)
                docs.append({"doc": name, "pdf": name + ".pdf", "genre": doc["genre"],
                             "writer": writer, "ocr": False, "items": gold_of(doc)})
    if lo_jobs:
        with tempfile.TemporaryDirectory() as prof:
            subprocess.run(["soffice", f"-env:UserInstallation=file://{prof}", "--headless",
                            "--convert-to", "pdf", "--outdir", a.outdir, *lo_jobs],
                           check=True, capture_output=True)
    for d in docs:
        d["pages_text"] = page_texts(os.path.join(a.outdir, d["pdf"]))
        locate(d["items"], d["pages_text"])
    if not a.no_scan:
        rng = random.Random(a.seed * 7 + 3)
        for genre, writer in SCANS:
            base = next((d for d in docs if d["genre"] == genre and d["writer"] == writer), None)
            if not base:
                continue
            name = f"{genre}_{writer}_scan"
            scan(os.path.join(a.outdir, base["pdf"]), os.path.join(a.outdir, name + ".pdf"), rng)
            docs.append({"doc": name, "pdf": name + ".pdf", "genre": genre, "writer": "scan",
                         "ocr": True, "items": json.loads(json.dumps(base["items"])),
                         "pages_text": base["pages_text"]})
    lost = 0
    for d in docs:
        lost += sum(1 for it in d["items"] if it["page"] is None)
        del d["pages_text"]
    json.dump({"seed": a.seed, "docs": docs}, open(os.path.join(a.outdir, "gold.json"), "w"),
              ensure_ascii=False, indent=1)
    nv = sum(1 for d in docs for it in d["items"] if it["kind"] == "value")
    nd = sum(1 for d in docs for it in d["items"] if it["kind"] == "distractor")
    print(f"{len(docs)} PDFs, {nv} gold values and persons, {nd} distractors, {lost} items not located")


if __name__ == "__main__":
    main()
