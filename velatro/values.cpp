#include "velatro/values.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <initializer_list>

#include "velatro/page_search.hpp"
#include "velatro/patterns.hpp"
#include "velatro/text.hpp"
#include "velatro/validators.hpp"

namespace velatro {

namespace {

bool is_digit(char32_t c) noexcept { return c >= U'0' && c <= U'9'; }
bool is_upper(char32_t c) noexcept { return c >= U'A' && c <= U'Z'; }

// What may stand between two blocks of a value written in groups.
bool is_group_separator(char32_t c) noexcept {
  return c == U' ' || c == U'.' || c == U'-' || c == U'\u00A0' || c == U'\u2011' || c == U'\u202F';
}

bool is_line_break(char32_t c) noexcept {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The end of the separator between two blocks that starts at `at`, or `at`
// when none starts there: one blank, dot or hyphen, or up to three blanks
// (justified text widens the blanks between the blocks).
std::size_t separator_end(std::u32string_view text, std::size_t at) {
  if (at >= text.size() || !is_group_separator(text[at])) return at;
  if (text[at] != U' ' && text[at] != U'\u00A0') return at + 1;
  std::size_t end = at;
  while (end < text.size() && end < at + 3 && (text[end] == U' ' || text[end] == U'\u00A0')) ++end;
  return end;
}

// Runs of word characters, [start, end).
struct Token {
  std::size_t start;
  std::size_t end;
};

std::vector<Token> word_tokens(std::u32string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!detail::is_word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && detail::is_word_char(text[j])) ++j;
    tokens.push_back({i, j});
    i = j;
  }
  return tokens;
}

bool all_of_range(std::u32string_view text, Token t, bool (*pred)(char32_t) noexcept) {
  for (std::size_t i = t.start; i < t.end; ++i)
    if (!pred(text[i])) return false;
  return true;
}

bool upper_or_digit(char32_t c) noexcept { return is_upper(c) || is_digit(c); }

// The last `count` words before `end` on the text (letters, digits and the
// characters . ' ’ / ° kept), lower-cased, with a colon or a comma after them
// dropped; nearest last.
std::vector<std::u32string> words_before(std::u32string_view text, std::size_t end, std::size_t count) {
  std::vector<std::u32string> words;
  const std::size_t floor = end > 100 ? end - 100 : 0;
  const auto part = [](char32_t c) {
    return detail::is_word_char(c) || c == U'.' || c == U'\'' || c == U'\u2019' || c == U'/' || c == U'°';
  };
  std::size_t i = end;
  while (words.size() < count && i > floor) {
    while (i > floor && !part(text[i - 1])) --i;
    std::size_t j = i;
    while (j > floor && part(text[j - 1])) --j;
    if (j == i) break;
    std::u32string word = text::to_lower(text.substr(j, i - j));
    // A word that hyphenation cut at the end of a line: "Im-⏎prese".
    std::size_t k = j;
    bool wrapped = false;
    while (k > floor && text::is_space(text[k - 1])) {
      --k;
      if (is_line_break(text[k])) wrapped = true;
    }
    if (wrapped && k > floor + 1 && text[k - 1] == U'-' && detail::is_word_char(text[k - 2])) {
      std::size_t h = k - 1;
      while (h > floor && detail::is_word_char(text[h - 1])) --h;
      word = text::to_lower(text.substr(h, k - 1 - h)) + word;
      j = h;
    }
    words.push_back(std::move(word));
    i = j;
  }
  std::reverse(words.begin(), words.end());
  return words;
}

bool one_of(std::u32string_view word, std::initializer_list<std::u32string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::u32string_view without_trailing_dots(std::u32string_view w) {
  while (!w.empty() && w.back() == U'.') w.remove_suffix(1);
  return w;
}

// Words after which a number is a reference: a number of a deed, a page, a
// protocol, a parcel.
bool announces_reference(std::u32string_view word) {
  return one_of(without_trailing_dots(word),
                {U"n", U"nr", U"num", U"numero", U"n°", U"prot", U"protocollo", U"rep", U"repertorio", U"racc",
                 U"raccolta", U"foglio", U"fg", U"particella", U"part", U"mappale", U"sub", U"art", U"articolo",
                 U"cap", U"pag", U"pagina", U"r.g", U"rg", U"reg", U"registro", U"cod", U"codice", U"pratica",
                 U"fattura", U"lotto", U"matricola", U"iscrizione", U"serie", U"vol", U"posizione", U"pos"});
}

// A value that goes on past `end` as a number does: "/2020", "-3", ",50".
bool continues_as_number(std::u32string_view text, std::size_t end) {
  return end + 1 < text.size() && std::u32string_view(U"/-.,").find(text[end]) != std::u32string_view::npos &&
         is_digit(text[end + 1]);
}

// A value that a number written just before it joins: "12/AB 12345", "3-".
bool follows_a_number(std::u32string_view text, std::size_t start) {
  return start >= 2 && std::u32string_view(U"/-.,").find(text[start - 1]) != std::u32string_view::npos &&
         is_digit(text[start - 2]);
}

// The piece with every run of white space that holds a line break read as one
// blank: the text of a finding that a line break splits.
std::u32string read_over_breaks(std::u32string_view piece) {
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
    if (has_break)
      out.push_back(U' ');
    else
      out.append(piece.substr(i, j - i));
    i = j;
  }
  return out;
}

Finding make_finding(std::string_view entity, std::u32string_view text, std::size_t start, std::size_t end,
                     double score) {
  return Finding(std::string(entity), start, end, read_over_breaks(text.substr(start, end - start)), score, "pattern");
}

}  // namespace

