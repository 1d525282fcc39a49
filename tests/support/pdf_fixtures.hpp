// Small PDFs built in code for tests: text in base-14 fonts at known places,
// images, vector paths and metadata. Coordinates are page space (points,
// origin top-left, y down), the same space as Rect and the character boxes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velatro/mupdf.hpp"
#include "velatro/rect.hpp"

namespace velatro::fixtures {

struct Rgb {
  double r = 0, g = 0, b = 0;  // 0 to 1
};

// A run of text in one font. Runs of one line follow each other at the pen
// position, like consecutive Tj operators.
struct TextRun {
  std::string text;                 // UTF-8; characters outside Windows-1252 become '?'
  std::string font = "Helvetica";   // a base-14 name: Helvetica, Times-Roman, Courier-Bold, ...
  double size = 11.0;
};

// One text line: its runs start at (x, baseline).
struct TextLine {
  double x = 72.0;
  double baseline = 100.0;
  std::vector<TextRun> runs;
};

// An image of one colour, or of two colours split down the middle when
// `right` is given, drawn into `where`.
struct ImageSpec {
  Rect where;
  int width = 16;
  int height = 16;
  Rgb color{1, 0, 0};
  std::optional<Rgb> right = std::nullopt;
};

// A vector path: a filled rectangle, or a stroked straight line from
// (where.x0, where.y0) to (where.x1, where.y1).
struct PathSpec {
  enum Kind { FillRect, StrokeLine };
  Kind kind = FillRect;
  Rect where;
  Rgb color{0, 0, 1};
  double line_width = 1.0;
};

// A form XObject drawn once on the page with an identity matrix; its
// coordinates are page space like the page's own.
struct FormSpec {
  std::vector<TextLine> lines;
  std::vector<PathSpec> paths;
};

struct PageSpec {
  double width = 595.0;   // A4
  double height = 842.0;
  int rotate = 0;         // the page's /Rotate; coordinates stay in the unrotated space
  std::vector<TextLine> lines;
  std::vector<ImageSpec> images;
  std::vector<PathSpec> paths;
  std::vector<FormSpec> forms;
  // Operators appended to the content stream as they are (PDF user space,
  // y up). Fonts used by `lines` are named /F0, /F1, ... in order of first use.
  std::string raw_content;
};

struct DocSpec {
  std::vector<PageSpec> pages;
  std::map<std::string, std::string> info;  // document information: "Title", "Author", ...
  std::optional<std::string> xmp;           // XMP packet put in the catalogue's /Metadata
};

// One-line conveniences.
TextLine line(double x, double baseline, std::string text, double size = 11.0,
              std::string font = "Helvetica");
PageSpec text_page(std::vector<TextLine> lines);
DocSpec doc(std::vector<PageSpec> pages);

std::vector<unsigned char> make_pdf(const DocSpec& spec);
void write_pdf(const std::filesystem::path& path, const DocSpec& spec);
mupdf::Document open_fixture(const mupdf::Context& ctx, const DocSpec& spec);

// ---- text drawn in odd orders and spacings, for PageSpec::raw_content -------
// Each draws `text` (ASCII) in Courier (every glyph 0.6 em wide), font
// resource /F<font> (a line of the page in Courier makes it exist), with its
// first glyph at (x, baseline) in page space on a page `page_height` tall.
struct OddText {
  std::string text;
  double x = 72, baseline = 100, size = 11;
  int font = 0;
  double page_height = 842;
};
// Glyph by glyph from the last to the first, each placed by its own Tm.
std::string drawn_backwards(const OddText& t);
// Glyph by glyph, every other one first (the first, the third, ...), then
// the rest, each placed by its own Tm.
std::string drawn_every_other(const OddText& t);
// One TJ whose adjustments step back over each glyph, last glyph first.
std::string drawn_stepping_back(const OddText& t);
// With character spacing (Tc, in text space units), reset to 0 afterwards.
std::string letter_spaced(const OddText& t, double spacing);
// One TJ with `gap` thousandths of an em between glyphs, `word_gap` where
// the text has a blank.
std::string kerned(const OddText& t, int gap, int word_gap);

// ---- inspecting what a page draws (content only, not annotations) ----------

struct DrawnPath {
  Rect bbox;  // page space, stroke width included
  bool stroked = false;
};
std::vector<DrawnPath> drawn_paths(const mupdf::Page& page);

struct DrawnImage {
  Rect bbox;                // page space
  mupdf::RgbImage pixels;   // the image's own pixels, decoded to RGB
};
std::vector<DrawnImage> drawn_images(const mupdf::Page& page);

// The plain text of page `number` of PDF bytes.
std::u32string text_of_page(const std::vector<unsigned char>& pdf, int number);

}  // namespace velatro::fixtures
