#include "velatro/redact.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/pdf_fixtures.hpp"
#include "velatro/geometry.hpp"
#include "velatro/pdftext.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

using fixtures::line;
using fixtures::text_page;

bool contains(const std::u32string& text, std::u32string_view part) { return text.find(part) != std::u32string::npos; }

// The padded boxes of code points [start, end) of page `number`'s text.
std::vector<Rect> boxes_of(const mupdf::Document& doc, int number, std::size_t start, std::size_t end) {
  const PageText t = extract_page(LoadedPage(doc, number));
  std::vector<Rect> out;
  for (const Rect& r : rects_for_span(t, start, end)) out.push_back(detail::pad(r));
  return out;
}

// Marks, applies and returns the bytes of the written document.
std::vector<unsigned char> redact_page0(const mupdf::Document& doc, const std::vector<Rect>& rects, std::string_view mode,
                                        std::string_view label) {
  {
    auto page = mupdf::load_page(doc, 0);
    bool first = true;
    for (const Rect& r : rects) {
      mark(page, r, mode, first ? label : "");
      first = false;
    }
    apply(page);
  }
  return save_to_bytes(doc);
}

const unsigned char* pixel_at(const mupdf::RgbImage& img, double x, double y) { return img.pixel(int(x), int(y)); }

mupdf::RgbImage render(const std::vector<unsigned char>& pdf, int number = 0) {
  mupdf::Context ctx;
  auto doc = mupdf::open_pdf(ctx, pdf);
  return mupdf::rgb_image_from_pixmap(mupdf::render_page(mupdf::load_page(doc, number), 1.0));
}

TEST(Labels, LabelForEveryTypeAndForUnknownOnes) {
  EXPECT_EQ(LABELS.size(), 15u);
  for (const auto& [entity, label] : LABELS) EXPECT_EQ(label_for(entity), label);
  EXPECT_EQ(label_for("CARTA_PAGAMENTO"), "[CARTA]");
  EXPECT_EQ(label_for("CODICE_FISCALE"), "[CODICE FISCALE]");
  EXPECT_EQ(label_for("DATA_NASCITA"), "[DATA DI NASCITA]");
  EXPECT_EQ(label_for("ALTRO_TIPO"), "[ALTRO_TIPO]");
  EXPECT_EQ(label_for(""), "[]");
}

TEST(Labels, FontSizeFollowsTheBoxHeight) {
  struct Case {
    double height, size;
  };
  for (const Case& c : {Case{5, 4.0}, Case{10, 7.0}, Case{20, 11.0}, Case{1, 4.0}, Case{15, 10.5}})
    EXPECT_DOUBLE_EQ(detail::label_font_size(c.height), c.size) << c.height;
}

TEST(Labels, LayoutCentresAndSqueezesOnlyWhatDoesNotFit) {
  const Rect box{100, 200, 200, 214};
  const auto fits = detail::layout_label(box, 10, 5.0);  // 50 points wide
  EXPECT_DOUBLE_EQ(fits.horizontal_scale, 1.0);
  EXPECT_DOUBLE_EQ(fits.x, 125.0);
  EXPECT_GT(fits.baseline, 207.0);
  EXPECT_LT(fits.baseline, 214.0);
  // Too wide: smaller first, 98 points (the box less 1 point each side)...
  const auto smaller = detail::layout_label(box, 10, 14.0);  // 140 points wide at 10
  EXPECT_NEAR(smaller.font_size, 7.0, 1e-9);
  EXPECT_DOUBLE_EQ(smaller.horizontal_scale, 1.0);
  EXPECT_NEAR(smaller.x, 101.0, 1e-9);
  // ... and squeezed only below the smallest size.
  const auto squeezed = detail::layout_label(box, 10, 40.0);  // 160 points wide at 4
  EXPECT_DOUBLE_EQ(squeezed.font_size, 4.0);
  EXPECT_NEAR(squeezed.horizontal_scale * 160, 98.0, 1e-9);
  EXPECT_NEAR(squeezed.x, 101.0, 1e-9);
}

class ApplyModes : public ::testing::TestWithParam<std::string> {};

