#include "velatro/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velatro::text {
namespace {

TEST(Text, IsSpaceFollowsTheWhiteSpaceProperty) {
  struct Case {
    char32_t c;
    bool space;
  };
  const std::vector<Case> cases = {
      {U' ', true},    {U'\t', true},  {U'\n', true},   {U'\r', true},     {0x0B, true},
      {0x0C, true},    {0x85, true},   {0xA0, true},    {0x1680, true},    {0x2000, true},
      {0x200A, true},  {0x2028, true}, {0x2029, true},  {0x202F, true},    {0x205F, true},
      {0x3000, true},  {U'a', false},  {U'_', false},   {0x200B, false},   {0x180E, false},
      {0xFEFF, false}, {0x1C, false},  {0xD800, false}, {0x110000, false}, {0xFFFFFFFF, false},
  };
  for (const auto& [c, space] : cases) EXPECT_EQ(is_space(c), space) << std::hex << uint32_t(c);
}

TEST(Text, WhiteSpaceOperations) {
  struct Case {
    std::u32string in, stripped, collapsed, removed;
  };
  const std::vector<Case> cases = {
      {U"", U"", U"", U""},
      {U" \t\n", U"", U"", U""},
      {U"  Mario  Rossi ", U"Mario  Rossi", U"Mario Rossi", U"MarioRossi"},
      {U"\u00A0Via\u2028Roma\u2029", U"Via\u2028Roma", U"Via Roma", U"ViaRoma"},
      {U"a\u3000\u00A0 b\nc", U"a\u3000\u00A0 b\nc", U"a b c", U"abc"},
      {U"\u200Bx\u200B", U"\u200Bx\u200B", U"\u200Bx\u200B", U"\u200Bx\u200B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in), c.stripped) << to_utf8(c.in);
    EXPECT_EQ(collapse_ws(c.in), c.collapsed) << to_utf8(c.in);
    EXPECT_EQ(remove_ws(c.in), c.removed) << to_utf8(c.in);
  }
}

TEST(Text, FullCaseMappingAndFolding) {
  struct Case {
    std::u32string in, upper, lower, folded;
  };
  const std::vector<Case> cases = {
      {U"Mario Rossi 12", U"MARIO ROSSI 12", U"mario rossi 12", U"mario rossi 12"},
      {U"perché Niccolò", U"PERCHÉ NICCOLÒ", U"perché niccolò", U"perché niccolò"},
      {U"Straße", U"STRASSE", U"straße", U"strasse"},        // length changes
      {U"\uFB01", U"FI", U"\uFB01", U"fi"},                  // ligature fi
      {U"İ", U"İ", U"i\u0307", U"i\u0307"},                  // root locale, not Turkish
      {U"ΟΔΥΣΣΕΥΣ", U"ΟΔΥΣΣΕΥΣ", U"οδυσσευς", U"οδυσσευσ"},  // final sigma
      // Lone surrogates and values beyond Unicode become U+FFFD and never pair.
      {std::u32string{0xD83D, 0xDE00, U'a'}, U"\uFFFD\uFFFDA", U"\uFFFD\uFFFDa", U"\uFFFD\uFFFDa"},
      {std::u32string{0x110000}, U"\uFFFD", U"\uFFFD", U"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper(c.in), c.upper) << to_utf8(c.in);
    EXPECT_EQ(to_lower(c.in), c.lower) << to_utf8(c.in);
    EXPECT_EQ(case_fold(c.in), c.folded) << to_utf8(c.in);
  }
}

TEST(Text, Utf8Conversions) {
  struct Case {
    std::string utf8;
    std::u32string text;
  };
  const std::vector<Case> cases = {
      {"", U""},
      {"Codice è «ok» \xE2\x82\xAC \xF0\x9F\x98\x80", U"Codice è «ok» € 😀"},
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8(c.utf8), c.text);
    EXPECT_EQ(to_utf8(c.text), c.utf8);
  }

  // Ill-formed input: one U+FFFD per maximal ill-formed subsequence.
  const std::vector<Case> ill_formed = {
      {"a\xFF"
       "b",
       U"a\uFFFDb"},
      {"\xE2\x82", U"\uFFFD"},                  // truncated sequence
      {"\xC0\xAF", U"\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"x\xF0\x9F\x98", U"x\uFFFD"},
  };
  for (const auto& c : ill_formed) EXPECT_EQ(from_utf8(c.utf8), c.text);

  // Code points UTF-8 cannot hold are written as U+FFFD, one for one.
  EXPECT_EQ(to_utf8(std::u32string{U'a', 0xD800, 0x110000, U'b'}),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_utf8(char32_t{0xDFFF}), "\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8(U'à'), "\xC3\xA0");
}

}  // namespace
}  // namespace velatro::text

namespace velatro::text {
namespace {

TEST(WithoutMarkup, RichTextReadsAsAViewerShowsIt) {
  const struct {
    const char* xhtml;
    const char* text;
  } cases[] = {
      {"RSSMRA80<span style=\"font-weight:bold\">A01H501U</span>", "RSSMRA80A01H501U"},
      {"<body><p>Mario</p><p>Rossi</p></body>", "\n\nMario\n\nRossi\n\n"},
      {"Rossi &amp; figli &lt;s.r.l.&gt; &#232; &#xE8; &nbsp;", "Rossi & figli <s.r.l.> è è \u00A0"},
      {"R&eacute;mi &#xZZ; a & b", "R&eacute;mi &#xZZ; a & b"},
      {"testo <b", "testo "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_markup(c.xhtml), c.text) << c.xhtml;
}

}  // namespace
}  // namespace velatro::text
