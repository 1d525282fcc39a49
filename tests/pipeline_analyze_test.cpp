// The analysis pass: where page text comes from, which findings are kept,
// the checks before the first page, cancellation and progress.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/pipeline_fixtures.hpp"
#include "velatro/detectors.hpp"
#include "velatro/ocr.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/pipeline_detail.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

using fixtures::lines_pdf;

// (entity, text) of every finding of a page, in order.
using Found = std::vector<std::pair<std::string, std::string>>;

Found found_on(const PageReport& page) {
  Found out;
  for (const Finding& f : page.findings) out.emplace_back(f.entity(), text::to_utf8(f.text()));
  return out;
}

// Offset of `value` on line `line` of a page of `lines`, in the page text
// (each line followed by one line break).
std::size_t offset_of(const std::vector<std::string>& lines, std::size_t line, const std::string& value) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < line; ++i) offset += lines[i].size() + 1;
  const std::size_t at = lines[line].find(value);
  EXPECT_NE(at, std::string::npos) << value;
  return offset + at;
}

TEST(Analyze, EveryEntityTypeWithItsOffsetsAndAPageWithoutText) {
  const std::vector<std::string> lines = {
      "C.F. RSSMRA80A01H501U",      "P.IVA 01234567897",          "email mario.rossi@example.it",
      "cell. 347 123 4567",         "IBAN IT60X0542811101000000123456", "carta 4111 1111 1111 1111",
      "targa AB 123 CD",            "server 192.168.1.10",        "C.I. n. AX 1234567",
  };
  const Found expected = {
      {"CODICE_FISCALE", "RSSMRA80A01H501U"}, {"PARTITA_IVA", "01234567897"},
      {"EMAIL", "mario.rossi@example.it"},   {"TELEFONO", "347 123 4567"},
      {"IBAN", "IT60X0542811101000000123456"}, {"CARTA_PAGAMENTO", "4111 1111 1111 1111"},
      {"TARGA", "AB 123 CD"},                {"IP", "192.168.1.10"},
      {"DOCUMENTO_IDENTITA", "AX 1234567"},
  };
  const Report report = analyze(lines_pdf({{}, lines}));

  ASSERT_EQ(report.pages.size(), 2u);
  EXPECT_EQ(report.pages[0].number, 1);
  EXPECT_EQ(report.pages[0].chars, 0u);
  EXPECT_TRUE(report.pages[0].findings.empty());

  const PageReport& page = report.pages[1];
  EXPECT_EQ(page.number, 2);
  std::size_t chars = 0;
  for (const std::string& l : lines) chars += l.size() + 1;
  EXPECT_EQ(page.chars, chars);
  EXPECT_EQ(found_on(page), expected);
  for (std::size_t i = 0; i < page.findings.size(); ++i) {
    const Finding& f = page.findings[i];
    const std::size_t start = offset_of(lines, i, text::to_utf8(f.text()));
    EXPECT_EQ(f.start(), start) << f.entity();
    EXPECT_EQ(f.end(), start + f.text().size()) << f.entity();
  }
  EXPECT_FALSE(report.used_ocr);
  EXPECT_FALSE(report.output_path);
  EXPECT_TRUE(report.leaked.empty());
}

// A text layer is read as written: what only an OCR confusion would make a
// value ("8O" for "80") is no value there, nor is a word of sixteen letters.
TEST(Analyze, OcrReadingsOfValuesOnlyInRecognisedText) {
  const Report report = analyze(lines_pdf({{"C.F. RSSMRA8OA01H501U", "alternativamente",
                                            "carta 4111 1111 1111 111l", "C.F. RSSMRA80A01H501U"}}));
  ASSERT_EQ(report.pages.size(), 1u);
  EXPECT_EQ(found_on(report.pages[0]), (Found{{"CODICE_FISCALE", "RSSMRA80A01H501U"}}));
}

