#include "velatro/pseudonyms.hpp"

#include <gtest/gtest.h>

namespace velatro {
namespace {

TEST(PseudonymMap, NumbersDistinctValuesInOrderOfFirstRequest) {
  PseudonymMap map;
  EXPECT_EQ(map.index_for("PERSONA", U"Mario Rossi"), 1);
  EXPECT_EQ(map.index_for("PERSONA", U"Luigi Verdi"), 2);
  EXPECT_EQ(map.index_for("PERSONA", U"Mario Rossi"), 1);
  EXPECT_EQ(map.index_for("PERSONA", U"Anna Bianchi"), 3);
  EXPECT_EQ(map.distinct_count("PERSONA"), 3);
}

// Spellings of one value that must share its number.
TEST(PseudonymMap, SameValueWhateverItsWhiteSpaceAndCase) {
  struct Case {
    const char* name;
    std::u32string first, second;
  };
  const Case cases[] = {
      {"across a line break and in capitals", U"Mario Rossi", U"MARIO\nROSSI"},
      {"blank inside a word", U"Rossi", U"Ro ssi"},
      {"no-break space and tabs", U"Mario\u00A0Rossi", U"Mario\t\tRossi"},
      {"sharp s and double s", U"Straße Verdi", U"STRASSE verdi"},
      {"final and ordinary sigma", U"ΟΔΟΣ", U"οδος"},
      {"accented capitals", U"Niccolò", U"NICCOLÒ"},
  };
  for (const Case& c : cases) {
    PseudonymMap map;
    EXPECT_EQ(map.index_for("PERSONA", c.first), 1) << c.name;
    EXPECT_EQ(map.index_for("PERSONA", c.second), 1) << c.name;
    EXPECT_EQ(map.distinct_count("PERSONA"), 1) << c.name;
  }
}

TEST(PseudonymMap, AccentsStillMakeADifferentValue) {
  PseudonymMap map;
  EXPECT_EQ(map.index_for("PERSONA", U"Nicolò"), 1);
  EXPECT_EQ(map.index_for("PERSONA", U"Nicolo"), 2);
}

TEST(PseudonymMap, EachTypeCountsSeparately) {
  PseudonymMap map;
  EXPECT_EQ(map.index_for("PERSONA", U"Rossi"), 1);
  EXPECT_EQ(map.index_for("ORGANIZZAZIONE", U"Rossi"), 1);
  EXPECT_EQ(map.index_for("ORGANIZZAZIONE", U"Verdi Srl"), 2);
  EXPECT_EQ(map.index_for("PERSONA", U"Verdi Srl"), 2);
  EXPECT_EQ(map.distinct_count("PERSONA"), 2);
  EXPECT_EQ(map.distinct_count("ORGANIZZAZIONE"), 2);
}

TEST(PseudonymMap, DistinctCountOfATypeNeverAskedForIsZero) {
  PseudonymMap map;
  EXPECT_EQ(map.distinct_count("IBAN"), 0);
  map.index_for("EMAIL", U"a@b.it");
  map.index_for("EMAIL", U"A@B.IT");
  map.index_for("EMAIL", U"c@d.it");
  EXPECT_EQ(map.distinct_count("EMAIL"), 2);
  EXPECT_EQ(map.distinct_count("IBAN"), 0);
}

TEST(PseudonymMap, Labels) {
  PseudonymMap map;
  struct Case {
    const char* entity;
    std::u32string text;
    const char* label;
  };
  const Case cases[] = {
      {"PERSONA", U"Mario Rossi", "[PERSONA 1]"},
      {"PERSONA", U"Luigi Verdi", "[PERSONA 2]"},
      {"PERSONA", U"mario  rossi", "[PERSONA 1]"},
      {"CODICE_FISCALE", U"RSSMRA80A01H501U", "[CODICE FISCALE 1]"},
      {"CARTA_PAGAMENTO", U"4111111111111111", "[CARTA 1]"},
      {"DATA_NASCITA", U"01/01/1980", "[DATA DI NASCITA 1]"},
      {"ALTRO_TIPO", U"01/01/1980", "[ALTRO_TIPO 1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(map.label_for(c.entity, c.text), c.label) << c.entity;
  // An unknown type whose code itself carries brackets loses them at both ends.
  EXPECT_EQ(map.label_for("[[X]]", U"v"), "[X 1]");
}

}  // namespace
}  // namespace velatro
