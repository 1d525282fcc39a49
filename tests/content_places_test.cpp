// Removal from every place a page draws from: content streams and forms
// that several pages share, the originals of forms that the page tree or
// form fields still reach, pattern cells and soft masks, redactions that
// someone marked and never applied. Each output is read back by poppler's
// pdftotext and, uncompressed by qpdf, byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/pdf_fixtures.hpp"
#include "support/pipeline_fixtures.hpp"
#include "support/raw_pdf.hpp"
#include "velatro/errors.hpp"
#include "velatro/mupdf.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/pipeline_detail.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

using fixtures::file_holds;
using fixtures::pdftotext;
using fixtures::qdf;
using fixtures::raw_pdf;
using fixtures::stream_object;

const std::string CF = "RSSMRA80A01H501U";
const std::string FONT = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
const std::string HEADER = "Intestazione dello studio notarile";
// The band of the header line drawn at baseline 800 in 11 points (page
// space), as a user's area.
const Rect HEADER_AREA{60, 28, 400, 48};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// `pages` pages that all draw one content stream (object 10): the header,
// and a body line.
Bytes pages_sharing_content(int pages, const std::string& body) {
  std::map<int, std::string> objects;
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    const int num = 20 + i;
    kids += std::to_string(num) + " 0 R ";
    objects[num] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> "
                   "/Contents 10 0 R >>";
  }
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  objects[4] = FONT;
  objects[10] = stream_object("", "BT /F1 11 Tf 72 800 Td (" + HEADER + ") Tj ET\nBT /F1 11 Tf 72 700 Td (" + body +
                                      ") Tj ET");
  return raw_pdf(objects);
}

// A letterhead form (object 11) holding a tax code, drawn by one page
// through resources that something else reaches too: the page tree node the
// page inherits them from, or (`shared_with_field`) the appearance of a
// form field, which names the same resource dictionary (object 5).
Bytes letterhead_reached_elsewhere(bool shared_with_field) {
  std::map<int, std::string> objects;
  objects[1] = shared_with_field ? "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [30 0 R] >> >>"
                                 : "<< /Type /Catalog /Pages 2 0 R >>";
  objects[4] = FONT;
  objects[5] = "<< /Font << /F1 4 0 R >> /XObject << /Fm0 11 0 R >> >>";
  objects[10] = stream_object("", "q /Fm0 Do Q\nBT /F1 11 Tf 72 700 Td (Corpo dell'atto) Tj ET");
  objects[11] = stream_object("/Type /XObject /Subtype /Form /BBox [0 0 595 842] /Resources 5 0 R",
                              "BT /F1 11 Tf 72 800 Td (Studio notarile, codice " + CF + ") Tj ET");
  if (shared_with_field) {
    objects[2] = "<< /Type /Pages /Kids [20 0 R] /Count 1 >>";
    objects[20] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources 5 0 R /Contents 10 0 R "
                  "/Annots [30 0 R] >>";
    objects[30] = "<< /Type /Annot /Subtype /Widget /FT /Tx /T (campo) /V (valore) /Rect [72 500 272 520] /P 20 0 R "
                  "/AP << /N 31 0 R >> >>";
    objects[31] = stream_object("/Type /XObject /Subtype /Form /BBox [0 0 200 20] /Resources 5 0 R",
                                "/Tx BMC BT /F1 11 Tf 2 5 Td (valore) Tj ET EMC");
  } else {
    objects[2] = "<< /Type /Pages /Kids [20 0 R] /Count 1 /Resources 5 0 R >>";
    objects[20] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 10 0 R >>";
  }
  return raw_pdf(objects);
}

// A page whose content paints `paint` (PDF operators) over a body line, with
// the given extra resources and objects.
Bytes page_painting(const std::string& paint, const std::string& resources, std::map<int, std::string> objects) {
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] = "<< /Type /Pages /Kids [20 0 R] /Count 1 >>";
  objects[4] = FONT;
  objects[10] = stream_object("", paint + "\nBT /F1 11 Tf 72 700 Td (Corpo dell'atto) Tj ET");
  objects[20] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> " +
                resources + " >> /Contents 10 0 R >>";
  return raw_pdf(objects);
}

