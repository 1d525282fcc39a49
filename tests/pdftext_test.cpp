#include "velatro/pdftext.hpp"

#include <gtest/gtest.h>

#include "support/pdf_fixtures.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

using fixtures::line;
using fixtures::text_page;

PageText page_text_of(const fixtures::PageSpec& spec) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({spec}));
  return extract_page(LoadedPage(doc, 0));
}

std::size_t boxes(const PageText& t) {
  std::size_t n = 0;
  for (const auto& r : t.rects()) n += r.has_value();
  return n;
}

TEST(ExtractPage, TwoLinesGiveTheirLettersEachFollowedByABoxlessLineBreak) {
  const PageText t = page_text_of(text_page({line(72, 100, "Mario"), line(72, 130, "Rossi")}));
  EXPECT_EQ(t.number(), 0);
  EXPECT_EQ(t.text(), U"Mario\nRossi\n");
  ASSERT_EQ(t.rects().size(), 12u);
  EXPECT_EQ(boxes(t), 10u);
  EXPECT_FALSE(t.rects()[5].has_value());
  EXPECT_FALSE(t.rects()[11].has_value());

  const auto both = rects_for_span(t, 0, 11);
  ASSERT_EQ(both.size(), 2u);
  Rect first = *t.rects()[0], second = *t.rects()[6];
  for (int i = 1; i < 5; ++i) {
    first = union_rect(first, *t.rects()[i]);
    second = union_rect(second, *t.rects()[6 + i]);
  }
  EXPECT_EQ(both[0], first);
  EXPECT_EQ(both[1], second);
  EXPECT_EQ(rects_for_span(t, 0, 5), std::vector<Rect>{first});
}

TEST(ExtractPage, SpansOfDifferentFontsOnOneLineAreJoinedDirectly) {
  fixtures::PageSpec page;
  page.lines.push_back({72, 100, {{"Mario", "Helvetica", 11}, {"Rossi", "Times-Bold", 11}, {"!", "Courier", 11}}});
  EXPECT_EQ(page_text_of(page).text(), U"MarioRossi!\n");
}

TEST(ExtractPage, ImageOnlyPageHasNoText) {
  fixtures::PageSpec page;
  page.images.push_back({.where = {50, 50, 500, 700}});
  const PageText t = page_text_of(page);
  EXPECT_TRUE(t.text().empty());
  EXPECT_TRUE(t.rects().empty());
}

TEST(ExtractPage, PageNumberIsZeroBased) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({text_page({line(72, 100, "a")}), text_page({line(72, 100, "b")})}));
  EXPECT_EQ(extract_page(LoadedPage(doc, 1)).number(), 1);
  EXPECT_EQ(extract_page(LoadedPage(doc, 1)).text(), U"b\n");
}

// Each character box is as tall as the font size, holds the baseline, and
// keeps the glyph's advance as its width.
TEST(ExtractPage, CharacterBoxesAreAsTallAsTheFontSize) {
  struct Case {
    const char* font;
    double size;
  };
  for (const Case& c : {Case{"Helvetica", 11}, Case{"Times-Roman", 11}, Case{"Courier", 8}, Case{"Helvetica-Bold", 20},
                        Case{"Times-Italic", 4.5}}) {
    SCOPED_TRACE(std::string(c.font) + " " + std::to_string(c.size));
    const PageText t = page_text_of(text_page({line(72, 300, "Hxg", c.size, c.font)}));
    ASSERT_EQ(t.text(), U"Hxg\n");
    for (int i = 0; i < 3; ++i) {
      const Rect r = *t.rects()[std::size_t(i)];
      EXPECT_NEAR(r.height(), c.size, 1e-3);
      EXPECT_LT(r.y0, 300.0);
      EXPECT_GT(r.y1, 300.0);
      EXPECT_GT(r.width(), 0.0);
    }
    EXPECT_NEAR(t.rects()[0]->x0, 72.0, 1e-3);
  }
}

