// Text that the page draws in an odd order or spacing is found, removed and
// checked like any other: each row is anonymised and its output read back by
// poppler's pdftotext, which must not show the value (blanks aside), while
// the rest of the page stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/pdf_fixtures.hpp"
#include "support/raw_pdf.hpp"
#include "support/pipeline_fixtures.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/errors.hpp"
#include "velatro/models.hpp"
#include "velatro/pipeline_detail.hpp"
#include "velatro/poppler_text.hpp"
#include "velatro/process.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

using fixtures::line;
using fixtures::pdftotext;
using fixtures::OddText;

const std::string CF = "RSSMRA80A01H501U";

std::string without_blanks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\f' && c != '\r') out += char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

struct Row {
  const char* name;
  Bytes pdf;
  std::vector<ManualTerm> terms;
  std::vector<std::string> gone;  // nowhere in pdftotext's reading, blanks and case aside
  std::vector<std::string> kept;  // still in pdftotext's reading
};

// A page in Courier (font /F0) with a plain line above the odd text.
Bytes odd_page(const std::string& content, const std::vector<fixtures::TextLine>& more = {}) {
  fixtures::PageSpec page;
  page.lines = {line(72, 60, "Intestazione del documento", 10, "Courier")};
  page.lines.insert(page.lines.end(), more.begin(), more.end());
  page.raw_content = content;
  return fixtures::make_pdf(fixtures::doc({page}));
}

std::vector<Row> rows() {
  const std::vector<ManualTerm> name{{U"Mario Rossi", "PERSONA"}};
  const std::vector<fixtures::TextLine> prose{line(72, 200, "Il signor Mario Rossi, nato a Roma", 10, "Courier")};
  return {
      {"a tax code drawn from its last glyph to its first", odd_page(fixtures::drawn_backwards({CF, 72, 100})), {},
       {CF}, {"Intestazione del documento"}},
      {"a tax code in one TJ stepping back over each glyph", odd_page(fixtures::drawn_stepping_back({CF, 72, 100})), {},
       {CF}, {"Intestazione del documento"}},
      {"a tax code drawn every other glyph first", odd_page(fixtures::drawn_every_other({CF, 72, 100})), {}, {CF},
       {"Intestazione del documento"}},
      {"a tax code drawn backwards after its label",
       odd_page("BT /F0 11 Tf 72 742 Td (codice: ) Tj ET\n" + fixtures::drawn_backwards({CF, 124.8, 100})), {}, {CF},
       {"Intestazione del documento", "codice:"}},
      {"a name set with character spacing on a heading, and in the prose",
       odd_page(fixtures::letter_spaced({"MARIO ROSSI", 72, 100, 18}, 6), prose), name, {"MARIO", "ROSSI"},
       {"Intestazione del documento", "Il signor", "nato a Roma"}},
      {"a name in a kerned heading, and in the prose", odd_page(fixtures::kerned({"MARIO ROSSI", 72, 100, 14}, 900, 2500), prose),
       name, {"MARIO", "ROSSI"}, {"Intestazione del documento", "Il signor", "nato a Roma"}},
  };
}

TEST(OddlyDrawnText, IsFoundRemovedAndChecked) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Config config;
    config.terms = row.terms;
    std::pair<Bytes, Report> result;
    ASSERT_NO_THROW(result = anonymize_bytes(row.pdf, config));
    EXPECT_FALSE(result.second.findings().empty());
    const std::string shown = pdftotext(result.first);
    for (const std::string& value : row.gone)
      EXPECT_EQ(without_blanks(shown).find(without_blanks(value)), std::string::npos) << value << "\n" << shown;
    for (const std::string& text : row.kept) EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  }
}

// The check reads odd text too: a value left in it fails the run.
TEST(OddlyDrawnText, LeftInTheOutputIsALeak) {
  struct Case {
    const char* name;
    Bytes pdf;
    std::u32string value;
  };
  const Case cases[] = {
      {"drawn backwards", odd_page(fixtures::drawn_backwards({CF, 72, 100})), U"RSSMRA80A01H501U"},
      {"stepping back", odd_page(fixtures::drawn_stepping_back({CF, 72, 100})), U"RSSMRA80A01H501U"},
      {"every other glyph first", odd_page(fixtures::drawn_every_other({CF, 72, 100})), U"RSSMRA80A01H501U"},
      {"letter-spaced", odd_page(fixtures::letter_spaced({"MARIO ROSSI", 72, 100, 18}, 6)), U"MARIO ROSSI"},
      {"kerned", odd_page(fixtures::kerned({"MARIO ROSSI", 72, 100, 14}, 900, 2500)), U"MARIO ROSSI"},
  };
  for (const Case& c : cases) {
    Report report;
    report.pages.push_back(PageReport{1, {Finding("PERSONA", 0, c.value.size(), c.value)}, 0});
    const detail::OpenDocument opened{std::span<const unsigned char>(c.pdf)};
    EXPECT_EQ(detail::leaks_in(opened.doc(), report), std::vector<std::string>{"PERSONA: " + text::to_utf8(c.value)})
        << c.name;
  }
}