// A watermark: a tiling pattern (object 12) whose cell writes a tax code,
// filling `fill` (x y w h, PDF user space); cells of 300 x 100 from (50, 600).
Bytes watermark(const std::string& fill) {
  return page_painting(
      "q /Pattern cs /P0 scn " + fill + " re f Q", "/Pattern << /P0 12 0 R >>",
      {{12, stream_object("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 300 100] /XStep 300 "
                          "/YStep 100 /Matrix [1 0 0 1 50 600] /Resources << /Font << /F1 4 0 R >> >>",
                          "BT /F1 11 Tf 10 40 Td (Copia riservata " + CF + ") Tj ET")}});
}

// The same watermark and soft mask drawn by a form (object 13), moved by
// the page's content and by the form's own matrix.
Bytes in_a_form(const std::string& paint, const std::string& resources, std::map<int, std::string> objects) {
  objects[13] = stream_object("/Type /XObject /Subtype /Form /BBox [0 0 595 842] /Matrix [1 0 0 1 10 -20] "
                              "/Resources << /Font << /F1 4 0 R >> " + resources + " >>",
                              paint);
  return page_painting("q 1 0 0 1 -5 15 cm /Fm0 Do Q", "/XObject << /Fm0 13 0 R >>", std::move(objects));
}

Bytes watermark_in_a_form() {
  return in_a_form(
      "q /Pattern cs /P0 scn 0 0 595 842 re f Q", "/Pattern << /P0 12 0 R >>",
      {{12, stream_object("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 300 100] /XStep 300 "
                          "/YStep 100 /Matrix [1 0 0 1 50 600] /Resources << /Font << /F1 4 0 R >> >>",
                          "BT /F1 11 Tf 10 40 Td (Copia riservata " + CF + ") Tj ET")}});
}

Bytes soft_mask_in_a_form() {
  return in_a_form(
      "q 1 0 0 1 3 4 cm /GS0 gs 0 0 1 rg 60 580 400 60 re f Q",
      "/ExtGState << /GS0 << /SMask << /S /Luminosity /G 12 0 R >> >> >>",
      {{12, stream_object("/Type /XObject /Subtype /Form /BBox [0 0 595 842] /Group << /S /Transparency /CS "
                          "/DeviceRGB >> /Resources << /Font << /F1 4 0 R >> >>",
                          "1 g BT /F1 11 Tf 72 600 Td (Maschera " + CF + ") Tj ET")}});
}

// A soft mask (its group, object 12, writes a tax code) over a filled box.
Bytes soft_mask() {
  return page_painting(
      "q /GS0 gs 0 0 1 rg 60 580 400 60 re f Q", "/ExtGState << /GS0 << /SMask << /S /Luminosity /G 12 0 R >> >> >>",
      {{12, stream_object("/Type /XObject /Subtype /Form /BBox [0 0 595 842] /Group << /S /Transparency /CS "
                          "/DeviceRGB >> /Resources << /Font << /F1 4 0 R >> >>",
                          "1 g BT /F1 11 Tf 72 600 Td (Maschera " + CF + ") Tj ET")}});
}

// A redaction marked over a name with a redaction tool and never applied:
// its box, its overlay text and its comment are all that the annotation holds.
Bytes pending_redaction() {
  return raw_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                  {2, "<< /Type /Pages /Kids [20 0 R] /Count 1 >>"},
                  {4, FONT},
                  {10, stream_object("", "BT /F1 11 Tf 72 650 Td (Parte: Mario Bianchi, nato a Roma) Tj ET\n"
                                         "BT /F1 11 Tf 72 630 Td (Codice " + CF + ") Tj ET")},
                  {20, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> "
                       "/Contents 10 0 R /Annots [21 0 R] >>"},
                  {21, "<< /Type /Annot /Subtype /Redact /Rect [105 645 180 661] /QuadPoints [105 661 180 661 105 645 "
                       "180 645] /OverlayText (Dato riservato) /Contents (da oscurare) /IC [0 0 0] >>"}});
}

