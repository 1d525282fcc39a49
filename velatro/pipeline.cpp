#include "velatro/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstddef>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <unicode/uchar.h>

#include "velatro/addresses.hpp"
#include "velatro/cms.hpp"
#include "velatro/detectors.hpp"
#include "velatro/geometry.hpp"
#include "velatro/ner.hpp"
#include "velatro/ocr.hpp"
#include "velatro/pdfa.hpp"
#include "velatro/persons.hpp"
#include "velatro/pipeline_detail.hpp"
#include "velatro/poppler_text.hpp"
#include "velatro/pseudonyms.hpp"
#include "velatro/redact.hpp"
#include "velatro/scrub.hpp"
#include "velatro/text.hpp"

namespace velatro {

namespace fs = std::filesystem;

namespace {

// One page of the analysis pass, kept for the redaction pass: its text (none
// for a page without text) and the findings that survived every filter. The
// page itself is loaded again by the redaction pass, so that only one page and
// its structured text are held at a time: with every page kept open, MuPDF
// grows slower at each change of the document, and memory grows with the
// number of pages.
struct PageEntry {
  int index = 0;  // zero-based
  std::optional<PageText> text;
  std::vector<Finding> findings;
  bool text_layer = false;  // the text is the page's own, not recognised
  std::size_t recognised_from = 0;  // where the text's recognised part begins: the text layer's images
  // What the page's content drew before any page was changed, for the check
  // that removal took nothing else (kept only when that check runs). Read in
  // the analysis pass: pages may share content, and a mark on one page would
  // change what another draws before the redaction pass reaches it.
  std::vector<detail::DrawnChar> before;
};

// The start of a page in either pass: the cancellation point, then the
// progress report.
void begin_page(const Config& config, Pass pass, int index, int pages) {
  detail::raise_if_cancelled(config);
  if (config.progress) config.progress(pass, index + 1, pages);
}

// Keeps the findings of a page that the caller asked for: of a requested type
// and not excluded by (page number, start, end).
std::vector<Finding> kept_findings(std::vector<Finding> findings, int page_number, const Config& config) {
  std::vector<Finding> kept;
  kept.reserve(findings.size());
  for (Finding& f : findings) {
    if (config.entities && !config.entities->contains(f.entity())) continue;
    if (config.exclude.contains({page_number, f.start(), f.end()})) continue;
    kept.push_back(std::move(f));
  }
  return kept;
}

// Leaves out the findings of a page that hold a value the user keeps
// (Config::keep): one whose text is a kept value, or that lies within an
// occurrence of one in the page text.
std::vector<Finding> without_kept_values(std::vector<Finding> findings, const PageText& text,
                                         const Config& config) {
  if (config.keep.empty() || findings.empty()) return findings;
  const auto folded = [](std::u32string_view value) { return text::case_fold(text::collapse_ws(value)); };
  std::set<std::u32string> kept_values;
  for (const std::u32string& value : config.keep) kept_values.insert(folded(value));
  const PageTextNeedles in_text(text);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const std::u32string& value : config.keep) {
    const auto found = in_text.spans(value, matching_for(MANUAL_ENTITY));
    spans.insert(spans.end(), found.begin(), found.end());
  }
  std::erase_if(findings, [&](const Finding& f) {
    if (kept_values.contains(folded(f.text()))) return true;
    return std::any_of(spans.begin(), spans.end(),
                       [&f](const auto& span) { return span.first <= f.start() && f.end() <= span.second; });
  });
  return findings;
}

// Whether the middle of `box` lies within `area`.
bool centre_within(const Rect& box, const Rect& area) {
  const double x = (box.x0 + box.x1) / 2, y = (box.y0 + box.y1) / 2;
  return x >= area.x0 && x <= area.x1 && y >= area.y0 && y <= area.y1;
}

// Adds to the kept findings of a page the occurrences of the user's terms in
// its text (whole words, without regard to case), as findings of origin
// "manuale". A term's occurrence that a kept finding already holds adds
// nothing; a kept finding that an occurrence holds gives way to it. Excluded
// occurrences are left out like any finding.
std::vector<Finding> with_manual_terms(std::vector<Finding> kept, const PageText& text, int page_number,
                                       const Config& config) {
  if (config.terms.empty()) return kept;
  const PageTextNeedles in_text(text);
  std::vector<Finding> manual;
  for (const ManualTerm& term : config.terms) {
    const std::string entity = term.entity.empty() ? std::string(MANUAL_ENTITY) : term.entity;
    // A term the user typed counts in any letter case; a code or a number
    // wherever it stands.
    const Matching matching = matching_for(entity) == Matching::compact ? Matching::compact : Matching::words_any_case;
    for (const auto& [begin, end] : in_text.spans(term.text, matching)) {
      if (config.exclude.contains({page_number, begin, end})) continue;
      const auto holds = [b = begin, e = end](const Finding& f) { return f.start() <= b && e <= f.end(); };
      if (std::any_of(kept.begin(), kept.end(), holds)) continue;
      if (std::any_of(manual.begin(), manual.end(), holds)) continue;
      manual.emplace_back(entity, begin, end, text.text().substr(begin, end - begin), 1.0, MANUAL_SOURCE);
    }
  }
  std::erase_if(kept, [&manual](const Finding& f) {
    return std::any_of(manual.begin(), manual.end(),
                       [&f](const Finding& m) { return m.start() <= f.start() && f.end() <= m.end(); });
  });
  kept.insert(kept.end(), std::make_move_iterator(manual.begin()), std::make_move_iterator(manual.end()));
  std::stable_sort(kept.begin(), kept.end(), [](const Finding& a, const Finding& b) { return a.start() < b.start(); });
  return kept;
}

// A value that the text layer holds where a picture of the page shows it too
// (a scan under its own recognised text, a typed copy of a pasted
// document) is one finding, not two: the picture's reading goes, its marks
// come from the value's needle all the same.
void drop_pictured_twice(std::vector<Finding>& findings, const PageText& text, std::size_t recognised_from) {
  const auto box_of = [&](const Finding& f) {
    Rect box{0, 0, 0, 0};
    for (const Rect& r : rects_for_span(text, f.start(), f.end())) box = union_rect(box, r);
    return box;
  };
  const auto compact = [](std::u32string_view v) {
    std::u32string out;
    for (char32_t c : v)
      if (!text::is_space(c)) out.push_back(char32_t(u_foldCase(UChar32(c), U_FOLD_CASE_DEFAULT)));
    return out;
  };
  std::vector<std::pair<std::u32string, Rect>> in_layer;
  for (const Finding& f : findings)
    if (f.start() < recognised_from) in_layer.emplace_back(compact(f.text()), box_of(f));
  if (in_layer.empty()) return;
  std::erase_if(findings, [&](const Finding& f) {
    if (f.start() < recognised_from) return false;
    const std::u32string value = compact(f.text());
    const Rect box = box_of(f);
    return std::any_of(in_layer.begin(), in_layer.end(), [&](const auto& layer) {
      const Rect& b = layer.second;
      return layer.first == value && !box.empty() && !b.empty() && box.x0 < b.x1 && b.x0 < box.x1 && box.y0 < b.y1 &&
             b.y0 < box.y1;
    });
  });
}

// The user's areas on the page numbered `page_number` (from 1).
std::vector<const ManualArea*> areas_on(const Config& config, int page_number) {
  std::vector<const ManualArea*> out;
  for (const ManualArea& area : config.areas)
    if (area.page == page_number && !area.rect.empty()) out.push_back(&area);
  return out;
}

// What an area of the user holds: the characters of the page text whose
// middle lies within it, in reading order, with white space collapsed.
AreaReport area_report(const ManualArea& area, const PageText* text) {
  AreaReport out;
  out.page = area.page;
  out.x0 = area.rect.x0;
  out.y0 = area.rect.y0;
  out.x1 = area.rect.x1;
  out.y1 = area.rect.y1;
  out.entity = area.entity.empty() ? std::string(MANUAL_ENTITY) : area.entity;
  if (text) {
    std::u32string held;
    bool gap = false;
    for (std::size_t i = 0; i < text->text().size(); ++i) {
      const std::optional<Rect>& box = text->rects()[i];
      if (box && centre_within(*box, area.rect)) {
        if (gap && !held.empty()) held += U' ';
        held += text->text()[i];
        gap = false;
      } else {
        gap = true;
      }
    }
    out.text = text::collapse_ws(held);
  }
  return out;
}

// Every distinct found value of the document, with the type of its first
// finding, in the order of first appearance, and how its occurrences are
// looked for (whole words; codes and numbers wherever their blanks and line
// breaks fall).
struct Needles {
  std::vector<std::u32string> texts;  // white space collapsed, never empty
  std::vector<std::string> types;
  std::vector<std::u32string> values;  // the value each text stands for: itself, or the name it turns round
  std::vector<Matching> matchings;
  std::vector<detail::SolidNeedle> ready;  // the texts made ready once for every page
};

constexpr std::string_view PERSON_ENTITY = "PERSONA";

// A person's name of two to four words written the other way round: the
// surname first ("Rossi Mario" for "Mario Rossi") and, for a name found
// surname first, the given names first. Registers and deeds write the same
// person both ways.
std::vector<std::u32string> turned_names(const std::u32string& name) {
  std::vector<std::u32string> words;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t blank = std::min(name.find(U' ', start), name.size());
    if (blank > start) words.push_back(name.substr(start, blank - start));
    start = blank + 1;
  }
  if (words.size() < 2 || words.size() > 4) return {};
  const auto joined = [](const std::vector<std::u32string>& w) {
    std::u32string out;
    for (const std::u32string& word : w) out += (out.empty() ? U"" : U" ") + word;
    return out;
  };
  std::vector<std::u32string> last_first(words.end() - 1, words.end());
  last_first.insert(last_first.end(), words.begin(), words.end() - 1);
  std::vector<std::u32string> first_last(words.begin() + 1, words.end());
  first_last.push_back(words.front());
  std::vector<std::u32string> out{joined(last_first)};
  if (words.size() > 2) out.push_back(joined(first_last));
  return out;
}

