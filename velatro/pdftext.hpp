// A page's linear text with exactly one box (or none) per code point, read
// from the page's text layer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velatro/mupdf.hpp"
#include "velatro/page_search.hpp"
#include "velatro/rect.hpp"

namespace velatro {

// Immutable after construction. Construction checks that text and rects have
// the same length and throws std::logic_error("testo e rettangoli disallineati")
// otherwise.
class PageText {
 public:
  PageText(int number, std::u32string text, std::vector<std::optional<Rect>> rects);

  int number() const noexcept { return number_; }  // zero-based page index
  const std::u32string& text() const noexcept { return text_; }
  const std::vector<std::optional<Rect>>& rects() const noexcept { return rects_; }

 private:
  int number_;
  std::u32string text_;
  std::vector<std::optional<Rect>> rects_;
};

// Rectangles covering code points [start, end), one per text line crossed.
std::vector<Rect> rects_for_span(const PageText& page_text, std::size_t start, std::size_t end);

// One page of an open document with its structured text, built once when the
// page is loaded. Everything that reads the page's text in one pass (its
// PageText, the rectangles of findings, the search for document-wide values)
// works on this one structured text, so character boxes and search hits come
// from the same geometry.
// Belongs to the run (and thread) that owns the document; must not outlive it.
class LoadedPage {
 public:
  LoadedPage(const mupdf::Document& doc, int number);

  int number() const noexcept { return number_; }  // zero-based
  const mupdf::Page& page() const noexcept { return page_; }
  const mupdf::StextPage& stext() const noexcept { return stext_; }
  fz_context* context() const noexcept { return mupdf::context_of(page_); }

  // The page's plain text is not blank: its text layer, or the text its
  // annotations and form fields draw, holds something other than white space.
  bool has_text() const;
  // The same for the page's own contents, without annotations and fields
  // (a scanned page with a typed comment on it is still a scan).
  bool has_content_text() const;

  // The search index of the page, built on first use.
  const PageSearch& search() const;

 private:
  int number_;
  mupdf::Page page_;
  mupdf::StextPage stext_;
  mutable std::unique_ptr<PageSearch> search_;
};

// The PageText of a page's text layer: the characters of every line in
// reading order (see mupdf::reading_order), each with its box, and a line break
// without a box after every line.
PageText extract_page(const LoadedPage& page);

// True when at least one page's plain text is not blank (text drawn only by
// annotations or form fields counts: it is readable text).
bool has_extractable_text(const mupdf::Document& doc);

// The plain text of one page, annotations and form fields included, is not
// blank (the per-page test of has_extractable_text).
bool page_has_text(const mupdf::Page& page);
// The plain text of the page's own contents is not blank.
bool page_has_content_text(const mupdf::Page& page);

}  // namespace velatro
