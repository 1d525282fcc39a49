#include "velatro/detectors.hpp"

#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>

#include "velatro/page_search.hpp"
#include "velatro/text.hpp"
#include "velatro/values.hpp"

namespace velatro {

// ---- RegexDetector ---------------------------------------------------------

RegexDetector::RegexDetector(std::string entity, std::u32string_view pattern,
                             std::optional<Validator> validator, double score, PatternOptions flags,
                             bool shorter_on_reject)
    : entity_(std::move(entity)),
      regex_(compile_pattern(pattern, flags)),
      validator_(std::move(validator)),
      score_(score),
      shorter_on_reject_(shorter_on_reject) {}

std::vector<Finding> RegexDetector::detect(std::u32string_view text) const {
  std::vector<Finding> findings;
  // A match that the validator rejects still consumes its characters: no
  // shorter candidate inside it is tried.
  for (const Match& m : regex_->find_all(text)) {
    std::u32string_view matched = text.substr(m.start, m.end - m.start);
    if (validator_ && *validator_ && !(*validator_)(matched)) {
      if (!shorter_on_reject_) continue;
      // Cut before a blank, longest first: what follows the value may be a
      // word that the pattern took in.
      bool found = false;
      for (std::size_t cut = matched.size(); cut-- > 1 && !found;) {
        if (matched[cut] != U' ' || matched[cut - 1] == U' ') continue;
        found = (*validator_)(matched.substr(0, cut));
        if (found) matched = matched.substr(0, cut);
      }
      if (!found) continue;
    }
    findings.emplace_back(entity_, m.start, m.start + matched.size(), std::u32string(matched), score_, "pattern");
  }
  return findings;
}

// ---- PhoneDetector ---------------------------------------------------------

namespace {

using i18n::phonenumbers::PhoneNumberMatch;
using i18n::phonenumbers::PhoneNumberMatcher;
using i18n::phonenumbers::PhoneNumberUtil;

// Bytes that text::to_utf8 writes for `c`.
std::size_t utf8_width(char32_t c) noexcept {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000 || c > 0x10FFFF) return 3;  // surrogates and out-of-range: U+FFFD
  return 4;
}

bool is_decimal_digit(char32_t c) noexcept {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  return c <= 0x10FFFF && u_isdigit(static_cast<UChar32>(c));
}

// A character that no candidate of the matcher can contain. Its candidate
// pattern admits only decimal digits, the punctuation of telephone numbers
// (which includes "x"), plus signs, brackets, and the extension labels
// ";ext=", "ext", "extension", "anexo", "int", "x", "#", "~" and their
// fullwidth and Cyrillic forms, in either case. ASCII letters outside those
// labels are therefore never inside a match.
bool is_phone_barrier(char32_t c) noexcept {
  if (c >= U'A' && c <= U'Z') c += 0x20;
  return c >= U'a' && c <= U'z' &&
         std::u32string_view(U"bcdfghjklmpqruvwyz").find(c) != std::u32string_view::npos;
}

}  // namespace


// ---- telephone numbers in context -------------------------------------------

namespace {

bool is_ascii_digit(char32_t c) noexcept { return c >= U'0' && c <= U'9'; }

bool is_letter(char32_t c) noexcept {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
  return c <= 0x10FFFF && u_isalpha(static_cast<UChar32>(c));
}

std::u32string lower_ascii(std::u32string_view s) {
  std::u32string out(s);
  for (char32_t& c : out)
    if (c >= U'A' && c <= U'Z') c += 0x20;
  return out;
}

// The last `count` words before `end` (letters, digits and the characters
// "." "°" "€" "+" kept), lower-cased, nearest last.
std::vector<std::u32string> words_before(std::u32string_view text, std::size_t end, std::size_t count) {
  std::vector<std::u32string> words;
  std::size_t i = end;
  const std::size_t floor = end > 80 ? end - 80 : 0;
  auto part_of_word = [](char32_t c) {
    return is_letter(c) || is_decimal_digit(c) || c == U'.' || c == U'°' || c == U'º' || c == U'€' || c == U'+';
  };
  while (words.size() < count && i > floor) {
    while (i > floor && !part_of_word(text[i - 1])) --i;
    std::size_t j = i;
    while (j > floor && part_of_word(text[j - 1])) --j;
    if (j == i) break;
    words.push_back(lower_ascii(text.substr(j, i - j)));
    i = j;
  }
  std::reverse(words.begin(), words.end());
  return words;
}

bool one_of(std::u32string_view word, std::initializer_list<std::u32string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Words that announce a telephone number.
bool announces_phone(std::u32string_view word) {
  std::u32string_view w = word;
  while (!w.empty() && w.back() == U'.') w.remove_suffix(1);
  return one_of(w, {U"tel", U"telefono", U"telefonico", U"telefonica", U"cell", U"cellulare", U"fax",
                    U"recapito", U"recapiti", U"mobile", U"telef", U"tel.fax", U"centralino", U"+39",
                    U"whatsapp", U"chiamare", U"contattare", U"phone"});
}

// Words after which a number is a reference, a quantity or an amount.
bool announces_other_number(std::u32string_view word) {
  std::u32string_view w = word;
  while (!w.empty() && w.back() == U'.') w.remove_suffix(1);
  return one_of(w, {U"protocollo", U"prot", U"n", U"nr", U"num", U"numero", U"n°", U"nº", U"repertorio", U"rep",
                    U"raccolta", U"racc", U"foglio", U"fg", U"particella", U"part", U"mappale", U"mapp", U"sub",
                    U"subalterno", U"euro", U"eur", U"€", U"importo", U"lire", U"art", U"articolo", U"cap",
                    U"c.a.p", U"pratica", U"fattura", U"ordine", U"codice", U"cod", U"matricola", U"iscrizione",
                    U"r.g", U"rg", U"ruolo", U"sentenza", U"decreto", U"pos", U"posizione", U"conto", U"c/c",
                    U"mq", U"capitale", U"somma", U"prezzo", U"valore", U"pagina", U"pag", U"anno", U"anni",
                    U"ore", U"alle", U"registro", U"reg", U"serie", U"vol", U"volume", U"lotto", U"polizza",
                    U"pin", U"cud", U"cig", U"cup", U"rif", U"riferimento", U"id", U"scheda", U"tavola",
                    U"iva", U"p.iva", U"piva", U"partita", U"i.v.a", U"p.i", U"vat", U"istat", U"ateco"});
}

// Digits and dots only, in the groups of a mobile number (first group of
// three digits starting with 3, nine or ten digits) or of a landline whose
// area code (two to four digits starting with 0) the first dot sets apart.
bool dotted_phone(std::u32string_view m) {
  std::vector<std::size_t> groups{0};
  for (char32_t c : m) {
    if (is_ascii_digit(c))
      ++groups.back();
    else if (c == U'.' && groups.back() > 0)
      groups.push_back(0);
    else
      return false;
  }
  if (groups.size() < 2 || groups.back() == 0) return false;
  std::size_t digits = 0;
  for (std::size_t g : groups) digits += g;
  if (m[0] == U'3') return groups[0] == 3 && digits >= 9 && digits <= 10;
  if (m[0] == U'0') return groups[0] >= 2 && groups[0] <= 4 && digits >= 6 && digits <= 11;
  return false;
}

// The shape of a telephone number beyond doubt: an international prefix, an
// area code set apart, or a mobile number.
bool has_phone_shape(std::u32string_view m) {
  if (m.starts_with(U"+") || m.starts_with(U"00")) return true;
  if (dotted_phone(m)) return true;
  std::size_t digits = 0;
  for (char32_t c : m) digits += is_ascii_digit(c) ? 1 : 0;
  std::size_t lead = 0;
  while (lead < m.size() && is_ascii_digit(m[lead])) ++lead;
  const bool separated = lead < m.size() && (m[lead] == U' ' || m[lead] == U'/' || m[lead] == U'-');
  if (m[0] == U'0' && lead >= 2 && lead <= 4 && separated) return true;
  if (m[0] == U'3' && (digits == 9 || digits == 10) && (lead == 3 ? separated || lead == m.size() : lead == m.size()))
    return true;
  return false;
}

// Thousands grouped by dots, a time, a date.
bool looks_like_amount_time_or_date(std::u32string_view m, std::u32string_view text, std::size_t end) {
  // 1.234.567 (an amount), and any number followed by a decimal comma.
  std::vector<std::size_t> groups;
  std::size_t run = 0;
  bool dots_only = true;
  for (char32_t c : m) {
    if (is_ascii_digit(c)) {
      ++run;
    } else {
      if (c != U'.' && c != U':') dots_only = false;
      groups.push_back(run);
      run = 0;
    }
  }
  groups.push_back(run);
  if (dots_only && groups.size() >= 2) {
    bool thousands = groups[0] >= 1 && groups[0] <= 3;
    for (std::size_t g = 1; g < groups.size(); ++g) thousands = thousands && groups[g] == 3;
    if (thousands) return true;
    bool clock = groups.size() <= 3;
    for (std::size_t g : groups) clock = clock && g == 2;
    if (clock) return true;
    if (groups.size() == 3 && groups[0] <= 2 && groups[1] <= 2 && (groups[2] == 4 || groups[2] == 2)) return true;
  }
  if (end + 1 < text.size() && text[end] == U',' && is_ascii_digit(text[end + 1])) return true;
  // A date inside: 2021-03-12, 12/03/2021, 12.03.2021.
  auto digits_at = [&](std::size_t at, std::size_t n) {
    if (at + n > m.size()) return false;
    for (std::size_t k = 0; k < n; ++k)
      if (!is_ascii_digit(m[at + k])) return false;
    return true;
  };
  auto separator_at = [&](std::size_t at) { return at < m.size() && (m[at] == U'-' || m[at] == U'/' || m[at] == U'.'); };
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (digits_at(i, 4) && separator_at(i + 4) && digits_at(i + 5, 2) && separator_at(i + 7) && digits_at(i + 8, 2))
      return true;
    if (digits_at(i, 2) && separator_at(i + 2) && digits_at(i + 3, 2) && separator_at(i + 5) && digits_at(i + 6, 4))
      return true;
  }
  return false;
}

}  // namespace