Needles needles_of(const std::vector<PageEntry>& entries) {
  Needles needles;
  std::unordered_set<std::u32string> seen;
  for (const PageEntry& entry : entries) {
    for (const Finding& f : entry.findings) {
      std::u32string needle = text::collapse_ws(f.text());
      if (needle.empty() || !seen.insert(needle).second) continue;
      const std::u32string value = needle;
      std::vector<std::u32string> texts{std::move(needle)};
      if (f.entity() == PERSON_ENTITY) {
        for (std::u32string& turned : turned_names(value)) texts.push_back(std::move(turned));
      }
      for (std::size_t t = 0; t < texts.size(); ++t) {
        if (t > 0 && !seen.insert(texts[t]).second) continue;
        needles.texts.push_back(std::move(texts[t]));
        needles.types.push_back(f.entity());
        needles.values.push_back(value);
        needles.matchings.push_back(matching_for(f.entity()));
        needles.ready.emplace_back(needles.texts.back());
      }
    }
  }
  return needles;
}

// MuPDF's page search for every needle. A search that fails counts as no hits
// for that needle on this page.
std::vector<std::vector<Rect>> search_needles(const LoadedPage& page, const Needles& needles) {
  const PageSearch& search = page.search();
  std::vector<std::vector<Rect>> hits;
  hits.reserve(needles.texts.size());
  for (std::size_t n = 0; n < needles.texts.size(); ++n) {
    try {
      hits.push_back(search.find(needles.ready[n], needles.matchings[n]));
    } catch (const PdfError&) {
      hits.emplace_back();
    }
  }
  return hits;
}

// The marks made on one page so far. Every mark costs MuPDF a test against
// every glyph of the page when the marks are applied, so a mark that would
// change nothing is left out: one that shows no text and lies within a mark
// already made, its characters within that mark's characters (its area is
// removed and filled anyway), and one equal to a mark already made, label
// included.
class PageMarks {
 public:
  PageMarks(const mupdf::Page& page, std::string_view mode) : page_(page), mode_(mode) {}

  // Marks one group of rectangles, each with the label: every place where a
  // value was taken shows what stood there (apply() writes one label where
  // several marks stand at the same place). `glyphs[i]` holds the found
  // characters under `rects[i]`, whose glyphs go.
  // An area of the user (`area`) has no characters of its own: whatever it
  // holds goes.
  void mark_group(const std::vector<Rect>& rects, const std::vector<Rect>& glyphs, const std::string& label,
                  bool area) {
    for (std::size_t i = 0; i < rects.size(); ++i)
      add(rects[i], i < glyphs.size() ? glyphs[i] : rects[i], label, !area);
    std::vector<Rect>& into = area ? areas_ : glyphs_;
    into.insert(into.end(), glyphs.begin(), glyphs.end());
    any_ = any_ || !rects.empty();
  }

  bool any() const noexcept { return any_; }
  // The found characters of every rectangle marked, with or without a mark
  // of its own, and the user's areas: what removal may take.
  const std::vector<Rect>& glyphs() const noexcept { return glyphs_; }
  const std::vector<Rect>& areas() const noexcept { return areas_; }

 private:
  struct Made {
    Rect rect, glyphs;
    std::string label;
    bool characters;
  };

  void add(const Rect& rect, const Rect& glyphs, std::string_view label, bool characters) {
    const bool shows_text = mode_ != MODE_BLACKBOX && !label.empty();
    for (const Made& made : made_) {
      if (made.characters != characters) continue;  // each takes glyphs by its own rule
      if (made.rect == rect && made.glyphs == glyphs && (!shows_text || made.label == label)) return;
      if (!shows_text && within(rect, made.rect) && within(glyphs, made.glyphs)) return;
    }
    mark(page_, rect, mode_, label, characters ? std::optional<Rect>(glyphs) : std::nullopt);
    made_.push_back({rect, glyphs, shows_text ? std::string(label) : std::string(), characters});
  }

  static bool within(const Rect& inner, const Rect& outer) {
    return inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x1 <= outer.x1 && inner.y1 <= outer.y1;
  }

  const mupdf::Page& page_;
  std::string_view mode_;
  std::vector<Made> made_;
  std::vector<Rect> glyphs_, areas_;
  bool any_ = false;
};

char32_t simple_fold(char32_t c) { return char32_t(u_foldCase(UChar32(c), U_FOLD_CASE_DEFAULT)); }

std::u32string simple_folded(std::u32string_view text) {
  std::u32string out(text.size(), U'\0');
  std::transform(text.begin(), text.end(), out.begin(), simple_fold);
  return out;
}

// Letters and digits of a page text before `layer_end` (its text layer) that
// no finding and no occurrence of a needle covers (needles simply
// case-folded, as by simple_folded): what the page must still show after
// redaction.
std::size_t letters_left(const PageText& text, std::size_t layer_end, const std::vector<Finding>& findings,
                         const std::vector<const std::u32string*>& needles,
                         const std::vector<const ManualArea*>& areas) {
  const std::u32string& t = text.text();
  std::vector<bool> covered(t.size(), false);
  for (const ManualArea* area : areas)
    for (std::size_t i = 0; i < t.size(); ++i)
      if (text.rects()[i] && centre_within(*text.rects()[i], area->rect)) covered[i] = true;
  for (const Finding& f : findings)
    for (std::size_t i = f.start(); i < f.end() && i < t.size(); ++i) covered[i] = true;
  const std::u32string folded = simple_folded(t);
  for (const std::u32string* needle : needles) {
    const std::u32string& n = *needle;
    if (n.empty()) continue;
    for (std::size_t at = folded.find(n); at != std::u32string::npos; at = folded.find(n, at + 1))
      for (std::size_t i = at; i < at + n.size(); ++i) covered[i] = true;
  }
  std::size_t left = 0;
  for (std::size_t i = 0; i < std::min(layer_end, t.size()); ++i)
    if (!covered[i] && u_isalnum(UChar32(t[i]))) ++left;
  return left;
}

// A page whose text layer keeps fewer letters and digits than this outside
// the found values is not expected to show text afterwards: the margin of a
// mark may take a neighbouring full stop or bracket with the value.
constexpr std::size_t MIN_LETTERS_KEPT = 3;

// ---- checking that removal took nothing else ----------------------------------

}  // namespace

namespace detail {

namespace {

using Stext = mupdf::Handle<fz_stext_page, fz_drop_stext_page>;

}  // namespace

std::vector<DrawnChar> content_chars(const mupdf::Page& page, const fz_stext_page* viewed) {
  fz_context* ctx = mupdf::context_of(page);
  Stext own(nullptr, {ctx});
  if (!viewed) {
    own = mupdf::new_contents_stext_page(page);
    mupdf::apply_small_glyph_heights(ctx, own.get());
    viewed = own.get();
  }
  std::size_t count = 0;
  for (const fz_stext_block* block = viewed->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (const fz_stext_line* line = block->u.t.first_line; line; line = line->next)
      for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) ++count;
  }
  std::vector<DrawnChar> out;
  out.reserve(count);
  for (const fz_stext_block* block = viewed->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (const fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
      bool first = true;
      for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
        const fz_rect r = fz_rect_from_quad(ch->quad);
        out.push_back({char32_t(ch->c), first, r.x0, r.y0, r.x1, r.y1});
        first = false;
      }
    }
  }
  return out;
}

namespace {

// How far a character that stays may move, in points, before it counts as
// moved.
constexpr double MOVE_TOLERANCE_PT = 1.0;

// The marks of a page by their top edge, to find those near a character.
class MarksByHeight {
 public:
  // `characters`: the marks are found characters, which take only what they
  // mostly hold; otherwise areas, which take what they reach the middle of.
  MarksByHeight(std::vector<Rect> marks, bool characters) : marks_(std::move(marks)), characters_(characters) {
    std::erase_if(marks_, [](const Rect& m) { return !(m.y1 >= m.y0 && m.x1 >= m.x0); });
    std::sort(marks_.begin(), marks_.end(), [](const Rect& a, const Rect& b) { return a.y0 < b.y0; });
    for (const Rect& m : marks_) tallest_ = std::max(tallest_, m.y1 - m.y0);
  }

  // Whether a mark may take the character: a mark reaches the middle half
  // of its box. A character clear of that is never taken by the glyph test
  // (a mark needs its middle, or half of it).
  //
  // Found characters may take a character when they hold half its width and
  // half its height (they take it at three quarters): a comma beside a
  // value, which their padding or a kerning pair reaches, is not theirs.
  bool near(const Rect& box) const {
    const double w = box.width() / 4, h = box.height() / 4;
    const Rect middle{box.x0 + w, box.y0 + h, box.x1 - w, box.y1 - h};
    auto it = std::lower_bound(marks_.begin(), marks_.end(), middle.y0 - tallest_,
                               [](const Rect& m, double y) { return m.y0 < y; });
    for (; it != marks_.end() && it->y0 <= middle.y1; ++it) {
      if (it->x1 < middle.x0 || middle.x1 < it->x0 || it->y1 < middle.y0) continue;
      if (!characters_ || holds_half(*it, box)) return true;
    }
    return false;
  }

