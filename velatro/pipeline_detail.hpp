// The pieces of a run that the library calls share, exposed for tests. Not
// part of the public surface: these work on MuPDF documents and pages.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velatro/config.hpp"
#include "velatro/detector.hpp"
#include "velatro/models.hpp"
#include "velatro/mupdf.hpp"
#include "velatro/pdftext.hpp"

namespace velatro::detail {

// How a report names a document passed as bytes.
inline constexpr const char* MEMORY_SOURCE_NAME = "<memoria>";

// The signed envelopes (.p7m) that a document came in.
struct EnvelopeInfo {
  int envelopes = 0;   // 0: a plain PDF
  int signatures = 0;  // signers of every envelope
};

// An open document together with the MuPDF context it belongs to. The
// document is closed when this object goes, on success and on error alike.
// Refuses a document that needs a password (PdfError); drops the entries of
// its page tree that are not pages. A signed envelope (CAdES, PKCS#7, one
// inside another too) is opened as the PDF it holds; a damaged one, or one
// without a PDF, is refused (PdfError). Move-only; belongs to the thread that
// opened it.
class OpenDocument {
 public:
  // Bytes are opened as a PDF from memory; a path by MuPDF's own recognition
  // of the document type.
  explicit OpenDocument(const Source& source);
  explicit OpenDocument(std::span<const unsigned char> pdf_bytes);

  const mupdf::Document& doc() const noexcept { return doc_; }
  // Entries of the page tree that were not pages and were dropped on
  // opening (mupdf::repair_page_tree).
  int dropped_page_kids() const noexcept { return dropped_page_kids_; }
  // The envelopes the PDF was taken out of.
  const EnvelopeInfo& envelope() const noexcept { return envelope_; }
  // Fonts whose /ToUnicode map contradicted their glyphs, found and taken
  // out on opening (mupdf::drop_lying_unicode_maps).
  const std::vector<mupdf::LyingFont>& lying_fonts() const noexcept { return lying_fonts_; }