namespace detail {

bool reads_as_phone(std::u32string_view text, std::size_t start, std::size_t end) {
  if (start >= end || end > text.size()) return false;
  const std::u32string_view m = text.substr(start, end - start);
  if (looks_like_amount_time_or_date(text::remove_ws(m), text, end)) return false;
  // A code such as "LU-893020": letters glued to the number by a hyphen or a
  // slash.
  if (start >= 2 && (text[start - 1] == U'-' || text[start - 1] == U'/') && is_letter(text[start - 2])) return false;
  // A piece of a longer number: after a digit and a dot or a decimal comma
  // ("146.346,05", "206.042711.91"), or before them.
  const auto number_mark = [](char32_t c) { return c == U'.' || c == U','; };
  if (start >= 2 && number_mark(text[start - 1]) && is_decimal_digit(text[start - 2])) return false;
  if (end + 1 < text.size() && number_mark(text[end]) && is_decimal_digit(text[end + 1])) return false;
  // The month and year of a date whose day ends the line before: "12/⏎06/2013".
  if (const std::u32string tail = text::strip(m);
      tail.size() == 7 && is_ascii_digit(tail[0]) && is_ascii_digit(tail[1]) &&
      (tail[2] == U'/' || tail[2] == U'.' || tail[2] == U'-') &&
      std::all_of(tail.begin() + 3, tail.end(), [](char32_t c) { return is_ascii_digit(c); })) {
    std::size_t i = start;
    while (i > 0 && text::is_space(text[i - 1])) --i;
    if (i >= 2 && text[i - 1] == tail[2] && is_ascii_digit(text[i - 2])) return false;
  }
  const std::vector<std::u32string> before = words_before(text, start, 3);
  bool announced = false;
  for (const std::u32string& w : before) announced = announced || announces_phone(w);
  if (announced) return true;
  // Unannounced, the groups must be those in which Italians write a number:
  // no group of one digit but the last, and a mobile number's first group of three or
  // four digits. "3 73 63 16 16 6" and "8 4 8 2 12 24 0" are the numbers of
  // neighbouring table cells.
  if (!m.starts_with(U"+") && !m.starts_with(U"00")) {
    std::vector<std::size_t> groups;
    std::size_t run = 0;
    for (char32_t c : m) {
      if (is_ascii_digit(c)) {
        ++run;
      } else if (run > 0) {
        groups.push_back(run);
        run = 0;
      }
    }
    if (run > 0) groups.push_back(run);
    if (groups.size() > 1) {
      // (The last group may be one digit: the one that a line break cut off.)
      if (std::find(groups.begin(), groups.end() - 1, std::size_t(1)) != groups.end() - 1) return false;
      if (m[0] == U'3' && groups[0] != 3 && groups[0] != 4) return false;
    }
  }
  // Dots between groups of digits, unannounced: a reference or a quantity,
  // unless the groups read as a number written with dots as offices do: a
  // mobile number ("349.090.59.34", "347.1234567") or an area code set apart
  // ("02.78762756").
  if (m.find(U'.') != std::u32string_view::npos && !m.starts_with(U"+") && !dotted_phone(m)) return false;
  // What stands right after: a unit or a currency.
  const std::vector<std::u32string> after = [&] {
    std::size_t i = end;
    while (i < text.size() && (text[i] == U' ' || text[i] == U'\u00A0')) ++i;
    std::size_t j = i;
    while (j < text.size() && (is_letter(text[j]) || text[j] == U'€' || text[j] == U'%')) ++j;
    return std::vector<std::u32string>{lower_ascii(text.substr(i, j - i))};
  }();
  if (one_of(after[0], {U"euro", U"€", U"%", U"mq", U"kg", U"lire", U"eur", U"ettari", U"are", U"metri"}))
    return false;
  // "il numero 0493025573", "al numero ...": the number of someone to call;
  // a reference has its own word ("il numero di repertorio").
  const bool to_call = before.size() >= 2 && before.back() == U"numero" &&
                       (before[before.size() - 2] == U"il" || before[before.size() - 2] == U"al");
  const bool other = !before.empty() && !to_call && (announces_other_number(before.back()) ||
                                         (before.size() >= 2 && announces_other_number(before[before.size() - 2]) &&
                                          before.back().size() <= 3));
  if (other) return has_phone_shape(m);
  return true;
}

}  // namespace detail

