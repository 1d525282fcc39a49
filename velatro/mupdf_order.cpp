// The order in which a structured-text page reads its glyphs: by row and by
// position along the row, whatever order the content draws them in, with
// letter spacing closed up. See order_glyphs in mupdf.hpp.
#include <algorithm>
#include <cmath>
#include <vector>

#include "velatro/mupdf.hpp"

namespace velatro::mupdf {

namespace {

// Glyphs whose baselines differ by less than this share of the smaller font
// size stand on one row.
constexpr float ROW_TOLERANCE = 0.25f;
// Pieces of one row whose font sizes differ by more than this share of the
// larger one are not joined (a superscript, a heading beside its text).
constexpr float SIZE_TOLERANCE = 0.25f;
// MuPDF (1.21, fz_add_stext_char) keeps a glyph on the line when it starts
// less than SPACE_MAX_DIST = 0.8 font sizes past where the one before ended,
// and adds a blank before it from SPACE_DIST = 0.15: a piece drawn out of
// order and standing that close to its neighbour belongs to the same line.
constexpr float JOIN_GAP = 0.8f;
constexpr float SPACE_GAP = 0.15f;
// How far, in font sizes, two pieces may overlap and still stand side by
// side (rounding of the glyph advances); more is text drawn over text.
constexpr float OVERLAP = 0.1f;
// Letter spacing: gaps between single glyphs up to this many font sizes,
// all alike within LETTER_GAP_SPREAD of the first one plus LETTER_GAP_SLACK
// font sizes, at least MIN_LETTER_GAPS of them in a row ("N O T A I O").
constexpr float MAX_LETTER_GAP = 1.5f;
constexpr float LETTER_GAP_SPREAD = 0.25f;
constexpr float LETTER_GAP_SLACK = 0.05f;
constexpr std::size_t MIN_LETTER_GAPS = 2;

bool is_blank(int c) noexcept {
  return c == ' ' || c == '\t' || c == 0xA0 || (c >= 0x2000 && c <= 0x200B) || c == 0x3000;
}

float left_of(const fz_stext_char* ch) noexcept { return std::min(ch->quad.ll.x, ch->quad.ul.x); }
float right_of(const fz_stext_char* ch) noexcept { return std::max(ch->quad.lr.x, ch->quad.ur.x); }

bool is_level(const fz_stext_line* line) noexcept {
  return line->first_char && line->wmode == 0 && line->dir.x > 0.999f && std::fabs(line->dir.y) < 0.01f;
}

// One line of the page as MuPDF built it, with its extent on its row.
struct Piece {
  fz_stext_block* block;
  fz_stext_line* line;
  float x0, x1;
  float baseline;
  float size;
  bool level;
};

Piece piece_of(fz_stext_block* block, fz_stext_line* line) {
  Piece p{block, line, 0, 0, 0, 0, is_level(line)};
  bool any = false;
  for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
    p.x0 = any ? std::min(p.x0, left_of(ch)) : left_of(ch);
    p.x1 = any ? std::max(p.x1, right_of(ch)) : right_of(ch);
    p.size = std::max(p.size, ch->size);
    any = true;
  }
  if (any) p.baseline = line->first_char->origin.y;
  p.level = p.level && any && p.size > 0;
  return p;
}

std::vector<Piece> pieces_of(fz_stext_page* stext) {
  std::vector<Piece> pieces;
  for (fz_stext_block* block = stext->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) pieces.push_back(piece_of(block, line));
  }
  return pieces;
}

bool same_row(const Piece& a, const Piece& b) {
  const float small = std::min(a.size, b.size), large = std::max(a.size, b.size);
  return a.level && b.level && std::fabs(a.baseline - b.baseline) < ROW_TOLERANCE * small &&
         large - small <= SIZE_TOLERANCE * large;
}

fz_rect box_of_chars(const fz_stext_char* first) noexcept {
  fz_rect box = fz_empty_rect;
  for (const fz_stext_char* ch = first; ch; ch = ch->next) box = fz_union_rect(box, fz_rect_from_quad(ch->quad));
  return box;
}

