// Persons confirmed by the name lexicon or by a tax code, and the lexicon's
// part in the capitals pair and in the recogniser's filter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "velatro/ner.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

std::string utf8(std::u32string_view s) { return text::to_utf8(s); }

// A small lexicon: what each word is in it decides each case below.
const NameLexicon& lexicon() {
  static const NameLexicon lex = NameLexicon::parse(
      "# kinds: G given name, S surname, W common word, L place\n"
      "remo\tG\nrita\tG\nines\tG\ntiziana\tG\ngemma\tG\nvirgilio\tGS\nmaria\tGS\n"
      "pastore\tS\nzanotti\tS\nemilia\tGS\n"
      "rosa\tGSW\nspeciale\tGSW\nvalle\tLSW\nscala\tGLSW\npiazza\tLSW\n"
      "compravendita\tW\nimmobiliare\tW\nprocura\tW\ntutto\tW\nciò\tW\nestratto\tW\n"
      "distinti\tW\nsaluti\tW\nnomino\tW\nmillesimi\tW\nvia\tW\nitalia\tLW\ninterno\tLW\n");
  return lex;
}

std::vector<std::pair<std::string, std::string>> values_and_sources(const std::vector<Finding>& found) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Finding& f : found) {
    EXPECT_EQ(f.entity(), "PERSONA");
    out.emplace_back(utf8(f.text()), f.source());
  }
  return out;
}

// ---- the lexicon file ---------------------------------------------------------------------

TEST(NameLexicon, ReadsKindsAndSkipsWhatIsNotAnEntry) {
  const NameLexicon lex = NameLexicon::parse(
      "# comment\tG\n"
      "remo\tG\r\n"
      "villa\tLSW\n"
      "no tab here\n"
      "\tG\n"
      "nulla\tXYZ\n"
      "Àlvaro\tG\n");
  EXPECT_EQ(lex.size(), 3u);
  EXPECT_EQ(lex.kinds(U"remo"), NameLexicon::GIVEN);
  EXPECT_EQ(lex.kinds(U"REMO"), NameLexicon::GIVEN);  // compared case-folded
  EXPECT_EQ(lex.kinds(U"Villa"), NameLexicon::SURNAME | NameLexicon::COMMON | NameLexicon::PLACE);
  EXPECT_EQ(lex.kinds(U"ÀLVARO"), NameLexicon::GIVEN);
  EXPECT_EQ(lex.kinds(U"nulla"), 0);
  EXPECT_EQ(lex.kinds(U"# comment"), 0);
  EXPECT_TRUE(lex.is_name(U"Remo"));
  EXPECT_FALSE(lex.is_name(U"Villa"));  // a surname that is a common word too
  EXPECT_TRUE(lex.is_other(U"Villa"));
  EXPECT_FALSE(lex.is_other(U"Sconosciuto"));
  EXPECT_TRUE(NameLexicon().empty());
}

TEST(NameLexicon, SharedFileBesideTheModelIsRead) {
  const NameLexicon& shared = NameLexicon::shared();
  ASSERT_FALSE(shared.empty());
  EXPECT_TRUE(shared.kinds(U"Giuseppe") & NameLexicon::GIVEN);
  EXPECT_TRUE(shared.is_other(U"compravendita"));
}

TEST(NameLexicon, AModelsOwnFileReplacesTheSharedOne) {
#ifdef VELATRO_HAVE_NLP
  const NameLexicon& shared = NameLexicon::shared();  // read before the models folder moves
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "velatro_lexicon_test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "prova_md.lex") << "# own\nzzparola\tW\n";
  const char* old = std::getenv("VELATRO_MODELS");
  const std::string previous = old ? old : "";
  ::setenv("VELATRO_MODELS", dir.c_str(), 1);
  const NameLexicon& own = NameLexicon::for_model("prova_md");
  EXPECT_EQ(own.size(), 1u);
  EXPECT_TRUE(own.is_other(U"Zzparola"));
  EXPECT_EQ(&NameLexicon::for_model("senza_lessico_md"), &shared);  // no file of its own
  EXPECT_EQ(&NameLexicon::for_model("../prova_md"), &shared);       // not a model identifier
  if (old) ::setenv("VELATRO_MODELS", previous.c_str(), 1); else ::unsetenv("VELATRO_MODELS");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(&NameLexicon::for_model("prova_md"), &own);  // read once
#else
  GTEST_SKIP() << "built without the language engine";
#endif
}

