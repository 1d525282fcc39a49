// Page text of scanned pages, and of the pictures on pages with a text layer,
// recognised by the Tesseract program.
//
// Every character of a recognised word carries the box of the whole word
// (plus a small margin); words are joined by a blank, lines by a line break,
// and neither separator has a box. Every word is taken, whatever Tesseract's
// confidence in it. Bilevel scans (fax-like 1-bit images, CCITT or JBIG2)
// are recognised at twice the resolution, where MuPDF draws them smoothed.
//
// The engine is located once per process, on first use, from VELATRO_TESSERACT
// or TESSERACT_CMD, a `tesseract` folder next to the program, or PATH (see
// detail::configure_tesseract). That setup is shared by every thread; each
// recognition runs its own tesseract process.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velatro/config.hpp"  // DEFAULT_LANG
#include "velatro/errors.hpp"  // OcrUnavailable, TesseractError
#include "velatro/mupdf.hpp"
#include "velatro/pdftext.hpp"

namespace velatro {

inline constexpr int DEFAULT_DPI = 300;              // rendering resolution for recognition
inline constexpr double MIN_WORD_CONF = 40.0;        // lowest word confidence of a filtered reading (0..100)
// Takes every recognised word, whatever its confidence: a value that
// Tesseract is unsure of is still a value a reader sees. Detection and the
// check of the output read recognised pages this way.
inline constexpr double EVERY_WORD = -1.0;

// True when the engine runs and knows `lang` (or lists no languages at all).
// Never throws.
bool is_available(const std::string& lang = DEFAULT_LANG);

// Throws OcrUnavailable when the engine is missing or does not run, or when
// its non-empty language list lacks `lang`. An empty `lang` only checks that
// the engine runs. A failing language query throws TesseractError.
void ensure_available(const std::string& lang = DEFAULT_LANG);

// True when the plain text of the page's own contents is empty after
// stripping and the page draws at least one image. Annotations play no part:
// a typed comment on a scan leaves it a scan (OCR reads the comment too, as
// the page is rendered with its annotations).
bool page_is_scanned(const mupdf::Page& page);
bool page_is_scanned(const LoadedPage& page);

// The page text of `page` as recognised by Tesseract in `lang` from the page
// rendered at `dpi`, keeping words whose confidence is at least `min_conf`
// (every word by default).
// Checks the engine first (ensure_available). Throws std::invalid_argument for
// a resolution below 1, TesseractError when the rendered page would exceed
// what Tesseract accepts or when recognition fails, and PdfError when MuPDF
// cannot render the page.
PageText extract_page_ocr(const mupdf::Page& page, const std::string& lang = DEFAULT_LANG,
                          int dpi = DEFAULT_DPI, double min_conf = EVERY_WORD);
PageText extract_page_ocr(const LoadedPage& page, const std::string& lang = DEFAULT_LANG,
                          int dpi = DEFAULT_DPI, double min_conf = EVERY_WORD);

// A picture of a page that may show text: drawn at least MIN_TEXT_IMAGE_PT_HIGH
// points high and MIN_TEXT_IMAGE_PT_WIDE wide within the page, of at least
// MIN_TEXT_IMAGE_PIXELS_HIGH by MIN_TEXT_IMAGE_PIXELS_WIDE pixels: room for
// one line of small print. `area` is where it lands, cut to the page.
struct TextImage {
  Rect area;
  bool bilevel = false;  // every image within the area has one bit per pixel
};
inline constexpr double MIN_TEXT_IMAGE_PT_HIGH = 6.0;
inline constexpr double MIN_TEXT_IMAGE_PT_WIDE = 24.0;
inline constexpr int MIN_TEXT_IMAGE_PIXELS_HIGH = 8;
inline constexpr int MIN_TEXT_IMAGE_PIXELS_WIDE = 32;

// The pictures of `page` that may show text: images that overlap or touch
// (within TOUCHING_PT) make one picture, whose area is their union (a scan
// in strips or tiles, an image over another); its pixels are those of its
// finest image.
std::vector<TextImage> text_images(const mupdf::Page& page);
inline constexpr double TOUCHING_PT = 1.0;

// The words recognised in each of `images` of `page` (the page numbered
// `number`, from 0), as extract_page_ocr() reads them: the images' text one
// after the other, a line break between two, boxes in page space. Each area
// is rendered as the page shows it, with whatever lies over the image.
PageText extract_images_ocr(const mupdf::Page& page, int number, const std::vector<TextImage>& images,
                            const std::string& lang = DEFAULT_LANG, int dpi = DEFAULT_DPI,
                            double min_conf = EVERY_WORD);

// The occurrences of `value` in recognised `text` that OCR read slightly
// otherwise, as code-point ranges [begin, end) left to right, exact ones
// included: white space ignored on both sides, letter case ignored, the
// characters OCR takes for one another counted equal (O, D, Q and 0; I, l
// and 1; S and 5; B and 8; Z and 2; A and 4; G and 6), and, for a value of
// VARIANT_MIN_CHARS letters, digits and signs or more, one character more,
// one less or one changed besides, two for a value of VARIANT_TWO_EDITS_CHARS
// or more (a character more inside the value's words, not a word of its own
// beside them). An occurrence starts and ends
// at the edges of words when the value does. Values shorter than three characters
// other than white space have no occurrences.
std::vector<std::pair<std::size_t, std::size_t>> ocr_variant_spans(std::u32string_view text,
                                                                   std::u32string_view value);
inline constexpr std::size_t VARIANT_MIN_CHARS = 6;
inline constexpr std::size_t VARIANT_TWO_EDITS_CHARS = 14;

namespace detail {

// The arguments of one recognition: image on standard input, TSV on
// standard output. An empty language leaves Tesseract's own default.
std::vector<std::string> recognition_args(const std::string& lang);

// A page or an image area whose images all have one bit per pixel is
// recognised at this many times the resolution asked for (where that stays
// within MAX_IMAGE_SIDE).
inline constexpr double BILEVEL_OVERSAMPLING = 2.0;

// Tesseract refuses images wider or taller than this many pixels.
inline constexpr int MAX_IMAGE_SIDE = 32767;

// One row of Tesseract's TSV output, with the fields recognition uses.
struct OcrRow {
  std::string text;   // UTF-8, as Tesseract wrote it
  double conf = -1;   // -1 for rows that are not words, and for unreadable values
  int block_num = 0;
  int par_num = 0;
  int line_num = 0;
  int left = 0;       // box in pixels of the recognised image, origin top-left
  int top = 0;
  int width = 0;
  int height = 0;
};

// Reads a confidence; anything that is not a number (NaN included) is -1.
double parse_conf(std::string_view value);

// Parses Tesseract's TSV output (a header line naming the columns, then one
// row per page, block, paragraph, line and word). Empty output gives no rows.
// Throws TesseractError when a needed column is missing or a number field of
// a row cannot be read.
std::vector<OcrRow> parse_tsv(std::string_view tsv);

// Builds the page text from recognition rows of an image rendered at `zoom`
// pixels per point: rows in Tesseract's order, words stripped, words below
// `min_conf` dropped, a blank between words of one line (none where one of
// them ends or the other begins with "@": Tesseract parts e-mail addresses
// there) and a line break between lines (neither with a box), every character of a word with the
// word's box in page space grown by WORD_MARGIN_PT on every side. A line
// with wide gaps is a table row: when a cell of it wraps, each cell's line
// becomes a line of its own and a cell's lines are read one after the other,
// the next cell after them.
PageText page_text_from_rows(int number, const std::vector<OcrRow>& rows, double zoom,
                             double min_conf);

inline constexpr double WORD_MARGIN_PT = 1.5;

// The version that `tesseract --version` printed ("5.3.0"), or none when the
// output does not look like it.
std::optional<std::string> parse_version(std::string_view output);

// The language codes listed by `tesseract --list-langs`, without the header.
std::vector<std::string> parse_language_list(std::string_view output);

// The folders searched for a bundled engine, in order: the folder of the
// running executable (links resolved), then its parent.
std::vector<std::filesystem::path> root_folders();

// Locates the engine: VELATRO_TESSERACT or else TESSERACT_CMD, then for each
// root tesseract/tesseract.exe, tesseract/tesseract, Tesseract-OCR/tesseract.exe.
// The first regular file wins (returned as an absolute path); when its folder
// has a `tessdata` subfolder and TESSDATA_PREFIX is unset, TESSDATA_PREFIX is
// set to it. None means the `tesseract` of PATH, with the environment untouched.
std::optional<std::filesystem::path> configure_tesseract(
    const std::vector<std::filesystem::path>& roots);

// The process-wide setup: done once (under a lock) by the first call that
// needs the engine, retried when it failed. Returns the located engine path,
// none for PATH.
std::optional<std::filesystem::path> setup_engine();

// Test-only: forgets the process-wide setup so that the next use locates the
// engine again from the current environment.
void reset_setup_for_testing();

}  // namespace detail
}  // namespace velatro
