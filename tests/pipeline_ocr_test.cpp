// Scanned pages in whole runs: which pages are recognised, redaction of a
// recognised page, and the check that recognises the output again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/pipeline_fixtures.hpp"
#include "support/scanned_pdf.hpp"
#include "velatro/ocr.hpp"
#include "velatro/pdftext.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/pipeline_detail.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

namespace fs = std::filesystem;
using fixtures::line;

// A small page (quick to recognise) with a tax code in large print.
fixtures::PageSpec deed_page(const std::string& first, const std::string& second) {
  fixtures::PageSpec page;
  page.width = 360;
  page.height = 160;
  page.lines = {line(24, 50, first, 16), line(24, 90, second, 16)};
  return page;
}

const std::string CF = "RSSMRA80A01H501U";

Config ocr_config(const std::string& mode = "blackbox") {
  Config config;
  config.use_ocr = true;
  config.mode = mode;
  return config;
}

// The recognised text of every page of `pdf` that counts as scanned.
std::string recognised_text(const Bytes& pdf) {
  const detail::OpenDocument opened{std::span<const unsigned char>(pdf)};
  std::string out;
  for (int i = 0; i < mupdf::count_pages(opened.doc()); ++i) {
    const LoadedPage page(opened.doc(), i);
    if (page_is_scanned(page)) out += text::to_utf8(extract_page_ocr(page).text()) + "\n";
  }
  return out;
}

class WithTesseract : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_setup_for_testing();
    if (!is_available(DEFAULT_LANG)) GTEST_SKIP() << "Tesseract with Italian data is not installed";
  }
};

TEST_F(WithTesseract, WhichPagesAreRecognised) {
  // Page 1: a scan. Page 2: a scan under a text layer of blanks. Page 3: a
  // scan under real text, read from the text layer only. Page 4: nothing.
  const auto scan = fixtures::make_scanned_pdf(fixtures::doc({deed_page("codice fiscale", CF)}), 200);
  fixtures::PageSpec blanks_over_image = deed_page("", "");
  blanks_over_image.lines = {line(24, 50, "      ")};
  blanks_over_image.images.push_back({Rect{0, 0, 360, 160}});
  fixtures::PageSpec text_over_image = deed_page("targa AB 123 CD", "fine");
  text_over_image.images.push_back({Rect{0, 100, 360, 160}});
  fixtures::PageSpec empty;

  const auto layered = fixtures::make_pdf(fixtures::doc({blanks_over_image, text_over_image, empty}));
  const Report scanned_report = analyze(scan, ocr_config());
  ASSERT_EQ(scanned_report.pages.size(), 1u);
  EXPECT_TRUE(scanned_report.used_ocr);
  ASSERT_EQ(scanned_report.pages[0].findings.size(), 1u);
  EXPECT_EQ(text::to_utf8(scanned_report.pages[0].findings[0].text()), CF);
  EXPECT_EQ(scanned_report.pages[0].chars, std::string("codice fiscale\n" + CF).size());

  const Report layered_report = analyze(layered, ocr_config());
  ASSERT_EQ(layered_report.pages.size(), 3u);
  EXPECT_TRUE(layered_report.used_ocr);  // page 1: blanks over a one-colour image, recognised as nothing
  EXPECT_EQ(layered_report.pages[0].chars, 0u);
  EXPECT_EQ(layered_report.pages[1].chars, std::string("targa AB 123 CD\nfine\n").size());
  EXPECT_EQ(layered_report.pages[2].chars, 0u);

  // Text over an image only: never recognised.
  const Report text_only = analyze(fixtures::make_pdf(fixtures::doc({text_over_image})), ocr_config());
  EXPECT_FALSE(text_only.used_ocr);
}

TEST_F(WithTesseract, AScannedDeedIsRedactedAndRecognisedAgainByTheCheck) {
  const auto scan = fixtures::make_scanned_pdf(
      fixtures::doc({deed_page("codice fiscale", CF), deed_page("di nuovo", CF)}), 200);
  ASSERT_NE(recognised_text(scan).find(CF), std::string::npos);

  struct Case {
    const char* mode;
    bool output_scanned;  // labels give the page a text layer
  };
  for (const Case& c : {Case{"blackbox", true}, Case{"label", false}}) {
    SCOPED_TRACE(c.mode);
    const auto [bytes, report] = anonymize_bytes(scan, ocr_config(c.mode));
    EXPECT_TRUE(report.used_ocr);
    EXPECT_EQ(report.findings().size(), 2u);
    EXPECT_TRUE(report.leaked.empty());
    const std::string recognised = recognised_text(bytes);
    EXPECT_EQ(recognised.find(CF), std::string::npos) << recognised;
    EXPECT_EQ(recognised.find("fiscale") != std::string::npos, c.output_scanned) << recognised;
    if (!c.output_scanned) {
      EXPECT_NE(fixtures::all_text(bytes).find("[CODICE FISCALE]"), std::string::npos);
    }
  }
}