// ---- tax codes in groups ------------------------------------------------------

std::vector<Finding> GroupedTaxCodeDetector::detect(std::u32string_view text) const {
  std::vector<Finding> findings;
  const std::vector<Token> tokens = word_tokens(text);
  std::size_t next_free = 0;
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    if (tokens[t].start < next_free || !is_upper(text[tokens[t].start])) continue;
    std::size_t chars = 0;
    for (std::size_t u = t; u < tokens.size() && u < t + 10; ++u) {
      if (!all_of_range(text, tokens[u], upper_or_digit)) break;
      if (u > t && tokens[u].start != separator_end(text, tokens[u - 1].end)) break;
      chars += tokens[u].end - tokens[u].start;
      if (chars > 16) break;
      if (chars < 16 || u == t) continue;
      std::u32string compact;
      for (std::size_t k = t; k <= u; ++k) compact.append(text.substr(tokens[k].start, tokens[k].end - tokens[k].start));
      if (is_plausible_codice_fiscale(compact)) {
        findings.push_back(make_finding(ENTITY, text, tokens[t].start, tokens[u].end, SCORE));
        next_free = tokens[u].end;
      }
      break;
    }
  }
  return findings;
}

// ---- VAT numbers in groups ----------------------------------------------------

namespace {

// A word that announces a VAT number: "IVA", "P.IVA", "P. IVA", "C.F./P.IVA",
// "partita IVA", "I.V.A.", "VAT".
bool announces_vat(std::u32string_view word) {
  std::u32string_view w = word;
  while (!w.empty() && (w.back() == U':' || w.back() == U',')) w.remove_suffix(1);
  const std::u32string_view bare = without_trailing_dots(w);
  // A company's tax code and its number in the register of companies are
  // its VAT number: "codice fiscale e numero di iscrizione al Registro delle
  // Imprese 01234 567 897".
  if (one_of(bare, {U"iva", U"piva", U"p.iva", U"p.i", U"i.v.a", U"vat", U"p.iva/c.f", U"partita", U"fiscale",
                    U"imprese"}))
    return true;
  return bare.ends_with(U".iva") || bare.ends_with(U"/iva") || bare.ends_with(U"/piva") ||
         bare.ends_with(U"/p.iva");
}

bool is_digit_nx(char32_t c) noexcept { return is_digit(c); }

}  // namespace

