#!/usr/bin/python3
"""Builds the evaluation corpus of deterministic values: deeds, letters,
registers and statements, written by several PDF producers, each document
with its ground truth.

    scripts/eval_values/generate.py OUT_DIR [--seed N] [--no-scan]

Writes OUT_DIR/<name>.pdf and OUT_DIR/truth.json: for every document its
producer, whether it is a scan (read with OCR), the values that must be found
("tipo", "valore") and the look-alikes that must not ("esca": dates, amounts,
times, cadastral data, protocol numbers...).

Producers: ReportLab (justified paragraphs, two-column frames, tables),
Chromium's print to PDF (justified CSS, CSS columns, narrow table cells that
break long words), Ghostscript (PostScript written here), a PDF written by
hand here, and scans (pages rasterised by Ghostscript and put back into a
PDF as images).
"""
import argparse
import html
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

from reportlab.lib.enums import TA_JUSTIFY
from reportlab.lib.pagesizes import A4
from reportlab.lib.styles import ParagraphStyle
from reportlab.lib.units import cm
from reportlab.pdfbase.pdfmetrics import stringWidth
from reportlab.platypus import (BaseDocTemplate, Frame, PageTemplate, Paragraph, SimpleDocTemplate, Spacer,
                                Table, TableStyle)

# ---- values -------------------------------------------------------------------------

