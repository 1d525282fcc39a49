// Removal that can be trusted: every found value leaves the file, nothing
// else leaves the page or moves on it, and no layout crashes the run. Each
// output is read back by tools other than our own: poppler's pdftotext for
// the text, and qpdf's uncompressed rewrite for what the file still holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/annotated_pdf.hpp"
#include "support/raw_pdf.hpp"
#include "support/pdf_fixtures.hpp"
#include "support/pipeline_fixtures.hpp"
#include "velatro/detectors.hpp"
#include "velatro/errors.hpp"
#include "velatro/geometry.hpp"
#include "velatro/pdftext.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/pipeline_detail.hpp"
#include "velatro/process.hpp"
#include "velatro/redact.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

namespace fs = std::filesystem;
using fixtures::AnnotSpec;
using fixtures::file_holds;
using fixtures::pdftotext;
using fixtures::qdf;
using fixtures::line;
using fixtures::text_page;

const std::string CF = "RSSMRA80A01H501U";

std::string hex_of(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Config in_mode(const std::string& mode) {
  Config c;
  c.mode = mode;
  return c;
}

// ---- one row per fault ---------------------------------------------------------

struct Row {
  const char* name;
  Bytes pdf;
  std::vector<std::string> gone;  // found, and nowhere in the output file
  std::vector<std::string> kept;  // text that pdftotext must still read
  std::vector<std::string> held;  // what the output file must still hold
  DetectorList detectors = {};    // beside the default ones
  int punctuation = -1;           // commas, full stops and semicolons pdftotext reads, when not -1
  std::vector<std::string> notes = {};  // what the report's notes say, each in one of them
};

// anonymize_bytes() with `extra` detectors beside the default ones: the same
// passes, the same check of the output.
std::pair<Bytes, Report> anonymized(const Bytes& pdf, const Config& config, const DetectorList& extra) {
  if (extra.empty()) return anonymize_bytes(pdf, config);
  Bytes produced;
  Report report;
  detail::RunChecks checks;
  {
    const detail::OpenDocument opened{std::span<const unsigned char>(pdf)};
    report = detail::process(opened.doc(), config, true,
                             [&](const Config& c) {
                               DetectorList all = build_detectors(c);
                               all.insert(all.end(), extra.begin(), extra.end());
                               return all;
                             },
                             &checks);
    scrub_metadata(opened.doc());
    produced = save_to_bytes(opened.doc());
  }
  const detail::OpenDocument check{std::span<const unsigned char>(produced)};
  report.leaked = detail::leaks_in(check.doc(), report, &checks);
  if (!checks.lost.empty()) throw TextLost(std::move(checks.lost));
  if (!report.leaked.empty()) throw VerificationFailed(report.leaked);
  return {std::move(produced), std::move(report)};
}

std::size_t punctuation_in(const std::string& text) {
  return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return c == ',' || c == '.' || c == ';'; }));
}

Bytes page_pdf(fixtures::PageSpec page) { return fixtures::make_pdf(fixtures::doc({std::move(page)})); }

// Three lines: the middle one holds a tax code; the others, `leading`
// points above and below it, hold nothing to remove.
Bytes stacked_lines(double size, double leading, const std::string& font = "Helvetica") {
  return page_pdf(text_page({line(72, 200 - leading, "riga sopra intatta", size, font),
                             line(72, 200, "codice " + CF + " fine", size, font),
                             line(72, 200 + leading, "riga sotto intatta", size, font)}));
}

