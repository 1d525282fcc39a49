// The filters that decide whether a candidate name is worth redacting.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "velatro/ner.hpp"
#include "velatro/text.hpp"

namespace velatro {

void PrintTo(const Span& s, std::ostream* os) { *os << "[" << s.start << ", " << s.end << ")"; }

namespace {

std::string utf8(std::u32string_view s) { return text::to_utf8(s); }

// ---- split_span ---------------------------------------------------------------

struct SplitCase {
  std::u32string text;
  std::vector<Span> expected;
};

class SplitSpan : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitSpan, CutsAtLineFeedsAndDropsBlankPieces) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(ner::detail::split_span(c.text, 0, c.text.size()), c.expected) << utf8(c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitSpan,
    testing::Values(SplitCase{U"Mario Rossi", {{0, 11}}},
                    SplitCase{U"Mario\nRossi", {{0, 5}, {6, 11}}},
                    SplitCase{U"Mario\n\nRossi", {{0, 5}, {7, 12}}},
                    // pieces keep their blanks and carriage returns; trim removes them
                    SplitCase{U"Mario \r\n Rossi", {{0, 7}, {8, 14}}},
                    SplitCase{U"\nMario\n", {{1, 6}}},
                    // a no-break space is white space: a piece of it alone is dropped
                    SplitCase{U"Mario\n\u00A0\nRossi", {{0, 5}, {8, 13}}},
                    SplitCase{U"\n \n\t\n", {}},
                    // a gap between columns cuts too; two blanks do not
                    SplitCase{U"Mario Rossi    Anna Neri", {{0, 11}, {15, 24}}},
                    SplitCase{U"Mario Rossi\tAnna Neri", {{0, 11}, {12, 21}}},
                    SplitCase{U"Mario  Rossi", {{0, 12}}}));

TEST(SplitSpanOffsets, AreOffsetsOfTheWholeText) {
  const std::u32string text = U"Il sig. Anna\nVerdi, nata";
  EXPECT_EQ(ner::detail::split_span(text, 8, 18), (std::vector<Span>{{8, 12}, {13, 18}}));
}

// ---- trim -------------------------------------------------------------------------

struct TrimCase {
  std::u32string span;
  std::u32string expected;  // what is left of the span
};

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, KeepsOnlyTheName) {
  const TrimCase& c = GetParam();
  const auto [start, end] = ner::detail::trim(c.span, 0, c.span.size());
  ASSERT_LE(start, end);
  EXPECT_EQ(utf8(c.span.substr(start, end - start)), utf8(c.expected)) << utf8(c.span);
  // What is left is always a suffix of the span up to the trailing cut.
  EXPECT_EQ(c.span.substr(start, c.expected.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Punctuation, Trim,
    testing::Values(TrimCase{U"Bianchi", U"Bianchi"},
                    TrimCase{U"(Bianchi)", U"Bianchi"},
                    TrimCase{U"«Bianchi», ", U"Bianchi"},
                    TrimCase{U"\"'Bianchi'\".", U"Bianchi"},
                    TrimCase{U" \r\n\tBianchi;:!?\r\n", U"Bianchi"},
                    // only the listed characters go: a hyphen or a bracket stays
                    TrimCase{U"-Bianchi-", U"-Bianchi-"},
                    TrimCase{U"[Bianchi]", U"[Bianchi]"},
                    TrimCase{U"(.,)", U""},
                    TrimCase{U"", U""}));

INSTANTIATE_TEST_SUITE_P(
    Titles, Trim,
    testing::Values(TrimCase{U"(Sig.ra Bianchi)", U"Bianchi"},
                    TrimCase{U"Dott. Prof. Bianchi", U"Bianchi"},
                    TrimCase{U"Gentile Signora Bianchi", U"Bianchi"},
                    TrimCase{U"SIG.RA Anna Verdi", U"Anna Verdi"},
                    TrimCase{U"Sig.na\tAnna", U"Anna"},
                    TrimCase{U"Notaio \r\nAnna Verdi", U"Anna Verdi"},
                    // a carriage return is no separator
                    TrimCase{U"Notaio\r\nAnna Verdi", U"Notaio\r\nAnna Verdi"},
                    TrimCase{U"dott Bianchi", U"Bianchi"},
                    TrimCase{U"Dott.ssa Bianchi", U"Bianchi"},
                    // the span is only a title
                    TrimCase{U"Dott.", U""},
                    TrimCase{U"Notaio", U""},
                    TrimCase{U"Signorina", U""},
                    TrimCase{U"Dott. Notaio", U""},
                    // the trailing dot went before the titles: "avv" is no title
                    TrimCase{U"Dott. Avv.", U"Avv"},
                    // "sig" without its dot is no title
                    TrimCase{U"Sig.", U"Sig"},
                    // a title needs a separator after it
                    TrimCase{U"Avv.Bianchi", U"Avv.Bianchi"},
                    TrimCase{U"Carola Bianchi", U"Carola Bianchi"},
                    TrimCase{U"Sig.-Bianchi", U"Sig.-Bianchi"},
                    // punctuation goes once, before the titles
                    TrimCase{U"Sig. (Bianchi)", U"(Bianchi"},
                    // the no-break space that separates a title stays
                    TrimCase{U"Sig.\u00A0Bianchi", U"\u00A0Bianchi"},
                    TrimCase{U"Dott. Sig.\u00A0Prof. Bianchi", U"\u00A0Prof. Bianchi"},
                    // folding that lengthens a character still ends the title
                    // where the original characters end
                    TrimCase{U"DOTT.\u00DFA Bianchi", U"Bianchi"},
                    // offices, and an article before a title
                    TrimCase{U"Giudice Diego Marras", U"Diego Marras"},
                    TrimCase{U"La Sottosegretaria Wanda D'Eramo", U"Wanda D'Eramo"},
                    TrimCase{U"L'avv. Lucia Volpe", U"Lucia Volpe"},
                    TrimCase{U"il Presidente Mattarella", U"Mattarella"},
                    TrimCase{U"La Rosa Bianchi", U"La Rosa Bianchi"},  // an article that is a particle
                    TrimCase{U"Le Pera Anna", U"Le Pera Anna"}));

TEST(TrimOffsets, AreOffsetsOfTheWholeText) {
  const std::u32string text = U"rogito: Sig.ra Anna Verdi, nata";
  EXPECT_EQ(ner::detail::trim(text, 8, 26), (Span{15, 25}));
  EXPECT_EQ(ner::detail::trim(text, 8, 14), (Span{8, 8}));  // "Sig.ra" alone
}

// ---- is_plausible_entity ---------------------------------------------------------

struct PlausibleCase {
  std::string entity;
  std::u32string value;
  bool expected;
};

class PlausibleEntity : public testing::TestWithParam<PlausibleCase> {};

TEST_P(PlausibleEntity, Decides) {
  const PlausibleCase& c = GetParam();
  EXPECT_EQ(is_plausible_entity(c.entity, c.value), c.expected) << c.entity << " " << utf8(c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Persons, PlausibleEntity,
    testing::Values(PlausibleCase{"PERSONA", U"Bianchi", true},
                    PlausibleCase{"PERSONA", U"Ugo Neri", true},
                    PlausibleCase{"PERSONA", U"  Ugo Neri\n", true},
                    PlausibleCase{"PERSONA", U"Ugo", false},   // one word, 3 letters
                    PlausibleCase{"PERSONA", U"Anna", true},   // one word, 4 letters
                    PlausibleCase{"PERSONA", U"Ugo.", false},  // the dot is no letter
                    PlausibleCase{"PERSONA", U"Al", false},    // shorter than 3
                    PlausibleCase{"PERSONA", U"bianchi", false},
                    PlausibleCase{"PERSONA", U"- Bianchi", false},
                    PlausibleCase{"PERSONA", U"Bianchi-", false},
                    PlausibleCase{"PERSONA", U"12345", false},
                    PlausibleCase{"PERSONA", U"12/03/1970", false},
                    PlausibleCase{"PERSONA", U"___", false},
                    PlausibleCase{"PERSONA", U"\u00B2\u00B3\u00B9", false},  // no letter
                    PlausibleCase{"PERSONA", U"Nato a Roma", false},
                    PlausibleCase{"PERSONA", U"Bianchi, NATA", false},
                    PlausibleCase{"PERSONA", U"Rossi (Studio)", true},  // "(studio)" kept whole
                    PlausibleCase{"PERSONA", U"Rossi Studio:", false},
                    PlausibleCase{"PERSONA", U"Rossi N/A", false},
                    PlausibleCase{"PERSONA", U"Art. 12", false},
                    PlausibleCase{"PERSONA", U"Art.12", false},
                    PlausibleCase{"PERSONA", U"Articolo5", false},
                    PlausibleCase{"PERSONA", U"ARTICOLO 5 Rossi", false},
                    PlausibleCase{"PERSONA", U"Art\u00A012", false},
                    PlausibleCase{"PERSONA", U"Arturo 5", true},
                    PlausibleCase{"PERSONA", U"Anna-Maria", true},
                    PlausibleCase{"PERSONA", U"A-B- C", false},      // 2 hyphens, 3 letters
                    PlausibleCase{"PERSONA", U"A-B-C-D", true}));  // 3 hyphens, 4 letters

INSTANTIATE_TEST_SUITE_P(
    PlacesAndOrganisations, PlausibleEntity,
    testing::Values(PlausibleCase{"LUOGO", U"Roma", true},
                    PlausibleCase{"LUOGO", U"Bra", false},
                    PlausibleCase{"LUOGO", U"Bra 12", false},
                    PlausibleCase{"ORGANIZZAZIONE", U"ABC", false},
                    PlausibleCase{"ORGANIZZAZIONE", U"ACME", true},
                    PlausibleCase{"ORGANIZZAZIONE", U"Studio Rossi", false},
                    // other types skip the letter-count rules, not the rest
                    PlausibleCase{"ALTRO", U"Ugo", true},
                    PlausibleCase{"ALTRO", U"A-B-C", false}));

INSTANTIATE_TEST_SUITE_P(
    CapitalClass, PlausibleEntity,
    testing::Values(PlausibleCase{"PERSONA", U"Öztürk", true},
                    PlausibleCase{"PERSONA", U"ÖZTÜRK", true},
                    PlausibleCase{"PERSONA", U"élan", false},
                    PlausibleCase{"PERSONA", U"Ωmega", false},  // Greek capital only
                    PlausibleCase{"PERSONA", U"Łukasz", true},   // Latin Extended-A
                    PlausibleCase{"PERSONA", U"Ștefan", true},   // a comma below
                    PlausibleCase{"PERSONA", U"\u0181ar", false},  // past the class
                    PlausibleCase{"PERSONA", U"bianchi\u00D7", true},   // × is a capital
                    PlausibleCase{"PERSONA", U"bianchi\u00F7", false},  // ÷ only a letter
                    PlausibleCase{"PERSONA", U"\u00DEorn", false},     // Þ is past the class
                    PlausibleCase{"PERSONA", U"\u00D7\u00D7\u00D7", false}));  // no word char

TEST(PlausibleEntity, LetterClassIsLatin1) {
  // Greek letters are word characters but not letters of the class.
  EXPECT_FALSE(is_plausible_entity("PERSONA", U"ΑΒΓΔ"));
  EXPECT_TRUE(is_plausible_entity("PERSONA", U"ΑΒΓΔ È"));
}

// ---- is_plausible_allcaps_name ------------------------------------------------

struct PairCase {
  std::u32string first;
  std::u32string second;
  bool expected;
};

class PlausiblePair : public testing::TestWithParam<PairCase> {};

TEST_P(PlausiblePair, Decides) {
  const PairCase& c = GetParam();
  EXPECT_EQ(is_plausible_allcaps_name(c.first, c.second), c.expected)
      << utf8(c.first) << " " << utf8(c.second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlausiblePair,
    testing::Values(PairCase{U"BIANCHI", U"LUCA", true},
                    PairCase{U"SEDE", U"LEGALE", false},
                    PairCase{U"ROSSI", U"NOTAIO", false},
                    PairCase{U"BIANCHI", U"SRL", false},  // no vowel
                    PairCase{U"BIANCHI", U"LU", false},   // too short
                    PairCase{U"NATO", U"BIANCHI", false},
                    PairCase{U"ÇÈÇ", U"BIANCHI", true},  // È is a vowel of the set
                    PairCase{U"ÇÊÇ", U"BIANCHI", false},  // Ê is not
                    PairCase{U"ÖZTÜRK", U"ANNA", false}));  // Ö and Ü are not either

// ---- prepare_text_for_ner --------------------------------------------------------

struct TitleCaseCase {
  std::u32string text;
  std::u32string expected;
};

class PrepareText : public testing::TestWithParam<TitleCaseCase> {};

TEST_P(PrepareText, TitleCasesRunsOfCapitals) {
  const TitleCaseCase& c = GetParam();
  const std::u32string out = prepare_text_for_ner(c.text);
  EXPECT_EQ(utf8(out), utf8(c.expected));
  EXPECT_EQ(out.size(), c.text.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareText,
    testing::Values(TitleCaseCase{U"BIANCHI LUCA nato a ROMA", U"Bianchi Luca nato a Roma"},
                    TitleCaseCase{U"McDONALD", U"McDonald"},
                    TitleCaseCase{U"ABC123DEF", U"Abc123Def"},
                    TitleCaseCase{U"A B C", U"A B C"},
                    TitleCaseCase{U"ÀÉÎÕÖØÝ", U"Àéîõöøý"},
                    TitleCaseCase{U"A\u00D7B", U"A\u00D7b"},  // × stays as it is
                    TitleCaseCase{U"STRA\u00DFE", U"Stra\u00DFE"},
                    TitleCaseCase{U"\u00DEORN", U"\u00DEOrn"},
                    TitleCaseCase{U"ΑΘΗΝΑ ŁÓDŹ", U"ΑΘΗΝΑ ŁÓdŹ"},
                    TitleCaseCase{U"", U""}));

}  // namespace
}  // namespace velatro