// After apply, nothing under a mark can be extracted and everything clear of
// the marks stays, in every style.
TEST_P(ApplyModes, RemovesTheTextUnderMarksAndKeepsTheRest) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(
      ctx, fixtures::doc({text_page({line(72, 100, "Mario Rossi abita a Roma"), line(72, 130, "codice RSSMRA80A01H501U"),
                                     line(72, 160, "riga senza dati")})}));
  // "Rossi" is 6..11 of line one; the tax code is 32..48 of the text.
  std::vector<Rect> rects = boxes_of(doc, 0, 6, 11);
  const auto code = boxes_of(doc, 0, 32, 48);
  rects.insert(rects.end(), code.begin(), code.end());
  const auto out = redact_page0(doc, rects, GetParam(), "[X]");
  const std::u32string text = fixtures::text_of_page(out, 0);
  EXPECT_FALSE(contains(text, U"Rossi")) << text::to_utf8(text);
  EXPECT_FALSE(contains(text, U"RSSMRA")) << text::to_utf8(text);
  EXPECT_TRUE(contains(text, U"Mario")) << text::to_utf8(text);
  EXPECT_TRUE(contains(text, U"abita a Roma")) << text::to_utf8(text);
  EXPECT_TRUE(contains(text, U"riga senza dati")) << text::to_utf8(text);
  EXPECT_TRUE(contains(text, U"codice")) << text::to_utf8(text);

  // The marks are gone as annotations.
  auto again = mupdf::open_pdf(ctx, out);
  auto page = mupdf::load_page(again, 0);
  EXPECT_EQ(pdf_first_annot(ctx.get(), mupdf::pdf_of(page)), nullptr);
}

INSTANTIATE_TEST_SUITE_P(AllModes, ApplyModes, ::testing::Values("blackbox", "label", "pseudo", "unknown"));

TEST(Apply, FillAndLabelFollowTheStyle) {
  struct Case {
    const char* mode;
    const char* label;
    bool black;
    const char32_t* shown;  // text expected in the output, or null
  };
  const Case cases[] = {
      {"blackbox", "[PERSONA]", true, nullptr},
      {"label", "[PERSONA]", false, U"[PERSONA]"},
      {"pseudo", "[PERSONA 1]", false, U"[PERSONA 1]"},
      {"label", "", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " '" + c.label + "'");
    mupdf::Context ctx;
    auto doc = fixtures::open_fixture(ctx, fixtures::doc({text_page({line(72, 100, "Sig. Mario Rossi presente")})}));
    const Rect box = boxes_of(doc, 0, 5, 16).at(0);
    const auto out = redact_page0(doc, {box}, c.mode, c.label);
    const std::u32string text = fixtures::text_of_page(out, 0);
    EXPECT_FALSE(contains(text, U"Mario"));
    EXPECT_TRUE(contains(text, U"Sig.") && contains(text, U"presente"));
    if (c.shown) {
      EXPECT_TRUE(contains(text, c.shown)) << text::to_utf8(text);
    } else {
      EXPECT_FALSE(contains(text, U"[")) << text::to_utf8(text);
    }
    // Corner pixel of the box: its fill colour, never covered by the label.
    const mupdf::RgbImage img = render(out);
    const unsigned char* px = pixel_at(img, box.x0 + 1, box.y0 + 1);
    EXPECT_EQ(px[0], c.black ? 0 : 255);
  }
}

TEST(Apply, LabelIsPageTextInsideItsBox) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({text_page({line(72, 100, "ab RSSMRA80A01H501U cd")})}));
  const Rect box = boxes_of(doc, 0, 3, 19).at(0);
  const auto out = redact_page0(doc, {box}, "label", "[CODICE FISCALE]");
  auto again = mupdf::open_pdf(ctx, out);
  const PageText t = extract_page(LoadedPage(again, 0));
  const std::size_t at = t.text().find(U"[CODICE FISCALE]");
  ASSERT_NE(at, std::u32string::npos) << text::to_utf8(t.text());
  for (std::size_t i = at; i < at + 16; ++i) {
    const Rect r = *t.rects()[i];
    EXPECT_GE(r.x0, box.x0 - 0.01);
    EXPECT_LE(r.x1, box.x1 + 0.01);
    EXPECT_GE(r.y0, box.y0 - 0.5);
    EXPECT_LE(r.y1, box.y1 + 0.5);
  }
}

TEST(Apply, LabelTooWideForItsBoxIsFittedNotDropped) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({text_page({line(72, 100, "il sig. Rossi")})}));
  const Rect box = boxes_of(doc, 0, 8, 13).at(0);  // about 30 points for a much longer label
  const auto out = redact_page0(doc, {box}, "label", "[ORGANIZZAZIONE]");
  auto again = mupdf::open_pdf(ctx, out);
  const PageText t = extract_page(LoadedPage(again, 0));
  const std::size_t at = t.text().find(U"[ORGANIZZAZIONE]");
  ASSERT_NE(at, std::u32string::npos) << text::to_utf8(t.text());
  EXPECT_GE(t.rects()[at]->x0, box.x0 - 0.01);
  EXPECT_LE(t.rects()[at + 15]->x1, box.x1 + 0.01);
}

