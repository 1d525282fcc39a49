// Scanned pages in whole runs: which pages are recognised, redaction of a
// recognised page, and the check that recognises the output again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/pipeline_fixtures.hpp"
#include "support/scanned_pdf.hpp"
#include "velatro/ocr.hpp"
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
