#include "velatro/ocr.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/pipeline_fixtures.hpp"
#include "support/pdf_fixtures.hpp"
#include "support/scanned_pdf.hpp"
#include "velatro/mupdf.hpp"
#include "velatro/pdftext.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

namespace fs = std::filesystem;

// ---- helpers ---------------------------------------------------------------

using fixtures::TempDir;

void write_file(const fs::path& path, const std::string& content, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::string> env(const char* name) {
  const char* value = ::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// Every test starts from a forgotten engine setup and gets back the variables
// that locate the engine as they were.
class OcrEnv : public testing::Test {
 protected:
  static constexpr const char* VARIABLES[] = {"VELATRO_TESSERACT", "TESSERACT_CMD", "TESSDATA_PREFIX",
                                              "PATH", "OMP_THREAD_LIMIT"};
  void SetUp() override {
    for (const char* name : VARIABLES) saved_[name] = env(name);
    ::unsetenv("VELATRO_TESSERACT");
    ::unsetenv("TESSERACT_CMD");
    detail::reset_setup_for_testing();
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) set_env(name.c_str(), value);
    detail::reset_setup_for_testing();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// ---- reading Tesseract's TSV -------------------------------------------------

const char* const TSV_HEADER =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";

struct Word {
  int block, par, line;
  std::string conf;
  std::string text;
  int left = 100, top = 200, width = 50, height = 40;
};

// Tesseract's rows for the given words, with the page, block, paragraph and
// line rows (conf -1, no text) that it writes before them.
std::string tsv_of(const std::vector<Word>& words) {
  std::ostringstream out;
  out << TSV_HEADER << "1\t1\t0\t0\t0\t0\t0\t0\t2480\t3508\t-1\t\n";
  int word_num = 0;
  std::optional<std::tuple<int, int, int>> line;
  for (const auto& w : words) {
    if (line != std::tuple{w.block, w.par, w.line}) {
      line = std::tuple{w.block, w.par, w.line};
      out << "4\t1\t" << w.block << '\t' << w.par << '\t' << w.line << "\t0\t90\t190\t900\t60\t-1\t\n";
      word_num = 0;
    }
    out << "5\t1\t" << w.block << '\t' << w.par << '\t' << w.line << '\t' << ++word_num << '\t' << w.left
        << '\t' << w.top << '\t' << w.width << '\t' << w.height << '\t' << w.conf << '\t' << w.text << '\n';
  }
  return out.str();
}

PageText page_text_of(const std::string& tsv, double zoom = 1.0) {
  return detail::page_text_from_rows(0, detail::parse_tsv(tsv), zoom, MIN_WORD_CONF);
}

// The page text that Tesseract's `words` make is `expected`, and every
// character but the separators carries a box.
void expect_page_text(const std::vector<Word>& words, const std::string& expected) {
  const auto page = page_text_of(tsv_of(words));
  EXPECT_EQ(text::to_utf8(page.text()), expected);
  ASSERT_EQ(page.rects().size(), page.text().size());
  for (std::size_t i = 0; i < page.text().size(); ++i) {
    const bool separator = page.text()[i] == U' ' || page.text()[i] == U'\n';
    EXPECT_EQ(page.rects()[i].has_value(), !separator) << "at " << i;
  }
}

TEST(OcrPageText, WordsSeparatorsAndConfidence) {
  struct Case {
    const char* name;
    std::vector<Word> words;
    std::string expected;
  };
  const Case cases[] = {
      {"confidence exactly at the minimum is taken", {{1, 1, 1, "40", "Mario"}}, "Mario"},
      {"confidence just below the minimum drops out", {{1, 1, 1, "96.5", "Mario"}, {1, 1, 1, "39.9", "Rossi"}},
       "Mario"},
      {"a word shaped like a value is taken down to half the minimum",
       {{1, 1, 1, "90", "C.F."}, {1, 1, 1, "39.6", "PNVVSTB4RB1Z900C"}, {1, 1, 1, "20", "IT60X0542811101"}},
       "C.F. PNVVSTB4RB1Z900C IT60X0542811101"},
      {"below half the minimum, or not shaped like a value, it drops out",
       {{1, 1, 1, "90", "C.F."}, {1, 1, 1, "19.9", "PNVVSTB4RB1Z900C"}, {1, 1, 1, "30", "Rossimariano"},
        {1, 1, 1, "30", "IT60-X054-2811"}},
       "C.F."},
      {"confidence that is not a number drops out",
       {{1, 1, 1, "abc", "uno"}, {1, 1, 1, "", "due"}, {1, 1, 1, "nan", "tre"}, {1, 1, 1, "91", "quattro"}},
       "quattro"},
      {"two words of one line are joined by one blank", {{1, 1, 1, "90", "Mario"}, {1, 1, 1, "90", "Rossi"}},
       "Mario Rossi"},
      {"consecutive lines are joined by one line break", {{1, 1, 1, "90", "Mario"}, {1, 1, 2, "90", "Rossi"}},
       "Mario\nRossi"},
      {"a new paragraph gives one line break", {{1, 1, 1, "90", "Mario"}, {1, 2, 1, "90", "Rossi"}},
       "Mario\nRossi"},
      {"a new block gives one line break", {{1, 1, 1, "90", "Mario"}, {2, 1, 1, "90", "Rossi"}},
       "Mario\nRossi"},
      {"a line of low-confidence words leaves no empty line",
       {{1, 1, 1, "90", "uno"}, {1, 1, 2, "10", "due"}, {1, 1, 2, "20", "bis"}, {1, 1, 3, "90", "tre"}},
       "uno\ntre"},
      {"keys are compared with the previous taken word only",
       {{1, 1, 1, "90", "uno"}, {1, 1, 2, "10", "due"}, {1, 1, 1, "90", "tre"}}, "uno tre"},
      {"Tesseract's order is kept, not sorted", {{1, 1, 2, "90", "secondo"}, {1, 1, 1, "90", "primo"}},
       "secondo\nprimo"},
      {"words are stripped; blank words drop out",
       {{1, 1, 1, "90", " Mario "}, {1, 1, 1, "90", "   "}, {1, 1, 1, "90", "Rossi"}}, "Mario Rossi"},
      {"characters, not bytes", {{1, 1, 1, "90", "città"}, {1, 1, 1, "90", "perché"}}, "città perché"},
      {"nothing recognised", {}, ""},
      {"nothing above the minimum", {{1, 1, 1, "12", "rumore"}, {1, 1, 2, "0", "x"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_page_text(c.words, c.expected);
  }
}

TEST(OcrPageText, EveryWordIsReadWhateverItsConfidence) {
  // What the run and its check read: a value that Tesseract is unsure of is
  // still a value on the page.
  const auto rows = detail::parse_tsv(tsv_of({{1, 1, 1, "91", "C.F."},
                                              {1, 1, 1, "22", "RSSMRA80A01H501U,"},
                                              {1, 1, 2, "0", "mario.rossi@example.com"},
                                              {1, 1, 2, "nan", "fine"}}));
  EXPECT_EQ(text::to_utf8(detail::page_text_from_rows(0, rows, 1.0, EVERY_WORD).text()),
            "C.F. RSSMRA80A01H501U,\nmario.rossi@example.com fine");
}

TEST(OcrPageText, AnEmailPartedAtItsAtSignIsOneWord) {
  const std::pair<std::vector<Word>, std::string> cases[] = {
      {{{1, 1, 1, "90", "a"}, {1, 1, 1, "90", "mario.rossi"}, {1, 1, 1, "90", "@example.com"}},
       "a mario.rossi@example.com"},
      {{{1, 1, 1, "90", "studio3"}, {1, 1, 1, "90", "@"}, {1, 1, 1, "90", "pec.it;"}}, "studio3@pec.it;"},
      {{{1, 1, 1, "90", "studio3@"}, {1, 1, 1, "90", "pec.it"}}, "studio3@pec.it"},
      // Lines are not joined.
      {{{1, 1, 1, "90", "studio3"}, {1, 1, 2, "90", "@pec.it"}}, "studio3\n@pec.it"},
  };
  for (const auto& [words, expected] : cases) expect_page_text(words, expected);
}

TEST(OcrVariants, OccurrencesAsOcrMisreadsThem) {
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* name;
    std::u32string text, value;
    Spans expected;
  };
  const Case cases[] = {
      {"as found", U"cf RSSMRA80A01H501U, nato", U"RSSMRA80A01H501U", {{3, 19}}},
      {"letter case and blanks do not count", U"cf rssmra80a01 h501u", U"RSSMRA80A01H501U", {{3, 20}}},
      {"characters OCR takes for one another", U"cf R5SMRA8OAO1H5O1U.", U"RSSMRA80A01H501U", {{3, 19}}},
      {"the confusions of tax codes", U"cf RSSMRABDAD1HSD1U", U"RSSMRA80A01H501U", {{3, 19}}},
      {"one character more", U"cf RSSMRAS80A01H501U fine", U"RSSMRA80A01H501U", {{3, 20}}},
      {"one character fewer", U"cf RSSMRA0A01H501U fine", U"RSSMRA80A01H501U", {{3, 18}}},
      {"one character changed", U"scrivere a mario.rossi©example.com oggi", U"mario.rossi@example.com",
       {{11, 34}}},
      {"a value wrapped over two lines", U"IBAN IT60 X054\n2811 1010 0000 0123 456", U"IT60X0542811101000000123456",
       {{5, 38}}},
      {"a long value: two characters more, fewer or changed", U"cf BRIMRAS50A01L219Z, nato", U"BRTMRA50A01L219Z",
       {{3, 20}}},
      {"a shorter one: two characters changed are another value", U"tel. 347 218 6699", U"347 218 6630", {}},
      {"three characters changed are another value", U"cf RSSMRA80A01H7X2X", U"RSSMRA80A01H501U", {}},
      {"three characters more are another value", U"cf RSSMRA80A01H501UXYZ", U"RSSMRA80A01H501U", {}},
      {"inside a longer word", U"codRSSMRA80A01H501U", U"RSSMRA80A01H501U", {}},
      {"a word before the value is no part of it", U"nato RSSMRA80A01H501 U", U"RSSMRA80A01H501U", {{5, 22}}},
      {"every occurrence, left to right", U"a RSSMRA80A01H501U b RSSMRA8OA01H5011U", U"RSSMRA80A01H501U",
       {{2, 18}, {21, 38}}},
      {"a short value: confusions only", U"Rossl Rosi Rossa", U"Rossi", {{0, 5}}},
      {"too short to look for", U"ab ab", U"ab", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ocr_variant_spans(c.text, c.value), c.expected);
  }
}

TEST(OcrPageText, TableCellsThatWrapAreReadCellByCell) {
  // Words 14 pixels high on lines 25 pixels apart; a cell gap of 100 pixels,
  // a blank of 8.
  const auto at = [](int line, int left, const char* text) {
    const int width = int(std::string(text).size()) * 10;
    return Word{1, line, 1, "90", text, left, 200 + 25 * (line - 1), width, 14};
  };
  struct Case {
    const char* name;
    std::vector<Word> words;
    std::string expected;
  };
  const Case cases[] = {
      {"an IBAN wrapping in its cell is read on before the next cell",
       {at(1, 100, "1"), at(1, 200, "IT53"), at(1, 248, "T048"), at(1, 500, "mail@pec.it"), at(2, 200, "3339"),
        at(2, 248, "3072")},
       "1\nIT53 T048\n3339 3072\nmail@pec.it"},
      {"two cells of one row wrapping, each read on in turn",
       {at(1, 100, "1"), at(1, 200, "IT53"), at(1, 500, "laura@postacertific"), at(2, 200, "3339"),
        at(2, 500, "ata.gov.it")},
       "1\nIT53\n3339\nlaura@postacertific\nata.gov.it"},
      {"a cell of three lines", {at(1, 100, "1"), at(1, 200, "IT53"), at(1, 500, "x"), at(2, 200, "3339"),
                                  at(3, 200, "134")},
       "1\nIT53\n3339\n134\nx"},
      {"the next row's cell below a cell's second line, after the padding between rows",
       {at(1, 100, "1"), at(1, 200, "paolo@notari"), at(1, 500, "Roma"), at(2, 200, "ato.it"),
        Word{1, 3, 1, "90", "giulia@pec.it", 200, 265, 130, 14}, Word{1, 3, 1, "90", "Parma", 500, 265, 50, 14}},
       "1\npaolo@notari\nato.it\nRoma\ngiulia@pec.it\nParma"},
      {"the next row of a table is not a cell's second line",
       {at(1, 100, "1"), at(1, 200, "Rossi"), at(2, 100, "2"), at(2, 200, "Bruno")}, "1 Rossi\n2 Bruno"},
      {"running text with a wide gap keeps its lines",
       {at(1, 100, "uno"), at(1, 300, "due"), at(2, 100, "tre"), at(2, 140, "quattro")}, "uno due\ntre quattro"},
      {"a line further down is not the next line of a cell",
       {at(1, 100, "1"), at(1, 200, "IT53"), at(1, 500, "x"), at(3, 200, "3339")}, "1 IT53 x\n3339"},
      {"a line starting elsewhere than a word of the cell",
       {at(1, 100, "1"), at(1, 200, "IT53"), at(1, 500, "x"), at(2, 230, "3339")}, "1 IT53 x\n3339"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_page_text(c.words, c.expected);
  }
}

TEST(OcrPageText, EveryCharacterCarriesTheWordBoxWithAMargin) {
  const double zoom = DEFAULT_DPI / 72.0;
  Word word{1, 1, 1, "88", "Rossi"};
  word.left = 300;
  word.top = 600;
  word.width = 250;
  word.height = 100;
  Word next{1, 1, 1, "88", "Via"};
  next.left = 600;
  const auto page = detail::page_text_from_rows(7, detail::parse_tsv(tsv_of({word, next})), zoom,
                                                MIN_WORD_CONF);

  EXPECT_EQ(page.number(), 7);
  ASSERT_EQ(page.text(), U"Rossi Via");
  const Rect expected{300 / zoom - 1.5, 600 / zoom - 1.5, 550 / zoom + 1.5, 700 / zoom + 1.5};
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(page.rects()[i]);
    EXPECT_DOUBLE_EQ(page.rects()[i]->x0, expected.x0);
    EXPECT_DOUBLE_EQ(page.rects()[i]->y0, expected.y0);
    EXPECT_DOUBLE_EQ(page.rects()[i]->x1, expected.x1);
    EXPECT_DOUBLE_EQ(page.rects()[i]->y1, expected.y1);
  }
  EXPECT_DOUBLE_EQ(page.rects()[0]->width(), 250 / zoom + 3);
  EXPECT_DOUBLE_EQ(page.rects()[0]->height(), 100 / zoom + 3);
  EXPECT_FALSE(page.rects()[5]);
  EXPECT_DOUBLE_EQ(page.rects()[6]->x0, 600 / zoom - 1.5);
}

TEST(OcrPageText, ConfidenceValues) {
  const std::pair<const char*, double> cases[] = {
      {"96.797844", 96.797844}, {"40", 40.0},  {"-1", -1.0},  {" 42 ", 42.0}, {"1e1", 10.0},
      {"abc", -1.0},            {"", -1.0},    {"nan", -1.0}, {"12abc", -1.0}, {"4 0", -1.0},
  };
  for (const auto& [value, expected] : cases) EXPECT_DOUBLE_EQ(detail::parse_conf(value), expected) << value;
}

TEST(OcrPageText, TsvLayout) {
  // Columns are found by name; Windows line ends and a missing empty text
  // field are read; a final line without a line break counts.
  const auto rows = detail::parse_tsv(
      "text\tconf\tleft\ttop\twidth\theight\tblock_num\tpar_num\tline_num\r\n"
      "\t-1\t0\t0\t10\t10\t0\t0\t0\r\n"
      "Mario\t91.5\t1\t2\t3\t4\t5\t6\t7\r\n"
      "\t-1\t0\t0\t0\t0\t1\t1\t1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].text, "Mario");
  EXPECT_DOUBLE_EQ(rows[1].conf, 91.5);
  EXPECT_EQ((std::vector<int>{rows[1].left, rows[1].top, rows[1].width, rows[1].height, rows[1].block_num,
                              rows[1].par_num, rows[1].line_num}),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(rows[2].text, "");

  EXPECT_TRUE(detail::parse_tsv("").empty());
  EXPECT_TRUE(detail::parse_tsv("\n\n").empty());
  EXPECT_TRUE(detail::parse_tsv(TSV_HEADER).empty());
}

TEST(OcrPageText, UnreadableTsvIsATesseractError) {
  const std::pair<std::string, const char*> cases[] = {
      {"level\ttext\n5\tMario\n", "risultato di Tesseract non leggibile (manca la colonna 'conf')"},
      {std::string(TSV_HEADER) + "5\t1\t1\t1\t1\t1\tx\t2\t3\t4\t90\tMario\n",
       "risultato di Tesseract non leggibile (riga 2)"},
      {std::string(TSV_HEADER) + "5\t1\t1\t1\t1\t1\t1\t2\n", "risultato di Tesseract non leggibile (riga 2)"},
  };
  for (const auto& [tsv, message] : cases) {
    try {
      detail::parse_tsv(tsv);
      ADD_FAILURE() << "no error for " << tsv;
    } catch (const TesseractError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(OcrEngineAnswers, Version) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"tesseract 5.3.0\n leptonica-1.82.0\n  libgif 5.2.1\n", "5.3.0"},
      {"tesseract v5.3.0.20221214\n", "5.3.0.20221214"},
      {"\ntesseract 4.1.1\r\n", "4.1.1"},
      {"", std::nullopt},
      {"tesseract\n", std::nullopt},
      {"sh: tesseract: command not found\n", std::nullopt},
      {"Usage: something 12\n", std::nullopt},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(detail::parse_version(output), expected) << output;
}

TEST(OcrEngineAnswers, LanguageList) {
  using List = std::vector<std::string>;
  const std::pair<const char*, List> cases[] = {
      {"List of available languages in \"/usr/share/tesseract-ocr/5/tessdata/\" (3):\neng\nita\nosd\n",
       {"eng", "ita", "osd"}},
      {"List of available languages in \"C:\\tesseract\\tessdata/\" (2):\r\neng\r\nita\r\n", {"eng", "ita"}},
      {"List of available languages in \"/x/\" (0):\n", {}},
      {"", {}},
      {"ita\n\n  script/Latin  \n", {"ita", "script/Latin"}},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(detail::parse_language_list(output), expected) << output;
}

// ---- locating the engine -----------------------------------------------------

using LocateTest = OcrEnv;

TEST_F(LocateTest, CandidatesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::optional<std::string> velatro_tesseract;  // relative to the test folder, "" = set but empty
    std::optional<std::string> tesseract_cmd;
    std::vector<std::string> roots;
    std::optional<std::string> expected;           // none: the tesseract of PATH
  };
  const Case cases[] = {
      {"VELATRO_TESSERACT comes first",
       {"vt/tesseract", "cmd/tesseract", "r/tesseract/tesseract"}, {}, "vt/tesseract", "cmd/tesseract", {"r"},
       "vt/tesseract"},
      {"TESSERACT_CMD when VELATRO_TESSERACT is unset",
       {"cmd/tesseract", "r/tesseract/tesseract"}, {}, std::nullopt, "cmd/tesseract", {"r"}, "cmd/tesseract"},
      {"TESSERACT_CMD when VELATRO_TESSERACT is empty",
       {"cmd/tesseract", "r/tesseract/tesseract"}, {}, "", "cmd/tesseract", {"r"}, "cmd/tesseract"},
      {"a missing VELATRO_TESSERACT does not open the way to TESSERACT_CMD",
       {"cmd/tesseract", "r/tesseract/tesseract"}, {}, "missing/tesseract", "cmd/tesseract", {"r"},
       "r/tesseract/tesseract"},
      {"a missing VELATRO_TESSERACT and no bundled engine leave PATH",
       {"cmd/tesseract"}, {}, "missing/tesseract", "cmd/tesseract", {"r"}, std::nullopt},
      {"empty variables are ignored", {"r/tesseract/tesseract"}, {}, "", "", {"r"}, "r/tesseract/tesseract"},
      {"within a root tesseract/tesseract.exe comes first",
       {"r/tesseract/tesseract.exe", "r/tesseract/tesseract", "r/Tesseract-OCR/tesseract.exe"}, {},
       std::nullopt, std::nullopt, {"r"}, "r/tesseract/tesseract.exe"},
      {"then tesseract/tesseract",
       {"r/tesseract/tesseract", "r/Tesseract-OCR/tesseract.exe"}, {}, std::nullopt, std::nullopt, {"r"},
       "r/tesseract/tesseract"},
      {"then Tesseract-OCR/tesseract.exe",
       {"r/Tesseract-OCR/tesseract.exe"}, {}, std::nullopt, std::nullopt, {"r"}, "r/Tesseract-OCR/tesseract.exe"},
      {"roots are searched in order before names",
       {"a/Tesseract-OCR/tesseract.exe", "b/tesseract/tesseract.exe"}, {}, std::nullopt, std::nullopt,
       {"a", "b"}, "a/Tesseract-OCR/tesseract.exe"},
      {"a folder is not an engine",
       {"r/Tesseract-OCR/tesseract.exe"}, {"r/tesseract/tesseract", "vt/tesseract"}, "vt/tesseract",
       std::nullopt, {"r"}, "r/Tesseract-OCR/tesseract.exe"},
      {"nothing anywhere leaves PATH", {}, {"r/tesseract"}, std::nullopt, std::nullopt, {"r"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const auto& f : c.files) write_file(tmp / f, "#!/bin/sh\n", true);
    for (const auto& d : c.dirs) fs::create_directories(tmp / d);
    const auto in_tmp = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
      if (!v || v->empty()) return v;
      return (tmp / *v).string();
    };
    set_env("VELATRO_TESSERACT", in_tmp(c.velatro_tesseract));
    set_env("TESSERACT_CMD", in_tmp(c.tesseract_cmd));
    std::vector<fs::path> roots;
    for (const auto& r : c.roots) roots.push_back(tmp / r);

    const auto found = detail::configure_tesseract(roots);
    if (c.expected)
      EXPECT_EQ(found, tmp / *c.expected);
    else
      EXPECT_EQ(found, std::nullopt);
  }
}

TEST_F(LocateTest, LinksAreFollowed) {
  TempDir tmp;
  write_file(tmp / "real/tesseract", "#!/bin/sh\n", true);
  fs::create_directories(tmp / "a/tesseract");
  fs::create_symlink(tmp / "real/nothing-here", tmp / "a/tesseract/tesseract.exe");  // dangling
  fs::create_symlink(tmp / "real/tesseract", tmp / "a/tesseract/tesseract");
  EXPECT_EQ(detail::configure_tesseract({tmp / "a"}), tmp / "a/tesseract/tesseract");
}

TEST_F(LocateTest, TessdataPrefix) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::optional<std::string> velatro_tesseract;
    std::optional<std::string> preset;    // TESSDATA_PREFIX before the setup
    std::optional<std::string> expected;  // relative to the test folder unless absolute
  };
  const Case cases[] = {
      {"set next to a bundled engine", {"r/tesseract/tesseract"}, {"r/tesseract/tessdata"}, std::nullopt,
       std::nullopt, "r/tesseract/tessdata"},
      {"set next to the engine of VELATRO_TESSERACT", {"vt/tesseract"}, {"vt/tessdata"}, "vt/tesseract",
       std::nullopt, "vt/tessdata"},
      {"left alone when already set", {"r/tesseract/tesseract"}, {"r/tesseract/tessdata"}, std::nullopt,
       "/gia/impostato", "/gia/impostato"},
      {"not set without a tessdata folder", {"r/tesseract/tesseract"}, {}, std::nullopt, std::nullopt,
       std::nullopt},
      {"the first engine ends the search even without tessdata",
       {"r/tesseract/tesseract", "s/tesseract/tesseract"}, {"s/tesseract/tessdata"}, std::nullopt, std::nullopt,
       std::nullopt},
      {"not set when the engine comes from PATH", {}, {"r/tessdata", "r/tesseract/tessdata"}, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const auto& f : c.files) write_file(tmp / f, "#!/bin/sh\n", true);
    for (const auto& d : c.dirs) fs::create_directories(tmp / d);
    set_env("VELATRO_TESSERACT", c.velatro_tesseract ? std::optional((tmp / *c.velatro_tesseract).string())
                                                      : std::nullopt);
    set_env("TESSDATA_PREFIX", c.preset);

    detail::configure_tesseract({tmp / "r", tmp / "s"});
    std::optional<std::string> expected = c.expected;
    if (expected && !fs::path(*expected).is_absolute()) expected = (tmp / *expected).string();
    EXPECT_EQ(env("TESSDATA_PREFIX"), expected);
  }
}

TEST_F(LocateTest, RootsAreTheProgramFolderAndItsParent) {
  const auto exe = fs::canonical("/proc/self/exe");
  const auto roots = detail::root_folders();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], exe.parent_path());
  EXPECT_EQ(roots[1], exe.parent_path().parent_path());
}

TEST_F(LocateTest, SetupHoldsForTheProcess) {
  TempDir tmp;
  write_file(tmp / "uno/tesseract", "#!/bin/sh\n", true);
  write_file(tmp / "due/tesseract", "#!/bin/sh\n", true);
  fs::create_directories(tmp / "due/tessdata");
  set_env("TESSDATA_PREFIX", std::nullopt);

  set_env("VELATRO_TESSERACT", (tmp / "uno/tesseract").string());
  EXPECT_EQ(detail::setup_engine(), tmp / "uno/tesseract");
  // The environment is read only by the first setup.
  set_env("VELATRO_TESSERACT", (tmp / "due/tesseract").string());
  EXPECT_EQ(detail::setup_engine(), tmp / "uno/tesseract");
  EXPECT_EQ(env("TESSDATA_PREFIX"), std::nullopt);

  detail::reset_setup_for_testing();
  EXPECT_EQ(detail::setup_engine(), tmp / "due/tesseract");
  EXPECT_EQ(env("TESSDATA_PREFIX"), (tmp / "due/tessdata").string());
}

// ---- availability, with fake engines ------------------------------------------

// A shell script standing in for tesseract: `version` and `languages` are the
// shell commands it runs for --version and --list-langs; every call appends
// its first argument to the file `calls` next to it.
fs::path write_fake_engine(const TempDir& tmp, const std::string& version, const std::string& languages,
                           const std::string& recognition = "exit 1") {
  const fs::path script = tmp / "bin/tesseract";
  write_file(script,
             "#!/bin/sh\n"
             "here=$(dirname \"$0\")\n"
             "echo \"$1\" >> \"$here/calls\"\n"
             "case \"$1\" in\n"
             "  --version) " + version + " ;;\n"
             "  --list-langs) " + languages + " ;;\n"
             "  *) " + recognition + " ;;\n"
             "esac\n",
             true);
  return script;
}

const char* const VERSION_OK = "echo 'tesseract 5.3.0'; echo ' leptonica-1.82.0'";
const char* const LANGS_ITA_ENG =
    "printf 'List of available languages in \"/x/\" (3):\\neng\\nita\\nosd\\n'";

const char* const ENGINE_MISSING_MESSAGE =
    "Tesseract non è installato sul sistema.\n"
    "  Linux:   sudo apt install tesseract-ocr tesseract-ocr-ita\n"
    "  macOS:   brew install tesseract tesseract-lang\n"
    "  Windows: incluso nel pacchetto Velatro-Windows.zip, oppure installa Tesseract da UB Mannheim";

using AvailabilityTest = OcrEnv;

TEST_F(AvailabilityTest, OutcomesOfBothChecks) {
  enum class Outcome { Passes, EngineMissing, LanguageMissing, QueryError };
  struct Case {
    const char* name;
    std::string version;
    std::string languages;
    std::string lang;
    bool available;
    Outcome ensure;
  };
  const Case cases[] = {
      {"version query fails", "exit 1", LANGS_ITA_ENG, "ita", false, Outcome::EngineMissing},
      {"version answer is not Tesseract's", "echo ciao", LANGS_ITA_ENG, "ita", false, Outcome::EngineMissing},
      {"version query is killed", "kill -9 $$", LANGS_ITA_ENG, "ita", false, Outcome::EngineMissing},
      {"language query fails", VERSION_OK, "echo rotto >&2; exit 1", "ita", false, Outcome::QueryError},
      {"empty language code asks for no languages", VERSION_OK, "exit 1", "", false, Outcome::Passes},
      {"empty language code, non-empty list", VERSION_OK, LANGS_ITA_ENG, "", false, Outcome::Passes},
      {"empty language list", VERSION_OK, "printf 'List of available languages in \"/x/\" (0):\\n'", "ita",
       true, Outcome::Passes},
      {"language missing from the list", VERSION_OK, LANGS_ITA_ENG, "deu", false, Outcome::LanguageMissing},
      {"language present", VERSION_OK, LANGS_ITA_ENG, "ita", true, Outcome::Passes},
      {"version on standard error (old releases)", "echo 'tesseract 3.05.02' >&2", LANGS_ITA_ENG, "eng", true,
       Outcome::Passes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    set_env("VELATRO_TESSERACT", write_fake_engine(tmp, c.version, c.languages).string());
    detail::reset_setup_for_testing();

    EXPECT_EQ(is_available(c.lang), c.available);
    fs::remove(tmp / "bin/calls");
    try {
      ensure_available(c.lang);
      EXPECT_EQ(c.ensure, Outcome::Passes);
    } catch (const OcrUnavailable& e) {
      if (c.ensure == Outcome::EngineMissing)
        EXPECT_STREQ(e.what(), ENGINE_MISSING_MESSAGE);
      else if (c.ensure == Outcome::LanguageMissing)
        EXPECT_EQ(e.what(), "Tesseract è installato ma manca la lingua '" + c.lang +
                                "' (tessdata).\n"
                                "  Nel pacchetto Windows deve esserci la cartella "
                                "tesseract/tessdata/ita.traineddata.");
      else
        ADD_FAILURE() << "unexpected OcrUnavailable: " << e.what();
    } catch (const TesseractError& e) {
      EXPECT_EQ(c.ensure, Outcome::QueryError) << e.what();
      EXPECT_NE(std::string(e.what()).find("rotto"), std::string::npos) << e.what();
    }
    if (c.lang.empty()) {
      EXPECT_EQ(read_file(tmp / "bin/calls"), "--version\n");
    }
  }
}

TEST_F(AvailabilityTest, EngineNowhere) {
  // No variable, no bundled engine next to the test program, nothing on PATH.
  TempDir empty_path;
  set_env("PATH", empty_path.path().string());
  EXPECT_FALSE(is_available());
  try {
    ensure_available();
    ADD_FAILURE() << "no error";
  } catch (const OcrUnavailable& e) {
    EXPECT_STREQ(e.what(), ENGINE_MISSING_MESSAGE);
  }
}

TEST_F(AvailabilityTest, ProbesRunWithOneOpenMpThread) {
  TempDir tmp;
  set_env("OMP_THREAD_LIMIT", "4");
  set_env("VELATRO_TESSERACT",
          write_fake_engine(tmp, "echo \"tesseract 5.3.0\"; echo $OMP_THREAD_LIMIT > \"$here/omp\"",
                            LANGS_ITA_ENG)
              .string());
  EXPECT_TRUE(is_available());
  EXPECT_EQ(read_file(tmp / "bin/omp"), "1\n");
}

TEST_F(AvailabilityTest, InstalledEngineKnowsItalian) {
  // The real engine of this machine, as set up by scripts/setup.
  ensure_available(DEFAULT_LANG);
  EXPECT_TRUE(is_available(DEFAULT_LANG));
  EXPECT_FALSE(is_available("lingua_inesistente"));
}

// ---- recognising a page, with a fake engine --------------------------------------

// A document of blank pages of the given widths, 72 points tall.
fixtures::DocSpec blank_pages(std::vector<double> widths) {
  fixtures::DocSpec spec;
  for (double width : widths) {
    fixtures::PageSpec page;
    page.width = width;
    page.height = 72;
    spec.pages.push_back(page);
  }
  return spec;
}

// A fake engine whose recognition records its arguments, its OMP_THREAD_LIMIT
// and its standard input, then prints `tsv`.
fs::path write_recording_engine(const TempDir& tmp, const std::string& tsv) {
  write_file(tmp / "bin/answer.tsv", tsv);
  return write_fake_engine(tmp, VERSION_OK, LANGS_ITA_ENG,
                           "echo \"$OMP_THREAD_LIMIT\" > \"$here/omp\"; printf '%s\\n' \"$@\" > \"$here/args\"; "
                           "cat > \"$here/image\"; cat \"$here/answer.tsv\"");
}

// Width and height from the header of a PNG image.
std::pair<int, int> png_size(const std::string& png) {
  const auto be32 = [&](std::size_t at) {
    return int((unsigned char)png[at]) << 24 | int((unsigned char)png[at + 1]) << 16 |
           int((unsigned char)png[at + 2]) << 8 | int((unsigned char)png[at + 3]);
  };
  return {be32(16), be32(20)};
}

using RecognitionTest = OcrEnv;

TEST_F(RecognitionTest, RendersThePageAndReadsTheWords) {
  TempDir tmp;
  Word word{1, 1, 1, "91", "Rossi"};
  word.left = 250;
  word.top = 125;
  word.width = 100;
  word.height = 50;
  set_env("OMP_THREAD_LIMIT", "4");
  set_env("VELATRO_TESSERACT", write_recording_engine(tmp, tsv_of({word, {1, 1, 2, "30", "rumore"}})).string());

  mupdf::Context ctx;
  const auto doc = fixtures::open_fixture(ctx, blank_pages({100, 144}));
  const LoadedPage page(doc, 1);
  const auto result = extract_page_ocr(page, "ita", 150, MIN_WORD_CONF);

  EXPECT_EQ(read_file(tmp / "bin/args"), "stdin\nstdout\n-l\nita\ntsv\n");
  EXPECT_EQ(read_file(tmp / "bin/omp"), "1\n");
  const auto image = read_file(tmp / "bin/image");
  ASSERT_GT(image.size(), 24u);
  EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png_size(image), (std::pair{300, 150}));  // 144 x 72 points at 150 dpi

  const double zoom = 150 / 72.0;
  EXPECT_EQ(result.number(), 1);
  ASSERT_EQ(result.text(), U"Rossi");
  EXPECT_DOUBLE_EQ(result.rects()[0]->x0, 250 / zoom - 1.5);
  EXPECT_DOUBLE_EQ(result.rects()[0]->y1, 175 / zoom + 1.5);
}

TEST_F(RecognitionTest, EveryWordByDefault) {
  TempDir tmp;
  set_env("VELATRO_TESSERACT",
          write_recording_engine(tmp, tsv_of({{1, 1, 1, "91", "Rossi"}, {1, 1, 2, "12", "RSSMRA80A01H501U,"}})).string());
  mupdf::Context ctx;
  const auto doc = fixtures::open_fixture(ctx, blank_pages({144}));
  EXPECT_EQ(extract_page_ocr(LoadedPage(doc, 0)).text(), U"Rossi\nRSSMRA80A01H501U,");
}

TEST_F(RecognitionTest, BilevelScansAreRecognisedAtTwiceTheResolution) {
  // The 1-bit pixels of a fax-like scan, smoothed by drawing them finer.
  using fixtures::line;
  const auto spec = fixtures::doc({fixtures::text_page({line(10, 40, "Rossi", 20)})});
  struct Case {
    fixtures::ScanColour colour;
    std::pair<int, int> size;  // of the image Tesseract receives, a 144 x 72 point page at 150 dpi
    double zoom;
  };
  for (const Case& c : {Case{fixtures::ScanColour::rgb, {300, 150}, 150 / 72.0},
                        Case{fixtures::ScanColour::bilevel, {600, 300}, 300 / 72.0}}) {
    TempDir tmp;
    Word word{1, 1, 1, "91", "Rossi"};
    word.left = 200;
    set_env("VELATRO_TESSERACT", write_recording_engine(tmp, tsv_of({word})).string());
    detail::reset_setup_for_testing();
    fixtures::DocSpec small = spec;
    small.pages[0].width = 144;
    small.pages[0].height = 72;
    mupdf::Context ctx;
    const auto doc = mupdf::open_pdf(ctx, fixtures::make_scanned_pdf(small, 100, c.colour));
    const auto result = extract_page_ocr(LoadedPage(doc, 0), "ita", 150);
    EXPECT_EQ(png_size(read_file(tmp / "bin/image")), c.size);
    ASSERT_EQ(result.text(), U"Rossi");
    EXPECT_DOUBLE_EQ(result.rects()[0]->x0, 200 / c.zoom - 1.5);
  }
}

TEST_F(RecognitionTest, EmptyLanguageLeavesTesseractsDefault) {
  EXPECT_EQ(detail::recognition_args(""), (std::vector<std::string>{"stdin", "stdout", "tsv"}));
  EXPECT_EQ(detail::recognition_args("ita+eng"),
            (std::vector<std::string>{"stdin", "stdout", "-l", "ita+eng", "tsv"}));
}

TEST_F(RecognitionTest, Failures) {
  struct Case {
    const char* name;
    std::string recognition;  // shell commands of the fake engine
    std::string languages;
    double page_width;
    int dpi;
    const char* message;      // TesseractError; none: another kind
    bool recognition_runs;
  };
  const Case cases[] = {
      {"engine fails", "echo 'Error in pixReadMem' >&2; exit 1", LANGS_ITA_ENG, 144, 300,
       "riconoscimento OCR della pagina 1 non riuscito (stato di uscita 1: Error in pixReadMem)", true},
      {"engine diagnostics that are not UTF-8", "printf 'errore \\377\\n' >&2; exit 2", LANGS_ITA_ENG, 144, 300,
       "riconoscimento OCR della pagina 1 non riuscito (stato di uscita 2: errore \uFFFD)", true},
      {"engine killed", "kill -9 $$", LANGS_ITA_ENG, 144, 300,
       "riconoscimento OCR della pagina 1 non riuscito (interrotto dal segnale 9)", true},
      {"engine output unreadable", "echo 'level\ttext'; echo '5\tMario'", LANGS_ITA_ENG, 144, 300,
       "risultato di Tesseract non leggibile (manca la colonna 'conf')", true},
      {"page too wide for the engine", "exit 1", LANGS_ITA_ENG, 8000, 300,
       "pagina 1 troppo grande per l'OCR a 300 dpi: Tesseract accetta al massimo 32767 pixel per lato", false},
      {"resolution zero", "exit 1", LANGS_ITA_ENG, 144, 0, nullptr, false},
      {"language data missing", "exit 1", "echo eng", 144, 300, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    set_env("VELATRO_TESSERACT", write_fake_engine(tmp, VERSION_OK, c.languages, c.recognition).string());
    detail::reset_setup_for_testing();
    mupdf::Context ctx;
    const auto doc = fixtures::open_fixture(ctx, blank_pages({c.page_width}));
    const auto page = mupdf::load_page(doc, 0);
    try {
      extract_page_ocr(page, "ita", c.dpi);
      ADD_FAILURE() << "no error";
    } catch (const TesseractError& e) {
      if (c.message)
        EXPECT_STREQ(e.what(), c.message);
      else
        ADD_FAILURE() << e.what();
    } catch (const OcrUnavailable& e) {
      EXPECT_EQ(c.message, nullptr) << e.what();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.message, nullptr) << e.what();
      EXPECT_STREQ(e.what(), "risoluzione OCR non valida: 0 dpi");
    }
    const auto calls = read_file(tmp / "bin/calls");
    EXPECT_EQ(calls.find("stdin") != std::string::npos, c.recognition_runs) << calls;
  }
}

// ---- scanned pages and real recognition -------------------------------------------

fixtures::PageSpec page_of(std::vector<fixtures::TextLine> lines, std::vector<fixtures::ImageSpec> images = {},
                           std::vector<fixtures::PathSpec> paths = {}) {
  fixtures::PageSpec page;
  page.lines = std::move(lines);
  page.images = std::move(images);
  page.paths = std::move(paths);
  return page;
}

TEST(ScannedPage, NeedsAnImageAndNoTextLayer) {
  using fixtures::line;
  fixtures::ImageSpec image;
  image.where = {100, 100, 200, 200};
  fixtures::PathSpec square;
  square.where = {10, 10, 50, 50};
  struct Case {
    const char* name;
    fixtures::PageSpec page;
    bool scanned;
  };
  const Case cases[] = {
      {"text only", page_of({line(72, 100, "Mario Rossi")}), false},
      {"image only", page_of({}, {image}), true},
      {"white-space text layer and an image", page_of({line(72, 100, "    ")}, {image}), true},
      {"text and an image", page_of({line(72, 100, "Mario Rossi")}, {image}), false},
      {"nothing at all", page_of({}), false},
      {"only line art", page_of({}, {}, {square}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mupdf::Context ctx;
    const auto doc = fixtures::open_fixture(ctx, fixtures::doc({c.page}));
    EXPECT_EQ(page_is_scanned(mupdf::load_page(doc, 0)), c.scanned);
    EXPECT_EQ(page_is_scanned(LoadedPage(doc, 0)), c.scanned);
  }
}

TEST(TextImages, ImagesLargeEnoughForALineOfText) {
  const auto image = [](Rect where, int width = 200, int height = 50) {
    fixtures::ImageSpec spec;
    spec.where = where;
    spec.width = width;
    spec.height = height;
    return spec;
  };
  struct Case {
    const char* name;
    std::vector<fixtures::ImageSpec> images;
    std::vector<Rect> expected;
  };
  const Case cases[] = {
      {"a pasted document", {image({100, 100, 400, 175})}, {{100, 100, 400, 175}}},
      {"a rule or a thin bar", {image({100, 100, 400, 104})}, {}},
      {"a small logo", {image({100, 100, 120, 120})}, {}},
      {"an icon scaled up", {image({100, 100, 400, 175}, 16, 16)}, {}},
      {"cut to the page", {image({500, 100, 700, 175})}, {{500, 100, 595, 175}}},
      {"an image within another is read with it",
       {image({100, 100, 400, 300}), image({150, 150, 300, 200})}, {{100, 100, 400, 300}}},
      {"an image over smaller ones takes their place",
       {image({150, 150, 300, 200}), image({100, 100, 400, 300})}, {{100, 100, 400, 300}}},
      {"a scan in strips too thin for a line each is one picture",
       {image({100, 100, 400, 104}, 600, 8), image({100, 104, 400, 108}, 600, 8), image({100, 108, 400, 112}, 600, 8)},
       {{100, 100, 400, 112}}},
      {"apart, side by side", {image({50, 100, 250, 150}), image({300, 100, 500, 150})},
       {{50, 100, 250, 150}, {300, 100, 500, 150}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mupdf::Context ctx;
    const auto doc = fixtures::open_fixture(ctx, fixtures::doc({page_of({fixtures::line(72, 80, "testo")}, c.images)}));
    std::vector<Rect> found;
    for (const TextImage& t : text_images(mupdf::load_page(doc, 0))) {
      found.push_back(t.area);
      EXPECT_FALSE(t.bilevel);
    }
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_NEAR(found[i].x0, c.expected[i].x0, 0.01);
      EXPECT_NEAR(found[i].y0, c.expected[i].y0, 0.01);
      EXPECT_NEAR(found[i].x1, c.expected[i].x1, 0.01);
      EXPECT_NEAR(found[i].y1, c.expected[i].y1, 0.01);
    }
  }
  mupdf::Context ctx;
  const auto fax = mupdf::open_pdf(
      ctx, fixtures::make_scanned_pdf(fixtures::doc({page_of({fixtures::line(72, 80, "testo")})}), 50,
                                      fixtures::ScanColour::bilevel));
  const auto areas = text_images(mupdf::load_page(fax, 0));
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_TRUE(areas[0].bilevel);
}

TEST(ScannedPage, RecognisedByTheInstalledEngine) {
  using fixtures::line;
  detail::reset_setup_for_testing();
  const auto spec = fixtures::doc({fixtures::text_page({
      line(72, 100, "Il notaio Mario Rossi", 14),
      line(72, 130, "codice fiscale RSSMRA80A01H501U", 14),
  })});
  mupdf::Context ctx;
  const auto scanned = mupdf::open_pdf(ctx, fixtures::make_scanned_pdf(spec, 200));
  const LoadedPage page(scanned, 0);
  ASSERT_TRUE(page_is_scanned(page));

  const auto recognised = extract_page_ocr(page);
  ASSERT_EQ(text::to_utf8(recognised.text()), "Il notaio Mario Rossi\ncodice fiscale RSSMRA80A01H501U");

  // Each word's box lies over the word as the text layer of the original
  // placed it, give or take the margin and the engine's pixel rounding.
  const auto original_doc = fixtures::open_fixture(ctx, spec);
  const auto original = extract_page(LoadedPage(original_doc, 0));
  for (const std::u32string word : {U"Mario", U"RSSMRA80A01H501U"}) {
    const auto at = recognised.text().find(word);
    const auto at_original = original.text().find(word);
    ASSERT_NE(at_original, std::u32string::npos);
    const auto expected = rects_for_span(original, at_original, at_original + word.size());
    ASSERT_EQ(expected.size(), 1u);
    const Rect box = *recognised.rects()[at];
    for (std::size_t i = 0; i < word.size(); ++i) EXPECT_EQ(recognised.rects()[at + i], box);
    EXPECT_NEAR(box.x0, expected[0].x0 - 1.5, 2.0);
    EXPECT_NEAR(box.x1, expected[0].x1 + 1.5, 2.0);
    EXPECT_LT(box.y0, expected[0].y0 + 2.0);
    EXPECT_GT(box.y1, expected[0].y1 - 2.0);
    EXPECT_LT(box.height(), 30.0);
  }
}

}  // namespace
}  // namespace velatro
