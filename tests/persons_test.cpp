// A document's persons found again wherever the document writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velatro/persons.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

std::string utf8(std::u32string_view s) { return text::to_utf8(s); }

const NameLexicon& lexicon() {
  static const NameLexicon lex = NameLexicon::parse(
      "marco\tG\ngiovanni\tGS\nanna\tG\nlucia\tG\nmaria\tGS\nmario\tGS\nsalvatore\tGS\n"
      "volpe\tS\nrossi\tS\nbianchi\tGS\nmule\tS\n"
      "russi\tW\ncavallo\tSW\npiazza\tLSW\n");
  return lex;
}

// A page: its text, the persons already found on it (each at its first
// occurrence), and what the pass adds, left to right.
struct PageCase {
  std::u32string text;
  std::vector<std::u32string> found;
  std::vector<std::string> added;
};

struct DocumentCase {
  const char* name;
  std::vector<PageCase> pages;
};

class RecurringPersons : public testing::TestWithParam<DocumentCase> {};

TEST_P(RecurringPersons, FindsEveryOccurrenceInItsContexts) {
  const DocumentCase& c = GetParam();
  std::vector<std::u32string_view> texts;
  std::vector<std::vector<Finding>> findings;
  for (const PageCase& page : c.pages) {
    texts.push_back(page.text);
    std::vector<Finding> on_page;
    for (const std::u32string& value : page.found) {
      const std::size_t at = page.text.find(value);
      ASSERT_NE(at, std::u32string::npos) << utf8(value);
      on_page.emplace_back("PERSONA", at, at + value.size(), value, 0.85, "ner:test");
    }
    findings.push_back(std::move(on_page));
  }
  const std::vector<std::vector<Finding>> merged = with_recurring_persons(texts, findings, &lexicon());
  ASSERT_EQ(merged.size(), c.pages.size());
  for (std::size_t p = 0; p < c.pages.size(); ++p) {
    std::vector<std::string> added;
    for (const Finding& f : merged[p]) {
      EXPECT_EQ(f.text(), c.pages[p].text.substr(f.start(), f.length()));
      if (f.source() == "documento:persona") added.push_back(utf8(f.text()));
    }
    EXPECT_EQ(added, c.pages[p].added) << c.name << ", page " << p + 1;
    EXPECT_EQ(merged[p].size() - added.size(), findings[p].size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecurringPersons,
    testing::Values(
        // any order, any case; never a word in lower case
        DocumentCase{"OrderAndCase",
                     {{U"Interviene Marco Russi.\nRUSSI Marco, proprietario; i russi; MARCO RUSSI",
                       {U"Marco Russi"},
                       {"RUSSI Marco", "MARCO RUSSI"}}}},
        // a surname that is also a word: after a title, in capitals alone
        DocumentCase{"SurnameThatIsAWord",
                     {{U"Giovanni Cavallo firma. Il Cavallo corre.\nCAVALLO. Grazie. avv. Cavallo. CAVALLO BIANCO",
                       {U"Giovanni Cavallo"},
                       {"CAVALLO", "Cavallo"}}}},
        // one that is no word goes wherever it is written with a capital
        DocumentCase{"SurnameThatIsNoWord",
                     {{U"Lucia Volpe; avv. Volpe; Studio Legale VOLPE; la volpe",
                       {U"Lucia Volpe"},
                       {"Volpe", "VOLPE"}}}},
        DocumentCase{"Motions",
                     {{U"Anna Piazza interviene. L'emendamento 8.1003 Piazza e l'ordine del giorno n. 9/2521/5 "
                       U"Piazza. Piazza Garibaldi; PIAZZA GARIBALDI.",
                       {U"Anna Piazza"},
                       {"Piazza", "Piazza"}}}},
        DocumentCase{"RegisterWithAPlaceWord",
                     {{U"Anna Piazza, nata a Roma.\nPIAZZA Anna | 120", {U"Anna Piazza"}, {"PIAZZA Anna"}}}},
        DocumentCase{"NamedAfterAPerson",
                     {{U"Mario Bianchi compra una bicicletta Bianchi in via Mario Bianchi.", {U"Mario Bianchi"}, {}}}},
        DocumentCase{"AccentAsApostrophe",
                     {{U"Salvatore Mulè firma.\nMULE' Salvatore; Mule' presente", {U"Salvatore Mulè"},
                       {"MULE' Salvatore", "Mule'"}}}},
        DocumentCase{"AcrossPagesAndMarriedNames",
                     {{U"Maria Rossi in Bianchi, nata", {U"Maria Rossi in Bianchi"}, {}},
                      {U"BIANCHI Maria firma; la sig.ra Rossi", {}, {"BIANCHI Maria", "Rossi"}}}},
        // surnames that need no other mention: speakers, proposers, after a title
        DocumentCase{"SpeakersProposersAndTitles",
                     {{U"GUERRA (Gruppo misto). Annuncio il voto sull'ordine del giorno n. 10/2021/3 Guerra.\n"
                       U"PRESIDENTE. Pongo in votazione l'emendamento a firma Foti e Montaruli.\n"
                       U"VISTO. Il senatore Irto e il Governo Meloni; Presidente del Consiglio dei Ministri;\n"
                       U"Emana il seguente decreto. AUTENTICA DI FIRMA\nCertifico io; in via Don Minzoni 4",
                       {},
                       {"GUERRA", "Guerra", "Foti", "Montaruli", "Irto", "Meloni"}}}},
        DocumentCase{"ASpeakerIsFoundAgain",
                     {{U"MORETTI. Grazie, Presidente.\nHa facoltà di replicare il collega Moretti; la Moretti", {},
                       {"MORETTI", "Moretti", "Moretti"}}}},
        // a given name alone is no one, nor is a name of one word
        DocumentCase{"GivenNameAloneAndOneWord",
                     {{U"Marco Russi e Marco; Volpe e Volpe", {U"Marco Russi", U"Volpe"}, {}}}}),
    [](const testing::TestParamInfo<DocumentCase>& info) { return std::string(info.param.name); });

TEST(RecurringPersons, AValueOrAManualTermKeepsItsPlaceAndAPartGivesWay) {
  const std::u32string text = U"Marco Russi firma.\nRUSSI Marco; Russi (nota)";
  std::vector<Finding> found{{"PERSONA", 0, 11, U"Marco Russi", 0.85, "ner:test"},
                             {"PERSONA", 25, 30, U"Marco", 0.85, "ner:test"},
                             {"MANUALE", 32, 37, U"Russi", 1.0, "manuale"}};
  const auto merged = with_recurring_persons({text}, {found}, &lexicon());
  ASSERT_EQ(merged.size(), 1u);
  std::vector<std::string> got;
  for (const Finding& f : merged[0]) got.push_back(f.entity() + ":" + utf8(f.text()));
  EXPECT_EQ(got, (std::vector<std::string>{"PERSONA:Marco Russi", "PERSONA:RUSSI Marco", "MANUALE:Russi"}));
}

TEST(NameKey, AccentsApostrophesAndCaseAreOne) {
  using persons::detail::name_key;
  EXPECT_EQ(name_key(U"Mulè"), U"mule");
  EXPECT_EQ(name_key(U"MULE'"), U"mule");
  EXPECT_EQ(name_key(U"D’Eramo"), U"deramo");
  EXPECT_EQ(name_key(U"ȘTEFĂNESCU"), U"stefanescu");
}

}  // namespace
}  // namespace velatro
