// The leak check: which found values still count as readable in a produced
// PDF, and how each is reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pipeline_fixtures.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/pipeline_detail.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

using fixtures::lines_pdf;

struct Found {
  int page;  // from 1
  std::string entity;
  std::u32string text;
};

Report report_of(const std::vector<Found>& found) {
  Report report;
  for (const Found& f : found) {
    while (int(report.pages.size()) < f.page) report.pages.push_back(PageReport{int(report.pages.size()) + 1, {}, 0});
    const std::size_t start = report.pages.back().findings.size() * 100;  // offsets play no part
    report.pages[std::size_t(f.page - 1)].findings.emplace_back(f.entity, start, start + f.text.size(), f.text);
  }
  return report;
}

TEST(Verify, WhatCountsAsStillReadable) {
  using Pages = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    Pages produced;
    std::vector<Found> found;
    std::vector<std::string> leaked;
  };
  const Case cases[] = {
      {"nothing found", {{"Mario Rossi"}}, {}, {}},
      {"gone", {{"[PERSONA 1] abita a Roma"}}, {{1, "PERSONA", U"Mario Rossi"}}, {}},
      {"still there", {{"sig. Mario Rossi"}}, {{1, "PERSONA", U"Mario Rossi"}}, {"PERSONA: Mario Rossi"}},
      // The rule the removal marks with: a name as whole words in the forms a
      // name is written, a code wherever its characters stand.
      {"a name in small letters is no copy of it", {{"rossi mario, ROSSI mARIO"}}, {{1, "PERSONA", U"ROSSI MARIO"}}, {}},
      {"a name in initial capitals is", {{"sig. Rossi Mario"}}, {{1, "PERSONA", U"ROSSI MARIO"}},
       {"PERSONA: ROSSI MARIO"}},
      {"a name inside a longer word is not", {{"via Emiliana, EMILIANO"}}, {{1, "PERSONA", U"Emilia"}}, {}},
      {"a code inside a longer word is", {{"versione v1.1.0.0"}}, {{1, "IP", U"1.1.0.0"}}, {"IP: 1.1.0.0"}},
      {"a code in other blanks and case is", {{"rssmra 80a01 h501u"}}, {{1, "CODICE_FISCALE", U"RSSMRA80A01H501U"}},
       {"CODICE_FISCALE: RSSMRA80A01H501U"}},
      {"accents count", {{"Citta Alta"}}, {{1, "LUOGO", U"Città Alta"}}, {}},
      {"found with two blanks, produced with one", {{"Mario Rossi"}}, {{1, "PERSONA", U"Mario  Rossi"}},
       {"PERSONA: Mario  Rossi"}},
      {"found across a line break", {{"Mario Rossi"}}, {{1, "PERSONA", U"Mario\nRossi"}},
       {"PERSONA: Mario\nRossi"}},
      {"produced across a line break", {{"sig. Mario", "Rossi"}}, {{1, "PERSONA", U"Mario Rossi"}},
       {"PERSONA: Mario Rossi"}},
      {"produced across a page break", {{"sig. Mario"}, {"Rossi nato a"}}, {{1, "PERSONA", U"Mario Rossi"}},
       {"PERSONA: Mario Rossi"}},
      {"text reported as held", {{"targa AB 123 CD"}}, {{1, "TARGA", U" AB 123 CD\n"}},
       {"TARGA:  AB 123 CD\n"}},
      {"shorter than three code points", {{"AB A B"}}, {{1, "X", U"AB"}, {1, "X", U" A\n"}}, {}},
      {"three code points once collapsed", {{"AB A B"}}, {{1, "X", U" A  B "}}, {"X:  A  B "}},
      {"one entry per value, from its first finding",
       {{"Anna Neri"}, {"Anna Neri"}},
       {{1, "PERSONA", U"Anna Neri"}, {2, "ORGANIZZAZIONE", U"Anna Neri"}, {2, "PERSONA", U"Anna  Neri"}},
       {"PERSONA: Anna Neri"}},
      {"labels and pseudonyms the run wrote are not read", {{"[ORGANIZZAZIONE] e [ORGANIZZAZIONE 12]"}},
       {{1, "LUOGO", U"NIZZA"}}, {}},
      {"a value beside a label is read", {{"[LUOGO]NIZZA"}}, {{1, "LUOGO", U"NIZZA"}}, {"LUOGO: NIZZA"}},
      {"brackets that hold no label are read", {{"[NIZZA 3]"}}, {{1, "LUOGO", U"NIZZA"}}, {"LUOGO: NIZZA"}},
      {"entries in report order",
       {{"anna@example.it RSSMRA80A01H501U"}, {"AB 123 CD"}},
       {{1, "EMAIL", U"anna@example.it"}, {1, "CODICE_FISCALE", U"RSSMRA80A01H501U"}, {2, "TARGA", U"AB 123 CD"},
        {2, "IP", U"10.0.0.1"}},
       {"EMAIL: anna@example.it", "CODICE_FISCALE: RSSMRA80A01H501U", "TARGA: AB 123 CD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes produced = lines_pdf(c.produced);
    const Report report = report_of(c.found);
    EXPECT_EQ(verify(produced, report), c.leaked);

    fixtures::TempDir tmp;
    fixtures::write_bytes(tmp / "uscita.pdf", produced);
    const std::size_t descriptors = fixtures::open_descriptor_count();
    EXPECT_EQ(verify(tmp / "uscita.pdf", report), c.leaked);
    EXPECT_EQ(fixtures::open_descriptor_count(), descriptors);
  }
}

// A page that had text outside the found values must still show some: an
// output whose pages come out blank (streams left encrypted, say) fails.
TEST(Verify, APageThatLostAllItsTextIsALeak) {
  const struct {
    const char* name;
    std::vector<std::string> produced;  // page 1
    bool leak;
  } cases[] = {
      {"text kept", {"Il cliente [PERSONA]"}, false},
      {"blank", {}, true},
      {"only labels", {"[PERSONA] [PERSONA 2]"}, true},
  };
  detail::RunChecks checks;
  checks.pages_with_text = {0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes produced = lines_pdf({c.produced});
    const detail::OpenDocument opened{std::span<const unsigned char>(produced)};
    const std::vector<std::string> leaked = detail::leaks_in(opened.doc(), Report{}, &checks);
    EXPECT_EQ(leaked, c.leak ? std::vector<std::string>{"TESTO: la pagina 1 aveva del testo e nel PDF di uscita "
                                                         "non ne ha più"}
                             : std::vector<std::string>{});
  }
}

TEST(Verify, UnreadableOutputIsAnError) {
  EXPECT_THROW(verify(Bytes{'%', 'P', 'D', 'F'}, Report{}), PdfError);
  fixtures::TempDir tmp;
  EXPECT_THROW(verify(tmp / "manca.pdf", Report{}), PdfError);
}

}  // namespace
}  // namespace velatro
