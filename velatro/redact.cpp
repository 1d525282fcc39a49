#include "velatro/redact.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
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

// Plain C, for use inside MuPDF's error handling.
bool is_form(fz_context* ctx, pdf_obj* obj) {
  return pdf_is_stream(ctx, obj) && pdf_name_eq(ctx, pdf_dict_get(ctx, obj, PDF_NAME(Subtype)), PDF_NAME(Form));
}

bool is_tiling_pattern(fz_context* ctx, pdf_obj* obj) {
  return pdf_is_stream(ctx, obj) && pdf_dict_get_int(ctx, obj, PDF_NAME(PatternType)) == 1;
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

// Forms nested deeper than mupdf::MAX_FORM_NESTING (refused before the page
// is read) are handed over as they are; the first form drawn is depth 0.
constexpr int MAX_FORM_COPY_DEPTH = mupdf::MAX_FORM_NESTING - 1;

// The forms on the way down to the one being copied, by object number. Plain
// data: MuPDF's errors unwind through these functions by longjmp.
struct FormPath {
  int numbers[MAX_FORM_COPY_DEPTH + 1];
  int size = 0;
  bool holds(int number) const { return std::find(numbers, numbers + size, number) != numbers + size; }
  // The copies made so far, by the object number of their original: a form
  // that the resources of several forms name is copied once. Forms that
  // share one resource dictionary naming them all (as some PDF libraries
  // write every page and form) would otherwise be copied once for every
  // order in which they can be reached: n! copies.
  static constexpr int MAX_COPIES = 1024;
  int copied[MAX_COPIES];
  pdf_obj* copies[MAX_COPIES];  // borrowed: held by the resources they were put in
  int copy_count = 0;
  pdf_obj* copy_of(int number) const {
    for (int i = 0; i < copy_count; ++i)
      if (copied[i] == number) return copies[i];
    return nullptr;
  }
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
  if (pdf_obj* made = number > 0 ? path.copy_of(number) : nullptr) return pdf_keep_obj(ctx, made);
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
  if (number > 0 && path.copy_count < FormPath::MAX_COPIES) {
    path.copied[path.copy_count] = number;
    path.copies[path.copy_count++] = copy;
  }
  return copy;
}

// ---- where the page's filter stands ----
//
// The forms that the page draws hold patterns and soft masks of their own,
// in the form's space as drawn: the transformation of the page's content at
// the "Do", which the page's filter is followed through.

constexpr std::size_t MAX_TRACKED_DEPTH = 256;  // q nesting followed; deeper states count as the deepest

struct PageFilterState {
  const MarkAreas* areas = nullptr;
  fz_matrix ctm[MAX_TRACKED_DEPTH];
  std::size_t depth = 0;
};

thread_local PageFilterState* page_filter_state = nullptr;

// Follows the page's filter for the length of one filtering of a page.
class FormFilterScope {
 public:
  explicit FormFilterScope(const MarkAreas* areas) : outer_(page_filter_state) {
    state_.areas = areas;
    state_.ctm[0] = fz_identity;
    page_filter_state = &state_;
  }
  ~FormFilterScope() { page_filter_state = outer_; }
  FormFilterScope(const FormFilterScope&) = delete;
  FormFilterScope& operator=(const FormFilterScope&) = delete;

 private:
  PageFilterState state_;
  PageFilterState* outer_;
};

using SaveState = void (*)(fz_context*, pdf_processor*);
using Transform = void (*)(fz_context*, pdf_processor*, float, float, float, float, float, float);
std::atomic<SaveState> filter_save{nullptr};
std::atomic<SaveState> filter_restore{nullptr};
std::atomic<Transform> filter_transform{nullptr};

void filter_q(fz_context* ctx, pdf_processor* proc) {
  if (PageFilterState* s = page_filter_state; s && s->depth + 1 < MAX_TRACKED_DEPTH) {
    s->ctm[s->depth + 1] = s->ctm[s->depth];
    ++s->depth;
  }
  filter_save.load()(ctx, proc);
}

void filter_Q(fz_context* ctx, pdf_processor* proc) {
  if (PageFilterState* s = page_filter_state; s && s->depth > 0) --s->depth;
  filter_restore.load()(ctx, proc);
}

void filter_cm(fz_context* ctx, pdf_processor* proc, float a, float b, float c, float d, float e, float f) {
  if (PageFilterState* s = page_filter_state) s->ctm[s->depth] = fz_concat(fz_make_matrix(a, b, c, d, e, f), s->ctm[s->depth]);
  filter_transform.load()(ctx, proc, a, b, c, d, e, f);
}

// Gives the copy of a form that the page draws, with the current
// transformation `ctm`, filtered copies of its patterns and soft masks.
// Throws our errors.
void filter_form_patterns_and_masks(fz_context* ctx, pdf_document* doc, pdf_obj* copy, fz_matrix ctm,
                                    const MarkAreas& areas);

void filter_Do_form(fz_context* ctx, pdf_processor* proc, const char* name, pdf_obj* form, pdf_obj* page_resources) {
  FormPath path;
  pdf_document* doc = pdf_get_bound_document(ctx, form);
  pdf_obj* copy = copy_form_starting_text_from_identity(ctx, doc, form, 0, path);
  if (PageFilterState* s = page_filter_state; s && copy != form) {
    // No C++ exception may cross MuPDF's frames: one is raised again as
    // MuPDF's error once caught.
    char error[256] = {0};
    try {
      filter_form_patterns_and_masks(ctx, doc, copy, s->ctm[s->depth], *s->areas);
    } catch (const std::exception& e) {
      std::snprintf(error, sizeof error, "%s", e.what());
    } catch (...) {
      std::snprintf(error, sizeof error, "errore interno");
    }
    if (error[0]) {
      pdf_drop_obj(ctx, copy);
      fz_throw(ctx, FZ_ERROR_GENERIC, "%s", error);
    }
  }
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
      filter_save.store(filter->op_q);
      filter_restore.store(filter->op_Q);
      filter_transform.store(filter->op_cm);
      filter->op_BT = filter_BT;
      filter->op_Do_form = filter_Do_form;
      filter->op_q = filter_q;
      filter->op_Q = filter_Q;
      filter->op_cm = filter_cm;
      pdf_process_contents(ctx, filter, doc, old_res, contents, nullptr);
      pdf_close_processor(ctx, filter);
      pdf_close_processor(ctx, writer);
      // Always a new stream of the page's own: one content stream may be
      // drawn by several pages (pages repeated by a PDF tool), and the others
      // must keep what it draws.
      contents = pdf_add_object_drop(ctx, doc, pdf_new_dict(ctx, doc, 1));
      pdf_dict_put_drop(ctx, page->obj, PDF_NAME(Contents), contents);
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

// ---- pattern cells and soft masks ----------------------------------------------
//
// MuPDF's content filter passes tiling patterns and soft masks through as
// they are, so the text of a watermark drawn as a pattern cell, or of a
// soft-mask group, would stay. The page's own resources are given filtered
// copies of them before its content is filtered.

// A glyph of a pattern cell or a soft-mask group, filtered with the
// identity as the transform of the copy: it goes when one of the places where
// it is drawn on the page lies under a mark.
struct PlacedGlyphs {
  const MarkAreas* areas;
  // The matrices that take the filtered content's space (its own /Matrix
  // applied) to the page's user space where it is drawn: the current
  // transformation of every use of a soft mask; for a pattern, that of the
  // content whose resources hold it (the page's, or a form's as drawn).
  std::vector<fz_matrix> uses{fz_identity};
  // A tiling pattern: each cell is drawn again XStep and YStep apart in
  // pattern space, which /Matrix (`matrix`) takes to the space of a use.
  bool tiling = false;
  fz_matrix matrix = fz_identity;
  float xstep = 0, ystep = 0;
};

// The whole numbers k for which [lo, hi] moved by k times `step` meets
// [from, to]; none beyond MAX_TILES_TRIED (a mark many cells wide meets some
// cell's copy of the glyph near its middle as near its edge).
constexpr int MAX_TILES_TRIED = 64;
std::pair<int, int> tile_range(float lo, float hi, float from, float to, float step) {
  if (!(std::abs(step) > 0) || !std::isfinite(step)) return {0, 0};
  float a = (from - hi) / step, b = (to - lo) / step;
  if (a > b) std::swap(a, b);
  if (!std::isfinite(a) || !std::isfinite(b)) return {0, 0};
  const double first = std::ceil(double(a)), last = std::floor(double(b));
  if (last - first >= MAX_TILES_TRIED) {
    const double middle = std::floor((double(a) + double(b)) / 2);
    return {int(middle - MAX_TILES_TRIED / 2), int(middle + MAX_TILES_TRIED / 2 - 1)};
  }
  return {int(first), int(last)};
}

int placed_glyph_under_a_mark(fz_context*, void* opaque, int*, int, fz_matrix trm, fz_matrix ctm, fz_rect bbox) {
  const PlacedGlyphs& placed = *static_cast<const PlacedGlyphs*>(opaque);
  for (const fz_matrix& use : placed.uses) {
    const fz_matrix drawn = fz_concat(ctm, use);
    if (placed.areas->covers_glyph(trm, drawn, bbox)) return 1;
    if (!placed.tiling) continue;
    const fz_matrix to_page = fz_concat(placed.matrix, use);
    const fz_matrix to_pattern = fz_invert_matrix(to_page);
    const fz_rect glyph = fz_transform_rect(fz_transform_rect(bbox, fz_concat(trm, drawn)), to_pattern);
    for (const fz_rect& area : placed.areas->all()) {
      const fz_rect a = fz_transform_rect(area, to_pattern);
      const auto [i0, i1] = tile_range(glyph.x0, glyph.x1, a.x0, a.x1, placed.xstep);
      const auto [j0, j1] = tile_range(glyph.y0, glyph.y1, a.y0, a.y1, placed.ystep);
      for (int i = i0; i <= i1; ++i)
        for (int j = j0; j <= j1; ++j) {
          const fz_point d =
              fz_transform_vector(fz_make_point(float(i) * placed.xstep, float(j) * placed.ystep), to_page);
          if (placed.areas->covers_glyph(trm, fz_concat(drawn, fz_translate(d.x, d.y)), bbox)) return 1;
        }
    }
  }
  return 0;
}

// A filtered copy of `stream` (a pattern or a form) without the glyphs that
// `placed` puts under a mark. Throws MuPDF's errors.
pdf_obj* filtered_copy(fz_context* ctx, pdf_obj* stream, pdf_obj* resources, PlacedGlyphs& placed) {
  pdf_filter_options options;
  std::memset(&options, 0, sizeof options);
  options.opaque = &placed;
  options.text_filter = placed_glyph_under_a_mark;
  options.recurse = 0;
  options.instance_forms = 1;
  options.sanitize = 1;
  options.ascii = 1;
  return pdf_filter_xobject_instance(ctx, stream, resources, fz_identity, &options, nullptr);
}

// Where the page's content sets each graphics state of its resources: the
// current transformation at every "gs", by name. Plain data filled by
// MuPDF's callbacks.
constexpr std::size_t MAX_USES = 16;  // per graphics state; more are rare, and tried alike
constexpr std::size_t MAX_GSTATE_DEPTH = 256;
struct StateUses {
  pdf_processor super;
  fz_matrix ctm[MAX_GSTATE_DEPTH];
  std::size_t depth;
  std::unordered_map<std::string, std::vector<fz_matrix>>* uses;
};

void uses_q(fz_context*, pdf_processor* proc) {
  auto* u = reinterpret_cast<StateUses*>(proc);
  if (u->depth + 1 < MAX_GSTATE_DEPTH) {
    u->ctm[u->depth + 1] = u->ctm[u->depth];
    ++u->depth;
  }
}
void uses_Q(fz_context*, pdf_processor* proc) {
  auto* u = reinterpret_cast<StateUses*>(proc);
  if (u->depth > 0) --u->depth;
}
void uses_cm(fz_context*, pdf_processor* proc, float a, float b, float c, float d, float e, float f) {
  auto* u = reinterpret_cast<StateUses*>(proc);
  u->ctm[u->depth] = fz_concat(fz_make_matrix(a, b, c, d, e, f), u->ctm[u->depth]);
}
void uses_gs(fz_context* ctx, pdf_processor* proc, const char* name, pdf_obj*) {
  auto* u = reinterpret_cast<StateUses*>(proc);
  bool failed = false;
  try {
    std::vector<fz_matrix>& at = (*u->uses)[name ? name : ""];
    if (at.size() < MAX_USES) at.push_back(u->ctm[u->depth]);
  } catch (...) {
    failed = true;
  }
  if (failed) fz_throw(ctx, FZ_ERROR_MEMORY, "memoria esaurita");
}

std::unordered_map<std::string, std::vector<fz_matrix>> graphics_state_uses(fz_context* ctx, pdf_document* doc,
                                                                           pdf_obj* contents, pdf_obj* resources,
                                                                           fz_matrix base) {
  std::unordered_map<std::string, std::vector<fz_matrix>> uses;
  guarded(ctx, [&] {
    auto* u = static_cast<StateUses*>(pdf_new_processor(ctx, sizeof(StateUses)));
    u->ctm[0] = base;
    u->depth = 0;
    u->uses = &uses;
    u->super.op_q = uses_q;
    u->super.op_Q = uses_Q;
    u->super.op_cm = uses_cm;
    u->super.op_gs_begin = uses_gs;
    fz_try(ctx) {
      pdf_process_contents(ctx, &u->super, doc, resources, contents, nullptr);
      pdf_close_processor(ctx, &u->super);
    }
    fz_always(ctx) { pdf_drop_processor(ctx, &u->super); }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
  return uses;
}

// Gives `holder` (a page, or a form's copy private to the page) resources of
// its own in which every tiling pattern, and every soft-mask group of a
// graphics state that `contents` sets, is a copy without the glyphs under the
// marks. `res` are the resources `contents` is drawn with, and `base` takes
// its space to the page's user space. Content without either is left as it is.
void filter_patterns_and_masks(fz_context* ctx, pdf_document* doc, pdf_obj* holder, pdf_obj* contents, pdf_obj* res,
                               fz_matrix base, const MarkAreas& areas) {
  std::vector<std::pair<pdf_obj*, pdf_obj*>> patterns;  // key, tiling pattern
  std::vector<std::pair<pdf_obj*, pdf_obj*>> masked;    // key, graphics state with a soft-mask group
  guarded(ctx, [&] {
    pdf_obj* p = pdf_dict_get(ctx, res, PDF_NAME(Pattern));
    for (int i = 0, n = pdf_dict_len(ctx, p); i < n; ++i)
      if (is_tiling_pattern(ctx, pdf_dict_get_val(ctx, p, i)))
        patterns.emplace_back(pdf_dict_get_key(ctx, p, i), pdf_dict_get_val(ctx, p, i));
    pdf_obj* g = pdf_dict_get(ctx, res, PDF_NAME(ExtGState));
    for (int i = 0, n = pdf_dict_len(ctx, g); i < n; ++i)
      if (is_form(ctx, pdf_dict_get(ctx, pdf_dict_get(ctx, pdf_dict_get_val(ctx, g, i), PDF_NAME(SMask)), PDF_NAME(G))))
        masked.emplace_back(pdf_dict_get_key(ctx, g, i), pdf_dict_get_val(ctx, g, i));
  });
  if (patterns.empty() && masked.empty()) return;
  // Held while the resources are replaced: they may be the holder's own
  // direct dictionary, which the replacement frees.
  const mupdf::Obj held(guarded(ctx, [&] { return pdf_keep_obj(ctx, res); }), {ctx});
  const auto uses = masked.empty() ? std::unordered_map<std::string, std::vector<fz_matrix>>()
                                   : graphics_state_uses(ctx, doc, contents, res, base);

  // Copies of the resources and of the dictionaries changed in them, so that
  // other pages, and whatever else shares them, keep the originals.
  pdf_obj* own = guarded(ctx, [&] {
    pdf_obj* copy = pdf_copy_dict(ctx, res);
    pdf_dict_put_drop(ctx, holder, PDF_NAME(Resources), copy);
    return copy;
  });
  if (!patterns.empty()) {
    pdf_obj* dict = guarded(ctx, [&] {
      pdf_obj* copy = pdf_copy_dict(ctx, pdf_dict_get(ctx, own, PDF_NAME(Pattern)));
      pdf_dict_put_drop(ctx, own, PDF_NAME(Pattern), copy);
      return copy;
    });
    for (const auto& [key, pattern] : patterns) {
      PlacedGlyphs placed{&areas, {base}};
      guarded(ctx, [&] {
        placed.tiling = true;
        placed.matrix = pdf_dict_get_matrix(ctx, pattern, PDF_NAME(Matrix));
        placed.xstep = pdf_dict_get_real(ctx, pattern, PDF_NAME(XStep));
        placed.ystep = pdf_dict_get_real(ctx, pattern, PDF_NAME(YStep));
      });
      guarded(ctx, [&] { pdf_dict_put_drop(ctx, dict, key, filtered_copy(ctx, pattern, res, placed)); });
    }
  }
  if (!masked.empty()) {
    pdf_obj* dict = guarded(ctx, [&] {
      pdf_obj* copy = pdf_copy_dict(ctx, pdf_dict_get(ctx, own, PDF_NAME(ExtGState)));
      pdf_dict_put_drop(ctx, own, PDF_NAME(ExtGState), copy);
      return copy;
    });
    for (const auto& [key, state] : masked) {
      const auto at = uses.find(guarded(ctx, [&] { return pdf_to_name(ctx, key); }));
      if (at == uses.end()) continue;  // set only by forms, or not at all
      PlacedGlyphs placed{&areas, at->second};
      guarded(ctx, [&] {
        pdf_obj* state_copy = pdf_add_object_drop(ctx, doc, pdf_copy_dict(ctx, state));
        pdf_dict_put_drop(ctx, dict, key, state_copy);
        pdf_obj* mask = pdf_copy_dict(ctx, pdf_dict_get(ctx, state, PDF_NAME(SMask)));
        pdf_dict_put_drop(ctx, state_copy, PDF_NAME(SMask), mask);
        pdf_dict_put_drop(ctx, mask, PDF_NAME(G), filtered_copy(ctx, pdf_dict_get(ctx, mask, PDF_NAME(G)), res, placed));
      });
    }
  }
}

void filter_form_patterns_and_masks(fz_context* ctx, pdf_document* doc, pdf_obj* copy, fz_matrix ctm,
                                    const MarkAreas& areas) {
  // A form without resources of its own draws with the page's, whose
  // patterns the page's copies already are.
  pdf_obj* res = guarded(ctx, [&] { return pdf_dict_get(ctx, copy, PDF_NAME(Resources)); });
  if (!res) return;
  const fz_matrix base = fz_concat(guarded(ctx, [&] { return pdf_dict_get_matrix(ctx, copy, PDF_NAME(Matrix)); }), ctm);
  filter_patterns_and_masks(ctx, doc, copy, copy, res, base, areas);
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
  // Forms drawn by the page are given theirs as they are copied for the
  // filter (filter_Do_form).
  filter_patterns_and_masks(ctx, doc, page->obj, guarded(ctx, [&] { return pdf_page_contents(ctx, page); }),
                            guarded(ctx, [&] { return pdf_page_resources(ctx, page); }), fz_identity, glyphs);
  const FormFilterScope scope(&glyphs);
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

namespace {

// ---- what is left behind ------------------------------------------------------------
//
// A marked page draws filtered copies of its forms and patterns from
// resources of its own; the originals stay wherever else they are named: in
// resources that other pages inherit from the page tree, or in a resource
// dictionary that the page shares with form-field appearances (as some PDF
// libraries write every page and field). Nothing draws them there, but they
// are kept in the file, with the values the copies lost.

// The forms, tiling patterns and soft-mask groups that `resources` names,
// with those their own resources name, by object number, into `out`.
void content_objects_named(fz_context* ctx, pdf_obj* resources, std::unordered_set<int>& out) {
  // Far more than any page names: a damaged file's loops end here.
  constexpr std::size_t MAX_OBJECTS = 10000;
  std::vector<pdf_obj*> to_visit{resources};
  std::unordered_set<int> seen_resources;
  while (!to_visit.empty() && out.size() < MAX_OBJECTS) {
    pdf_obj* res = to_visit.back();
    to_visit.pop_back();
    if (const int num = guarded(ctx, [&] { return pdf_to_num(ctx, res); }); num > 0 && !seen_resources.insert(num).second)
      continue;
    const auto take = [&](pdf_obj* obj) {
      if (!guarded(ctx, [&] { return is_form(ctx, obj) || is_tiling_pattern(ctx, obj); })) return;
      if (!out.insert(guarded(ctx, [&] { return pdf_to_num(ctx, obj); })).second) return;
      if (pdf_obj* inner = guarded(ctx, [&] { return pdf_dict_get(ctx, obj, PDF_NAME(Resources)); }))
        to_visit.push_back(inner);
    };
    for (pdf_obj* key : {PDF_NAME(XObject), PDF_NAME(Pattern)}) {
      pdf_obj* dict = guarded(ctx, [&] { return pdf_dict_get(ctx, res, key); });
      for (int i = 0, n = guarded(ctx, [&] { return pdf_dict_len(ctx, dict); }); i < n; ++i)
        take(guarded(ctx, [&] { return pdf_dict_get_val(ctx, dict, i); }));
    }
    pdf_obj* states = guarded(ctx, [&] { return pdf_dict_get(ctx, res, PDF_NAME(ExtGState)); });
    for (int i = 0, n = guarded(ctx, [&] { return pdf_dict_len(ctx, states); }); i < n; ++i)
      take(guarded(ctx, [&] {
        return pdf_dict_get(ctx, pdf_dict_get(ctx, pdf_dict_get_val(ctx, states, i), PDF_NAME(SMask)), PDF_NAME(G));
      }));
  }
}

// A processor that only notes the forms, patterns and soft-mask groups that
// the content it runs draws, and runs those in turn.
struct DrawnWalk {
  pdf_processor super;
  pdf_document* doc;
  std::unordered_set<int>* drawn;
};

// Notes `obj` drawn; true when it was not noted before. Plain C for MuPDF's
// callbacks: an allocation failure becomes MuPDF's error.
bool note_drawn(fz_context* ctx, DrawnWalk* walk, pdf_obj* obj) {
  bool fresh = false, failed = false;
  try {
    fresh = walk->drawn->insert(pdf_to_num(ctx, obj)).second;
  } catch (...) {
    failed = true;
  }
  if (failed) fz_throw(ctx, FZ_ERROR_MEMORY, "memoria esaurita");
  return fresh;
}

void walk_drawn(fz_context* ctx, DrawnWalk* walk, pdf_obj* stream, pdf_obj* resources) {
  if (!stream || !note_drawn(ctx, walk, stream)) return;
  pdf_obj* own = pdf_dict_get(ctx, stream, PDF_NAME(Resources));
  pdf_process_contents(ctx, &walk->super, walk->doc, own ? own : resources, stream, nullptr);
}

void walk_Do_form(fz_context* ctx, pdf_processor* proc, const char*, pdf_obj* form, pdf_obj* resources) {
  walk_drawn(ctx, reinterpret_cast<DrawnWalk*>(proc), form, resources);
}

void walk_pattern(fz_context* ctx, pdf_processor* proc, const char*, pdf_pattern* pat, int, float*) {
  if (pat) walk_drawn(ctx, reinterpret_cast<DrawnWalk*>(proc), pat->contents, pat->resources);
}

void walk_SMask(fz_context* ctx, pdf_processor* proc, pdf_obj* group, pdf_obj* resources, float*, int) {
  walk_drawn(ctx, reinterpret_cast<DrawnWalk*>(proc), group, resources);
}

// Every form, pattern and soft-mask group that a page or an annotation's
// appearance of the document draws, by object number. Throws MuPDF's errors.
std::unordered_set<int> drawn_content_objects(fz_context* ctx, pdf_document* doc) {
  std::unordered_set<int> drawn;
  guarded(ctx, [&] {
    DrawnWalk* walk = static_cast<DrawnWalk*>(pdf_new_processor(ctx, sizeof(DrawnWalk)));
    walk->doc = doc;
    walk->drawn = &drawn;
    walk->super.op_Do_form = walk_Do_form;
    walk->super.op_SC_pattern = walk_pattern;
    walk->super.op_sc_pattern = walk_pattern;
    walk->super.op_gs_SMask = walk_SMask;
    fz_try(ctx) {
      for (int i = 0, n = pdf_count_pages(ctx, doc); i < n; ++i) {
        pdf_obj* page = pdf_lookup_page_obj(ctx, doc, i);
        pdf_obj* resources = pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources));
        if (pdf_obj* contents = pdf_dict_get(ctx, page, PDF_NAME(Contents)))
          pdf_process_contents(ctx, &walk->super, doc, resources, contents, nullptr);
        pdf_obj* annots = pdf_dict_get(ctx, page, PDF_NAME(Annots));
        for (int a = 0, m = pdf_array_len(ctx, annots); a < m; ++a) {
          pdf_obj* ap = pdf_dict_get(ctx, pdf_array_get(ctx, annots, a), PDF_NAME(AP));
          for (int k = 0, l = pdf_dict_len(ctx, ap); k < l; ++k) {
            pdf_obj* appearance = pdf_dict_get_val(ctx, ap, k);
            if (pdf_is_stream(ctx, appearance)) {
              walk_drawn(ctx, walk, appearance, nullptr);
              continue;
            }
            for (int st = 0, ns = pdf_dict_len(ctx, appearance); st < ns; ++st)
              if (pdf_obj* state = pdf_dict_get_val(ctx, appearance, st); pdf_is_stream(ctx, state))
                walk_drawn(ctx, walk, state, nullptr);
          }
        }
      }
      pdf_close_processor(ctx, &walk->super);
    }
    fz_always(ctx) { pdf_drop_processor(ctx, &walk->super); }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
  return drawn;
}

// The forms, tiling patterns and soft-mask groups that the resources of the
// pages, of the page tree above them and of the annotations' appearances
// name, with those that their own resources name. Throws MuPDF's errors.
std::unordered_set<int> named_content_objects(fz_context* ctx, pdf_document* pdf) {
  std::unordered_set<int> named;
  const int pages = guarded(ctx, [&] { return pdf_count_pages(ctx, pdf); });
  for (int i = 0; i < pages; ++i) {
    pdf_obj* page = nullptr;
    try {
      page = guarded(ctx, [&] { return pdf_lookup_page_obj(ctx, pdf, i); });
    } catch (const PdfError&) {
      break;  // the pages a damaged tree claims beyond a missing one are not walked
    }
    // The page's resources, and those of the page tree above it, which a
    // page with resources of its own no longer draws from.
    std::vector<pdf_obj*> resources;
    guarded(ctx, [&] {
      constexpr int MAX_TREE_DEPTH = 64;  // a loop of /Parent entries ends here
      pdf_obj* node = page;
      for (int depth = 0; node && depth < MAX_TREE_DEPTH; ++depth, node = pdf_dict_get(ctx, node, PDF_NAME(Parent)))
        if (pdf_obj* res = pdf_dict_get(ctx, node, PDF_NAME(Resources))) resources.push_back(res);
    });
    for (pdf_obj* res : resources) content_objects_named(ctx, res, named);
    pdf_obj* annots = guarded(ctx, [&] { return pdf_dict_get(ctx, page, PDF_NAME(Annots)); });
    for (int a = 0, m = guarded(ctx, [&] { return pdf_array_len(ctx, annots); }); a < m; ++a) {
      pdf_obj* ap = guarded(ctx, [&] { return pdf_dict_get(ctx, pdf_array_get(ctx, annots, a), PDF_NAME(AP)); });
      for (int k = 0, l = guarded(ctx, [&] { return pdf_dict_len(ctx, ap); }); k < l; ++k) {
        pdf_obj* appearance = guarded(ctx, [&] { return pdf_dict_get_val(ctx, ap, k); });
        std::vector<pdf_obj*> streams;
        guarded(ctx, [&] {
          if (pdf_is_stream(ctx, appearance)) {
            streams.push_back(appearance);
            return;
          }
          for (int st = 0, ns = pdf_dict_len(ctx, appearance); st < ns; ++st)
            if (pdf_obj* state = pdf_dict_get_val(ctx, appearance, st); pdf_is_stream(ctx, state))
              streams.push_back(state);
        });
        for (pdf_obj* stream : streams)
          content_objects_named(ctx, guarded(ctx, [&] { return pdf_dict_get(ctx, stream, PDF_NAME(Resources)); }), named);
      }
    }
  }
  return named;
}

}  // namespace

int clear_content_left_behind(const mupdf::Document& doc) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = require_pdf_document(doc);
  const std::unordered_set<int> originals = named_content_objects(ctx, pdf);
  if (originals.empty()) return 0;
  std::unordered_set<int> drawn;
  try {
    drawn = drawn_content_objects(ctx, pdf);
  } catch (const PdfError&) {
    return 0;  // content that cannot be read: what it draws is not known, and nothing goes
  }
  int cleared = 0;
  for (int num : originals) {
    if (num <= 0 || drawn.contains(num)) continue;
    guarded(ctx, [&] {
      pdf_obj* obj = pdf_new_indirect(ctx, pdf, num, 0);
      fz_buffer* empty = nullptr;
      fz_var(empty);
      fz_try(ctx) {
        if (pdf_is_stream(ctx, obj)) {
          empty = fz_new_buffer(ctx, 1);
          pdf_update_stream(ctx, pdf, obj, empty, 0);
          pdf_dict_del(ctx, obj, PDF_NAME(Resources));
        }
      }
      fz_always(ctx) {
        fz_drop_buffer(ctx, empty);
        pdf_drop_obj(ctx, obj);
      }
      fz_catch(ctx) { fz_rethrow(ctx); }
    });
    ++cleared;
  }
  return cleared;
}

std::vector<std::u32string> texts_left_behind(const mupdf::Document& doc) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = mupdf::pdf_of(doc);
  if (!pdf) return {};
  const std::unordered_set<int> named = named_content_objects(ctx, pdf);
  if (named.empty()) return {};
  std::unordered_set<int> drawn;
  try {
    drawn = drawn_content_objects(ctx, pdf);
  } catch (const PdfError&) {
    return {};  // content that cannot be read: the viewers' reading of it is what the check has
  }
  std::vector<std::u32string> out;
  for (int num : named) {
    if (drawn.contains(num)) continue;
    mupdf::StextPage text(guarded(ctx, [&] { return fz_new_stext_page(ctx, fz_infinite_rect); }), {ctx});
    try {
      guarded(ctx, [&] {
        pdf_obj* obj = pdf_new_indirect(ctx, pdf, num, 0);
        fz_device* dev = nullptr;
        pdf_processor* proc = nullptr;
        fz_var(dev);
        fz_var(proc);
        fz_try(ctx) {
          dev = fz_new_stext_device(ctx, text.get(), nullptr);
          proc = pdf_new_run_processor(ctx, dev, fz_identity, "View", nullptr, nullptr, nullptr);
          pdf_process_contents(ctx, proc, pdf, pdf_dict_get(ctx, obj, PDF_NAME(Resources)), obj, nullptr);
          pdf_close_processor(ctx, proc);
          fz_close_device(ctx, dev);
        }
        fz_always(ctx) {
          pdf_drop_processor(ctx, proc);
          fz_drop_device(ctx, dev);
          pdf_drop_obj(ctx, obj);
        }
        fz_catch(ctx) { fz_rethrow(ctx); }
      });
    } catch (const PdfError&) {
      // Damaged content: what was read of it before the error is kept.
    }
    std::u32string shown = mupdf::plain_text_of(ctx, text.get());
    if (!shown.empty()) out.push_back(std::move(shown));
  }
  return out;
}

std::vector<ManualArea> take_pending_redactions(const mupdf::Document& doc) {
  fz_context* ctx = mupdf::context_of(doc);
  pdf_document* pdf = mupdf::pdf_of(doc);
  if (!pdf) return {};
  std::vector<ManualArea> out;
  const int pages = guarded(ctx, [&] { return pdf_count_pages(ctx, pdf); });
  for (int index = 0; index < pages; ++index) {
    std::vector<fz_rect> boxes;  // page space
    guarded(ctx, [&] {
      pdf_obj* page = pdf_lookup_page_obj(ctx, pdf, index);
      pdf_obj* annots = pdf_dict_get(ctx, page, PDF_NAME(Annots));
      if (!pdf_is_array(ctx, annots)) return;
      fz_matrix page_ctm = fz_identity;
      pdf_page_obj_transform(ctx, page, nullptr, &page_ctm);
      // The marks, then the popups that belong to them.
      std::vector<int> gone;
      for (int k = 0; k < pdf_array_len(ctx, annots);) {
        pdf_obj* annot = pdf_array_get(ctx, annots, k);
        if (!pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Redact))) {
          ++k;
          continue;
        }
        pdf_obj* quads = pdf_dict_get(ctx, annot, PDF_NAME(QuadPoints));
        const int n = pdf_array_len(ctx, quads) / 8;
        for (int q = 0; q < n; ++q) {
          fz_quad quad;
          quad.ul = fz_make_point(pdf_array_get_real(ctx, quads, 8 * q + 0), pdf_array_get_real(ctx, quads, 8 * q + 1));
          quad.ur = fz_make_point(pdf_array_get_real(ctx, quads, 8 * q + 2), pdf_array_get_real(ctx, quads, 8 * q + 3));
          quad.ll = fz_make_point(pdf_array_get_real(ctx, quads, 8 * q + 4), pdf_array_get_real(ctx, quads, 8 * q + 5));
          quad.lr = fz_make_point(pdf_array_get_real(ctx, quads, 8 * q + 6), pdf_array_get_real(ctx, quads, 8 * q + 7));
          boxes.push_back(fz_rect_from_quad(fz_transform_quad(quad, page_ctm)));
        }
        if (n == 0) boxes.push_back(fz_transform_rect(pdf_dict_get_rect(ctx, annot, PDF_NAME(Rect)), page_ctm));
        if (const int num = pdf_to_num(ctx, annot); num > 0) gone.push_back(num);
        pdf_array_delete(ctx, annots, k);
      }
      for (int k = 0; k < pdf_array_len(ctx, annots);) {
        const int parent = pdf_to_num(ctx, pdf_dict_get(ctx, pdf_array_get(ctx, annots, k), PDF_NAME(Parent)));
        if (parent > 0 && std::find(gone.begin(), gone.end(), parent) != gone.end())
          pdf_array_delete(ctx, annots, k);
        else
          ++k;
      }
    });
    for (const fz_rect& box : boxes)
      if (!fz_is_empty_rect(box)) out.push_back({index + 1, mupdf::rect_from_fz(box), MANUAL_ENTITY});
  }
  return out;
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