// `pdf` with a /ToUnicode map on the font /F0 of its first page that maps
// every printable code to `shown` (a map that lies when `shown` is a
// letter), or to itself when `shown` is 0.
Bytes with_unicode_map(const Bytes& pdf, char shown) {
  std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
      "1 begincodespacerange <00> <FF> endcodespacerange\n95 beginbfchar\n";
  static const char* digits = "0123456789ABCDEF";
  for (int code = 0x20; code <= 0x7E; ++code) {
    const int to = shown ? shown : code;
    cmap += std::string("<") + digits[code >> 4] + digits[code & 15] + "> <00" + digits[to >> 4] + digits[to & 15] + ">\n";
  }
  cmap += "endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end\n";
  mupdf::Context ctx;
  mupdf::Document doc = mupdf::open_pdf(ctx, pdf);
  fz_context* c = ctx.get();
  pdf_document* p = mupdf::pdf_of(doc);
  mupdf::guarded(c, [&] {
    pdf_obj* page = pdf_lookup_page_obj(c, p, 0);
    pdf_obj* font = pdf_dict_getp(c, page, "Resources/Font/F0");
    fz_buffer* buf = fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(cmap.data()), cmap.size());
    pdf_obj* stream = pdf_add_stream(c, p, buf, nullptr, 0);
    pdf_dict_put_drop(c, font, PDF_NAME(ToUnicode), stream);
    fz_drop_buffer(c, buf);
  });
  return mupdf::write_document(doc, {.garbage = 0, .compress = false});
}

