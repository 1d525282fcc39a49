// Whole anonymisations: what leaves the output, labels and pseudonyms, the
// values removed beyond the findings, files and folders, cancellation and
// runs on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/pipeline_fixtures.hpp"
#include "velatro/detectors.hpp"
#include "velatro/ner.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/pipeline_detail.hpp"
#include "velatro/redact.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

namespace fs = std::filesystem;
using fixtures::all_text;
using fixtures::lines_pdf;
using fixtures::page_texts;

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

Config with_mode(const std::string& mode) {
  Config config;
  config.mode = mode;
  return config;
}

const std::vector<std::string> ALL_TYPES_LINES = {
    "C.F. RSSMRA80A01H501U",  "P.IVA 01234567897",          "email mario.rossi@example.it",
    "cell. 347 123 4567",     "IBAN IT60X0542811101000000123456", "carta 4111 1111 1111 1111",
    "targa AB 123 CD",        "server 192.168.1.10",
};
const std::vector<std::string> ALL_VALUES = {
    "RSSMRA80A01H501U", "01234567897",  "mario.rossi@example.it", "347 123 4567",
    "IT60X0542811101000000123456", "4111 1111 1111 1111", "AB 123 CD", "192.168.1.10",
};

TEST(Anonymize, EveryTypeInEveryStyle) {
  struct Case {
    const char* mode;
    std::vector<std::string> labels;  // all of them in the output
  };
  const Case cases[] = {
      {"blackbox", {}},
      {"label",
       {"[CODICE FISCALE]", "[PARTITA IVA]", "[EMAIL]", "[TELEFONO]", "[IBAN]", "[CARTA]", "[TARGA]", "[IP]"}},
      {"pseudo",
       {"[CODICE FISCALE 1]", "[PARTITA IVA 1]", "[EMAIL 1]", "[TELEFONO 1]", "[IBAN 1]", "[CARTA 1]",
        "[TARGA 1]", "[IP 1]"}},
  };
  const auto pdf = lines_pdf({ALL_TYPES_LINES});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto [bytes, report] = anonymize_bytes(pdf, with_mode(c.mode));
    const std::string out = all_text(bytes);
    for (const std::string& value : ALL_VALUES) EXPECT_FALSE(has(out, value)) << value;
    for (const std::string& label : c.labels) EXPECT_TRUE(has(out, label)) << label << " in " << out;
    if (c.labels.empty()) {
      EXPECT_FALSE(has(out, "[")) << out;
    }
    // The words around the values stay.
    for (const char* word : {"C.F.", "P.IVA", "email", "cell.", "IBAN", "carta", "targa", "server"})
      EXPECT_TRUE(has(out, word)) << word;

    EXPECT_EQ(report.findings().size(), ALL_VALUES.size());
    EXPECT_TRUE(report.leaked.empty());
    EXPECT_EQ(report.input_path, "<memoria>");
    EXPECT_FALSE(report.output_path);
    const auto json = report.to_dict();
    EXPECT_EQ(json["input"], "<memoria>");
    EXPECT_TRUE(json["output"].is_null());
    EXPECT_EQ(json["verifica_superata"], true);
  }
}

TEST(Anonymize, FileToFileIntoFoldersThatDoNotExistYet) {
  fixtures::TempDir tmp;
  fixtures::write_bytes(tmp / "atto.pdf", lines_pdf({{"C.F. RSSMRA80A01H501U"}}));
  fixtures::ScopedCurrentDir here(tmp.path());

  const Report report = anonymize("atto.pdf", "uscita/2024/marzo/../atto-anonimo.pdf");
  const fs::path expected_output = fs::canonical(tmp.path()) / "uscita/2024/atto-anonimo.pdf";
  EXPECT_EQ(report.input_path, (fs::canonical(tmp.path()) / "atto.pdf").string());
  ASSERT_TRUE(report.output_path);
  EXPECT_EQ(*report.output_path, expected_output.string());
  ASSERT_TRUE(fs::is_regular_file(expected_output));
  EXPECT_FALSE(has(all_text(expected_output), "RSSMRA80A01H501U"));
  EXPECT_EQ(report.to_dict()["output"], expected_output.string());
}