std::vector<Row> rows() {
  std::vector<Row> out;
  // A web link, then a mail link on a found address: MuPDF's link list was
  // walked after the link had been freed.
  out.push_back({"a mail link after a web link",
                 fixtures::with_annotations(fixtures::lines_pdf({{"sito www.example.it", "posta mario.rossi@example.it"}}),
                                            0,
                                            {{AnnotSpec::Link, Rect{70, 88, 170, 104}, "https://www.example.it/"},
                                             {AnnotSpec::Link, Rect{300, 600, 420, 620}, "mailto:mario.rossi@example.it"}}),
                 {"mario.rossi@example.it"},
                 {"sito www.example.it", "posta"},
                 {"https://www.example.it/"}});
  // Two links holding found values on one page: both go.
  out.push_back({"two mail links on found addresses",
                 fixtures::with_annotations(
                     fixtures::lines_pdf({{"posta anna@example.it", "posta luca@example.it"}}), 0,
                     {{AnnotSpec::Link, Rect{300, 600, 420, 620}, "mailto:anna@example.it"},
                      {AnnotSpec::Link, Rect{300, 640, 420, 660}, "mailto:luca@example.it"},
                      {AnnotSpec::Link, Rect{300, 680, 420, 700}, "https://www.example.it/"}}),
                 {"anna@example.it", "luca@example.it"},
                 {"posta"},
                 {"https://www.example.it/"}});
  // A text object that only holds the value, followed by one placed with a
  // relative Td: MuPDF's filter wrote the second with the first's offset.
  {
    fixtures::PageSpec page = text_page({line(72, 60, "Intestazione")});
    page.raw_content = "BT /F0 11 Tf 72 700 Td <" + hex_of(CF) + "> Tj ET\n"
                       "BT 72 686 Td (riga dopo il codice) Tj ET\n"
                       "BT /F0 11 Tf 72 672 Td (seconda riga dopo) Tj 0 -14 Td (terza riga) Tj ET\n";
    out.push_back({"the text object after a removed one keeps its place", page_pdf(page), {CF},
                   {"Intestazione", "riga dopo il codice", "seconda riga dopo", "terza riga"}, {}});
  }
  // Lines above and below a value at ordinary and tight leading.
  for (const auto& [size, leading] : std::vector<std::pair<double, double>>{{11, 12.6}, {11, 14.6}, {12, 15}, {10, 13.4},
                                                                            {11, 11}, {9, 9}}) {
    out.push_back({"neighbouring lines", stacked_lines(size, leading), {CF},
                   {"riga sopra intatta", "codice", "fine", "riga sotto intatta"}, {}});
  }
  out.push_back({"neighbouring lines in Times", stacked_lines(11, 12, "Times-Roman"), {CF},
                 {"riga sopra intatta", "riga sotto intatta"}, {}});
  out.push_back({"neighbouring lines in Courier", stacked_lines(10, 11, "Courier-Bold"), {CF},
                 {"riga sopra intatta", "riga sotto intatta"}, {}});
  // The value's glyphs go in every size, rotation and form. (At 4 points the
  // margin of a mark reaches the last letter before the value; around
  // oblique text a mark, upright, reaches the neighbouring letters.)
  {
    fixtures::PageSpec page = text_page({line(72, 100, "piccolo " + CF, 4.0, "Times-Roman"),
                                         line(72, 160, "grande " + CF, 30.0, "Courier-Bold")});
    page.forms.push_back({.lines = {line(72, 300, "nel modulo " + CF)}, .paths = {}});
    page.raw_content = "BT /F0 11 Tf 0 1 -1 0 500 300 Tm <" + hex_of("ruotato " + CF) + "> Tj ET\n"
                       "BT /F0 11 Tf 0.7071 0.7071 -0.7071 0.7071 300 200 Tm <" + hex_of("obliquo " + CF) + "> Tj ET\n";
    out.push_back({"every size, rotation and form", page_pdf(page), {CF},
                   {"piccol", "grande", "nel modulo", "ruotato"}, {}});
    page.rotate = 90;
    out.push_back({"the same on a turned page", page_pdf(page), {CF},
                   {"piccol", "grande", "nel modulo", "ruotato"}, {}});
  }
  // A mark is wider than the glyphs it takes: a comma, a full stop or a
  // semicolon touching a value, and the first letter of the next table cell,
  // stay.
  out.push_back({"punctuation beside values",
                 page_pdf(text_page({line(72, 100, "codice " + CF + ", tel. 06 1234 5678; posta anna@example.it."),
                                     line(72, 120, "Il codice " + CF + "."),
                                     line(72, 140, "C.F.: " + CF + ";")})),
                 {CF, "anna@example.it", "1234 5678"},
                 {"codice", "tel", "posta", "Il codice", "C.F.:"},
                 {},
                 {},
                 // "tel." and "C.F.:" hold three; five follow the values.
                 8});
  {
    // Kerned: the comma's middle under the value's last letter.
    fixtures::PageSpec page = text_page({line(72, 60, "Intestazione")});
    page.raw_content = "BT /F0 11 Tf 72 700 Td [<" + hex_of(CF) + "> 150 (, resto della riga)] TJ ET\n";
    out.push_back({"a comma kerned under a value", page_pdf(page), {CF}, {"resto della riga"}, {}, {}, 1});
  }
  {
    fixtures::PageSpec page = text_page({line(72, 100, CF, 8), line(72, 114, "riga sotto", 8)});
    // The next cell of the row starts half a point after the value ends
    // (10.281 em of Helvetica).
    page.lines.push_back(line(72 + 10.281 * 8 + 0.5, 100, "Imola", 8));
    out.push_back({"a table cell beside a value", page_pdf(page), {CF}, {"Imola", "riga sotto"}, {}});
  }
  // Links: one on a value goes, whatever it points to, and is reported; one
  // on the next line, single spaced, which the padding of the mark touches,
  // stays.
  out.push_back({"links under found characters only",
                 fixtures::with_annotations(
                     page_pdf(text_page({line(72, 100, "codice " + CF), line(72, 112.6, "www.comune.example.it")})),
                     0,
                     {{AnnotSpec::Link, Rect{110, 91, 200, 102.5}, "https://scheda.example.it/persona"},
                      {AnnotSpec::Link, Rect{72, 102.2, 190, 115.5}, "https://www.comune.example.it/"}}),
                 {CF, "https://scheda.example.it/persona"},
                 {"codice", "www.comune.example.it"},
                 {"https://www.comune.example.it/"},
                 {},
                 -1,
                 {"rimosso un collegamento"}});
  // Comments likewise: one that the value's characters lie under goes, with
  // whatever it shows, and is reported; one on the next line stays.
  out.push_back({"comments under found characters only",
                 fixtures::with_annotations(
                     page_pdf(text_page({line(72, 100, "codice " + CF), line(72, 112.6, "riga seguente")})), 0,
                     {{AnnotSpec::FreeText, Rect{108, 90, 215, 103}, "visto"},
                      {AnnotSpec::FreeText, Rect{300, 102.2, 420, 115.5}, "nota a margine"}}),
                 {CF, "visto"},
                 {"codice", "riga seguente", "nota a margine"},
                 {},
                 {},
                 -1,
                 {"rimossi per intero 1 "}});
  // Where a value occurs: a code wherever its characters stand, inside a
  // longer word too; a name as whole words, as written, in capitals or with
  // initial capitals, and never as the common word in small letters. A
  // street taken for a person is removed where it occurs, and the run
  // passes.
  out.push_back({"a code inside a longer word",
                 page_pdf(text_page({line(72, 100, "server IP 10.1.0.7 del fornitore"),
                                     line(72, 120, "versione v10.1.0.7b del programma")})),
                 {"10.1.0.7"},
                 {"server IP", "versione v", "b del programma"},
                 {}});
  {
    // Cells that touch: MuPDF reads the phone and the IBAN beside it as one
    // word, and the IBAN's last digits below. The second page repeats the
    // table: the values found on the first are found there again.
    fixtures::PageSpec page;
    page.lines = {line(40, 85, "N.", 10, "Courier"),         line(124, 85, "Telefono", 10, "Courier"),
                  line(220, 85, "IBAN", 10, "Courier"),      line(40, 100, "1", 10, "Courier"),
                  line(124, 100, "+39 366 383 8855", 10, "Courier"), line(220, 100, "IT46U0112057692076", 10, "Courier"),
                  line(220, 112, "62860828X", 10, "Courier"), line(40, 130, "fine tabella", 10, "Courier")};
    out.push_back({"values across touching table cells, on two pages", fixtures::make_pdf(fixtures::doc({page, page})),
                   {"8855", "IT46", "2076", "62860828X"},
                   {"Telefono", "IBAN", "N.", "fine tabella"},
                   {}});
  }
  out.push_back({"a street taken for a person",
                 page_pdf(text_page({line(72, 100, "residente in via Emilia 25, Modena"),
                                     line(72, 120, "il consorzio Emiliano e la piadina emiliana"),
                                     line(72, 140, "EMILIA ed Emilia-Romagna")})),
                 {"via Emilia", "EMILIA", "Emilia-"},
                 {"residente in via", "25, Modena", "Emiliano", "emiliana", "Romagna"},
                 {},
                 {std::make_shared<RegexDetector>("PERSONA", U"(?<=via )Emilia")}});
  out.push_back({"a name is no common word",
                 page_pdf(text_page({line(72, 100, "il sig. Mario Versamento, residente"),
                                     line(72, 120, "versamento: pagamento di una somma"),
                                     line(72, 140, "VERSAMENTO MARIO e Versamento Mario")})),
                 {"Mario Versamento", "VERSAMENTO MARIO", "Versamento Mario"},
                 {"il sig.", "versamento: pagamento"},
                 {},
                 {std::make_shared<RegexDetector>("PERSONA", U"Mario Versamento")}});
  return out;
}