TEST_F(WithTesseract, TheCheckRecognisesScannedOutputOnlyForRunsThatUsedOcr) {
  const auto scan = fixtures::make_scanned_pdf(fixtures::doc({deed_page("codice fiscale", CF)}), 200);
  Report report;
  report.pages.push_back(PageReport{1, {Finding("CODICE_FISCALE", 15, 31, text::from_utf8(CF))}, 31});
  EXPECT_TRUE(verify(scan, report).empty());
  report.used_ocr = true;
  EXPECT_EQ(verify(scan, report), std::vector<std::string>{"CODICE_FISCALE: " + CF});
}

// What a reader sees on every page of `pdf`, whatever it has: each page
// rendered at 300 dpi and recognised by the installed engine, white space
// removed.
std::string seen_in(const Bytes& pdf) {
  const detail::OpenDocument opened{std::span<const unsigned char>(pdf)};
  std::string out;
  for (int i = 0; i < mupdf::count_pages(opened.doc()); ++i) {
    const LoadedPage page(opened.doc(), i);
    const PageText read = extract_page_ocr(page);
    for (char32_t c : read.text())
      if (!text::is_space(c)) out += text::to_utf8(std::u32string(1, c));
  }
  return out;
}

// Tesseract's rows for the words of the text layer of `spec`'s first page as
// placed there, at 300 dpi: `read` gives the text and confidence Tesseract
// reports for the word numbered `n` (from 0); blanks in the text part it into
// words.
using Reading = std::function<std::pair<std::string, int>(std::size_t n, const std::string& word)>;
std::string tsv_of_page(const fixtures::DocSpec& spec, const Reading& read) {
  mupdf::Context ctx;
  const auto doc = fixtures::open_fixture(ctx, spec);
  const PageText layer = extract_page(LoadedPage(doc, 0));
  const double zoom = 300 / 72.0;
  std::ostringstream tsv;
  tsv << "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";
  const std::u32string& t = layer.text();
  int line_num = 1;
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size();) {
    if (text::is_space(t[i])) {
      if (t[i] == U'\n') ++line_num;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < t.size() && !text::is_space(t[end])) ++end;
    const Rect box = rects_for_span(layer, i, end).at(0);
    const auto [read_as, conf] = read(n++, text::to_utf8(t.substr(i, end - i)));
    // A word read as several (with blanks) shares the box out by characters.
    std::istringstream parts(read_as);
    const double per_char = box.width() * zoom / double(read_as.size());
    double left = box.x0 * zoom;
    for (std::string word; parts >> word;) {
      tsv << "5\t1\t1\t1\t" << line_num << "\t1\t" << int(left) << '\t' << int(box.y0 * zoom) << '\t'
          << int(per_char * word.size()) << '\t' << int(box.height() * zoom) << '\t' << conf << '\t' << word << '\n';
      left += per_char * (word.size() + 1);
    }
    i = end;
  }
  return tsv.str();
}

// An engine that reads the page as `tsv` says the first time, and nothing
// afterwards: the run's own reading of the input is the one under test, the
// output is read by the installed engine.
std::string first_reading_engine(const std::string& tsv) {
  return "here=$(dirname \"$0\")\n"
         "case \"$1\" in\n"
         "  --version) echo 'tesseract 5.3.0' ;;\n"
         "  --list-langs) printf 'List of available languages (1):\\nita\\n' ;;\n"
         "  *) cat > /dev/null\n"
         "     if [ -e \"$here/read\" ]; then printf 'level\\ttext\\tconf\\tblock_num\\tpar_num\\tline_num\\tleft\\ttop"
         "\\twidth\\theight\\n'; else touch \"$here/read\"; cat <<'EOF'\n" +
         tsv + "EOF\n     fi ;;\nesac";
}

std::string without_blanks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\n') out += c;
  return out;
}