CF_ODD = {**{str(d): v for d, v in zip(range(10), [1, 0, 5, 7, 9, 13, 15, 17, 19, 21])},
          **dict(zip("ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                     [1, 0, 5, 7, 9, 13, 15, 17, 19, 21, 2, 4, 18, 20, 11, 3, 6, 8, 12, 14, 16, 10, 22, 25, 24, 23]))}


def cf_even(c):
    return int(c) if c.isdigit() else ord(c) - ord("A")


def codice_fiscale(r):
    letters = "BCDFGLMNPRSTVZ"
    head = "".join(r.choice(letters) for _ in range(3)) + "".join(r.choice(letters + "AEIOU") for _ in range(3))
    body = "%02d%s%02d%s%03d" % (r.randint(40, 99), r.choice("ABCDEHLMPRST"), r.randint(1, 28) + r.choice([0, 40]),
                                 r.choice("ABCDEFGHLMZ"), r.randint(1, 999))
    first15 = head + body
    total = sum(CF_ODD[c] if i % 2 == 0 else cf_even(c) for i, c in enumerate(first15))
    return first15 + chr(ord("A") + total % 26)


def partita_iva(r):
    digits = [r.randint(0, 9) for _ in range(7)] + [int(c) for c in "%03d" % r.randint(1, 100)]
    total = 0
    for i, d in enumerate(digits):
        if i % 2 == 0:
            total += d
        else:
            total += 2 * d - 9 if 2 * d > 9 else 2 * d
    return "".join(map(str, digits)) + str((10 - total % 10) % 10)


def is_partita_iva(s):
    return len(s) == 11 and s.isdigit() and partita_iva_check(s)


def partita_iva_check(s):
    d = [int(c) for c in s]
    total = sum(d[i] if i % 2 == 0 else (2 * d[i] - 9 if 2 * d[i] > 9 else 2 * d[i]) for i in range(10))
    return (10 - total % 10) % 10 == d[10]


def iban_it(r):
    bban = r.choice("ABCDEFGHIJKLMNOPRSTUVWXZ") + "%05d%05d" % (r.randint(1000, 9999), r.randint(1000, 99999))
    bban += "".join(r.choice("0123456789" * 4 + "X") for _ in range(12))
    rearranged = bban + "IT00"
    number = int("".join(str(int(c, 36)) for c in rearranged))
    return "IT%02d%s" % (98 - number % 97, bban)


def grouped(value, sizes):
    out, i = [], 0
    for s in sizes:
        if i >= len(value):
            break
        out.append(value[i:i + s])
        i += s
    if i < len(value):
        out.append(value[i:])
    return " ".join(out)


def luhn_complete(prefix, length, r):
    body = prefix + "".join(str(r.randint(0, 9)) for _ in range(length - len(prefix) - 1))
    for check in range(10):
        digits = [int(c) for c in body + str(check)]
        total = 0
        for k, d in enumerate(reversed(digits)):
            if k % 2 == 1:
                d *= 2
                d = d - 9 if d > 9 else d
            total += d
        if total % 10 == 0:
            return body + str(check)
    raise AssertionError


def card(r):
    kind = r.choice(["visa", "mc", "amex", "visa"])
    if kind == "amex":
        return grouped(luhn_complete(r.choice(["34", "37"]), 15, r), [4, 6, 5])
    number = luhn_complete("4" if kind == "visa" else str(r.randint(51, 55)), 16, r)
    return r.choice([grouped(number, [4, 4, 4, 4]), number, "-".join(grouped(number, [4, 4, 4, 4]).split())])


def phone(r):
    if r.random() < 0.5:
        prefix = r.choice(["320", "328", "333", "338", "340", "342", "347", "348", "349", "366", "380", "388", "392"])
        rest = "%07d" % r.randint(1000000, 9999999)
        shape = r.choice(["{p} {r}", "{p} {a} {b}", "+39 {p} {r}", "{p}-{r}", "{p}{r}", "+39 {p} {a} {b}"])
        return shape.format(p=prefix, r=rest, a=rest[:3], b=rest[3:])
    prefix = r.choice(["02", "06", "011", "051", "055", "0521", "070", "081", "091", "0432", "045", "010"])
    rest = str(r.randint(10 ** (9 - len(prefix)), 10 ** (10 - len(prefix)) - 1))
    shape = r.choice(["{p} {r}", "{p}-{r}", "{p}/{r}", "+39 {p} {r}", "{p} {a} {b}"])
    return shape.format(p=prefix, r=rest, a=rest[:len(rest) // 2], b=rest[len(rest) // 2:])


def plate(r):
    letters = "ABCDEFGHJKLMNPRSTVWXYZ"
    a = r.choice(letters) + r.choice(letters)
    b = r.choice(letters) + r.choice(letters)
    n = "%03d" % r.randint(0, 999)
    return r.choice(["%s %s %s" % (a, n, b), "%s%s%s" % (a, n, b)])


FIRST = ["Mario", "Giulia", "Luca", "Anna", "Paolo", "Chiara", "Marco", "Elena", "Giorgio", "Sara", "Franco", "Laura"]
LAST = ["Rossi", "Bianchi", "Ferrari", "Esposito", "Romano", "Colombo", "Ricci", "Marino", "Greco", "Bruno", "Gallo",
        "Conti", "Mancini", "Costa", "Fontana"]
CITIES = ["Roma", "Milano", "Parma", "Cagliari", "Torino", "Bologna", "Napoli", "Palermo", "Udine", "Verona"]
BANKS = ["BANCA INTESA SANPAOLO", "UNICREDIT S.P.A.", "BANCO BPM", "BANCA MONTE DEI PASCHI DI SIENA", "CREDEM"]


def email(r, first, last):
    domain = r.choice(["gmail.com", "libero.it", "pec.it", "studiolegale-%s.it" % last.lower(), "notariato.it",
                       "postacertificata.gov.it"])
    local = r.choice(["%s.%s", "%s%s", "%s_%s"]) % (first.lower(), last.lower())
    return "%s@%s" % (local, domain)


def date(r):
    d, m, y = r.randint(1, 28), r.randint(1, 12), r.randint(1950, 2024)
    return r.choice(["%02d/%02d/%d" % (d, m, y), "%02d.%02d.%d" % (d, m, y), "%d-%02d-%02d" % (y, m, d)])


def amount(r):
    n = r.randint(1000, 9999999)
    s = "{:,}".format(n).replace(",", ".")
    return r.choice(["euro %s,00" % s, "€ %s,%02d" % (s, r.randint(0, 99)), "%s euro" % "{:,}".format(
        r.randint(10 ** 9, 10 ** 10)).replace(",", "."), "Euro %s" % s])


def protocol(r):
    while True:
        s = "0" + str(r.randint(2, 9)) + "%09d" % r.randint(0, 10 ** 9 - 1)
        if not partita_iva_check(s):
            return s


# ---- documents ------------------------------------------------------------------------
# A document is a list of blocks: ("h", text), ("p", text), ("table", rows) and
# ("cols", [paragraphs]) for a two-column stretch. Values are marked in the
# text as [[TYPE|value]] and decoys as {{value}}; the markers are removed when
# the document is written.


class Doc:
    def __init__(self, r):
        self.r = r
        self.blocks = []
        self.values = []
        self.decoys = []

    def v(self, kind, value):
        self.values.append({"tipo": kind, "valore": value})
        return value

    def d(self, value):
        self.decoys.append(value)
        return value


def person(doc):
    r = doc.r
    first, last = r.choice(FIRST), r.choice(LAST)
    return {
        "name": "%s %s" % (first, last),
        "cf": doc.v("CODICE_FISCALE", codice_fiscale(r)),
        "phone": doc.v("TELEFONO", phone(r)),
        "email": doc.v("EMAIL", email(r, first, last)),
        "city": r.choice(CITIES),
        "born": doc.d(date(r)),
    }


def deed(r):
    doc = Doc(r)
    rep, racc = doc.d(str(r.randint(10000, 99999))), doc.d(str(r.randint(1000, 29999)))
    doc.blocks.append(("h", "Repertorio n. %s                Raccolta n. %s" % (rep, racc)))
    doc.blocks.append(("h", "ATTO DI COMPRAVENDITA"))
    a, b = person(doc), person(doc)
    iban = doc.v("IBAN", r.choice([grouped(iban_it(r), [4] * 7), iban_it(r)]))
    bank = r.choice(BANKS)
    price = doc.d(amount(r))
    doc.blocks.append(("p", (
        "L'anno duemilaventitre, il giorno {day} del mese di marzo, in {city}, nel mio studio, innanzi a me dottor "
        "Giovanni Verdi, notaio in {city}, iscritto nel ruolo del Distretto Notarile, sono presenti: il signor {a}, "
        "nato a {acity} il {aborn}, codice fiscale {acf}, residente in {acity}, telefono {aph}, indirizzo di posta "
        "elettronica {aem}, di seguito parte venditrice; la signora {b}, nata a {bcity} il {bborn}, codice fiscale "
        "{bcf}, recapito telefonico {bph}, e-mail {bem}, di seguito parte acquirente.").format(
            day=doc.d(str(r.randint(2, 28))), city=a["city"], a=a["name"], acity=a["city"], aborn=a["born"],
            acf=a["cf"], aph=a["phone"], aem=a["email"], b=b["name"], bcity=b["city"], bborn=b["born"],
            bcf=b["cf"], bph=b["phone"], bem=b["email"])))
    doc.blocks.append(("p", (
        "Oggetto della vendita e' l'unita' immobiliare sita in {city}, via Garibaldi n. {civ}, CAP {cap}, censita al "
        "Catasto Fabbricati al foglio {fg} particella {part} sub {sub}, categoria A/2, classe {cl}, vani {vani}, "
        "rendita catastale {rendita}. Il prezzo e' stato convenuto in {price}, che la parte venditrice dichiara di "
        "aver ricevuto mediante bonifico bancario sul conto corrente IBAN {iban} {bank} in data {dt} alle ore "
        "{time}, con numero di protocollo: {prot}.").format(
            city=a["city"], civ=doc.d(str(r.randint(1, 200))), cap=doc.d("%05d" % r.randint(10, 98168)),
            fg=doc.d(str(r.randint(1, 99))), part=doc.d(str(r.randint(100, 9999))), sub=doc.d(str(r.randint(1, 40))),
            cl=r.randint(1, 6), vani=doc.d("%d,5" % r.randint(3, 9)), rendita=doc.d(amount(r)), price=price,
            iban=iban, bank=bank, dt=doc.d(date(r)), time=doc.d("%02d.%02d.%02d" % (r.randint(8, 18),
                                                                                 r.randint(0, 59), r.randint(0, 59))),
            prot=doc.d(protocol(r)))))
    if r.random() < 0.6:
        pl = doc.v("TARGA", plate(r))
        doc.blocks.append(("p", (
            "Le parti dichiarano inoltre che l'autovettura targata {pl}, telaio {vin}, immatricolata il {dt}, "
            "e' compresa nella vendita per il prezzo di {am}, pagato con carta di credito numero {card}.").format(
                pl=pl, vin=doc.d("ZFA%014d" % r.randint(0, 10 ** 14 - 1)), dt=doc.d(date(r)), am=doc.d(amount(r)),
                card=doc.v("CARTA_PAGAMENTO", card(r)))))
    doc.blocks.append(("cols", [
        "Ai sensi della Legge 28 febbraio 1985 n. 47 e del D.P.R. 6 giugno 2001 n. 380, la parte venditrice dichiara "
        "che l'immobile e' conforme. Per ogni comunicazione la parte acquirente elegge domicilio presso lo studio "
        "dell'avvocato {lawyer}, partita IVA {piva}, telefono {ph}, PEC {em}.".format(
            lawyer="Carlo " + r.choice(LAST), piva=doc.v("PARTITA_IVA", partita_iva(r)),
            ph=doc.v("TELEFONO", phone(r)), em=doc.v("EMAIL", email(r, "carlo", r.choice(LAST)))),
        "Spese e imposte a carico della parte acquirente, che versa l'imposta di registro di {am}. Il notaio "
        "incaricato, codice fiscale {cf}, conto dedicato IBAN {iban}, dichiara chiuso l'atto alle ore {t}.".format(
            am=doc.d(amount(r)), cf=doc.v("CODICE_FISCALE", codice_fiscale(r)),
            iban=doc.v("IBAN", grouped(iban_it(r), [4] * 7)), t=doc.d("%02d.%02d" % (r.randint(9, 19),
                                                                                      r.randint(0, 59)))),
    ]))
    return doc


def letter(r):
    doc = Doc(r)
    sender = person(doc)
    doc.blocks.append(("h", "Studio Legale %s" % sender["name"]))
    doc.blocks.append(("p", "Tel. %s - Fax %s - %s - P.IVA %s - C.F. %s" % (
        sender["phone"], doc.v("TELEFONO", phone(r)), sender["email"], doc.v("PARTITA_IVA", partita_iva(r)),
        sender["cf"])))
    doc.blocks.append(("p", "%s, %s" % (sender["city"], doc.d(date(r)))))
    doc.blocks.append(("p", "Oggetto: pratica n. %s, protocollo: %s, sinistro LU-%s del %s" % (
        doc.d(str(r.randint(1000, 99999))), doc.d(protocol(r)), doc.d(str(r.randint(100000, 999999))),
        doc.d(date(r)))))
    client = person(doc)
    doc.blocks.append(("p", (
        "Egregio signor {name}, codice fiscale {cf}, facendo seguito alla nostra del {dt} (rif. {ref}), le "
        "comunichiamo che l'importo di {am} verra' rimborsato sulla carta American Express {amex} oppure sul conto "
        "IBAN {iban} {bank} entro il {dt2}. Per informazioni puo' chiamare il numero {ph} oppure il cellulare "
        "{cell} dalle ore {t1} alle {t2}, o scrivere a {em}. Il totale delle spese ammonta a {am2}.").format(
            name=client["name"], cf=client["cf"], dt=doc.d(date(r)),
            ref=doc.d("%d.%06d.%02d" % (r.randint(100, 999), r.randint(0, 999999), r.randint(0, 99))),
            am=doc.d(amount(r)),
            amex=doc.v("CARTA_PAGAMENTO", grouped(luhn_complete(r.choice(["34", "37"]), 15, r), [4, 6, 5])),
            iban=doc.v("IBAN", r.choice([iban_it(r), grouped(iban_it(r), [4] * 7)])), bank=r.choice(BANKS),
            dt2=doc.d(date(r)), ph=client["phone"], cell=doc.v("TELEFONO", phone(r)),
            t1=doc.d("%02d.%02d" % (r.randint(8, 10), r.choice([0, 30]))),
            t2=doc.d("%02d.%02d" % (r.randint(16, 19), r.choice([0, 30]))), em=client["email"],
            am2=doc.d(amount(r)))))
    doc.blocks.append(("p", (
        "Il veicolo targa {pl} risulta coinvolto nel sinistro; la perizia n. {n} del {dt} stima il danno in {am}. "
        "Distinti saluti.").format(pl=doc.v("TARGA", plate(r)), n=doc.d(str(r.randint(100, 9999))),
                                  dt=doc.d(date(r)), am=doc.d(amount(r)))))
    return doc


def register(r):
    doc = Doc(r)
    doc.blocks.append(("h", "Registro dei clienti al %s" % doc.d(date(r))))
    rows = [["N.", "Nominativo", "Codice fiscale", "Telefono", "IBAN", "E-mail"]]
    for i in range(r.randint(6, 9)):
        p = person(doc)
        rows.append([str(i + 1), p["name"], p["cf"], p["phone"],
                     doc.v("IBAN", r.choice([iban_it(r), grouped(iban_it(r), [4] * 7)])), p["email"]])
    doc.blocks.append(("table", rows))
    doc.blocks.append(("p", "Totale incassato nel periodo: %s; pratiche aperte: %s; ultimo aggiornamento ore %s." % (
        doc.d(amount(r)), doc.d(str(r.randint(10, 99))), doc.d("%02d.%02d.%02d" % (r.randint(8, 18),
                                                                                r.randint(0, 59),
                                                                                r.randint(0, 59))))))
    return doc


def statement(r):
    doc = Doc(r)
    holder = person(doc)
    doc.blocks.append(("h", "Estratto conto al %s" % doc.d(date(r))))
    doc.blocks.append(("p", "Intestatario: %s, codice fiscale %s, conto IBAN %s %s, carta %s, telefono %s, "
                            "e-mail %s." % (holder["name"], holder["cf"], doc.v("IBAN", grouped(iban_it(r), [4] * 7)),
                                            r.choice(BANKS), doc.v("CARTA_PAGAMENTO", card(r)), holder["phone"],
                                            holder["email"])))
    rows = [["Data", "Ora", "Descrizione", "Importo"]]
    for _ in range(r.randint(5, 8)):
        kind = r.random()
        if kind < 0.35:
            desc = "Bonifico a favore di IBAN %s" % doc.v("IBAN", r.choice([iban_it(r), grouped(iban_it(r), [4] * 7)]))
        elif kind < 0.55:
            desc = "Pagamento carta %s" % doc.v("CARTA_PAGAMENTO", card(r))
        elif kind < 0.7:
            desc = "Ricarica telefonica %s" % doc.v("TELEFONO", phone(r))
        elif kind < 0.8:
            desc = "Pedaggio veicolo %s" % doc.v("TARGA", plate(r))
        else:
            desc = "Addebito utenza n. %s" % doc.d(protocol(r))
        rows.append([doc.d(date(r)), doc.d("%02d.%02d.%02d" % (r.randint(0, 23), r.randint(0, 59), r.randint(0, 59))),
                     desc, doc.d("%s,%02d" % ("{:,}".format(r.randint(1, 999999)).replace(",", "."),
                                              r.randint(0, 99)))])
    doc.blocks.append(("table", rows))
    doc.blocks.append(("cols", [
        "Per assistenza chiamare il numero verde o il {ph}; segnalazioni a {em}. Server di riferimento {ip}.".format(
            ph=doc.v("TELEFONO", phone(r)), em=doc.v("EMAIL", email(r, "assistenza", "banca")),
            ip=doc.v("IP", "10.%d.%d.%d" % (r.randint(0, 255), r.randint(0, 255), r.randint(1, 254)))),
        "Saldo contabile {a}, saldo disponibile {b}; interessi {c}; valuta {d}.".format(
            a=doc.d(amount(r)), b=doc.d(amount(r)), c=doc.d(amount(r)), d=doc.d(date(r))),
    ]))
    return doc


KINDS = [deed, letter, register, statement]

# ---- writers ---------------------------------------------------------------------------


def plain(text):
    return text


def write_reportlab(doc, path, r):
    style = ParagraphStyle("p", fontName="Helvetica", fontSize=r.choice([9, 10, 11]), leading=13,
                           alignment=TA_JUSTIFY)
    head = ParagraphStyle("h", parent=style, fontName="Helvetica-Bold", fontSize=12, leading=15)
    cell = ParagraphStyle("c", parent=style, fontSize=7, leading=8.5, alignment=0)
    story = []
    width = A4[0] - 4 * cm
    for kind, content in doc.blocks:
        if kind == "h":
            story.append(Paragraph(html.escape(content), head))
        elif kind == "p":
            story.append(Paragraph(html.escape(content), style))
        elif kind == "cols":
            # Narrow paragraphs side by side in a table: two columns whose
            # lines alternate on the page.
            col = ParagraphStyle("n", parent=style, fontSize=9, leading=11)
            story.append(Table([[Paragraph(html.escape(t), col) for t in content]], colWidths=[width / 2] * 2,
                               style=TableStyle([("VALIGN", (0, 0), (-1, -1), "TOP")])))
        elif kind == "table":
            widths = [0.6 * cm] + [(width - 0.6 * cm) / (len(content[0]) - 1)] * (len(content[0]) - 1)
            story.append(Table([[Paragraph(html.escape(c), cell) for c in row] for row in content], colWidths=widths,
                               style=TableStyle([("GRID", (0, 0), (-1, -1), 0.3, "black"),
                                                 ("VALIGN", (0, 0), (-1, -1), "TOP")])))
        story.append(Spacer(1, 6))
    SimpleDocTemplate(path, pagesize=A4, leftMargin=2 * cm, rightMargin=2 * cm).build(story)


def write_reportlab_columns(doc, path, r):
    # The whole document in two frames: the page text runs column by column.
    style = ParagraphStyle("p", fontName="Times-Roman", fontSize=10, leading=12, alignment=TA_JUSTIFY)
    head = ParagraphStyle("h", parent=style, fontName="Times-Bold")
    gap = 0.6 * cm
    fw = (A4[0] - 3 * cm - gap) / 2
    frames = [Frame(1.5 * cm, 1.5 * cm, fw, A4[1] - 3 * cm, id="a"),
              Frame(1.5 * cm + fw + gap, 1.5 * cm, fw, A4[1] - 3 * cm, id="b")]
    template = BaseDocTemplate(path, pagesize=A4, pageTemplates=[PageTemplate(frames=frames)])
    story = []
    for kind, content in doc.blocks:
        if kind in ("h", "p"):
            story.append(Paragraph(html.escape(content), head if kind == "h" else style))
        elif kind == "cols":
            story.extend(Paragraph(html.escape(t), style) for t in content)
        elif kind == "table":
            for row in content[1:]:
                story.append(Paragraph(html.escape(" - ".join(content[0][i] + ": " + c for i, c in enumerate(row))),
                                       style))
        story.append(Spacer(1, 4))
    template.build(story)


CSS = """
body { font-family: %s; font-size: %dpt; text-align: justify; margin: 0; }
h1 { font-size: 13pt; }
.cols { column-count: 2; column-gap: 18pt; }
table { border-collapse: collapse; width: 100%%; table-layout: fixed; }
td, th { border: 0.5pt solid #000; font-size: 7.5pt; padding: 2pt; overflow-wrap: anywhere; text-align: left; }
"""


def write_chromium(doc, path, r):
    parts = ["<!doctype html><html><head><meta charset='utf-8'><style>",
             CSS % (r.choice(["'Liberation Serif', serif", "'DejaVu Sans', sans-serif", "Arial, sans-serif"]),
                    r.choice([10, 11, 12])),
             "@page { size: A4; margin: %dmm %dmm; }" % (r.randint(15, 25), r.randint(25, 45)),
             "</style></head><body>"]
    for kind, content in doc.blocks:
        if kind == "h":
            parts.append("<h1>%s</h1>" % html.escape(content))
        elif kind == "p":
            parts.append("<p>%s</p>" % html.escape(content))
        elif kind == "cols":
            parts.append("<div class='cols'>%s</div>" % "".join("<p>%s</p>" % html.escape(t) for t in content))
        elif kind == "table":
            parts.append("<table><colgroup><col style='width:6%'>" + "".join(
                "<col>" for _ in content[0][1:]) + "</colgroup>")
            for row in content:
                parts.append("<tr>%s</tr>" % "".join("<td>%s</td>" % html.escape(c) for c in row))
            parts.append("</table>")
    parts.append("</body></html>")
    with tempfile.TemporaryDirectory() as tmp:
        page = os.path.join(tmp, "doc.html")
        with open(page, "w", encoding="utf-8") as f:
            f.write("".join(parts))
        subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-pdf-header-footer",
                        "--user-data-dir=" + os.path.join(tmp, "profile"), "--print-to-pdf=" + path, page],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


# Lines for the producers that lay out text here: words are put on a line
# while they fit; a long word that does not fit is cut at the end of the line
# (as narrow columns and cells do), so values wrap at every kind of point.


def layout(text, width, font, size, r):
    lines, line = [], ""
    for word in text.split(" "):
        candidate = (line + " " + word) if line else word
        if stringWidth(candidate, font, size) <= width:
            line = candidate
            continue
        if len(word) >= 10 and r.random() < 0.7:
            # Cut the word where the line ends.
            room = line + " " if line else ""
            k = 0
            while k < len(word) and stringWidth(room + word[:k + 1], font, size) <= width:
                k += 1
            if k >= 2:
                lines.append(room + word[:k])
                line = word[k:]
                continue
        if line:
            lines.append(line)
        line = word
    if line:
        lines.append(line)
    return lines


def laid_out_pages(doc, r, font, size, page_w=595, page_h=842):
    """Positioned lines: a list of pages, each a list of (x, y_from_top, text)."""
    margin, leading = 56, size * 1.3
    pages, page, y = [], [], margin

    def emit(x, text):
        nonlocal page, y
        if y > page_h - margin:
            pages.append(page)
            page, y = [], margin
        page.append((x, y, text))

    for kind, content in doc.blocks:
        if kind in ("h", "p"):
            for ln in layout(content, page_w - 2 * margin, font, size, r):
                emit(margin, ln)
                y += leading
        elif kind == "cols":
            col_w = (page_w - 2 * margin - 20) / 2
            left = layout(content[0], col_w, font, size, r)
            right = layout(content[1], col_w, font, size, r)
            for i in range(max(len(left), len(right))):
                if i < len(left):
                    emit(margin, left[i])
                if i < len(right):
                    emit(margin + col_w + 20, right[i])
                y += leading
        elif kind == "table":
            ncol = len(content[0])
            col_w = (page_w - 2 * margin) / ncol
            small = size * 0.75
            for row in content:
                cells = [layout(c, col_w - 4, font, small, r) for c in row]
                for i in range(max(len(c) for c in cells)):
                    for j, c in enumerate(cells):
                        if i < len(c):
                            emit(margin + j * col_w, c[i])
                    y += small * 1.3
                y += 3
        y += leading * 0.5
    pages.append(page)
    return pages


def ps_string(s):
    return "(" + s.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


def write_ghostscript(doc, path, r):
    font, size = r.choice([("Helvetica", 10), ("Times-Roman", 11), ("Courier", 9)])
    pages = laid_out_pages(doc, r, font, size)
    ps = ["%!PS-Adobe-3.0", "/F /%s findfont %d scalefont def" % (font, size)]
    for page in pages:
        ps.append("F setfont")
        for x, y, text in page:
            ps.append("%.1f %.1f moveto %s show" % (x, 842 - y, ps_string(text.encode("latin-1", "replace")
                                                                         .decode("latin-1"))))
        ps.append("showpage")
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "doc.ps")
        with open(src, "w", encoding="latin-1") as f:
            f.write("\n".join(ps) + "\n")
        subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite", "-sPAPERSIZE=a4",
                        "-o", path, src], check=True, stdout=subprocess.DEVNULL, timeout=120)


def write_by_hand(doc, path, r):
    font, size = r.choice([("Helvetica", 10), ("Times-Roman", 10)])
    pages = laid_out_pages(doc, r, font, size)
    objects = []  # bodies; object n is objects[n - 1]

    def add(body):
        objects.append(body)
        return len(objects)

    font_id = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /%s /Encoding /WinAnsiEncoding >>" % font.encode())
    pages_id = add(None)
    kids = []
    for page in pages:
        ops = ["BT /F1 %d Tf" % size]
        for x, y, text in page:
            ops.append("1 0 0 1 %.2f %.2f Tm %s Tj" % (x, 842 - y, ps_string(text)))
        ops.append("ET")
        stream = "\n".join(ops).encode("cp1252", "replace")
        content_id = add(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
        kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 %d 0 R >> "
                        b">> /Contents %d 0 R >>" % (pages_id, font_id, content_id)))
    objects[pages_id - 1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
        b" ".join(b"%d 0 R" % k for k in kids), len(kids))
    catalog_id = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, catalog_id, xref)
    with open(path, "wb") as f:
        f.write(out)