TEST(Labels, SamePlaceMeansMostlyOverlapping) {
  struct Case {
    const char* name;
    Rect a, b;
    bool same;
  };
  const Rect box{100, 100, 160, 114};
  for (const Case& c : {
           Case{"identical", box, box, true},
           Case{"padded around the other", box, {98, 98, 162, 116}, true},
           Case{"shifted by a third", box, {120, 100, 180, 114}, true},
           Case{"shifted by two thirds", box, {140, 100, 200, 114}, false},
           Case{"next word, padding touching", box, {158, 100, 210, 114}, false},
           Case{"another line", box, {100, 120, 160, 134}, false},
           Case{"a line inside", box, {130, 100, 130, 114}, true},
           Case{"a line apart", box, {170, 100, 170, 114}, false},
       }) {
    EXPECT_EQ(detail::same_place(c.a, c.b), c.same) << c.name;
    EXPECT_EQ(detail::same_place(c.b, c.a), c.same) << c.name << " (swapped)";
  }
}

TEST(Annotations, FoundCharactersLieUnderAnAnnotationThatMostlyCoversThem) {
  struct Case {
    const char* name;
    Rect annotation;
    bool under;
  };
  const Rect found{100, 100, 160, 111};  // one line of found characters
  for (const Case& c : {
           Case{"a link on the value", {99, 99, 161, 112}, true},
           Case{"a field holding the line", {50, 95, 400, 115}, true},
           Case{"a link on part of the value", {130, 100, 200, 111}, true},
           Case{"a comment inside the value", {110, 102, 120, 109}, true},
           Case{"a link on the next line, touching", {90, 110.5, 300, 123}, false},
           Case{"a link on the next word, touching", {159.5, 100, 220, 111}, false},
           Case{"a link touching the padding only", {90, 112, 300, 124}, false},
           Case{"a link without area", {120, 100, 120, 111}, false},
       })
    EXPECT_EQ(detail::lies_under(found, c.annotation), c.under) << c.name;
}

// A mark's characters decide what glyphs go; its rectangle, 2 points wider,
// what pixels and line art go, and what it fills.
TEST(Apply, OnlyTheGlyphsOfTheFoundCharactersGo) {
  fixtures::PageSpec spec = text_page({line(72, 100, "Rossi, Il")});
  spec.paths = {{fixtures::PathSpec::FillRect, {71, 102, 103, 102.5}}};  // an underline, inside the mark only
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({spec}));
  const PageText t = extract_page(LoadedPage(doc, 0));
  const Rect rossi = rects_for_span(t, 0, 5)[0];
  {
    auto page = mupdf::load_page(doc, 0);
    Rect wide = detail::pad(rossi);
    wide.x1 += 6;  // over the comma and the space
    mark(page, wide, "blackbox", "", rossi);
    apply(page);
  }
  const auto out = save_to_bytes(doc);
  const std::u32string shown = fixtures::text_of_page(out, 0);
  EXPECT_FALSE(contains(shown, U"Rossi")) << text::to_utf8(shown);
  EXPECT_TRUE(contains(shown, U", Il")) << text::to_utf8(shown);
  auto again = mupdf::open_pdf(ctx, out);
  for (const auto& p : fixtures::drawn_paths(mupdf::load_page(again, 0)))
    EXPECT_FALSE(p.bbox.y0 > 101.9 && p.bbox.y1 < 102.6) << "the underline stays";
}

// One value marked three times at the same place (its own padded box, a
// search hit, an occurrence) shows its label once; another occurrence keeps
// its own, and a different label at the same place is still written.
TEST(Apply, SameLabelAtTheSamePlaceIsWrittenOnce) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({text_page({line(72, 100, "Rossi abita vicino a Rossi")})}));
  const PageText t = extract_page(LoadedPage(doc, 0));
  const Rect first = rects_for_span(t, 0, 5).at(0);
  const Rect second = rects_for_span(t, 21, 26).at(0);
  {
    auto page = mupdf::load_page(doc, 0);
    mark(page, detail::pad(first), "label", "[PERSONA]");
    mark(page, first, "label", "[PERSONA]");
    mark(page, detail::pad(first), "label", "[PERSONA]");
    mark(page, detail::pad(second), "label", "[PERSONA]");
    mark(page, first, "label", "[ORGANIZZAZIONE]");
    apply(page);
  }
  const std::u32string text = fixtures::text_of_page(save_to_bytes(doc), 0);
  std::size_t labels = 0;
  for (std::size_t at = text.find(U"[PERSONA]"); at != std::u32string::npos; at = text.find(U"[PERSONA]", at + 1))
    ++labels;
  EXPECT_EQ(labels, 2u) << text::to_utf8(text);
  EXPECT_TRUE(contains(text, U"[ORGANIZZAZIONE]")) << text::to_utf8(text);
}

