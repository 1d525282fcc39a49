#include "velatro/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>

namespace velatro::text {
namespace {

bool is_ascii(std::u32string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

bool is_scalar_value(char32_t c) noexcept { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// ICU works on UTF-16. Code points that UTF-16 cannot hold become U+FFFD, so a
// lone surrogate in the input can never pair up with its neighbour.
icu::UnicodeString unicode_string_from(std::u32string_view s) {
  icu::UnicodeString out;
  for (char32_t c : s) out.append(static_cast<UChar32>(is_scalar_value(c) ? c : 0xFFFD));
  return out;
}

std::u32string u32_from(const icu::UnicodeString& s) {
  std::u32string out;
  out.reserve(static_cast<std::size_t>(s.length()));
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

}  // namespace

bool is_space(char32_t c) noexcept {
  // u_isUWhiteSpace is the White_Space property: no-break space, U+2028 and
  // U+2029 included. Values outside Unicode are not white space.
  return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::u32string strip(std::u32string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && is_space(s[begin])) ++begin;
  while (end > begin && is_space(s[end - 1])) --end;
  return std::u32string(s.substr(begin, end - begin));
}

std::u32string collapse_ws(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  bool pending_blank = false;
  for (char32_t c : s) {
    if (is_space(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(U' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

std::u32string remove_ws(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (!is_space(c)) out.push_back(c);
  }
  return out;
}

std::u32string to_upper(std::u32string_view s) {
  if (is_ascii(s)) {
    std::u32string out(s);
    for (char32_t& c : out) {
      if (c >= U'a' && c <= U'z') c -= 0x20;
    }
    return out;
  }
  icu::UnicodeString u = unicode_string_from(s);
  u.toUpper(icu::Locale::getRoot());
  return u32_from(u);
}

std::u32string to_lower(std::u32string_view s) {
  if (is_ascii(s)) {
    std::u32string out(s);
    for (char32_t& c : out) {
      if (c >= U'A' && c <= U'Z') c += 0x20;
    }
    return out;
  }
  icu::UnicodeString u = unicode_string_from(s);
  u.toLower(icu::Locale::getRoot());
  return u32_from(u);
}

std::u32string case_fold(std::u32string_view s) {
  if (is_ascii(s)) return to_lower(s);
  icu::UnicodeString u = unicode_string_from(s);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return u32_from(u);
}

std::u32string from_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int64_t>(s.size());
  for (int64_t i = 0; i < length;) {
    UChar32 c;
    // Each maximal ill-formed subsequence becomes one U+FFFD, as the Unicode
    // standard recommends.
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::string to_utf8(char32_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  if (!is_scalar_value(c)) c = 0xFFFD;
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (!is_scalar_value(c)) c = 0xFFFD;
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Tags after which a viewer starts a new line.
bool breaks_line(std::string_view tag) {
  for (std::string_view name : {"p", "div", "br", "li", "tr", "td", "th", "h1", "h2", "h3", "h4", "h5", "h6", "body"})
    if (tag.size() == name.size() &&
        std::equal(tag.begin(), tag.end(), name.begin(), [](char a, char b) { return (a | 0x20) == b; }))
      return true;
  return false;
}

// The character of an entity or character reference ("amp", "#233",
// "#xE9"), or none.
std::optional<char32_t> entity_char(std::string_view name) {
  if (name == "amp") return U'&';
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name == "nbsp") return U'\u00A0';
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  char32_t value = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    if (d < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + char32_t(d);
  }
  return value;
}

}  // namespace

std::string without_markup(std::string_view xhtml) {
  std::string out;
  out.reserve(xhtml.size());
  std::size_t i = 0;
  while (i < xhtml.size()) {
    const char c = xhtml[i];
    if (c == '<') {
      const std::size_t close = xhtml.find('>', i + 1);
      if (close == std::string_view::npos) break;  // a tag cut short: nothing more is text
      std::string_view tag = xhtml.substr(i + 1, close - i - 1);
      if (!tag.empty() && tag[0] == '/') tag.remove_prefix(1);
      const std::size_t name_end = tag.find_first_of(" \t\r\n/");
      if (breaks_line(tag.substr(0, name_end))) out += '\n';
      i = close + 1;
      continue;
    }
    if (c == '&') {
      const std::size_t semi = xhtml.find(';', i + 1);
      if (semi != std::string_view::npos && semi - i <= 10) {
        if (const std::optional<char32_t> ch = entity_char(xhtml.substr(i + 1, semi - i - 1))) {
          out += to_utf8(*ch);
          i = semi + 1;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace velatro::text