std::vector<Finding> GroupedVatDetector::detect(std::u32string_view text) const {
  std::vector<Finding> findings;
  std::vector<Token> groups;  // runs of ASCII digits
  for (std::size_t i = 0; i < text.size();) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_digit(text[j])) ++j;
    groups.push_back({i, j});
    i = j;
  }
  std::size_t next_free = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::size_t start = groups[g].start;
    if (start < next_free) continue;
    // "IT" glued or set apart by one separator.
    std::size_t from = start;
    bool prefixed = false;
    if (start >= 2 && text[start - 2] == U'I' && text[start - 1] == U'T') {
      from = start - 2;
      prefixed = true;
    } else if (start >= 3 && is_group_separator(text[start - 1]) && text[start - 3] == U'I' && text[start - 2] == U'T') {
      from = start - 3;
      prefixed = true;
    }
    if (from > 0 && detail::is_word_char(text[from - 1])) continue;
    if (!prefixed && follows_a_number(text, start)) continue;
    if (prefixed && from >= 2 && is_group_separator(text[from - 1]) && is_digit(text[from - 2])) continue;
    std::size_t digits = 0;
    for (std::size_t u = g; u < groups.size() && u < g + 6; ++u) {
      if (u > g && (groups[u].start == groups[u - 1].end || groups[u].start != separator_end(text, groups[u - 1].end)))
        break;
      const std::size_t size = groups[u].end - groups[u].start;
      if (size < 2) break;
      digits += size;
      if (digits > 11) break;
      if (digits < 11 || u == g) continue;
      const std::size_t end = groups[u].end;
      if (end < text.size() && detail::is_word_char(text[end])) break;
      // More digits in groups after it make another number, unless they
      // begin a date or a quantity in words ("9 novembre 2020").
      if (end + 1 < text.size() && is_group_separator(text[end]) && is_digit(text[end + 1])) {
        std::size_t k = end + 1;
        while (k < text.size() && is_digit(text[k])) ++k;
        if (k < text.size() && text[k] == U' ') ++k;
        if (!(k < text.size() && text[k] >= U'a' && text[k] <= U'z')) break;
      }
      if (continues_as_number(text, end)) break;
      bool announced = prefixed;
      for (const std::u32string& w : words_before(text, from, 4)) announced = announced || announces_vat(w);
      if (!announced) break;
      std::u32string compact;
      for (std::size_t k = g; k <= u; ++k) compact.append(text.substr(groups[k].start, groups[k].end - groups[k].start));
      if (all_of_range(compact, {0, compact.size()}, is_digit_nx) && is_valid_partita_iva(compact)) {
        findings.push_back(make_finding(ENTITY, text, from, end, SCORE));
        next_free = end;
      }
      break;
    }
  }
  return findings;
}

// ---- number plates -------------------------------------------------------------

bool is_plate_letter(char32_t c) noexcept { return is_upper(c) && c != U'I' && c != U'O' && c != U'Q' && c != U'U'; }

bool is_valid_car_plate(std::u32string_view value) {
  std::u32string compact;
  for (char32_t c : value)
    if (!text::is_space(c)) compact.push_back(c);
  if (compact.size() != 7) return false;
  for (std::size_t i : {0, 1, 5, 6})
    if (!is_plate_letter(compact[i])) return false;
  return is_digit(compact[2]) && is_digit(compact[3]) && is_digit(compact[4]);
}

namespace detail {

bool is_province_code(std::u32string_view code) {
  // The codes of the provinces on the plates issued until 1994, those
  // created since, and "RM", which transcriptions write for "ROMA".
  static constexpr std::u32string_view CODES[] = {
      U"AG", U"AL", U"AN", U"AO", U"AP", U"AQ", U"AR", U"AT", U"AV", U"BA", U"BG", U"BI", U"BL", U"BN", U"BO",
      U"BR", U"BS", U"BT", U"BZ", U"CA", U"CB", U"CE", U"CH", U"CI", U"CL", U"CN", U"CO", U"CR", U"CS", U"CT",
      U"CZ", U"EN", U"FC", U"FE", U"FG", U"FI", U"FM", U"FO", U"FR", U"GE", U"GO", U"GR", U"IM", U"IS", U"KR",
      U"LC", U"LE", U"LI", U"LO", U"LT", U"LU", U"MB", U"MC", U"ME", U"MI", U"MN", U"MO", U"MS", U"MT", U"NA",
      U"NO", U"NU", U"OG", U"OR", U"OT", U"PA", U"PC", U"PD", U"PE", U"PG", U"PI", U"PN", U"PO", U"PR", U"PS",
      U"PT", U"PU", U"PV", U"PZ", U"RA", U"RC", U"RE", U"RG", U"RI", U"RN", U"RO", U"SA", U"SI", U"SO", U"SP",
      U"RM", U"SR", U"SS", U"SU", U"SV", U"TA", U"TE", U"TN", U"TO", U"TP", U"TR", U"TS", U"TV", U"UD", U"VA",
      U"VB",
      U"VC", U"VE", U"VI", U"VR", U"VS", U"VT", U"VV", U"ROMA"};
  return std::find(std::begin(CODES), std::end(CODES), code) != std::end(CODES);
}

}  // namespace detail