TEST(Analyze, TypeScoreAndExclusionFilters) {
  const std::vector<std::string> lines = {
      "C.F. RSSMRA80A01H501U",
      "IBAN IT60 X054 2811 1010 0000 0123 456",
      "targa AB 123 CD",              // score 0.7
      "server 192.168.1.10",          // score 0.8
      "pec RSSMRA80A01H501U@pec.it",  // the address holds a tax code, which loses the overlap
      "di nuovo RSSMRA80A01H501U",
  };
  const std::string iban = "IT60 X054 2811 1010 0000 0123 456", pec = "RSSMRA80A01H501U@pec.it";
  const std::size_t cf1 = offset_of(lines, 0, "RSSMRA80A01H501U");
  const std::size_t pec_at = offset_of(lines, 4, pec);
  const std::pair<std::string, std::string> CF{"CODICE_FISCALE", "RSSMRA80A01H501U"}, IBAN{"IBAN", iban},
      TARGA{"TARGA", "AB 123 CD"}, IP{"IP", "192.168.1.10"}, EMAIL{"EMAIL", pec};
  using Set = std::set<std::string>;
  using Triples = std::set<std::tuple<int, std::size_t, std::size_t>>;

  struct Case {
    const char* name;
    std::optional<Set> entities;
    double min_score;
    Triples exclude;
    Found expected;
  };
  const Case cases[] = {
      {"no filter", std::nullopt, 0.0, {}, {CF, IBAN, TARGA, IP, EMAIL, CF}},
      {"two types", Set{"IBAN", "IP"}, 0.0, {}, {IBAN, IP}},
      {"a type that lost the overlap comes not back", Set{"CODICE_FISCALE"}, 0.0, {}, {CF, CF}},
      {"empty type set keeps nothing", Set{}, 0.0, {}, {}},
      {"types compared exactly", Set{"iban", "IBAN "}, 0.0, {}, {}},
      {"minimum score", std::nullopt, 0.75, {}, {CF, IBAN, IP, EMAIL, CF}},
      {"minimum score equal to a score keeps it", std::nullopt, 0.7, {}, {CF, IBAN, TARGA, IP, EMAIL, CF}},
      {"exclusion drops that occurrence only", std::nullopt, 0.0, {{1, cf1, cf1 + 16}},
       {IBAN, TARGA, IP, EMAIL, CF}},
      {"exclusion one code point off", std::nullopt, 0.0, {{1, cf1 + 1, cf1 + 16}, {1, cf1, cf1 + 17}},
       {CF, IBAN, TARGA, IP, EMAIL, CF}},
      {"exclusion on another page", std::nullopt, 0.0, {{2, cf1, cf1 + 16}}, {CF, IBAN, TARGA, IP, EMAIL, CF}},
      {"excluded winner gives nothing back", std::nullopt, 0.0, {{1, pec_at, pec_at + pec.size()}},
       {CF, IBAN, TARGA, IP, CF}},
  };
  // The address does hold a tax code of its own.
  ASSERT_FALSE(detect_all(text::from_utf8(pec), DetectorList{default_detectors()[0]}).empty());
  const auto pdf = lines_pdf({lines});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.entities = c.entities;
    config.min_score = c.min_score;
    config.exclude = c.exclude;
    const Report report = analyze(pdf, config);
    ASSERT_EQ(report.pages.size(), 1u);
    EXPECT_EQ(found_on(report.pages[0]), c.expected);
    EXPECT_GT(report.pages[0].chars, 0u);
  }
}

TEST(Analyze, WithoutConfigMeansDefaults) {
  const Config config;
  EXPECT_EQ(config.mode, "blackbox");
  EXPECT_EQ(config.min_score, 0.0);
  EXPECT_FALSE(config.entities);
  EXPECT_FALSE(config.use_ner);
  EXPECT_EQ(config.ner_model, DEFAULT_MODEL);
  EXPECT_FALSE(config.ner_include_places);
  EXPECT_TRUE(config.exclude.empty());
  EXPECT_FALSE(config.use_ocr);
  EXPECT_EQ(config.ocr_lang, DEFAULT_LANG);
  EXPECT_EQ(config.ocr_dpi, DEFAULT_DPI);
  EXPECT_FALSE(config.cancel_check);
  EXPECT_FALSE(config.progress);

  const auto pdf = lines_pdf({{"targa AB 123 CD", "C.F. RSSMRA80A01H501U"}});
  EXPECT_EQ(analyze(pdf).to_dict(), analyze(pdf, Config{}).to_dict());
}

TEST(Analyze, SourceNames) {
  fixtures::TempDir tmp;
  fixtures::write_bytes(tmp / "atto.pdf", lines_pdf({{"C.F. RSSMRA80A01H501U"}}));
  fixtures::ScopedCurrentDir here(tmp.path());

  EXPECT_EQ(analyze(std::filesystem::path("atto.pdf")).input_path, "atto.pdf");
  EXPECT_EQ(analyze(std::filesystem::path("./atto.pdf")).input_path, "./atto.pdf");
  EXPECT_EQ(analyze((tmp / "atto.pdf")).input_path, (tmp / "atto.pdf").string());

  const Report from_bytes = analyze(fixtures::read_bytes(tmp / "atto.pdf"));
  EXPECT_EQ(from_bytes.input_path, "<memoria>");
  const auto json = from_bytes.to_dict();
  EXPECT_EQ(json["input"], "<memoria>");
  EXPECT_TRUE(json["output"].is_null());
  EXPECT_EQ(json["totale_entita"], 1);
}