 private:
  static bool holds_half(const Rect& mark, const Rect& box) {
    const double w = std::min(mark.x1, box.x1) - std::max(mark.x0, box.x0);
    const double h = std::min(mark.y1, box.y1) - std::max(mark.y0, box.y0);
    return 2 * w >= box.width() && 2 * h >= box.height();
  }

  std::vector<Rect> marks_;
  bool characters_;
  double tallest_ = 0;
};

// Most stretches of lost text named, and most characters shown of each.
constexpr std::size_t MAX_LOST_REPORTED = 10;
constexpr std::size_t MAX_LOST_SHOWN = 60;

}  // namespace

std::vector<std::string> text_lost(const std::vector<DrawnChar>& before, const std::vector<DrawnChar>& after,
                                   const std::vector<Rect>& marks, int page_number, const std::vector<Rect>& areas) {
  // The characters drawn afterwards, by code point and the point grid cell
  // of their middle.
  const auto key = [](char32_t c, double x, double y) {
    return (std::uint64_t(c) << 42) ^ (std::uint64_t(std::int64_t(std::floor(x)) & 0x1FFFFF) << 21) ^
           std::uint64_t(std::int64_t(std::floor(y)) & 0x1FFFFF);
  };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> drawn;  // made when first needed
  const auto index_drawn = [&] {
    drawn.reserve(after.size());
    for (std::size_t i = 0; i < after.size(); ++i)
      drawn.emplace_back(key(after[i].c, after[i].mid_x(), after[i].mid_y()), std::uint32_t(i));
    std::sort(drawn.begin(), drawn.end());
  };
  std::vector<bool> used(after.size(), false);
  const auto takes = [&](const DrawnChar& ch, std::size_t i) {
    const DrawnChar& other = after[i];
    if (used[i] || other.c != ch.c || std::abs(other.mid_x() - ch.mid_x()) > MOVE_TOLERANCE_PT ||
        std::abs(other.mid_y() - ch.mid_y()) > MOVE_TOLERANCE_PT)
      return false;
    used[i] = true;
    return true;
  };
  // Removal keeps the order of what it leaves: the character after the last
  // one taken is tried first, and the grid only when that fails.
  std::size_t next = 0;
  const auto still_drawn = [&](const DrawnChar& ch) {
    if (next < after.size() && takes(ch, next)) {
      ++next;
      return true;
    }
    if (drawn.empty()) index_drawn();
    const double x = ch.mid_x(), y = ch.mid_y();
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy) {
        const std::uint64_t k = key(ch.c, x + dx, y + dy);
        for (auto it = std::lower_bound(drawn.begin(), drawn.end(), std::pair<std::uint64_t, std::uint32_t>(k, 0));
             it != drawn.end() && it->first == k; ++it) {
          if (!takes(ch, it->second)) continue;
          next = it->second + 1;
          return true;
        }
      }
    return false;
  };

  const MarksByHeight near_marks(marks, true), near_areas(areas, false);
  std::vector<std::string> lost;
  std::u32string stretch;
  std::size_t stretches = 0;
  const auto close = [&] {
    const std::u32string shown = text::strip(stretch);
    if (!shown.empty()) {
      if (++stretches <= MAX_LOST_REPORTED) {
        std::u32string cut = shown.substr(0, MAX_LOST_SHOWN);
        if (cut.size() < shown.size()) cut += U'…';
        lost.push_back("pagina " + std::to_string(page_number) + ": «" + text::to_utf8(cut) + "»");
      }
    }
    stretch.clear();
  };
  for (const DrawnChar& ch : before) {
    if (ch.line_start) close();
    if (text::is_space(ch.c)) {
      if (!stretch.empty()) stretch += U' ';
      continue;
    }
    if (ch.box().empty() || near_marks.near(ch.box()) || near_areas.near(ch.box())) {
      close();
      continue;
    }
    if (still_drawn(ch)) {
      close();
    } else {
      stretch += ch.c;
    }
  }
  close();
  if (stretches > MAX_LOST_REPORTED)
    lost.push_back("pagina " + std::to_string(page_number) + ": e altri " +
                   std::to_string(stretches - MAX_LOST_REPORTED) + " punti");
  return lost;
}

}  // namespace detail

namespace {

// One group of rectangles that the redaction pass marks on a page: the boxes
// of a finding, the occurrences of a needle, or an area of the user.
struct MarkGroup {
  std::vector<Rect> rects;
  std::vector<Rect> glyphs;  // for each rectangle, the found characters under it
  std::string entity;
  std::u32string_view value;  // the found value; the area's text for an area
  int needle = -1;            // index of the needle, for its occurrences
  bool area = false;
};

// Every group of marks of one page, in the order the redaction pass makes
// them: each kept finding, each area of the user, each needle (its search
// hits, then its occurrences in the page text).
template <class Take>
void for_each_mark_group(const LoadedPage& page, const PageEntry& entry, const Needles& needles, const Config& config,
                         Take&& take) {
  if (entry.text) {
    for (const Finding& f : entry.findings) {
      std::vector<Rect> boxes = finding_boxes(page, *entry.text, f);
      take(MarkGroup{detail::padded(boxes), std::move(boxes), f.entity(), f.text()});
    }
  }
  for (const ManualArea* area : areas_on(config, entry.index + 1))
    take(MarkGroup{{area->rect}, {area->rect}, area->entity.empty() ? std::string(MANUAL_ENTITY) : area->entity, {}, -1,
                   true});
  const std::vector<std::vector<Rect>> hits = search_needles(page, needles);
  const std::optional<PageTextNeedles> in_page_text =
      entry.text ? std::optional<PageTextNeedles>(*entry.text) : std::nullopt;
  // Recognised text may hold a value as OCR misread it (a character more, or
  // one read for another): such occurrences go too.
  const std::u32string_view recognised =
      entry.text && entry.recognised_from < entry.text->text().size()
          ? std::u32string_view(entry.text->text()).substr(entry.recognised_from)
          : std::u32string_view();
  for (std::size_t n = 0; n < needles.texts.size(); ++n) {
    MarkGroup group{hits[n], hits[n], needles.types[n], needles.values[n], int(n)};
    if (in_page_text) {
      const std::vector<Rect> in_text = in_page_text->boxes(needles.ready[n], needles.matchings[n]);
      group.glyphs.insert(group.glyphs.end(), in_text.begin(), in_text.end());
      for (const Rect& r : in_text) group.rects.push_back(detail::pad(r));
    }
    if (!recognised.empty()) {
      for (const auto& [begin, end] : ocr_variant_spans(recognised, needles.texts[n]))
        for (const Rect& r : rects_for_span(*entry.text, entry.recognised_from + begin, entry.recognised_from + end)) {
          group.glyphs.push_back(r);
          group.rects.push_back(detail::pad(r));
        }
    }
    take(group);
  }
}

// A few words of `text` on either side of [start, end), white space
// collapsed, with "…" where the text goes on.
std::u32string context_of(const std::u32string& text, std::size_t start, std::size_t end) {
  constexpr std::size_t WORDS = 4;
  const auto is_blank = [](char32_t c) { return c == U' ' || c == U'\n' || c == U'\t' || c == U'\r'; };
  std::size_t from = std::min(start, text.size());
  for (std::size_t words = 0; from > 0 && words <= WORDS; --from)
    if (is_blank(text[from - 1]) && (from - 1 == 0 || !is_blank(text[from - 2]))) ++words;
  std::size_t to = std::min(end, text.size());
  for (std::size_t words = 0; to < text.size() && words <= WORDS; ++to)
    if (is_blank(text[to]) && (to + 1 == text.size() || !is_blank(text[to + 1]))) ++words;
  std::u32string out = text::collapse_ws(text.substr(from, to - from));
  if (from > 0) out = U"… " + out;
  if (to < text.size()) out += U" …";
  return out;
}

// What the redaction pass would mark, page by page, without changing
// anything.
void plan_pages(const mupdf::Document& doc, const std::vector<PageEntry>& entries, const Config& config,
                MarkPlan& plan) {
  const Needles needles = needles_of(entries);
  for (const PageEntry& entry : entries) {
    detail::raise_if_cancelled(config);
    const LoadedPage page(doc, entry.index);
    PlannedPage planned;
    planned.number = entry.index + 1;
    const Rect bounds = mupdf::page_bounds(page.page());
    planned.width = bounds.width();
    planned.height = bounds.height();
    for_each_mark_group(page, entry, needles, config, [&](const MarkGroup& group) {
      const std::string value = text::to_utf8(group.value);
      for (const Rect& rect : group.rects) {
        const bool seen = std::any_of(planned.marks.begin(), planned.marks.end(), [&](const PlannedMark& m) {
          return m.rect == rect && m.entity == group.entity && m.value == value;
        });
        if (!seen) planned.marks.push_back({group.entity, value, rect, group.area});
      }
    });
    if (entry.text) {
      for (const Finding& f : entry.findings)
        planned.contexts.push_back(text::to_utf8(context_of(entry.text->text(), f.start(), f.end())));
    }
    plan.pages.push_back(std::move(planned));
  }
}

// The redaction pass: marks every kept finding and every hit of every needle,
// page by page, and applies the marks of each page that received any. Returns
// each found value with the label that stands for it; counts in
// `removed_annotations` the comments and fields removed whole, and in
// `removed_links` the links.
std::vector<Replacement> redact_pages(const mupdf::Document& doc, std::vector<PageEntry>& entries,
                                      const Config& config, PseudonymMap& pseudonyms,
                                      detail::RunChecks* checks, int& removed_annotations, int& removed_links) {
  const Needles needles = needles_of(entries);
  std::vector<std::u32string> folded_needles;
  if (checks) {
    folded_needles.reserve(needles.texts.size());
    for (const std::u32string& needle : needles.texts) folded_needles.push_back(simple_folded(needle));
  }
  const bool pseudo = config.mode == MODE_PSEUDO;
  const auto label = [&](const std::string& entity, std::u32string_view value) {
    return pseudo ? pseudonyms.label_for(entity, value) : label_for(entity);
  };
  const int pages = int(entries.size());
  bool any_marked = false;

  for (PageEntry& entry : entries) {
    begin_page(config, Pass::redaction, entry.index, pages);
    const LoadedPage page(doc, entry.index);
    PageMarks marks(page.page(), config.mode);
    // Before the marks, which are annotations too.
    const bool annotated = mupdf::has_annotations(page.page());
    const int annotations = annotated ? mupdf::count_annotations(page.page()) : 0;
    const int links = mupdf::count_links(page.page());
    // Text that a comment or field draws may go with it (it holds a value):
    // only a page of plain contents must keep its text.
    const bool plain_contents = checks && entry.text && entry.text_layer && !annotated;

    const std::vector<const ManualArea*> areas = areas_on(config, entry.index + 1);
    std::vector<const std::u32string*> on_page;  // the needles met on this page, folded
    for_each_mark_group(page, entry, needles, config, [&](const MarkGroup& group) {
      marks.mark_group(group.rects, group.glyphs, group.area ? label_for(group.entity) : label(group.entity, group.value),
                       group.area);
      if (group.needle >= 0 && plain_contents && !group.rects.empty()) on_page.push_back(&folded_needles[group.needle]);
    });
    if (marks.any()) {
      apply(page.page());
      any_marked = true;
    }
    // What the page's content drew clear of the marks must stay where it
    // was, on every page, marked or not: removal that takes or moves anything
    // else fails the run. The output check compares it with what the output
    // page draws.
    if (checks) checks->marked_pages.push_back({entry.index, std::move(entry.before), marks.glyphs(), marks.areas()});
    // Comment text, authors, link targets and field values need not be drawn
    // on the page: no mark reaches them.
    remove_annotations_holding(page.page(), needles.ready, needles.matchings);
    // A comment or field that holds a value, or that found characters lie
    // under, goes whole, with whatever else it shows; a link too: said in the
    // report.
    if (annotated) removed_annotations += std::max(0, annotations - mupdf::count_annotations(page.page()));
    if (links > 0) removed_links += std::max(0, links - mupdf::count_links(page.page()));
    if (plain_contents && letters_left(*entry.text, entry.recognised_from, entry.findings, on_page, areas) >= MIN_LETTERS_KEPT)
      checks->pages_with_text.push_back(entry.index);
  }

  // The marked pages draw filtered copies of their forms and patterns; the
  // originals that something still names, and nothing draws, go.
  if (any_marked) clear_content_left_behind(doc);

  std::vector<Replacement> replacements;
  replacements.reserve(needles.texts.size());
  for (std::size_t n = 0; n < needles.texts.size(); ++n)
    replacements.push_back({needles.texts[n], label(needles.types[n], needles.values[n]), needles.matchings[n]});
  return replacements;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("lettura del file di uscita non riuscita", path,
                               std::make_error_code(std::errc::io_error));
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// MuPDF removes what stands at the output path before writing, and an empty
// folder goes with it: only a regular file is ever replaced. A device, a
// pipe or a socket there (/dev/null, say) would be deleted and replaced by a
// plain file, and the check could not read the output back from it.
void refuse_non_file(const fs::path& output) {
  const fs::file_status status = fs::status(output);
  if (fs::is_directory(status))
    throw fs::filesystem_error("il percorso di uscita è una cartella", output,
                               std::make_error_code(std::errc::is_a_directory));
  if (fs::exists(status) && !fs::is_regular_file(status))
    throw fs::filesystem_error("il percorso di uscita non è un file normale", output,
                               std::make_error_code(std::errc::invalid_argument));
}

// A name in the folder of `output`, not in use, for the file being written.
fs::path partial_path(const fs::path& output) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (;;) {
    const std::string name = "." + output.filename().string() + ".velatro-" + std::to_string(random()) + "-" +
                             std::to_string(counter++);
    fs::path candidate = output.parent_path() / name;
    if (!fs::exists(fs::symlink_status(candidate))) return candidate;
  }
}

[[noreturn]] void raise_write_error(const fs::path& output, int error) {
  throw fs::filesystem_error("scrittura del file di uscita non riuscita", output,
                             std::error_code(error, std::generic_category()));
}

void write_new_file(const fs::path& path, const fs::path& output, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wbx");
  if (!file) raise_write_error(output, errno);
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
  const int write_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (written != bytes.size()) raise_write_error(output, write_error);
  if (!closed) raise_write_error(output, errno);
}

// Writes the document beside `output` and then puts the file in its place: a
// write that fails half way (disk full) leaves neither a truncated PDF nor a
// missing one where a file stood before. The document is serialised first,
// so that MuPDF's errors are about the document and the file's errors come
// with the system's own error code.
void save_in_place_of(const mupdf::Document& doc, const fs::path& output) {
  const Bytes bytes = save_to_bytes(doc);
  const fs::path partial = partial_path(output);
  try {
    write_new_file(partial, output, bytes);
    fs::rename(partial, output);
  } catch (...) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw;
  }
}