namespace detail {

std::vector<Finding> match_phones(std::u32string_view text, const std::string& region,
                                  std::size_t offset) {
  // The matcher reads UTF-8 and gives byte offsets. to_utf8 writes one
  // sequence per code point (U+FFFD for values UTF-8 cannot hold, since the
  // matcher gives up on the whole text at the first invalid byte), so each
  // byte offset maps back to exactly one code-point offset.
  const std::string utf8 = text::to_utf8(text);
  std::vector<std::size_t> byte_at;  // byte offset of each code point, and of the end
  byte_at.reserve(text.size() + 1);
  std::size_t byte = 0;
  for (char32_t c : text) {
    byte_at.push_back(byte);
    byte += utf8_width(c);
  }
  byte_at.push_back(byte);
  auto code_point_at = [&byte_at](std::size_t b) {
    return static_cast<std::size_t>(std::lower_bound(byte_at.begin(), byte_at.end(), b) -
                                    byte_at.begin());
  };

  // The shared utility is built once by the library and only read here; the
  // matcher and its state belong to this call.
  static const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  PhoneNumberMatcher matcher(util, utf8, region, PhoneNumberMatcher::VALID,
                             std::numeric_limits<int>::max());
  std::vector<Finding> findings;
  PhoneNumberMatch match;
  while (matcher.HasNext()) {
    if (!matcher.Next(&match)) break;
    if (match.start() < 0 || match.end() < match.start() ||
        static_cast<std::size_t>(match.end()) > utf8.size()) {
      continue;
    }
    const std::size_t start = code_point_at(static_cast<std::size_t>(match.start()));
    const std::size_t end = code_point_at(static_cast<std::size_t>(match.end()));
    findings.emplace_back(std::string(PhoneDetector::ENTITY), offset + start, offset + end,
                          std::u32string(text.substr(start, end - start)), PhoneDetector::SCORE,
                          "phonenumbers");
  }
  return findings;
}

}  // namespace detail

PhoneDetector::PhoneDetector(std::string region) : region_(std::move(region)) {}

std::vector<Finding> PhoneDetector::detect(std::u32string_view text) const {
  // The matcher's cost grows with the length of the text times the number of
  // candidates (it re-encodes the rest of the text for each one), so it is
  // run only on the stretches between two barriers that hold a digit. Each
  // stretch includes its two barriers, so the matcher sees the same
  // neighbouring characters as in the whole text, and no match can cross a
  // barrier: the results are those of one run over the whole text.
  //
  // An international prefix in brackets, "(+39) 391 69 10 639", which the
  // matcher does not take, is read with blanks for the brackets; the finding
  // then takes the opening bracket in.
  std::u32string unbracketed;
  std::u32string_view original = text;
  for (std::size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] != U'(' || text[i + 1] != U'+') continue;
    std::size_t j = i + 2;
    while (j < text.size() && j < i + 5 && is_ascii_digit(text[j])) ++j;
    if (j == i + 2 || j >= text.size() || text[j] != U')') continue;
    if (unbracketed.empty()) unbracketed.assign(text);
    unbracketed[i] = U' ';
    unbracketed[j] = U' ';
  }
  if (!unbracketed.empty()) text = unbracketed;
  std::vector<Finding> findings;
  std::size_t stretch_start = 0;  // the previous barrier, or the start of the text
  bool has_digit = false;
  auto scan = [&](std::size_t from, std::size_t to) {
    for (Finding& f : detail::match_phones(text.substr(from, to - from), region_, from)) {
      std::size_t start = f.start();
      if (!unbracketed.empty() && start > 0 && original[start - 1] == U'(' && original[start] == U'+') --start;
      findings.emplace_back(f.entity(), start, f.end(), std::u32string(original.substr(start, f.end() - start)),
                            f.score(), f.source());
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_phone_barrier(text[i])) {
      if (has_digit) scan(stretch_start, i + 1);
      stretch_start = i;
      has_digit = false;
    } else if (!has_digit && is_decimal_digit(text[i])) {
      has_digit = true;
    }
  }
  if (has_digit) scan(stretch_start, text.size());
  std::erase_if(findings, [&](const Finding& f) {
    const std::size_t at = original[f.start()] == U'(' ? f.start() + 1 : f.start();
    return !detail::reads_as_phone(text, at, f.end());
  });
  return findings;
}


// ---- values as OCR reads them -----------------------------------------------

namespace {

// What OCR may have read in place of the character meant.
std::u32string_view confusions(char32_t c) {
  switch (c) {
    case U'O': case U'o': return U"0";
    case U'0': return U"O";
    case U'I': case U'l': return U"1";
    case U'1': return U"I";
    case U'S': return U"5";
    case U'5': return U"S";
    case U'B': return U"8";
    case U'8': return U"B";
    default: return U"";
  }
}

bool is_ascii_alnum(char32_t c) noexcept {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

bool is_ascii_upper_letter(char32_t c) noexcept { return c >= U'A' && c <= U'Z'; }

// A tax code in its layout: letters where a tax code has them.
bool tax_code_layout(std::u32string_view v) {
  if (v.size() != 16) return false;
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 8, 11, 15})
    if (!is_ascii_upper_letter(v[i])) return false;
  return std::all_of(v.begin(), v.end(), is_ascii_alnum);
}

// A tax code with the digits of a date of birth and a town code where they
// stand (omocodia replaces a few of them at most).
bool tax_code_digits(std::u32string_view v) {
  int digits = 0;
  for (std::size_t i : {6, 7, 9, 10, 12, 13, 14}) digits += is_ascii_digit(v[i]) ? 1 : 0;
  return digits >= 4;
}

// What OCR may have read for a digit where a tax code has one (a letter
// that omocodia never puts there), or for a letter where it has a letter.
std::u32string_view tax_code_misread(char32_t c, bool letter_place) {
  if (letter_place) {
    switch (c) {
      case U'0': return U"O";
      case U'1': return U"I";
      case U'2': return U"Z";
      case U'4': return U"A";
      case U'5': return U"S";
      case U'6': return U"G";
      case U'8': return U"B";
      default: return U"";
    }
  }
  switch (c) {
    case U'O': case U'D': case U'Q': return U"0";
    case U'I': return U"1";
    case U'Z': return U"2";
    case U'A': return U"4";
    case U'G': return U"6";
    case U'B': return U"86";
    default: return U"";
  }
}

// A tax code of 16 letters and digits whose every character that cannot
// stand where it stands (a digit where a letter belongs, a letter that
// omocodia never writes where a digit belongs; three at most) is put right
// with one of the characters OCR takes for it, and then passes its check.
bool valid_after_layout_repair(std::u32string code) {
  static constexpr std::size_t LETTER_PLACES[] = {0, 1, 2, 3, 4, 5, 8, 11, 15};
  static constexpr std::u32string_view OMOCODIA = U"LMNPQRSTUV";
  if (code.size() != 16 || !std::all_of(code.begin(), code.end(), is_ascii_alnum)) return false;
  std::vector<std::pair<std::size_t, std::u32string_view>> wrong;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const bool letter_place = std::find(std::begin(LETTER_PLACES), std::end(LETTER_PLACES), i) != std::end(LETTER_PLACES);
    const bool fits = letter_place ? is_ascii_upper_letter(code[i])
                                   : is_ascii_digit(code[i]) || OMOCODIA.find(code[i]) != std::u32string_view::npos;
    if (fits) continue;
    const std::u32string_view meant = tax_code_misread(code[i], letter_place);
    if (meant.empty()) return false;
    wrong.emplace_back(i, meant);
  }
  if (wrong.empty() || wrong.size() > 3) return false;
  std::size_t combinations = 1;
  for (const auto& w : wrong) combinations *= w.second.size();
  for (std::size_t n = 0; n < combinations; ++n) {
    std::size_t rest = n;
    for (const auto& [at, meant] : wrong) {
      code[at] = meant[rest % meant.size()];
      rest /= meant.size();
    }
    if (tax_code_digits(code) && is_valid_codice_fiscale(code)) return true;
  }
  return false;
}