// A page drawing `count` templates (forms 100...) from one resource
// dictionary (object 5) that names them all and that every template uses as
// its own, as TCPDF writes them; the page also writes a tax code.
Bytes templates_sharing_resources(int count) {
  std::string names, draws;
  std::map<int, std::string> objects;
  for (int i = 0; i < count; ++i) {
    names += "/Tpl" + std::to_string(i) + " " + std::to_string(100 + i) + " 0 R ";
    draws += "/Tpl" + std::to_string(i) + " Do ";
    objects[100 + i] = stream_object("/Type /XObject /Subtype /Form /BBox [0 0 595 842] /Resources 5 0 R",
                                     "BT /F1 9 Tf 72 " + std::to_string(820 - 12 * i) + " Td (Modello numero " +
                                         std::to_string(i) + ") Tj ET");
  }
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] = "<< /Type /Pages /Kids [20 0 R] /Count 1 >>";
  objects[4] = FONT;
  objects[5] = "<< /Font << /F1 4 0 R >> /XObject << " + names + ">> >>";
  objects[10] = stream_object("", draws + "\nBT /F1 11 Tf 72 500 Td (Codice " + CF + ") Tj ET");
  objects[20] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources 5 0 R /Contents 10 0 R >>";
  return raw_pdf(objects);
}

// Three pages that draw one header form (object 11), or fill their top with
// one pattern (object 12) whose cell writes the header.
Bytes pages_sharing(bool pattern) {
  std::map<int, std::string> objects;
  const std::string header = "BT /F1 11 Tf 72 800 Td (" + HEADER + ") Tj ET";
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] = "<< /Type /Pages /Kids [20 0 R 21 0 R 22 0 R] /Count 3 >>";
  objects[4] = FONT;
  objects[10] = stream_object("", std::string(pattern ? "q /Pattern cs /P0 scn 0 780 595 40 re f Q" : "/Hd Do") +
                                      "\nBT /F1 11 Tf 72 700 Td (Corpo dell'atto) Tj ET");
  objects[11] = stream_object("/Type /XObject /Subtype /Form /BBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >>",
                              header);
  objects[12] = stream_object("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 595 842] /XStep 595 "
                              "/YStep 842 /Resources << /Font << /F1 4 0 R >> >>",
                              header);
  for (int num : {20, 21, 22})
    objects[num] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> "
                   "/XObject << /Hd 11 0 R >> /Pattern << /P0 12 0 R >> >> /Contents 10 0 R >>";
  return raw_pdf(objects);
}

Config with_area(int page, Rect rect) {
  Config c;
  c.areas.push_back({page, rect, MANUAL_ENTITY});
  return c;
}

// ---- one row per fault -------------------------------------------------------------

struct Kept {
  std::string text;
  std::size_t times;  // at least, in the whole output
};

struct Row {
  const char* name;
  Bytes pdf;
  Config config;
  std::vector<std::string> gone;  // nowhere in the output, read or raw
  std::vector<Kept> kept;         // read by pdftotext
  std::vector<std::string> held = {};  // still in the output file (text that pdftotext does not read)
  std::size_t areas = 0;               // areas of the user in the report
  std::string note = "";               // part of a note of the report
};