TEST(Apply, LaterEmptyMarkDoesNotHideAnEarlierLabel) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({text_page({line(72, 100, "Mario Rossi e Luigi Verdi")})}));
  const Rect labelled = boxes_of(doc, 0, 0, 11).at(0);
  const Rect over{labelled.x0 - 3, labelled.y0 - 3, labelled.x1 + 20, labelled.y1 + 3};
  {
    auto page = mupdf::load_page(doc, 0);
    mark(page, labelled, "label", "[PERSONA]");
    mark(page, over, "label", "");
    apply(page);
  }
  const auto out = save_to_bytes(doc);
  EXPECT_TRUE(contains(fixtures::text_of_page(out, 0), U"[PERSONA]"));
  // The label's ink is visible: some dark pixels inside the labelled box.
  const mupdf::RgbImage img = render(out);
  int dark = 0;
  for (int y = int(labelled.y0); y < int(labelled.y1); ++y)
    for (int x = int(labelled.x0); x < int(labelled.x1); ++x) dark += img.pixel(x, y)[0] < 128;
  EXPECT_GT(dark, 10);
}

TEST(Apply, ImagePixelsUnderAMarkAreBlankedAndTheImageStays) {
  fixtures::PageSpec page;
  page.images.push_back({.where = {100, 100, 300, 300}, .width = 100, .height = 100, .color = {1, 0, 0}});
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({page}));
  const Rect box{150, 150, 200, 200};  // the image's pixels 25..50 in both directions
  const auto out = redact_page0(doc, {box}, "blackbox", "");
  auto again = mupdf::open_pdf(ctx, out);
  const auto images = fixtures::drawn_images(mupdf::load_page(again, 0));
  ASSERT_EQ(images.size(), 1u);
  const mupdf::RgbImage& img = images[0].pixels;
  ASSERT_EQ(img.width, 100);
  const unsigned char* inside = img.pixel(37, 37);
  EXPECT_FALSE(inside[0] == 255 && inside[1] == 0 && inside[2] == 0) << "pixel under the mark kept its colour";
  const unsigned char* outside = img.pixel(80, 80);
  EXPECT_EQ(outside[0], 255);
  EXPECT_EQ(outside[1], 0);
  // The box is painted on top.
  EXPECT_EQ(render(out).pixel(175, 175)[0], 0);
}

// MuPDF's own redaction of the same areas, handed as one annotation per area
// or as the areas of a single annotation: the glyphs and image pixels it
// removes are what apply() must remove.
std::vector<unsigned char> redact_with_mupdf(const mupdf::Document& doc, const std::vector<Rect>& rects,
                                             bool one_annotation) {
  fz_context* c = mupdf::context_of(doc);
  {
    auto page = mupdf::load_page(doc, 0);
    pdf_page* pdf = mupdf::pdf_of(page);
    if (one_annotation) {
      std::vector<fz_quad> quads;
      fz_rect all = fz_empty_rect;
      for (const Rect& r : rects) {
        quads.push_back(fz_quad_from_rect(mupdf::fz_from_rect(r)));
        all = fz_union_rect(all, mupdf::fz_from_rect(r));
      }
      pdf_annot* annot = pdf_create_annot_raw(c, pdf, PDF_ANNOT_REDACT);
      pdf_set_annot_rect(c, annot, all);
      pdf_set_annot_quad_points(c, annot, int(quads.size()), quads.data());
      pdf_drop_annot(c, annot);
    } else {
      for (const Rect& r : rects) {
        pdf_annot* annot = pdf_create_annot_raw(c, pdf, PDF_ANNOT_REDACT);
        pdf_set_annot_rect(c, annot, mupdf::fz_from_rect(r));
        pdf_drop_annot(c, annot);
      }
    }
    pdf_redact_options opts{};
    opts.black_boxes = 0;
    opts.image_method = PDF_REDACT_IMAGE_PIXELS;
    pdf_redact_page(c, pdf->doc, pdf, &opts);
  }
  return save_to_bytes(doc);
}