 private:
  mupdf::Context ctx_;  // declared first: outlives the document
  EnvelopeInfo envelope_;
  mupdf::Document doc_;
  int dropped_page_kids_ = 0;
  std::vector<mupdf::LyingFont> lying_fonts_;
};

// Opens `source` for the length of a block (the document closes with the
// returned object).
inline OpenDocument open(const Source& source) { return OpenDocument(source); }

// "<memoria>" for bytes; otherwise the path as the caller gave it.
std::string source_name(const Source& source);

// One cancellation point: throws Cancelled when the cancel check answers true.
void raise_if_cancelled(const Config& config);

// The text of one page: its text layer when that is not blank; otherwise, with
// OCR on and a scanned page, the recognised text (and the report is marked as
// having used OCR); otherwise none. With OCR on, the text of the images of a
// page with a text layer that may show text (text_images) follows its text
// layer after a line break, and the report is marked as having used OCR.
// `recognised_from`, when given, receives where the recognised text begins
// (the text's length when nothing was recognised).
std::optional<PageText> page_text_for(const LoadedPage& page, const Config& config, Report& report,
                                      std::size_t* recognised_from = nullptr);

// Makes the detector list of a run: build_detectors, or a test's own list.
using DetectorFactory = std::function<DetectorList(const Config&)>;

// One character that a page's content draws, with its box (page space).
struct DrawnChar {
  char32_t c;
  bool line_start;  // first character of a text line
  float x0, y0, x1, y1;
  Rect box() const { return {x0, y0, x1, y1}; }
  float mid_x() const { return (x0 + x1) / 2; }
  float mid_y() const { return (y0 + y1) / 2; }
};

// What the redaction pass expects of the output beyond the absence of the
// found values.
struct RunChecks {
  // Pages (from 0, ascending) whose text layer holds letters or digits
  // outside every found value: they must still show text.
  std::vector<int> pages_with_text;
  // A page of the input: what its content drew before any page was changed,
  // and the found characters of the marks applied to it (not their padding,
  // which takes no glyph; none for a page left as it was). The output page
  // must draw the same clear of them.
  struct MarkedPage {
    int index = 0;  // from 0
    std::vector<DrawnChar> before;
    std::vector<Rect> marks;
    std::vector<Rect> areas = {};  // the user's areas on it
  };
  std::vector<MarkedPage> marked_pages;  // ascending index
  // Filled by the output check: the text that the pages lost
  // (text_lost() for each).
  std::vector<std::string> lost;
};

// The run over an open document: the analysis pass and, with
// `apply_redaction`, the redaction pass, which changes the document, and the
// scrubbing of the text that no page draws. The detector list is made once,
// after the document and OCR checks. Text in hidden layers is read like the rest.
Report process(const mupdf::Document& doc, const Config& config, bool apply_redaction,
               const DetectorFactory& make_detectors = build_detectors, RunChecks* checks = nullptr);

// The leak check on an open produced document (see verify()). With
// `checks`, a page that must still show text and shows none is a leak too,
// and the text that the pages lost, marked or not, is put in checks->lost
// (the page text read for the leaks serves both). Metadata and attachments
// left in the output are leaks whatever was found, and forms and patterns
// that resources name and nothing draws are read like the pages.
std::vector<std::string> leaks_in(const mupdf::Document& produced, const Report& report,
                                  RunChecks* checks = nullptr);

// The leak entries of the found values that `haystack` (the output's text,
// labels taken out) still holds where matching_for() says a value of their
// type occurs; a value shorter than 3 characters, or searched before, is not
// searched.
std::vector<std::string> values_readable(std::u32string_view haystack, const Report& report);
// The leak entries, as values_readable() writes them, of the found values
// that recognised text holds as OCR may misread them (ocr_variant_spans).
std::vector<std::string> values_misread(std::u32string_view recognised, const Report& report);

// The leak check's second reader: the found values that poppler's reading
// of the produced bytes still shows (letter spacing closed up as well). An
// output that poppler cannot open fails with UNREADABLE_BY_SECOND_READER.
inline constexpr std::string_view UNREADABLE_BY_SECOND_READER =
    "VERIFICA: il PDF di uscita non si lascia leggere dal secondo lettore (poppler)";
std::vector<std::string> second_reader_leaks(std::span<const unsigned char> produced, const Report& report);

// The whole check of a produced PDF: leaks_in() on it, opened with MuPDF,
// then the second reader; a value that either finds is a leak (listed once).
std::vector<std::string> check_output(std::span<const unsigned char> produced, const Report& report,
                                      RunChecks* checks = nullptr);

// `text` with every replacement label and pseudonym ("[PERSONA]",
// "[PERSONA 2]") turned into a line break.
std::u32string without_labels(std::u32string_view text);

// The characters the page's own content draws (annotations and fields left
// out), with the boxes of its page text. `viewed`, the page's structured text
// as new_stext_page made it, is read instead when given: the caller gives it
// only when the page had no annotations or fields at the time; null to read
// the page's content afresh.
std::vector<DrawnChar> content_chars(const mupdf::Page& page, const fz_stext_page* viewed);

// The check that removal took nothing else: the stretches of text that
// `before` (the page before its marks were applied) draws clear of every
// mark and that `after` no longer draws within a point of the same place, as
// "pagina {n}: «{text}»" (at most ten, then a count of the others). A
// character is clear of found characters (`marks`) unless they hold half its
// width and half its height, and clear of an area of the user (`areas`)
// unless the area reaches the middle half of its box: a comma touching a
// value must stay.
std::vector<std::string> text_lost(const std::vector<DrawnChar>& before, const std::vector<DrawnChar>& after,
                                   const std::vector<Rect>& marks, int page_number,
                                   const std::vector<Rect>& areas = {});

// Both paths made absolute, with ".", ".." and symbolic links resolved as far
// as the path exists.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Whether two resolved paths name one file: equal paths (without regard to
// letter case on Windows), or two existing names of the same file (hard
// links, bind mounts).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velatro::detail