bool valid_as_read(const std::string& entity, std::u32string_view compact) {
  if (entity == "CODICE_FISCALE")
    return tax_code_layout(compact) && tax_code_digits(compact) && is_valid_codice_fiscale(compact);
  if (entity == "IBAN") return is_valid_iban(compact);
  return is_valid_luhn(compact);
}

// The value with blanks (and, for cards, hyphens) removed and upper-cased,
// valid after exactly one confusion put right and not valid as read.
bool valid_after_one_confusion(const std::string& entity, std::u32string_view read) {
  std::u32string v;
  v.reserve(read.size());
  for (char32_t c : read)
    if (c != U' ' && c != U'-') v.push_back(c);
  if (entity == "CARTA_PAGAMENTO") {
    // Digits but for one letter that stands for a digit, in the groups a
    // card is printed in.
    std::u32string fixed(read);
    std::size_t letters = 0, at = 0;
    for (std::size_t i = 0; i < fixed.size(); ++i)
      if (fixed[i] != U' ' && fixed[i] != U'-' && !is_ascii_digit(fixed[i])) ++letters, at = i;
    if (letters != 1 || confusions(fixed[at]).empty()) return false;
    fixed[at] = confusions(fixed[at])[0];
    return is_valid_card(fixed);
  }
  // Capitals and digits as read; of the lower-case letters only those that
  // OCR reads for a digit.
  if (!std::all_of(v.begin(), v.end(), [](char32_t c) {
        return is_ascii_digit(c) || is_ascii_upper_letter(c) || c == U'l' || c == U'o';
      }))
    return false;
  if (entity == "IBAN" && !(is_ascii_upper_letter(v[0]) && is_ascii_upper_letter(v[1]))) return false;
  std::u32string upper = v;
  for (char32_t& c : upper)
    if (c >= U'a' && c <= U'z') c -= 0x20;
  // A tax code with a blank inside escapes its pattern; the other values
  // valid as read are their patterns' findings.
  if (valid_as_read(entity, upper)) return entity == "CODICE_FISCALE" && v.size() != read.size();
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char32_t as_read = upper[i];
    for (char32_t meant : confusions(v[i])) {
      upper[i] = meant;
      if (valid_as_read(entity, upper)) return true;
    }
    upper[i] = as_read;
  }
  return entity == "CODICE_FISCALE" && valid_after_layout_repair(upper);
}

// Whether a tax code read as one word with one character too many (OCR sees
// a stroke as a letter: "GRDMRAS51B02L219M") is a valid code once that
// character goes. Never across a blank, which would take in the next word.
bool tax_code_after_one_insertion(std::u32string_view read) {
  if (read.size() != 17 || read.find(U' ') != std::u32string_view::npos) return false;
  std::u32string v;
  for (char32_t c : read) v.push_back(c >= U'a' && c <= U'z' ? c - 0x20 : c);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::u32string without = v;
    without.erase(i, 1);
    if (valid_as_read("CODICE_FISCALE", without)) return true;
  }
  return false;
}

// Runs of ASCII letters and digits, [start, end).
std::vector<std::pair<std::size_t, std::size_t>> alnum_tokens(std::u32string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_ascii_alnum(text[j])) ++j;
    tokens.emplace_back(i, j);
    i = j;
  }
  return tokens;
}

bool word_edge(std::u32string_view text, std::size_t start, std::size_t end) {
  const bool before = start == 0 || !detail::is_word_char(text[start - 1]);
  const bool after = end == text.size() || !detail::is_word_char(text[end]);
  return before && after;
}

}  // namespace

OcrConfusionDetector::OcrConfusionDetector(std::string entity) : entity_(std::move(entity)) {}

std::vector<Finding> OcrConfusionDetector::detect(std::u32string_view text) const {
  std::vector<Finding> findings;
  const auto tokens = alnum_tokens(text);
  // Candidates: runs of tokens joined by single blanks (or hyphens, for
  // cards), of the value's length, taken longest first at each start.
  const std::size_t min_len = entity_ == "CODICE_FISCALE" ? 16 : entity_ == "IBAN" ? 15 : 13;
  const std::size_t max_len = entity_ == "CODICE_FISCALE" ? 17 : entity_ == "IBAN" ? 34 : 19;
  const std::size_t max_tokens = entity_ == "CODICE_FISCALE" ? 2 : 9;
  std::size_t next_free = 0;
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    if (tokens[t].first < next_free) continue;
    std::size_t chars = 0, last = t;
    std::vector<std::size_t> ends;  // token indexes where a candidate may end
    for (std::size_t u = t; u < tokens.size() && u < t + max_tokens; ++u) {
      if (u > t) {
        const std::size_t gap = tokens[u].first - tokens[u - 1].second;
        const char32_t sep = text[tokens[u - 1].second];
        if (gap != 1 || !(sep == U' ' || (sep == U'-' && entity_ == "CARTA_PAGAMENTO"))) break;
      }
      chars += tokens[u].second - tokens[u].first;
      if (chars > max_len) break;
      if (chars >= min_len) ends.push_back(u);
      last = u;
    }
    (void)last;
    for (auto e = ends.rbegin(); e != ends.rend(); ++e) {
      const std::size_t start = tokens[t].first, end = tokens[*e].second;
      if (!word_edge(text, start, end)) continue;
      const std::u32string_view read = text.substr(start, end - start);
      const bool valid = entity_ == "CODICE_FISCALE" && read.size() - std::count(read.begin(), read.end(), U' ') == 17
                             ? tax_code_after_one_insertion(read)
                             : valid_after_one_confusion(entity_, read);  // a code and the next word: neither
      if (!valid) continue;
      findings.emplace_back(entity_, start, end, std::u32string(read), SCORE, "pattern");
      next_free = end;
      break;
    }
  }
  return findings;
}

// ---- values across line breaks ----------------------------------------------

