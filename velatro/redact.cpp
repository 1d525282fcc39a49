#include "velatro/redact.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_set>

#include "velatro/line_art.hpp"
#include "velatro/text.hpp"

namespace velatro {

namespace {

using mupdf::guarded;
using Font = mupdf::Handle<fz_font, fz_drop_font>;

// Label sizes in points.
constexpr double MIN_LABEL_SIZE_PT = 4.0;
constexpr double MAX_LABEL_SIZE_PT = 11.0;
constexpr double LABEL_SIZE_PER_HEIGHT = 0.7;
// Helvetica's ascender and descender, in ems: the label is centred on the
// middle of that band.
constexpr double HELVETICA_ASCENT = 0.718;
constexpr double HELVETICA_DESCENT = -0.207;
// Room kept free at each end of a label's box, in points (less in very
// narrow boxes).
constexpr double LABEL_SIDE_MARGIN_PT = 1.0;

// The font resource that labels are written in: standard Helvetica, which
// every PDF reader has, so nothing is embedded.
constexpr const char* LABEL_FONT_NAME = "VelatroHelv";

// Set on a mark made by mark() with found characters: its quadrilateral holds
// them, and a glyph goes with them only when mostly within (a redaction mark
// from elsewhere takes what its quadrilaterals reach the middle of). Marks
// are gone before the document is written.
constexpr const char* FOUND_CHARACTERS_KEY = "VelatroFoundCharacters";

struct MarkStyle {
  float fill[3];
};

constexpr MarkStyle BLACK_BOX{{0, 0, 0}};
constexpr MarkStyle WHITE_BOX{{1, 1, 1}};

pdf_page* require_pdf_page(const mupdf::Page& page) {
  pdf_page* pdf = mupdf::pdf_of(page);
  if (!pdf) throw PdfError("il documento non è un PDF", FZ_ERROR_GENERIC);
  return pdf;
}

pdf_document* require_pdf_document(const mupdf::Document& doc) {
  pdf_document* pdf = mupdf::pdf_of(doc);
  if (!pdf) throw PdfError("il documento non è un PDF", FZ_ERROR_GENERIC);
  return pdf;
}

// Rebuilds MuPDF's list of the page's links from its /Annots array, after
// links were deleted from the array directly.
void reload_links(fz_context* ctx, pdf_page* page) {
  guarded(ctx, [&] {
    fz_matrix page_ctm = fz_identity;
    pdf_page_transform(ctx, page, nullptr, &page_ctm);
    pdf_obj* annots = pdf_dict_get(ctx, page->obj, PDF_NAME(Annots));
    fz_link* links = pdf_load_link_annots(ctx, page->doc, page, annots, page->super.number, page_ctm);
    fz_drop_link(ctx, page->links);
    page->links = links;
  });
}

// A number for a content stream, whatever the process locale.
std::string num(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  if (ec != std::errc()) return "0";
  std::string s(buf, end);
  // Trim trailing zeros: "12.500" -> "12.5", "3.000" -> "3".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

// One applied mark, read back from its annotation.
struct Mark {
  Rect rect;    // page space: filled, and what pixels and line art leave
  std::vector<Rect> glyphs;  // page space: what its glyphs leave from, each quadrilateral's box or the rectangle
  bool characters = false;   // `glyphs` are found characters (marks of this run), not areas
  float fill[3];
  std::string label;  // UTF-8
  double font_size;
};

std::vector<Mark> read_marks(fz_context* ctx, pdf_page* page) {
  std::vector<Mark> marks;
  for (pdf_annot* annot = guarded(ctx, [&] { return pdf_first_annot(ctx, page); }); annot;
       annot = guarded(ctx, [&] { return pdf_next_annot(ctx, annot); })) {
    if (guarded(ctx, [&] { return pdf_annot_type(ctx, annot); }) != PDF_ANNOT_REDACT) continue;
    Mark m{};
    m.rect = mupdf::rect_from_fz(guarded(ctx, [&] { return pdf_annot_rect(ctx, annot); }));
    // The quadrilaterals of a mark, when it has any, are the text it takes;
    // its rectangle only the area it fills. The marks of this run say that
    // theirs are found characters.
    const int quads =
        guarded(ctx, [&] { return pdf_annot_has_quad_points(ctx, annot) ? pdf_annot_quad_point_count(ctx, annot) : 0; });
    for (int i = 0; i < quads; ++i)
      m.glyphs.push_back(
          mupdf::rect_from_fz(guarded(ctx, [&] { return fz_rect_from_quad(pdf_annot_quad_point(ctx, annot, i)); })));
    if (m.glyphs.empty()) m.glyphs.push_back(m.rect);
    m.characters = quads > 0 && guarded(ctx, [&] {
                     return pdf_to_bool(ctx, pdf_dict_gets(ctx, pdf_annot_obj(ctx, annot), FOUND_CHARACTERS_KEY));
                   }) != 0;
    float size = 0;
    const char* label = nullptr;
    guarded(ctx, [&] {
      pdf_obj* obj = pdf_annot_obj(ctx, annot);
      pdf_obj* ic = pdf_dict_get(ctx, obj, PDF_NAME(IC));
      for (int i = 0; i < 3; ++i) m.fill[i] = pdf_array_len(ctx, ic) == 3 ? pdf_array_get_real(ctx, ic, i) : 0.0f;
      label = pdf_to_text_string(ctx, pdf_dict_gets(ctx, obj, "OverlayText"));
      const char* font = nullptr;
      int n = 0;
      float color[4];
      pdf_annot_default_appearance(ctx, annot, &font, &size, &n, color);
    });
    m.label = label ? label : "";
    m.font_size = size > 0 ? size : detail::label_font_size(m.rect.height());
    marks.push_back(std::move(m));
  }
  return marks;
}

void delete_marks(fz_context* ctx, pdf_page* page) {
  guarded(ctx, [&] {
    pdf_annot* annot = pdf_first_annot(ctx, page);
    while (annot) {
      pdf_annot* next = pdf_next_annot(ctx, annot);
      if (pdf_annot_type(ctx, annot) == PDF_ANNOT_REDACT) pdf_delete_annot(ctx, page, annot);
      annot = next;
    }
  });
}

// Width of `label` in Helvetica at 1 point, and its Windows-1252 codes as a
// hex string (the encoding of the label font).
struct EncodedLabel {
  double width_at_1pt = 0;
  std::string hex;
};

EncodedLabel encode_label(fz_context* ctx, fz_font* font, const std::string& utf8) {
  static const char* digits = "0123456789ABCDEF";
  EncodedLabel out;
  out.hex = "<";
  const char* p = utf8.c_str();
  while (*p) {
    int rune = 0;
    p += fz_chartorune(&rune, p);
    int code = fz_windows_1252_from_unicode(rune);
    if (code < 0) {
      code = '?';
      rune = '?';
    }
    out.hex += digits[(code >> 4) & 15];
    out.hex += digits[code & 15];
    out.width_at_1pt += guarded(ctx, [&] { return fz_advance_glyph(ctx, font, fz_encode_character(ctx, font, rune), 0); });
  }
  out.hex += ">";
  return out;
}

// The page's own resource dictionary, made so when the page inherits one.
pdf_obj* own_resources(fz_context* ctx, pdf_document* doc, pdf_page* page) {
  return guarded(ctx, [&] {
    pdf_obj* res = pdf_dict_get(ctx, page->obj, PDF_NAME(Resources));
    if (!res) {
      pdf_obj* inherited = pdf_page_resources(ctx, page);
      res = inherited ? pdf_copy_dict(ctx, inherited) : pdf_new_dict(ctx, doc, 2);
      pdf_dict_put_drop(ctx, page->obj, PDF_NAME(Resources), res);
    }
    return res;
  });
}

// Adds the label font to the page's resources and returns its name.
std::string add_label_font(fz_context* ctx, pdf_document* doc, pdf_page* page) {
  pdf_obj* res = own_resources(ctx, doc, page);
  pdf_obj* fonts = guarded(ctx, [&] {
    pdf_obj* f = pdf_dict_get(ctx, res, PDF_NAME(Font));
    if (!f) f = pdf_dict_put_dict(ctx, res, PDF_NAME(Font), 1);
    return f;
  });
  std::string name = LABEL_FONT_NAME;
  for (int i = 1;; ++i) {
    const char* key = name.c_str();
    if (!guarded(ctx, [&] { return pdf_dict_gets(ctx, fonts, key); })) break;
    name = std::string(LABEL_FONT_NAME) + std::to_string(i);
  }
  const char* key = name.c_str();
  guarded(ctx, [&] {
    pdf_obj* font = pdf_add_new_dict(ctx, doc, 4);
    fz_try(ctx) {
      pdf_dict_put(ctx, font, PDF_NAME(Type), PDF_NAME(Font));
      pdf_dict_put(ctx, font, PDF_NAME(Subtype), PDF_NAME(Type1));
      pdf_dict_put_name(ctx, font, PDF_NAME(BaseFont), "Helvetica");
      pdf_dict_put(ctx, font, PDF_NAME(Encoding), PDF_NAME(WinAnsiEncoding));
      pdf_dict_puts(ctx, fonts, key, font);
    }
    fz_always(ctx) { pdf_drop_obj(ctx, font); }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
  return name;
}

// The page's content becomes [q, old content..., Q + `drawing`], so whatever
// state the old content leaves behind cannot shift the drawing.
void append_to_contents(fz_context* ctx, pdf_document* doc, pdf_page* page, const std::string& drawing) {
  const std::string tail = "Q\n" + drawing;
  guarded(ctx, [&] {
    fz_buffer* head_buf = nullptr;
    fz_buffer* tail_buf = nullptr;
    pdf_obj* head = nullptr;
    pdf_obj* end = nullptr;
    pdf_obj* contents = nullptr;
    fz_var(head_buf);
    fz_var(tail_buf);
    fz_var(head);
    fz_var(end);
    fz_var(contents);
    fz_try(ctx) {
      head_buf = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>("q\n"), 2);
      tail_buf = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(tail.data()), tail.size());
      head = pdf_add_stream(ctx, doc, head_buf, nullptr, 0);
      end = pdf_add_stream(ctx, doc, tail_buf, nullptr, 0);
      contents = pdf_new_array(ctx, doc, 3);
      pdf_array_push(ctx, contents, head);
      pdf_obj* old = pdf_dict_get(ctx, page->obj, PDF_NAME(Contents));
      if (pdf_is_array(ctx, old)) {
        for (int i = 0, n = pdf_array_len(ctx, old); i < n; ++i) pdf_array_push(ctx, contents, pdf_array_get(ctx, old, i));
      } else if (old) {
        pdf_array_push(ctx, contents, old);
      }
      pdf_array_push(ctx, contents, end);
      pdf_dict_put(ctx, page->obj, PDF_NAME(Contents), contents);
    }
    fz_always(ctx) {
      pdf_drop_obj(ctx, contents);
      pdf_drop_obj(ctx, end);
      pdf_drop_obj(ctx, head);
      fz_drop_buffer(ctx, tail_buf);
      fz_drop_buffer(ctx, head_buf);
    }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
}

// Fills first, then every label, in PDF user space.
std::string draw_marks(fz_context* ctx, pdf_document* doc, pdf_page* page, const std::vector<Mark>& marks) {
  fz_matrix page_ctm = fz_identity;
  guarded(ctx, [&] { pdf_page_transform(ctx, page, nullptr, &page_ctm); });
  const fz_matrix to_user = fz_invert_matrix(page_ctm);

  std::string out;
  for (const Mark& m : marks) {
    const fz_rect r = fz_transform_rect(mupdf::fz_from_rect(m.rect), to_user);
    out += num(m.fill[0]) + " " + num(m.fill[1]) + " " + num(m.fill[2]) + " rg " + num(r.x0) + " " + num(r.y0) + " " +
           num(r.x1 - r.x0) + " " + num(r.y1 - r.y0) + " re f\n";
  }

  const bool any_label = std::any_of(marks.begin(), marks.end(), [](const Mark& m) { return !m.label.empty(); });
  if (!any_label) return out;

  const std::string font_name = add_label_font(ctx, doc, page);
  Font font(guarded(ctx, [&] { return fz_new_base14_font(ctx, "Helvetica"); }), {ctx});
  out += "0 0 0 rg\n";
  std::vector<const Mark*> written;
  for (const Mark& m : marks) {
    if (m.label.empty()) continue;
    // One value is often marked more than once at the same place (its own
    // boxes, then the boxes of every search for it), each mark with its
    // label: the same label is written there once, not stacked at slightly
    // different sizes.
    if (std::any_of(written.begin(), written.end(), [&](const Mark* w) {
          return w->label == m.label && detail::same_place(w->rect, m.rect);
        }))
      continue;
    written.push_back(&m);
    const EncodedLabel text = encode_label(ctx, font.get(), m.label);
    const detail::LabelLayout layout = detail::layout_label(m.rect, m.font_size, text.width_at_1pt);
    // Text space (y up) to page space (y down) at the pen position, then to
    // user space: upright on screen whatever the page's rotation.
    const fz_matrix tm = fz_concat(fz_make_matrix(1, 0, 0, -1, float(layout.x), float(layout.baseline)), to_user);
    out += "BT /" + font_name + " " + num(layout.font_size) + " Tf " + num(layout.horizontal_scale * 100) + " Tz " +
           num(tm.a) + " " + num(tm.b) + " " + num(tm.c) + " " + num(tm.d) + " " + num(tm.e) + " " + num(tm.f) +
           " Tm " + text.hex + " Tj ET\n";
  }
  return out;
}

// ---- removing what lies under the marks --------------------------------------

// The box of a glyph as MuPDF's filter gives it (glyph space, in ems: the
// advance across, the font's descender to its ascender up) made the box of
// its character in the page text (mupdf::apply_small_glyph_heights): one em
// tall, split about the baseline in the ascender/descender proportion, or
// 0.8 em above and 0.2 below when the font's metrics are unusable. A glyph of
// vertical writing keeps MuPDF's box.
fz_rect char_box(fz_rect box) {
  if (box.x0 != 0) return box;
  if (box.x1 < box.x0) std::swap(box.x0, box.x1);
  const float ascender = box.y1, descender = box.y0, span = ascender - descender;
  if (span > 0.01f && ascender > 0 && descender <= 0) return fz_make_rect(box.x0, descender / span, box.x1, ascender / span);
  return fz_make_rect(box.x0, -0.2f, box.x1, 0.8f);
}

// The marks as MuPDF's redaction reads them back from a redaction annotation
// (in user space, each corner stored in single precision), with an index of
// horizontal bands, so that a glyph is tested only against the marks near it.
// Built over the found characters' boxes, a glyph goes when its character
// lies under one (covers_glyph), and a link or a free-text note when the
// characters lie under it (lies_under); built over the marks' rectangles,
// it tells which images a mark reaches.
class MarkAreas {
 public:
  // `characters[i]`, when given, tells an area that holds found characters
  // (the glyph test below) from any other area.
  MarkAreas(fz_context* ctx, pdf_page* page, const std::vector<fz_rect>& page_areas,
            const std::vector<bool>& characters = {})
      : characters_(characters) {
    characters_.resize(page_areas.size(), false);
    fz_matrix page_ctm = fz_identity;
    guarded(ctx, [&] { pdf_page_transform(ctx, page, nullptr, &page_ctm); });
    const fz_matrix to_user = fz_invert_matrix(page_ctm);
    areas_.reserve(page_areas.size());
    for (const fz_rect& r : page_areas) areas_.push_back(fz_rect_from_quad(fz_transform_quad(fz_quad_from_rect(r), to_user)));

    bool first = true;
    for (const fz_rect& r : areas_) {
      if (!std::isfinite(r.y0) || !std::isfinite(r.y1)) continue;
      low_ = first ? r.y0 : std::min(low_, r.y0);
      high_ = first ? r.y1 : std::max(high_, r.y1);
      first = false;
    }
    const double span = first ? 0.0 : double(high_) - double(low_);
    bands_.resize(first ? 0 : std::min<std::size_t>(MAX_BANDS, std::size_t(span / BAND_HEIGHT) + 1));
    for (std::size_t i = 0; i < areas_.size(); ++i) {
      const fz_rect& r = areas_[i];
      const auto lo = band_of(r.y0), hi = band_of(r.y1);
      if (!lo || !hi || *hi - *lo > MAX_BANDS_PER_AREA) {
        everywhere_.push_back(i);
        continue;
      }
      for (std::size_t b = *lo; b <= *hi; ++b) bands_[b].push_back(i);
    }
  }

  bool empty() const { return areas_.empty(); }
  // Every mark's box, user space.
  const std::vector<fz_rect>& all() const { return areas_; }

  // Whether the glyph whose box MuPDF's filter gives as `box` (glyph space)
  // goes: its character's box on the page (char_box) lies mostly within
  // found characters (mostly_within), or has its middle in any other area,
  // or such an area covers at least half of it. An area that only grazes a
  // character (the padding of a mark on the line above or below, say)
  // leaves it.
  bool covers_glyph(fz_matrix trm, fz_matrix ctm, fz_rect box) const {
    box = fz_transform_rect(char_box(box), fz_concat(trm, ctm));
    const float mid_x = (box.x0 + box.x1) / 2;
    const float mid_y = (box.y0 + box.y1) / 2;
    const double area = double(box.x1 - box.x0) * double(box.y1 - box.y0);
    const auto meets = [&](std::size_t i) {
      const fz_rect& r = areas_[i];
      if (r.x1 < box.x0 || box.x1 < r.x0 || r.y1 < box.y0 || box.y1 < r.y0) return false;
      if (characters_[i]) return mostly_within(box, r);
      if (mid_x >= r.x0 && mid_x <= r.x1 && mid_y >= r.y0 && mid_y <= r.y1) return true;
      const fz_rect common = fz_intersect_rect(box, r);
      if (fz_is_empty_rect(common) || !(area > 0)) return false;
      return 2 * double(common.x1 - common.x0) * double(common.y1 - common.y0) >= area;
    };
    const auto lo = band_of(box.y0), hi = band_of(box.y1);
    if (!lo || !hi || *hi - *lo > MAX_BANDS_PER_AREA) {
      for (std::size_t i = 0; i < areas_.size(); ++i)
        if (meets(i)) return true;
      return false;
    }
    for (std::size_t i : everywhere_)
      if (meets(i)) return true;
    for (std::size_t b = *lo; b <= *hi; ++b)
      for (std::size_t i : bands_[b])
        if (meets(i)) return true;
    return false;
  }

  // A glyph that found characters take: most of its box, across and along,
  // lies within theirs, as their own glyphs do whole. A comma kerned under the
  // last letter of a value has its middle there, but half of it outside.
  static bool mostly_within(const fz_rect& box, const fz_rect& r) {
    const auto holds = [](float lo, float hi, float area_lo, float area_hi) {
      const double size = double(hi) - double(lo);
      if (!(size > 0)) {
        const float mid = (lo + hi) / 2;
        return mid >= area_lo && mid <= area_hi;
      }
      const double common = double(std::min(hi, area_hi)) - double(std::max(lo, area_lo));
      return common >= MOST_OF_A_GLYPH * size;
    };
    return holds(box.x0, box.x1, r.x0, r.x1) && holds(box.y0, box.y1, r.y0, r.y1);
  }

  // Whether found characters lie under an annotation whose rectangle is
  // `area` (user space): see detail::lies_under.
  bool lies_under(fz_rect area) const {
    const Rect annotation = mupdf::rect_from_fz(area);
    return std::any_of(areas_.begin(), areas_.end(),
                       [&](const fz_rect& r) { return detail::lies_under(mupdf::rect_from_fz(r), annotation); });
  }

  // Whether an image drawn with `ctm` may reach a mark: generous, since it
  // only decides whether MuPDF's own image pass must run.
  bool may_reach_image(fz_matrix ctm) const {
    const fz_rect box = fz_transform_rect(fz_unit_rect, ctm);
    return std::any_of(areas_.begin(), areas_.end(), [&](const fz_rect& r) {
      return !(r.x1 < box.x0 || box.x1 < r.x0 || r.y1 < box.y0 || box.y1 < r.y0);
    });
  }

 private:
  static constexpr double BAND_HEIGHT = 24.0;
  // The share of a glyph's width and of its height that must lie within
  // found characters' box for it to go with them: their own glyphs lie there
  // whole, a neighbour touching or kerned under them about half.
  static constexpr double MOST_OF_A_GLYPH = 0.75;
  static constexpr std::size_t MAX_BANDS = 4096;
  static constexpr std::size_t MAX_BANDS_PER_AREA = 64;

  // The band holding `y`, clamped to the bands there are; none for a
  // coordinate that is not a number.
  std::optional<std::size_t> band_of(float y) const {
    if (bands_.empty() || std::isnan(y)) return std::nullopt;
    const double offset = (double(y) - double(low_)) / BAND_HEIGHT;
    if (offset <= 0) return std::size_t(0);
    if (offset >= double(bands_.size() - 1)) return bands_.size() - 1;
    return std::size_t(offset);
  }

  std::vector<fz_rect> areas_;
  std::vector<bool> characters_;
  float low_ = 0, high_ = 0;
  std::vector<std::vector<std::size_t>> bands_;
  std::vector<std::size_t> everywhere_;  // areas too tall, or not finite, for the bands
};

struct GlyphFilterState {
  const MarkAreas* glyphs;  // the found characters
  const MarkAreas* areas;   // the marks' rectangles
  bool image_reached = false;
};

int glyph_under_a_mark(fz_context*, void* opaque, int*, int, fz_matrix trm, fz_matrix ctm, fz_rect bbox) {
  return static_cast<GlyphFilterState*>(opaque)->glyphs->covers_glyph(trm, ctm, bbox) ? 1 : 0;
}

// MuPDF 1.21's content filter owns what an image filter returns for an
// inline image ("<inline>") and drops it; for an image resource it drops a
// returned image only when it is another image than the one given. A filter
// that leaves an image as it is must therefore keep it for an inline image
// only: a reference kept for a resource would never be dropped, and the
// image, decoded pixels and all, would live as long as the process.
fz_image* unchanged_image(fz_context* ctx, const char* name, fz_image* image) {
  return std::strcmp(name, "<inline>") == 0 ? fz_keep_image(ctx, image) : image;
}

fz_image* note_images_under_marks(fz_context* ctx, void* opaque, fz_matrix ctm, const char* name, fz_image* image) {
  auto* state = static_cast<GlyphFilterState*>(opaque);
  if (state->areas->may_reach_image(ctm)) state->image_reached = true;
  return unchanged_image(ctx, name, image);
}

// Paints white (or sets opaque, for a mask) the pixels of `pix`, an image
// drawn with `ctm`, that lie under `area` (user space).
void blank_pixels(fz_context* ctx, fz_pixmap* pix, fz_matrix ctm, fz_rect area, bool mask) {
  const int w = fz_pixmap_width(ctx, pix), h = fz_pixmap_height(ctx, pix);
  const int n = fz_pixmap_components(ctx, pix);
  const int alpha = fz_pixmap_alpha(ctx, pix);
  const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
  unsigned char* samples = fz_pixmap_samples(ctx, pix);
  const unsigned char white = fz_colorspace_is_subtractive(ctx, fz_pixmap_colorspace(ctx, pix)) ? 0 : 255;
  const fz_matrix to_pixels = fz_post_scale(fz_invert_matrix(ctm), float(w), float(h));
  const fz_irect r = fz_round_rect(fz_transform_rect(area, to_pixels));
  const int x0 = fz_clampi(r.x0, 0, w), x1 = fz_clampi(r.x1, 0, w);
  const int y0 = fz_clampi(h - r.y1, 0, h), y1 = fz_clampi(h - r.y0, 0, h);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      unsigned char* s = samples + y * stride + std::ptrdiff_t(x) * n;
      if (mask) {
        std::memset(s, 0xff, std::size_t(n));
        continue;
      }
      for (int k = 0; k < n - alpha; ++k) s[k] = white;
      if (alpha) s[n - 1] = 255;
    }
  }
}

// A decoded, writable copy of an image's pixels.
fz_pixmap* editable_pixels(fz_context* ctx, fz_image* image, bool invert_alpha) {
  fz_pixmap* original = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
  fz_pixmap* copy = nullptr;
  fz_try(ctx) {
    copy = fz_clone_pixmap(ctx, original);
    if (invert_alpha) fz_invert_pixmap_alpha(ctx, copy);
  }
  fz_always(ctx) { fz_drop_pixmap(ctx, original); }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return copy;
}

// MuPDF's pixel redaction of images (PDF_REDACT_IMAGE_PIXELS), as a content
// filter of our own: MuPDF 1.21's keeps a reference to every image it
// leaves unchanged and never drops it. An image wholly under one mark goes;
// otherwise the pixels under every mark it meets are blanked in a copy.
fz_image* blank_images_under_marks(fz_context* ctx, void* opaque, fz_matrix ctm, const char* name, fz_image* image) {
  const std::vector<fz_rect>& areas = static_cast<const MarkAreas*>(opaque)->all();
  const fz_quad drawn = fz_transform_quad(fz_quad_from_rect(fz_unit_rect), ctm);
  for (const fz_rect& area : areas)
    if (fz_is_quad_inside_quad(drawn, fz_quad_from_rect(area))) return nullptr;

  fz_pixmap* pixels = nullptr;
  fz_pixmap* mask = nullptr;
  fz_image* mask_image = nullptr;
  fz_image* blanked = nullptr;
  fz_var(pixels);
  fz_var(mask);
  fz_var(mask_image);
  fz_var(blanked);
  fz_try(ctx) {
    for (const fz_rect& area : areas) {
      if (!fz_is_quad_intersecting_quad(drawn, fz_quad_from_rect(area))) continue;
      if (!pixels) pixels = editable_pixels(ctx, image, image->imagemask != 0);
      if (!mask && image->mask) mask = editable_pixels(ctx, image->mask, false);
      blank_pixels(ctx, pixels, ctm, area, false);
      if (mask) blank_pixels(ctx, mask, ctm, area, true);
    }
    if (pixels) {
      mask_image = mask ? fz_new_image_from_pixmap(ctx, mask, nullptr) : fz_keep_image(ctx, image->mask);
      blanked = fz_new_image_from_pixmap(ctx, pixels, nullptr);
      blanked->imagemask = image->imagemask;
      blanked->mask = mask_image;
      mask_image = nullptr;
    }
  }
  fz_always(ctx) {
    fz_drop_pixmap(ctx, pixels);
    fz_drop_pixmap(ctx, mask);
    fz_drop_image(ctx, mask_image);
  }
  fz_catch(ctx) {
    fz_drop_image(ctx, blanked);
    fz_rethrow(ctx);
  }
  return blanked ? blanked : unchanged_image(ctx, name, image);
}

// ---- filtering content without moving what stays --------------------------------
//
// MuPDF's content filter holds a text position back (a Td not yet written)
// until the first glyph of a text object that it keeps. When it drops every
// glyph of a text object, the held position is not forgotten at its end: the
// next text object that places itself with a relative Td is written with the
// dropped object's offset added, and lands elsewhere, often off the page. A
// text matrix set right after BT makes the filter forget any held position and
// write each text object's first position as an absolute Tm; since BT sets the
// identity matrix anyway, the identity changes nothing on the page.
//
// The page's own content goes through a filter whose BT does this. A form
// drawn by the page is filtered by MuPDF itself, with filters that cannot be
// reached, so it is handed a copy whose content already sets the identity
// matrix after every BT (and whose forms are such copies in turn).

using BeginText = void (*)(fz_context*, pdf_processor*);
using DrawForm = void (*)(fz_context*, pdf_processor*, const char*, pdf_obj*, pdf_obj*);

// MuPDF's own operators, the same for every processor of one kind.
std::atomic<BeginText> filter_begin_text{nullptr};
std::atomic<DrawForm> filter_draw_form{nullptr};
std::atomic<BeginText> writer_begin_text{nullptr};

void begin_text_from_identity(fz_context* ctx, pdf_processor* proc, BeginText original) {
  original(ctx, proc);
  proc->op_Tm(ctx, proc, 1, 0, 0, 1, 0, 0);
}

void filter_BT(fz_context* ctx, pdf_processor* proc) { begin_text_from_identity(ctx, proc, filter_begin_text.load()); }
void writer_BT(fz_context* ctx, pdf_processor* proc) { begin_text_from_identity(ctx, proc, writer_begin_text.load()); }

// Forms nested deeper than this are handed over as they are.
constexpr int MAX_FORM_COPY_DEPTH = 32;

// The forms on the way down to the one being copied, by object number. Plain
// data: MuPDF's errors unwind through these functions by longjmp.
struct FormPath {
  int numbers[MAX_FORM_COPY_DEPTH + 1];
  int size = 0;
  bool holds(int number) const { return std::find(numbers, numbers + size, number) != numbers + size; }
};

pdf_obj* copy_form_starting_text_from_identity(fz_context* ctx, pdf_document* doc, pdf_obj* form, int depth,
                                               FormPath& path);

// ---- a form's own text state ----
//
// A form inherits the text state (character and word spacing, scaling,
// leading, rendering mode, rise) of the content that draws it. MuPDF's filter
// starts each form it copies from the default text state instead, so a form
// that sets a parameter back to its default value before it draws any text
// loses that setting: its text is drawn with the inherited value (narrower,
// say, with the page's negative character spacing). The copies handed to the
// filter carry the settings that the filter would drop (under
// TEXT_STATE_KEY), and the forms it writes get them back at their start.

constexpr const char* TEXT_STATE_KEY = "VelatroTextState";

// What the scan of a form's content has seen; plain data (MuPDF's errors
// unwind by longjmp).
struct TextStateScan {
  int depth = 0;           // q nesting
  bool text_drawn = false;  // text shown, or a form drawn, so far
  // Per parameter: 0 not set yet, 1 first set to its default value before
  // any text, 2 otherwise.
  int state[6] = {};
};

thread_local TextStateScan* text_state_scan = nullptr;

// Parameter `which` set to `value` (its default: `fallback`).
void note_text_state(int which, float value, float fallback) {
  TextStateScan* scan = text_state_scan;
  if (!scan || scan->state[which] != 0) return;
  if (scan->depth > 0 || scan->text_drawn || value != fallback) scan->state[which] = 2;
  else scan->state[which] = 1;
}

void scan_q(fz_context*, pdf_processor*) {
  if (text_state_scan) ++text_state_scan->depth;
}
void scan_Q(fz_context*, pdf_processor*) {
  if (text_state_scan && text_state_scan->depth > 0) --text_state_scan->depth;
}
void scan_drawn() {
  if (text_state_scan) text_state_scan->text_drawn = true;
}
void scan_Tc(fz_context*, pdf_processor*, float v) { note_text_state(0, v, 0); }
void scan_Tw(fz_context*, pdf_processor*, float v) { note_text_state(1, v, 0); }
void scan_Tz(fz_context*, pdf_processor*, float v) { note_text_state(2, v, 100); }
void scan_TL(fz_context*, pdf_processor*, float v) { note_text_state(3, v, 0); }
void scan_Tr(fz_context*, pdf_processor*, int v) { note_text_state(4, float(v), 0); }
void scan_Ts(fz_context*, pdf_processor*, float v) { note_text_state(5, v, 0); }
void scan_TJ(fz_context*, pdf_processor*, pdf_obj*) { scan_drawn(); }
void scan_Tj(fz_context*, pdf_processor*, char*, size_t) { scan_drawn(); }
void scan_squote(fz_context*, pdf_processor*, char*, size_t) { scan_drawn(); }
void scan_dquote(fz_context*, pdf_processor*, float, float, char*, size_t) { scan_drawn(); }
void scan_Do_form(fz_context*, pdf_processor*, const char*, pdf_obj*, pdf_obj*) { scan_drawn(); }

// The operators that set back to their default values the text state
// parameters that `form` sets so before drawing any text ("0 Tc 100 Tz\n"),
// into `out` (empty when there are none). Throws MuPDF's errors.
constexpr std::size_t MAX_RESETS = 48;
void text_state_resets(fz_context* ctx, pdf_document* doc, pdf_obj* form, char (&out)[MAX_RESETS]) {
  TextStateScan scan;
  pdf_processor* proc = static_cast<pdf_processor*>(pdf_new_processor(ctx, sizeof(pdf_processor)));
  proc->op_q = scan_q;
  proc->op_Q = scan_Q;
  proc->op_Tc = scan_Tc;
  proc->op_Tw = scan_Tw;
  proc->op_Tz = scan_Tz;
  proc->op_TL = scan_TL;
  proc->op_Tr = scan_Tr;
  proc->op_Ts = scan_Ts;
  proc->op_TJ = scan_TJ;
  proc->op_Tj = scan_Tj;
  proc->op_squote = scan_squote;
  proc->op_dquote = scan_dquote;
  proc->op_Do_form = scan_Do_form;
  TextStateScan* outer = text_state_scan;
  text_state_scan = &scan;
  fz_try(ctx) {
    pdf_process_contents(ctx, proc, doc, pdf_dict_get(ctx, form, PDF_NAME(Resources)), form, nullptr);
    pdf_close_processor(ctx, proc);
  }
  fz_always(ctx) {
    text_state_scan = outer;
    pdf_drop_processor(ctx, proc);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
  static constexpr const char* RESETS[6] = {"0 Tc ", "0 Tw ", "100 Tz ", "0 TL ", "0 Tr ", "0 Ts "};
  out[0] = '\0';
  for (int i = 0; i < 6; ++i)
    if (scan.state[i] == 1) std::strcat(out, RESETS[i]);
  if (const std::size_t len = std::strlen(out)) out[len - 1] = '\n';
}

// Gives every form drawn through `resources` (and the forms they draw) that
// carries TEXT_STATE_KEY its settings back at the start of its content; with
// `forget`, the key goes.
void restore_form_text_state(fz_context* ctx, pdf_document* doc, pdf_obj* resources, bool forget) {
  // Far more forms than any page draws: a damaged file's loops end here.
  constexpr std::size_t MAX_FORMS = 10000;
  std::vector<pdf_obj*> to_visit{resources};
  std::unordered_set<int> seen;
  while (!to_visit.empty() && seen.size() < MAX_FORMS) {
    pdf_obj* xobjects = guarded(ctx, [&] { return pdf_dict_get(ctx, to_visit.back(), PDF_NAME(XObject)); });
    to_visit.pop_back();
    const int n = guarded(ctx, [&] { return pdf_dict_len(ctx, xobjects); });
    for (int i = 0; i < n; ++i) {
      pdf_obj* form = guarded(ctx, [&] { return pdf_dict_get_val(ctx, xobjects, i); });
      const bool is_form = guarded(ctx, [&] {
        return pdf_is_stream(ctx, form) && pdf_name_eq(ctx, pdf_dict_get(ctx, form, PDF_NAME(Subtype)), PDF_NAME(Form));
      });
      if (!is_form || !seen.insert(guarded(ctx, [&] { return pdf_to_num(ctx, form); })).second) continue;
      guarded(ctx, [&] {
        pdf_obj* resets = pdf_dict_gets(ctx, form, TEXT_STATE_KEY);
        if (!pdf_is_string(ctx, resets)) return;
        const char* prefix = pdf_to_str_buf(ctx, resets);
        const std::size_t prefix_len = std::strlen(prefix);
        fz_buffer* old_data = pdf_load_stream(ctx, form);
        fz_buffer* data = nullptr;
        fz_var(data);
        fz_try(ctx) {
          unsigned char* bytes = nullptr;
          const std::size_t len = fz_buffer_storage(ctx, old_data, &bytes);
          // A form that the filter wrote again starts without them.
          if (len < prefix_len || std::memcmp(bytes, prefix, prefix_len) != 0) {
            data = fz_new_buffer(ctx, len + prefix_len);
            fz_append_data(ctx, data, prefix, prefix_len);
            fz_append_data(ctx, data, bytes, len);
            pdf_update_stream(ctx, doc, form, data, 0);
          }
          if (forget) pdf_dict_dels(ctx, form, TEXT_STATE_KEY);
        }
        fz_always(ctx) {
          fz_drop_buffer(ctx, data);
          fz_drop_buffer(ctx, old_data);
        }
        fz_catch(ctx) { fz_rethrow(ctx); }
      });
      if (pdf_obj* inner = guarded(ctx, [&] { return pdf_dict_get(ctx, form, PDF_NAME(Resources)); }))
        to_visit.push_back(inner);
    }
  }
}

// A copy of `resources` whose forms are copies made by
// copy_form_starting_text_from_identity. Throws MuPDF's errors.
pdf_obj* copy_resources_with_copied_forms(fz_context* ctx, pdf_document* doc, pdf_obj* resources, int depth,
                                          FormPath& path) {
  pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
  if (!pdf_is_dict(ctx, xobjects)) return pdf_keep_obj(ctx, resources);
  pdf_obj* res = pdf_copy_dict(ctx, resources);
  pdf_obj* copied = nullptr;
  fz_var(copied);
  fz_try(ctx) {
    copied = pdf_copy_dict(ctx, xobjects);
    for (int i = 0, n = pdf_dict_len(ctx, copied); i < n; ++i) {
      pdf_obj* xobj = pdf_dict_get_val(ctx, copied, i);
      if (!pdf_name_eq(ctx, pdf_dict_get(ctx, xobj, PDF_NAME(Subtype)), PDF_NAME(Form))) continue;
      pdf_dict_put_drop(ctx, copied, pdf_dict_get_key(ctx, copied, i),
                        copy_form_starting_text_from_identity(ctx, doc, xobj, depth + 1, path));
    }
    pdf_dict_put(ctx, res, PDF_NAME(XObject), copied);
  }
  fz_always(ctx) { pdf_drop_obj(ctx, copied); }
  fz_catch(ctx) {
    pdf_drop_obj(ctx, res);
    fz_rethrow(ctx);
  }
  return res;
}

// A new form object like `form`, whose content sets the identity text matrix
// after every BT. A form met again on its own way down, or too deep, is
// returned as it is (a new reference). Throws MuPDF's errors.
pdf_obj* copy_form_starting_text_from_identity(fz_context* ctx, pdf_document* doc, pdf_obj* form, int depth,
                                               FormPath& path) {
  const int number = pdf_to_num(ctx, form);
  if (depth > MAX_FORM_COPY_DEPTH || !pdf_is_stream(ctx, form) ||
      (number > 0 && path.holds(number)))
    return pdf_keep_obj(ctx, form);
  path.numbers[path.size++] = number;
  fz_buffer* buffer = nullptr;
  pdf_processor* writer = nullptr;
  pdf_obj* copy = nullptr;
  pdf_obj* res = nullptr;
  fz_var(buffer);
  fz_var(writer);
  fz_var(copy);
  fz_var(res);
  fz_try(ctx) {
    pdf_obj* old_res = pdf_dict_get(ctx, form, PDF_NAME(Resources));
    buffer = fz_new_buffer(ctx, 1024);
    writer = pdf_new_buffer_processor(ctx, buffer, 0);
    writer_begin_text.store(writer->op_BT);
    writer->op_BT = writer_BT;
    pdf_process_contents(ctx, writer, doc, old_res, form, nullptr);
    pdf_close_processor(ctx, writer);
    copy = pdf_add_object_drop(ctx, doc, pdf_copy_dict(ctx, form));
    pdf_update_stream(ctx, doc, copy, buffer, 0);
    char resets[MAX_RESETS];
    text_state_resets(ctx, doc, form, resets);
    if (resets[0]) pdf_dict_puts_drop(ctx, copy, TEXT_STATE_KEY, pdf_new_string(ctx, resets, std::strlen(resets)));
    if (old_res) {
      res = copy_resources_with_copied_forms(ctx, doc, old_res, depth, path);
      pdf_dict_put(ctx, copy, PDF_NAME(Resources), res);
    }
  }
  fz_always(ctx) {
    --path.size;
    pdf_drop_obj(ctx, res);
    pdf_drop_processor(ctx, writer);
    fz_drop_buffer(ctx, buffer);
  }
  fz_catch(ctx) {
    pdf_drop_obj(ctx, copy);
    fz_rethrow(ctx);
  }
  return copy;
}

void filter_Do_form(fz_context* ctx, pdf_processor* proc, const char* name, pdf_obj* form, pdf_obj* page_resources) {
  FormPath path;
  pdf_obj* copy = copy_form_starting_text_from_identity(ctx, pdf_get_bound_document(ctx, form), form, 0, path);
  fz_try(ctx) { filter_draw_form.load()(ctx, proc, name, copy, page_resources); }
  fz_always(ctx) { pdf_drop_obj(ctx, copy); }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

// MuPDF's pdf_filter_page_contents, with the page's filter set up as above.
void filter_page_contents(fz_context* ctx, pdf_document* doc, pdf_page* page, pdf_filter_options* options) {
  guarded(ctx, [&] {
    pdf_obj* parents = pdf_dict_get(ctx, page->obj, PDF_NAME(StructParents));
    const int struct_parents = pdf_is_number(ctx, parents) ? pdf_to_int(ctx, parents) : -1;
    pdf_obj* contents = pdf_page_contents(ctx, page);
    pdf_obj* old_res = pdf_page_resources(ctx, page);
    fz_buffer* buffer = nullptr;
    pdf_processor* writer = nullptr;
    pdf_processor* filter = nullptr;
    pdf_obj* new_res = nullptr;
    fz_var(buffer);
    fz_var(writer);
    fz_var(filter);
    fz_var(new_res);
    fz_var(contents);
    fz_try(ctx) {
      buffer = fz_new_buffer(ctx, 1024);
      writer = pdf_new_buffer_processor(ctx, buffer, options->ascii);
      new_res = pdf_new_dict(ctx, doc, 1);
      filter = pdf_new_filter_processor(ctx, doc, writer, old_res, new_res, struct_parents, fz_identity, options);
      filter_begin_text.store(filter->op_BT);
      filter_draw_form.store(filter->op_Do_form);
      filter->op_BT = filter_BT;
      filter->op_Do_form = filter_Do_form;
      pdf_process_contents(ctx, filter, doc, old_res, contents, nullptr);
      pdf_close_processor(ctx, filter);
      pdf_close_processor(ctx, writer);
      if (!pdf_is_stream(ctx, contents)) {
        contents = pdf_add_object_drop(ctx, doc, pdf_new_dict(ctx, doc, 1));
        pdf_dict_put_drop(ctx, page->obj, PDF_NAME(Contents), contents);
      }
      pdf_update_stream(ctx, doc, contents, buffer, 0);
      pdf_dict_put(ctx, page->obj, PDF_NAME(Resources), new_res);
    }
    fz_always(ctx) {
      pdf_drop_processor(ctx, filter);
      pdf_drop_processor(ctx, writer);
      pdf_drop_obj(ctx, new_res);
      fz_drop_buffer(ctx, buffer);
    }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
}

// Removes the glyphs of the found characters (`page_glyphs`, page space)
// from the page's content and from the forms it draws, with the links and
// free-text notes over them: the filter and options of MuPDF's redaction of
// a page, with our own glyph test and without moving the text that stays.
// True when an image drawn on the page may lie under a mark (`page_areas`).
bool remove_glyphs_under(fz_context* ctx, pdf_document* doc, pdf_page* page, const std::vector<fz_rect>& page_glyphs,
                         const std::vector<bool>& characters, const std::vector<fz_rect>& page_areas) {
  const MarkAreas glyphs(ctx, page, page_glyphs, characters);
  const MarkAreas areas(ctx, page, page_areas);
  GlyphFilterState state{&glyphs, &areas};
  pdf_filter_options options;
  std::memset(&options, 0, sizeof options);
  options.opaque = &state;
  options.text_filter = glyph_under_a_mark;
  options.image_filter = note_images_under_marks;
  options.recurse = 0;
  options.instance_forms = 1;
  options.sanitize = 1;
  options.ascii = 1;
  bool links_deleted = false;
  filter_page_contents(ctx, doc, page, &options);
  guarded(ctx, [&] {
    pdf_obj* annots = pdf_dict_get(ctx, page->obj, PDF_NAME(Annots));
    for (int k = 0; k < pdf_array_len(ctx, annots);) {
      pdf_obj* link = pdf_array_get(ctx, annots, k);
      if (pdf_dict_get(ctx, link, PDF_NAME(Subtype)) == PDF_NAME(Link) &&
          glyphs.lies_under(pdf_dict_get_rect(ctx, link, PDF_NAME(Rect)))) {
        pdf_array_delete(ctx, annots, k);
        links_deleted = true;
        continue;
      }
      ++k;
    }
    for (bool again = true; again;) {
      again = false;
      for (pdf_annot* annot = pdf_first_annot(ctx, page); annot; annot = pdf_next_annot(ctx, annot)) {
        if (pdf_annot_type(ctx, annot) == PDF_ANNOT_FREE_TEXT &&
            glyphs.lies_under(pdf_dict_get_rect(ctx, pdf_annot_obj(ctx, annot), PDF_NAME(Rect)))) {
          pdf_delete_annot(ctx, page, annot);
          again = true;
          break;
        }
      }
    }
    doc->redacted = 1;
  });
  if (links_deleted) reload_links(ctx, page);
  return state.image_reached;
}

// Blanks the image pixels under the marks (`page_areas`, page space), in the
// page's content and in the forms it draws.
void blank_image_pixels_under(fz_context* ctx, pdf_document* doc, pdf_page* page, const std::vector<fz_rect>& page_areas) {
  const MarkAreas areas(ctx, page, page_areas);
  pdf_filter_options options;
  std::memset(&options, 0, sizeof options);
  options.opaque = const_cast<MarkAreas*>(&areas);
  options.image_filter = blank_images_under_marks;
  options.recurse = 0;
  options.instance_forms = 1;
  options.sanitize = 1;
  options.ascii = 1;
  guarded(ctx, [&] { pdf_filter_page_contents(ctx, doc, page, &options); });
}

// ---- removing annotations ---------------------------------------------------------

int object_number(fz_context* ctx, pdf_obj* obj) { return guarded(ctx, [&] { return pdf_to_num(ctx, obj); }); }

// Takes the field object numbered `widget` out of the form's field tree; a
// parent left without kids goes too.
void remove_widget_field(fz_context* ctx, pdf_document* doc, int widget) {
  if (widget <= 0) return;
  std::vector<mupdf::FieldPlace> emptied;
  mupdf::walk_fields(ctx, doc, mupdf::Repeats::skip, [&](pdf_obj* field, const std::vector<mupdf::FieldPlace>& path) {
    if (object_number(ctx, field) != widget) return mupdf::FieldStep::descend;
    emptied.assign(path.begin(), path.end() - 1);
    return mupdf::FieldStep::drop_and_finish;
  });
  // Upwards from the field's parent: each parent whose kids are all gone.
  for (std::size_t level = emptied.size(); level > 0; --level) {
    const mupdf::FieldPlace& parent = emptied[level - 1];
    pdf_obj* kids = guarded(ctx, [&] { return pdf_array_get(ctx, parent.kids, parent.index); });
    kids = guarded(ctx, [&] { return pdf_dict_get(ctx, kids, PDF_NAME(Kids)); });
    if (guarded(ctx, [&] { return pdf_array_len(ctx, kids); }) != 0) break;
    guarded(ctx, [&] { pdf_array_delete(ctx, parent.kids, parent.index); });
  }
}

}  // namespace

namespace detail {

void repair_field_tree(fz_context* ctx, pdf_document* doc) {
  mupdf::walk_fields(ctx, doc, mupdf::Repeats::drop,
                     [](pdf_obj*, const std::vector<mupdf::FieldPlace>&) { return mupdf::FieldStep::descend; });
}

}  // namespace detail

namespace {

// Asked of each annotation and widget: remove it? `widget` tells a form
// field's widget from an annotation.
using AnnotationTest = std::function<bool(fz_context*, pdf_annot*, bool widget)>;

// Deletes every annotation and widget of the page that `doomed` picks, with
// the popups of the deleted annotations. Redaction marks and popups are never
// offered to `doomed`: a popup goes with its annotation.
void delete_annotations_if(const mupdf::Page& page, const AnnotationTest& doomed) {
  fz_context* ctx = mupdf::context_of(page);
  pdf_page* pdf = require_pdf_page(page);
  std::vector<pdf_annot*> annots, widgets;
  std::unordered_set<int> gone;  // object numbers of the annotations deleted
  std::vector<pdf_annot*> popups;
  for (pdf_annot* a = guarded(ctx, [&] { return pdf_first_annot(ctx, pdf); }); a;
       a = guarded(ctx, [&] { return pdf_next_annot(ctx, a); })) {
    const enum pdf_annot_type type = guarded(ctx, [&] { return pdf_annot_type(ctx, a); });
    if (type == PDF_ANNOT_REDACT) continue;
    if (type == PDF_ANNOT_POPUP) {
      popups.push_back(a);
      continue;
    }
    if (!doomed(ctx, a, false)) continue;
    annots.push_back(a);
    gone.insert(object_number(ctx, pdf_annot_obj(ctx, a)));
  }
  for (pdf_annot* p : popups) {
    pdf_obj* parent = guarded(ctx, [&] { return pdf_dict_get(ctx, pdf_annot_obj(ctx, p), PDF_NAME(Parent)); });
    if (parent && gone.contains(object_number(ctx, parent))) annots.push_back(p);
  }
  for (pdf_annot* w = guarded(ctx, [&] { return pdf_first_widget(ctx, pdf); }); w;
       w = guarded(ctx, [&] { return pdf_next_widget(ctx, w); }))
    if (doomed(ctx, w, true)) widgets.push_back(w);

  // MuPDF's deletion walks the whole field tree by recursion, with no guard
  // against loops: a field that is its own ancestor would overflow the stack.
  if (!annots.empty() || !widgets.empty()) detail::repair_field_tree(ctx, pdf->doc);
  for (pdf_annot* a : annots) guarded(ctx, [&] { pdf_delete_annot(ctx, pdf, a); });
  for (pdf_annot* w : widgets) {
    const int number = object_number(ctx, pdf_annot_obj(ctx, w));
    guarded(ctx, [&] { pdf_delete_annot(ctx, pdf, w); });
    remove_widget_field(ctx, pdf->doc, number);
  }
}

// The texts a link annotation carries: its target as MuPDF reads it (the
// URI of a web or mail link, the file of a link to another document), the
// /URI of its action, and its /Contents.
std::vector<std::string> link_texts(fz_context* ctx, pdf_document* doc, pdf_obj* link, int page_number) {
  std::vector<std::string> out;
  const auto push = [&](const char* s) {
    if (s && *s) out.emplace_back(s);
  };
  char* target = guarded(ctx, [&] {
    pdf_obj* action = pdf_dict_get(ctx, link, PDF_NAME(A));
    return action ? pdf_parse_link_action(ctx, doc, action, page_number) : nullptr;
  });
  push(target);
  fz_free(ctx, target);
  push(guarded(ctx, [&] { return pdf_to_text_string(ctx, pdf_dict_get(ctx, pdf_dict_get(ctx, link, PDF_NAME(A)), PDF_NAME(URI))); }));
  push(guarded(ctx, [&] { return pdf_to_text_string(ctx, pdf_dict_get(ctx, link, PDF_NAME(Contents))); }));
  return out;
}

}  // namespace

void remove_annotations_under(const mupdf::Page& page, const std::vector<Rect>& areas) {
  if (areas.empty()) return;
  delete_annotations_if(page, [&](fz_context* ctx, pdf_annot* annot, bool widget) {
    if (!widget && guarded(ctx, [&] { return pdf_annot_type(ctx, annot); }) == PDF_ANNOT_LINK) return false;
    const Rect box = mupdf::rect_from_fz(guarded(ctx, [&] { return pdf_bound_annot(ctx, annot); }));
    return std::any_of(areas.begin(), areas.end(), [&](const Rect& area) { return detail::lies_under(area, box); });
  });
}

void remove_annotations_holding(const mupdf::Page& page, const std::vector<detail::SolidNeedle>& values,
                                const std::vector<Matching>& matchings) {
  if (values.empty()) return;
  const auto holds_value = [&](std::string_view utf8) {
    const detail::SolidText text = detail::SolidText::of(text::from_utf8(utf8));
    for (std::size_t i = 0; i < values.size(); ++i)
      if (text.contains(values[i], i < matchings.size() ? matchings[i] : Matching::words)) return true;
    return false;
  };
  if (mupdf::has_annotations(page)) {
    delete_annotations_if(page, [&](fz_context* ctx, pdf_annot* annot, bool widget) {
      const std::vector<std::string> texts = mupdf::texts_of_annotation(ctx, annot, widget);
      return std::any_of(texts.begin(), texts.end(), holds_value);
    });
  }
  // Links, which MuPDF keeps apart from the other annotations: read and
  // deleted on the page's /Annots array itself. MuPDF's list of the page's
  // links is rebuilt afterwards; deleting through it while walking it would
  // follow links it has already freed.
  fz_context* ctx = mupdf::context_of(page);
  pdf_page* pdf = require_pdf_page(page);
  const int number = page.get()->number;
  bool deleted = false;
  pdf_obj* annots = guarded(ctx, [&] { return pdf_dict_get(ctx, pdf->obj, PDF_NAME(Annots)); });
  for (int k = 0; k < guarded(ctx, [&] { return pdf_array_len(ctx, annots); });) {
    pdf_obj* link = guarded(ctx, [&] { return pdf_array_get(ctx, annots, k); });
    if (guarded(ctx, [&] { return pdf_dict_get(ctx, link, PDF_NAME(Subtype)) == PDF_NAME(Link); }) &&
        std::ranges::any_of(link_texts(ctx, pdf->doc, link, number), holds_value)) {
      guarded(ctx, [&] { pdf_array_delete(ctx, annots, k); });
      deleted = true;
      continue;
    }
    ++k;
  }
  if (deleted) reload_links(ctx, pdf);
}

std::string label_for(std::string_view entity) {
  for (const auto& [key, label] : LABELS)
    if (key == entity) return std::string(label);
  return "[" + std::string(entity) + "]";
}

namespace detail {

double label_font_size(double height_pt) {
  return std::max(MIN_LABEL_SIZE_PT, std::min(MAX_LABEL_SIZE_PT, LABEL_SIZE_PER_HEIGHT * height_pt));
}

LabelLayout layout_label(const Rect& box, double font_size, double text_width_at_1pt) {
  const double margin = std::min(LABEL_SIDE_MARGIN_PT, box.width() / 10);
  const double room = std::max(0.0, box.width() - 2 * margin);
  // Too wide at its size: smaller, down to the smallest size, and then
  // squeezed.
  if (text_width_at_1pt * font_size > room && text_width_at_1pt > 0)
    font_size = std::max(std::min(font_size, MIN_LABEL_SIZE_PT), room / text_width_at_1pt);
  const double width = text_width_at_1pt * font_size;
  const double scale = (width > room && width > 0) ? room / width : 1.0;
  const double x = box.x0 + (box.width() - width * scale) / 2;
  const double middle = (box.y0 + box.y1) / 2;
  const double baseline = middle + font_size * (HELVETICA_ASCENT + HELVETICA_DESCENT) / 2;
  return {font_size, scale, x, baseline};
}

bool lies_under(const Rect& found, const Rect& annotation) {
  const double w = std::min(found.x1, annotation.x1) - std::max(found.x0, annotation.x0);
  const double h = std::min(found.y1, annotation.y1) - std::max(found.y0, annotation.y0);
  if (!(w > 0) || !(h > 0)) return false;
  return 2 * w >= std::min(found.width(), annotation.width()) && 2 * h >= std::min(found.height(), annotation.height());
}

bool same_place(const Rect& a, const Rect& b) {
  const double w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
  const double h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  if (w < 0 || h < 0) return false;
  const double smaller = std::min(a.area(), b.area());
  if (smaller <= 0) return true;  // a box without area, touching the other
  return w * h >= 0.5 * smaller;
}

}  // namespace detail

void mark(const mupdf::Page& page, const Rect& rect, std::string_view mode, std::string_view label,
          const std::optional<Rect>& glyphs) {
  fz_context* ctx = mupdf::context_of(page);
  pdf_page* pdf = require_pdf_page(page);
  const bool black = mode == MODE_BLACKBOX;
  const MarkStyle& style = black ? BLACK_BOX : WHITE_BOX;
  const std::string text = black ? std::string() : std::string(label);
  const float size = float(detail::label_font_size(rect.height()));
  const fz_rect area = mupdf::fz_from_rect(rect);
  const fz_rect held = glyphs ? mupdf::fz_from_rect(*glyphs) : area;
  char da[64];
  guarded(ctx, [&] {
    const float black_text[3] = {0, 0, 0};
    pdf_print_default_appearance(ctx, da, sizeof da, "Helv", size, 3, black_text);
    pdf_annot* annot = pdf_create_annot_raw(ctx, pdf, PDF_ANNOT_REDACT);
    fz_try(ctx) {
      pdf_set_annot_rect(ctx, annot, area);
      pdf_obj* obj = pdf_annot_obj(ctx, annot);
      pdf_obj* ic = pdf_dict_put_array(ctx, obj, PDF_NAME(IC), 3);
      for (float c : style.fill) pdf_array_push_real(ctx, ic, c);
      pdf_dict_put_string(ctx, obj, PDF_NAME(DA), da, std::strlen(da));
      if (!text.empty()) pdf_dict_puts_drop(ctx, obj, "OverlayText", pdf_new_text_string(ctx, text.c_str()));
      pdf_dict_put_int(ctx, obj, PDF_NAME(Q), 1);  // centred, as the label is drawn
      if (glyphs) {
        const fz_quad quad = fz_quad_from_rect(held);
        pdf_set_annot_quad_points(ctx, annot, 1, &quad);
        pdf_dict_puts(ctx, obj, FOUND_CHARACTERS_KEY, PDF_TRUE);
      }
    }
    fz_always(ctx) { pdf_drop_annot(ctx, annot); }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
}

void apply(const mupdf::Page& page) {
  fz_context* ctx = mupdf::context_of(page);
  pdf_page* pdf = require_pdf_page(page);
  pdf_document* doc = pdf->doc;
  const std::vector<Mark> marks = read_marks(ctx, pdf);
  if (marks.empty()) return;
  delete_marks(ctx, pdf);

  std::vector<fz_rect> page_areas, page_glyphs;
  std::vector<bool> characters;
  page_areas.reserve(marks.size());
  page_glyphs.reserve(marks.size());
  for (const Mark& m : marks) {
    page_areas.push_back(mupdf::fz_from_rect(m.rect));
    for (const Rect& g : m.glyphs) {
      page_glyphs.push_back(mupdf::fz_from_rect(g));
      characters.push_back(m.characters);
    }
  }
  const bool images_under_marks = remove_glyphs_under(ctx, doc, pdf, page_glyphs, characters, page_areas);
  const auto page_resources = [&] { return guarded(ctx, [&] { return pdf_page_resources(ctx, pdf); }); };
  restore_form_text_state(ctx, doc, page_resources(), !images_under_marks);
  if (images_under_marks) {
    blank_image_pixels_under(ctx, doc, pdf, page_areas);
    restore_form_text_state(ctx, doc, page_resources(), true);
  }

  std::vector<Rect> areas, glyphs;
  areas.reserve(marks.size());
  glyphs.reserve(marks.size());
  for (const Mark& m : marks) {
    areas.push_back(m.rect);
    glyphs.insert(glyphs.end(), m.glyphs.begin(), m.glyphs.end());
  }
  remove_covered_line_art(page, areas);
  remove_annotations_under(page, glyphs);

  append_to_contents(ctx, doc, pdf, draw_marks(ctx, doc, pdf, marks));
}

void scrub_metadata(const mupdf::Document& doc) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = require_pdf_document(doc);
  guarded(ctx, [&] {
    pdf_obj* trailer = pdf_trailer(ctx, pdf);
    // The dictionary itself is emptied too: with a cross-reference stream,
    // MuPDF may write a trailer copied before the key was deleted.
    pdf_obj* info = pdf_dict_get(ctx, trailer, PDF_NAME(Info));
    if (pdf_is_dict(ctx, info))
      while (pdf_dict_len(ctx, info) > 0) pdf_dict_del(ctx, info, pdf_dict_get_key(ctx, info, 0));
    pdf_dict_del(ctx, trailer, PDF_NAME(Info));
    pdf_obj* root = pdf_dict_get(ctx, trailer, PDF_NAME(Root));
    if (root) pdf_dict_del(ctx, root, PDF_NAME(Metadata));
  });
}

namespace {

// An error of MuPDF's writer is about the output, not the input, which was
// read whole: it is reported as such, MuPDF's words following as a detail.
template <class F>
auto writing(F&& write) -> decltype(write()) {
  try {
    return write();
  } catch (const PdfError& e) {
    if (!e.from_mupdf()) throw;
    throw PdfError(std::string("la scrittura del PDF anonimizzato non è riuscita (dettaglio tecnico: ") + e.what() + ")",
                   e.code());
  }
}

}  // namespace

void save(const mupdf::Document& doc, const std::filesystem::path& path) {
  writing([&] { mupdf::save_document(doc, path); });
}

std::vector<unsigned char> save_to_bytes(const mupdf::Document& doc) {
  return writing([&] { return mupdf::write_document(doc); });
}

}  // namespace velatro
