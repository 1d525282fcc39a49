#include "velatro/geometry.hpp"

#include <gtest/gtest.h>

#include "support/pdf_fixtures.hpp"

namespace velatro {
namespace {

using detail::dedupe;
using detail::overlaps;
using detail::pad;

TEST(Geometry, PadGrowsEverySideByTwoPoints) {
  const Rect r{10, 20, 30, 25};
  EXPECT_EQ(pad(r), (Rect{8, 18, 32, 27}));
  EXPECT_EQ(r, (Rect{10, 20, 30, 25}));
}

TEST(Geometry, OverlapUsesClosedIntervals) {
  const Rect a{0, 0, 10, 10};
  struct Case {
    const char* name;
    Rect b;
    bool expected;
  };
  const Case cases[] = {
      {"inside", {2, 2, 4, 4}, true},
      {"touching edge", {10, 0, 20, 10}, true},
      {"touching corner", {10, 10, 20, 20}, true},
      {"apart horizontally", {10.5, 0, 20, 10}, false},
      {"apart vertically", {0, -5, 10, -0.5}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overlaps(a, c.b), c.expected) << c.name;
    EXPECT_EQ(overlaps(c.b, a), c.expected) << c.name;
  }
}

TEST(Geometry, DedupeCases) {
  const Rect a{0, 0, 10, 10};
  const Rect b{20, 0, 30, 10};
  struct Case {
    const char* name;
    std::vector<Rect> in;
    std::vector<Rect> out;
  };
  const Case cases[] = {
      {"two equal give one", {a, a}, {a}},
      {"one inside another merges into the larger", {{2, 2, 4, 4}, a}, {a}},
      {"touching at an edge both stay", {a, {10, 0, 20, 10}}, {a, {10, 0, 20, 10}}},
      {"small overlap on one line both stay", {a, {5, 0, 15, 10}}, {a, {5, 0, 15, 10}}},
      {"more than 0.6 of the smaller merges", {a, {3, 0, 13, 10}}, {{0, 0, 13, 10}}},
      {"exactly 0.6 stays apart", {a, {4, 0, 14, 10}}, {a, {4, 0, 14, 10}}},
      // The candidate grazes A and lies mostly in B: A receives it, B stays.
      {"first overlapping rectangle is the merge target", {a, b, {9, 1, 29, 9}}, {{0, 0, 29, 10}, b}},
      {"empty candidates are dropped", {{5, 5, 5, 9}, {0, 3, 4, 3}, {4, 4, 1, 1}}, {}},
      {"ordered by top then left", {{0, 50, 5, 60}, b, a}, {a, b, {0, 50, 5, 60}}},
      {"equal keys keep their order", {{0, 0, 5, 40}, {0, 0, 30, 5}}, {{0, 0, 5, 40}, {0, 0, 30, 5}}},
      // A grows over B through a later candidate; B stays as it was.
      {"a grown rectangle is not compared again", {a, b, {0, 1, 30, 10}}, {{0, 0, 30, 10}, b}},
      {"nothing in", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(dedupe(c.in), c.out) << c.name;
}

// One page text "Mario Rossi\nRossi\n" with 10-point boxes, 6 points apart.
PageText mario_rossi() {
  const std::u32string text = U"Mario Rossi\nRossi\n";
  std::vector<std::optional<Rect>> rects;
  double x = 0, y = 0;
  for (char32_t c : text) {
    if (c == U'\n') {
      rects.emplace_back(std::nullopt);
      x = 0;
      y += 20;
    } else {
      rects.emplace_back(Rect{x, y, x + 6, y + 10});
      x += 6;
    }
  }
  return PageText(0, text, rects);
}

TEST(RectsForFinding, UsesSearchHitsAndSpanBoxesPadded) {
  const PageText t = mario_rossi();
  std::vector<std::u32string> asked;
  const detail::PageSearchFn search = [&](const std::u32string& needle) {
    asked.push_back(needle);
    return std::vector<Rect>{{100, 100, 130, 110}};
  };
  const auto rects = detail::rects_for_finding(search, t, Finding("PERSONA", 6, 11, U"Rossi"));
  EXPECT_EQ(asked, std::vector<std::u32string>{U"Rossi"});
  EXPECT_EQ(rects, (std::vector<Rect>{{34, -2, 68, 12}, {98, 98, 132, 112}}));
}

TEST(RectsForFinding, SearchesStrippedThenCollapsedText) {
  const PageText t = mario_rossi();
  std::vector<std::u32string> asked;
  const detail::PageSearchFn search = [&](const std::u32string& needle) {
    asked.push_back(needle);
    return std::vector<Rect>{};
  };
  detail::rects_for_finding(search, t, Finding("PERSONA", 0, 11, U" Mario \n  Rossi "));
  EXPECT_EQ(asked, (std::vector<std::u32string>{U"Mario \n  Rossi", U"Mario Rossi"}));
  asked.clear();
  detail::rects_for_finding(search, t, Finding("PERSONA", 0, 5, U"Mario"));
  EXPECT_EQ(asked, std::vector<std::u32string>{U"Mario"});
}

TEST(RectsForFinding, WhiteSpaceOnlyTextIsNotSearched) {
  const PageText t = mario_rossi();
  bool searched = false;
  const detail::PageSearchFn search = [&](const std::u32string&) {
    searched = true;
    return std::vector<Rect>{};
  };
  const auto rects = detail::rects_for_finding(search, t, Finding("PERSONA", 5, 6, U" \u00A0"));
  EXPECT_FALSE(searched);
  EXPECT_EQ(rects, (std::vector<Rect>{{28, -2, 38, 12}}));
}

TEST(RectsForFinding, FailingSearchStillLeavesSpanRectangles) {
  const PageText t = mario_rossi();
  const detail::PageSearchFn search = [](const std::u32string&) -> std::vector<Rect> {
    throw PdfError("search failed", 1);
  };
  const auto rects = detail::rects_for_finding(search, t, Finding("PERSONA", 6, 17, U"Rossi\nRossi"));
  EXPECT_EQ(rects, (std::vector<Rect>{{34, -2, 68, 12}, {-2, 18, 32, 32}}));
}

TEST(RectsForFinding, MarksEveryOccurrenceOnTheRealPage) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(
      ctx, fixtures::doc({fixtures::text_page({fixtures::line(72, 100, "Mario Rossi e"), fixtures::line(72, 130, "ROSSI")})}));
  LoadedPage page(doc, 0);
  const PageText text = extract_page(page);
  const auto rects = rects_for_finding(page, text, Finding("PERSONA", 6, 11, U"Rossi"));
  ASSERT_EQ(rects.size(), 2u);  // the finding's own line and the capitals below
  EXPECT_EQ(rects[0], pad(rects_for_span(text, 6, 11)[0]));
  EXPECT_EQ(rects[1], pad(rects_for_span(text, 14, 19)[0]));
}

TEST(RectsForNeedleInPageText, Cases) {
  const PageText aaaa(0, U"aaaa\n", {Rect{0, 0, 5, 10}, Rect{5, 0, 10, 10}, Rect{10, 0, 15, 10}, Rect{15, 0, 20, 10},
                                     std::nullopt});
  // Whole words only: "aa" continues a word on both sides; padded by 2 on every side.
  EXPECT_TRUE(rects_for_needle_in_pagetext(&aaaa, U"aa").empty());
  EXPECT_EQ(rects_for_needle_in_pagetext(&aaaa, U"aaaa"), (std::vector<Rect>{{-2, -2, 22, 12}}));

  const PageText t = mario_rossi();
  struct Case {
    const char* name;
    std::u32string needle;
    Matching matching;
    std::vector<Rect> expected;
  };
  const Rect first_rossi{34, -2, 68, 12}, second_rossi{-2, 18, 32, 32};
  const Case cases[] = {
      {"every occurrence", U"Rossi", Matching::words, {first_rossi, second_rossi}},
      {"capitals find the initial capitals", U"ROSSI", Matching::words, {first_rossi, second_rossi}},
      {"nowhere", U"Verdi", Matching::words, {}},
      {"inside a word", U"ossi", Matching::words, {}},
      {"at the start of a word", U"Ross", Matching::words, {}},
      {"stripped first", U"  Mario ", Matching::words, {{-2, -2, 32, 12}}},
      {"blank or empty", U" \n ", Matching::words, {}},
      {"a blank matches a line break", U"Rossi Rossi", Matching::words, {first_rossi, second_rossi}},
      {"a line break matches a blank", U"Mario\nRossi", Matching::words, {{-2, -2, 68, 12}}},
      {"runs of blanks match", U"Mario   Rossi", Matching::words, {{-2, -2, 68, 12}}},
      {"words need their blanks", U"MarioRossi", Matching::words, {}},
      {"compact: blanks anywhere", U"MarioRossi", Matching::compact, {{-2, -2, 68, 12}}},
      {"compact: a value wrapped without a blank", U"RossiRossi", Matching::compact, {first_rossi, second_rossi}},
      {"compact: inside words too", U"ioRos", Matching::compact, {{16, -2, 56, 12}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rects_for_needle_in_pagetext(&t, c.needle, c.matching), c.expected) << c.name;
  EXPECT_TRUE(rects_for_needle_in_pagetext(nullptr, U"Rossi").empty());
}

TEST(MatchingFor, ValuesIgnoreTheirBlanksNamesDoNot) {
  for (const char* value : {"CODICE_FISCALE", "PARTITA_IVA", "IBAN", "CARTA_PAGAMENTO", "TELEFONO", "TARGA", "EMAIL", "IP",
                            "DOCUMENTO_IDENTITA"})
    EXPECT_EQ(matching_for(value), Matching::compact) << value;
  for (const char* name : {"PERSONA", "LUOGO", "ORGANIZZAZIONE", "INDIRIZZO", "ALTRO"})
    EXPECT_EQ(matching_for(name), Matching::words) << name;
}

TEST(RectsForFinding, WholeWordsOnTheRealPage) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(
      ctx, fixtures::doc({fixtures::text_page({fixtures::line(72, 100, "Mario Porta apporta la PORTA"),
                                               fixtures::line(72, 130, "porta, Portale")})}));
  LoadedPage page(doc, 0);
  const PageText text = extract_page(page);
  const auto rects = rects_for_finding(page, text, Finding("PERSONA", 6, 11, U"Porta"));
  // "Porta" and "PORTA": not "apporta", "Portale" nor the common word "porta".
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0], pad(rects_for_span(text, 6, 11)[0]));
  EXPECT_EQ(rects[1], pad(rects_for_span(text, 23, 28)[0]));
  // The same boxes before they are grown: the characters whose glyphs go.
  const auto boxes = finding_boxes(page, text, Finding("PERSONA", 6, 11, U"Porta"));
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1], rects_for_span(text, 23, 28)[0]);
  // A code wherever its characters stand.
  const auto code = rects_for_finding(page, text, Finding("TARGA", 6, 11, U"PORTA"));
  EXPECT_EQ(code.size(), 5u);
}

}  // namespace
}  // namespace velatro
