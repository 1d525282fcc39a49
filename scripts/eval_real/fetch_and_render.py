#!/usr/bin/python3
"""Bring the real-text documents onto this machine and make their PDF pages.

Sources (all Italian official acts, art. 5 L. 633/1941: not protected by copyright):

  court     Corte di Cassazione, sezione tributaria, decisions of November 2025 as
            published on italgiure.giustizia.it ("copia non ufficiale"), kept in the
            public repository studiorizzo/sentenze.github.io (data/pdf/, commit 8ec9f6f).
            The repository states no licence: the PDFs and the marks stay out of ours.
  municipal Comune di Avella (AV), albo pretorio 2026: deliberations of the Giunta and
            of the Consiglio, mayoral decrees and ordinances, as published (PDF with a
            text layer), kept in pietroscik/delibere-comunali
            ("albo pretorio avella/albo_download/pdf/", commit d3acaa0). No licence
            stated: kept out of the repository.
  parliament Camera dei deputati, XIX legislature, stenographic records of the sittings
            n. 462, 463, 464 (April 2025), 584 and 598 (December 2025), as split into
            interventions (speaker, group, text) in andreasavia/gazzetta-civica
            ("content/leggi/.../interventi/", commit 5c06796). No licence stated: kept
            out of the repository. Rendered here (first pages). The sittings n. 454 and
            n. 597, present in that repository, are not used.
  gazzetta  Acts of the Gazzetta Ufficiale (Serie generale) as converted from
            Normattiva's Akoma Ntoso to Markdown in ondata/normattiva_2_md
            (005G0104_20050516/refs/, commit 7b58c80; the converter is MIT, the texts
            are official acts). Rendered here into PDF pages with ReportLab.

The court and municipal PDFs are used as published (real layout, real text layer);
the Gazzetta texts are rendered. Every document belongs to one half only (tune or
report): the split is by document, fixed in SOURCES below.

  fetch_and_render.py [--mirror /work/.mirror] [--out /work/evaldata/real]

The snapshots must already be on the machine (the session's fetch tool brings
github:<owner>/<name> under /work/.mirror/<owner>+<name>/repo).
Writes OUT/<half>/<doc>.pdf and OUT/<half>/<doc>.pages.json (the text of each page,
as pdftotext reads it, for the marking aid).
"""
import argparse
import json
import os
import re
import subprocess
import sys

CASS = ("studiorizzo/sentenze.github.io", "8ec9f6f", "data/pdf/")
AVEL = ("pietroscik/delibere-comunali", "d3acaa0", "albo pretorio avella/albo_download/pdf/")
GU = ("ondata/normattiva_2_md", "7b58c80", "005G0104_20050516/refs/")
CAM = ("andreasavia/gazzetta-civica", "5c06796", "content/leggi/")

# (doc id, kind, half, source, file inside the source folder, pages to keep or None)
SOURCES = [
    # tune half
    ("cass_30646", "court", "tune", CASS, "snciv2025530646O.pdf", None),
    ("cass_30636", "court", "tune", CASS, "snciv2025530636O.pdf", None),
    ("cass_29955", "court", "tune", CASS, "_20251113_snciv@s50@a2025@n29955@tD.clean.pdf", None),
    ("cass_29967", "court", "tune", CASS, "_20251113_snciv@s50@a2025@n29967@tO.clean.pdf", None),
    ("avella_gc30", "municipal", "tune", AVEL, "Delibera_30__5312_DeliberadiGiunta_Copia_30_2026_1.pdf", None),
    ("avella_cc1", "municipal", "tune", AVEL, "Delibera_1__5331_DeliberadiConsiglio_Copia_1_2026_1.pdf", None),
    ("avella_ds10", "municipal", "tune", AVEL, "atto_10__5415_DecretoSindacale_Copia_10_2026_1.pdf", None),
    ("gu_2010g0127", "gazzetta", "tune", GU, "010G0127_20100707.md", None),
    ("gu_2009g0207", "gazzetta", "tune", GU, "009G0207_20091231.md", None),
    ("camera_584", "parliament", "tune", CAM, "2026/01/26/n. 9/interventi/seduta_584.md", 4),
    ("camera_462", "parliament", "tune", CAM, "2026/01/07/n. 1/interventi/2025-04-07-sed0462.md", 4),
    ("camera_464", "parliament", "tune", CAM, "2026/01/07/n. 1/interventi/2025-04-09-sed0464.md", 4),
    ("cass_29970", "court", "tune", CASS, "_20251113_snciv@s50@a2025@n29970@tD.clean.pdf", None),
    ("cass_30036", "court", "tune", CASS, "_20251113_snciv@s50@a2025@n30036@tO.clean.pdf", None),
    ("avella_dt140", "municipal", "tune", AVEL, "Determinazione_140__5290_DeterminadiImpegno_Copia_140_2026_1.pdf", None),
    # report half
    ("cass_30651", "court", "report", CASS, "snciv2025530651O.pdf", None),
    ("cass_29973", "court", "report", CASS, "_20251113_snciv@s50@a2025@n29973@tO.clean.pdf", None),
    ("cass_29966", "court", "report", CASS, "_20251113_snciv@s50@a2025@n29966@tD.clean.pdf", None),
    ("cass_30642", "court", "report", CASS, "snciv2025530642O.pdf", None),
    ("avella_cc10", "municipal", "report", AVEL, "Delibera_10__5340_DeliberadiConsiglio_Copia_10_2026_1.pdf", None),
    ("avella_gc43", "municipal", "report", AVEL, "Delibera_43__5431_DeliberadiGiunta_Copia_43_2026_1.pdf", None),
    ("avella_ds11", "municipal", "report", AVEL, "atto_11__5442_DecretoSindacale_Copia_11_2026_1.pdf", None),
    ("avella_os12", "municipal", "report", AVEL, "Ordinanza_12__5443_OrdinanzeSindacali_Copia_12_2026_1.pdf", None),
    ("gu_2004g0083", "gazzetta", "report", GU, "004G0083_20040228.md", None),
    ("gu_2010g0132", "gazzetta", "report", GU, "010G0132_20100719.md", None),
    ("camera_598", "parliament", "report", CAM, "2026/01/26/n. 9/interventi/seduta_598.md", 4),
    ("camera_463", "parliament", "report", CAM, "2026/01/07/n. 1/interventi/2025-04-08-sed0463.md", 4),
    ("cass_29980", "court", "report", CASS, "_20251113_snciv@s50@a2025@n29980@tD.clean.pdf", None),
    ("cass_30028", "court", "report", CASS, "_20251113_snciv@s50@a2025@n30028@tO.clean.pdf", None),
    ("avella_dt144", "municipal", "report", AVEL, "Determinazione_144__5294_DeterminadiImpegno_Copia_144_2026_1.pdf", None),
]


