// The thin C++ layer over MuPDF. Everything else in Velatro reaches MuPDF
// through here: owning handles, one place where MuPDF's setjmp/longjmp errors
// become C++ exceptions, and one process-wide base context.
//
// Thread contract (MuPDF's own, see fitz/context.h):
// - The process has one base context, created on first use with a lock per
//   MuPDF lock slot. It is never used directly for work.
// - Each run (and so each thread) owns a `Context`, a clone of the base.
//   A document belongs to the `Context` that opened it: never hand it to
//   another thread.
// - Every handle carries the fz_context* it was made with in its deleter,
//   so it can be dropped without any other argument. A handle must not
//   outlive its `Context`: declare the `Context` first.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "velatro/errors.hpp"  // PdfError
#include "velatro/rect.hpp"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace velatro {

namespace mupdf {

// How deep forms may nest on a page: a form that draws a form, and so on,
// counted from the page's content (its forms are level 1). Every level is
// one more recursion of MuPDF's interpreter and of the filters that remove
// what lies under the marks, and each holds four or five of MuPDF's nested
// error handlers, of which a context has 256: past about 60 levels the
// removal fails half way ("exception stack overflow"). Real documents nest
// a handful of levels. A page that nests deeper is refused before it is
// read, so the filters reach every form of the pages they are given.
inline constexpr int MAX_FORM_NESTING = 48;

// Deleter for a MuPDF object; carries the context the object was made with.
// Drop functions never throw and accept NULL.
template <class T, void (*Drop)(fz_context*, T*)>
struct Dropper {
  fz_context* ctx = nullptr;
  void operator()(T* p) const noexcept {
    if (p) Drop(ctx, p);
  }
};

template <class T, void (*Drop)(fz_context*, T*)>
using Handle = std::unique_ptr<T, Dropper<T, Drop>>;

using Document = Handle<fz_document, fz_drop_document>;
using Page = Handle<fz_page, fz_drop_page>;
using StextPage = Handle<fz_stext_page, fz_drop_stext_page>;
using Pixmap = Handle<fz_pixmap, fz_drop_pixmap>;
using Buffer = Handle<fz_buffer, fz_drop_buffer>;
using Obj = Handle<pdf_obj, pdf_drop_obj>;

// The context a handle was made with.
template <class T, void (*Drop)(fz_context*, T*)>
fz_context* context_of(const Handle<T, Drop>& h) noexcept {
  return h.get_deleter().ctx;
}

// A context for one run or one thread: a clone of the process-wide base
// context. Owning, move-only; not to be shared between threads.
class Context {
 public:
  Context();
  ~Context();
  Context(Context&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  Context& operator=(Context&& other) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  fz_context* get() const noexcept { return ctx_; }

 private:
  fz_context* ctx_;
};

namespace detail {
// Runs fn(arg) inside fz_try. Returns true when it finished; otherwise throws
// PdfError with MuPDF's message once the fz_try/fz_catch has closed.
void run_in_try(fz_context* ctx, void (*fn)(void*), void* arg);
}  // namespace detail

// The one translation point from MuPDF errors to C++ exceptions: runs `body`
// inside fz_try and throws PdfError carrying MuPDF's message when MuPDF
// raised an error. `body` must only call MuPDF (and plain C) and hold
// trivially destructible locals: a longjmp skips C++ destructors, and a C++
// exception escaping from it would leave MuPDF's error stack unbalanced.
// Its result must be trivially copyable.
template <class F>
auto guarded(fz_context* ctx, F&& body) -> decltype(body()) {
  using R = decltype(body());
  if constexpr (std::is_void_v<R>) {
    detail::run_in_try(ctx, [](void* arg) { (*static_cast<std::remove_reference_t<F>*>(arg))(); }, &body);
  } else {
    static_assert(std::is_trivially_copyable_v<R>, "guarded() returns plain values only");
    struct State {
      std::remove_reference_t<F>* body;
      R result;
    } state{&body, R{}};
    detail::run_in_try(ctx, [](void* arg) {
      auto* s = static_cast<State*>(arg);
      s->result = (*s->body)();
    }, &state);
    return state.result;
  }
}

// ---- documents and pages ---------------------------------------------------

// Opens a document of any type MuPDF handles, chosen by MuPDF from the file.
Document open_document(const Context& ctx, const std::filesystem::path& path);
// Opens bytes as a PDF. The bytes are copied: the caller's buffer may go.
Document open_pdf(const Context& ctx, std::span<const unsigned char> data);

// Drops from the page tree every kid that is not a dictionary (a number, a
// null, a name), which MuPDF would count as a page it cannot load or write,
// and sets every node's /Count again when one was dropped. Returns the
// number of kids dropped (0 for a document that is not a PDF). Call it before
// anything counts or loads pages.
int repair_page_tree(const Document& doc);

// Reads again, leniently, every object of the file that MuPDF cannot parse
// (a dictionary with a stray token where a key belongs: MuPDF drops the whole
// object, and the writer with it), and makes null every object that an
// object stream is said to hold but does not (as readers take it; MuPDF's
// writer would stop at it). Returns how many were read so. Not for an
// encrypted document.
int repair_unreadable_objects(const Document& doc);

// A font whose /ToUnicode map contradicts the glyphs it draws, by name
// (without a subset's tag), with the pages that use it (from 1, ascending).
struct LyingFont {
  std::string name;
  std::vector<int> pages;
};
// Finds the fonts of the pages and of the forms they draw whose /ToUnicode
// map gives other letters or digits than their glyphs stand for (a map that
// reads "xxxx" where the glyphs show a value), and corrects the map, so that
// MuPDF reads their text as the eye reads it, and so does any reader of the
// output:
// - a simple font (Type 1, TrueType) with an explicit encoding is judged by
//   the glyph names of the encoding, and its map is taken out (MuPDF then
//   reads the names);
// - a composite font whose codes are the glyphs of an embedded TrueType font
//   (Identity-H or -V, CIDToGIDMap Identity) is judged by that font's own
//   Unicode cmap, and given a map made from it.
// Type 3 fonts (whose glyph names are the producer's own) and other fonts
// are not judged. Call it before any page is loaded: MuPDF keeps the fonts it
// has loaded.
std::vector<LyingFont> drop_lying_unicode_maps(const Document& doc);

int count_pages(const Document& doc);
Page load_page(const Document& doc, int number);
// The page's PDF object model, or nullptr when the document is not a PDF.
pdf_document* pdf_of(const Document& doc) noexcept;
pdf_page* pdf_of(const Page& page) noexcept;
// Size of the page in page space (points).
Rect page_bounds(const Page& page);
// The document is encrypted with a user password that has not been given
// (MuPDF opens it, but its content cannot be read).
bool needs_password(const Document& doc);

// ---- text --------------------------------------------------------------------

// Options of the structured text Velatro works on: MuPDF's defaults
// (ligatures expanded, white space turned into blanks, no images, no clipping
// to the media box, so text placed off the page is still found).
fz_stext_options stext_options() noexcept;

// The page's structured text at character level, with every character box
// rebuilt by `apply_small_glyph_heights`. It holds what a viewer shows: the
// page's contents, then its annotations (comments, stamps, ...), then its
// form fields. Build it once per page and pass it to everything that reads
// the page's text or searches it.
//
// Every reading of a page (this one and those below) includes the content of
// optional-content layers that the document hides: a viewer can show them
// with one click, and removal does not look at layers, so their text must be
// searched and checked like the rest.
StextPage new_stext_page(const Page& page);
// The structured text of the page's contents alone (no annotations, no form
// fields), as MuPDF builds it: character boxes are not rebuilt.
StextPage new_contents_stext_page(const Page& page);
// Runs the page through `dev` the way every reading above does: hidden
// layers included; `contents_only` leaves annotations and form fields out.
void run_page_with_every_layer(fz_context* ctx, fz_page* page, fz_device* dev, bool contents_only);

// Rebuilds the quad of every character of a horizontal line so that it is as
// tall as the character's font size: the box keeps its extent along the
// baseline and its split about the baseline in the font's ascender/descender
// proportion, but its height becomes one em instead of the font's full
// ascender-to-descender height. Vertical-writing lines are left as they are.
// Search hits on the same page come out of the same boxes.
void apply_small_glyph_heights(fz_context* ctx, fz_stext_page* stext) noexcept;

// Puts the glyphs of each row in reading order, whatever order the content
// draws them in, and closes up letter spacing, so that a value reads as the
// eye reads it:
// - pieces of one row that MuPDF reads one after the other, stand side by side
//   (as close as MuPDF's own line allows) and were not all drawn left to
//   right become one line, left to right, with a blank where the gap is a
//   word's (a value drawn from its last glyph to its first, a TJ stepping
//   back over each glyph);
// - single glyphs of one row spaced alike, at least three of them, lose the
//   blanks between them ("M A R I O  R O S S I" reads "MARIO ROSSI"), and
//   single-glyph lines so spaced become one line (letter spacing wider
//   than MuPDF's line).
// Character boxes are left as they are: marks still come from each glyph's
// own box. Throws on allocation failure.
void order_glyphs(fz_context* ctx, fz_stext_page* stext);

// Cuts a line of a table row where the next cell begins: before a character
// drawn well left of where the one before it ends (the next cell's text,
// overrun by the text before it), and before a word, or a character that
// touches the one before it, that stands exactly where lines of two other
// rows near it start (the left edge of a column). MuPDF joins such cells
// into one line ("+39 366 383 8855IT46U011…", "IT04 G016 8050
// franco@pec.it"); cut, each cell reads as its own line and the line that
// continues it below follows it (see reading_order). Throws on allocation
// failure.
void split_joined_cells(fz_context* ctx, fz_stext_page* stext);

// The plain text MuPDF extracts from a page (lines end with "\n", blocks with
// one more), decoded to code points: contents, annotations and form fields,
// as new_stext_page. When reading_order moves lines, the text follows once
// more in that order, so that a value wrapped in a table cell reads whole.
std::u32string page_plain_text(const Page& page);
// The same for the page's contents alone, without annotations and fields.
std::u32string page_contents_plain_text(const Page& page);

// ---- annotations and form fields ----------------------------------------------

// The page carries annotations or form fields (always false for a document
// that is not a PDF).
bool has_annotations(const Page& page);
// How many annotations and form fields the page carries, redaction marks and
// comment popups left out.
int count_annotations(const Page& page);
// How many links the page's /Annots array holds.
int count_links(const Page& page);
// The texts that the page's annotations and form fields carry whether or not
// they draw them (UTF-8, non-empty ones only): comment text (/Contents, and
// rich text /RC both as written and as shown, its tags removed), author (/T)
// and subject (/Subj), a link's URI, a field's value.
std::vector<std::string> annotation_texts(const Page& page);
// The targets of the page's links, in MuPDF's order (empty ones left out).
std::vector<std::string> link_uris(const Page& page);
// The same texts for one annotation (`widget`: it is a form field's widget).
std::vector<std::string> texts_of_annotation(fz_context* ctx, pdf_annot* annot, bool widget);
// How deep a form's field tree is followed. Every walk over the tree
// (reading values, taking a field out, repairing loops) is `walk_fields`,
// which refuses deeper trees: no walk can skip a field that another reads.
inline constexpr int MAX_FIELD_DEPTH = 1000;

// Where a field stands in the tree: the array that lists it (the form's
// /Fields or a parent's /Kids) and its place there.
struct FieldPlace {
  pdf_obj* kids;
  int index;
};
// What a walk does after visiting a field.
enum class FieldStep {
  descend,          // go on into the field's kids
  drop,             // delete the field's entry from its array; skip its kids
  drop_and_finish,  // the same, and end the walk
};
// What a walk does with a field or kids array reached a second time (a loop,
// or a field with two parents): it is never visited twice; `drop` also deletes
// the entry that leads to it.
enum class Repeats { skip, drop };
// Visits every field of the document's form once, depth first and without
// recursion. `visit` gets the field and the path to it (the last place is the
// field's own). A tree nested deeper than MAX_FIELD_DEPTH raises PdfError.
using FieldVisitor = std::function<FieldStep(pdf_obj* field, const std::vector<FieldPlace>& path)>;
void walk_fields(fz_context* ctx, pdf_document* doc, Repeats repeats, const FieldVisitor& visit);

// The text lines of a structured-text page in reading order, with a null
// entry for the break after each block. The order is MuPDF's, except for the
// lines a table cell (or a value beside its label) wraps onto: MuPDF reads
// the rest of the row before them, and they are read right after the line
// they continue instead. Such a line starts below the line it continues, at
// the left edge of that line or of one of its words, with the same height,
// and has fewer lines to its left on its row than that word has on its own
// (the first cells of a new row are filled; a cell's second line stands
// alone or beside other cells' second lines). When no line moves, the
// entries are exactly MuPDF's: every text block's lines, then its break.
// `moved_any`, when given, tells whether any line moved.
std::vector<const fz_stext_line*> reading_order(const fz_stext_page* stext, bool* moved_any = nullptr);

// The values (/V) of every field of the document's form, on a page or not.
std::vector<std::string> form_field_values(const Document& doc);
// The same text, read from a structured-text page already built.
std::u32string plain_text_of(fz_context* ctx, const fz_stext_page* stext);

// MuPDF's page search on a structured-text page: every hit (no cap), one
// rectangle per run of hit characters on one line, in MuPDF's own order.
std::vector<Rect> search_stext(fz_context* ctx, fz_stext_page* stext, const std::string& needle_utf8);

// ---- images and rendering ----------------------------------------------------

// One image drawn on a page (images and image masks, inline or not, also
// inside forms).
struct PageImage {
  Rect bbox;       // where it lands on the page
  int width = 0;   // pixels
  int height = 0;
  bool bilevel = false;  // one bit per pixel: an image mask, or an image of 1-bit samples
};
std::vector<PageImage> page_images(const Page& page);

// An RGB image without alpha: 3 bytes per pixel, rows top to bottom.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> samples;
  const unsigned char* pixel(int x, int y) const { return samples.data() + (std::size_t(y) * width + x) * 3; }
};

// Renders the whole page scaled by `zoom` in both directions, RGB, no alpha.
// Pixel (0, 0) is the page's top-left corner.
Pixmap render_page(const Page& page, double zoom);
// Renders the part of the page within `area` (page space) scaled by `zoom`,
// RGB, no alpha, on white. Pixel (0, 0) is `origin` scaled by zoom: `area`'s
// top-left corner rounded outwards to whole pixels. Throws PdfError for an
// area that renders to no pixels.
Pixmap render_page_area(const Page& page, double zoom, const Rect& area, Rect* origin = nullptr);
RgbImage rgb_image_from_pixmap(const Pixmap& pixmap);
std::vector<unsigned char> png_from_pixmap(const Pixmap& pixmap);

// ---- writing -------------------------------------------------------------------

struct WriteOptions {
  // 2: drop unused objects, compact and renumber. MuPDF's own merge of
  // duplicates (3 and 4) compares every pair of object numbers, and merges
  // pages that look alike into one page listed twice.
  int garbage = 2;
  bool compress = true;  // deflate streams
  // Rewrite every content stream. MuPDF's cleaning damages pages it need not
  // touch (resources renamed wrongly, inline images changed or refused).
  bool clean = false;
  // Merge streams of equal dictionary and bytes, found by hash
  // (merge_duplicate_streams). Off by default: with a form shared by two
  // pages and redacted on one of them, the other page lost the form's
  // drawing (redact_test's AFormSharedWithAnotherPage...).
  bool merge_streams = false;
};

// Makes every reference to a stream point at the first stream, in the order
// met from the trailer, of equal dictionary and raw bytes; the copies become
// unused and the writer's garbage collection drops them. Cost linear in the
// objects reachable from the trailer and the bytes of their streams. Returns
// the number of streams merged away.
int merge_duplicate_streams(const Document& doc);

void save_document(const Document& doc, const std::filesystem::path& path, const WriteOptions& options = {});
std::vector<unsigned char> write_document(const Document& doc, const WriteOptions& options = {});

// ---- small conversions ------------------------------------------------------------

inline Rect rect_from_fz(const fz_rect& r) noexcept { return {r.x0, r.y0, r.x1, r.y1}; }
inline fz_rect fz_from_rect(const Rect& r) noexcept {
  return fz_make_rect(float(r.x0), float(r.y0), float(r.x1), float(r.y1));
}
inline Rect rect_from_quad(const fz_quad& q) noexcept { return rect_from_fz(fz_rect_from_quad(q)); }

}  // namespace mupdf
}  // namespace velatro
