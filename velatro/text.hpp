// Unicode text operations used across the core. Page text is UTF-32, so every
// offset counts code points. White space is every code point that Unicode
// classes as white space (no-break space and U+2028/U+2029 included).
#pragma once

#include <string>
#include <string_view>

namespace velatro::text {

bool is_space(char32_t c) noexcept;

// Remove leading and trailing white space.
std::u32string strip(std::u32string_view s);
// Split at runs of white space, drop empty pieces, join with one blank.
std::u32string collapse_ws(std::u32string_view s);
// Remove every white-space code point.
std::u32string remove_ws(std::u32string_view s);
// Full Unicode case mapping (may change the length: "ß" upper-cases to "SS").
std::u32string to_upper(std::u32string_view s);
std::u32string to_lower(std::u32string_view s);
// Full Unicode case folding.
std::u32string case_fold(std::u32string_view s);

// The text of a rich-text string (the XHTML of a comment's /RC or a field's
// /RV): tags removed, a line break where a block or a line ends, character
// references and the predefined entities decoded. Inline tags join what they
// separate ("RSSMRA80<span>A01H501U</span>" reads "RSSMRA80A01H501U").
std::string without_markup(std::string_view xhtml);

// Conversions. Invalid input never throws: ill-formed UTF-8 becomes U+FFFD,
// and code points that UTF-8 cannot hold (lone surrogates, values above
// U+10FFFF) are written as U+FFFD.
std::u32string from_utf8(std::string_view s);
std::string to_utf8(std::u32string_view s);
std::string to_utf8(char32_t c);

}  // namespace velatro::text