def write_scan(doc, path, r):
    # A page printed and scanned: the ReportLab rendering rasterised at 200 dpi
    # and put back as one image per page, with no text layer.
    from reportlab.pdfgen import canvas
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "src.pdf")
        write_reportlab(doc, source, r)
        subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pnggray", "-r200",
                        "-o", os.path.join(tmp, "p%03d.png"), source], check=True, timeout=120)
        c = canvas.Canvas(path, pagesize=A4)
        for name in sorted(n for n in os.listdir(tmp) if n.endswith(".png")):
            c.drawImage(os.path.join(tmp, name), 0, 0, width=A4[0], height=A4[1])
            c.showPage()
        c.save()


WRITERS = [("reportlab", write_reportlab), ("reportlab2col", write_reportlab_columns), ("chromium", write_chromium),
           ("ghostscript", write_ghostscript), ("manuale", write_by_hand)]


def corpus_arguments(doc, seed):
    """The command line of a corpus generator (this one and the corpus of
    names): the output folder, the seed, documents per producer, scans."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=seed)
    parser.add_argument("--per-producer", type=int, default=5)
    parser.add_argument("--no-scan", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    return args


def producer_jobs(args):
    """(producer, writer) for every document to write: each producer in turn,
    then two scans unless told not."""
    jobs = [(name, writer) for name, writer in WRITERS for _ in range(args.per_producer)]
    if not args.no_scan:
        jobs += [("scansione", write_scan)] * 2
    return jobs


def main():
    args = corpus_arguments(__doc__, seed=13)
    r = random.Random(args.seed)
    truth = {}
    jobs = producer_jobs(args)
    for i, (producer, writer) in enumerate(jobs):
        kind = KINDS[i % len(KINDS)]
        doc = kind(r)
        name = "%02d_%s_%s" % (i + 1, producer, kind.__name__)
        writer(doc, os.path.join(args.out, name + ".pdf"), r)
        truth[name + ".pdf"] = {"produttore": producer, "scansione": writer is write_scan, "valori": doc.values,
                                "esche": doc.decoys}
        print(name, len(doc.values), "valori", file=sys.stderr)
    with open(os.path.join(args.out, "truth.json"), "w", encoding="utf-8") as f:
        json.dump(truth, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