// A table cell's second line is read right after its first line, where the
// page's own order reads the rest of the row first; so is the next line of a
// column of running text that the page draws row by row across the columns.
// Rows, paragraphs and columns drawn one after the other keep their order.
TEST(ExtractPage, ReadsAWrappedCellsLinesTogether) {
  struct Case {
    const char* name;
    std::vector<fixtures::TextLine> lines;
    std::u32string expected;
  };
  const Case cases[] = {
      {"a register whose IBAN and address cells wrap",
       {line(40, 100, "1"), line(70, 100, "Sara Rossi"), line(200, 100, "IT60 X054 2811"),
        line(350, 100, "sara.rossi@pec."), line(200, 112, "1010 0000 0123 456"), line(350, 112, "it"),
        line(40, 130, "2"), line(70, 130, "Luca Neri"), line(200, 130, "IT02 L123 4512"),
        line(350, 130, "luca@pec.it")},
       U"1\nSara Rossi\nIT60 X054 2811\n1010 0000 0123 456\nsara.rossi@pec.\nit\n2\nLuca Neri\n"
       U"IT02 L123 4512\nluca@pec.it\n"},
      {"a value beside its label",
       {line(72, 100, "IBAN:"), line(200, 100, "IT60 X054 2811"), line(400, 100, "Banca"),
        line(200, 112, "1010 0000 0123 456")},
       U"IBAN:\nIT60 X054 2811\n1010 0000 0123 456\nBanca\n"},
      {"rows of one line each stay rows",
       {line(40, 100, "1"), line(70, 100, "Sara Rossi"), line(200, 100, "0521 387598"),
        line(40, 112, "2"), line(70, 112, "Luca Neri"), line(200, 112, "0521 443322")},
       U"1\nSara Rossi\n0521 387598\n2\nLuca Neri\n0521 443322\n"},
      {"a line too far below is another row",
       {line(40, 100, "1"), line(200, 100, "IT60 X054 2811"), line(350, 100, "Banca"),
        line(200, 130, "1010 0000 0123 456")},
       U"1\nIT60 X054 2811\nBanca\n1010 0000 0123 456\n"},
      {"a line in another column is not a continuation",
       {line(40, 100, "1"), line(200, 100, "IT60 X054 2811"), line(350, 100, "Banca"),
        line(260, 112, "1010 0000 0123 456")},
       U"1\nIT60 X054 2811\nBanca\n1010 0000 0123 456\n"},
      {"a heading row above cells that a taller cell centres",
       {line(40, 85, "N."), line(200, 85, "IBAN"), line(350, 85, "E-mail"), line(40, 106, "1"),
        line(200, 98, "IT75 U066 8935"), line(200, 106, "3520 3236 5301"), line(200, 114, "806"),
        line(350, 106, "luca@pec.it")},
       U"N.\nIBAN\nE-mail\n1\nIT75 U066 8935\n3520 3236 5301\n806\nluca@pec.it\n"},
      {"a cell of three lines whose second line stands alone on its row",
       {line(40, 100, "23.06.1980"), line(200, 100, "Bonifico a favore di IBAN"), line(400, 100, "833.926,25"),
        line(200, 112, "IT75 U018 5009 0925 1794"), line(200, 124, "7912 884"), line(40, 140, "08/04/1972")},
       U"23.06.1980\nBonifico a favore di IBAN\nIT75 U018 5009 0925 1794\n7912 884\n833.926,25\n08/04/1972\n"},
      {"the next row's cell below a cell's second line, after the padding between rows",
       {line(40, 100, "1"), line(200, 100, "paolo@notari"), line(400, 100, "Roma"), line(200, 112, "ato.it"),
        line(200, 130, "giulia@pec.it"), line(400, 130, "Parma")},
       U"1\npaolo@notari\nato.it\nRoma\ngiulia@pec.it\nParma\n"},
      // Cells whose text touches the next column's: MuPDF joins them into one
      // line, which is cut again where the column starts.
      {"a register whose phone reaches the IBAN's column",
       {line(40, 85, "N.", 10, "Courier"), line(124, 85, "Telefono", 10, "Courier"), line(220, 85, "IBAN", 10, "Courier"),
        line(40, 100, "1", 10, "Courier"), line(124, 100, "+39 366 383 8855", 10, "Courier"),
        line(220, 100, "IT46U0112057692076", 10, "Courier"), line(220, 112, "62860828X", 10, "Courier"),
        line(40, 130, "2", 10, "Courier"), line(124, 130, "0521 387598", 10, "Courier"),
        line(220, 130, "IT60X0542811101000000123456", 10, "Courier")},
       U"N.\nTelefono\nIBAN\n1\n+39 366 383 8855\nIT46U0112057692076\n62860828X\n2\n0521 387598\n"
       U"IT60X0542811101000000123456\n"},
      {"a tax code that overruns the phone beside it",
       {line(40, 100, "1", 10, "Courier"), line(100, 100, "VCLUED54S41A774K", 10, "Courier"),
        line(190, 100, "070 789 2191", 10, "Courier"), line(40, 112, "2", 10, "Courier")},
       U"1\nVCLUED54S41A774K\n070 789 2191\n2\n"},
      {"an IBAN's first piece and the e-mail beside it, a blank between",
       {line(220, 85, "IBAN", 10, "Courier"), line(310, 85, "E-mail", 10, "Courier"), line(40, 100, "1", 10, "Courier"),
        line(220, 100, "IT04 G016 8050", 10, "Courier"), line(310, 100, "franco@pec.it", 10, "Courier"),
        line(220, 112, "2361 4719 3042 959", 10, "Courier"), line(40, 130, "2", 10, "Courier"),
        line(310, 130, "luca@pec.it", 10, "Courier")},
       U"IBAN\nE-mail\n1\nIT04 G016 8050 \n2361 4719 3042 959\nfranco@pec.it\n2\nluca@pec.it\n"},
      {"a heading's cell continued by the first row's line, which goes on closer below",
       {line(40, 85, "N.", 10, "Courier"), line(100, 85, "Codice", 10, "Courier"), line(184, 85, "Telefono", 10, "Courier"),
        line(280, 85, "IBAN", 10, "Courier"), line(40, 100, "1", 10, "Courier"),
        line(100, 100, "VCLUED54S41A774K", 10, "Courier"), line(280, 100, "IT22 W024 0066 4447", 10, "Courier"),
        line(280, 112, "2733 6837 072", 10, "Courier")},
       U"N.\nCodice\nTelefono\nIBAN\nIT22 W024 0066 4447\n2733 6837 072\n1\nVCLUED54S41A774K\n"},
      {"a word of a row that touches a column's edge far below stays whole",
       {line(40, 100, "1", 10, "Courier"), line(100, 100, "Pedaggio veicolo", 10, "Courier"),
        line(112, 300, "Saldo contabile", 10, "Courier"), line(112, 312, "interessi", 10, "Courier")},
       U"1\nPedaggio veicolo\nSaldo contabile\ninteressi\n"},
      {"a line alone on its row that touches a column's edge stays whole",
       {line(100, 100, "Pedaggio veicolo", 10, "Courier"), line(112, 112, "Saldo", 10, "Courier"),
        line(112, 124, "interessi", 10, "Courier")},
       U"Pedaggio veicolo\nSaldo\ninteressi\n"},
      {"a paragraph keeps its order",
       {line(72, 100, "Il sig. Mario Rossi, IBAN IT60 X054 2811"), line(72, 112, "1010 0000 0123 456.")},
       U"Il sig. Mario Rossi, IBAN IT60 X054 2811\n1010 0000 0123 456.\n"},
      {"two columns drawn row by row are read column by column",
       {line(40, 100, "residente in Roma, conto dedicato IBAN IT84", 9), line(300, 100, "Spese e imposte a carico della parte", 9),
        line(40, 112, "P031 9590 9021 9917 9099 912, telefono 0521", 9),
        line(300, 112, "acquirente, che versa l'imposta di registro", 9),
        line(40, 124, "387598, dichiara chiuso l'atto alle ore 16", 9), line(300, 124, "e le spese notarili.", 9)},
       U"residente in Roma, conto dedicato IBAN IT84\nP031 9590 9021 9917 9099 912, telefono 0521\n"
       U"387598, dichiara chiuso l'atto alle ore 16\nSpese e imposte a carico della parte\n"
       U"acquirente, che versa l'imposta di registro\ne le spese notarili.\n"},
      {"two columns drawn row by row, the other column's paragraph ending in a short line",
       {line(40, 100, "residente in Roma, conto dedicato IBAN IT84", 9), line(300, 100, "Spese e imposte a carico della parte", 9),
        line(40, 112, "P031 9590 9021 9917 9099 912, telefono 0521", 9), line(300, 112, "acquirente.", 9),
        line(40, 124, "387598, dichiara chiuso l'atto alle ore 16", 9)},
       U"residente in Roma, conto dedicato IBAN IT84\nP031 9590 9021 9917 9099 912, telefono 0521\n"
       U"387598, dichiara chiuso l'atto alle ore 16\nSpese e imposte a carico della parte\nacquirente.\n"},
      {"a form of labels and values drawn row by row stays rows",
       {line(40, 100, "Codice fiscale", 9), line(300, 100, "RSSMRA80A01H501U", 9), line(40, 112, "Telefono", 9),
        line(300, 112, "0521 387598", 9)},
       U"Codice fiscale\nRSSMRA80A01H501U\nTelefono\n0521 387598\n"},
      {"two columns whose lines are short stay rows",
       {line(40, 100, "Mario Rossi, nato a Roma", 9), line(300, 100, "Luca Neri, nato a Parma", 9),
        line(40, 112, "il 12 marzo 1980", 9), line(300, 112, "il 3 aprile 1975", 9)},
       U"Mario Rossi, nato a Roma\nLuca Neri, nato a Parma\nil 12 marzo 1980\nil 3 aprile 1975\n"},
  };
  for (const Case& k : cases) {
    fixtures::PageSpec page;
    page.lines = k.lines;
    const PageText t = page_text_of(page);
    EXPECT_EQ(t.text(), k.expected) << k.name;
  }
}