// What the content of one page (its content streams and the forms its
// resources hold) may decode to. A few kilobytes of stacked compression can
// stand for gigabytes: reading them would hold the run for minutes.
constexpr std::size_t MAX_PAGE_CONTENT_BYTES = std::size_t(256) << 20;

// Filters made for images only: a content stream compressed with one of
// them is no content at all, and one of a few kilobytes can decode to a
// bitmap of gigabytes before the first byte is read.
bool has_image_filter(fz_context* ctx, pdf_obj* stream) {
  return mupdf::guarded(ctx, [&] {
    pdf_obj* filter = pdf_dict_get(ctx, stream, PDF_NAME(Filter));
    const int n = pdf_is_array(ctx, filter) ? pdf_array_len(ctx, filter) : 1;
    for (int i = 0; i < n; ++i) {
      pdf_obj* name = pdf_is_array(ctx, filter) ? pdf_array_get(ctx, filter, i) : filter;
      if (pdf_name_eq(ctx, name, PDF_NAME(JBIG2Decode)) || pdf_name_eq(ctx, name, PDF_NAME(DCTDecode)) ||
          pdf_name_eq(ctx, name, PDF_NAME(DCT)) || pdf_name_eq(ctx, name, PDF_NAME(JPXDecode)) ||
          pdf_name_eq(ctx, name, PDF_NAME(CCITTFaxDecode)) || pdf_name_eq(ctx, name, PDF_NAME(CCF)))
        return 1;
    }
    return 0;
  }) != 0;
}

// Hands the decoded bytes of a stream to `take`, chunk by chunk, while
// `more()` says so. A stream that cannot be decoded stops at the error: what
// was read before it is what MuPDF runs too.
template <typename More, typename Take>
void read_stream(fz_context* ctx, pdf_obj* stream, const More& more, const Take& take) {
  const More* wants = &more;
  const Take* taker = &take;
  try {
    mupdf::guarded(ctx, [&] {
      fz_stream* stm = nullptr;
      fz_var(stm);
      fz_try(ctx) {
        stm = pdf_open_stream(ctx, stream);
        unsigned char chunk[16384];
        for (std::size_t n; (*wants)() && (n = fz_read(ctx, stm, chunk, sizeof chunk)) > 0;) (*taker)(chunk, n);
      }
      fz_always(ctx) { fz_drop_stream(ctx, stm); }
      fz_catch(ctx) { fz_rethrow(ctx); }
    });
  } catch (const PdfError&) {
    // A damaged stream: MuPDF reads what it can of it later on.
  }
}

// The decoded size of a stream, read up to `cap` bytes and one more.
std::size_t decoded_size(fz_context* ctx, pdf_obj* stream, std::size_t cap) {
  std::size_t total = 0;
  read_stream(ctx, stream, [&] { return total <= cap; }, [&](const unsigned char*, std::size_t n) { total += n; });
  return total;
}

// How many forms one page may run, nested ones included. A chain of forms
// each drawing the next twice runs 2^depth of them: thirty levels hold a
// viewer for hours.
constexpr long long MAX_FORM_RUNS = 100000;
// Forms nested deeper than this are not counted further: the page is
// refused, and the filters of the redaction reach every level of the pages
// they are given.
constexpr int MAX_FORM_DEPTH = mupdf::MAX_FORM_NESTING;

[[noreturn]] void refuse_page(int index, const std::string& why) {
  throw PdfError("il contenuto della pagina " + std::to_string(index + 1) + " supera i limiti di elaborazione (" + why +
                     "): il file sembra costruito per esaurire le risorse e non viene elaborato",
                 FZ_ERROR_GENERIC);
}

// The names that a content stream draws with "Do", once per use (a rough
// scan: a name followed by Do; text in strings may add a few, never hide
// one).
std::vector<std::string> drawn_names(fz_context* ctx, pdf_obj* stream) {
  std::string bytes;
  read_stream(
      ctx, stream, [&] { return bytes.size() <= MAX_PAGE_CONTENT_BYTES; },
      [&](const unsigned char* chunk, std::size_t n) { bytes.append(reinterpret_cast<const char*>(chunk), n); });
  const auto delimiter = [](char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0' || c == '/' || c == '[' ||
           c == ']' || c == '<' || c == '>' || c == '(' || c == ')' || c == '{' || c == '}' || c == '%';
  };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '/') continue;
    std::size_t end = i + 1;
    while (end < bytes.size() && !delimiter(bytes[end])) ++end;
    std::size_t op = end;
    while (op < bytes.size() && delimiter(bytes[op]) && bytes[op] != '/') ++op;
    if (bytes.compare(op, 2, "Do") == 0 && (op + 2 == bytes.size() || delimiter(bytes[op + 2])))
      names.push_back(bytes.substr(i + 1, end - i - 1));
    i = end - 1;
  }
  return names;
}

