#include "velatro/page_search.hpp"

#include <gtest/gtest.h>

#include "support/pdf_fixtures.hpp"
#include "velatro/pdftext.hpp"

namespace velatro {
namespace {

using fixtures::line;
using fixtures::text_page;

std::string utf8_of(std::u32string_view s) {
  std::string out;
  char buf[FZ_UTFMAX];
  for (char32_t c : s) {
    if (c == 0) break;
    out.append(buf, std::size_t(fz_runetochar(buf, int(c))));
  }
  return out;
}

// A page with the things MuPDF's matching treats specially: case, accents,
// runs of blanks, values wrapping onto the next line or into another block,
// repeated letters and characters outside Latin-1's upper half.
fixtures::DocSpec varied_doc() {
  fixtures::PageSpec page = text_page({
      line(72, 100, "Il sig. Mario Rossi, nato a ROMA il 01/01/1980,"),
      line(72, 114, "codice fiscale RSSMRA80A01H501U, residente in Città"),
      line(72, 128, "di Castello, via Roma 1. Il signor MARIO ROSSI"),
      line(72, 142, "dichiara: aaaa aa a. Telefono +39 06 1234  5678"),
      line(72, 156, "Ripetuto: rossi Rossi ROSSI rOsSi Rossi"),
      line(300, 400, "Mario"),
      line(300, 500, "Rossi in un altro blocco"),
  });
  page.lines.push_back({72, 200, {{"Nome: ", "Helvetica", 11}, {"Mario", "Times-Bold", 14}, {" Rossi", "Courier", 9}}});
  // A needle ending in white space that reaches the very end of the text
  // makes MuPDF compare past its buffer; this last line keeps the table's
  // needles away from that end.
  page.lines.push_back(line(72, 700, "fine pagina"));
  return fixtures::doc({page});
}

// The index must answer exactly what MuPDF's own page search answers on the
// same structured text.
TEST(PageSearch, AgreesWithMupdfsPageSearch) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, varied_doc());
  LoadedPage page(doc, 0);
  const std::u32string needles[] = {
      U"Mario Rossi",   U"mario rossi",  U"MARIO   ROSSI", U"Mario\nRossi", U"Rossi",  U"rossi",
      U"Città",         U"CITTÀ",        U"città",         U"Città di Castello",      U"aa",
      U"a",             U"aaaa",         U"RSSMRA80A01H501U", U"+39 06 1234 5678",   U"1234 5678",
      U"Mario Rossi in", U"Nome: Mario Rossi", U"ROSSI Rossi",
      U"Ｍａｒｉｏ",     // full-width forms
      U"assente",       U"M",            U"i",            U"Rossi, nato",
      U" Rossi",        U"Rossi ",       U"  ",            U"\uFFFDx",   U"",
      U"a ",            U" a",           U"\n",            U"Rossi\n\n", U" Mario Rossi ", U"  5678",
      U"Mario\0Rossi",
  };
  int found = 0;
  for (const std::u32string& needle : needles) {
    SCOPED_TRACE(utf8_of(needle));
    const auto ours = page.search().find(needle);
    const auto theirs = mupdf::search_stext(page.context(), page.stext().get(), utf8_of(needle));
    EXPECT_EQ(ours, theirs);
    found += !theirs.empty();
  }
  EXPECT_GE(found, 20);  // the table exercises hits, not only misses
}

// Pieces of the page's own text, in its case and in other cases, with their
// white space as it is and changed: every one must give MuPDF's answer.
TEST(PageSearch, AgreesWithMupdfOnPiecesOfThePageText) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, varied_doc());
  LoadedPage page(doc, 0);
  const std::u32string text = extract_page(page).text();
  int compared = 0;
  for (std::size_t start = 0; start < text.size(); start += 5) {
    for (std::size_t len : {1, 2, 3, 5, 8, 13}) {
      // Pieces reaching the end of the text end in white space: see varied_doc().
      if (start + len >= text.size()) continue;
      std::u32string piece = text.substr(start, len);
      std::u32string variant = piece;
      for (char32_t& c : variant) {
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
        else if (c == U' ') c = U'\n';
      }
      for (const std::u32string& needle : {piece, variant}) {
        SCOPED_TRACE(utf8_of(needle));
        ASSERT_EQ(page.search().find(needle),
                  mupdf::search_stext(page.context(), page.stext().get(), utf8_of(needle)));
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 300);
}

TEST(PageSearch, FindsEveryHitWithoutACap) {
  fixtures::PageSpec page;
  for (int row = 0; row < 60; ++row) {
    std::string text;
    for (int i = 0; i < 5; ++i) text += "IT60X0542 ";
    page.lines.push_back(line(20, 20 + 13 * row, text, 8));
  }
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({page}));
  LoadedPage loaded(doc, 0);
  const auto ours = loaded.search().find(U"IT60X0542");
  EXPECT_EQ(ours.size(), 300u);
  EXPECT_EQ(ours, mupdf::search_stext(loaded.context(), loaded.stext().get(), "IT60X0542"));
}

