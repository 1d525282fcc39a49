// Redaction marks in three styles, their application to a page, removal of
// the document's metadata, and writing the result.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velatro/config.hpp"
#include "velatro/mupdf.hpp"
#include "velatro/page_search.hpp"
#include "velatro/rect.hpp"

namespace velatro {

// The label of an entity type; "[{entity}]" for a type outside LABELS.
std::string label_for(std::string_view entity);

// Adds one mark (a redaction annotation) over `rect` (page space). In
// "blackbox" mode a black box without text; otherwise a white box showing
// `label` (UTF-8; empty for a plain white box) at
// max(4, min(11, 0.7 x height)) points. `glyphs` (page space, kept as the
// mark's quadrilateral) holds the characters found, whose glyphs the mark
// removes; without it `rect` does. Nothing is removed before apply().
void mark(const mupdf::Page& page, const Rect& rect, std::string_view mode = MODE_BLACKBOX, std::string_view label = "",
          const std::optional<Rect>& glyphs = std::nullopt);

// Applies every mark of the page at once: the glyphs that each mark's
// characters hold (three quarters of a glyph's width and height lie within
// them), or for any other mark the glyphs under its quadrilaterals or else
// its rectangle (their middle lies within, or half of them does), leave the
// page's content, so that a comma beside a value stays although the mark is
// wider; image pixels under each mark's rectangle are blanked, vector paths
// that one mark covers entirely are removed, and the links and comments that
// the characters lie under (detail::lies_under) are deleted; then every
// mark's fill is painted, and after all fills every label is written as page
// text (extractable). The marks are gone afterwards. A page without marks is
// left as it is. A label equal to one already written at the same place
// (detail::same_place) is not written again.
void apply(const mupdf::Page& page);

// Removes from the page every annotation other than links and redaction
// marks (comments, stamps, highlights, drawings, ...) and every form field
// widget that one of `areas` (page space: found characters) lies under
// (detail::lies_under), with their popups: what a comment or a field shows
// over a removed value goes with it. A removed widget also leaves the form's
// field tree. apply() calls it with the characters of the page's marks.
void remove_annotations_under(const mupdf::Page& page, const std::vector<Rect>& areas);

// Removes from the page every annotation (links included) and form field
// widget whose text (comment, author, subject, link target, field value; see
// mupdf::texts_of_annotation) holds one of `values`, each where it occurs by
// its rule in `matchings` (the rule of the check of the output), with their
// popups. Such text need not be drawn on the page, so no mark would reach it.
void remove_annotations_holding(const mupdf::Page& page, const std::vector<detail::SolidNeedle>& values,
                                const std::vector<Matching>& matchings);

// Empties (content and resources) each form, tiling pattern or soft-mask
// group that the resources of a page, of the page tree or of an annotation's
// appearance name and that nothing draws: after apply(), the originals of the
// copies it filtered, still named by resources that the page tree or
// form-field appearances hold (as some PDF libraries share one resource
// dictionary between every page and field). Returns how many were emptied.
int clear_content_left_behind(const mupdf::Document& doc);

// The text of each form, tiling pattern or soft-mask group that the
// resources of a page or of an annotation's appearance name and that nothing
// draws: kept in the file, read by no viewer, read by the output check.
std::vector<std::u32string> texts_left_behind(const mupdf::Document& doc);

// Takes from the document the redactions that someone marked and never
// applied (redaction annotations, with their popups) and returns their boxes
// (their quadrilaterals, else their rectangle; page space) as areas of the
// user, to be applied like any other. Their overlay text and comment go with
// them.
std::vector<ManualArea> take_pending_redactions(const mupdf::Document& doc);

// Removes the document information dictionary and the catalogue's XMP
// metadata stream.
void scrub_metadata(const mupdf::Document& doc);

// Writes the document compacted (unused objects dropped, objects
// renumbered), with compressed streams. Content streams are written as they are:
// the pages that apply() changed were rewritten by it, and the others keep
// theirs. An error of MuPDF's writer becomes a PdfError of our own, saying
// that writing the output failed.
void save(const mupdf::Document& doc, const std::filesystem::path& path);
// The same, into memory.
std::vector<unsigned char> save_to_bytes(const mupdf::Document& doc);

namespace detail {

// Makes the document's form field tree a tree again before annotations are
// deleted: a /Kids (or /Fields) entry that leads back to a field or kids array
// met before, through a loop or a second parent, is dropped. A tree nested
// deeper than MuPDF can walk raises PdfError.
void repair_field_tree(fz_context* ctx, pdf_document* doc);

// Label font size for a mark `height_pt` tall.
double label_font_size(double height_pt);

// How a label is laid into its box: Helvetica at `font_size` (the size asked
// for, made smaller down to the smallest label size when the label does not
// fit the box's width), squeezed horizontally to `horizontal_scale` (1 when
// it fits), starting at `x` on the baseline `baseline` (page space).
struct LabelLayout {
  double font_size;
  double horizontal_scale;
  double x;
  double baseline;
};
LabelLayout layout_label(const Rect& box, double font_size, double text_width_at_1pt);

// Whether the characters in `found` lie under an annotation whose rectangle
// is `annotation`: the two overlap on at least half the width and half the
// height of the narrower and of the shorter of them. A link or a field over
// a value takes it; a link on the next line, which the padding of a mark
// would touch, or on the next word, does not.
bool lies_under(const Rect& found, const Rect& annotation);

// Whether two label boxes stand at the same place: they overlap by at least
// half the area of the smaller one (or one has no area and touches the
// other). A label is not written again at the same place.
bool same_place(const Rect& a, const Rect& b);

}  // namespace detail
}  // namespace velatro