void relink(fz_stext_line* line, const std::vector<fz_stext_char*>& chars) {
  for (std::size_t i = 0; i < chars.size(); ++i) chars[i]->next = i + 1 < chars.size() ? chars[i + 1] : nullptr;
  line->first_char = chars.empty() ? nullptr : chars.front();
  line->last_char = chars.empty() ? nullptr : chars.back();
  line->bbox = box_of_chars(line->first_char);
}

void unlink_line(fz_stext_block* block, fz_stext_line* line) {
  if (line->prev)
    line->prev->next = line->next;
  else
    block->u.t.first_line = line->next;
  if (line->next)
    line->next->prev = line->prev;
  else
    block->u.t.last_line = line->prev;
  line->prev = line->next = nullptr;
}

// A blank that MuPDF would have put between two pieces of one line: in the
// gap, on the baseline of the glyph before it, as tall as that glyph.
fz_stext_char* new_blank(fz_context* ctx, fz_stext_page* stext, const fz_stext_char* before, const fz_stext_char* after) {
  auto* blank = static_cast<fz_stext_char*>(
      guarded(ctx, [&] { return fz_pool_alloc(ctx, stext->pool, sizeof(fz_stext_char)); }));
  *blank = *before;
  // Every character holds a reference to its font, which dropping the page
  // releases.
  blank->font = fz_keep_font(ctx, before->font);
  blank->c = ' ';
  blank->next = nullptr;
  const float x0 = right_of(before), x1 = std::max(x0, left_of(after));
  blank->origin = fz_make_point(x0, before->origin.y);
  blank->quad.ll = fz_make_point(x0, before->quad.ll.y);
  blank->quad.ul = fz_make_point(x0, before->quad.ul.y);
  blank->quad.lr = fz_make_point(x1, before->quad.lr.y);
  blank->quad.ur = fz_make_point(x1, before->quad.ur.y);
  return blank;
}

// Makes `chars` the characters of the line of the piece of `chain` that
// MuPDF reads first; the other pieces' lines leave their blocks.
void join(const std::vector<Piece*>& chain, const std::vector<fz_stext_char*>& chars) {
  // The pieces are in MuPDF's order: the first of them in memory is read first.
  Piece* target = *std::min_element(chain.begin(), chain.end());
  for (Piece* p : chain) {
    if (p == target) continue;
    unlink_line(p->block, p->line);
    p->level = false;  // gone
    p->line = nullptr;
  }
  relink(target->line, chars);
}

// The characters of `chain` (pieces of one row, left to right), in order.
std::vector<fz_stext_char*> chars_of(const std::vector<Piece*>& chain) {
  std::vector<fz_stext_char*> chars;
  for (Piece* p : chain)
    for (fz_stext_char* ch = p->line->first_char; ch; ch = ch->next) chars.push_back(ch);
  return chars;
}

// The gaps between consecutive tokens that letter spacing made: tokens of one
// glyph each, at least MIN_LETTER_GAPS gaps in a row, all alike and at most
// MAX_LETTER_GAP font sizes wide. A wider or narrower gap ends the run (the
// space between two letter-spaced words) and may start the next one.
std::vector<bool> letter_gaps(const std::vector<float>& gaps, const std::vector<bool>& single, float size) {
  std::vector<bool> out(gaps.size(), false);
  std::size_t k = 0;
  while (k < gaps.size()) {
    const float ref = gaps[k];
    if (!single[k] || !single[k + 1] || ref <= 0 || ref > MAX_LETTER_GAP * size) {
      ++k;
      continue;
    }
    std::size_t end = k + 1;
    while (end < gaps.size() && single[end + 1] &&
           std::fabs(gaps[end] - ref) <= LETTER_GAP_SPREAD * ref + LETTER_GAP_SLACK * size)
      ++end;
    if (end - k >= MIN_LETTER_GAPS)
      for (std::size_t g = k; g < end; ++g) out[g] = true;
    k = end;
  }
  return out;
}