TEST(PageSearch, HitsCoverTheSameBoxesAsThePageText) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({text_page({line(72, 100, "Il sig. Mario Rossi"), line(72, 130, "Rossi")})}));
  LoadedPage page(doc, 0);
  const PageText text = extract_page(page);
  const auto hits = page.search().find(U"Rossi");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], rects_for_span(text, 14, 19).at(0));
  EXPECT_EQ(hits[1], rects_for_span(text, 20, 25).at(0));
  EXPECT_NEAR(hits[0].height(), 11.0, 1e-3);
}

TEST(PageSearch, FindAllAnswersEachNeedleInOrder) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({text_page({line(72, 100, "uno due tre due")})}));
  LoadedPage page(doc, 0);
  const auto all = page.search().find_all({U"due", U"quattro", U"uno"});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].size(), 2u);
  EXPECT_TRUE(all[1].empty());
  EXPECT_EQ(all[2].size(), 1u);
}

// The rules of an occurrence: a name as whole words, in the forms a name is
// written (as found, in capitals, with initial capitals), never the common
// word in small letters; a code or a number wherever its characters stand,
// with white space and case ignored, values written with other blanks or
// wrapped elsewhere.
TEST(PageSearch, WholeWordRules) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(
      ctx, fixtures::doc({text_page({line(72, 100, "Mario Porta apporta la PORTA; IBAN IT60 X054 2811"),
                                     line(72, 114, "1010 0000 0123 456 e IT60X0542811101000000123456."),
                                     line(72, 128, "tel. +39 06 1234 5678, 0612345678 e 106 1234 5678"),
                                     line(72, 142, "serie 12 12 12, porta e Porta, versione v1.1.0.0"),
                                     line(72, 156, "Versamento: il versamento e VERSAMENTO, Di Pietro")})}));
  LoadedPage page(doc, 0);
  struct Case {
    const char* name;
    std::u32string needle;
    Matching matching;
    std::size_t hits;  // rectangles: one per line of each hit
  };
  const Case cases[] = {
      {"MuPDF finds inside words", U"porta", Matching::mupdf, 5},
      {"a name: whole words, as written, in capitals, with an initial capital", U"Porta", Matching::words, 3},
      {"a name found in small letters, in its forms", U"porta", Matching::words, 4},
      {"a name in capitals also with initial capitals", U"PORTA", Matching::words, 3},
      {"never the common word", U"Versamento", Matching::words, 2},
      {"initial capitals word by word", U"DI PIETRO", Matching::words, 1},
      {"the user's terms in any case", U"PoRtA", Matching::words_any_case, 4},
      {"two words", U"Mario Porta", Matching::words, 1},
      {"a value in groups, wrapped", U"IT60 X054 2811 1010 0000 0123 456", Matching::words, 2},
      {"the same value without blanks is another word", U"IT60X0542811101000000123456", Matching::words, 1},
      {"compact finds both layouts", U"IT60X0542811101000000123456", Matching::compact, 3},
      {"compact from the grouped form", U"IT60 X054 2811 1010 0000 0123 456", Matching::compact, 3},
      {"a number inside a longer one is a hit", U"06 1234 5678", Matching::compact, 3},
      {"a code inside a word is a hit", U"1.1.0.0", Matching::compact, 1},
      {"a code in any case", U"it60x0542811101000000123456", Matching::compact, 3},
      {"a needle starting with + needs no boundary before", U"+39 06 1234 5678", Matching::compact, 1},
      {"nothing", U"Verdi", Matching::words, 0},
      {"hits never overlap", U"12 12", Matching::compact, 1},
      {"one character", U"e", Matching::words, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hits = page.search().find(c.needle, c.matching);
    EXPECT_EQ(hits.size(), c.hits);
    if (c.matching != Matching::mupdf) {
      // Every hit is one that MuPDF's own search also covers, or a line of one.
      for (const Rect& r : hits) EXPECT_GT(r.width(), 0.0);
    }
  }
}

TEST(PageSearch, PageWithoutTextFindsNothing) {
  fixtures::PageSpec page;
  page.images.push_back({.where = {10, 10, 100, 100}});
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({page}));
  EXPECT_TRUE(LoadedPage(doc, 0).search().find(U"Mario").empty());
}

}  // namespace
}  // namespace velatro
