// Finds strings on one page's structured text with MuPDF's own matching rule,
// for many strings at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "velatro/mupdf.hpp"
#include "velatro/rect.hpp"

namespace velatro {

// How a string is looked for on a page. The whole-word and compact rules are
// the one definition of where a found value occurs: the redaction pass marks
// what they find, and the check of the output reads with them.
enum class Matching {
  // MuPDF's own page search: case-insensitive, any run of white space
  // matching any run, hits anywhere, inside words too.
  mupdf,
  // A name: whole words (when the string begins (ends) with a letter or a
  // digit, the character before (after) the hit is not one), white space
  // where the string has it, and written in one of the forms a name takes:
  // as given, in capitals, or with initial capitals ("Rossi", "ROSSI" for
  // "Rossi"; never "rossi", a common word).
  words,
  // Whole words as above, without regard to letter case: the user's own
  // terms.
  words_any_case,
  // A code or a number: its characters in sequence wherever they stand,
  // inside a longer word too ("1.1.0.0" in "v1.1.0.0"), without regard to
  // case, with white space ignored on both sides, so that "IT60 X054..."
  // also finds "IT60X054..." and a copy wrapped anywhere.
  compact,
};

namespace detail {

// A string made ready for the whole-word rules once, to be looked for on
// many pages: its characters other than white space in canonical form, for
// each whether white space stands before it, its letter case as written and
// whether it begins a word, and whether a hit must not continue a word on
// either side.
struct SolidNeedle {
  explicit SolidNeedle(std::u32string_view needle);

  std::u32string text;  // as given
  std::vector<int> codes;
  std::vector<bool> spaced;
  std::vector<std::uint8_t> cases;  // LetterCase of each character as written
  std::vector<bool> word_start;     // a letter or digit that no letter or digit precedes
  bool bounded_before = false;
  bool bounded_after = false;
};

// The case of a character: none (no letter, or a letter without case),
// lower, or upper (title-case letters included).
enum LetterCase : std::uint8_t { NO_CASE = 0, LOWER_CASE = 1, UPPER_CASE = 2 };
std::uint8_t letter_case(char32_t c) noexcept;

// The characters of a text that are not white space, in canonical form, for
// the whole-word matching rules.
class SolidText {
 public:
  // A whole text pushed and indexed.
  static SolidText of(std::u32string_view text);

  // Appends one character of the full text: its canonical code (' ' for
  // white space and line breaks), whether it is a letter or a digit, and
  // the character itself (for its letter case).
  void push(int code, bool word, char32_t original);
  // Indexes the text for find(); called once after the last push(). Without
  // it find() reads the whole text for every needle.
  void index();
  // Ranges [first, last + 1) of the full text, first and last being the
  // hit's outer characters, left to right and never overlapping.
  std::vector<std::pair<std::size_t, std::size_t>> find(std::u32string_view needle, Matching matching) const;
  std::vector<std::pair<std::size_t, std::size_t>> find(const SolidNeedle& needle, Matching matching) const;
  // Whether find() would give any hit.
  bool contains(const SolidNeedle& needle, Matching matching) const;

 private:
  template <class Take>
  void each_hit(const SolidNeedle& needle, Matching matching, Take&& take) const;

  std::vector<int> codes_;         // canonical codes of the characters that are not white space
  std::vector<std::uint8_t> cases_;  // letter case of each of them
  std::vector<std::size_t> at_;    // position of each of them in the full text
  std::vector<bool> word_;         // for every character of the full text
  // The positions of codes_ grouped by a hash of the code there and the
  // next one, each group in ascending order: a needle is compared only where
  // its own first two codes may stand.
  std::size_t bucket(int a, int b) const noexcept;
  bool indexed_ = false;
  std::size_t mask_ = 0;                  // bucket count minus one
  std::vector<std::uint32_t> starts_;     // first position of each bucket, then the end
  std::vector<std::uint32_t> positions_;  // positions grouped by bucket
};

// A letter or a digit (general categories L and N).
bool is_word_char(char32_t c) noexcept;

}  // namespace detail

// An index over one structured-text page that answers MuPDF's page search
// (fz_search_stext_page) without rescanning the page for every string:
// the same hits, the same rectangles (one per run of hit characters on one
// line), in the same order, and no cap on their number.
//
// MuPDF's rule, which this reproduces: the page text is read as its lines
// (in mupdf::reading_order), each followed by a line break, and each block followed
// by one more; a character and a needle character match when they are equal
// after mapping
// full-width ASCII forms to ASCII and both to upper case (fz_toupper); white
// space (blank, tab, CR, LF, no-break space, U+2028, U+2029, and so the line
// and block breaks) matches as runs: any run in the needle matches any run in
// the text. Occurrences are taken left to right without overlapping.
// A needle ending in white space whose hit would end with the page's text
// makes MuPDF read past the end of its buffer; no such hit is reported.
// Needles that MuPDF could match from the middle of a multi-byte character
// (those starting with U+FFFD), and pages whose characters MuPDF cannot
// encode losslessly, are handed to MuPDF's own search.
//
// Borrows the structured-text page, which must stay alive and unchanged.
// Immutable after construction; used by the thread that owns the page.
class PageSearch {
 public:
  PageSearch(fz_context* ctx, fz_stext_page* stext);

  // Every hit of `needle`, as rectangles in page space.
  std::vector<Rect> find(std::u32string_view needle, Matching matching = Matching::mupdf) const;
  // find() for a needle made ready once.
  std::vector<Rect> find(const detail::SolidNeedle& needle, Matching matching) const;
  // find() for each needle, in order.
  std::vector<std::vector<Rect>> find_all(const std::vector<std::u32string>& needles) const;
  // find() for each needle with its own rule, in order.
  std::vector<std::vector<Rect>> find_all(const std::vector<std::u32string>& needles,
                                          const std::vector<Matching>& matchings) const;

 private:
  struct Unit {
    int code;                        // canonical code; ' ' for every white space and break
    const fz_stext_char* ch;         // nullptr for line and block breaks
    const fz_stext_line* line;
  };

  fz_context* ctx_;
  fz_stext_page* stext_;
  bool exotic_ = false;              // delegate every needle to MuPDF
  std::vector<Unit> units_;
  std::vector<int> codes_;           // units_ with runs of white space collapsed to one ' '
  std::vector<int> first_unit_;      // for each entry of codes_, its first unit
  std::vector<std::pair<std::uint64_t, int>> pairs_;  // (two leading codes, position), sorted
  detail::SolidText solid_;          // units_ for the whole-word rules

  std::vector<Rect> find_mupdf(std::u32string_view needle) const;
  std::vector<Rect> rects_of(const std::vector<std::pair<std::size_t, std::size_t>>& hits) const;
};

namespace detail {
// MuPDF 1.21's canonical form of a character for page search.
int search_canon(int c) noexcept;
}  // namespace detail

}  // namespace velatro