TEST(Removal, EveryFoundValueGoesAndEverythingElseStays) {
  for (const Row& row : rows()) {
    for (const char* mode : {"blackbox", "label", "pseudo"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + mode);
      std::pair<Bytes, Report> result;
      try {
        result = anonymized(row.pdf, in_mode(mode), row.detectors);
      } catch (const VerificationFailed& e) {
        ADD_FAILURE() << e.what() << ": " << (e.leaked().empty() ? "" : e.leaked().front());
        continue;
      }
      const std::string shown = pdftotext(result.first);
      const std::string file = qdf(result.first);
      if (row.punctuation >= 0) EXPECT_EQ(punctuation_in(shown), std::size_t(row.punctuation)) << shown;
      for (const std::string& note : row.notes)
        EXPECT_TRUE(std::any_of(result.second.notes.begin(), result.second.notes.end(),
                                [&](const std::string& n) { return has(n, note); }))
            << note;
      for (const std::string& value : row.gone) {
        EXPECT_FALSE(has(shown, value)) << value << "\n" << shown;
        EXPECT_FALSE(file_holds(file, value)) << value;
      }
      for (const std::string& text : row.kept) EXPECT_TRUE(has(shown, text)) << text << "\n" << shown;
      for (const std::string& text : row.held) EXPECT_TRUE(file_holds(file, text)) << text;
    }
  }
}