namespace {

// Words that announce a number plate.
bool announces_plate(std::u32string_view word) {
  const std::u32string_view w = without_trailing_dots(word);
  return one_of(w, {U"targa", U"targhe", U"targato", U"targata", U"targati", U"targate", U"tg", U"contrassegno",
                    U"targhino", U"immatricolato", U"immatricolata", U"immatricolazione"});
}

bool plate_announced(std::u32string_view text, std::size_t start) {
  std::vector<std::u32string> before = words_before(text, start, 3);
  // "targa n." and "targa:": the number word is no plate of its own.
  for (const std::u32string& w : before)
    if (announces_plate(w)) return true;
  return false;
}

// Two capitals that open a motorcycle plate but are more often the
// abbreviation of something else before a number.
bool abbreviation_before_number(std::u32string_view letters) {
  return one_of(letters, {U"RG", U"PG", U"NR", U"GU", U"CC", U"CP", U"SS", U"SP", U"SR", U"FG", U"MQ", U"KW",
                          U"CV", U"HP"});
}

bool moped_char(char32_t c) noexcept {
  return (c >= U'2' && c <= U'9') || (is_upper(c) && std::u32string_view(U"AEIOUQ").find(c) == std::u32string_view::npos);
}

struct PlateShape {
  PatternPtr pattern;
  bool needs_announcement;
};

const std::vector<PlateShape>& plate_shapes() {
  static const std::vector<PlateShape> shapes = {
      // Motorcycles since 1999: "AB 12345".
      {compile_pattern(U"\\b[A-Z]{2}[ \\x{A0}]?\\d{5}\\b"), false},
      // Mopeds since 2006: "X2B 3CD", "X22/222".
      {compile_pattern(U"\\bX[2-9B-DF-HJ-NPR-TV-Z]{2}[ /\\x{A0}]?[2-9B-DF-HJ-NPR-TV-Z]{3}\\b"), false},
      // Provincial plates with a letter in the serial: "MI 1A2345", "ROMA A12345".
      {compile_pattern(U"\\b(?:ROMA|[A-Z]{2})[ \\x{A0}]?(?:[A-Z]\\d{5}|\\d[A-Z]\\d{4}|\\d{2}[A-Z]\\d{3}|\\d{5}[A-Z])\\b"),
       false},
      // Provincial plates of five or six digits: "ROMA 70342", "NA 572642".
      {compile_pattern(U"\\b(?:ROMA|[A-Z]{2})[ \\x{A0}]?[1-9]\\d{4,5}\\b"), false},
      // Announced only: provincial plates of fewer digits ("TO 4567") and
      // the five characters of the old moped tags ("27/8YG").
      {compile_pattern(U"\\b(?:ROMA|[A-Z]{2})[ \\x{A0}]?\\d{2,6}\\b"), true},
      {compile_pattern(U"\\b[0-9A-Z]{2}/?[0-9A-Z]{3}\\b"), true},
  };
  return shapes;
}

bool plausible_plate(std::size_t shape, std::u32string_view text, std::size_t start, std::size_t end) {
  const std::u32string_view m = text.substr(start, end - start);
  std::u32string compact;
  for (char32_t c : m)
    if (!text::is_space(c) && c != U'/') compact.push_back(c);
  switch (shape) {
    case 0:
      return is_plate_letter(compact[0]) && is_plate_letter(compact[1]) &&
             !abbreviation_before_number(compact.substr(0, 2));
    case 1:
      // No vowel: no word begins with X and five consonants.
      return std::all_of(compact.begin() + 1, compact.end(), moped_char);
    case 2:
    case 3:
    case 4: {
      if (shape == 3 && abbreviation_before_number(compact.substr(0, 2))) return false;
      std::size_t code = 0;
      while (code < compact.size() && is_upper(compact[code]) && code < 4) ++code;
      if (code == 3) code = 2;  // "MIA12345": "MI" and the serial "A12345"
      const std::u32string_view province = std::u32string_view(compact).substr(0, code == 4 ? 4 : 2);
      return detail::is_province_code(province);
    }
    default: {
      const bool digit = std::any_of(compact.begin(), compact.end(), is_digit);
      const bool letter = std::any_of(compact.begin(), compact.end(), is_upper);
      return compact.size() == 5 && digit && letter;
    }
  }
}

}  // namespace