std::vector<Row> rows() {
  std::vector<Row> out;
  // A mark on one page rewrote the stream that every page draws.
  out.push_back({"an area on the first of pages sharing their content", pages_sharing_content(3, "Corpo dell'atto"),
                 with_area(1, HEADER_AREA), {}, {{HEADER, 2}, {"Corpo dell'atto", 3}}, {}, 1});
  out.push_back({"an area on the last of pages sharing their content", pages_sharing_content(3, "Corpo dell'atto"),
                 with_area(3, HEADER_AREA), {}, {{HEADER, 2}, {"Corpo dell'atto", 3}}, {}, 1});
  out.push_back({"an area on the first of pages sharing a form", pages_sharing(false), with_area(1, HEADER_AREA), {},
                 {{HEADER, 2}, {"Corpo dell'atto", 3}}, {}, 1});
  out.push_back({"an area on the first of pages sharing a pattern", pages_sharing(true), with_area(1, HEADER_AREA), {},
                 {{"Corpo dell'atto", 3}}, {HEADER}, 1});
  out.push_back({"a value on pages sharing their content", pages_sharing_content(3, "Codice " + CF),
                 Config{}, {CF}, {{HEADER, 3}, {"Codice", 3}}});
  // The original of a form whose drawn copy was filtered stayed in the
  // file, reached by what the page no longer draws.
  out.push_back({"a letterhead through resources inherited from the page tree", letterhead_reached_elsewhere(false),
                 Config{}, {CF}, {{"Studio notarile", 1}, {"Corpo dell'atto", 1}}});
  out.push_back({"a letterhead through resources shared with a form field", letterhead_reached_elsewhere(true),
                 Config{}, {CF}, {{"Studio notarile", 1}, {"Corpo dell'atto", 1}, {"valore", 1}}});
  // Templates that name one another through their shared resources were
  // copied once for every order of reaching them (11! copies).
  out.push_back({"templates sharing one resource dictionary", templates_sharing_resources(11), Config{}, {CF},
                 {{"Modello numero 0", 1}, {"Modello numero 10", 1}, {"Codice", 1}}});
  // Text in a pattern cell or a soft mask was found and stayed.
  out.push_back({"a watermark in one pattern cell", watermark("50 600 300 100"), Config{}, {CF},
                 {{"Corpo dell'atto", 1}}, {"Copia riservata"}});
  out.push_back({"a watermark in pattern cells over the page", watermark("0 0 595 842"), Config{}, {CF},
                 {{"Corpo dell'atto", 1}}, {"Copia riservata"}});
  out.push_back({"a value in a soft mask", soft_mask(), Config{}, {CF}, {{"Corpo dell'atto", 1}}, {"Maschera"}});
  out.push_back({"a watermark in a form's pattern", watermark_in_a_form(), Config{}, {CF}, {{"Corpo dell'atto", 1}},
                 {"Copia riservata"}});
  out.push_back({"a value in a form's soft mask", soft_mask_in_a_form(), Config{}, {CF}, {{"Corpo dell'atto", 1}},
                 {"Maschera"}});
  // Someone's own redaction, marked and never applied, was refused as text
  // lost: it is applied like an area of the user.
  out.push_back({"a redaction marked and never applied", pending_redaction(), Config{},
                 {CF, "Mario Bianchi", "Dato riservato", "da oscurare"}, {{"Parte:", 1}, {"nato a Roma", 1}, {"Codice", 1}},
                 {}, 1, "1 oscuramento segnato e mai applicato"});
  return out;
}

TEST(ContentPlaces, EveryValueGoesFromEveryPlaceAndNothingElse) {
  for (Row& row : rows()) {
    for (const char* mode : {"blackbox", "label", "pseudo"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + mode);
      Config config = row.config;
      config.mode = mode;
      std::pair<Bytes, Report> result;
      try {
        result = anonymize_bytes(row.pdf, config);
      } catch (const VerificationFailed& e) {
        std::string all;
        for (const std::string& l : e.leaked()) all += l + "\n";
        ADD_FAILURE() << e.what() << "\n" << all;
        continue;
      }
      const std::string shown = pdftotext(result.first);
      const std::string file = qdf(result.first);
      for (const std::string& value : row.gone) {
        EXPECT_EQ(count_of(shown, value), 0u) << value << "\n" << shown;
        EXPECT_FALSE(file_holds(file, value)) << value;
      }
      for (const Kept& k : row.kept) EXPECT_GE(count_of(shown, k.text), k.times) << k.text << "\n" << shown;
      for (const std::string& text : row.held) EXPECT_TRUE(file_holds(file, text)) << text;
      EXPECT_EQ(result.second.areas.size(), row.areas);
      if (row.areas > 0 && row.note.empty()) EXPECT_EQ(result.second.areas[0].page, row.config.areas[0].page);
      if (!row.note.empty()) {
        const std::vector<std::string>& notes = result.second.notes;
        EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                                [&](const std::string& n) { return n.find(row.note) != std::string::npos; }))
            << row.note;
        ASSERT_EQ(result.second.areas.size(), 1u);
        EXPECT_EQ(text::to_utf8(result.second.areas[0].text), "Mario Bianchi,");
      }
    }
  }
}

