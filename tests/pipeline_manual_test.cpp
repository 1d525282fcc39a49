// Terms and areas that the user marks by hand: found and removed like
// detected values, reported with their origin, and checked in the output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pipeline_fixtures.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

using fixtures::lines_pdf;
using fixtures::page_texts;

const std::string CF = "RSSMRA80A01H501U";

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

Config with_terms(std::vector<ManualTerm> terms, std::string mode = "blackbox") {
  Config config;
  config.mode = std::move(mode);
  config.terms = std::move(terms);
  return config;
}

TEST(ManualTerms, FoundOnEveryPageReportedAndRemoved) {
  const auto pdf = lines_pdf({{"abita in Corso Francia n. 112, Torino"},
                              {"residente in CORSO FRANCIA N. 112", "Corso Franciacorta resta"},
                              {"nulla da togliere qui"}});
  const auto [bytes, report] = anonymize_bytes(pdf, with_terms({{U"Corso Francia n. 112"}}, "label"));
  ASSERT_EQ(report.findings().size(), 2u);
  for (const Finding& f : report.findings()) {
    EXPECT_EQ(f.entity(), "MANUALE");
    EXPECT_EQ(f.source(), "manuale");
  }
  EXPECT_EQ(report.findings()[1].text(), U"CORSO FRANCIA N. 112");
  EXPECT_EQ(report.to_dict()["pagine"][0]["entita"][0]["origine"], "manuale");

  const auto texts = page_texts(bytes);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_FALSE(has(texts[0], "Francia")) << texts[0];
  EXPECT_TRUE(has(texts[0], "[OMISSIS]")) << texts[0];
  EXPECT_TRUE(has(texts[0], "Torino")) << texts[0];
  EXPECT_FALSE(has(texts[1], "FRANCIA N")) << texts[1];
  EXPECT_TRUE(has(texts[1], "Corso Franciacorta resta")) << texts[1];  // whole words only
  EXPECT_TRUE(has(texts[2], "nulla da togliere qui"));
}

// A person found once is removed wherever the name is written the other way
// round; other values are not turned.
TEST(ManualTerms, APersonIsAlsoRemovedWrittenTheOtherWayRound) {
  struct Case {
    const char* name;
    ManualTerm term;
    std::string turned;  // on page 2: must go
    std::string kept;    // on page 2: must stay
  };
  const Case cases[] = {
      {"given name first", {U"Mario Rossi", "PERSONA"}, "ROSSI MARIO", "Rossi e Mario Bianchi"},
      {"surname first", {U"Rossi Mario", "PERSONA"}, "Mario Rossi", "Mario Bianchi"},
      {"two given names", {U"Maria Teresa Scotti", "PERSONA"}, "SCOTTI MARIA TERESA", "Teresa Maria"},
      {"surname first, two given names", {U"Scotti Maria Teresa", "PERSONA"}, "Maria Teresa Scotti", "Scotti Teresa"},
      {"not a person", {U"Corso Francia", "MANUALE"}, "", "Francia Corso"},
  };
  for (const Case& c : cases) {
    const std::string first = text::to_utf8(c.term.text);
    const auto pdf = lines_pdf({{"compare " + first + " in proprio"}, {c.kept + " resta", "firma " + c.turned}});
    const auto [bytes, report] = anonymize_bytes(pdf, with_terms({c.term}, "pseudonym"));
    const auto texts = page_texts(bytes);
    ASSERT_EQ(texts.size(), 2u) << c.name;
    EXPECT_FALSE(has(texts[0], first)) << c.name << ": " << texts[0];
    if (!c.turned.empty()) {
      EXPECT_FALSE(has(texts[1], c.turned)) << c.name << ": " << texts[1];
      // Both ways of writing the name give the same pseudonym.
      const std::size_t open = texts[0].find('['), close = texts[0].find(']');
      ASSERT_NE(open, std::string::npos) << c.name;
      EXPECT_TRUE(has(texts[1], texts[0].substr(open, close - open + 1))) << c.name << ": " << texts[1];
    }
    EXPECT_TRUE(has(texts[1], c.kept)) << c.name << ": " << texts[1];
  }
}