std::vector<Finding> PlateDetector::detect(std::u32string_view text) const {
  std::vector<Finding> findings;
  const auto& shapes = plate_shapes();
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    for (const Match& m : shapes[s].pattern->find_all(text)) {
      if (continues_as_number(text, m.end) || follows_a_number(text, m.start)) continue;
      if (m.end + 1 < text.size() && is_group_separator(text[m.end]) && is_digit(text[m.end + 1])) continue;
      if (!plausible_plate(s, text, m.start, m.end)) continue;
      const bool announced = plate_announced(text, m.start);
      if (shapes[s].needs_announcement && !announced) continue;
      if (!announced) {
        const std::vector<std::u32string> before = words_before(text, m.start, 1);
        if (!before.empty() && announces_reference(before.back())) continue;
      }
      const bool taken = std::any_of(findings.begin(), findings.end(), [&](const Finding& f) {
        return f.start() < m.end && m.start < f.end();
      });
      if (!taken) findings.push_back(make_finding(ENTITY, text, m.start, m.end, SCORE));
    }
  }
  std::sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) { return a.start() < b.start(); });
  return findings;
}

// ---- IPv6 addresses -------------------------------------------------------------

bool is_valid_ipv6(std::u32string_view value) {
  if (value.size() < 2 || value.size() > 39) return false;
  std::string ascii;
  std::size_t colons = 0, groups = 0;
  bool in_group = false;
  for (char32_t c : value) {
    const bool hex = is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
    if (!hex && c != U':') return false;
    if (c == U':') {
      ++colons;
      in_group = false;
    } else if (!in_group) {
      ++groups;
      in_group = true;
    }
    ascii.push_back(static_cast<char>(c));
  }
  if (colons < 2 || groups < 2 || (groups < 3 && ascii.find("::") == std::string::npos)) return false;
  unsigned char address[16];
  return inet_pton(AF_INET6, ascii.c_str(), address) == 1;
}

std::vector<Finding> Ipv6Detector::detect(std::u32string_view text) const {
  static const PatternPtr candidate =
      compile_pattern(U"(?<![\\p{L}\\p{N}_:.])[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7}(?![\\p{L}\\p{N}_:])");
  std::vector<Finding> findings;
  for (const Match& m : candidate->find_all(text)) {
    std::u32string_view value = text.substr(m.start, m.end - m.start);
    // A colon that ends a sentence is no part of the address.
    std::size_t end = m.end;
    while (value.size() > 2 && value.back() == U':' && value[value.size() - 2] != U':') {
      value.remove_suffix(1);
      --end;
    }
    // At least one group with a letter or of three digits or more: "10:30:00" is a time.
    bool strong = false;
    std::size_t run = 0;
    for (char32_t c : value) {
      if (c == U':') {
        run = 0;
        continue;
      }
      ++run;
      strong = strong || run >= 3 || !is_digit(c);
    }
    if (strong && is_valid_ipv6(value)) findings.push_back(make_finding(ENTITY, text, m.start, end, SCORE));
  }
  return findings;
}

// ---- identity documents ----------------------------------------------------------

namespace {

const Pattern& document_words() {
  // Apostrophes typed or curly, "identità" with the accent or with an
  // apostrophe for it.
  static const PatternPtr words = compile_pattern(
      U"\\b(?:carta\\s+(?:d\\s*['\\x{2019}`]\\s*|di\\s+)?identit(?:à|a\\s*['\\x{2019}`]|a\\b)"
      U"(?:\\s+elettronica|\\s+cartacea)?"
      U"|documento\\s+(?:d\\s*['\\x{2019}`]\\s*|di\\s+)(?:identit(?:à|a\\s*['\\x{2019}`]|a\\b)|riconoscimento)"
      U"|passaporto|patente(?:\\s+di\\s+guida)?)",
      {.case_insensitive = true});
  return *words;
}

// "C.I.", "C.I.E.", "CI", "CIE": in capitals only, since "ci" is also a
// pronoun.
const Pattern& document_abbreviations() {
  static const PatternPtr words = compile_pattern(U"(?<![\\p{L}\\p{N}_.])(?:C\\.\\s?I\\.(?:\\s?E\\.)?|CIE|CI)(?![\\p{L}\\p{N}_])");
  return *words;
}

// The numbers of the documents: two letters and seven digits (paper cards,
// passports: "AA 1234567", "YA1234567"), the electronic card ("CA00000AA"),
// also in groups ("CA 00000 AA"), the licences ("MI1234567A", "U1A12345B")
// and the other mixtures of
// capitals and digits of seven to twelve characters with four digits or
// more.
const Pattern& document_number() {
  static const PatternPtr number = compile_pattern(
      U"(?<![\\p{L}\\p{N}_])(?:[A-Z]{2}[ \\x{A0}]\\d{5}[ \\x{A0}][A-Z]{2}|[A-Z]{1,2}[ \\x{A0}]?\\d{6,8}(?:[A-Z]{1,2})?"
      U"|(?=[A-Z0-9]*\\d(?:[A-Z]*\\d){3})(?=[A-Z0-9]*[A-Z])[A-Z0-9]{7,12})(?![\\p{L}\\p{N}_])");
  return *number;
}

const Pattern& number_word() {
  static const PatternPtr word =
      compile_pattern(U"^[\\s:]*(?:numero|num\\.|nr\\.?|n\\s*[.°º]|no\\.)[\\s:]*", {.case_insensitive = true});
  return *word;
}

// Words that open another value or another document: the search for the
// number of the document before stops there.
bool closes_document(std::u32string_view word) {
  const std::u32string_view w = without_trailing_dots(word);
  return one_of(w, {U"codice", U"c.f", U"cf", U"tessera", U"targa", U"targata", U"targato", U"tel", U"telefono",
                    U"cell", U"iban", U"conto", U"p.iva", U"iva", U"pec", U"e-mail", U"email", U"residente",
                    U"domiciliato", U"domiciliata", U"nato", U"nata"});
}

}  // namespace