// The glyphs of `cluster` (pieces of one row) left to right, with a blank
// wherever the gap before a glyph is a word's, as MuPDF puts them within a
// line; the pieces' own blanks go. Empty when two glyphs stand over each
// other (text drawn twice, or over other text): that is no one line.
std::vector<fz_stext_char*> glyphs_by_place(fz_context* ctx, fz_stext_page* stext, const std::vector<Piece*>& cluster) {
  std::vector<fz_stext_char*> glyphs;
  for (Piece* p : cluster)
    for (fz_stext_char* ch = p->line->first_char; ch; ch = ch->next)
      if (!is_blank(ch->c)) glyphs.push_back(ch);
  std::stable_sort(glyphs.begin(), glyphs.end(),
                   [](const fz_stext_char* a, const fz_stext_char* b) { return left_of(a) < left_of(b); });
  for (std::size_t k = 1; k < glyphs.size(); ++k)
    if (left_of(glyphs[k]) < right_of(glyphs[k - 1]) - OVERLAP * std::min(glyphs[k]->size, glyphs[k - 1]->size))
      return {};
  std::vector<fz_stext_char*> chars;
  chars.reserve(glyphs.size() * 2);
  for (fz_stext_char* ch : glyphs) {
    if (!chars.empty() && left_of(ch) - right_of(chars.back()) >= SPACE_GAP * std::min(ch->size, chars.back()->size))
      chars.push_back(new_blank(ctx, stext, chars.back(), ch));
    chars.push_back(ch);
  }
  // The blanks left out no longer belong to the page, nor their fonts.
  for (Piece* p : cluster)
    for (fz_stext_char* ch = p->line->first_char; ch; ch = ch->next)
      if (is_blank(ch->c)) fz_drop_font(ctx, ch->font);
  return chars;
}

// Pieces of one row drawn out of order (a value drawn from its last glyph to
// its first, each with its own position, a TJ stepping back over each glyph,
// glyphs drawn every other one): MuPDF starts a line at every step back.
// Runs of pieces that MuPDF reads one after the other on one row are
// grouped by place: pieces that overlap, or stand as close as MuPDF's own
// line allows, are one group. A group becomes one line, its glyphs left to
// right, when one of its pieces was drawn after a piece to its right or
// overlaps another, and no two of its glyphs stand over each other.
void join_out_of_order(fz_context* ctx, fz_stext_page* stext, std::vector<Piece>& pieces) {
  std::size_t i = 0;
  while (i < pieces.size()) {
    std::size_t j = i + 1;
    while (j < pieces.size() && same_row(pieces[i], pieces[j])) ++j;
    if (j - i >= 2) {
      std::vector<std::size_t> by_x;
      for (std::size_t k = i; k < j; ++k) by_x.push_back(k);
      std::stable_sort(by_x.begin(), by_x.end(), [&](std::size_t a, std::size_t b) { return pieces[a].x0 < pieces[b].x0; });
      std::size_t start = 0;
      float reach = pieces[by_x[0]].x1;  // right end of the group so far
      bool odd = false;                  // drawn out of order, or overlapping
      for (std::size_t s = 1; s <= by_x.size(); ++s) {
        if (s < by_x.size()) {
          const Piece& b = pieces[by_x[s]];
          if (b.x0 - reach < JOIN_GAP * b.size) {
            odd = odd || by_x[s] < by_x[s - 1] || b.x0 < reach - OVERLAP * b.size;
            reach = std::max(reach, b.x1);
            continue;
          }
        }
        if (odd && s - start >= 2) {
          std::vector<Piece*> cluster;
          for (std::size_t k = start; k < s; ++k) cluster.push_back(&pieces[by_x[k]]);
          std::vector<fz_stext_char*> chars = glyphs_by_place(ctx, stext, cluster);
          if (!chars.empty()) join(cluster, chars);
        }
        if (s < by_x.size()) {
          start = s;
          reach = pieces[by_x[s]].x1;
          odd = false;
        }
      }
    }
    i = j;
  }
}

// One glyph of a line, blanks left aside.
bool single_glyph(const Piece& p) {
  int glyphs = 0;
  for (const fz_stext_char* ch = p.line->first_char; ch; ch = ch->next)
    if (!is_blank(ch->c)) ++glyphs;
  return glyphs == 1;
}