TEST(Analyze, NoTextAnywhere) {
  int cancel_calls = 0;
  Config cancelling;
  cancelling.cancel_check = [&] {
    ++cancel_calls;
    return true;
  };
  const std::string message =
      "nessun testo estraibile: il PDF sembra una scansione. Attiva l'OCR (opzione 'PDF scansionato' / --ocr) "
      "per elaborarlo.";
  struct Case {
    const char* name;
    std::vector<unsigned char> pdf;
  };
  fixtures::PageSpec blanks;
  blanks.lines.push_back(fixtures::line(72, 100, "     "));
  fixtures::PageSpec image_only;
  image_only.images.push_back({Rect{72, 72, 272, 272}});
  const Case cases[] = {
      {"empty pages", lines_pdf({{}, {}})},
      {"blanks only", fixtures::make_pdf(fixtures::doc({blanks}))},
      {"image only", fixtures::make_pdf(fixtures::doc({image_only}))},
      {"no pages", lines_pdf({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      analyze(c.pdf, cancelling);
      ADD_FAILURE() << "no error";
    } catch (const NoExtractableText& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  EXPECT_EQ(cancel_calls, 0);  // the document check comes before any page
}

TEST(Analyze, OcrReadinessIsCheckedWhenOcrIsOnEvenIfEveryPageHasText) {
  fixtures::FakeTesseract broken("exit 1");
  Config config;
  config.use_ocr = true;
  int cancel_calls = 0;
  config.cancel_check = [&] {
    ++cancel_calls;
    return true;
  };
  EXPECT_THROW(analyze(lines_pdf({{"C.F. RSSMRA80A01H501U"}}), config), OcrUnavailable);
  EXPECT_THROW(analyze(lines_pdf({}), config), OcrUnavailable);
  EXPECT_EQ(cancel_calls, 0);
}

TEST(Analyze, DocumentWithoutPagesAndOcrReady) {
  // An engine that runs and lists no languages counts as ready.
  fixtures::FakeTesseract ready("case \"$1\" in --version) echo 'tesseract 5.3.0';; --list-langs) echo 'List of available languages (0):';; *) exit 1;; esac");
  Config config;
  config.use_ocr = true;
  int cancel_calls = 0;
  config.cancel_check = [&] {
    ++cancel_calls;
    return true;
  };
  const Report report = analyze(lines_pdf({}), config);
  EXPECT_TRUE(report.pages.empty());
  EXPECT_FALSE(report.used_ocr);
  EXPECT_EQ(cancel_calls, 0);
}

TEST(Analyze, CancellationAndProgressAtTheStartOfEveryPage) {
  const auto pdf = lines_pdf({{"C.F. RSSMRA80A01H501U"}, {"vuota"}, {"targa AB 123 CD"}});
  struct Case {
    const char* name;
    int cancel_on_call;  // 1-based; 0: never
    int progress_calls;
  };
  const Case cases[] = {
      {"cancelled at the first page", 1, 0},
      {"cancelled at the third page", 3, 2},
      {"not cancelled", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<std::tuple<Pass, int, int>> progress;
    Config config;
    config.cancel_check = [&] { return ++calls == c.cancel_on_call; };
    config.progress = [&](Pass pass, int page, int pages) { progress.emplace_back(pass, page, pages); };
    try {
      const Report report = analyze(pdf, config);
      EXPECT_EQ(c.cancel_on_call, 0);
      EXPECT_EQ(report.pages.size(), 3u);
      EXPECT_EQ(calls, 3);
    } catch (const Cancelled& e) {
      EXPECT_NE(c.cancel_on_call, 0);
      EXPECT_STREQ(e.what(), "operazione interrotta");
      EXPECT_EQ(calls, c.cancel_on_call);
    }
    ASSERT_EQ(int(progress.size()), c.progress_calls);
    for (int i = 0; i < c.progress_calls; ++i)
      EXPECT_EQ(progress[std::size_t(i)], std::make_tuple(Pass::analysis, i + 1, 3));
  }
}

TEST(Analyze, ChangesNothing) {
  fixtures::TempDir tmp;
  const auto pdf = lines_pdf({{"C.F. RSSMRA80A01H501U"}});
  fixtures::write_bytes(tmp / "atto.pdf", pdf);
  const auto time = std::filesystem::last_write_time(tmp / "atto.pdf");
  analyze(tmp / "atto.pdf");
  EXPECT_EQ(fixtures::read_bytes(tmp / "atto.pdf"), pdf);
  EXPECT_EQ(std::filesystem::last_write_time(tmp / "atto.pdf"), time);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace velatro
