#include "velatro/geometry.hpp"

#include <algorithm>
#include <iterator>

#include "velatro/text.hpp"

namespace velatro {

namespace detail {

Rect pad(const Rect& r) { return {r.x0 - PAD_PT, r.y0 - PAD_PT, r.x1 + PAD_PT, r.y1 + PAD_PT}; }

bool overlaps(const Rect& a, const Rect& b) {
  return !(a.x1 < b.x0 || b.x1 < a.x0 || a.y1 < b.y0 || b.y1 < a.y0);
}

std::vector<Rect> dedupe(const std::vector<Rect>& rects) {
  std::vector<Rect> sorted = rects;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Rect& a, const Rect& b) {
    if (a.y0 != b.y0) return a.y0 < b.y0;
    return a.x0 < b.x0;
  });
  std::vector<Rect> out;
  for (const Rect& c : sorted) {
    if (c.empty()) continue;
    const bool largely_shared = std::any_of(out.begin(), out.end(), [&](const Rect& r) {
      return overlaps(r, c) && intersect_rect(r, c).area() > MERGE_AREA_SHARE * std::min(r.area(), c.area());
    });
    if (largely_shared) {
      // The target is the first overlapping rectangle, which need not be the
      // one that passed the area test.
      auto target = std::find_if(out.begin(), out.end(), [&](const Rect& r) { return overlaps(r, c); });
      *target = union_rect(*target, c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

void add_hits(const PageSearchFn& search, const std::u32string& needle, std::vector<Rect>& into) {
  try {
    const std::vector<Rect> hits = search(needle);
    into.insert(into.end(), hits.begin(), hits.end());
  } catch (const PdfError&) {
    // A failing page search finds nothing; the character boxes still count.
  }
}

}  // namespace

std::vector<Rect> finding_boxes(const PageSearchFn& search, const PageText& page_text, const Finding& finding) {
  std::vector<Rect> candidates;
  const std::u32string needle = text::strip(finding.text());
  if (!needle.empty()) {
    add_hits(search, needle, candidates);
    const std::u32string collapsed = text::collapse_ws(needle);
    if (collapsed != needle) add_hits(search, collapsed, candidates);
  }
  const std::vector<Rect> span = rects_for_span(page_text, finding.start(), finding.end());
  candidates.insert(candidates.end(), span.begin(), span.end());
  return dedupe(candidates);
}

std::vector<Rect> rects_for_finding(const PageSearchFn& search, const PageText& page_text, const Finding& finding) {
  return padded(finding_boxes(search, page_text, finding));
}

std::vector<Rect> padded(const std::vector<Rect>& rects) {
  std::vector<Rect> out;
  out.reserve(rects.size());
  for (const Rect& r : rects) out.push_back(pad(r));
  return out;
}

}  // namespace detail

std::vector<Rect> search_page(const LoadedPage& page, std::u32string_view needle) { return page.search().find(needle); }

std::vector<Rect> search_page(const LoadedPage& page, std::u32string_view needle, Matching matching) {
  return page.search().find(needle, matching);
}

std::vector<std::vector<Rect>> search_page(const LoadedPage& page, const std::vector<std::u32string>& needles,
                                           const std::vector<Matching>& matchings) {
  return page.search().find_all(needles, matchings);
}

Matching matching_for(std::string_view entity) {
  static constexpr std::string_view VALUES[] = {"CODICE_FISCALE", "PARTITA_IVA", "IBAN",
                                                "CARTA_PAGAMENTO", "TELEFONO",   "TARGA",
                                                "EMAIL",          "IP",          "DOCUMENTO_IDENTITA"};
  return std::find(std::begin(VALUES), std::end(VALUES), entity) != std::end(VALUES) ? Matching::compact
                                                                                       : Matching::words;
}

std::vector<std::vector<Rect>> search_page(const LoadedPage& page, const std::vector<std::u32string>& needles) {
  return page.search().find_all(needles);
}

std::vector<Rect> finding_boxes(const LoadedPage& page, const PageText& page_text, const Finding& finding) {
  // The rule of the finding's type: a person "Porta" leaves "apporta" and the
  // common word "porta" alone.
  const Matching matching = matching_for(finding.entity());
  return detail::finding_boxes(
      [&](const std::u32string& needle) { return search_page(page, needle, matching); }, page_text, finding);
}

std::vector<Rect> rects_for_finding(const LoadedPage& page, const PageText& page_text, const Finding& finding) {
  return detail::padded(finding_boxes(page, page_text, finding));
}

PageTextNeedles::PageTextNeedles(const PageText& page_text)
    : page_text_(page_text), solid_(detail::SolidText::of(page_text.text())) {}

std::vector<Rect> PageTextNeedles::rects(std::u32string_view needle, Matching matching) const {
  // White space around the needle plays no part in the whole-word rules.
  return rects(detail::SolidNeedle(needle), matching);
}

std::vector<Rect> PageTextNeedles::rects(const detail::SolidNeedle& needle, Matching matching) const {
  return detail::padded(boxes(needle, matching));
}

std::vector<Rect> PageTextNeedles::boxes(const detail::SolidNeedle& needle, Matching matching) const {
  if (needle.codes.empty()) return {};
  std::vector<Rect> candidates;
  for (const auto& [begin, end] : solid_.find(needle, matching == Matching::mupdf ? Matching::words : matching)) {
    const std::vector<Rect> span = rects_for_span(page_text_, begin, end);
    candidates.insert(candidates.end(), span.begin(), span.end());
  }
  return detail::dedupe(candidates);
}

std::vector<std::pair<std::size_t, std::size_t>> PageTextNeedles::spans(std::u32string_view needle,
                                                                        Matching matching) const {
  const std::u32string stripped = text::strip(needle);
  if (stripped.empty()) return {};
  return solid_.find(stripped, matching == Matching::mupdf ? Matching::words : matching);
}

std::vector<Rect> rects_for_needle_in_pagetext(const PageText* page_text, std::u32string_view needle,
                                               Matching matching) {
  if (!page_text || text::strip(needle).empty()) return {};
  return PageTextNeedles(*page_text).rects(needle, matching);
}

}  // namespace velatro