def git_show(mirror, repo, commit, path):
    gitdir = os.path.join(mirror, repo.replace("/", "+"), "repo")
    if not os.path.isdir(gitdir):
        sys.exit(f"snapshot of {repo} missing: fetch github:{repo} first (expected {gitdir})")
    return subprocess.run(["git", "--git-dir", gitdir, "show", f"{commit}:{path}"],
                          check=True, capture_output=True).stdout


def md_to_paragraphs(md):
    text = md.decode("utf-8")
    text = re.sub(r"^---\n.*?\n---\n", "", text, flags=re.S)  # front matter
    paras = []
    for block in re.split(r"\n\s*\n", text):
        block = block.strip()
        if not block:
            continue
        head = block.startswith("#")
        block = re.sub(r"^#+\s*", "", block)
        block = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", block)  # links
        block = block.replace("**", "").replace("*", "")
        paras.append((head, block))
    return paras


def render_md(md, out_pdf, max_pages=3):
    from reportlab.lib.pagesizes import A4
    from reportlab.lib.styles import getSampleStyleSheet, ParagraphStyle
    from reportlab.lib.enums import TA_JUSTIFY
    from reportlab.platypus import SimpleDocTemplate, Paragraph, Spacer
    from xml.sax.saxutils import escape
    ss = getSampleStyleSheet()
    body = ParagraphStyle("b", parent=ss["Normal"], fontName="Times-Roman", fontSize=10.5,
                          leading=13.5, alignment=TA_JUSTIFY)
    head = ParagraphStyle("h", parent=body, fontName="Times-Bold", alignment=1, spaceBefore=6)
    story = []
    for is_head, p in md_to_paragraphs(md):
        story.append(Paragraph(escape(p).replace("\n", "<br/>"), head if is_head else body))
        story.append(Spacer(1, 4))
    # Keep the first pages only: enough text, a practical size for marking.
    doc = SimpleDocTemplate(out_pdf + ".full", pagesize=A4, leftMargin=60, rightMargin=60,
                            topMargin=60, bottomMargin=60, title="Gazzetta Ufficiale")
    doc.build(story)
    subprocess.run(["qpdf", out_pdf + ".full", "--pages", ".", f"1-{max_pages}", "--", out_pdf],
                   check=False)
    if not os.path.exists(out_pdf):
        os.rename(out_pdf + ".full", out_pdf)
    else:
        os.remove(out_pdf + ".full")


def page_texts(pdf):
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True).stdout
    n = int(re.search(r"Pages:\s+(\d+)", info).group(1))
    pages = []
    for i in range(1, n + 1):
        t = subprocess.run(["pdftotext", "-f", str(i), "-l", str(i), pdf, "-"],
                           capture_output=True, text=True).stdout
        pages.append(t)
    return pages


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mirror", default="/work/.mirror")
    ap.add_argument("--out", default="/work/evaldata/real")
    a = ap.parse_args()
    total = {"tune": 0, "report": 0}
    manifest = []
    for doc, kind, half, (repo, commit, folder), name, pages in SOURCES:
        d = os.path.join(a.out, half)
        os.makedirs(d, exist_ok=True)
        pdf = os.path.join(d, doc + ".pdf")
        data = git_show(a.mirror, repo, commit, folder + name)
        if name.endswith(".pdf"):
            with open(pdf, "wb") as f:
                f.write(data)
        else:
            render_md(data, pdf, max_pages=pages or 3)
        pages = page_texts(pdf)
        assert "sed0454" not in name and "seduta_597" not in name
        with open(os.path.join(d, doc + ".pages.json"), "w") as f:
            json.dump({"doc": doc, "kind": kind, "source": f"{repo}@{commit}:{folder}{name}",
                       "pages": pages}, f, ensure_ascii=False, indent=1)
        total[half] += len(pages)
        manifest.append({"doc": doc, "kind": kind, "half": half, "pages": len(pages),
                         "source": f"github:{repo}@{commit}:{folder}{name}"})
        print(f"{half:6} {doc:14} {kind:9} {len(pages):2} pages")
    with open(os.path.join(a.out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    print("pages:", total)


if __name__ == "__main__":
    main()