// How many forms running `stream` (drawn with `resources`) runs, itself
// excluded, saturated at MAX_FORM_RUNS + 1. `runs` remembers forms already
// counted, by object number; a form met again on its own way down (a
// cycle, which MuPDF refuses to run) counts nothing.
long long form_runs(fz_context* ctx, pdf_obj* stream, pdf_obj* resources, int depth, int page_index,
                    std::unordered_map<int, long long>& runs) {
  if (depth > MAX_FORM_DEPTH) refuse_page(page_index, "moduli annidati oltre " + std::to_string(MAX_FORM_DEPTH) + " livelli");
  long long total = 0;
  for (const std::string& name : drawn_names(ctx, stream)) {
    pdf_obj* form = nullptr;
    int num = 0;
    pdf_obj* inner = nullptr;
    try {
      mupdf::guarded(ctx, [&] {
        pdf_obj* x = pdf_dict_gets(ctx, pdf_dict_get(ctx, resources, PDF_NAME(XObject)), name.c_str());
        if (pdf_is_stream(ctx, x) && pdf_name_eq(ctx, pdf_dict_get(ctx, x, PDF_NAME(Subtype)), PDF_NAME(Form))) {
          form = x;
          num = pdf_to_num(ctx, x);
          inner = pdf_dict_get(ctx, x, PDF_NAME(Resources));
          if (!inner) inner = resources;
        }
      });
    } catch (const PdfError&) {
      continue;
    }
    if (!form) continue;
    long long below = 0;
    if (const auto known = runs.find(num); num > 0 && known != runs.end()) {
      below = known->second;
    } else {
      if (num > 0) runs[num] = 0;  // on its way down
      below = form_runs(ctx, form, inner, depth + 1, page_index, runs);
      if (num > 0) runs[num] = below;
    }
    total = std::min(MAX_FORM_RUNS + 1, total + 1 + below);
  }
  return total;
}

// Refuses, within seconds, a document with a page whose content would take
// minutes to read: compressed with an image filter, decoding to more than
// MAX_PAGE_CONTENT_BYTES, or running more than MAX_FORM_RUNS forms.
void refuse_content_bombs(const mupdf::Document& doc) {
  pdf_document* pdf = mupdf::pdf_of(doc);
  if (!pdf) return;
  fz_context* ctx = mupdf::context_of(doc);
  const int pages = mupdf::count_pages(doc);
  for (int index = 0; index < pages; ++index) {
    std::vector<pdf_obj*> streams;
    try {
      mupdf::guarded(ctx, [&] {
        pdf_obj* page = pdf_lookup_page_obj(ctx, pdf, index);
        pdf_obj* contents = pdf_dict_get(ctx, page, PDF_NAME(Contents));
        const int n = pdf_is_array(ctx, contents) ? pdf_array_len(ctx, contents) : 1;
        for (int i = 0; i < n; ++i) {
          pdf_obj* s = pdf_is_array(ctx, contents) ? pdf_array_get(ctx, contents, i) : contents;
          if (pdf_is_stream(ctx, s)) streams.push_back(s);
        }
        pdf_obj* xobjects = pdf_dict_get(ctx, pdf_dict_get(ctx, page, PDF_NAME(Resources)), PDF_NAME(XObject));
        for (int i = 0, m = pdf_dict_len(ctx, xobjects); i < m; ++i) {
          pdf_obj* x = pdf_dict_get_val(ctx, xobjects, i);
          if (pdf_is_stream(ctx, x) && pdf_name_eq(ctx, pdf_dict_get(ctx, x, PDF_NAME(Subtype)), PDF_NAME(Form)))
            streams.push_back(x);
        }
      });
    } catch (const PdfError&) {
      // A page that cannot be found: the analysis pass fails on it, and the
      // pages a damaged tree claims beyond it (billions) are not walked.
      break;
    }
    std::size_t total = 0;
    for (pdf_obj* s : streams) {
      if (has_image_filter(ctx, s) || (total += decoded_size(ctx, s, MAX_PAGE_CONTENT_BYTES - total)) >
                                          MAX_PAGE_CONTENT_BYTES)
        refuse_page(index, "è compresso come un'immagine o si espande oltre " +
                               std::to_string(MAX_PAGE_CONTENT_BYTES >> 20) + " MB");
    }
    // Forms are counted from the page's content streams only when it draws
    // any: most pages draw none.
    const auto is_form = [&](pdf_obj* s) {
      return mupdf::guarded(ctx, [&] { return pdf_name_eq(ctx, pdf_dict_get(ctx, s, PDF_NAME(Subtype)), PDF_NAME(Form)); });
    };
    if (std::none_of(streams.begin(), streams.end(), is_form)) continue;
    pdf_obj* resources = nullptr;
    try {
      resources = mupdf::guarded(ctx, [&] {
        return pdf_dict_get_inheritable(ctx, pdf_lookup_page_obj(ctx, pdf, index), PDF_NAME(Resources));
      });
    } catch (const PdfError&) {
      continue;
    }
    std::unordered_map<int, long long> runs;
    long long page_runs = 0;
    for (pdf_obj* s : streams) {
      if (is_form(s)) continue;  // a form of the resources: counted where the content draws it
      page_runs = std::min(MAX_FORM_RUNS + 1, page_runs + form_runs(ctx, s, resources, 0, index, runs));
    }
    if (page_runs > MAX_FORM_RUNS)
      refuse_page(index, "disegna più di " + std::to_string(MAX_FORM_RUNS) + " moduli annidati");
  }
}

void refuse_non_pdf(const mupdf::Document& doc) {
  if (!mupdf::pdf_of(doc)) throw PdfError("il documento non è un PDF", FZ_ERROR_GENERIC);
}

// The note for entries of the page tree that were not pages and were
// dropped on opening; none when there were none.
void note_dropped_page_kids(Report& report, int dropped) {
  if (dropped <= 0) return;
  if (dropped == 1)
    report.notes.push_back("l'elenco delle pagine del PDF contiene una voce che non è una pagina: è stata ignorata");
  else
    report.notes.push_back("l'elenco delle pagine del PDF contiene " + std::to_string(dropped) +
                           " voci che non sono pagine: sono state ignorate");
}

// The note of the analysis for a signed PDF (`signatures` as signatures_in
// counts them).
std::string signatures_note(int signatures) {
  const std::string count = signatures < 0   ? ""
                            : signatures == 1 ? " (1 firma)"
                                              : " (" + std::to_string(signatures) + " firme)";
  return "il PDF è firmato digitalmente" + count +
         ": il PDF anonimizzato esce senza le firme, senza i certificati di chi ha firmato e senza i dati per "
         "verificarle; non sarà firmato e, se deve esserlo, va firmato di nuovo";
}

// The note for a PDF taken out of signed envelopes; none for a plain PDF.
void note_envelope(Report& report, const detail::EnvelopeInfo& envelope) {
  if (envelope.envelopes <= 0) return;
  const bool one = envelope.envelopes == 1;
  const std::string signatures =
      envelope.signatures == 1 ? "1 firma" : std::to_string(envelope.signatures) + " firme";
  report.notes.insert(report.notes.begin(),
                      std::string(one ? "il file è una busta firmata digitalmente"
                                      : "il file è formato da " + std::to_string(envelope.envelopes) +
                                            " buste firmate digitalmente, una dentro l'altra") +
                          " (.p7m, " + signatures + "): il PDF anonimizzato è il documento che " +
                          (one ? "contiene, senza la busta" : "contengono, senza le buste") +
                          " e senza le firme, e chi aveva firmato non è scritto da nessuna parte; il PDF "
                          "anonimizzato non è firmato: se deve esserlo, va firmato di nuovo");
}

// "1", "1 e 2", "1, 2 e 3".
std::string page_list(const std::vector<int>& pages) {
  std::string list;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) list += i + 1 == pages.size() ? " e " : ", ";
    list += std::to_string(pages[i]);
  }
  return list;
}

// The fonts whose text could not be trusted, in the report and each in a
// note: which, where, and how their text was read.
void note_untrusted_fonts(Report& report, const std::vector<mupdf::LyingFont>& fonts) {
  for (const mupdf::LyingFont& font : fonts) {
    report.untrusted_fonts.push_back({font.name, font.pages});
    const bool one = font.pages.size() == 1;
    report.notes.push_back("il testo del font «" + font.name + "» (" + (one ? "pagina " : "pagine ") +
                           page_list(font.pages) +
                           ") non è affidabile: la sua mappa dei caratteri (ToUnicode) non corrisponde ai glifi; è "
                           "stato letto dai glifi stessi (dai loro nomi o dalla tabella dei caratteri del font), "
                           "come appare sulla pagina, e la mappa è stata corretta");
  }
}

// The note for scanned pages left unread: which, why, and what to do.
std::string unread_pages_note(const std::vector<int>& pages) {
  const std::string list = page_list(pages);
  const bool one = pages.size() == 1;
  return std::string(one ? "la pagina " : "le pagine ") + list + (one ? " è scansionata e non è stata letta" :
         " sono scansionate e non sono state lette") +
         " (nessun testo senza OCR): i dati personali che contiene" + (one ? "" : "no") +
         " restano nel PDF. Attiva l'OCR (opzione 'PDF scansionato' / --ocr) per elaborarl" + (one ? "a" : "e") + ".";
}