// Text whose font's map lies ("xxxx" where the glyphs show a value) is read
// by the glyph names: the value is found and leaves the page, the rest stays
// readable, and the report names the font. A truthful map changes nothing.
TEST(LyingUnicodeMap, TheTextIsReadByItsGlyphs) {
  const Bytes plain = fixtures::make_pdf(fixtures::doc({fixtures::text_page(
      {line(72, 100, "codice " + CF), line(72, 130, "nulla da togliere", 11, "Times-Roman")})}));
  struct Case {
    const char* name;
    char shown;
    std::vector<UntrustedFont> untrusted;
  };
  const Case cases[] = {
      {"a map that lies", 'x', {{"Helvetica", {1}}}},
      {"a map that tells the truth", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::pair<Bytes, Report> result;
    ASSERT_NO_THROW(result = anonymize_bytes(with_unicode_map(plain, c.shown), Config{}));
    const Report& report = result.second;
    ASSERT_EQ(report.findings().size(), 1u);
    EXPECT_EQ(report.findings()[0].text(), text::from_utf8(CF));
    ASSERT_EQ(report.untrusted_fonts.size(), c.untrusted.size());
    for (std::size_t i = 0; i < c.untrusted.size(); ++i) {
      EXPECT_EQ(report.untrusted_fonts[i].name, c.untrusted[i].name);
      EXPECT_EQ(report.untrusted_fonts[i].pages, c.untrusted[i].pages);
    }
    const bool noted = std::any_of(report.notes.begin(), report.notes.end(), [](const std::string& n) {
      return n.find("«Helvetica» (pagina 1) non è affidabile") != std::string::npos;
    });
    EXPECT_EQ(noted, !c.untrusted.empty());
    const auto json = report.to_dict();
    if (c.untrusted.empty()) {
      EXPECT_FALSE(json.contains("font_non_affidabili"));
    } else {
      EXPECT_EQ(report_json_compact(json["font_non_affidabili"]), R"([{"font": "Helvetica", "pagine": [1]}])");
    }
    const std::string shown = pdftotext(result.first);
    EXPECT_EQ(shown.find(CF), std::string::npos) << shown;
    EXPECT_NE(shown.find("codice"), std::string::npos) << shown;
    EXPECT_NE(shown.find("nulla da togliere"), std::string::npos) << shown;
  }
}

// A page in DejaVu Sans embedded as a composite font (Identity-H, codes are
// glyphs), with MuPDF's own /ToUnicode map, or with one that maps every
// glyph drawn to 'x'.
const char* const DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

Bytes composite_font_pdf(bool lying) {
  mupdf::Context ctx;
  fz_context* c = ctx.get();
  static const char* digits = "0123456789ABCDEF";
  const auto hex4 = [](int v) {
    return std::string{digits[(v >> 12) & 15], digits[(v >> 8) & 15], digits[(v >> 4) & 15], digits[v & 15]};
  };
  pdf_document* doc = mupdf::guarded(c, [&] { return pdf_create_document(c); });
  mupdf::Document owner(&doc->super, {c});
  using Font = mupdf::Handle<fz_font, fz_drop_font>;
  Font font(mupdf::guarded(c, [&] { return fz_new_font_from_file(c, nullptr, DEJAVU, 0, 0); }), {c});
  std::set<int> glyphs;
  const auto shown = [&](const std::string& text) {
    std::string out = "<";
    for (char ch : text) {
      const int gid = fz_encode_character(c, font.get(), static_cast<unsigned char>(ch));
      glyphs.insert(gid);
      out += hex4(gid);
    }
    return out + ">";
  };
  const std::string content = "BT /F0 11 Tf 72 742 Td " + shown("codice " + CF) + " Tj ET\nBT /F0 11 Tf 72 700 Td " +
                              shown("nulla da togliere") + " Tj ET\n";
  std::string lie = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                    "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                    "/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
                    "1 begincodespacerange <0000> <FFFF> endcodespacerange\n" +
                    std::to_string(glyphs.size()) + " beginbfchar\n";
  for (int gid : glyphs) lie += "<" + hex4(gid) + "> <0078>\n";
  lie += "endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end\n";
  mupdf::guarded(c, [&] {
    pdf_obj* ref = pdf_add_cid_font(c, doc, font.get());
    if (lying) {
      fz_buffer* map = fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(lie.data()), lie.size());
      pdf_dict_put_drop(c, ref, PDF_NAME(ToUnicode), pdf_add_stream(c, doc, map, nullptr, 0));
      fz_drop_buffer(c, map);
    }
    pdf_obj* resources = pdf_new_dict(c, doc, 1);
    pdf_dict_putp_drop(c, resources, "Font/F0", ref);
    fz_buffer* contents =
        fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    pdf_obj* page = pdf_add_page(c, doc, fz_make_rect(0, 0, 595, 842), 0, resources, contents);
    pdf_insert_page(c, doc, -1, page);
    pdf_drop_obj(c, page);
    pdf_drop_obj(c, resources);
    fz_drop_buffer(c, contents);
  });
  return mupdf::write_document(owner, {.garbage = 0, .compress = false});
}

// The same for a composite font, whose glyphs are known by the font's own
// cmap: its text is read by that cmap, and the output's map tells the truth.
TEST(LyingUnicodeMap, ACompositeFontIsReadByItsOwnCmap) {
  if (!std::filesystem::exists(DEJAVU)) GTEST_SKIP() << DEJAVU << " is missing (fonts-dejavu-core)";
  for (const bool lying : {true, false}) {
    SCOPED_TRACE(lying ? "a map that lies" : "a map that tells the truth");
    std::pair<Bytes, Report> result;
    ASSERT_NO_THROW(result = anonymize_bytes(composite_font_pdf(lying), Config{}));
    const Report& report = result.second;
    ASSERT_EQ(report.findings().size(), 1u);
    EXPECT_EQ(report.findings()[0].text(), text::from_utf8(CF));
    ASSERT_EQ(report.untrusted_fonts.size(), lying ? 1u : 0u);
    if (lying) {
      EXPECT_EQ(report.untrusted_fonts[0].name, "DejaVu Sans Book");
      EXPECT_EQ(report.untrusted_fonts[0].pages, std::vector<int>{1});
    }
    const std::string shown = pdftotext(result.first);
    EXPECT_EQ(shown.find(CF), std::string::npos) << shown;
    EXPECT_NE(shown.find("codice"), std::string::npos) << shown;
    EXPECT_NE(shown.find("nulla da togliere"), std::string::npos) << shown;
  }
}