namespace {

bool is_line_break(char32_t c) noexcept {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The types whose values the joined reading may find.
bool joins_lines(const Detector& detector) {
  if (dynamic_cast<const PhoneDetector*>(&detector) || dynamic_cast<const OcrConfusionDetector*>(&detector) ||
      dynamic_cast<const GroupedTaxCodeDetector*>(&detector) || dynamic_cast<const GroupedVatDetector*>(&detector) ||
      dynamic_cast<const PlateDetector*>(&detector) || dynamic_cast<const Ipv6Detector*>(&detector))
    return true;
  const auto* regex = dynamic_cast<const RegexDetector*>(&detector);
  if (!regex) return false;
  static constexpr std::string_view TYPES[] = {"CODICE_FISCALE", "PARTITA_IVA", "IBAN", "CARTA_PAGAMENTO",
                                               "EMAIL",          "TARGA",       "IP"};
  return std::find(std::begin(TYPES), std::end(TYPES), regex->entity()) != std::end(TYPES);
}

// A run of white space holding a line break: [start, end) of the text.
struct Break {
  std::size_t start;
  std::size_t end;
};

std::vector<Break> line_breaks(std::u32string_view text) {
  std::vector<Break> breaks;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!text::is_space(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool has_break = false;
    for (; j < text.size() && text::is_space(text[j]); ++j) has_break = has_break || is_line_break(text[j]);
    if (has_break && i > 0 && j < text.size()) breaks.push_back({i, j});
    i = j;
  }
  return breaks;
}

// A piece of the text with its line breaks joined, and where each of its
// characters stands in the text.
struct JoinedView {
  std::u32string text;
  std::vector<std::size_t> origin;  // one per character of `text`
  struct Joint {
    std::size_t at;     // index in `text` of the first character after the break
    bool glued;         // the break reads as nothing (else as one blank, at at - 1)
    std::size_t brk;    // index of the break in the list of breaks
  };
  std::vector<Joint> joints;
};

// The line at `at` begins with an amount, a date or a time: digits with a
// dot, comma or slash between them ("684.894,48", "12/03/2021"). Such a
// line does not continue the number before it.
bool starts_with_amount(std::u32string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && !text::is_space(text[end])) ++end;
  for (std::size_t i = at + 1; i + 1 < end; ++i)
    if ((text[i] == U'.' || text[i] == U',' || text[i] == U'/') && is_ascii_digit(text[i - 1]) &&
        is_ascii_digit(text[i + 1]))
      return true;
  return false;
}

// [from, to) of the text with breaks first_glued..last_glued (indexes into
// `breaks`) read as nothing and every other break inside read as one blank,
// but for a break before a line that begins with an amount, which stays a
// line break.
JoinedView join(std::u32string_view text, std::size_t from, std::size_t to, const std::vector<Break>& breaks,
                std::size_t first_glued, std::size_t last_glued) {
  JoinedView view;
  std::size_t i = from;
  std::size_t next = std::size_t(std::lower_bound(breaks.begin(), breaks.end(), from,
                                                  [](const Break& b, std::size_t at) { return b.start < at; }) -
                                 breaks.begin());
  while (i < to) {
    if (next < breaks.size() && breaks[next].start == i && breaks[next].end <= to) {
      const bool glued = next >= first_glued && next <= last_glued;
      if (!glued && starts_with_amount(text, breaks[next].end)) {
        view.text.push_back(U'\n');
        view.origin.push_back(i);
        i = breaks[next].end;
        ++next;
        continue;
      }
      if (!glued) {
        view.text.push_back(U' ');
        view.origin.push_back(i);
      }
      view.joints.push_back({view.text.size(), glued, next});
      i = breaks[next].end;
      ++next;
      continue;
    }
    view.text.push_back(text[i]);
    view.origin.push_back(i);
    ++i;
  }
  return view;
}

bool holds_digit_or_at(std::u32string_view token) {
  return std::any_of(token.begin(), token.end(), [](char32_t c) { return c == U'@' || is_decimal_digit(c); });
}

bool holds_space(std::u32string_view piece) { return std::any_of(piece.begin(), piece.end(), text::is_space); }

// Lower-case letters, digits, dots, hyphens and underscores, with a letter.
bool local_part(std::u32string_view token) {
  return std::any_of(token.begin(), token.end(), [](char32_t c) { return c >= U'a' && c <= U'z'; }) &&
         std::all_of(token.begin(), token.end(), [](char32_t c) {
           return (c >= U'a' && c <= U'z') || is_ascii_digit(c) || c == U'.' || c == U'-' || c == U'_';
         });
}

// A word that announces an e-mail address: "e-mail", "email", "mail",
// "pec", "(posta) elettronica", with or without a colon.
bool mail_label(std::u32string_view word) {
  std::u32string w = text::to_lower(word);
  if (!w.empty() && w.back() == U':') w.pop_back();
  static constexpr std::u32string_view LABELS[] = {U"e-mail", U"email", U"mail", U"pec", U"elettronica"};
  return std::find(std::begin(LABELS), std::end(LABELS), w) != std::end(LABELS);
}

// The word before `at` (blanks between, on the same line) is such a label.
bool mail_label_before(std::u32string_view text, std::size_t at) {
  std::size_t end = at;
  while (end > 0 && (text[end - 1] == U' ' || text[end - 1] == U'\t')) --end;
  if (end == at) return false;
  std::size_t begin = end;
  while (begin > 0 && !text::is_space(text[begin - 1])) --begin;
  return mail_label(text.substr(begin, end - begin));
}

}  // namespace

