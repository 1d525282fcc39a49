#include "velatro/validators.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "velatro/text.hpp"

namespace velatro {
namespace {

// Value of a decimal digit of any script (general category Nd), -1 for
// anything else.
int decimal_digit_value(char32_t c) noexcept {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c < 0x80 || c > 0x10FFFF) return -1;
  if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

bool is_ascii_digit(char32_t c) noexcept { return c >= U'0' && c <= U'9'; }
bool is_ascii_upper(char32_t c) noexcept { return c >= U'A' && c <= U'Z'; }

// Values of 0-9 and A-Z at the odd positions (first, third, ... fifteenth).
constexpr std::array<int, 10> CF_ODD_DIGITS = {1, 0, 5, 7, 9, 13, 15, 17, 19, 21};
constexpr std::array<int, 26> CF_ODD_LETTERS = {1,  0,  5, 7, 9, 13, 15, 17, 19, 21, 2,  4,  18,
                                                20, 11, 3, 6, 8, 12, 14, 16, 10, 22, 25, 24, 23};

int cf_odd(char32_t ch) noexcept {
  if (is_ascii_digit(ch)) return CF_ODD_DIGITS[ch - U'0'];
  if (is_ascii_upper(ch)) return CF_ODD_LETTERS[ch - U'A'];
  return 0;
}

std::u32string without(std::u32string s, std::u32string_view drop) {
  s.erase(std::remove_if(s.begin(), s.end(),
                         [drop](char32_t c) { return drop.find(c) != std::u32string_view::npos; }),
          s.end());
  return s;
}

}  // namespace

namespace detail {

int cf_even(char32_t ch) noexcept {
  if (is_ascii_digit(ch)) return static_cast<int>(ch - U'0');
  if (is_ascii_upper(ch)) return static_cast<int>(ch - U'A');
  return 0;
}

}  // namespace detail

char codice_fiscale_check_char(std::u32string_view first15) {
  const std::u32string upper = text::to_upper(first15);
  int sum = 0;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    sum += (i % 2 == 0) ? cf_odd(upper[i]) : detail::cf_even(upper[i]);
    sum %= 26;
  }
  return static_cast<char>('A' + sum);
}

bool is_valid_codice_fiscale(std::u32string_view value) {
  // Only the blank is dropped inside the value: a tab or a no-break space
  // spoils the length.
  const std::u32string cf = without(text::to_upper(text::strip(value)), U" ");
  if (cf.size() != 16) return false;
  if (!std::all_of(cf.begin(), cf.end(),
                   [](char32_t c) { return is_ascii_digit(c) || is_ascii_upper(c); })) {
    return false;
  }
  return static_cast<char32_t>(codice_fiscale_check_char(std::u32string_view(cf).substr(0, 15))) ==
         cf[15];
}

bool is_tax_code_layout(std::u32string_view value) {
  const std::u32string cf = without(text::to_upper(text::strip(value)), U" ");
  if (cf.size() != 16) return false;
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 11, 15})
    if (!is_ascii_upper(cf[i])) return false;
  if (std::u32string_view(U"ABCDEHLMPRST").find(cf[8]) == std::u32string_view::npos) return false;
  // The digit places from the right: omocodia fills them in this order.
  static constexpr std::size_t DIGIT_PLACES[] = {14, 13, 12, 10, 9, 7, 6};
  static constexpr std::u32string_view OMOCODIA = U"LMNPQRSTUV";
  bool letters = true;  // still inside the run of replaced places
  std::array<int, 16> digit{};
  for (std::size_t place : DIGIT_PLACES) {
    const char32_t c = cf[place];
    if (is_ascii_digit(c)) {
      letters = false;
      digit[place] = static_cast<int>(c - U'0');
      continue;
    }
    const std::size_t k = OMOCODIA.find(c);
    if (!letters || k == std::u32string_view::npos || place == 6) return false;
    digit[place] = static_cast<int>(k);
  }
  const int day = digit[9] * 10 + digit[10];
  return (day >= 1 && day <= 31) || (day >= 41 && day <= 71);
}

bool is_plausible_codice_fiscale(std::u32string_view value) {
  return is_tax_code_layout(value) && is_valid_codice_fiscale(value);
}

bool is_valid_partita_iva(std::u32string_view value) {
  std::u32string v = text::to_upper(text::strip(value));
  if (v.starts_with(U"IT")) v.erase(0, 2);  // once, and before the blanks go
  v = without(std::move(v), U" .");
  if (v.size() != 11) return false;
  std::array<int, 11> d{};
  for (std::size_t i = 0; i < 11; ++i) {
    d[i] = decimal_digit_value(v[i]);
    if (d[i] < 0) return false;
  }
  int sum = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i % 2 == 0) {
      sum += d[i];
    } else {
      const int twice = 2 * d[i];
      sum += twice > 9 ? twice - 9 : twice;
    }
  }
  return (10 - sum % 10) % 10 == d[10];
}

