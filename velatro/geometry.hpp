// The rectangles to redact on a page: for a finding, for a value searched on
// the page, and for a value found in a page text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velatro/models.hpp"
#include "velatro/pdftext.hpp"
#include "velatro/rect.hpp"

namespace velatro {

// MuPDF's page search on a loaded page: every hit of `needle` (no cap), one
// rectangle per line of each hit, in MuPDF's order, with the small glyph
// heights of the page's character boxes. Errors of MuPDF propagate.
std::vector<Rect> search_page(const LoadedPage& page, std::u32string_view needle);
// search_page() for each needle, in order, from one index of the page.
std::vector<std::vector<Rect>> search_page(const LoadedPage& page, const std::vector<std::u32string>& needles);
// The page search with a matching rule per needle (whole words, or white
// space ignored), in order.
std::vector<Rect> search_page(const LoadedPage& page, std::u32string_view needle, Matching matching);
std::vector<std::vector<Rect>> search_page(const LoadedPage& page, const std::vector<std::u32string>& needles,
                                           const std::vector<Matching>& matchings);

// Where a found value of type `entity` occurs, for the redaction pass and
// for the check of its output alike: codes and numbers wherever their
// characters stand in sequence, white space and case ignored
// (Matching::compact); names and everything else as whole words, in the
// forms a name is written (Matching::words).
Matching matching_for(std::string_view entity);

// What to mark on `page` for one of its findings: every search hit of the
// finding's text on the page (by the rule of its type, matching_for) and the
// boxes of the finding's own characters in `page_text` (made from the same
// page), merged and grown by PAD_PT. A failing page search counts as no
// hits.
std::vector<Rect> rects_for_finding(const LoadedPage& page, const PageText& page_text, const Finding& finding);
// The same rectangles before they are grown: the boxes of the found
// characters themselves, which decide what glyphs a mark removes.
std::vector<Rect> finding_boxes(const LoadedPage& page, const PageText& page_text, const Finding& finding);

// What to mark for every occurrence of `needle` in a page text, by the rule
// `matching` over the page search's canonical forms (Matching::mupdf counts
// as Matching::words); a blank of the needle matches any run of white
// space, line breaks included, and with Matching::compact white space is
// ignored on both sides.
// `page_text` may be null (no page text).
std::vector<Rect> rects_for_needle_in_pagetext(const PageText* page_text, std::u32string_view needle,
                                               Matching matching = Matching::words);

// rects_for_needle_in_pagetext() for many needles over one page text, which
// is prepared once. Borrows the page text.
class PageTextNeedles {
 public:
  explicit PageTextNeedles(const PageText& page_text);
  std::vector<Rect> rects(std::u32string_view needle, Matching matching = Matching::words) const;
  // rects() for a needle made ready once.
  std::vector<Rect> rects(const detail::SolidNeedle& needle, Matching matching = Matching::words) const;
  // rects() before they are grown: the boxes of the characters found.
  std::vector<Rect> boxes(const detail::SolidNeedle& needle, Matching matching = Matching::words) const;
  // The occurrences themselves, as code-point ranges [begin, end) of the page
  // text, left to right.
  std::vector<std::pair<std::size_t, std::size_t>> spans(std::u32string_view needle,
                                                         Matching matching = Matching::words) const;

 private:
  const PageText& page_text_;
  detail::SolidText solid_;
};

namespace detail {

// Margin added on every side of every rectangle returned above, in points.
inline constexpr double PAD_PT = 2.0;
// A candidate is merged into an overlapping rectangle when their common area
// exceeds this share of the smaller one's area.
inline constexpr double MERGE_AREA_SHARE = 0.6;

Rect pad(const Rect& r);
std::vector<Rect> padded(const std::vector<Rect>& rects);
// Closed intervals: rectangles that only touch overlap.
bool overlaps(const Rect& a, const Rect& b);
// Merges candidates that largely coincide; keeps the order of first appearance
// after sorting by top edge, then left edge.
std::vector<Rect> dedupe(const std::vector<Rect>& rects);

using PageSearchFn = std::function<std::vector<Rect>(const std::u32string& needle)>;
// rects_for_finding and finding_boxes with the page search given as a
// function.
std::vector<Rect> rects_for_finding(const PageSearchFn& search, const PageText& page_text, const Finding& finding);
std::vector<Rect> finding_boxes(const PageSearchFn& search, const PageText& page_text, const Finding& finding);

}  // namespace detail
}  // namespace velatro
