#include "velatro/page_search.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "velatro/text.hpp"

namespace velatro {

namespace {

// Two codes as one key, for indexes of where each pair of codes stands.
std::uint64_t pair_key(int a, int b) { return (std::uint64_t(std::uint32_t(a)) << 32) | std::uint32_t(b); }

}  // namespace

namespace detail {

namespace {

int canon_of(int c) noexcept {
  if (c >= 0xFF01 && c <= 0xFF5E) c = c - 0xFF01 + 0x21;  // full-width ASCII forms
  if (c == 0xA0 || c == 0x2028 || c == 0x2029) return ' ';
  if (c == '\r' || c == '\n' || c == '\t') return ' ';
  return fz_toupper(c);
}

// The canonical forms of the first code points, read from MuPDF once: its
// case table is searched anew at every call, and every character of every
// page and needle comes here.
constexpr int CANON_TABLE_SIZE = 0x800;

}  // namespace

int search_canon(int c) noexcept {
  static const std::array<int, CANON_TABLE_SIZE> table = [] {
    std::array<int, CANON_TABLE_SIZE> t{};
    for (int i = 0; i < CANON_TABLE_SIZE; ++i) t[std::size_t(i)] = canon_of(i);
    return t;
  }();
  if (c >= 0 && c < CANON_TABLE_SIZE) return table[std::size_t(c)];
  return canon_of(c);
}

bool is_word_char(char32_t c) noexcept {
  if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
  if (c > 0x10FFFF) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::uint8_t letter_case(char32_t c) noexcept {
  if (c < 0x80) {
    if (c >= U'a' && c <= U'z') return LOWER_CASE;
    if (c >= U'A' && c <= U'Z') return UPPER_CASE;
    return NO_CASE;
  }
  if (c > 0x10FFFF) return NO_CASE;
  const UChar32 u = static_cast<UChar32>(c);
  if (u_isULowercase(u)) return LOWER_CASE;
  if (u_isUUppercase(u) || u_istitle(u)) return UPPER_CASE;
  return NO_CASE;
}

SolidText SolidText::of(std::u32string_view text) {
  SolidText out;
  for (char32_t c : text) out.push(search_canon(static_cast<int>(c)), is_word_char(c), c);
  out.index();
  return out;
}

void SolidText::push(int code, bool word, char32_t original) {
  if (code != ' ' && !text::is_space(static_cast<char32_t>(code))) {
    codes_.push_back(code);
    cases_.push_back(letter_case(original));
    at_.push_back(word_.size());
  }
  word_.push_back(word);
}

std::size_t SolidText::bucket(int a, int b) const noexcept {
  return std::size_t((pair_key(a, b) * 0x9E3779B97F4A7C15ull) >> 40) & mask_;
}

void SolidText::index() {
  indexed_ = false;
  if (codes_.size() < 2 || codes_.size() > UINT32_MAX) return;
  // A counting sort into buckets: linear, where sorting the pairs cost a
  // long text (the whole output, for the check) more than reading it.
  constexpr std::size_t MAX_BUCKETS = std::size_t(1) << 16;
  const std::size_t n = codes_.size() - 1;
  mask_ = std::min(std::bit_ceil(n), MAX_BUCKETS) - 1;
  starts_.assign(mask_ + 2, 0);
  for (std::size_t i = 0; i < n; ++i) ++starts_[bucket(codes_[i], codes_[i + 1]) + 1];
  for (std::size_t b = 0; b <= mask_; ++b) starts_[b + 1] += starts_[b];
  positions_.resize(n);
  std::vector<std::uint32_t> next(starts_.begin(), starts_.end() - 1);
  for (std::size_t i = 0; i < n; ++i) positions_[next[bucket(codes_[i], codes_[i + 1])]++] = std::uint32_t(i);
  indexed_ = true;
}

SolidNeedle::SolidNeedle(std::u32string_view needle) : text(needle) {
  bool pending = false;
  bool after_word_char = false;
  char32_t first = 0, last = 0;
  for (char32_t c : needle) {
    if (c == 0) break;
    const int code = search_canon(static_cast<int>(c));
    if (code == ' ' || text::is_space(c)) {
      pending = !codes.empty();
      after_word_char = false;
      continue;
    }
    if (codes.empty()) first = c;
    last = c;
    codes.push_back(code);
    spaced.push_back(pending);
    cases.push_back(letter_case(c));
    word_start.push_back(!after_word_char && is_word_char(c));
    after_word_char = is_word_char(c);
    pending = false;
  }
  bounded_before = !codes.empty() && is_word_char(first);
  bounded_after = !codes.empty() && is_word_char(last);
}

std::vector<std::pair<std::size_t, std::size_t>> SolidText::find(std::u32string_view needle, Matching matching) const {
  return find(SolidNeedle(needle), matching);
}

std::vector<std::pair<std::size_t, std::size_t>> SolidText::find(const SolidNeedle& needle, Matching matching) const {
  std::vector<std::pair<std::size_t, std::size_t>> hits;
  each_hit(needle, matching, [&](std::size_t begin, std::size_t end) {
    hits.emplace_back(begin, end);
    return true;
  });
  return hits;
}

bool SolidText::contains(const SolidNeedle& needle, Matching matching) const {
  bool found = false;
  each_hit(needle, matching, [&](std::size_t, std::size_t) {
    found = true;
    return false;
  });
  return found;
}

// Hands each hit [first, last + 1) of the full text to `take`, left to
// right and never overlapping, while `take` returns true.
template <class Take>
void SolidText::each_hit(const SolidNeedle& needle, Matching matching, Take&& take) const {
  const std::vector<int>& codes = needle.codes;
  const std::size_t m = codes.size();
  if (m == 0 || m > codes_.size()) return;
  const bool whole_words = matching != Matching::compact;
  const bool bounded_before = whole_words && needle.bounded_before;
  const bool bounded_after = whole_words && needle.bounded_after;
  // Whether the letters at `i` are written in one of the forms a name
  // takes: as in the needle, all in capitals, or each word with a capital
  // and then small letters. A character without case fits every form.
  const auto written_as_a_name = [&](std::size_t i) {
    bool as_given = true, capitals = true, initials = true;
    for (std::size_t k = 0; k < m && (as_given || capitals || initials); ++k) {
      const std::uint8_t want = needle.cases[k];
      if (want == NO_CASE) continue;
      const std::uint8_t got = cases_[i + k];
      as_given = as_given && got == want;
      capitals = capitals && got == UPPER_CASE;
      initials = initials && got == (needle.word_start[k] ? UPPER_CASE : LOWER_CASE);
    }
    return as_given || capitals || initials;
  };
  // A hit at `i`, or none: the needle's codes, its white space where the
  // rule asks for it, the word boundaries and the letter case.
  const auto hit_at = [&](std::size_t i) {
    if (!std::equal(codes.begin() + 1, codes.end(), codes_.begin() + std::ptrdiff_t(i + 1))) return false;
    if (whole_words) {
      // White space in the needle matches white space (line breaks too) in
      // the text, and only there.
      for (std::size_t k = 1; k < m; ++k)
        if ((at_[i + k] > at_[i + k - 1] + 1) != needle.spaced[k]) return false;
    }
    const std::size_t begin = at_[i];
    const std::size_t end = at_[i + m - 1] + 1;
    if (bounded_before && begin > 0 && word_[begin - 1]) return false;
    if (bounded_after && end < word_.size() && word_[end]) return false;
    if (matching == Matching::words && !written_as_a_name(i)) return false;
    return true;
  };
  const auto emit = [&](std::size_t i) { return take(at_[i], at_[i + m - 1] + 1); };
  if (m >= 2 && indexed_) {
    // Only where the needle's first two codes stand; left to right, a hit
    // never overlapping the one before.
    const std::size_t b = bucket(codes[0], codes[1]);
    std::size_t free_from = 0;
    for (std::uint32_t k = starts_[b]; k < starts_[b + 1]; ++k) {
      const std::size_t i = positions_[k];
      if (i < free_from || i + m > codes_.size() || codes_[i] != codes[0]) continue;
      if (hit_at(i)) {
        if (!emit(i)) return;
        free_from = i + m;
      }
    }
    return;
  }
  std::size_t i = 0;
  while (i + m <= codes_.size()) {
    const auto it = std::find(codes_.begin() + std::ptrdiff_t(i), codes_.end() - std::ptrdiff_t(m - 1), codes[0]);
    if (it == codes_.end() - std::ptrdiff_t(m - 1)) break;
    i = std::size_t(it - codes_.begin());
    if (hit_at(i)) {
      if (!emit(i)) return;
      i += m;
    } else {
      ++i;
    }
  }
}

}  // namespace detail

namespace {

constexpr int SPACE = ' ';
constexpr int REPLACEMENT = 0xFFFD;

// MuPDF joins the hit characters of one line into one quad when the next
// character starts where the last one ended, within these fractions of the
// character's size along and across the line (fz_search_stext_page).
constexpr float HIT_HFUZZ = 0.2f;
constexpr float HIT_VFUZZ = 0.1f;

float hdist(const fz_point& dir, const fz_point& a, const fz_point& b) {
  const float dx = b.x - a.x;
  const float dy = b.y - a.y;
  return std::fabs(dx * dir.x + dy * dir.y);
}

float vdist(const fz_point& dir, const fz_point& a, const fz_point& b) {
  const float dx = b.x - a.x;
  const float dy = b.y - a.y;
  return std::fabs(dx * dir.y + dy * dir.x);
}

// Adds one hit character the way MuPDF does: a character that starts a hit
// always opens a new quad; any other one extends the last quad when it
// continues it, and opens a new one otherwise.
void add_hit_char(std::vector<fz_quad>& quads, const fz_stext_line* line, const fz_stext_char* ch, bool is_at_start) {
  const float vfuzz = ch->size * HIT_VFUZZ;
  const float hfuzz = ch->size * HIT_HFUZZ;
  if (!quads.empty() && !is_at_start) {
    fz_quad& end = quads.back();
    if (hdist(line->dir, end.lr, ch->quad.ll) < hfuzz && vdist(line->dir, end.lr, ch->quad.ll) < vfuzz &&
        hdist(line->dir, end.ur, ch->quad.ul) < hfuzz && vdist(line->dir, end.ur, ch->quad.ul) < vfuzz) {
      end.ur = ch->quad.ur;
      end.lr = ch->quad.lr;
      return;
    }
  }
  quads.push_back(ch->quad);
}

// The needle as MuPDF sees it: the UTF-8 string that is handed over (cut at
// the first U+0000, as a C string is), and its canonical codes with runs of
// white space collapsed.
struct Needle {
  std::string utf8;
  std::vector<int> codes;
};

Needle needle_from(std::u32string_view text) {
  Needle n;
  char buf[FZ_UTFMAX];
  for (char32_t c : text) {
    if (c == 0) break;
    n.utf8.append(buf, std::size_t(fz_runetochar(buf, int(c))));
  }
  const char* p = n.utf8.c_str();
  while (*p) {
    int rune = 0;
    p += fz_chartorune(&rune, p);
    const int code = detail::search_canon(rune);
    if (code == SPACE && !n.codes.empty() && n.codes.back() == SPACE) continue;
    n.codes.push_back(code);
  }
  return n;
}

}  // namespace

PageSearch::PageSearch(fz_context* ctx, fz_stext_page* stext) : ctx_(ctx), stext_(stext) {
  // The units follow MuPDF's haystack (fz_new_buffer_from_stext_page):
  // the characters of each line, a line break after each line and one more
  // after each block. The haystack is a C string: a U+0000 character ends it.
  bool ended = false;
  for (const fz_stext_line* line : mupdf::reading_order(stext)) {
    if (ended) break;
    if (!line) {
      units_.push_back({SPACE, nullptr, nullptr});
      solid_.push(SPACE, false, U' ');
      continue;
    }
    for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
      char buf[FZ_UTFMAX];
      const int written = fz_runetochar(buf, ch->c);
      int rune = 0;
      const int read = fz_chartorune(&rune, buf);
      if (read != written) exotic_ = true;  // MuPDF would read this page out of step
      if (rune == 0) {
        ended = true;
        break;
      }
      units_.push_back({detail::search_canon(rune), ch, line});
      solid_.push(units_.back().code, detail::is_word_char(static_cast<char32_t>(rune)), static_cast<char32_t>(rune));
    }
    if (!ended) {
      units_.push_back({SPACE, nullptr, line});
      solid_.push(SPACE, false, U' ');
    }
  }
  for (std::size_t i = 0; i < units_.size(); ++i) {
    if (units_[i].code == SPACE && !codes_.empty() && codes_.back() == SPACE) continue;
    codes_.push_back(units_[i].code);
    first_unit_.push_back(int(i));
  }
  for (std::size_t i = 0; i + 1 < codes_.size(); ++i) pairs_.emplace_back(pair_key(codes_[i], codes_[i + 1]), int(i));
  std::sort(pairs_.begin(), pairs_.end());
  solid_.index();
}

std::vector<Rect> PageSearch::find(std::u32string_view text, Matching matching) const {
  if (matching == Matching::mupdf || exotic_) return find_mupdf(text);
  return rects_of(solid_.find(text, matching));
}

std::vector<Rect> PageSearch::find(const detail::SolidNeedle& needle, Matching matching) const {
  if (matching == Matching::mupdf || exotic_) return find_mupdf(needle.text);
  return rects_of(solid_.find(needle, matching));
}

std::vector<Rect> PageSearch::rects_of(const std::vector<std::pair<std::size_t, std::size_t>>& hits) const {
  std::vector<fz_quad> quads;
  for (const auto& [begin, end] : hits) {
    for (std::size_t u = begin; u < end; ++u) {
      const Unit& unit = units_[u];
      if (unit.ch) add_hit_char(quads, unit.line, unit.ch, u == begin);
    }
  }
  std::vector<Rect> out;
  out.reserve(quads.size());
  for (const fz_quad& q : quads) out.push_back(mupdf::rect_from_quad(q));
  return out;
}

std::vector<Rect> PageSearch::find_mupdf(std::u32string_view text) const {
  const Needle needle = needle_from(text);
  const std::vector<int>& n = needle.codes;
  if (n.empty()) return {};
  if (exotic_ || n.front() == REPLACEMENT) return mupdf::search_stext(ctx_, stext_, needle.utf8);

  const int k = int(n.size());
  const int size = int(codes_.size());
  const int units = int(units_.size());
  std::vector<fz_quad> quads;
  // MuPDF goes on searching from the first character at or after the end of
  // the previous hit; a hit may start anywhere from there on, also inside a
  // run of white space when the needle starts with white space.
  int resume = 0;
  auto take_once = [&](int i) {
    // MuPDF compares past the end of its text when a hit would end exactly
    // there; that never yields a hit in practice, so none is taken.
    if (i + k >= size || !std::equal(n.begin(), n.end(), codes_.begin() + i)) return false;
    int begin = first_unit_[std::size_t(i)];
    if (begin < resume) {
      const int run_end = first_unit_[std::size_t(i + 1)];
      if (codes_[std::size_t(i)] != SPACE || resume >= run_end) return false;
      begin = resume;  // the rest of a run of white space still matches
    }
    const int last = i + k - 1;
    // A hit ends after its last character; when that is white space, after
    // the first unit of its run.
    const int end = (last == i ? begin : first_unit_[std::size_t(last)]) + 1;
    for (int u = begin; u < end; ++u) {
      const Unit& unit = units_[std::size_t(u)];
      if (unit.ch) add_hit_char(quads, unit.line, unit.ch, u == begin);
    }
    resume = end;
    while (resume < units && !units_[std::size_t(resume)].ch) ++resume;
    return true;
  };
  // A needle that is only white space can hit one run several times.
  auto take = [&](int i) {
    while (take_once(i) && k == 1 && n[0] == SPACE) {
    }
  };
  if (k == 1) {
    for (int i = 0; i < size && resume < units; ++i)
      if (codes_[std::size_t(i)] == n[0]) take(i);
  } else {
    const std::uint64_t key = pair_key(n[0], n[1]);
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), std::make_pair(key, 0));
    for (; it != pairs_.end() && it->first == key && resume < units; ++it) take(it->second);
  }

  std::vector<Rect> out;
  out.reserve(quads.size());
  for (const fz_quad& q : quads) out.push_back(mupdf::rect_from_quad(q));
  return out;
}

std::vector<std::vector<Rect>> PageSearch::find_all(const std::vector<std::u32string>& needles) const {
  std::vector<std::vector<Rect>> out;
  out.reserve(needles.size());
  for (const std::u32string& needle : needles) out.push_back(find(needle));
  return out;
}

std::vector<std::vector<Rect>> PageSearch::find_all(const std::vector<std::u32string>& needles,
                                                    const std::vector<Matching>& matchings) const {
  std::vector<std::vector<Rect>> out;
  out.reserve(needles.size());
  for (std::size_t i = 0; i < needles.size(); ++i)
    out.push_back(find(needles[i], i < matchings.size() ? matchings[i] : Matching::mupdf));
  return out;
}

}  // namespace velatro