namespace {

// The countries that issue IBANs and the length of their IBANs: a value of
// another country, or of such a country with another length, is not one (a
// check that passes on a value with a number glued after it is one chance
// in 97).
constexpr std::pair<std::string_view, std::size_t> IBAN_LENGTHS[] = {
    {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16}, {"BG", 22}, {"BH", 22},
    {"BR", 29}, {"BY", 28}, {"CH", 21}, {"CR", 22}, {"CY", 28}, {"CZ", 24}, {"DE", 22}, {"DK", 18}, {"DO", 28},
    {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18}, {"FO", 18}, {"FR", 27}, {"GB", 22}, {"GE", 22}, {"GI", 23},
    {"GL", 18}, {"GR", 27}, {"GT", 28}, {"HR", 21}, {"HU", 28}, {"IE", 22}, {"IL", 23}, {"IQ", 23}, {"IS", 26},
    {"IT", 27}, {"JO", 30}, {"KW", 30}, {"KZ", 20}, {"LB", 28}, {"LC", 32}, {"LI", 21}, {"LT", 20}, {"LU", 20},
    {"LV", 21}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MK", 19}, {"MR", 27}, {"MT", 31}, {"MU", 30}, {"NL", 18},
    {"NO", 15}, {"PK", 24}, {"PL", 28}, {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"SA", 24},
    {"SC", 31}, {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27}, {"ST", 25}, {"SV", 28}, {"TL", 23}, {"TN", 24},
    {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24}, {"XK", 20}, {"BI", 27}, {"DJ", 27}, {"FK", 18}, {"HN", 28},
    {"LY", 25}, {"MN", 20}, {"NI", 28}, {"OM", 23}, {"RU", 33}, {"SD", 18}, {"SO", 23}, {"YE", 30},
};

}  // namespace

bool is_valid_iban(std::u32string_view value) {
  const std::u32string v = text::to_upper(text::remove_ws(value));
  if (v.size() < 15 || v.size() > 34) return false;
  for (char32_t c : v) {
    if (!is_ascii_upper(c) && decimal_digit_value(c) < 0) return false;
  }
  if (!is_ascii_upper(v[0]) || !is_ascii_upper(v[1])) return false;
  if (decimal_digit_value(v[2]) < 0 || decimal_digit_value(v[3]) < 0) return false;
  // Only the countries that issue IBANs: two capitals of another country
  // before digits that pass the check by chance (one in 97) are no IBAN.
  bool issued = false;
  for (const auto& [country, length] : IBAN_LENGTHS) {
    if (v[0] != char32_t(country[0]) || v[1] != char32_t(country[1])) continue;
    if (v.size() != length) return false;
    issued = true;
  }
  if (!issued) return false;

  // MOD 97-10 over the rearranged value, one digit or letter at a time, so the
  // number of up to 68 digits is never built.
  int remainder = 0;
  auto feed = [&remainder](char32_t c) {
    if (is_ascii_upper(c)) {
      remainder = (remainder * 100 + static_cast<int>(c - U'A') + 10) % 97;
    } else {
      remainder = (remainder * 10 + decimal_digit_value(c)) % 97;
    }
  };
  for (std::size_t i = 4; i < v.size(); ++i) feed(v[i]);
  for (std::size_t i = 0; i < 4; ++i) feed(v[i]);
  return remainder == 1;
}

bool is_valid_card(std::u32string_view value) {
  // Groups set apart by hyphens are split by nothing else: a blank inside
  // one is where a line break cut it.
  const bool hyphens = value.find(U'-') != std::u32string_view::npos;
  std::vector<int> groups;
  int run = 0;
  for (char32_t c : value) {
    if (decimal_digit_value(c) >= 0) {
      ++run;
    } else if (run > 0 && (!hyphens || c == U'-')) {
      groups.push_back(run);
      run = 0;
    }
  }
  if (run > 0) groups.push_back(run);
  if (groups.empty()) return false;
  if (groups.size() > 1) {
    // Cards are printed 4-4-4-4 (and a last group of up to four more
    // digits), 4-6-5 or 4-6-4: a first group of four, then groups of four,
    // or one of six second, and a last group of one to six.
    if (groups.front() != 4 || groups.back() > 6) return false;
    for (std::size_t i = 1; i + 1 < groups.size(); ++i)
      if (groups[i] != 4 && !(i == 1 && groups[i] == 6)) return false;
  }
  return is_valid_luhn(value);
}

bool is_valid_luhn(std::u32string_view value) {
  std::array<int, 19> digits{};
  std::size_t count = 0;
  for (char32_t c : value) {
    const int d = decimal_digit_value(c);
    if (d < 0) continue;
    if (count == digits.size()) return false;  // more than 19
    digits[count++] = d;
  }
  if (count < 13) return false;
  int sum = 0;
  for (std::size_t k = 0; k < count; ++k) {  // k counts from the right, last digit 0
    int d = digits[count - 1 - k];
    if (k % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 == 0;
}

bool is_valid_ipv4(std::u32string_view value) {
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = value.find(U'.', pos);
    const std::u32string_view part =
        value.substr(pos, dot == std::u32string_view::npos ? std::u32string_view::npos : dot - pos);
    if (part.empty() || ++parts > 4) return false;
    int number = 0;
    for (char32_t c : part) {
      const int d = decimal_digit_value(c);
      if (d < 0) return false;
      number = number * 10 + d;
      if (number > 255) return false;  // leading zeros are fine, the value is not
    }
    if (dot == std::u32string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

}  // namespace velatro