// Two rows drawn glyph by glyph, one glyph of each in turn: MuPDF reads every
// glyph as a line of its own, poppler reads the rows.
std::string zigzag_content() {
  const std::string below = "nulla di privato";
  std::string content = "BT /F0 11 Tf\n";
  for (std::size_t i = 0; i < CF.size(); ++i) {
    const std::string x = std::to_string(72 + 6.6 * double(i));
    content += "1 0 0 1 " + x + " 742 Tm (" + CF.substr(i, 1) + ") Tj\n";
    if (i < below.size()) content += "1 0 0 1 " + x + " 728 Tm (" + below.substr(i, 1) + ") Tj\n";
  }
  return content + "ET\n";
}

Bytes zigzag_page() { return odd_page(zigzag_content()); }

// The second reader finds what MuPDF's reading does not (two rows drawn in
// turn, glyph by glyph), and what both read.
TEST(SecondReader, FindsFoundValuesInPopplersReading) {
  struct Case {
    const char* name;
    Bytes pdf;
    std::vector<std::string> by_mupdf;  // leaks_in
    std::vector<std::string> by_both;   // check_output
  };
  const std::string cf_leak = "CODICE_FISCALE: " + CF;
  const Case cases[] = {
      {"a value drawn glyph by glyph, in turn with the row below", zigzag_page(), {}, {cf_leak}},
      {"a value as plain text", odd_page("BT /F0 11 Tf 72 742 Td (" + CF + ") Tj ET\n"), {cf_leak}, {cf_leak}},
      {"a kerned value", odd_page(fixtures::kerned({CF, 72, 100}, 900, 900)), {cf_leak}, {cf_leak}},
      {"no value", odd_page("BT /F0 11 Tf 72 742 Td (nulla) Tj ET\n"), {}, {}},
  };
  Report report;
  report.pages.push_back(PageReport{1, {Finding("CODICE_FISCALE", 0, CF.size(), text::from_utf8(CF))}, 0});
  for (const Case& c : cases) {
    {
      const detail::OpenDocument opened{std::span<const unsigned char>(c.pdf)};
      EXPECT_EQ(detail::leaks_in(opened.doc(), report), c.by_mupdf) << c.name;
    }
    EXPECT_EQ(detail::check_output(c.pdf, report), c.by_both) << c.name;
    fixtures::TempDir dir;
    fixtures::write_bytes(dir / "out.pdf", c.pdf);
    EXPECT_EQ(verify(dir / "out.pdf", report), c.by_both) << c.name;
  }
  // An output that poppler cannot read is not a verified one.
  const Bytes garbage{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 'x'};
  EXPECT_EQ(detail::second_reader_leaks(garbage, report),
            std::vector<std::string>{std::string(detail::UNREADABLE_BY_SECOND_READER)});
}

// A run whose value stays readable to the second reader alone fails: the
// value is found on the first page, and the second draws it in turn with the
// row below, where MuPDF's reading does not find it.
TEST(SecondReader, AValueOnlyPopplerReadsFailsTheRun) {
  fixtures::PageSpec first;
  first.lines = {line(72, 100, "codice " + CF, 11, "Courier")};
  fixtures::PageSpec second;
  second.lines = {line(72, 60, "Intestazione del documento", 10, "Courier")};
  second.raw_content = zigzag_content();
  try {
    anonymize_bytes(fixtures::make_pdf(fixtures::doc({first, second})), Config{});
    FAIL() << "verified";
  } catch (const VerificationFailed& e) {
    EXPECT_EQ(e.leaked(), std::vector<std::string>{"CODICE_FISCALE: " + CF});
  }
}

TEST(WithoutLetterSpacing, Cases) {
  struct Case {
    std::u32string text, expected;
  };
  const Case cases[] = {
      {U"M A R I O  R O S S I", U"MARIO  ROSSI"},
      {U"N O T A I O\nM A R I O", U"NOTAIO\nMARIO"},
      {U"il sig. M A R I O qui", U"il sig. MARIO qui"},
      {U"a b", U"a b"},
      {U"vocali a e", U"vocali a e"},
      {U"Il signor Mario Rossi", U"Il signor Mario Rossi"},
      {U"", U""},
  };
  for (const Case& c : cases) EXPECT_EQ(without_letter_spacing(c.text), c.expected) << text::to_utf8(c.text);
}

}  // namespace
}  // namespace velatro