TEST_F(WithTesseract, WhatTheScanShowsLeavesTheOutput) {
  const std::string MAIL = "mario.rossi@example.com";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Reading reading;            // of the input: none for the installed engine's
    std::vector<std::string> values;  // must be found, and gone from what a reader sees afterwards
  };
  const auto misread = [&](std::size_t at, std::string as) {
    return Reading([=](std::size_t n, const std::string& w) { return std::pair{n == at ? as : w, 90}; });
  };
  const Case cases[] = {
      {"a value read with low confidence, a comma after it; an e-mail read with low confidence",
       {"codice fiscale " + CF + ",", "mail " + MAIL},
       [&](std::size_t, const std::string& w) {
         return std::pair{w, w == CF + "," ? 25 : w == MAIL ? 30 : 95};
       },
       {CF, MAIL}},
      {"an occurrence read with a character more", {"codice fiscale " + CF, "ancora " + CF},
       misread(4, "RSSMRAS80A01H501U"), {CF}},
      {"an occurrence read with a character changed", {"codice fiscale " + CF, "ancora " + CF},
       misread(4, "RSSMRA80A01H5O1V"), {CF}},
      {"an e-mail read with a character changed", {"mail " + MAIL, "ancora " + MAIL},
       misread(3, "mario.rossi©example.com"), {MAIL}},
      {"an e-mail parted at its at sign", {"mail " + MAIL, "fine"},
       [&](std::size_t n, const std::string& w) { return std::pair{n == 1 ? "mario.rossi @example.com" : w, 90}; },
       {MAIL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::PageSpec page;
    page.width = 360;
    page.height = 40.0 * (c.lines.size() + 1);
    for (std::size_t i = 0; i < c.lines.size(); ++i) page.lines.push_back(line(24, 40 + 40.0 * i, c.lines[i], 16));
    const fixtures::DocSpec spec = fixtures::doc({page});
    const auto scan = fixtures::make_scanned_pdf(spec, 200);
    Bytes output;
    Report report;
    {
      fixtures::FakeTesseract engine(first_reading_engine(tsv_of_page(spec, c.reading)));
      std::tie(output, report) = anonymize_bytes(scan, ocr_config());
    }
    detail::reset_setup_for_testing();
    std::vector<std::string> found;
    for (const Finding& f : report.findings()) found.push_back(without_blanks(text::to_utf8(f.text())));
    const std::string seen = seen_in(output);
    for (const std::string& value : c.values) {
      EXPECT_NE(std::find(found.begin(), found.end(), value), found.end()) << value;
      EXPECT_EQ(seen.find(value), std::string::npos) << seen;
    }
  }
}

TEST_F(WithTesseract, TheCheckReadsValuesAsOcrMisreadsThem) {
  fixtures::PageSpec page;
  page.width = 360;
  page.height = 80;
  page.lines = {line(24, 40, "codice fiscale " + CF, 16)};
  const fixtures::DocSpec spec = fixtures::doc({page});
  const auto scan = fixtures::make_scanned_pdf(spec, 200);
  Report report;
  report.used_ocr = true;
  report.pages.push_back(PageReport{1, {Finding("CODICE_FISCALE", 15, 31, text::from_utf8(CF))}, 31});
  const auto read_as = [&](const std::string& as) {
    return tsv_of_page(spec, [=](std::size_t n, const std::string& w) { return std::pair{n == 2 ? as : w, 90}; });
  };
  const std::pair<std::string, bool> cases[] = {
      {"RSSMRAS80A01H501U", true}, {"RSSMRA8OAO1H5O1V", true}, {"RSSMRA80", false}};
  for (const auto& [as, leaks] : cases) {
    SCOPED_TRACE(as);
    fixtures::FakeTesseract engine(first_reading_engine(read_as(as)));
    EXPECT_EQ(verify(scan, report), leaks ? std::vector<std::string>{"CODICE_FISCALE: " + CF} : std::vector<std::string>{});
  }
}

// A typed page with a pasted picture of an identity card's tax code.
const fixtures::PageSpec TYPED = [] {
  fixtures::PageSpec page;
  page.width = 360;
  page.height = 200;
  page.lines = {line(24, 40, "Si allega copia del documento.", 14)};
  return page;
}();
const Rect PICTURE_AT{24, 80, 324, 140};
std::vector<unsigned char> typed_page_with_picture() {
  fixtures::PageSpec picture;
  picture.width = 300;
  picture.height = 60;
  picture.lines = {line(10, 38, "C.F. " + CF, 16)};
  return fixtures::make_pdf_with_picture(TYPED, picture, PICTURE_AT);
}

TEST_F(WithTesseract, PicturesOnATypedPageAreReadWithOcrAndNamedWithout) {
  const auto pdf = typed_page_with_picture();
  ASSERT_NE(without_blanks(seen_in(pdf)).find(CF), std::string::npos);

  const Report unread = analyze(pdf, Config{});
  EXPECT_TRUE(unread.findings().empty());
  EXPECT_FALSE(unread.used_ocr);
  EXPECT_EQ(unread.unread_image_pages, std::vector<int>{1});
  EXPECT_EQ(unread.to_dict()["pagine_immagini_non_lette"], nlohmann::ordered_json::array({1}));
  ASSERT_EQ(unread.notes.size(), 1u);
  EXPECT_EQ(unread.notes[0],
            "la pagina 1 contiene immagini che non sono state lette (nessun OCR): i dati personali che mostrano "
            "restano nel PDF. Attiva l'OCR (opzione 'PDF scansionato' / --ocr) per leggerle.");

  const auto [output, report] = anonymize_bytes(pdf, ocr_config());
  EXPECT_TRUE(report.used_ocr);
  EXPECT_TRUE(report.unread_image_pages.empty());
  ASSERT_EQ(report.findings().size(), 1u);
  EXPECT_EQ(text::to_utf8(report.findings()[0].text()), CF);
  EXPECT_EQ(without_blanks(seen_in(output)).find(CF), std::string::npos);
  EXPECT_NE(fixtures::all_text(output).find("Si allega copia del documento."), std::string::npos);

  // The check reads the pictures of a typed page again.
  Report claimed;
  claimed.pages.push_back(PageReport{1, {Finding("CODICE_FISCALE", 0, 16, text::from_utf8(CF))}, 16});
  EXPECT_TRUE(verify(pdf, claimed).empty());
  claimed.used_ocr = true;
  EXPECT_EQ(verify(pdf, claimed), std::vector<std::string>{"CODICE_FISCALE: " + CF});
}

TEST_F(WithTesseract, AScanOverItsOwnTextLayerGivesEachValueOnce) {
  // A "searchable" scan: the picture of the page drawn over its text.
  const fixtures::PageSpec page = deed_page("codice fiscale", CF);
  const auto pdf = fixtures::make_pdf_with_picture(page, page, Rect{0, 0, page.width, page.height});
  const auto [output, report] = anonymize_bytes(pdf, ocr_config());
  EXPECT_TRUE(report.used_ocr);
  ASSERT_EQ(report.findings().size(), 1u);
  EXPECT_EQ(text::to_utf8(report.findings()[0].text()), CF);
  EXPECT_EQ(seen_in(output).find(CF), std::string::npos);
  EXPECT_EQ(fixtures::all_text(output).find(CF), std::string::npos);
}

TEST_F(WithTesseract, ABilevelScanIsReadLikeAGreyOne) {
  const std::string IBAN = "IT60 X054 2811 1010 0000 0123 456";
  fixtures::PageSpec page;
  page.width = 360;
  page.height = 80;
  page.lines = {line(12, 30, "IBAN " + IBAN, 11, "Times-Roman"), line(12, 60, "codice fiscale " + CF, 11, "Times-Roman")};
  const auto scan = fixtures::make_scanned_pdf(fixtures::doc({page}), 300, fixtures::ScanColour::bilevel);
  const auto [output, report] = anonymize_bytes(scan, ocr_config());
  std::vector<std::string> found;
  for (const Finding& f : report.findings()) found.push_back(without_blanks(text::to_utf8(f.text())));
  EXPECT_EQ(found, (std::vector<std::string>{without_blanks(IBAN), CF}));
  const std::string seen = seen_in(output);
  EXPECT_EQ(seen.find(without_blanks(IBAN)), std::string::npos) << seen;
  EXPECT_EQ(seen.find(CF), std::string::npos) << seen;
}

// Tesseract knowing English only: the run recognises in English, but the check
// recognises in Italian, and fails.
TEST(OcrLanguage, TheCheckUsesTheDefaultLanguage) {
  const std::string tsv =
      "level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\twidth\\theight\\tconf\\ttext\\n"
      "5\\t1\\t1\\t1\\t1\\t1\\t100\\t300\\t900\\t60\\t95\\t" + CF + "\\n";
  fixtures::FakeTesseract english_only(
      "case \"$1\" in\n"
      "  --version) echo 'tesseract 5.3.0' ;;\n"
      "  --list-langs) printf 'List of available languages (1):\\neng\\n' ;;\n"
      "  *) cat > /dev/null; printf '" + tsv + "' ;;\n"
      "esac");
  const auto scan = fixtures::make_scanned_pdf(fixtures::doc({deed_page("codice fiscale", CF)}), 100);
  Config config = ocr_config();
  config.ocr_lang = "eng";

  const Report analysed = analyze(scan, config);
  ASSERT_EQ(analysed.findings().size(), 1u);
  EXPECT_TRUE(analysed.used_ocr);

  EXPECT_THROW(anonymize_bytes(scan, config), OcrUnavailable);
  fixtures::TempDir tmp;
  fixtures::write_bytes(tmp / "scansione.pdf", scan);
  EXPECT_THROW(anonymize(tmp / "scansione.pdf", tmp / "uscita.pdf", config), OcrUnavailable);
  EXPECT_FALSE(fs::exists(tmp / "uscita.pdf"));  // never verified: it goes as after a leak

  config.ocr_lang = DEFAULT_LANG;
  EXPECT_THROW(analyze(scan, config), OcrUnavailable);
}

}  // namespace
}  // namespace velatro