TEST(Anonymize, OverwritesAnEarlierOutput) {
  fixtures::TempDir tmp;
  fixtures::write_bytes(tmp / "atto.pdf", lines_pdf({{"C.F. RSSMRA80A01H501U"}}));
  fixtures::write_bytes(tmp / "out.pdf", std::string("vecchio contenuto"));
  anonymize(tmp / "atto.pdf", tmp / "out.pdf");
  EXPECT_EQ(page_texts(tmp / "out.pdf").size(), 1u);
}

// Exclusions drop findings, not values: a value that survives anywhere is
// searched for on every page.
TEST(Anonymize, ExcludedOccurrencesAndTheValuesThatStillRemoveThem) {
  const std::string CF = "RSSMRA80A01H501U";
  const std::size_t cf_at = std::string("C.F. ").size();
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> pages;
    std::set<std::tuple<int, std::size_t, std::size_t>> exclude;
    std::size_t findings;
    std::vector<int> pages_still_showing_cf;  // counted from 1
  };
  const Case cases[] = {
      {"excluded on page 1, found on page 2", {{"C.F. " + CF}, {"C.F. " + CF}}, {{1, cf_at, cf_at + 16}}, 1, {}},
      {"excluded and found on one page", {{"C.F. " + CF, "C.F. " + CF}}, {{1, cf_at, cf_at + 16}}, 1, {}},
      {"every occurrence excluded", {{"C.F. " + CF}, {"C.F. " + CF}},
       {{1, cf_at, cf_at + 16}, {2, cf_at, cf_at + 16}}, 0, {1, 2}},
      {"nothing excluded", {{"C.F. " + CF}, {"nessun dato"}, {"C.F. " + CF}}, {}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.exclude = c.exclude;
    const auto [bytes, report] = anonymize_bytes(lines_pdf(c.pages), config);
    EXPECT_EQ(report.findings().size(), c.findings);
    EXPECT_EQ(report.to_dict()["totale_entita"], c.findings);
    const auto texts = page_texts(bytes);
    ASSERT_EQ(texts.size(), c.pages.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const bool expected = std::count(c.pages_still_showing_cf.begin(), c.pages_still_showing_cf.end(), int(i + 1));
      EXPECT_EQ(has(texts[i], CF), expected) << "page " << i + 1 << ": " << texts[i];
    }
  }
}

// The hits of "[EMAIL]" on the first page of `pdf`, as rectangles.
std::vector<Rect> label_hits(const std::vector<unsigned char>& pdf, std::u32string_view label) {
  const detail::OpenDocument opened{std::span<const unsigned char>(pdf)};
  const LoadedPage page(opened.doc(), 0);
  return page.search().find(label);
}

TEST(Anonymize, EveryOccurrenceOfARepeatedValueShowsItsLabel) {
  const auto pdf = lines_pdf({{"email anna@example.it", "email anna@example.it", "email anna@example.it"}});
  const auto [bytes, report] = anonymize_bytes(pdf, with_mode("label"));
  EXPECT_EQ(report.findings().size(), 3u);
  const std::string out = all_text(bytes);
  EXPECT_FALSE(has(out, "anna@example.it"));
  auto hits = label_hits(bytes, U"[EMAIL]");
  std::sort(hits.begin(), hits.end(), [](const Rect& a, const Rect& b) { return a.y0 < b.y0; });
  // The lines' baselines are at 100, 120 and 140: each occurrence shows one
  // label, none is a plain box.
  ASSERT_EQ(hits.size(), 3u) << out;
  for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_NEAR(hits[i].y1, 100.0 + 20.0 * double(i), 6.0);
  EXPECT_EQ(count_of(out, "email"), 3u);
}

// Runs both passes over `pages` with `detectors`, in `mode`, and returns the
// text of every produced page.
std::vector<std::string> redacted_with(const DetectorList& detectors, const std::vector<std::vector<std::string>>& pages,
                                       const std::string& mode) {
  const auto pdf = lines_pdf(pages);
  const detail::OpenDocument opened{std::span<const unsigned char>(pdf)};
  detail::process(opened.doc(), with_mode(mode), true, [&](const Config&) { return detectors; });
  return page_texts(save_to_bytes(opened.doc()));
}