// The text object after a removed one is drawn where it was: MuPDF's own
// characters and rendering of the page, away from the mark, are unchanged.
TEST(Removal, TextAfterARemovedTextObjectIsDrawnWhereItWas) {
  fixtures::PageSpec page = text_page({line(72, 60, "Intestazione")});
  page.raw_content = "BT /F0 11 Tf 72 700 Td <" + hex_of(CF) + "> Tj ET\nBT 72 686 Td (riga dopo il codice) Tj ET\n";
  const Bytes input = page_pdf(page);
  const auto [output, report] = anonymize_bytes(input);
  ASSERT_EQ(report.findings().size(), 1u);

  const auto chars_of = [](const Bytes& pdf) {
    const detail::OpenDocument opened{std::span<const unsigned char>(pdf)};
    const PageText t = extract_page(LoadedPage(opened.doc(), 0));
    std::map<std::u32string, std::vector<Rect>> lines;  // "riga dopo..." and "Intestazione"
    std::u32string current;
    std::vector<Rect> boxes;
    for (std::size_t i = 0; i < t.text().size(); ++i) {
      if (t.text()[i] == U'\n') {
        lines[current] = boxes;
        current.clear();
        boxes.clear();
      } else {
        current += t.text()[i];
        boxes.push_back(*t.rects()[i]);
      }
    }
    return lines;
  };
  const auto before = chars_of(input), after = chars_of(output);
  for (const std::u32string& kept : {std::u32string(U"riga dopo il codice"), std::u32string(U"Intestazione")}) {
    ASSERT_TRUE(after.contains(kept)) << text::to_utf8(kept);
    const auto& a = before.at(kept);
    const auto& b = after.at(kept);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_NEAR(a[i].x0, b[i].x0, 0.01);
      EXPECT_NEAR(a[i].y0, b[i].y0, 0.01);
    }
  }

  // Rendered, only the band of the mark differs.
  mupdf::Context ctx;
  const auto render = [&](const Bytes& pdf) {
    auto doc = mupdf::open_pdf(ctx, pdf);
    return mupdf::rgb_image_from_pixmap(mupdf::render_page(mupdf::load_page(doc, 0), 1.0));
  };
  const mupdf::RgbImage a = render(input), b = render(output);
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  int differing = 0;
  for (int y = 0; y < a.height; ++y) {
    if (y >= 842 - 700 - 15 && y <= 842 - 700 + 7) continue;  // the value's line and its mark
    for (int x = 0; x < a.width; ++x) differing += !std::equal(a.pixel(x, y), a.pixel(x, y) + 3, b.pixel(x, y));
  }
  EXPECT_EQ(differing, 0);
}