// The note for pages with a text layer whose pictures were left unread.
std::string unread_images_note(const std::vector<int>& pages) {
  const bool one = pages.size() == 1;
  return std::string(one ? "la pagina " : "le pagine ") + page_list(pages) +
         (one ? " contiene immagini che non sono state lette" : " contengono immagini che non sono state lette") +
         " (nessun OCR): i dati personali che mostrano restano nel PDF. Attiva l'OCR (opzione 'PDF scansionato' / "
         "--ocr) per leggerle.";
}

}  // namespace

// ---- opening, naming, cancellation ------------------------------------------------

namespace detail {

namespace {

void refuse_locked(const mupdf::Document& doc) {
  if (mupdf::needs_password(doc))
    throw PdfError("il PDF è protetto da password: rimuovi la protezione e riprova", FZ_ERROR_GENERIC);
}

// Bytes as a PDF, or as the PDF that the signed envelope they are holds.
mupdf::Document open_bytes(const mupdf::Context& ctx, std::span<const unsigned char> bytes, EnvelopeInfo& envelope) {
  if (!is_envelope(bytes)) return mupdf::open_pdf(ctx, bytes);
  const Unwrapped unwrapped = unwrap_envelope(bytes);
  envelope = {unwrapped.envelopes, unwrapped.signatures};
  return mupdf::open_pdf(ctx, unwrapped.content);
}

bool has_envelope_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == ".p7m";
}

// A file that is a signed envelope, by its first bytes or by its name: an
// envelope that is not a PDF either is refused as a damaged envelope, not
// guessed at by MuPDF's repair.
bool is_envelope_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[256];
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const std::span<const unsigned char> read(head, std::size_t(in.gcount()));
  if (is_envelope(read)) return true;
  const std::string_view text(reinterpret_cast<const char*>(read.data()), read.size());
  return has_envelope_extension(path) && !text.starts_with("%PDF") && in.gcount() > 0;
}

Bytes read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad())
    throw fs::filesystem_error("lettura del file non riuscita", path, std::make_error_code(std::errc::io_error));
  return bytes;
}

mupdf::Document open_source(const mupdf::Context& ctx, const Source& source, EnvelopeInfo& envelope) {
  if (const Bytes* bytes = std::get_if<Bytes>(&source)) return open_bytes(ctx, *bytes, envelope);
  const fs::path& path = std::get<fs::path>(source);
  if (is_envelope_file(path)) {
    const Bytes bytes = read_file_bytes(path);
    const Unwrapped unwrapped = unwrap_envelope(bytes);
    envelope = {unwrapped.envelopes, unwrapped.signatures};
    return mupdf::open_pdf(ctx, unwrapped.content);
  }
  return mupdf::open_document(ctx, path);
}

}  // namespace

OpenDocument::OpenDocument(const Source& source) : doc_(open_source(ctx_, source, envelope_)) {
  refuse_locked(doc_);
  mupdf::repair_unreadable_objects(doc_);
  dropped_page_kids_ = mupdf::repair_page_tree(doc_);
  lying_fonts_ = mupdf::drop_lying_unicode_maps(doc_);
}

OpenDocument::OpenDocument(std::span<const unsigned char> pdf_bytes)
    : doc_(open_bytes(ctx_, pdf_bytes, envelope_)) {
  refuse_locked(doc_);
  mupdf::repair_unreadable_objects(doc_);
  dropped_page_kids_ = mupdf::repair_page_tree(doc_);
  lying_fonts_ = mupdf::drop_lying_unicode_maps(doc_);
}

std::string source_name(const Source& source) {
  if (std::holds_alternative<Bytes>(source)) return MEMORY_SOURCE_NAME;
  return std::get<fs::path>(source).string();
}

void raise_if_cancelled(const Config& config) {
  if (config.cancel_check && config.cancel_check()) throw Cancelled();
}

std::optional<PageText> page_text_for(const LoadedPage& page, const Config& config, Report& report,
                                      std::size_t* recognised_from) {
  if (recognised_from) *recognised_from = 0;
  // A scan whose only text is a comment or a form field on top of it is
  // still recognised: the text layer would miss everything in the image.
  if (page.has_text() && !(config.use_ocr && page_is_scanned(page))) {
    PageText layer = extract_page(page);
    if (recognised_from) *recognised_from = layer.text().size();
    if (!config.use_ocr) return layer;
    const std::vector<TextImage> images = text_images(page.page());
    if (images.empty()) return layer;
    report.used_ocr = true;
    const PageText read = extract_images_ocr(page.page(), page.number(), images, config.ocr_lang, config.ocr_dpi);
    if (read.text().empty()) return layer;
    std::u32string text = layer.text();
    std::vector<std::optional<Rect>> rects = layer.rects();
    text.push_back(U'\n');
    rects.emplace_back(std::nullopt);
    if (recognised_from) *recognised_from = text.size();
    text += read.text();
    rects.insert(rects.end(), read.rects().begin(), read.rects().end());
    return PageText(layer.number(), std::move(text), std::move(rects));
  }
  if (config.use_ocr && page_is_scanned(page)) {
    report.used_ocr = true;
    return extract_page_ocr(page, config.ocr_lang, config.ocr_dpi);
  }
  return std::nullopt;
}

// ---- the run over one document ----------------------------------------------------

namespace {

// The further occurrences of the document's persons, added to the findings of
// the report and of the pages to mark, under the same filters as any finding.
void add_recurring_persons(Report& report, std::vector<PageEntry>& entries, const std::vector<std::u32string>& texts,
                           const Config& config) {
  if (config.entities && !config.entities->contains(std::string(PERSON_ENTITY))) return;
  std::vector<std::u32string_view> views(texts.begin(), texts.end());
  std::vector<std::vector<Finding>> findings;
  findings.reserve(report.pages.size());
  for (const PageReport& page : report.pages) findings.push_back(page.findings);
  std::vector<std::vector<Finding>> merged =
      with_recurring_persons(views, findings, &NameLexicon::for_model(config.ner_model));
  for (std::size_t i = 0; i < report.pages.size() && i < merged.size(); ++i) {
    PageReport& page = report.pages[i];
    std::vector<Finding> kept;
    for (Finding& f : merged[i])
      if (f.score() >= config.min_score) kept.push_back(std::move(f));
    page.findings = kept_findings(std::move(kept), page.number, config);
    for (PageEntry& entry : entries)
      if (entry.index + 1 == page.number) entry.findings = page.findings;
  }
}

Report process_run(const mupdf::Document& doc, const Config& given, bool apply_redaction,
                   const DetectorFactory& make_detectors, RunChecks* checks, MarkPlan* plan) {
  refuse_content_bombs(doc);
  // Before any page is read: MuPDF fails on a whole page for one field that
  // is its own ancestor.
  const int parent_loops = repair_parent_loops(doc);
  // Redactions that someone marked with a redaction tool and never applied
  // are the user's own areas: applied, reported and checked like them.
  const std::vector<ManualArea> pending = take_pending_redactions(doc);
  Config with_pending;
  if (!pending.empty()) {
    with_pending = given;
    with_pending.areas.insert(with_pending.areas.end(), pending.begin(), pending.end());
  }
  const Config& config = pending.empty() ? given : with_pending;
  if (!config.use_ocr && !has_extractable_text(doc)) throw NoExtractableText();
  if (config.use_ocr) ensure_available(config.ocr_lang);
  const DetectorList detectors = make_detectors(config);
  // The OCR readings of values belong to recognised text: on a text layer a
  // word of sixteen letters is a word.
  const DetectorList text_layer_detectors = without_ocr_readings(detectors);

  Report report;
  PseudonymMap pseudonyms;
  for (const auto& [entity, value] : config.pseudonym_order) pseudonyms.index_for(entity, value);
  if (has_hidden_layers(doc))
    report.notes.push_back(
        "il PDF contiene livelli nascosti (contenuto facoltativo non visibile): il loro testo è trattato come "
        "quello visibile (cercato, oscurato e verificato) e i livelli restano nascosti");
  if (!apply_redaction) {
    // The redaction pass removes the signatures and says so.
    if (const int signatures = signatures_in(doc); signatures != 0)
      report.notes.push_back(signatures_note(signatures));
  }
  if (!pending.empty())
    report.notes.push_back("il PDF conteneva " + std::to_string(pending.size()) +
                           (pending.size() == 1 ? " oscuramento segnato e mai applicato: è stato applicato"
                                                : " oscuramenti segnati e mai applicati: sono stati applicati") +
                           " come un'area scelta a mano, e il testo sovrapposto è stato tolto");
  if (parent_loops > 0)
    report.notes.push_back("il PDF ha campi del modulo collegati in cerchio (" + std::to_string(parent_loops) +
                           "): il collegamento che chiude il cerchio è stato ignorato");
  const int pages = mupdf::count_pages(doc);
  // No reserve by the page count: a damaged page tree may claim billions of
  // pages, and loading the first missing one fails with MuPDF's error.
  std::vector<PageEntry> entries;
  std::vector<std::u32string> name_texts;  // with names: every page's text, for the persons of the document

  for (int index = 0; index < pages; ++index) {
    begin_page(config, Pass::analysis, index, pages);
    PageReport page_report;
    page_report.number = index + 1;
    std::optional<PageText> text;
    bool recognised = false;
    std::size_t recognised_from = 0;
    std::vector<detail::DrawnChar> before;
    {
      const LoadedPage page(doc, index);
      const bool used_ocr = report.used_ocr;
      report.used_ocr = false;
      text = page_text_for(page, config, report, &recognised_from);
      recognised = report.used_ocr;
      report.used_ocr = used_ocr || recognised;
      if (!text && !config.use_ocr && page_is_scanned(page)) report.unread_pages.push_back(page_report.number);
      // Pictures on a page with a text layer (a pasted identity card, a
      // letter of the bank) are read only with OCR on.
      if (text && !config.use_ocr && !text_images(page.page()).empty())
        report.unread_image_pages.push_back(page_report.number);
      if (checks && apply_redaction)
        before = detail::content_chars(page.page(), mupdf::has_annotations(page.page()) ? nullptr : page.stext().get());
    }
    if (text) {
      page_report.findings =
          kept_findings(detect_all(text->text(), recognised ? detectors : text_layer_detectors, config.min_score),
                        page_report.number, config);
      page_report.findings = without_kept_values(std::move(page_report.findings), *text, config);
      page_report.findings = with_manual_terms(std::move(page_report.findings), *text, page_report.number, config);
      if (recognised_from > 0) drop_pictured_twice(page_report.findings, *text, recognised_from);
      page_report.chars = text->text().size();
    }
    if (config.use_ner) name_texts.push_back(text ? std::u32string(text->text()) : std::u32string());
    for (const ManualArea* area : areas_on(config, page_report.number))
      report.areas.push_back(area_report(*area, text ? &*text : nullptr));
    const bool text_layer = text && recognised_from > 0;
    if (apply_redaction || plan)
      entries.push_back({index, std::move(text), page_report.findings, text_layer, recognised_from, std::move(before)});
    report.pages.push_back(std::move(page_report));
  }
  if (!report.unread_pages.empty()) report.notes.push_back(unread_pages_note(report.unread_pages));
  if (!report.unread_image_pages.empty()) report.notes.push_back(unread_images_note(report.unread_image_pages));
  if (config.use_ner) add_recurring_persons(report, entries, name_texts, config);

  if (apply_redaction) {
    int removed_annotations = 0, removed_links = 0;
    const std::vector<Replacement> replacements =
        redact_pages(doc, entries, config, pseudonyms, checks, removed_annotations, removed_links);
    if (removed_annotations > 0)
      report.notes.push_back("rimossi per intero " + std::to_string(removed_annotations) +
                             " tra commenti e campi del modulo che contenevano dati trovati o stavano sotto un "
                             "oscuramento: il testo che mostravano non compare più nel PDF anonimizzato");
    if (removed_links > 0)
      report.notes.push_back(removed_links == 1
                                 ? std::string("rimosso un collegamento che conteneva dati trovati o stava sopra un dato "
                                               "trovato: nel PDF anonimizzato quel punto non rimanda più a nulla")
                                 : "rimossi " + std::to_string(removed_links) +
                                       " collegamenti che contenevano dati trovati o stavano sopra un dato trovato: nel "
                                       "PDF anonimizzato quei punti non rimandano più a nulla");
    // Outline titles, field tooltips, alternate texts, metadata streams,
    // attachments: text that no page draws.
    for (std::string& note : scrub_document(doc, replacements)) report.notes.push_back(std::move(note));
  }
  if (plan) plan_pages(doc, entries, config, *plan);
  return report;
}

}  // namespace