// Many marks on one page, applied at once, remove exactly the glyphs and the
// image pixels that as many separate redactions remove: marks over whole
// words, over parts of words, overlapping marks, marks that half cover an
// image, on upright and rotated pages.
TEST(Apply, ManyMarksRemoveWhatSeparateRedactionsRemove) {
  struct Case {
    const char* name;
    int rotate;
  };
  for (const Case& c : {Case{"upright", 0}, Case{"rotated", 90}, Case{"upside down", 180}}) {
    SCOPED_TRACE(c.name);
    fixtures::PageSpec spec = text_page({line(72, 100, "Mario Rossi abita a Roma in via Garibaldi"),
                                         line(72, 130, "codice RSSMRA80A01H501U telefono 3471234567"),
                                         line(72, 160, "IBAN IT60X0542811101000000123456 presso banca"),
                                         line(72, 190, "riga senza dati da togliere")});
    spec.images.push_back({.where = {300, 300, 400, 400}, .width = 50, .height = 50, .color = {0, 1, 0}});
    spec.images.push_back({.where = {100, 500, 200, 600}, .width = 20, .height = 20, .color = {0, 0, 1}});
    spec.rotate = c.rotate;
    const fixtures::DocSpec pdf = fixtures::doc({spec});

    mupdf::Context ctx;
    auto reference_doc = fixtures::open_fixture(ctx, pdf);
    auto ours_doc = fixtures::open_fixture(ctx, pdf);
    std::vector<Rect> rects;
    for (const auto& [start, end] : std::vector<std::pair<std::size_t, std::size_t>>{
             {6, 11}, {20, 24}, {33, 38}, {36, 41}, {49, 58}, {59, 61}, {75, 85}, {93, 100}, {102, 110}}) {
      const auto boxes = boxes_of(ours_doc, 0, start, end);
      rects.insert(rects.end(), boxes.begin(), boxes.end());
    }
    // Image areas are given unrotated; marks are in page space.
    const auto turned = [&](const Rect& r) {
      const double w = spec.width, h = spec.height;
      switch (c.rotate) {
        case 90: return Rect{h - r.y1, r.x0, h - r.y0, r.x1};
        case 180: return Rect{w - r.x1, h - r.y1, w - r.x0, h - r.y0};
        default: return r;
      }
    };
    rects.push_back(turned({280, 280, 350, 350}));  // a quarter of the green image
    rects.push_back(turned({320, 320, 420, 330}));  // a band across it
    rects.push_back(turned({150, 550, 160, 560}));  // inside the blue one
    ASSERT_GE(rects.size(), 12u);

    const auto reference = redact_with_mupdf(reference_doc, rects, false);
    const auto ours = redact_page0(ours_doc, rects, "blackbox", "");

    // Text goes by our own glyph rule (only characters under a mark), which
    // keeps neighbours that MuPDF's larger glyph boxes take: every character
    // MuPDF keeps stays, in order.
    const std::u32string text = fixtures::text_of_page(ours, 0);
    const std::u32string kept_by_mupdf = fixtures::text_of_page(reference, 0);
    std::size_t at = 0;
    for (char32_t c : kept_by_mupdf) {
      if (text::is_space(c)) continue;
      at = text.find(c, at);
      ASSERT_NE(at, std::u32string::npos) << text::to_utf8(text);
      ++at;
    }
    EXPECT_FALSE(contains(text, U"Rossi")) << text::to_utf8(text);
    EXPECT_TRUE(contains(text, U"riga senza dati")) << text::to_utf8(text);

    auto ours_again = mupdf::open_pdf(ctx, ours);
    auto reference_again = mupdf::open_pdf(ctx, reference);
    const auto ours_images = fixtures::drawn_images(mupdf::load_page(ours_again, 0));
    const auto reference_images = fixtures::drawn_images(mupdf::load_page(reference_again, 0));
    ASSERT_EQ(ours_images.size(), reference_images.size());
    for (std::size_t i = 0; i < ours_images.size(); ++i) {
      EXPECT_EQ(ours_images[i].pixels.width, reference_images[i].pixels.width) << i;
      EXPECT_EQ(ours_images[i].pixels.height, reference_images[i].pixels.height) << i;
      EXPECT_TRUE(ours_images[i].pixels.samples == reference_images[i].pixels.samples) << "image " << i;
    }
    // The comparison has something to compare: pixels of the green image
    // under the marks were blanked.
    ASSERT_FALSE(ours_images.empty());
    const mupdf::RgbImage& green = ours_images[0].pixels;
    int blanked = 0;
    for (int y = 0; y < green.height; ++y)
      for (int x = 0; x < green.width; ++x) {
        const unsigned char* px = green.pixel(x, y);
        blanked += !(px[0] == 0 && px[1] == 255 && px[2] == 0);
      }
    EXPECT_GT(blanked, green.width * green.height / 8);
    EXPECT_LT(blanked, green.width * green.height / 2);
  }
}