// ---- tax code letters -----------------------------------------------------------------------

TEST(TaxCodeLetters, SurnameAndGivenName) {
  struct Case {
    std::u32string name;
    std::string surname, given;
  };
  for (const Case& c : std::vector<Case>{
           {U"Pastore", "PST", "PTR"},
           {U"Lo Presti", "LPR", "LRS"},  // four consonants: first, third, fourth for a given name
           {U"D'Angelo", "DNG", "DGL"},
           {U"Fo", "FOX", "FOX"},
           {U"Rita", "RTI", "RTI"},
           {U"Loretta", "LRT", "LTT"},
           {U"Maria Teresa", "MRT", "MTR"},
           {U"NICOLÒ", "NCL", "NCL"},
           {U"Àlè", "LAE", "LAE"},
       }) {
    EXPECT_EQ(ner::detail::surname_code(c.name), c.surname) << utf8(c.name);
    EXPECT_EQ(ner::detail::given_code(c.name), c.given) << utf8(c.name);
  }
}

TEST(TaxCodeLetters, KeysOfValidCodesOnly) {
  EXPECT_EQ(ner::detail::tax_code_keys(U"cf BRGLTT76B45G535V e DNGVGL71M04H294B, di nuovo BRGLTT76B45G535V"),
            (std::vector<std::string>{"BRGLTT", "DNGVGL"}));
  EXPECT_TRUE(ner::detail::tax_code_keys(U"cf BRGLTT76B45G535X").empty());  // wrong check letter
}

// ---- runs of capitalised words ------------------------------------------------------------------

struct RunCase {
  std::u32string text;
  std::vector<std::pair<std::string, std::string>> expected;  // value, source
};

class NameRuns : public testing::TestWithParam<RunCase> {};

TEST_P(NameRuns, Finds) {
  const RunCase& c = GetParam();
  EXPECT_EQ(values_and_sources(NameRunDetector(&lexicon()).detect(c.text)), c.expected) << utf8(c.text);
}

const std::string LEX = "lexicon:nomi";
const std::string CF = "witness:codice-fiscale";