DetectorList person_and_company() {
  return {
      std::make_shared<RegexDetector>("PERSONA", U"(?<=sig\\. )\\w+\\s+\\w+"),
      std::make_shared<RegexDetector>("ORGANIZZAZIONE", U"(?<=ditta )\\w+\\s+\\w+"),
  };
}

// A name whose span takes in the start of a plate beside it: the plate is
// found whole and no character of it stays readable.
TEST(Anonymize, AValueBesideANameIsRemovedWhole) {
  DetectorList detectors = default_detectors();
  detectors.push_back(std::make_shared<RegexDetector>("PERSONA", U"Bonfanti Beatrice CY", std::nullopt, 0.85));
  const auto pdf = lines_pdf({{"Intestatario Bonfanti Beatrice CY 642 LH del 2019"}});
  const detail::OpenDocument opened{std::span<const unsigned char>(pdf)};
  const Report report = detail::process(opened.doc(), with_mode("label"), true, [&](const Config&) { return detectors; });
  std::vector<std::pair<std::string, std::u32string>> found;
  for (const Finding& f : report.findings()) found.emplace_back(f.entity(), f.text());
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::u32string>>{{"PERSONA", U"Bonfanti Beatrice"},
                                                                         {"TARGA", U"CY 642 LH"}}));
  const std::string out = page_texts(save_to_bytes(opened.doc()))[0];
  for (const char* piece : {"Bonfanti", "CY", "642", "LH"}) EXPECT_FALSE(has(out, piece)) << out;
  EXPECT_TRUE(has(out, "Intestatario")) << out;
  EXPECT_TRUE(has(out, "del 2019")) << out;
}

