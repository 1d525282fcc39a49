// Scanned documents for tests: pages with nothing but a picture of their text.
#pragma once

#include <vector>

#include "support/pdf_fixtures.hpp"

namespace velatro::fixtures {

enum class ScanColour {
  rgb,      // 8 bits per component
  bilevel,  // 1 bit per pixel, black where the rendered grey is below one half
};

// The document of `spec` as a scanner gives it back: every page rendered at
// `dpi` and put back as one image that fills a page of the same size.
// The result has no text layer.
std::vector<unsigned char> make_scanned_pdf(const DocSpec& spec, int dpi = 300, ScanColour colour = ScanColour::rgb);

// The page `page` with a picture of the page `picture` (rendered at `dpi`
// in RGB) drawn over it at `where`: a pasted document on a typed page.
std::vector<unsigned char> make_pdf_with_picture(const PageSpec& page, const PageSpec& picture, const Rect& where,
                                                 int dpi = 300);

}  // namespace velatro::fixtures