Report process(const mupdf::Document& doc, const Config& config, bool apply_redaction,
               const DetectorFactory& make_detectors, RunChecks* checks) {
  return process_run(doc, config, apply_redaction, make_detectors, checks, nullptr);
}

// ---- leak check --------------------------------------------------------------------

namespace {

// How near a mark an image of a text page lies for the check to read it again.
constexpr double BESIDE_MARK_PT = 12.0;

}  // namespace

std::u32string without_labels(std::u32string_view text) {
  // The longest label with a number: "[ORGANIZZAZIONE 1234567890]".
  constexpr std::size_t MAX_LABEL = 40;
  const auto is_label = [](std::u32string_view inner) {
    const std::size_t blank = inner.rfind(U' ');
    if (blank != std::u32string_view::npos && blank + 1 < inner.size() &&
        std::all_of(inner.begin() + blank + 1, inner.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; }))
      inner = inner.substr(0, blank);
    for (const auto& [entity, label] : LABELS) {
      const std::string_view base = label.substr(1, label.size() - 2);
      if (inner.size() == base.size() && std::equal(inner.begin(), inner.end(), base.begin(),
                                                    [](char32_t a, char b) { return a == char32_t(b); }))
        return true;
    }
    return false;
  };
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == U'[') {
      const std::size_t close = text.find(U']', i + 1);
      if (close != std::u32string_view::npos && close - i <= MAX_LABEL && is_label(text.substr(i + 1, close - i - 1))) {
        out += U'\n';
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::vector<std::string> leaks_in(const mupdf::Document& produced, const Report& report, RunChecks* checks) {
  const int pages = mupdf::count_pages(produced);
  std::vector<std::string> leaked;
  std::u32string haystack;
  auto marked = checks ? checks->marked_pages.cbegin() : std::vector<RunChecks::MarkedPage>::const_iterator();
  for (int index = 0; index < pages; ++index) {
    if (index > 0) haystack += U'\n';
    const mupdf::Page page = mupdf::load_page(produced, index);
    std::u32string shown;  // what the page shows, comments and fields included
    while (checks && marked != checks->marked_pages.cend() && marked->index < index) ++marked;
    if (checks && marked != checks->marked_pages.cend() && marked->index == index) {
      // One reading of the page for both checks.
      const mupdf::StextPage stext = mupdf::new_stext_page(page);
      shown = mupdf::plain_text_of(mupdf::context_of(page), stext.get());
      const std::vector<DrawnChar> after =
          content_chars(page, mupdf::has_annotations(page) ? nullptr : stext.get());
      for (std::string& item : text_lost(marked->before, after, marked->marks, index + 1, marked->areas))
        checks->lost.push_back(std::move(item));
    } else {
      shown = mupdf::page_plain_text(page);
    }
    haystack += shown;
    if (checks && std::binary_search(checks->pages_with_text.begin(), checks->pages_with_text.end(), index)) {
      const std::u32string left = without_labels(shown);
      if (std::none_of(left.begin(), left.end(), [](char32_t c) { return u_isalnum(UChar32(c)) != 0; }))
        leaked.push_back("TESTO: la pagina " + std::to_string(index + 1) +
                         " aveva del testo e nel PDF di uscita non ne ha più");
    }
    // What its annotations and fields hold without necessarily showing it.
    for (const std::string& held : mupdf::annotation_texts(page)) {
      haystack += U'\n';
      haystack += text::from_utf8(held);
    }
  }
  for (const std::string& value : mupdf::form_field_values(produced)) {
    haystack += U'\n';
    haystack += text::from_utf8(value);
  }
  // Text held by the document's objects and marked content: outline titles,
  // tooltips, alternate texts, file names.
  for (const std::string& value : document_strings(produced)) {
    haystack += U'\n';
    haystack += text::from_utf8(value);
  }
  // And every string read as binary data: a certificate left in a
  // signature, UTF-16 without its byte order mark, hexadecimal digits.
  for (const std::string& value : binary_string_texts(produced)) {
    haystack += U'\n';
    haystack += text::from_utf8(value);
  }
  // Forms and patterns that resources still name and nothing draws.
  for (const std::u32string& text : texts_left_behind(produced)) {
    haystack += U'\n';
    haystack += text;
  }
  std::u32string recognised;  // the OCR pieces, also searched for values as OCR misreads them
  if (report.used_ocr) {
    // Scanned output pages have no text layer to read: recognise them again,
    // with the default language and resolution; and the images of the other
    // pages that may show text, those under or beside a mark (every one
    // without the marks to go by).
    auto marks_of = checks ? checks->marked_pages.cbegin() : std::vector<RunChecks::MarkedPage>::const_iterator();
    for (int index = 0; index < pages; ++index) {
      const mupdf::Page page = mupdf::load_page(produced, index);
      std::u32string piece;
      if (page_is_scanned(page)) {
        piece = extract_page_ocr(page).text();
      } else {
        std::vector<TextImage> images = text_images(page);
        if (checks) {
          while (marks_of != checks->marked_pages.cend() && marks_of->index < index) ++marks_of;
          const std::vector<Rect>* marks =
              marks_of != checks->marked_pages.cend() && marks_of->index == index ? &marks_of->marks : nullptr;
          std::erase_if(images, [&](const TextImage& image) {
            return !marks || std::none_of(marks->begin(), marks->end(), [&](const Rect& m) {
              const Rect near{m.x0 - BESIDE_MARK_PT, m.y0 - BESIDE_MARK_PT, m.x1 + BESIDE_MARK_PT,
                              m.y1 + BESIDE_MARK_PT};
              return overlaps(near, image.area);
            });
          });
        }
        if (images.empty()) continue;
        piece = extract_images_ocr(page, index, images).text();
      }
      haystack += U'\n';  // after the text-layer pieces, of which there is one per page
      haystack += piece;
      recognised += U'\n';
      recognised += piece;
    }
  }
  recognised = without_labels(recognised);
  // The labels and pseudonyms the run wrote are no text of the input: a
  // found "NIZZA" is not readable in "[ORGANIZZAZIONE]".
  haystack = without_labels(haystack);

  // Metadata and attachments go whatever was found.
  for (std::string& place : private_places_left(produced)) leaked.push_back(std::move(place));
  // An area of the user must show no text any more, its labels apart. The
  // margin allows for a neighbouring character whose box only touches it.
  for (const AreaReport& area : report.areas) {
    if (area.page < 1 || area.page > pages) continue;
    const mupdf::Page page = mupdf::load_page(produced, area.page - 1);
    constexpr double MARGIN = 0.5;
    const Rect inner{area.x0 + MARGIN, area.y0 + MARGIN, area.x1 - MARGIN, area.y1 - MARGIN};
    std::u32string shown;
    for (const DrawnChar& c : content_chars(page, nullptr)) {
      if (c.line_start) shown += U'\n';
      if (centre_within(c.box(), inner)) shown += c.c;
    }
    const std::u32string left = without_labels(shown);
    if (std::any_of(left.begin(), left.end(), [](char32_t c) { return u_isalnum(UChar32(c)) != 0; }))
      leaked.push_back(area.entity + ": " +
                       (area.text.empty() ? "area a pagina " + std::to_string(area.page) : text::to_utf8(area.text)));
  }
  for (std::string& value : values_readable(haystack, report)) leaked.push_back(std::move(value));
  for (std::string& value : values_misread(recognised, report))
    if (std::find(leaked.begin(), leaked.end(), value) == leaked.end()) leaked.push_back(std::move(value));
  return leaked;
}

std::vector<std::string> values_misread(std::u32string_view recognised, const Report& report) {
  std::vector<std::string> leaked;
  if (recognised.empty()) return leaked;
  std::unordered_set<std::u32string> seen;
  for (const PageReport& page : report.pages) {
    for (const Finding& f : page.findings) {
      const std::u32string collapsed_needle = text::collapse_ws(f.text());
      if (collapsed_needle.size() < 3 || !seen.insert(collapsed_needle).second) continue;
      if (!ocr_variant_spans(recognised, collapsed_needle).empty())
        leaked.push_back(f.entity() + ": " + text::to_utf8(f.text()));
    }
  }
  return leaked;
}

std::vector<std::string> values_readable(std::u32string_view haystack, const Report& report) {
  // Read by the rule the redaction pass marked with (matching_for): a name
  // as whole words in the forms a name is written, a code or a number
  // wherever its characters stand, so that what the pass left because it is
  // no occurrence ("Emilia" in "Emiliano", "rossi" for "Rossi") passes, and
  // every occurrence it should have taken is caught.
  const SolidText readable = SolidText::of(haystack);
  std::vector<std::string> leaked;
  std::unordered_set<std::u32string> seen;
  for (const PageReport& page : report.pages) {
    for (const Finding& f : page.findings) {
      const std::u32string collapsed_needle = text::collapse_ws(f.text());
      if (collapsed_needle.size() < 3) continue;
      if (!seen.insert(collapsed_needle).second) continue;
      if (readable.contains(SolidNeedle(collapsed_needle), matching_for(f.entity())))
        leaked.push_back(f.entity() + ": " + text::to_utf8(f.text()));
    }
  }
  return leaked;
}

std::vector<std::string> second_reader_leaks(std::span<const unsigned char> produced, const Report& report) {
  const std::optional<std::vector<std::u32string>> pages = poppler_page_texts(produced);
  if (!pages) return {std::string(UNREADABLE_BY_SECOND_READER)};
  // Each page as poppler reads it, then once more with letter spacing closed
  // up where that changes it: a heading spaced wider than a word's blank
  // reads "M A R I O  R O S S I".
  std::u32string haystack;
  for (const std::u32string& page : *pages) {
    haystack += page;
    haystack += U'\n';
    std::u32string closed = without_letter_spacing(page);
    if (closed != page) {
      haystack += closed;
      haystack += U'\n';
    }
  }
  return values_readable(without_labels(haystack), report);
}

std::vector<std::string> check_output(std::span<const unsigned char> produced, const Report& report,
                                      RunChecks* checks) {
  // The two readers share nothing: poppler reads on a thread of its own
  // while MuPDF reads here (both only read `produced` and `report`).
  std::future<std::vector<std::string>> second;
  try {
    second = std::async(std::launch::async, [produced, &report] { return second_reader_leaks(produced, report); });
  } catch (const std::system_error&) {
    // No thread to be had: poppler reads after MuPDF.
  }
  std::vector<std::string> leaked;
  {
    const OpenDocument opened(produced);
    leaked = leaks_in(opened.doc(), report, checks);
  }
  for (std::string& item : second.valid() ? second.get() : second_reader_leaks(produced, report))
    if (std::find(leaked.begin(), leaked.end(), item) == leaked.end()) leaked.push_back(std::move(item));
  return leaked;
}

// ---- paths ---------------------------------------------------------------------------

fs::path resolved_path(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

bool same_file(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  if (text::case_fold(text::from_utf8(a.u8string())) == text::case_fold(text::from_utf8(b.u8string()))) return true;
#else
  if (a == b) return true;
#endif
  // Two names of one existing file (a hard link, a bind mount): writing the
  // output would overwrite the input while it is being read.
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace detail

// ---- library calls ---------------------------------------------------------------------

DetectorList build_detectors(const Config& config) {
  DetectorList detectors = default_detectors();
  append_address_detectors(detectors, config);  // only with config.use_addresses
  append_name_detectors(detectors, config);  // only with config.use_ner
  return detectors;
}

Report analyze(const Source& source, const Config& config) {
  Report report;
  {
    const detail::OpenDocument opened(source);
    report = detail::process(opened.doc(), config, false);
    note_dropped_page_kids(report, opened.dropped_page_kids());
    note_envelope(report, opened.envelope());
    note_untrusted_fonts(report, opened.lying_fonts());
  }
  report.input_path = detail::source_name(source);
  return report;
}

MarkPlan plan_marks(const Source& source, const Config& config) {
  MarkPlan plan;
  {
    const detail::OpenDocument opened(source);
    plan.report = detail::process_run(opened.doc(), config, false, build_detectors, nullptr, &plan);
    note_envelope(plan.report, opened.envelope());
    note_untrusted_fonts(plan.report, opened.lying_fonts());
  }
  plan.report.input_path = detail::source_name(source);
  return plan;
}

std::vector<std::string> verify(const Source& produced, const Report& report) {
  if (const Bytes* bytes = std::get_if<Bytes>(&produced)) return detail::check_output(*bytes, report);
  // A file is read as MuPDF recognises it, as before, and by the second
  // reader as the bytes it holds.
  std::vector<std::string> leaked;
  {
    const detail::OpenDocument opened(produced);
    leaked = detail::leaks_in(opened.doc(), report);
  }
  for (std::string& item : detail::second_reader_leaks(read_file(std::get<fs::path>(produced)), report))
    if (std::find(leaked.begin(), leaked.end(), item) == leaked.end()) leaked.push_back(std::move(item));
  return leaked;
}

Report anonymize(const fs::path& input_path, const fs::path& output_path, const Config& config) {
  const fs::path input = detail::resolved_path(input_path);
  const fs::path output = detail::resolved_path(output_path);
  if (detail::same_file(input, output))
    throw std::invalid_argument("il file di uscita deve essere diverso da quello di ingresso");

  Report report;
  detail::RunChecks checks;
  {
    const detail::OpenDocument opened{Source(input)};
    refuse_non_pdf(opened.doc());
    const std::optional<PdfaLevel> pdfa = declared_pdfa(opened.doc());
    report = detail::process(opened.doc(), config, true, build_detectors, &checks);
    note_dropped_page_kids(report, opened.dropped_page_kids());
    note_envelope(report, opened.envelope());
    note_untrusted_fonts(report, opened.lying_fonts());
    scrub_metadata(opened.doc());
    if (pdfa) report.notes.push_back(keep_pdfa(opened.doc(), *pdfa));
    fs::create_directories(output.parent_path());
    refuse_non_file(output);
    save_in_place_of(opened.doc(), output);
  }
  report.input_path = input.string();
  report.output_path = output.string();

  // Read back as the PDF it is, whatever its name: MuPDF would take a file
  // named "uscita.html" for a web page. An output that could not be checked
  // (the OCR language missing, say) goes like one that failed the check.
  try {
    report.leaked = detail::check_output(read_file(output), report, &checks);
  } catch (...) {
    std::error_code ignored;
    fs::remove(output, ignored);
    throw;
  }
  if (!checks.lost.empty()) {
    std::error_code ignored;
    fs::remove(output, ignored);
    throw TextLost(std::move(checks.lost));
  }
  if (!report.leaked.empty()) {
    std::error_code ignored;
    fs::remove(output, ignored);
    report.output_path.reset();
    throw VerificationFailed(report.leaked);
  }
  return report;
}

std::pair<Bytes, Report> anonymize_bytes(const Bytes& data, const Config& config) {
  Bytes produced;
  Report report;
  detail::RunChecks checks;
  {
    const detail::OpenDocument opened{std::span<const unsigned char>(data)};
    const std::optional<PdfaLevel> pdfa = declared_pdfa(opened.doc());
    report = detail::process(opened.doc(), config, true, build_detectors, &checks);
    note_dropped_page_kids(report, opened.dropped_page_kids());
    note_envelope(report, opened.envelope());
    note_untrusted_fonts(report, opened.lying_fonts());
    scrub_metadata(opened.doc());
    if (pdfa) report.notes.push_back(keep_pdfa(opened.doc(), *pdfa));
    produced = save_to_bytes(opened.doc());
  }
  report.input_path = detail::MEMORY_SOURCE_NAME;

  report.leaked = detail::check_output(produced, report, &checks);
  if (!checks.lost.empty()) throw TextLost(std::move(checks.lost));
  if (!report.leaked.empty()) throw VerificationFailed(report.leaked);
  return {std::move(produced), std::move(report)};
}

}  // namespace velatro