// Whether a mark takes the character whose box is `box`: the middle of the
// box lies in a mark, or one mark covers at least half of it. `grow` widens
// every mark (negative: narrows it), to find characters at the very edge.
bool taken(const Rect& box, const std::vector<Rect>& marks, double grow) {
  const double mid_x = (box.x0 + box.x1) / 2, mid_y = (box.y0 + box.y1) / 2;
  for (Rect m : marks) {
    m = {m.x0 - grow, m.y0 - grow, m.x1 + grow, m.y1 + grow};
    if (m.x1 < m.x0 || m.y1 < m.y0) continue;
    if (mid_x >= m.x0 && mid_x <= m.x1 && mid_y >= m.y0 && mid_y <= m.y1) return true;
    const double w = std::min(box.x1, m.x1) - std::max(box.x0, m.x0);
    const double h = std::min(box.y1, m.y1) - std::max(box.y0, m.y0);
    if (w > 0 && h > 0 && box.area() > 0 && 2 * w * h >= box.area()) return true;
  }
  return false;
}

std::u32string without_spaces(const std::u32string& s) {
  std::u32string out;
  for (char32_t c : s)
    if (!text::is_space(c)) out += c;
  return out;
}

// A glyph goes exactly when its character lies under a mark, judged on the
// character's box in the page text: thin marks are swept across glyph edges,
// spaces, small and turned text, in the page's content and inside a form, on
// an upright and a rotated page. Characters at the very edge of a mark, where
// rounding may decide, are left out of the comparison.
TEST(Apply, RemovesExactlyTheGlyphsWhoseCharactersLieUnderAMark) {
  for (int rotate : {0, 90}) {
    fixtures::PageSpec spec = text_page({line(72, 100, "Mario Rossi, via Po 1"),
                                         {.x = 72, .baseline = 118, .runs = {{"tiny text ii", "Times-Roman", 4.0}}}});
    spec.forms.push_back({.lines = {line(300, 100, "WWW iii MMM")}, .paths = {}});
    spec.raw_content = "BT /F0 11 Tf 0.8 0.6 -0.6 0.8 100 650 Tm (Turned Rossi) Tj ET\n";
    spec.rotate = rotate;
    const fixtures::DocSpec pdf = fixtures::doc({spec});
    mupdf::Context ctx;

    std::vector<std::vector<Rect>> sweeps;
    std::optional<PageText> original;
    {
      auto doc = fixtures::open_fixture(ctx, pdf);
      auto page = mupdf::load_page(doc, 0);
      original = extract_page(LoadedPage(doc, 0));
      const Rect bounds = mupdf::rect_from_fz(fz_bound_page(mupdf::context_of(page), page.get()));
      // Vertical and then horizontal slivers a quarter of a point wide, 40
      // points apart, shifted by 0.35 points from one run to the next across
      // the whole page; then bands 3 points tall.
      for (double offset = 0; offset < 40; offset += 0.35) {
        std::vector<Rect> columns, rows, bands;
        for (double x = offset; x < bounds.x1; x += 40) columns.push_back({x, 0, x + 0.25, bounds.y1});
        for (double y = offset; y < bounds.y1; y += 40) rows.push_back({0, y, bounds.x1, y + 0.25});
        for (double y = offset; y < bounds.y1; y += 40) bands.push_back({0, y, bounds.x1, y + 3});
        sweeps.push_back(columns);
        sweeps.push_back(rows);
        sweeps.push_back(bands);
      }
      // Degenerate marks: a line and a point.
      sweeps.push_back({{80, 0, 80, bounds.y1}});
      sweeps.push_back({{100, 95, 100, 95}});
    }
    int removed_somewhere = 0, compared = 0;
    for (const std::vector<Rect>& rects : sweeps) {
      std::u32string expected;
      bool edge = false;
      for (std::size_t i = 0; i < original->text().size(); ++i) {
        const std::optional<Rect>& box = original->rects()[i];
        if (!box || text::is_space(original->text()[i])) continue;
        const bool inside = taken(*box, rects, -0.01), near = taken(*box, rects, 0.01);
        edge = edge || inside != near;
        if (!near) expected += original->text()[i];
      }
      if (edge) continue;
      ++compared;
      auto doc = fixtures::open_fixture(ctx, pdf);
      const std::u32string got = without_spaces(fixtures::text_of_page(redact_page0(doc, rects, "blackbox", ""), 0));
      ASSERT_EQ(text::to_utf8(got), text::to_utf8(expected))
          << "rotate " << rotate << ", mark " << rects[0].x0 << " " << rects[0].y0 << " " << rects[0].x1 << " "
          << rects[0].y1;
      if (expected.size() < without_spaces(original->text()).size()) ++removed_somewhere;
    }
    EXPECT_GT(compared, int(sweeps.size()) / 2);
    EXPECT_GT(removed_somewhere, 50) << "the sweep must reach the text";
  }
}