INSTANTIATE_TEST_SUITE_P(
    Lexicon, NameRuns,
    testing::Values(
        RunCase{U"4 | Pastore Remo | 9.450 | 907,20", {{"Pastore Remo", LEX}}},  // a register's row
        RunCase{U"la Sig.ra Rita Lo Presti, nata", {{"Rita Lo Presti", LEX}}},
        RunCase{U"D'ANGELO VIRGILIO, nato", {{"D'ANGELO VIRGILIO", LEX}}},
        RunCase{U"a favore di Ines Dell'Acqua.", {{"Ines Dell'Acqua", LEX}}},
        RunCase{U"Dalla Valle Tiziana", {{"Dalla Valle Tiziana", LEX}}},  // a common word after a particle
        RunCase{U"Nomino Gemma Righetti erede", {{"Gemma Righetti", LEX}}},
        RunCase{U"Rosa Zanotti", {{"Rosa Zanotti", LEX}}},  // a given name that is a word, a surname that is none
        RunCase{U"Remo\nPastore", {{"Remo Pastore", LEX}}},
        RunCase{U"Remo\n\nPastore", {}},
        RunCase{U"PASTORE REMO\nGemma Righetti", {{"PASTORE REMO", LEX}, {"Gemma Righetti", LEX}}},
        RunCase{U"Rosa Speciale", {}},
        RunCase{U"COMPRAVENDITA IMMOBILIARE", {}},
        RunCase{U"Distinti Saluti", {}},
        RunCase{U"Righetti Bertoli", {}},  // no given name
        RunCase{U"in Via Gemma Righetti n. 4", {}},  // a street named after a person
        RunCase{U"Tiziana F. e", {}},  // initials are left out
        RunCase{U"xRemo Pastore", {}},
        RunCase{U"4 Pastore Remo9.450 907,20", {{"Pastore Remo", LEX}}},  // a cell run into the next
        RunCase{U"REMO PASTORE9", {}},  // capitals touching a digit: a code
        RunCase{U"Pastore Remo_9", {}},
        // a span ends where the name ends
        RunCase{U"Gemma Righetti\nRita Lo Presti", {{"Gemma Righetti", LEX}, {"Rita Lo Presti", LEX}}},
        RunCase{U"Giudice Remo Pastore", {{"Remo Pastore", LEX}}},
        // a column of names, one a line: a line the lexicon knows in part
        RunCase{U"Nominativo\nCACACE ROSA\nPASTORE REMO\n", {{"CACACE ROSA", LEX}, {"PASTORE REMO", LEX}}},
        RunCase{U"vede CACACE ROSA\nPASTORE REMO oggi", {{"CACACE ROSA PASTORE REMO", LEX}}},
        RunCase{U"CACACE ROSA\nCONSIGLIERE\nPresente", {{"CACACE ROSA", LEX}}},  // a row beside an office
        RunCase{U"CACACE ROSA\nPresente", {}},
        RunCase{U"4 | PIAZZA Rita | 120", {{"PIAZZA Rita", LEX}}},  // a street word as a register's surname
        RunCase{U"4 | POPESCU Remo Ionuț | 120", {{"POPESCU Remo Ionuț", LEX}}},  // Romanian letters
        RunCase{U"4 | PIAZZA RITA | 120", {}},
        RunCase{U"in VIA Rita Zanotti 4", {}},  // a street word that is no surname
        RunCase{U"PASTORE\nRita Gemma\nBologna\n", {{"PASTORE Rita Gemma", LEX}}},  // a register's cell
        RunCase{U"PRESIDENTE DEL CONSIGLIO Rita Zanotti;", {{"Rita Zanotti", LEX}}},
        RunCase{U"in via Gemma Righetti 4", {}},
        RunCase{U"la scuola Gemma Righetti", {}},
        RunCase{U"Rita Zanotti in Pastore, nata", {{"Rita Zanotti in Pastore", LEX}}},
        RunCase{U"Rita Zanotti ved. Pastore", {{"Rita Zanotti ved. Pastore", LEX}}},
        RunCase{U"Rita Zanotti in Italia", {{"Rita Zanotti", LEX}}},  // a place after "in"
        RunCase{U"Remo Mule' e", {{"Remo Mule'", LEX}}},  // an accent typed as an apostrophe
        RunCase{U"\u2018Remo Pastore\u2019", {{"Remo Pastore", LEX}}}));  // a quote is no accent

INSTANTIATE_TEST_SUITE_P(
    TaxCode, NameRuns,
    testing::Values(
        RunCase{U"BORGHI LORETTA, codice fiscale BRGLTT76B45G535V", {{"BORGHI LORETTA", CF}}},
        RunCase{U"Loretta Borghi (BRGLTT76B45G535V)", {{"Loretta Borghi", CF}}},
        RunCase{U"Virgilio D'Angelo DNGVGL71M04H294B", {{"Virgilio D'Angelo", CF}}},
        RunCase{U"Loretta Borghi BRGLTT76B45G535X", {}},  // no valid code
        RunCase{U"Gemma Borghi BRGLTT76B45G535V", {{"Gemma Borghi", LEX}}}));

// ---- capitals pairs --------------------------------------------------------------------------------