TEST(ManualTerms, TypesExclusionsAndOverlaps) {
  const std::size_t cf_at = std::string("C.F. ").size();
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> pages;
    std::vector<ManualTerm> terms;
    std::set<std::tuple<int, std::size_t, std::size_t>> exclude;
    std::vector<std::string> entities;  // of the findings, in report order
    std::vector<std::string> gone;      // no longer readable anywhere
    std::vector<std::string> kept;      // still readable
  };
  const Case cases[] = {
      {"a type of the user's choice", {{"firmato da Anna Bianchi"}}, {{U"Anna Bianchi", "PERSONA"}}, {},
       {"PERSONA"}, {"Bianchi"}, {"firmato da"}},
      {"every occurrence excluded stays", {{"via Roma 1"}, {"via Roma 1"}}, {{U"via Roma 1"}},
       {{1, 0, 10}, {2, 0, 10}}, {}, {}, {"via Roma 1"}},
      {"one excluded, the other removes both", {{"via Roma 1"}, {"via Roma 1"}}, {{U"via Roma 1"}},
       {{1, 0, 10}}, {"MANUALE"}, {"via Roma"}, {}},
      {"within a detected value: nothing more", {{"C.F. " + CF}}, {{text::from_utf8(CF.substr(0, 6))}}, {},
       {"CODICE_FISCALE"}, {CF}, {}},
      {"holding a detected value: it takes its place", {{"C.F. " + CF + " fine"}},
       {{text::from_utf8("C.F. " + CF)}}, {}, {"MANUALE"}, {CF, "C.F."}, {"fine"}},
      {"a term found nowhere", {{"C.F. " + CF}}, {{U"assente"}}, {}, {"CODICE_FISCALE"}, {CF}, {}},
      {"a blank term", {{"testo"}}, {{U"  "}}, {}, {}, {}, {"testo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = with_terms(c.terms);
    config.exclude = c.exclude;
    const auto [bytes, report] = anonymize_bytes(lines_pdf(c.pages), config);
    std::vector<std::string> entities;
    for (const Finding& f : report.findings()) entities.push_back(f.entity());
    EXPECT_EQ(entities, c.entities);
    const std::string all = fixtures::all_text(bytes);
    for (const std::string& g : c.gone) EXPECT_FALSE(has(all, g)) << g << " in " << all;
    for (const std::string& k : c.kept) EXPECT_TRUE(has(all, k)) << k << " not in " << all;
    // The analysis alone reports the same findings.
    EXPECT_EQ(analyze(lines_pdf(c.pages), config).findings(), report.findings());
  }
}

TEST(ManualTerms, TheLeakCheckLooksForThem) {
  const auto pdf = lines_pdf({{"abita in Corso Francia n. 112"}});
  const Report report = analyze(pdf, with_terms({{U"Corso Francia n. 112"}}));
  EXPECT_EQ(verify(pdf, report), std::vector<std::string>{"MANUALE: Corso Francia n. 112"});
}

// The fixture's lines stand at x = 72 on baselines 100, 120, 140 (11 pt).
ManualArea area_on(int page, Rect rect) {
  ManualArea area;
  area.page = page;
  area.rect = rect;
  return area;
}

TEST(ManualAreas, TheirTextGoesAndIsReported) {
  const auto pdf = lines_pdf({{"prima riga resta", "nato a Torino il 14 giugno 1968", "ultima riga resta"},
                              {"nato a Torino il 14 giugno 1968"}});
  for (const char* mode : {"blackbox", "label"}) {
    SCOPED_TRACE(mode);
    Config config;
    config.mode = mode;
    config.areas = {area_on(1, {60, 110, 400, 124}), area_on(7, {0, 0, 100, 100})};
    const auto [bytes, report] = anonymize_bytes(pdf, config);
    const auto texts = page_texts(bytes);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_FALSE(has(texts[0], "Torino")) << texts[0];
    EXPECT_TRUE(has(texts[0], "prima riga resta")) << texts[0];
    EXPECT_TRUE(has(texts[0], "ultima riga resta")) << texts[0];
    EXPECT_EQ(has(texts[0], "[OMISSIS]"), std::string(mode) == "label") << texts[0];
    EXPECT_TRUE(has(texts[1], "nato a Torino")) << "an area belongs to its page only: " << texts[1];

    ASSERT_EQ(report.areas.size(), 1u);  // the one on a page that does not exist is left out
    EXPECT_EQ(report.areas[0].text, U"nato a Torino il 14 giugno 1968");
    EXPECT_TRUE(report.findings().empty());
    const auto dict = report.to_dict();
    ASSERT_TRUE(dict.contains("aree_manuali"));
    EXPECT_EQ(dict["aree_manuali"][0]["pagina"], 1);
    EXPECT_EQ(dict["aree_manuali"][0]["tipo"], "MANUALE");
    EXPECT_EQ(dict["aree_manuali"][0]["origine"], "manuale");
    EXPECT_EQ(dict["aree_manuali"][0]["testo"], "nato a Torino il 14 giugno 1968");
  }
  EXPECT_FALSE(analyze(pdf).to_dict().contains("aree_manuali"));
}

TEST(ManualAreas, AnAreaOverAWholePageOfTextIsNoLossOfText) {
  const auto pdf = lines_pdf({{"tutto il testo della pagina"}});
  Config config;
  config.areas = {area_on(1, {0, 0, 595, 842})};
  const auto [bytes, report] = anonymize_bytes(pdf, config);
  EXPECT_FALSE(has(fixtures::all_text(bytes), "testo"));
}

TEST(ManualAreas, TheLeakCheckReadsThemAgain) {
  const auto pdf = lines_pdf({{"prima riga", "nato a Torino"}});
  Config config;
  config.areas = {area_on(1, {60, 110, 400, 124})};
  const Report report = analyze(pdf, config);
  ASSERT_EQ(report.areas.size(), 1u);
  // The untouched document still shows the area's text.
  EXPECT_EQ(verify(pdf, report), std::vector<std::string>{"MANUALE: nato a Torino"});
  const auto [bytes, anonymised] = anonymize_bytes(pdf, config);
  EXPECT_TRUE(verify(bytes, anonymised).empty());
}

}  // namespace
}  // namespace velatro