// Text drawn out of order or letter-spaced reads as the eye reads it, each
// character keeping its own box; text drawn plainly reads as MuPDF reads it.
TEST(ExtractPage, ReadsGlyphsByTheirPlaceNotByTheirDrawingOrder) {
  using fixtures::OddText;
  struct Case {
    const char* name;
    std::string content;
    std::u32string expected;  // the page text, white space collapsed
  };
  const OddText code{"RSSMRA80A01H501U", 72, 100};
  const OddText name{"MARIO ROSSI", 72, 100, 18};
  const Case cases[] = {
      {"a tax code drawn from its last glyph to its first", fixtures::drawn_backwards(code), U"x RSSMRA80A01H501U"},
      {"a tax code in one TJ stepping back over each glyph", fixtures::drawn_stepping_back(code), U"x RSSMRA80A01H501U"},
      {"a tax code drawn every other glyph first", fixtures::drawn_every_other(code), U"x RSSMRA80A01H501U"},
      {"two words drawn every other glyph first", fixtures::drawn_every_other({"MARIO ROSSI", 72, 100}),
       U"x MARIO ROSSI"},
      {"two words drawn the second first", fixtures::drawn_backwards({"RE", 110, 100}) +
           fixtures::drawn_backwards({"MARIO", 72, 100}), U"x MARIO RE"},
      {"a label, then its value drawn backwards",
       "BT /F0 11 Tf 72 742 Td (CF: ) Tj ET\n" + fixtures::drawn_backwards({"RSSMRA80A01H501U", 98.4, 100}),
       U"x CF: RSSMRA80A01H501U"},
      {"a name set with character spacing", fixtures::letter_spaced(name, 6), U"x MARIO ROSSI"},
      {"a name spaced wider than MuPDF's line", fixtures::kerned(name, 900, 2500), U"x MARIO ROSSI"},
      {"a word spelt with blanks", "BT /F0 11 Tf 72 742 Td (N O T A I O   M A R I O) Tj ET\n", U"x NOTAIO MARIO"},
      {"words drawn left to right stay as they are", "BT /F0 11 Tf 72 742 Td (Il sig. Mario e a Roma) Tj ET\n",
       U"x Il sig. Mario e a Roma"},
      {"two single letters stay apart", "BT /F0 11 Tf 72 742 Td (a b) Tj ET\n", U"x a b"},
      {"columns of a row drawn right to left stay apart",
       "BT /F0 11 Tf 300 742 Td (Roma) Tj ET BT /F0 11 Tf 72 742 Td (Mario) Tj ET\n", U"x Roma Mario"},
      {"text drawn twice over itself stays two lines",
       "BT /F0 11 Tf 72 742 Td (Rossi) Tj ET BT /F0 11 Tf 72.3 742 Td (Rossi) Tj ET\n", U"x Rossi Rossi"},
  };
  for (const Case& k : cases) {
    fixtures::PageSpec page;
    page.lines = {line(72, 800, "x", 10, "Courier")};
    page.raw_content = k.content;
    const PageText t = page_text_of(page);
    EXPECT_EQ(text::strip(text::collapse_ws(t.text())), k.expected) << k.name;
    for (std::size_t i = 0; i < t.text().size(); ++i) {
      if (!text::is_space(t.text()[i])) {
        EXPECT_TRUE(t.rects()[i].has_value()) << k.name;
      }
    }
  }
}