// Each occurrence of a value shows its label, also on a turned page, where
// it reads upright for the viewer.
TEST(Removal, EveryOccurrenceShowsItsLabel) {
  for (int rotate : {0, 90}) {
    SCOPED_TRACE(rotate);
    fixtures::PageSpec page = text_page({line(72, 100, "codice " + CF), line(72, 130, "ancora " + CF),
                                         line(72, 160, "e di nuovo " + CF + " qui")});
    page.rotate = rotate;
    for (const char* mode : {"label", "pseudo"}) {
      const auto [output, report] = anonymize_bytes(page_pdf(page), in_mode(mode));
      const std::string shown = pdftotext(output);
      const std::string label = std::string(mode) == "label" ? "[CODICE FISCALE]" : "[CODICE FISCALE 1]";
      std::size_t count = 0;
      for (std::size_t at = shown.find(label); at != std::string::npos; at = shown.find(label, at + 1)) ++count;
      EXPECT_EQ(count, 3u) << mode << "\n" << shown;
      EXPECT_FALSE(has(shown, CF));
    }
  }
}

// The check that removal took nothing else: text that vanished or moved away
// from every mark is named, page and words; what a mark reaches is not.
TEST(Removal, TheCheckNamesTextThatVanishedOrMoved) {
  mupdf::Context ctx;
  const auto chars = [&](const std::vector<fixtures::TextLine>& lines) {
    auto doc = fixtures::open_fixture(ctx, fixtures::doc({text_page(lines)}));
    return detail::content_chars(mupdf::load_page(doc, 0), nullptr);
  };
  const auto original = chars({line(72, 100, "prima riga"), line(72, 120, "codice " + CF), line(72, 140, "ultima riga")});
  const std::vector<Rect> mark{{105, 108, 260, 124}};  // over the tax code
  struct Case {
    const char* name;
    std::vector<fixtures::TextLine> after;
    std::vector<std::string> lost;
  };
  const Case cases[] = {
      {"nothing lost", {line(72, 100, "prima riga"), line(72, 120, "codice"), line(72, 140, "ultima riga")}, {}},
      {"a line vanished", {line(72, 100, "prima riga"), line(72, 120, "codice")}, {"pagina 3: «ultima riga»"}},
      {"a line moved off the page",
       {line(72, 100, "prima riga"), line(72, 120, "codice"), line(144, 900, "ultima riga")},
       {"pagina 3: «ultima riga»"}},
      {"a line moved a little", {line(72, 100, "prima riga"), line(72, 120, "codice"), line(75, 140, "ultima riga")},
       {"pagina 3: «ultima riga»"}},
      {"a word vanished", {line(72, 100, "prima"), line(72, 120, "codice"), line(72, 140, "ultima riga")},
       {"pagina 3: «riga»"}},
      {"the same lines drawn in another order",
       {line(72, 140, "ultima riga"), line(72, 120, "codice"), line(72, 100, "prima riga")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::text_lost(original, chars(c.after), mark, 3), c.lost);
  }
  // A comma touching a value is no part of it: found characters leave it to
  // the check, an area of the user (or a mark's padding) reaching its middle
  // does not.
  {
    auto doc = fixtures::open_fixture(ctx, fixtures::doc({text_page({line(72, 100, "codice " + CF + ", fine")})}));
    const PageText t = extract_page(LoadedPage(doc, 0));
    const std::size_t at = t.text().find(text::from_utf8(CF));
    const Rect value = rects_for_span(t, at, at + CF.size())[0];
    const auto before = detail::content_chars(mupdf::load_page(doc, 0), nullptr);
    const auto after = chars({line(72, 100, "codice")});
    EXPECT_EQ(detail::text_lost(before, after, {value}, 1), std::vector<std::string>{"pagina 1: «, fine»"});
    EXPECT_EQ(detail::text_lost(before, after, {}, 1, {detail::pad(value)}), std::vector<std::string>{"pagina 1: «fine»"});
  }
  // The output check compares each marked page with the output page.
  const Bytes produced =
      fixtures::make_pdf(fixtures::doc({text_page({line(72, 100, "prima riga")}), text_page(cases[1].after)}));
  const detail::OpenDocument opened{std::span<const unsigned char>(produced)};
  detail::RunChecks checks;
  checks.marked_pages.push_back({1, original, mark});
  detail::leaks_in(opened.doc(), Report{}, &checks);
  EXPECT_EQ(checks.lost, std::vector<std::string>{"pagina 2: «ultima riga»"});
}

// Text placed and shown outside a text object (no BT before it: invalid,
// but MuPDF draws it) comes out of MuPDF's content filter without its
// position (and without its font, when no text object set one before), and
// so is drawn elsewhere or not at all. The output check sees it go and fails
// the run, which writes nothing.
TEST(Removal, TextShownOutsideATextObjectFailsTheRunRatherThanGoing) {
  fixtures::PageSpec page = text_page({line(72, 100, "codice " + CF)});
  page.raw_content = "\n0 -30 Td (fuori dal testo) Tj\n";
  const Bytes pdf = page_pdf(page);
  ASSERT_TRUE(has(text::to_utf8(fixtures::text_of_page(pdf, 0)), "fuori dal testo"));
  try {
    anonymize_bytes(pdf, Config{});
    ADD_FAILURE() << "no error";
  } catch (const TextLost& e) {
    EXPECT_EQ(e.leaked(), std::vector<std::string>{"pagina 1: «fuori dal testo»"});
  }
}

// Text removal that takes or moves anything else fails the run: found by the
// check on a run whose marks reach no text, it is reported like a leak.
TEST(Removal, LostTextIsAnItalianErrorLikeALeak) {
  try {
    throw TextLost({"pagina 1: «L'anno duemilaventiquattro»"});
  } catch (const VerificationFailed& e) {
    EXPECT_EQ(std::string(e.what()),
              "verifica fallita: la rimozione ha tolto o spostato del testo che nessuna entità rilevata copre");
    EXPECT_EQ(e.leaked(), std::vector<std::string>{"pagina 1: «L'anno duemilaventiquattro»"});
  }
}

// The bundled deed keeps every word and every punctuation mark that no
// finding covers, in every style, with and without names, places and
// organisations.
TEST(Removal, TheSampleDeedKeepsEveryWordNoFindingCovers) {
  const fs::path deed = fs::path(VELATRO_TEST_DIR) / ".." / "samples" / "atto_compravendita.pdf";
  const Bytes input = fixtures::read_bytes(deed);
  const std::regex word(R"([[:alnum:]]+)");
  const auto words = [&](const std::string& text) {
    std::map<std::string, int> counts;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it)
      ++counts[it->str()];
    return counts;
  };
  const std::string input_text = pdftotext(input);
  const auto before = words(input_text);
  const auto collapsed = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
      if (blank && (out.empty() || out.back() == ' ')) continue;
      out += blank ? ' ' : c;
    }
    return out;
  };
  ASSERT_GT(before.size(), 100u);
  for (bool names : {false, true}) {
    for (const char* mode : {"blackbox", "label", "pseudo"}) {
      SCOPED_TRACE(std::string(mode) + (names ? ", con nomi" : ""));
      Config config = in_mode(mode);
      config.use_ner = names;
      config.ner_include_places = names;
      std::pair<Bytes, Report> result;
      ASSERT_NO_THROW(result = anonymize_bytes(input, config));
      std::map<std::string, int> found;
      for (const Finding& f : result.second.findings()) {
        const std::string t = text::to_utf8(f.text());
        for (auto it = std::sregex_iterator(t.begin(), t.end(), word); it != std::sregex_iterator(); ++it)
          found[it->str()] = 1;
      }
      const std::string shown = pdftotext(result.first);
      const auto after = words(shown);
      std::vector<std::string> lost;
      for (const auto& [w, n] : before) {
        if (found.contains(w)) continue;
        const auto at = after.find(w);
        if (at == after.end() || at->second < n) lost.push_back(w);
      }
      EXPECT_TRUE(lost.empty()) << [&] {
        std::string s;
        for (const std::string& w : lost) s += w + " ";
        return s;
      }();
      // The punctuation outside every found value stays too: a comma or a
      // full stop touching a value is no part of it.
      std::string outside = collapsed(input_text);
      std::vector<std::string> values;
      for (const Finding& f : result.second.findings()) values.push_back(collapsed(text::to_utf8(f.text())));
      std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
      for (const std::string& v : values)
        for (std::size_t at = outside.find(v); at != std::string::npos; at = outside.find(v, at))
          outside.replace(at, v.size(), " ");
      EXPECT_EQ(punctuation_in(shown), punctuation_in(outside));
    }
  }
}

}  // namespace
}  // namespace velatro