TEST(Apply, RemovesLineArtOnlyWhenAMarkCoversItEntirely) {
  fixtures::PageSpec spec = text_page({line(72, 100, "testo")});
  using P = fixtures::PathSpec;
  spec.paths = {
      {P::StrokeLine, {110, 400, 190, 400}},        // inside the mark
      {P::FillRect, {120, 420, 180, 430}},          // inside the mark
      {P::FillRect, {150, 440, 300, 450}},          // half inside
      {P::StrokeLine, {100, 600, 300, 600}},        // far away
  };
  spec.forms = {{{}, {{P::StrokeLine, {120, 410, 180, 410}}, {P::FillRect, {400, 700, 450, 720}}}}};
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({spec}));
  ASSERT_EQ(fixtures::drawn_paths(mupdf::load_page(doc, 0)).size(), 6u);
  const Rect box{100, 390, 200, 460};
  const auto out = redact_page0(doc, {box}, "label", "");
  auto again = mupdf::open_pdf(ctx, out);
  std::vector<Rect> kept;
  for (const auto& p : fixtures::drawn_paths(mupdf::load_page(again, 0)))
    if (!(p.bbox == box) && !(std::abs(p.bbox.x0 - box.x0) < 0.01 && std::abs(p.bbox.y1 - box.y1) < 0.01))
      kept.push_back(p.bbox);
  // Left: the half-covered rectangle, the far line, the form's far rectangle;
  // and the fill of the mark itself.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_NEAR(kept[0].x0, 150, 0.01);
  EXPECT_TRUE(kept[1].x0 < 100.5 && kept[1].y1 > 600) << kept[1].x0 << " " << kept[1].y1;
  EXPECT_NEAR(kept[2].x0, 400, 0.01);
  EXPECT_TRUE(contains(fixtures::text_of_page(out, 0), U"testo"));
}

TEST(Apply, AFormSharedWithAnotherPageKeepsItsDrawingThere) {
  using P = fixtures::PathSpec;
  fixtures::PageSpec spec;
  spec.forms = {{{}, {{P::FillRect, {120, 420, 180, 430}}}}};
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({spec, spec}));
  fz_context* c = ctx.get();
  {
    // Page 2 draws page 1's form object.
    auto first = mupdf::load_page(doc, 0);
    auto second = mupdf::load_page(doc, 1);
    auto xobjects = [&](const mupdf::Page& p) {
      return pdf_dict_get(c, pdf_dict_get(c, mupdf::pdf_of(p)->obj, PDF_NAME(Resources)), PDF_NAME(XObject));
    };
    pdf_dict_puts(c, xobjects(second), "Fm0", pdf_dict_gets(c, xobjects(first), "Fm0"));
  }
  const auto out = redact_page0(doc, {Rect{100, 400, 200, 450}}, "blackbox", "");
  auto again = mupdf::open_pdf(ctx, out);
  auto paths_on = [&](int n) { return fixtures::drawn_paths(mupdf::load_page(again, n)).size(); };
  EXPECT_EQ(paths_on(0), 1u);  // only the mark's own fill
  EXPECT_EQ(paths_on(1), 1u);  // the form's rectangle
}

TEST(Apply, RemovesTextInsideFormsToo) {
  fixtures::PageSpec spec;
  spec.forms = {{{line(72, 100, "Mario Rossi nel modulo")}, {}}};
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({spec}));
  ASSERT_TRUE(contains(mupdf::page_plain_text(mupdf::load_page(doc, 0)), U"Rossi"));
  const auto out = redact_page0(doc, boxes_of(doc, 0, 6, 11), "blackbox", "");
  const std::u32string text = fixtures::text_of_page(out, 0);
  EXPECT_FALSE(contains(text, U"Rossi")) << text::to_utf8(text);
  EXPECT_TRUE(contains(text, U"nel modulo")) << text::to_utf8(text);
}