std::vector<Finding> IdentityDocumentDetector::detect(std::u32string_view text) const {
  std::vector<Finding> findings;
  // Where each announcing word ends, and whether it needs a number word
  // after it ("CI" and "CIE" without dots do).
  struct Anchor {
    std::size_t start, end;
    bool needs_number_word;
  };
  std::vector<Anchor> anchors;
  for (const Match& m : document_words().find_all(text)) anchors.push_back({m.start, m.end, false});
  for (const Match& m : document_abbreviations().find_all(text))
    anchors.push_back({m.start, m.end, text[m.start + 1] != U'.'});
  std::sort(anchors.begin(), anchors.end(), [](const Anchor& a, const Anchor& b) { return a.start < b.start; });
  constexpr std::size_t WINDOW = 90;
  std::size_t next_free = 0;
  for (std::size_t a = 0; a < anchors.size(); ++a) {
    const std::size_t from = std::max(anchors[a].end, next_free);
    std::size_t to = std::min(text.size(), anchors[a].end + WINDOW);
    if (a + 1 < anchors.size() && anchors[a + 1].start >= anchors[a].end) to = std::min(to, anchors[a + 1].start);
    if (from >= to) continue;
    // The window ends at a semicolon.
    std::u32string_view window = text.substr(from, to - from);
    if (const std::size_t semi = window.find(U';'); semi != std::u32string_view::npos) window = window.substr(0, semi);
    // A word that opens another value before the number ends the search.
    const auto closed_before = [&](std::size_t at) {
      for (std::size_t i = 0; i < at;) {
        while (i < at && !detail::is_word_char(window[i])) ++i;
        std::size_t j = i;
        while (j < at && (detail::is_word_char(window[j]) || window[j] == U'.' || window[j] == U'-')) ++j;
        if (j > i && closes_document(text::to_lower(window.substr(i, j - i)))) return true;
        i = j;
      }
      return false;
    };
    const std::optional<Match> number_at = number_word().search(window);
    const bool numbered = number_at.has_value();
    if (anchors[a].needs_number_word && !numbered) continue;
    std::optional<Match> hit;
    for (const Match& candidate : document_number().find_all(window)) {
      if (continues_as_number(window, candidate.end)) continue;
      hit = candidate;
      break;
    }
    // A number of digits alone, right after the number word: "carta
    // d'identità n. 12345678".
    if (!hit && numbered) {
      std::size_t i = number_at->end;
      std::size_t j = i;
      while (j < window.size() && is_digit(window[j])) ++j;
      if (j - i >= 6 && j - i <= 10 && !continues_as_number(window, j) &&
          (j == window.size() || !detail::is_word_char(window[j])))
        hit = Match{i, j, {}};
    }
    if (!hit || closed_before(hit->start)) continue;
    const std::size_t start = from + hit->start, end = from + hit->end;
    findings.push_back(make_finding(ENTITY, text, start, end, SCORE));
    next_free = end;
  }
  return findings;
}

}  // namespace velatro
