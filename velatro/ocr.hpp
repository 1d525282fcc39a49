// Page text of scanned pages, recognised by the Tesseract program.
//
// Every character of a recognised word carries the box of the whole word
// (plus a small margin); words are joined by a blank, lines by a line break,
// and neither separator has a box.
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
inline constexpr double MIN_WORD_CONF = 40.0;        // lowest word confidence taken (0..100)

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
// rendered at `dpi`, keeping words whose confidence is at least `min_conf`.
// Checks the engine first (ensure_available). Throws std::invalid_argument for
// a resolution below 1, TesseractError when the rendered page would exceed
// what Tesseract accepts or when recognition fails, and PdfError when MuPDF
// cannot render the page.
PageText extract_page_ocr(const mupdf::Page& page, const std::string& lang = DEFAULT_LANG,
                          int dpi = DEFAULT_DPI, double min_conf = MIN_WORD_CONF);
PageText extract_page_ocr(const LoadedPage& page, const std::string& lang = DEFAULT_LANG,
                          int dpi = DEFAULT_DPI, double min_conf = MIN_WORD_CONF);

namespace detail {

// The arguments of one recognition: image on standard input, TSV on
// standard output. An empty language leaves Tesseract's own default.
std::vector<std::string> recognition_args(const std::string& lang);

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
// `min_conf` dropped, a blank between words of one line and a line break
// between lines (neither with a box), every character of a word with the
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