TEST(Apply, WorksOnRotatedPages) {
  fixtures::PageSpec spec = text_page({line(72, 100, "Mario Rossi abita qui")});
  spec.rotate = 90;
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({spec}));
  const auto boxes = boxes_of(doc, 0, 6, 11);
  const auto out = redact_page0(doc, boxes, "label", "[PERSONA]");
  auto again = mupdf::open_pdf(ctx, out);
  const PageText t = extract_page(LoadedPage(again, 0));
  EXPECT_FALSE(contains(t.text(), U"Rossi"));
  EXPECT_TRUE(contains(t.text(), U"Mario"));
  const std::size_t at = t.text().find(U"[PERSONA]");
  ASSERT_NE(at, std::u32string::npos) << text::to_utf8(t.text());
  // Upright and inside the box in page space.
  const Rect first = *t.rects()[at];
  const Rect last = *t.rects()[at + 8];
  EXPECT_LT(first.x0, last.x0);
  EXPECT_GE(first.x0, boxes[0].x0 - 0.5);
  EXPECT_LE(last.x1, boxes[0].x1 + 0.5);
  EXPECT_GE(first.y0, boxes[0].y0 - 0.5);
  EXPECT_LE(first.y1, boxes[0].y1 + 0.5);
}

TEST(Apply, PageWithoutMarksIsLeftAsItIs) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({text_page({line(72, 100, "intatto")})}));
  auto page = mupdf::load_page(doc, 0);
  pdf_obj* before = pdf_dict_get(ctx.get(), mupdf::pdf_of(page)->obj, PDF_NAME(Contents));
  apply(page);
  EXPECT_EQ(pdf_dict_get(ctx.get(), mupdf::pdf_of(page)->obj, PDF_NAME(Contents)), before);
}

// The document information dictionary and the XMP packet are gone, whether
// the document is saved to a file or written to memory.
TEST(ScrubMetadata, NoInfoAndNoXmpAfterSavingOrWriting) {
  fixtures::DocSpec spec = fixtures::doc({text_page({line(72, 100, "contenuto")})});
  spec.info = {{"Title", "Atto di Mario Rossi"}, {"Author", "Studio Notarile Bianchi"}, {"Producer", "Scanner 3000"},
               {"Keywords", "riservato"}, {"CreationDate", "D:20240101120000Z"}};
  spec.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><dc:creator>Mario Rossi</dc:creator></x:xmpmeta>";
  const auto path = std::filesystem::temp_directory_path() / "velatro_scrub_test.pdf";
  for (const bool to_file : {true, false}) {
    SCOPED_TRACE(to_file ? "file" : "memory");
    mupdf::Context ctx;
    auto doc = fixtures::open_fixture(ctx, spec);
    fz_context* c = ctx.get();
    ASSERT_NE(pdf_dict_get(c, pdf_trailer(c, mupdf::pdf_of(doc)), PDF_NAME(Info)), nullptr);
    scrub_metadata(doc);
    std::vector<unsigned char> bytes;
    if (to_file) {
      save(doc, path);
      auto reread = mupdf::open_document(ctx, path);
      bytes = save_to_bytes(reread);
      std::filesystem::remove(path);
    } else {
      bytes = save_to_bytes(doc);
    }
    auto out = mupdf::open_pdf(ctx, bytes);
    pdf_document* pdf = mupdf::pdf_of(out);
    pdf_obj* info = pdf_dict_get(c, pdf_trailer(c, pdf), PDF_NAME(Info));
    EXPECT_EQ(pdf_dict_len(c, info), 0);
    pdf_obj* root = pdf_dict_get(c, pdf_trailer(c, pdf), PDF_NAME(Root));
    EXPECT_EQ(pdf_dict_get(c, root, PDF_NAME(Metadata)), nullptr);
    char value[64];
    EXPECT_EQ(fz_lookup_metadata(c, out.get(), FZ_META_INFO_TITLE, value, sizeof value), -1);
    EXPECT_EQ(fz_lookup_metadata(c, out.get(), FZ_META_INFO_AUTHOR, value, sizeof value), -1);
    const std::string raw(bytes.begin(), bytes.end());
    EXPECT_EQ(raw.find("Bianchi"), std::string::npos);
    EXPECT_EQ(raw.find("Scanner"), std::string::npos);
    EXPECT_EQ(fixtures::text_of_page(bytes, 0), U"contenuto\n\n");
  }
}

TEST(Save, UnwritablePathRaisesMupdfsError) {
  mupdf::Context ctx;
  auto doc = fixtures::open_fixture(ctx, fixtures::doc({text_page({line(72, 100, "x")})}));
  EXPECT_THROW(save(doc, "/nonexistent-velatro-dir/out.pdf"), PdfError);
}

}  // namespace
}  // namespace velatro