// Letter spacing wider than MuPDF's line allows (a kerned heading, a TJ with
// large gaps): every glyph is a line of its own; those of one spaced word
// become one line, without blanks.
void join_spaced_glyph_lines(std::vector<Piece>& pieces) {
  std::size_t i = 0;
  while (i < pieces.size()) {
    if (!pieces[i].level || !single_glyph(pieces[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < pieces.size() && same_row(pieces[i], pieces[j]) && single_glyph(pieces[j]) &&
           pieces[j].x0 >= pieces[j - 1].x1 - OVERLAP * pieces[j].size)
      ++j;
    if (j - i > MIN_LETTER_GAPS) {
      std::vector<float> gaps;
      std::vector<bool> single(j - i, true);
      float size = 0;
      for (std::size_t k = i; k < j; ++k) size = std::max(size, pieces[k].size);
      for (std::size_t k = i + 1; k < j; ++k) gaps.push_back(pieces[k].x0 - pieces[k - 1].x1);
      const std::vector<bool> letters = letter_gaps(gaps, single, size);
      std::vector<Piece*> chain{&pieces[i]};
      for (std::size_t g = 0; g <= gaps.size(); ++g) {
        if (g < gaps.size() && letters[g]) {
          chain.push_back(&pieces[i + g + 1]);
          continue;
        }
        if (chain.size() > 1) join(chain, chars_of(chain));
        if (g < gaps.size()) chain = {&pieces[i + g + 1]};
      }
    }
    i = j;
  }
}

// Letter spacing within a line ("M A R I O  R O S S I"): the blanks MuPDF
// put between the glyphs of a spaced word go; those between words stay.
void close_letter_spacing(fz_context* ctx, fz_stext_line* line) {
  if (!is_level(line)) return;
  struct Token {
    fz_stext_char* first;
    fz_stext_char* last;
    int glyphs;
  };
  std::vector<Token> tokens;
  float size = 0;
  for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
    size = std::max(size, ch->size);
    if (is_blank(ch->c)) continue;
    if (!tokens.empty() && tokens.back().last->next == ch) {
      tokens.back().last = ch;
      ++tokens.back().glyphs;
    } else {
      tokens.push_back({ch, ch, 1});
    }
  }
  if (tokens.size() <= MIN_LETTER_GAPS || size <= 0) return;
  std::vector<float> gaps;
  std::vector<bool> single;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    single.push_back(tokens[k].glyphs == 1);
    if (k > 0) gaps.push_back(left_of(tokens[k].first) - right_of(tokens[k - 1].last));
  }
  const std::vector<bool> letters = letter_gaps(gaps, single, size);
  if (std::none_of(letters.begin(), letters.end(), [](bool b) { return b; })) return;
  std::vector<fz_stext_char*> chars;
  std::size_t token = 0;
  for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
    if (is_blank(ch->c)) {
      // Between tokens `token - 1` and `token`.
      if (token > 0 && token < tokens.size() && letters[token - 1]) {
        fz_drop_font(ctx, ch->font);  // the page no longer holds it
        continue;
      }
    } else if (token < tokens.size() && ch == tokens[token].last) {
      ++token;
    }
    chars.push_back(ch);
  }
  relink(line, chars);
}

void drop_empty_blocks(fz_stext_page* stext) {
  for (fz_stext_block* block = stext->first_block; block;) {
    fz_stext_block* next = block->next;
    if (block->type == FZ_STEXT_BLOCK_TEXT) {
      if (!block->u.t.first_line) {
        if (block->prev)
          block->prev->next = block->next;
        else
          stext->first_block = block->next;
        if (block->next)
          block->next->prev = block->prev;
        else
          stext->last_block = block->prev;
      } else {
        fz_rect box = fz_empty_rect;
        for (const fz_stext_line* line = block->u.t.first_line; line; line = line->next)
          box = fz_union_rect(box, line->bbox);
        block->bbox = box;
      }
    }
    block = next;
  }
}

}  // namespace

void order_glyphs(fz_context* ctx, fz_stext_page* stext) {
  std::vector<Piece> pieces = pieces_of(stext);
  if (pieces.size() >= 2) {
    join_out_of_order(ctx, stext, pieces);
    pieces = pieces_of(stext);
    join_spaced_glyph_lines(pieces);
  }
  for (fz_stext_block* block = stext->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) close_letter_spacing(ctx, line);
  }
  drop_empty_blocks(stext);
}

}  // namespace velatro::mupdf