// The check compares every page of the output with its input, the pages
// that received no mark too.
TEST(ContentPlaces, TheCheckComparesPagesWithoutMarks) {
  mupdf::Context ctx;
  const auto chars = [&](const std::vector<fixtures::TextLine>& lines) {
    auto doc = fixtures::open_fixture(ctx, fixtures::doc({fixtures::text_page(lines)}));
    return detail::content_chars(mupdf::load_page(doc, 0), nullptr);
  };
  const auto original = chars({fixtures::line(72, 100, "prima riga"), fixtures::line(72, 140, "ultima riga")});
  const Bytes produced = fixtures::make_pdf(
      fixtures::doc({fixtures::text_page({fixtures::line(72, 100, "prima riga"), fixtures::line(72, 140, "ultima riga")}),
                     fixtures::text_page({fixtures::line(72, 100, "prima riga")})}));
  const detail::OpenDocument opened{std::span<const unsigned char>(produced)};
  detail::RunChecks checks;
  checks.marked_pages.push_back({0, original, {}});
  checks.marked_pages.push_back({1, original, {}});
  detail::leaks_in(opened.doc(), Report{}, &checks);
  EXPECT_EQ(checks.lost, std::vector<std::string>{"pagina 2: «ultima riga»"});
}

// A page drawing a chain of `depth` forms, each drawing the next; the last
// writes a tax code over a small grey box (line art wholly under its mark).
Bytes nested_forms(int depth) {
  std::map<int, std::string> objects{{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                     {2, "<< /Type /Pages /Kids [20 0 R] /Count 1 >>"},
                                     {4, FONT},
                                     {10, stream_object("", "/Fx Do\nBT /F1 11 Tf 72 600 Td (Corpo dell'atto) Tj ET")},
                                     {20, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font "
                                          "<< /F1 4 0 R >> /XObject << /Fx 100 0 R >> >> /Contents 10 0 R >>"}};
  for (int level = 1; level <= depth; ++level) {
    const int num = 99 + level;
    const bool last = level == depth;
    objects[num] = stream_object(
        "/Type /XObject /Subtype /Form /BBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >>" +
            (last ? std::string() : " /XObject << /Fx " + std::to_string(num + 1) + " 0 R >>") + " >>",
        last ? "0.5 g 150 700 20 4 re f 0 g BT /F1 11 Tf 72 700 Td (Codice " + CF + ") Tj ET" : "/Fx Do");
  }
  return raw_pdf(objects);
}

// Line art under a mark goes at every level of nesting that a page may
// have; a page nested deeper is refused, saying why.
TEST(ContentPlaces, LineArtGoesAtEveryLevelOfNestedForms) {
  const Rect box{150, 842 - 704, 170, 842 - 700};  // the grey box, page space
  for (int depth : {1, 13, 33, 40, mupdf::MAX_FORM_NESTING}) {
    SCOPED_TRACE(depth);
    std::pair<Bytes, Report> result;
    try {
      result = anonymize_bytes(nested_forms(depth), Config{});
    } catch (const VerificationFailed& e) {
      std::string all;
      for (const std::string& l : e.leaked()) all += l + "\n";
      FAIL() << e.what() << "\n" << all;
    }
    const std::string shown = pdftotext(result.first);
    EXPECT_EQ(count_of(shown, CF), 0u);
    EXPECT_EQ(count_of(shown, "Corpo dell'atto"), 1u);
    mupdf::Context ctx;
    const mupdf::Document doc = mupdf::open_pdf(ctx, result.first);
    for (const fixtures::DrawnPath& path : fixtures::drawn_paths(mupdf::load_page(doc, 0)))
      EXPECT_FALSE(path.bbox.x0 >= box.x0 - 1 && path.bbox.x1 <= box.x1 + 1 && path.bbox.y0 >= box.y0 - 1 &&
                   path.bbox.y1 <= box.y1 + 1)
          << "the box under the mark is still drawn";
  }
  try {
    anonymize_bytes(nested_forms(mupdf::MAX_FORM_NESTING + 1), Config{});
    ADD_FAILURE() << "no error";
  } catch (const PdfError& e) {
    EXPECT_NE(std::string(e.what()).find("moduli annidati oltre " + std::to_string(mupdf::MAX_FORM_NESTING) + " livelli"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace velatro