TEST(Anonymize, PseudonymNumbering) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> pages;
    std::vector<std::vector<std::string>> labels;      // per page, all present
    std::vector<std::vector<std::string>> not_labels;  // per page, all absent
  };
  const Case cases[] = {
      {"the first page's findings first, then every value in document order",
       {{"sig. Mario Rossi"}, {"ditta Mario Rossi"}, {"ditta Acme Spa"}},
       // On page 2 the finding carries its company number, the hits of the
       // person's value their person number.
       {{"[PERSONA 1]"}, {"[ORGANIZZAZIONE 2]", "[PERSONA 1]"}, {"[ORGANIZZAZIONE 1]"}},
       {{"[ORGANIZZAZIONE"}, {"[ORGANIZZAZIONE 1]"}, {"[ORGANIZZAZIONE 2]", "[PERSONA"}}},
      {"a first page without text numbers the values in document order",
       {{}, {"ditta Beta Srl", "ditta Acme Spa"}, {"ditta Acme Spa"}},
       {{}, {"[ORGANIZZAZIONE 1]", "[ORGANIZZAZIONE 2]"}, {"[ORGANIZZAZIONE 2]"}},
       {{}, {"[ORGANIZZAZIONE 3]"}, {"[ORGANIZZAZIONE 1]"}}},
      {"case and white space do not make another value",
       {{"sig. Mario Rossi"}, {"sig. MARIO ROSSI", "sig. Mario   Rossi"}},
       {{"[PERSONA 1]"}, {"[PERSONA 1]"}},
       {{"[PERSONA 2]"}, {"[PERSONA 2]", "Mario", "MARIO"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto texts = redacted_with(person_and_company(), c.pages, "pseudo");
    ASSERT_EQ(texts.size(), c.pages.size());
    for (std::size_t p = 0; p < texts.size(); ++p) {
      for (const std::string& label : c.labels[p]) EXPECT_TRUE(has(texts[p], label)) << p + 1 << ": " << texts[p];
      for (const std::string& label : c.not_labels[p]) EXPECT_FALSE(has(texts[p], label)) << p + 1 << ": " << texts[p];
    }
  }
}

// Values wrapped onto the next line leave the output on both lines, on their
// own page and wherever else they occur, however the break falls; a name
// takes only whole words with it.
TEST(Anonymize, WrappedValuesAndWholeWords) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> pages;
    std::vector<std::string> gone;  // pieces no page shows any more
    std::vector<std::string> kept;  // text that stays
  };
  const Case cases[] = {
      {"an IBAN in groups wrapped on its page",
       {{"bonifico su IBAN IT60 X054 2811", "1010 0000 0123 456 BANCA INTESA"}},
       {"IT60", "X054", "2811", "1010", "0000", "0123", "456"},
       {"BANCA INTESA", "bonifico su IBAN"}},
      {"found on one page, wrapped without a blank on another",
       {{"conto IT60X054281110100", "0000123456 presso la banca"}, {"IBAN IT60X0542811101000000123456 BANCA"}},
       {"IT60X054281110100", "0000123456"},
       {"presso la banca", "BANCA"}},
      {"found in groups, written without blanks elsewhere",
       {{"IBAN IT60 X054 2811 1010 0000 0123 456."}, {"rif. IT60X0542811101000000123456"}},
       {"IT60X0542811101000000123456", "X054 2811"},
       {"rif."}},
      {"a phone split after the area code", {{"per informazioni tel. 0521", "387598 dalle 9"}}, {"0521", "387598"},
       {"per informazioni tel.", "dalle 9"}},
      {"a tax code cut in two", {{"C.F. RSSMRA80A01", "H501U, residente"}}, {"RSSMRA80A01", "H501U"}, {"residente"}},
      {"a surname that is also a word",
       {{"sig. Mario Porta apporta la PORTA", "della porta"}, {"firmato Porta"}},
       {"Mario Porta", "PORTA", "firmato Porta"},
       {"apporta", "firmato", "della porta"}},
      {"a code inside a longer word", {{"C.F. RSSMRA80A01H501U", "rif. XRSSMRA80A01H501U2"}}, {"RSSMRA80A01H501U"},
       {"rif. X", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetectorList detectors = default_detectors();
    detectors.push_back(std::make_shared<RegexDetector>("PERSONA", U"(?<=sig\\. )\\w+\\s+\\w+"));
    detectors.push_back(std::make_shared<RegexDetector>("PERSONA", U"\\bPorta\\b"));
    const auto texts = redacted_with(detectors, c.pages, "blackbox");
    std::string all;
    for (const std::string& t : texts) all += t + "\n";
    for (const std::string& piece : c.gone) EXPECT_FALSE(has(all, piece)) << piece << " in " << all;
    for (const std::string& piece : c.kept) EXPECT_TRUE(has(all, piece)) << piece << " not in " << all;
  }
}

// A register whose cells touch: MuPDF reads the phone and the IBAN beside it
// as one line, and the IBAN's last digits on a line of their own below.
TEST(Anonymize, ValuesInTableCellsThatTouch) {
  using fixtures::line;
  fixtures::PageSpec page;
  page.lines = {line(40, 85, "N.", 10, "Courier"),         line(124, 85, "Telefono", 10, "Courier"),
                line(220, 85, "IBAN", 10, "Courier"),      line(40, 100, "1", 10, "Courier"),
                line(124, 100, "+39 366 383 8855", 10, "Courier"), line(220, 100, "IT46U0112057692076", 10, "Courier"),
                line(220, 112, "62860828X", 10, "Courier"), line(40, 130, "2", 10, "Courier"),
                line(124, 130, "0521 387598", 10, "Courier"), line(220, 130, "IT60X0542811101000000123456", 10, "Courier")};
  const auto [bytes, report] = anonymize_bytes(fixtures::make_pdf(fixtures::doc({page})));
  EXPECT_TRUE(report.leaked.empty());
  const std::string out = all_text(bytes);
  for (const char* gone : {"+39", "366", "8855", "IT46", "2076", "62860828X", "387598", "IT60X"})
    EXPECT_FALSE(has(out, gone)) << gone << " in " << out;
  for (const char* kept : {"Telefono", "IBAN", "N."}) EXPECT_TRUE(has(out, kept)) << kept << " not in " << out;
}

TEST(Anonymize, ADocumentWithNothingToRemoveIsStillCleaned) {
  fixtures::DocSpec spec = fixtures::lines_doc({{"Il presente atto e' stato letto."}});
  spec.info = {{"Title", "Atto di Ugo Bassi"}, {"Author", "Studio Bassi"}};
  spec.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>Ugo Bassi</x:xmpmeta>";
  const auto [bytes, report] = anonymize_bytes(fixtures::make_pdf(spec));
  EXPECT_TRUE(report.findings().empty());
  EXPECT_EQ(report.pages.size(), 1u);
  EXPECT_EQ(all_text(bytes), "Il presente atto e' stato letto.\n\n");
  const std::string raw(bytes.begin(), bytes.end());
  EXPECT_FALSE(has(raw, "Bassi"));
}

TEST(Anonymize, CancelledInTheRedactionPassWritesNothing) {
  fixtures::TempDir tmp;
  fixtures::write_bytes(tmp / "atto.pdf", lines_pdf({{"C.F. RSSMRA80A01H501U"}, {"targa AB 123 CD"}}));
  int calls = 0;
  std::vector<std::tuple<Pass, int, int>> progress;
  Config config;
  config.cancel_check = [&] { return ++calls == 4; };  // the second page of the redaction pass
  config.progress = [&](Pass pass, int page, int pages) { progress.emplace_back(pass, page, pages); };

  EXPECT_THROW(anonymize(tmp / "atto.pdf", tmp / "uscita/out.pdf", config), Cancelled);
  EXPECT_FALSE(fs::exists(tmp / "uscita"));
  EXPECT_EQ(progress, (std::vector<std::tuple<Pass, int, int>>{
                          {Pass::analysis, 1, 2}, {Pass::analysis, 2, 2}, {Pass::redaction, 1, 2}}));

  calls = 0;
  EXPECT_THROW(anonymize_bytes(fixtures::read_bytes(tmp / "atto.pdf"), config), Cancelled);

  // Without cancelling, each pass asks once per page and nothing else does.
  calls = 0;
  config.cancel_check = [&] { return ++calls == 0; };
  anonymize(tmp / "atto.pdf", tmp / "uscita/out.pdf", config);
  EXPECT_EQ(calls, 4);
}

TEST(Anonymize, RunsOnTwoThreadsGiveWhatRunsOneAtATimeGive) {
  const auto first = lines_pdf({ALL_TYPES_LINES, {"C.F. RSSMRA80A01H501U", "altro"}});
  const auto second = lines_pdf({{"email anna@example.it"}, {"targa AB 123 CD", "anna@example.it"}});
  const auto [alone_first, report_first] = anonymize_bytes(first, with_mode("pseudo"));
  const auto [alone_second, report_second] = anonymize_bytes(second, with_mode("label"));
  EXPECT_EQ(anonymize_bytes(first, with_mode("pseudo")).first, alone_first);  // deterministic

  for (int round = 0; round < 3; ++round) {
    Bytes together_first, together_second;
    std::string failure_a, failure_b;
    const auto run = [](Bytes& into, std::string& failure, const Bytes& pdf, const char* mode) {
      try {
        into = anonymize_bytes(pdf, with_mode(mode)).first;
      } catch (const std::exception& e) {
        failure = e.what();
      }
    };
    std::thread a(run, std::ref(together_first), std::ref(failure_a), std::cref(first), "pseudo");
    std::thread b(run, std::ref(together_second), std::ref(failure_b), std::cref(second), "label");
    a.join();
    b.join();
    EXPECT_EQ(failure_a, "");
    EXPECT_EQ(failure_b, "");
    EXPECT_EQ(together_first, alone_first);
    EXPECT_EQ(together_second, alone_second);
  }
}

TEST(Anonymize, NamesOnlyWhenAsked) {
  const auto pdf = lines_pdf({{"Il venditore ROSSI MARIO, C.F. RSSMRA80A01H501U"}});
  Config names;
  names.use_ner = true;
  names.mode = "label";

  Config missing_model = names;
  missing_model.ner_model = "modello_che_non_esiste";
  EXPECT_THROW(anonymize_bytes(pdf, missing_model), NerUnavailable);

  const auto [without, report_without] = anonymize_bytes(pdf, with_mode("label"));
  EXPECT_TRUE(has(all_text(without), "ROSSI MARIO"));

  if (!ner::is_available(DEFAULT_MODEL)) GTEST_SKIP() << "the default name model is not installed";
  const auto [with, report_with] = anonymize_bytes(pdf, names);
  const std::string out = all_text(with);
  EXPECT_FALSE(has(out, "ROSSI")) << out;
  EXPECT_TRUE(has(out, "[PERSONA]")) << out;
  EXPECT_EQ(report_with.counts_by_entity().count("PERSONA"), 1u);
}

}  // namespace
}  // namespace velatro
