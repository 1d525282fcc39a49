// The text of a PDF as poppler reads it: a second reader for the output
// check, whose line building shares nothing with MuPDF's.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velatro {

// The text of every page, in poppler's reading order (as pdftotext writes
// it by default: annotations' appearances included, pages in order). None
// when poppler cannot open the bytes as a PDF. Poppler's own warnings are
// kept off the terminal. Safe to call from several threads on different
// bytes.
std::optional<std::vector<std::u32string>> poppler_page_texts(std::span<const unsigned char> pdf);

// `text` with the blanks between letter-spaced single characters taken out:
// on each line, runs of at least three characters other than white space,
// each standing alone between single blanks ("M A R I O  R O S S I" reads
// "MARIO  ROSSI"); two blanks or more, and line breaks, still part words.
std::u32string without_letter_spacing(std::u32string_view text);

}  // namespace velatro