namespace detail {

std::u32string joined_text(std::u32string_view piece) {
  std::u32string out;
  std::size_t i = 0;
  while (i < piece.size()) {
    if (!text::is_space(piece[i])) {
      out.push_back(piece[i++]);
      continue;
    }
    std::size_t j = i;
    bool has_break = false;
    for (; j < piece.size() && text::is_space(piece[j]); ++j) has_break = has_break || is_line_break(piece[j]);
    if (has_break) {
      out.push_back(U' ');
    } else {
      out.append(piece.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

std::vector<Finding> wrapped_findings(std::u32string_view text, const DetectorList& detectors,
                                      const std::vector<Finding>& on_lines) {
  std::vector<Finding> found;
  std::vector<const Detector*> joining;
  for (const auto& d : detectors)
    if (d && joins_lines(*d)) joining.push_back(d.get());
  if (joining.empty()) return found;
  const std::vector<Break> breaks = line_breaks(text);

  auto keep = [&](const Finding& f, const JoinedView& view) {
    // The first break that the finding crosses: characters of both pieces inside.
    const auto joint = std::find_if(view.joints.begin(), view.joints.end(), [&](const JoinedView::Joint& j) {
      const std::size_t before = j.glued ? j.at : j.at - 1;  // the first character after, or the blank
      return f.start() < before && f.end() > j.at;
    });
    if (joint == view.joints.end()) return;
    const Break& brk = breaks[joint->brk];
    const std::size_t start = view.origin[f.start()];
    const std::size_t end = view.origin[f.end() - 1] + 1;
    // A value ends where a number ends, not before the dot, comma or slash
    // of an amount or a date that goes on ("05217602703⏎19/02/1956").
    if (end + 1 < text.size() && std::u32string_view(U".,/").find(text[end]) != std::u32string_view::npos &&
        is_ascii_digit(text[end - 1]) && is_ascii_digit(text[end + 1]))
      return;
    // Nor does a telephone number start inside a date or an amount: "del
    // 15/02⏎/2007" is no number "02 /2007".
    if (f.entity() == PhoneDetector::ENTITY && start >= 2 &&
        std::u32string_view(U".,/").find(text[start - 1]) != std::u32string_view::npos &&
        is_ascii_digit(text[start - 2]) && is_ascii_digit(text[start]))
      return;
    // A complete value that merely ends its line is not continued, nor one
    // that starts the next line taken in by a piece before it (telephone
    // numbers aside: an area code ending a line is such a piece).
    std::size_t first_end = brk.start;  // the first piece, without the punctuation that may end a sentence
    while (first_end > start + 1 && std::u32string_view(U".,;:)").find(text[first_end - 1]) != std::u32string_view::npos)
      --first_end;
    bool first_complete = std::any_of(on_lines.begin(), on_lines.end(), [&](const Finding& g) {
      return g.entity() == f.entity() && g.start() <= start && g.end() >= first_end;
    });
    // The line after the break, and the piece of the finding on it.
    const std::size_t next_line_end = joint->brk + 1 < breaks.size() ? breaks[joint->brk + 1].start : text.size();
    const std::u32string_view second_piece = text.substr(brk.end, std::min(end, next_line_end) - brk.end);
    if (first_complete && f.entity() == PhoneDetector::ENTITY) {
      // A number of six or seven digits ending its line, continued by a group
      // of three or four digits that starts the next line, into a number of
      // nine to eleven digits: the first piece was only part of it.
      const auto digits = [](std::u32string_view v) {
        return std::size_t(std::count_if(v.begin(), v.end(), [](char32_t c) { return is_ascii_digit(c); }));
      };
      // The digits of the national number: an international prefix does not count.
      std::size_t national = start;
      for (std::u32string_view prefix : {std::u32string_view(U"+39"), std::u32string_view(U"0039")})
        if (text.substr(start, prefix.size()) == prefix) national = start + prefix.size();
      const std::size_t first_digits = digits(text.substr(national, brk.start - national));
      const std::size_t joined_digits = digits(text.substr(national, end - national));
      const bool group = second_piece.size() >= 3 && second_piece.size() <= 4 &&
                         std::all_of(second_piece.begin(), second_piece.end(), is_ascii_digit);
      if (group && first_digits >= 6 && first_digits <= 7 && joined_digits >= 9 && joined_digits <= 11)
        first_complete = false;
    }
    // A number whose last one or two digits the line cuts, alone before the
    // punctuation that closes the sentence or the clause: "10.148.234.10⏎2.",
    // "0521-52808⏎6; segnalazioni".
    const bool last_digits_cut =
        first_complete && (f.entity() == PhoneDetector::ENTITY || f.entity() == "IP") && !second_piece.empty() &&
        second_piece.size() <= 2 && end == brk.end + second_piece.size() &&
        std::all_of(second_piece.begin(), second_piece.end(), is_ascii_digit) &&
        (end == text.size() || std::u32string_view(U".,;:").find(text[end]) != std::u32string_view::npos ||
         is_line_break(text[end]));
    if (last_digits_cut) first_complete = false;
    // An address whose top-level domain the line cuts: "mario@gmail.co⏎m",
    // the last letters alone on the next line.
    if (first_complete && f.entity() == "EMAIL" && view.text.find(U'@', f.start()) < joint->at) {
      const std::u32string_view first = text.substr(start, brk.start - start);
      const std::size_t dot = first.rfind(U'.');
      const bool letters = !second_piece.empty() && second_piece.size() <= 2 &&
                           std::all_of(second_piece.begin(), second_piece.end(),
                                       [](char32_t c) { return c >= U'a' && c <= U'z'; });
      const bool alone = text::strip(text.substr(brk.end, next_line_end - brk.end)) == second_piece;
      if (letters && alone && dot != std::u32string_view::npos && end == brk.end + second_piece.size()) {
        std::u32string tld(first.substr(dot + 1));
        tld.append(second_piece);
        static constexpr std::u32string_view COMMON[] = {U"com", U"net", U"org", U"info", U"gov", U"edu", U"eu",
                                                         U"biz"};
        if (std::find(std::begin(COMMON), std::end(COMMON), tld) != std::end(COMMON)) first_complete = false;
      }
    }
    // Telephone numbers and plates are read over more than one break only
    // when the pieces between are groups of three or more characters (the
    // words of a justified line that the page text puts on lines of their
    // own), never one digit a line.
    if (f.entity() == PhoneDetector::ENTITY || f.entity() == "TARGA") {
      std::size_t previous = std::u32string_view::npos;
      for (const JoinedView::Joint& j : view.joints) {
        if (!(f.start() < j.at && f.end() > j.at)) continue;
        if (previous != std::u32string_view::npos) {
          const std::u32string between =
              text::strip(text.substr(breaks[previous].end, breaks[j.brk].start - breaks[previous].end));
          const bool area_code = between.size() == 2 && between[0] == U'0' && is_ascii_digit(between[1]);
          if (between.size() < 3 && !area_code) return;
        }
        previous = j.brk;
      }
    }
    // An address cut after a dot, a hyphen or an underscore of its local part
    // leaves a second piece that reads as an address of its own.
    std::size_t token = brk.start;
    while (token > 0 && !text::is_space(text[token - 1])) --token;
    const std::u32string_view last_token = text.substr(token, brk.start - token);
    const bool cut_in_address =
        f.entity() == "EMAIL" && std::u32string_view(U".-_").find(text[brk.start - 1]) != std::u32string_view::npos &&
        std::any_of(last_token.begin(), last_token.end(), [](char32_t c) { return c >= U'a' && c <= U'z'; }) &&
        std::all_of(last_token.begin(), last_token.end(), [](char32_t c) {
          return (c >= U'a' && c <= U'z') || is_ascii_digit(c) || c == U'.' || c == U'-' || c == U'_';
        });
    // Cut anywhere in its local part, right after a label that announces an
    // address ("e-mail elenacon⏎ti@studio.it"): the word before the break is
    // the address's start, not a word of the sentence.
    const bool after_label = f.entity() == "EMAIL" && !cut_in_address && start == token &&
                             view.text.find(U'@', f.start()) >= joint->at &&
                             mail_label_before(text, token) && local_part(last_token) &&
                             !mail_label(last_token);
    const bool second_complete = f.entity() != PhoneDetector::ENTITY && !cut_in_address && !after_label &&
                                 std::any_of(on_lines.begin(), on_lines.end(), [&](const Finding& g) {
                                   return g.entity() == f.entity() && g.start() <= brk.end && g.end() >= end;
                                 });
    if (first_complete || second_complete) return;
    // Nor is a value read over a break that takes in part of a value found
    // on the lines: "LH 09050⏎391 0300068" holds a plate and a telephone
    // number, not the number "09050 391".
    // (Names do not count: a model's span may run into the value.)
    if (std::any_of(on_lines.begin(), on_lines.end(), [&](const Finding& g) {
          if (g.entity() == "PERSONA" || g.entity() == "LUOGO" || g.entity() == "ORGANIZZAZIONE") return false;
          const bool overlap = g.start() < end && start < g.end();
          const bool holds = start <= g.start() && g.end() <= end;
          const bool held = g.start() <= start && end <= g.end();
          return overlap && !holds && !held;
        }))
      return;
    // A card or a VAT number cut by a narrow cell has lines of the cell's
    // width (digits are all as wide) and a last line no longer: pieces of
    // other lengths are the numbers of neighbouring cells ("788522⏎3485413028",
    // "3191⏎97⏎2833⏎2").
    if (f.entity() == "CARTA_PAGAMENTO" || f.entity() == "PARTITA_IVA") {
      std::vector<std::size_t> cuts{f.start()};
      for (const JoinedView::Joint& j : view.joints)
        if (j.glued && f.start() < j.at && j.at < f.end()) cuts.push_back(j.at);
      cuts.push_back(f.end());
      const std::size_t width = cuts[1] - cuts[0];
      for (std::size_t k = 2; k < cuts.size(); ++k) {
        const std::size_t piece = cuts[k] - cuts[k - 1];
        if (k + 1 == cuts.size() ? piece > width : piece != width) return;
      }
    }
    // Values without a check are glued only where they may wrap: at a dot, an
    // at sign, a hyphen or an underscore, over one break; an address also
    // anywhere in its domain when a narrow column holds nothing but its
    // pieces, one a line.
    if (f.entity() == "EMAIL" || f.entity() == "TARGA" || f.entity() == "IP") {
      const std::size_t at_sign = view.text.find(U'@', f.start());
      const std::size_t first_line = joint->brk == 0 ? 0 : breaks[joint->brk - 1].end;
      for (const JoinedView::Joint& j : view.joints) {
        if (!j.glued || !(f.start() < j.at && f.end() > j.at)) continue;
        const Break& cut = breaks[j.brk];
        // (An IPv6 address wraps at its colons.)
        const std::u32string_view marks = f.entity() == "IP" ? U".:" : U".@-_";
        const bool at_mark = marks.find(text[cut.start - 1]) != std::u32string_view::npos ||
                             marks.find(text[cut.end]) != std::u32string_view::npos;
        if ((at_mark || after_label || last_digits_cut) && j.brk == joint->brk) continue;
        // Cut inside the domain, the piece before the break holding the at
        // sign and no address of its own: "mario@exam⏎ple.it".
        if (f.entity() == "EMAIL" && j.brk == joint->brk && at_sign != std::u32string::npos && at_sign < j.at &&
            text.substr(start, cut.start - start).find(U'.', at_sign - f.start()) == std::u32string_view::npos)
          continue;
        const std::size_t line_from = j.brk == 0 ? 0 : breaks[j.brk - 1].end;
        const std::size_t line_to = j.brk + 1 < breaks.size() ? breaks[j.brk + 1].start : text.size();
        const bool narrow_column = f.entity() == "EMAIL" && at_sign != std::u32string::npos && at_sign < j.at &&
                                   start == first_line &&
                                   !holds_space(text.substr(line_from, cut.start - line_from)) &&
                                   !holds_space(text.substr(cut.end, line_to - cut.end));
        if (!narrow_column) return;
      }
    }
    // The window may begin just before the number: its context is read again
    // in the whole text ("n. 081395240⏎15" is a reference).
    if (f.entity() == PhoneDetector::ENTITY) {
      const std::size_t context_from = start > 80 ? start - 80 : 0;
      std::u32string context = joined_text(text.substr(context_from, start - context_from));
      const std::size_t value_at = context.size();
      context += joined_text(text.substr(start, end - start));
      const std::size_t value_end = context.size();
      context += joined_text(text.substr(end, std::min<std::size_t>(16, text.size() - end)));
      if (!reads_as_phone(context, value_at, value_end)) return;
    }
    if (std::any_of(found.begin(), found.end(), [&](const Finding& g) {
          return g.start() == start && g.end() == end && g.entity() == f.entity();
        }))
      return;
    found.emplace_back(f.entity(), start, end, joined_text(text.substr(start, end - start)), f.score(), f.source());
  };

  // Around each break next to a piece that may belong to a value, a window
  // wide enough for the longest value in groups, widened to whole tokens.
  constexpr std::size_t REACH = 64;
  constexpr std::size_t TOKEN_REACH = 48;
  constexpr std::size_t MAX_GLUED = 3;  // a value cut over up to four lines of a narrow cell
  std::size_t covered = 0;              // the blank reading is done up to here
  for (std::size_t k = 0; k < breaks.size(); ++k) {
    const Break& b = breaks[k];
    std::size_t tb = b.start;
    while (tb > 0 && !text::is_space(text[tb - 1])) --tb;
    std::size_t ta = b.end;
    while (ta < text.size() && !text::is_space(text[ta])) ++ta;
    // Or two blocks of capitals, as a tax code in groups breaks: "GRR⏎FNC 62P58 C351V".
    const auto capitals = [](std::u32string_view token) {
      return !token.empty() && token.size() <= 6 &&
             std::all_of(token.begin(), token.end(), [](char32_t c) { return c >= U'A' && c <= U'Z'; });
    };
    if (!holds_digit_or_at(text.substr(tb, b.start - tb)) && !holds_digit_or_at(text.substr(b.end, ta - b.end)) &&
        !(capitals(text.substr(tb, b.start - tb)) && capitals(text.substr(b.end, ta - b.end))))
      continue;
    std::size_t from = b.start > REACH ? b.start - REACH : 0;
    for (std::size_t n = 0; n < TOKEN_REACH && from > 0 && !text::is_space(text[from - 1]); ++n) --from;
    std::size_t to = std::min(text.size(), b.end + REACH);
    for (std::size_t n = 0; n < TOKEN_REACH && to < text.size() && !text::is_space(text[to]); ++n) ++to;

    // Every break as a blank: values in groups, telephone numbers.
    if (b.end > covered) {
      const JoinedView view = join(text, from, to, breaks, breaks.size(), breaks.size());
      // The telephone matcher reads a line that a complete value of another
      // type ends ("DM 99292⏎0039 389⏎5811726") as closed: its digits would
      // spoil the number that the next line begins.
      JoinedView phone_view = view;
      for (const JoinedView::Joint& j : view.joints) {
        if (j.glued || j.at == 0) continue;
        const std::size_t line_end = breaks[j.brk].start;
        if (std::any_of(on_lines.begin(), on_lines.end(), [&](const Finding& g) {
              return g.entity() != PhoneDetector::ENTITY && g.end() == line_end;
            }))
          phone_view.text[j.at - 1] = U'|';
      }
      for (const Detector* detector : joining) {
        const JoinedView& read = dynamic_cast<const PhoneDetector*>(detector) ? phone_view : view;
        for (const Finding& f : detector->detect(read.text)) keep(f, read);
      }
      covered = to > REACH ? to - REACH : 0;
    }
    // This break glued, and the next ones too while the lines between hold
    // one piece each: values without blanks cut anywhere.
    for (std::size_t last = k; last < breaks.size() && last < k + MAX_GLUED; ++last) {
      if (last > k && holds_space(text.substr(breaks[last - 1].end, breaks[last].start - breaks[last - 1].end)))
        break;
      const std::size_t glued_to = std::min(text.size(), std::max(to, breaks[last].end + REACH));
      const JoinedView view = join(text, from, glued_to, breaks, k, last);
      for (const Detector* detector : joining) {
        if (dynamic_cast<const PhoneDetector*>(detector)) continue;
        for (const Finding& f : detector->detect(view.text)) keep(f, view);
      }
    }
  }
  return found;
}

}  // namespace detail

// ---- default list, overlaps, detect_all ------------------------------------

int priority_of(std::string_view entity) noexcept {
  for (const auto& [type, priority] : PRIORITY) {
    if (type == entity) return priority;
  }
  return 0;
}

DetectorList default_detectors() {
  return {
      std::make_shared<RegexDetector>("CODICE_FISCALE", detail::CF_PATTERN,
                                      Validator(is_plausible_codice_fiscale), 1.0),
      std::make_shared<RegexDetector>("EMAIL", detail::EMAIL_PATTERN, std::nullopt, 1.0),
      std::make_shared<RegexDetector>("IBAN", detail::IBAN_PATTERN, Validator(is_valid_iban), 1.0,
                                      PatternOptions{}, true),
      std::make_shared<RegexDetector>("CARTA_PAGAMENTO", detail::CARD_PATTERN,
                                      Validator(is_valid_card), 1.0, PatternOptions{}, true),
      std::make_shared<RegexDetector>("PARTITA_IVA", detail::PIVA_PATTERN,
                                      Validator(is_valid_partita_iva), 1.0),
      std::make_shared<RegexDetector>("TARGA", detail::PLATE_PATTERN, Validator(is_valid_car_plate), 0.7),
      std::make_shared<RegexDetector>("IP", detail::IPV4_PATTERN, Validator(is_valid_ipv4), 0.8),
      std::make_shared<PhoneDetector>("IT"),
      std::make_shared<OcrConfusionDetector>("CODICE_FISCALE"),
      std::make_shared<OcrConfusionDetector>("IBAN"),
      std::make_shared<OcrConfusionDetector>("CARTA_PAGAMENTO"),
      std::make_shared<GroupedTaxCodeDetector>(),
      std::make_shared<GroupedVatDetector>(),
      std::make_shared<PlateDetector>(),
      std::make_shared<IdentityDocumentDetector>(),
      std::make_shared<Ipv6Detector>(),
  };
}

DetectorList without_ocr_readings(const DetectorList& detectors) {
  DetectorList out;
  out.reserve(detectors.size());
  for (const auto& d : detectors)
    if (!dynamic_cast<const OcrConfusionDetector*>(d.get())) out.push_back(d);
  return out;
}

namespace {

// The types of the values that a pattern, a checksum or a matcher confirms:
// none of their characters may stay readable because another finding won.
bool is_value_type(std::string_view entity) {
  static constexpr std::string_view VALUES[] = {"CODICE_FISCALE", "PARTITA_IVA", "IBAN",  "CARTA_PAGAMENTO",
                                                "EMAIL",          "TELEFONO",    "TARGA", "IP",
                                                "DOCUMENTO_IDENTITA"};
  return std::find(std::begin(VALUES), std::end(VALUES), entity) != std::end(VALUES);
}

// The types of the name detectors, whose spans are a model's guess.
bool is_name_type(std::string_view entity) {
  return entity == "PERSONA" || entity == "LUOGO" || entity == "ORGANIZZAZIONE";
}

bool overlap(const Finding& a, const Finding& b) { return a.start() < b.end() && b.start() < a.end(); }

// Whether the finding's text stands for its span character by character, so
// that a piece of the span has a piece of the text.
bool text_fits_span(const Finding& f) { return f.text().size() == f.length(); }

// The pieces of name finding `name` outside [cut_start, cut_end), each
// stripped of the blanks and punctuation at its edges and kept when it holds
// a letter.
std::vector<Finding> name_outside(const Finding& name, std::size_t cut_start, std::size_t cut_end) {
  std::vector<Finding> pieces;
  if (!text_fits_span(name)) return pieces;
  const auto add = [&](std::size_t from, std::size_t to) {
    const std::u32string_view t = name.text();
    std::size_t b = from - name.start(), e = to - name.start();
    const auto edge = [](char32_t c) { return !is_letter(c) && c != U'\'' && c != U'\u2019'; };
    while (b < e && edge(t[b])) ++b;
    while (e > b && edge(t[e - 1])) --e;
    if (b < e && std::any_of(t.begin() + b, t.begin() + e, [](char32_t c) { return is_letter(c); }))
      pieces.emplace_back(name.entity(), name.start() + b, name.start() + e, std::u32string(t.substr(b, e - b)),
                          name.score(), name.source());
  };
  if (name.start() < cut_start) add(name.start(), std::min(cut_start, name.end()));
  if (cut_end < name.end()) add(std::max(cut_end, name.start()), name.end());
  return pieces;
}

// `winner` grown over `loser`: the union of their spans, with the winner's
// type, score and source. Its text is the union's when both texts stand for
// their spans, otherwise the winner's.
Finding grown(const Finding& winner, const Finding& loser) {
  const std::size_t start = std::min(winner.start(), loser.start());
  const std::size_t end = std::max(winner.end(), loser.end());
  std::u32string text = winner.text();
  if (text_fits_span(winner) && text_fits_span(loser)) {
    text.assign(end - start, U' ');
    for (std::size_t i = loser.start(); i < loser.end(); ++i) text[i - start] = loser.text()[i - loser.start()];
    for (std::size_t i = winner.start(); i < winner.end(); ++i) text[i - start] = winner.text()[i - winner.start()];
  }
  return Finding(winner.entity(), start, end, std::move(text), winner.score(), winner.source());
}

}  // namespace

std::vector<Finding> resolve_overlaps(std::vector<Finding> findings) {
  // A NaN score must not break the strict weak order of the sort.
  auto score_key = [](const Finding& f) {
    return std::isnan(f.score()) ? -std::numeric_limits<double>::infinity() : f.score();
  };
  std::stable_sort(findings.begin(), findings.end(), [&](const Finding& a, const Finding& b) {
    if (a.length() != b.length()) return a.length() > b.length();
    const int pa = priority_of(a.entity());
    const int pb = priority_of(b.entity());
    if (pa != pb) return pa > pb;
    const double sa = score_key(a);
    const double sb = score_key(b);
    if (sa != sb) return sa > sb;
    return a.start() < b.start();
  });

  std::vector<Finding> kept;
  for (Finding& candidate : findings) {
    std::vector<std::size_t> hit;
    for (std::size_t k = 0; k < kept.size(); ++k)
      if (overlap(candidate, kept[k])) hit.push_back(k);
    if (hit.empty()) {
      kept.push_back(std::move(candidate));
      continue;
    }
    const bool only_names = std::all_of(hit.begin(), hit.end(), [&](std::size_t k) { return is_name_type(kept[k].entity()); });
    if (is_value_type(candidate.entity()) && only_names) {
      // A confirmed value beats the names whose spans took it in ("Bonfanti
      // Beatrice CY" before the plate "CY 642 LH"): the names keep what lies
      // outside it.
      std::vector<Finding> pieces;
      for (auto k = hit.rbegin(); k != hit.rend(); ++k) {
        for (Finding& p : name_outside(kept[*k], candidate.start(), candidate.end())) pieces.push_back(std::move(p));
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(*k));
      }
      kept.push_back(std::move(candidate));
      for (Finding& p : pieces)
        if (std::none_of(kept.begin(), kept.end(), [&](const Finding& k) { return overlap(p, k); }))
          kept.push_back(std::move(p));
      continue;
    }
    if (is_name_type(candidate.entity())) {
      // A name that loses keeps what lies outside the findings that won.
      if (std::all_of(hit.begin(), hit.end(), [&](std::size_t k) { return is_value_type(kept[k].entity()); })) {
        std::size_t cut_start = candidate.end(), cut_end = candidate.start();
        for (std::size_t k : hit) {
          cut_start = std::min(cut_start, kept[k].start());
          cut_end = std::max(cut_end, kept[k].end());
        }
        for (Finding& p : name_outside(candidate, cut_start, cut_end))
          if (std::none_of(kept.begin(), kept.end(), [&](const Finding& k) { return overlap(p, k); }))
            kept.push_back(std::move(p));
      }
      continue;
    }
    if (!is_value_type(candidate.entity())) continue;
    // A value that loses to another finding: the winner grows over it, and
    // over whatever the grown span now reaches, so that no character of the
    // value stays readable.
    std::size_t w = *std::find_if(hit.begin(), hit.end(), [&](std::size_t k) { return !is_name_type(kept[k].entity()); });
    kept[w] = grown(kept[w], candidate);
    for (bool again = true; again;) {
      again = false;
      for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k == w || !overlap(kept[k], kept[w])) continue;
        Finding other = std::move(kept[k]);
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k));
        if (k < w) --w;
        if (is_name_type(other.entity())) {
          for (Finding& p : name_outside(other, kept[w].start(), kept[w].end()))
            if (std::none_of(kept.begin(), kept.end(), [&](const Finding& k) { return overlap(p, k); }))
              kept.push_back(std::move(p));
        } else {
          kept[w] = grown(kept[w], other);
        }
        again = true;
        break;
      }
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Finding& a, const Finding& b) { return a.start() < b.start(); });
  return kept;
}

std::vector<Finding> detect_all(std::u32string_view text, const DetectorList& detectors,
                                double min_score) {
  std::vector<Finding> collected;
  for (const auto& detector : detectors) {
    if (!detector) continue;
    for (Finding& f : detector->detect(text)) {
      if (f.score() >= min_score) collected.push_back(std::move(f));
    }
  }
  for (Finding& f : detail::wrapped_findings(text, detectors, collected)) {
    if (f.score() >= min_score) collected.push_back(std::move(f));
  }
  return resolve_overlaps(std::move(collected));
}

std::vector<Finding> detect_all(std::u32string_view text, std::optional<DetectorList> detectors,
                                double min_score) {
  if (!detectors) return detect_all(text, default_detectors(), min_score);
  return detect_all(text, *detectors, min_score);
}

}  // namespace velatro
