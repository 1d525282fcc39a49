// PDF/A: the conformance that a PDF declares in its XMP metadata, and an
// anonymised output that keeps declaring it only when it still holds.
//
// The XMP of an archival PDF names its author, its title, the software and
// the history of its changes: all of it goes, as for any PDF, except the
// identification (part and conformance), which is written again alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velatro/mupdf.hpp"

namespace velatro {

// A declared PDF/A level: the version (PDF/A-1, -2 or -3, XMP's pdfaid:part)
// and the conformance "A", "B" or "U".
struct PdfaLevel {
  int part = 0;
  std::string conformance;
  bool operator==(const PdfaLevel&) const = default;
};

// The level that the catalogue's XMP metadata declares (pdfaid:part and
// pdfaid:conformance, as elements or attributes); none for another PDF.
std::optional<PdfaLevel> declared_pdfa(const mupdf::Document& doc);

// Makes the scrubbed document declare `level` again, when it still holds:
// the fonts of the labels are embedded, and the document must have no font
// left without its file, no LZW compression, no JavaScript, no embedded
// files (PDF/A-1 and PDF/A-2) and no transparency (PDF/A-1). Then the catalogue
// gets an XMP packet with only the identification, and the output intent
// stays as it was. Otherwise nothing is declared. Returns the note for the
// user (Italian). Call it after the metadata have been removed.
std::string keep_pdfa(const mupdf::Document& doc, const PdfaLevel& level);

namespace detail {

// The level an XMP packet declares; none when it declares none.
std::optional<PdfaLevel> pdfa_level_of(std::string_view xmp);

// The XMP packet that holds only the identification of `level`.
std::string pdfa_xmp(const PdfaLevel& level);

}  // namespace detail
}  // namespace velatro