struct PairCase {
  std::u32string text;
  std::vector<std::string> expected;
};

class CapitalsPairs : public testing::TestWithParam<PairCase> {};

TEST_P(CapitalsPairs, LexiconDecides) {
  const PairCase& c = GetParam();
  std::vector<std::string> got;
  for (const Finding& f : AllCapsNameDetector(&lexicon()).detect(c.text)) got.push_back(utf8(f.text()));
  EXPECT_EQ(got, c.expected) << utf8(c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CapitalsPairs,
    testing::Values(PairCase{U"PASTORE REMO", {"PASTORE REMO"}},
                    PairCase{U"BERTOLI AMILCARE", {"BERTOLI AMILCARE"}},  // two unknown words
                    PairCase{U"PROCURA SPECIALE", {}},
                    PairCase{U"TUTTO CIÒ PREMESSO", {}},
                    PairCase{U"COMPRAVENDITA IMMOBILIARE", {}},
                    PairCase{U"ZARA ITALIA", {}},
                    PairCase{U"VIA BELLARIA", {}},
                    PairCase{U"TELEPASS SPA", {}},
                    PairCase{U"EMILIA\nESTRATTO CONTO", {}}));

// ---- where a name ends ------------------------------------------------------------------------------

TEST(NameExtent, TakesWhatEndsTheNameOnItsLine) {
  struct Case {
    std::u32string text;
    std::u32string name;      // the span found
    std::u32string expected;  // the span it becomes
  };
  for (const Case& c : std::vector<Case>{
           {U"Rita Zanotti in Pastore, nata", U"Rita Zanotti", U"Rita Zanotti in Pastore"},
           {U"Rita Zanotti ved. Pastore", U"Rita Zanotti", U"Rita Zanotti ved. Pastore"},
           {U"Rita Zanotti vedova De Luca", U"Rita Zanotti", U"Rita Zanotti vedova De Luca"},
           {U"Rita Zanotti in Italia", U"Rita Zanotti", U"Rita Zanotti"},
           {U"Rita Zanotti in qualità", U"Rita Zanotti", U"Rita Zanotti"},
           {U"Rita Zanotti in\nPastore", U"Rita Zanotti", U"Rita Zanotti in\nPastore"},  // wrapped
           {U"Rita Zanotti in\n\nPastore", U"Rita Zanotti", U"Rita Zanotti"},
           {U"Remo Mule', nato", U"Remo Mule", U"Remo Mule'"},
           {U"Remo Mule'a", U"Remo Mule", U"Remo Mule"},
           {U"'Remo Pastore'", U"Remo Pastore", U"Remo Pastore"},
           {U"GIORDANO Ales-\nsandra\nCagliari", U"GIORDANO Ales", U"GIORDANO Ales-\nsandra"},
           {U"GIORDANO Ales-\nSandra", U"GIORDANO Ales", U"GIORDANO Ales"},
           {U"PASTORE REM-\nO RITA, nato", U"PASTORE REM", U"PASTORE REM-\nO RITA"},
       }) {
    const std::size_t start = c.text.find(c.name);
    ASSERT_NE(start, std::u32string::npos);
    const Span got = ner::detail::name_extent(c.text, start, start + c.name.size(), lexicon());
    EXPECT_EQ(utf8(c.text.substr(got.start, got.end - got.start)), utf8(c.expected)) << utf8(c.text);
  }
}

// ---- the recogniser's persons ---------------------------------------------------------------------

TEST(ReadsAsPerson, CommonWordsAndStreetsAreNoPersons) {
  struct Case {
    std::u32string text;
    std::u32string value;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{
           {U"i Millesimi di proprietà", U"Millesimi", false},
           {U"della Scala B", U"Scala", true},  // a surname as well as a word: the recogniser decides
           {U"Scala Interno Nome Cognome\nB 3", U"Scala", false},  // but not in a row of headings
           {U"Interno 4, scala B", U"Interno", false},  // a word that is no name
           {U"in Via Garibaldi 3", U"Garibaldi", false},
           {U"in Via. Garibaldi 3", U"Garibaldi", false},
           {U"in Borgo Felino 3", U"Borgo Felino", false},
           {U"PAGAMENTO POS TELEPASS", U"POS TELEPASS", false},
           {U"il Sig. Remo Pastore", U"Remo Pastore", true},
           {U"Gemma Righetti", U"Gemma Righetti", true},
           {U"Rita Lo Presti", U"Rita Lo Presti", true},
           {U"ha detto Righetti ieri", U"Righetti", true},  // running text: the recogniser decides
           {U"Righetti", U"Righetti", false},  // a word alone in its line
           {U"si veda Cass. civ. 123", U"Cass", false},
           {U"si veda Cass., sez. V", U"Cass", false},
           {U"Art. 1. - Presupposti dell'azione", U"Presupposti", false},
           {U"facoltà. Passiamo ai voti", U"Passiamo", false},
           {U"firma.\nRosa ed autentica la firma", U"Rosa", false},
           {U"ha visto Rosa ed Emilia", U"Rosa", true},
           {U"il Comune di Avella", U"Avella", false},
           {U"firmato ad Avella (AV), il", U"Avella", false},
           {U"l'avv. Righetti", U"Righetti", true},
           {U"Sottosegretario Righetti, prego", U"Righetti", true},
           {U"Luogo di nascita\nLima\n", U"Lima", false},
           {U"il codice ATECO", U"ATECO", false},
           {U"in via Gemma Righetti 4", U"Gemma Righetti", false},
           {U"la scuola Gemma Righetti", U"Gemma Righetti", false},
           {U"al Ristorante da Remo", U"Remo", false},
           {U"nato a San Remo Pastore", U"San Remo Pastore", false},
           {U"nato a Sesto San Remo il", U"Sesto San Remo", false},
           {U"la ditta MAXIM SRL", U"MAXIM SRL", false},
           {U"Gemma Righetti S.r.l. con sede", U"Gemma Righetti", false},
           {U"Oggetto\nDIFFIDA E MESSA IN MORA\n", U"MORA", false},  // a heading
           {U"PROCURA SPECIALE\n", U"SPECIALE", false},
           {U"DICHIARAZIONE - PROCURA PASTORE\n", U"PROCURA PASTORE", false},
           {U"il Saluti Righetti del", U"Saluti Righetti", false},  // a common word, no given name
           {U"-Ie II Commissione", U"Ie II", false},  // a Roman numeral
           {U"del Capitolato Speciale d'appalto", U"Capitolato Speciale", false},  // a word unknown, one common
           {U"il ministro Rosa D'Alema", U"Rosa D'Alema", true},  // an elided particle makes a surname
           {U"come scrive R. Speciale nel", U"R. Speciale", true},
           {U"re Remo Righetti II di", U"Remo Righetti II", true},
           {U"il Saluti Remo Righetti del", U"Saluti Remo Righetti", true},
           {U"DICHIARAZIONE\nPROCURA REMO\n", U"PROCURA REMO", true},  // a given name keeps it
           {U"\nPASTORE REMO\n", U"PASTORE REMO", true},
           {U"\nROSSI\n", U"ROSSI", false},  // a line of its own, no title
           {U"DIFFIDA E MESSA IN MORA", U"DIFFIDA", false},
           {U"il sig. ROSSI, nato", U"ROSSI", true},
           {U"RIGHETTI GEMMA E ALTRI", U"RIGHETTI GEMMA", true},
       }) {
    const std::size_t start = c.text.find(c.value);
    ASSERT_NE(start, std::u32string::npos);
    EXPECT_EQ(ner::detail::reads_as_person(c.text, start, start + c.value.size(), lexicon()), c.expected)
        << utf8(c.text);
  }
}

}  // namespace
}  // namespace velatro