// Each character of a value drawn backwards keeps the box of its own glyph.
TEST(ExtractPage, GlyphsReadInOrderKeepTheirOwnBoxes) {
  fixtures::PageSpec page;
  page.lines = {line(72, 800, "x", 10, "Courier")};
  page.raw_content = fixtures::drawn_backwards({"ABCD", 72, 100, 10});
  const PageText t = page_text_of(page);
  ASSERT_EQ(t.text().substr(2, 4), U"ABCD");
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(t.rects()[i + 2]);
    EXPECT_NEAR(t.rects()[i + 2]->x0, 72 + 6.0 * double(i), 0.01) << i;
    EXPECT_NEAR(t.rects()[i + 2]->x1, 78 + 6.0 * double(i), 0.01) << i;
  }
}

TEST(ExtractPage, ConstructionRefusesTextAndBoxesOfDifferentLength) {
  try {
    PageText(0, U"ab", {Rect{0, 0, 1, 1}});
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "testo e rettangoli disallineati");
  }
  EXPECT_NO_THROW(PageText(0, U"a\n", {Rect{0, 0, 1, 1}, std::nullopt}));
}

TEST(RectsForSpan, Cases) {
  // "ab\ncd\n" with an empty box on 'd' and an "e" line whose box is empty.
  const Rect a{0, 0, 5, 10}, b{5, 0, 10, 10}, c{0, 20, 5, 30}, empty{5, 20, 5, 30};
  const PageText t(0, U"ab\ncd\ne\n", {a, b, std::nullopt, c, empty, std::nullopt, empty, std::nullopt});
  struct Case {
    const char* name;
    std::size_t start, end;
    std::vector<Rect> expected;
  };
  const Case cases[] = {
      {"one line", 0, 2, {{0, 0, 10, 10}}},
      {"two lines", 0, 5, {{0, 0, 10, 10}, c}},
      {"starts on a line break", 2, 5, {c}},
      {"only line breaks", 2, 3, {}},
      {"all boxes empty on the line", 6, 8, {}},
      {"an empty box adds nothing", 3, 5, {c}},
      {"end past the text", 3, 100, {c}},
      {"start equals end", 1, 1, {}},
      {"start after end", 4, 1, {}},
      {"start past the text", 50, 60, {}},
  };
  for (const Case& k : cases) EXPECT_EQ(rects_for_span(t, k.start, k.end), k.expected) << k.name;
}

TEST(HasExtractableText, Cases) {
  fixtures::PageSpec image_page;
  image_page.images.push_back({.where = {50, 50, 500, 700}});
  fixtures::PageSpec blank_text = text_page({line(72, 100, "     "), line(72, 120, " ")});
  struct Case {
    const char* name;
    std::vector<fixtures::PageSpec> pages;
    bool expected;
  };
  const Case cases[] = {
      {"text", {text_page({line(72, 100, "Roma")})}, true},
      {"white space only", {blank_text}, false},
      {"images only", {image_page, image_page}, false},
      {"text on a later page", {image_page, blank_text, text_page({line(72, 100, "x")})}, true},
      {"no pages", {}, false},
  };
  for (const Case& c : cases) {
    mupdf::Context ctx;
    auto doc = fixtures::open_fixture(ctx, fixtures::doc(c.pages));
    EXPECT_EQ(has_extractable_text(doc), c.expected) << c.name;
    if (!c.pages.empty()) {
      EXPECT_EQ(LoadedPage(doc, 0).has_text(), page_has_text(mupdf::load_page(doc, 0))) << c.name;
    }
  }
}

}  // namespace
}  // namespace velatro
