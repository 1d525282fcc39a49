#include "velatro/poppler_text.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "velatro/text.hpp"

namespace velatro {

namespace {

void discard_message(const std::string&, void*) {}

// Poppler writes its complaints about a damaged file to standard error
// unless told otherwise; the library writes no log.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(discard_message, nullptr); });
}

std::u32string from_poppler(const poppler::ustring& s) {
  const poppler::byte_array utf8 = s.to_utf8();
  return text::from_utf8(std::string(utf8.begin(), utf8.end()));
}

bool is_blank(char32_t c) noexcept { return c == U' ' || c == U'\t' || c == 0xA0; }
bool is_break(char32_t c) noexcept { return c == U'\n' || c == U'\r' || c == U'\f'; }

}  // namespace

std::optional<std::vector<std::u32string>> poppler_page_texts(std::span<const unsigned char> pdf) {
  silence_poppler();
  if (pdf.size() > std::size_t(INT_MAX)) return std::nullopt;
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(reinterpret_cast<const char*>(pdf.data()), int(pdf.size())));
  if (!doc || doc->is_locked()) return std::nullopt;
  std::vector<std::u32string> texts;
  const int pages = doc->pages();
  texts.reserve(std::size_t(std::max(pages, 0)));
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) return std::nullopt;
    texts.push_back(from_poppler(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout)));
  }
  return texts;
}

std::u32string without_letter_spacing(std::u32string_view text) {
  // The characters standing alone between single blanks (or a line's ends).
  const std::size_t n = text.size();
  std::vector<bool> alone(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (is_blank(text[i]) || is_break(text[i])) continue;
    const bool left = i == 0 || is_break(text[i - 1]) || is_blank(text[i - 1]);
    const bool right = i + 1 == n || is_break(text[i + 1]) || is_blank(text[i + 1]);
    alone[i] = left && right;
  }
  // A blank goes when it stands alone between two such characters that
  // belong to a run of at least three.
  std::vector<bool> drop(n, false);
  std::size_t i = 0;
  while (i < n) {
    if (!alone[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;  // last character of the run
    while (end + 2 < n && is_blank(text[end + 1]) && alone[end + 2]) end += 2;
    if ((end - i) / 2 + 1 >= 3)
      for (std::size_t k = i + 1; k < end; k += 2) drop[k] = true;
    i = end + 1;
  }
  std::u32string out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k)
    if (!drop[k]) out += text[k];
  return out;
}

}  // namespace velatro
