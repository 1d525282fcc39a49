#include "velatro/pdftext.hpp"

#include <algorithm>

#include "velatro/text.hpp"

namespace velatro {

namespace {

char32_t code_point_of(int c) noexcept {
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return U'\uFFFD';
  return char32_t(c);
}

bool not_blank(const std::u32string& s) {
  return std::any_of(s.begin(), s.end(), [](char32_t c) { return !text::is_space(c); });
}

}  // namespace

PageText::PageText(int number, std::u32string text, std::vector<std::optional<Rect>> rects)
    : number_(number), text_(std::move(text)), rects_(std::move(rects)) {
  if (text_.size() != rects_.size()) throw std::logic_error("testo e rettangoli disallineati");
}

std::vector<Rect> rects_for_span(const PageText& page_text, std::size_t start, std::size_t end) {
  const auto& rects = page_text.rects();
  end = std::min(end, rects.size());
  std::vector<Rect> out;
  if (start >= end) return out;
  std::optional<Rect> run;
  for (std::size_t i = start; i < end; ++i) {
    const std::optional<Rect>& box = rects[i];
    if (!box) {
      if (run) out.push_back(*run);
      run.reset();
    } else if (!run) {
      run = *box;
    } else {
      run = union_rect(*run, *box);
    }
  }
  if (run) out.push_back(*run);
  std::erase_if(out, [](const Rect& r) { return r.empty(); });
  return out;
}

LoadedPage::LoadedPage(const mupdf::Document& doc, int number)
    : number_(number), page_(mupdf::load_page(doc, number)), stext_(mupdf::new_stext_page(page_)) {}

bool LoadedPage::has_text() const { return not_blank(mupdf::plain_text_of(context(), stext_.get())); }

bool LoadedPage::has_content_text() const {
  if (!has_text()) return false;
  return !mupdf::has_annotations(page_) || not_blank(mupdf::page_contents_plain_text(page_));
}

const PageSearch& LoadedPage::search() const {
  if (!search_) search_ = std::make_unique<PageSearch>(context(), stext_.get());
  return *search_;
}

PageText extract_page(const LoadedPage& page) {
  const std::vector<const fz_stext_line*> lines = mupdf::reading_order(page.stext().get());
  // Counted first: growing the two buffers one character at a time costs
  // more than walking the page twice.
  std::size_t length = 0;
  for (const fz_stext_line* line : lines) {
    if (!line) continue;
    for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) ++length;
    ++length;
  }
  std::u32string text;
  std::vector<std::optional<Rect>> rects;
  text.reserve(length);
  rects.reserve(length);
  for (const fz_stext_line* line : lines) {
    if (!line) continue;
    for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
      text += code_point_of(ch->c);
      rects.emplace_back(mupdf::rect_from_quad(ch->quad));
    }
    text += U'\n';
    rects.emplace_back(std::nullopt);
  }
  return PageText(page.number(), std::move(text), std::move(rects));
}

bool page_has_text(const mupdf::Page& page) { return not_blank(mupdf::page_plain_text(page)); }

bool page_has_content_text(const mupdf::Page& page) { return not_blank(mupdf::page_contents_plain_text(page)); }

bool has_extractable_text(const mupdf::Document& doc) {
  const int pages = mupdf::count_pages(doc);
  for (int i = 0; i < pages; ++i)
    if (page_has_text(mupdf::load_page(doc, i))) return true;
  return false;
}

}  // namespace velatro
