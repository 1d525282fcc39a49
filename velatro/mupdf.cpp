#include "velatro/mupdf.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "velatro/text.hpp"

namespace velatro::mupdf {

namespace {

// MuPDF asks for FZ_LOCK_MAX mutexes shared by every clone of the base
// context. They are allocated once and never destroyed, so a thread still
// inside MuPDF while the process exits never meets a destroyed mutex.
std::mutex* lock_slots() {
  static std::mutex* slots = new std::mutex[FZ_LOCK_MAX];
  return slots;
}

void lock_slot(void*, int slot) { lock_slots()[slot].lock(); }
void unlock_slot(void*, int slot) { lock_slots()[slot].unlock(); }

// The core writes no log: MuPDF's warnings and error reports stay silent.
// Errors still reach the caller as PdfError.
void discard_message(void*, const char*) {}

void silence(fz_context* ctx) noexcept {
  fz_set_warning_callback(ctx, discard_message, nullptr);
  fz_set_error_callback(ctx, discard_message, nullptr);
}

// The process-wide base context, created on first use. It is never dropped:
// clones may be in use on other threads until the process ends.
fz_context* base_context() {
  static fz_context* base = [] {
    static const fz_locks_context locks{nullptr, lock_slot, unlock_slot};
    fz_context* ctx = fz_new_context(nullptr, &locks, FZ_STORE_DEFAULT);
    if (!ctx) throw std::bad_alloc();
    silence(ctx);
    guarded(ctx, [&] { fz_register_document_handlers(ctx); });
    return ctx;
  }();
  return base;
}

// The contexts alive, counted under their own lock.
struct LiveContexts {
  std::mutex lock;
  int count = 0;
};

LiveContexts& live_contexts() {
  static LiveContexts* live = new LiveContexts;  // never destroyed, like the lock slots
  return *live;
}

// MuPDF's store, shared by every clone, keeps what runs decoded (images
// under their decoded tiles, above all) up to its limit, long after their
// documents closed: a server would grow by the images of every document it
// was sent. It is emptied when the last context alive goes, and a context
// is made only once that is done: emptying it under a run still going would
// make that run load its fonts again, and the content it writes would then
// differ from a run alone (MuPDF's content filter repeats the font of a text
// object when the font it loads is a new one).
void release(fz_context* ctx) noexcept {
  LiveContexts& live = live_contexts();
  std::lock_guard<std::mutex> hold(live.lock);
  if (--live.count == 0) fz_empty_store(ctx);
  fz_drop_context(ctx);
}

fz_context* new_context() {
  fz_context* base = base_context();
  LiveContexts& live = live_contexts();
  std::lock_guard<std::mutex> hold(live.lock);
  fz_context* ctx = fz_clone_context(base);
  if (!ctx) throw std::bad_alloc();
  ++live.count;
  return ctx;
}

}  // namespace

// ---- context -----------------------------------------------------------------

Context::Context() : ctx_(new_context()) { silence(ctx_); }

Context::~Context() {
  if (ctx_) release(ctx_);
}

Context& Context::operator=(Context&& other) noexcept {
  if (this != &other) {
    if (ctx_) release(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void detail::run_in_try(fz_context* ctx, void (*fn)(void*), void* arg) {
  // Written only in fz_catch, after the longjmp; volatile keeps them in memory.
  const char* volatile message = nullptr;
  volatile int code = 0;
  volatile bool failed = false;
  fz_try(ctx) { fn(arg); }
  fz_catch(ctx) {
    failed = true;
    message = fz_caught_message(ctx);
    code = fz_caught(ctx);
  }
  if (failed) throw PdfError(PdfError::FromMupdf{}, message ? message : "", code);
}

// ---- documents and pages ---------------------------------------------------------

Document open_document(const Context& c, const std::filesystem::path& path) {
  fz_context* ctx = c.get();
  const std::string name = path.string();
  fz_document* doc = guarded(ctx, [&] { return fz_open_document(ctx, name.c_str()); });
  return Document(doc, {ctx});
}

Document open_pdf(const Context& c, std::span<const unsigned char> data) {
  fz_context* ctx = c.get();
  fz_document* doc = guarded(ctx, [&] {
    fz_buffer* buf = nullptr;
    fz_stream* stm = nullptr;
    fz_document* d = nullptr;
    fz_var(buf);
    fz_var(stm);
    fz_var(d);
    fz_try(ctx) {
      buf = fz_new_buffer_from_copied_data(ctx, data.data(), data.size());
      stm = fz_open_buffer(ctx, buf);
      d = fz_open_document_with_stream(ctx, "application/pdf", stm);
    }
    fz_always(ctx) {
      fz_drop_stream(ctx, stm);
      fz_drop_buffer(ctx, buf);
    }
    fz_catch(ctx) { fz_rethrow(ctx); }
    return d;
  });
  return Document(doc, {ctx});
}

namespace {

// One token of an object's text, as MuPDF's lexer reads it.
struct Token {
  pdf_token type;
  std::string text;  // names, strings and keywords
  std::int64_t integer = 0;
  float real = 0;
};

// Reads an object's text leniently: a dictionary value that is a name
// followed by a stray word (a name with a space written unescaped,
// "/Arial,Unicode MS", reads as the name and a keyword where a key belongs)
// loses the stray word and keeps the rest. Any other fault makes the reading
// unsound (sound() is false): such an object is left as MuPDF reads it.
class LenientParser {
 public:
  LenientParser(fz_context* ctx, pdf_document* doc, const std::vector<Token>& tokens)
      : ctx_(ctx), doc_(doc), tokens_(tokens) {}

  // The value at the current token, or null (nothing held) for a token that
  // is no value.
  Obj value(int depth) {
    Obj none(nullptr, {ctx_});
    if (at_ >= tokens_.size() || depth > MAX_DEPTH) {
      sound_ = false;
      return none;
    }
    const Token& t = tokens_[at_++];
    switch (t.type) {
      case PDF_TOK_OPEN_ARRAY: {
        Obj array(guarded(ctx_, [&] { return pdf_new_array(ctx_, doc_, 4); }), {ctx_});
        while (sound_ && at_ < tokens_.size() && tokens_[at_].type != PDF_TOK_CLOSE_ARRAY) {
          Obj item = value(depth + 1);
          if (item) guarded(ctx_, [&] { pdf_array_push(ctx_, array.get(), item.get()); });
          else sound_ = false;
        }
        if (at_++ >= tokens_.size()) sound_ = false;
        return array;
      }
      case PDF_TOK_OPEN_DICT: {
        Obj dict(guarded(ctx_, [&] { return pdf_new_dict(ctx_, doc_, 4); }), {ctx_});
        bool after_name = false;  // the last value read was a name
        while (sound_ && at_ < tokens_.size() && tokens_[at_].type != PDF_TOK_CLOSE_DICT) {
          if (tokens_[at_].type != PDF_TOK_NAME) {
            // The rest of a name cut by a space: skipped.
            if (tokens_[at_].type != PDF_TOK_KEYWORD || !after_name) sound_ = false;
            ++at_;
            after_name = false;
            continue;
          }
          const std::string& key = tokens_[at_++].text;
          after_name = at_ < tokens_.size() && tokens_[at_].type == PDF_TOK_NAME;
          Obj item = value(depth + 1);
          if (item) guarded(ctx_, [&] { pdf_dict_puts(ctx_, dict.get(), key.c_str(), item.get()); });
          else sound_ = false;
        }
        if (at_++ >= tokens_.size()) sound_ = false;
        return dict;
      }
      case PDF_TOK_INT:
        if (at_ + 1 < tokens_.size() && tokens_[at_].type == PDF_TOK_INT && tokens_[at_ + 1].type == PDF_TOK_R) {
          const std::int64_t num = t.integer, gen = tokens_[at_].integer;
          at_ += 2;
          if (num <= 0 || num > INT_MAX || gen < 0 || gen > 65535) return none;
          return Obj(guarded(ctx_, [&] { return pdf_new_indirect(ctx_, doc_, int(num), int(gen)); }), {ctx_});
        }
        return Obj(guarded(ctx_, [&] { return pdf_new_int(ctx_, t.integer); }), {ctx_});
      case PDF_TOK_REAL: return Obj(guarded(ctx_, [&] { return pdf_new_real(ctx_, t.real); }), {ctx_});
      case PDF_TOK_NAME: return Obj(guarded(ctx_, [&] { return pdf_new_name(ctx_, t.text.c_str()); }), {ctx_});
      case PDF_TOK_STRING:
        return Obj(guarded(ctx_, [&] { return pdf_new_string(ctx_, t.text.data(), t.text.size()); }), {ctx_});
      case PDF_TOK_TRUE: return Obj(PDF_TRUE, {ctx_});
      case PDF_TOK_FALSE: return Obj(PDF_FALSE, {ctx_});
      case PDF_TOK_NULL: return Obj(PDF_NULL, {ctx_});
      default: --at_; return none;
    }
  }

  // Whether the whole text was read, with no fault but stray words.
  bool sound() const noexcept { return sound_ && at_ == tokens_.size(); }

 private:
  static constexpr int MAX_DEPTH = 64;
  fz_context* ctx_;
  pdf_document* doc_;
  const std::vector<Token>& tokens_;
  std::size_t at_ = 0;
  bool sound_ = true;
};

// The tokens of object `num`'s text at `offset`, after its "obj" keyword up
// to its end; empty when the object is a stream or cannot be read.
std::vector<Token> object_tokens(fz_context* ctx, pdf_document* doc, int num, std::int64_t offset) {
  constexpr std::size_t MAX_TOKENS = 1 << 20;
  std::vector<Token> tokens;
  pdf_lexbuf lb;
  guarded(ctx, [&] { pdf_lexbuf_init(ctx, &lb, PDF_LEXBUF_SMALL); });
  try {
    guarded(ctx, [&] { fz_seek(ctx, doc->file, offset, SEEK_SET); });
    bool in_object = false;
    int header = 0;  // tokens of "num gen obj" read
    while (tokens.size() < MAX_TOKENS) {
      Token t{PDF_TOK_EOF, {}};
      guarded(ctx, [&] {
        t.type = pdf_lex(ctx, doc->file, &lb);
        if (t.type == PDF_TOK_INT) t.integer = lb.i;
        if (t.type == PDF_TOK_REAL) t.real = lb.f;
      });
      if (t.type == PDF_TOK_NAME || t.type == PDF_TOK_STRING || t.type == PDF_TOK_KEYWORD) t.text.assign(lb.scratch, std::size_t(lb.len));
      if (!in_object) {
        // The object that the cross-reference table places there, and no
        // other.
        if (t.type == PDF_TOK_OBJ && header == 2) in_object = true;
        else if (t.type != PDF_TOK_INT || (header == 0 && t.integer != num) || ++header > 2) break;
        continue;
      }
      if (t.type == PDF_TOK_STREAM || t.type == PDF_TOK_EOF || t.type == PDF_TOK_ERROR || t.type == PDF_TOK_OBJ) {
        tokens.clear();
        break;
      }
      if (t.type == PDF_TOK_ENDOBJ) break;
      tokens.push_back(std::move(t));
    }
  } catch (const PdfError&) {
    tokens.clear();
  }
  pdf_lexbuf_fin(ctx, &lb);
  return tokens;
}

}  // namespace

int repair_unreadable_objects(const Document& doc) {
  fz_context* ctx = context_of(doc);
  pdf_document* pdf = pdf_of(doc);
  if (!pdf || pdf->crypt != nullptr) return 0;
  int repaired = 0;
  const int count = guarded(ctx, [&] { return pdf_xref_len(ctx, pdf); });
  for (int num = 1; num < count; ++num) {
    try {
      Obj loaded(guarded(ctx, [&] { return pdf_load_object(ctx, pdf, num); }), {ctx});
      continue;
    } catch (const PdfError&) {
      // read again below
    }
    try {
      const pdf_xref_entry* entry = guarded(ctx, [&] { return pdf_get_xref_entry(ctx, pdf, num); });
      if (entry && entry->type == 'o') {
        // Listed in an object stream that does not hold it: a reference to
        // an object that is not there reads as null, and the writer, which
        // would stop at it, is given that null.
        guarded(ctx, [&] { pdf_update_object(ctx, pdf, num, PDF_NULL); });
        ++repaired;
        continue;
      }
      if (!entry || entry->type != 'n' || entry->ofs <= 0) continue;
      const std::vector<Token> tokens = object_tokens(ctx, pdf, num, entry->ofs);
      if (tokens.empty() || (tokens[0].type != PDF_TOK_OPEN_DICT && tokens[0].type != PDF_TOK_OPEN_ARRAY)) continue;
      LenientParser parser(ctx, pdf, tokens);
      Obj value = parser.value(0);
      if (!value || !parser.sound()) continue;
      guarded(ctx, [&] { pdf_update_object(ctx, pdf, num, value.get()); });
      ++repaired;
    } catch (const PdfError&) {
      continue;  // left as MuPDF reads it
    }
  }
  return repaired;
}

int repair_page_tree(const Document& doc) {
  fz_context* ctx = context_of(doc);
  pdf_document* pdf = pdf_of(doc);
  if (!pdf) return 0;
  pdf_obj* root = guarded(ctx, [&] {
    return pdf_dict_get(ctx, pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Root)), PDF_NAME(Pages));
  });
  if (!guarded(ctx, [&] { return pdf_is_dict(ctx, root); })) return 0;
  // MuPDF's own test for an inner node of the tree.
  const auto is_node = [&](pdf_obj* kid) {
    return guarded(ctx, [&] {
      pdf_obj* type = pdf_dict_get(ctx, kid, PDF_NAME(Type));
      return type ? pdf_name_eq(ctx, type, PDF_NAME(Pages))
                  : pdf_dict_get(ctx, kid, PDF_NAME(Kids)) && !pdf_dict_get(ctx, kid, PDF_NAME(MediaBox));
    });
  };
  // Nodes in the order met, each once (a node met again, through a loop or
  // a second parent, is not walked twice).
  std::vector<pdf_obj*> nodes{root};
  std::unordered_set<pdf_obj*> seen{guarded(ctx, [&] { return pdf_resolve_indirect(ctx, root); })};
  int dropped = 0;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    pdf_obj* kids = guarded(ctx, [&] { return pdf_dict_get(ctx, nodes[k], PDF_NAME(Kids)); });
    for (int i = guarded(ctx, [&] { return pdf_array_len(ctx, kids); }) - 1; i >= 0; --i) {
      pdf_obj* kid = guarded(ctx, [&] { return pdf_array_get(ctx, kids, i); });
      if (!guarded(ctx, [&] { return pdf_is_dict(ctx, kid); })) {
        guarded(ctx, [&] { pdf_array_delete(ctx, kids, i); });
        ++dropped;
      }
    }
    for (int i = 0, n = guarded(ctx, [&] { return pdf_array_len(ctx, kids); }); i < n; ++i) {
      pdf_obj* kid = guarded(ctx, [&] { return pdf_array_get(ctx, kids, i); });
      if (is_node(kid) && seen.insert(guarded(ctx, [&] { return pdf_resolve_indirect(ctx, kid); })).second)
        nodes.push_back(kid);
    }
  }
  if (dropped == 0) return 0;
  // Counts from the leaves up: a node comes after its parent in `nodes`.
  std::unordered_map<pdf_obj*, int> counts;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    pdf_obj* kids = guarded(ctx, [&] { return pdf_dict_get(ctx, *it, PDF_NAME(Kids)); });
    long long count = 0;
    for (int i = 0, n = guarded(ctx, [&] { return pdf_array_len(ctx, kids); }); i < n; ++i) {
      pdf_obj* kid = guarded(ctx, [&] { return pdf_array_get(ctx, kids, i); });
      if (!is_node(kid)) {
        ++count;
        continue;
      }
      const auto found = counts.find(guarded(ctx, [&] { return pdf_resolve_indirect(ctx, kid); }));
      if (found != counts.end()) count += found->second;
    }
    const int value = int(std::min<long long>(count, INT_MAX));
    counts[guarded(ctx, [&] { return pdf_resolve_indirect(ctx, *it); })] = value;
    guarded(ctx, [&] { pdf_dict_put_int(ctx, *it, PDF_NAME(Count), value); });
  }
  return dropped;
}

int count_pages(const Document& doc) {
  fz_context* ctx = context_of(doc);
  return guarded(ctx, [&] { return fz_count_pages(ctx, doc.get()); });
}

Page load_page(const Document& doc, int number) {
  fz_context* ctx = context_of(doc);
  fz_page* page = guarded(ctx, [&] { return fz_load_page(ctx, doc.get(), number); });
  return Page(page, {ctx});
}

pdf_document* pdf_of(const Document& doc) noexcept {
  return pdf_document_from_fz_document(context_of(doc), doc.get());
}

pdf_page* pdf_of(const Page& page) noexcept {
  return pdf_page_from_fz_page(context_of(page), page.get());
}

bool needs_password(const Document& doc) {
  fz_context* ctx = context_of(doc);
  return guarded(ctx, [&] { return fz_needs_password(ctx, doc.get()); }) != 0;
}

Rect page_bounds(const Page& page) {
  fz_context* ctx = context_of(page);
  return rect_from_fz(guarded(ctx, [&] { return fz_bound_page(ctx, page.get()); }));
}

// ---- text ------------------------------------------------------------------------------

fz_stext_options stext_options() noexcept {
  fz_stext_options opts;
  std::memset(&opts, 0, sizeof opts);
  opts.flags = 0;
  return opts;
}

namespace {

fz_point add(fz_point a, fz_point b) { return fz_make_point(a.x + b.x, a.y + b.y); }
fz_point sub(fz_point a, fz_point b) { return fz_make_point(a.x - b.x, a.y - b.y); }
fz_point scale(fz_point a, float s) { return fz_make_point(a.x * s, a.y * s); }
float length(fz_point a) { return std::sqrt(a.x * a.x + a.y * a.y); }

// Share of the em above the baseline when a font reports no usable
// ascender/descender pair.
constexpr float FALLBACK_ASCENT_SHARE = 0.8f;

void shrink_char(fz_context* ctx, const fz_stext_line* line, fz_stext_char* ch) noexcept {
  const float ascender = ch->font ? fz_font_ascender(ctx, ch->font) : 0.0f;
  const float descender = ch->font ? fz_font_descender(ctx, ch->font) : 0.0f;
  const float span = ascender - descender;  // in ems, as MuPDF placed the quad
  const fz_point left_side = sub(ch->quad.ul, ch->quad.ll);
  const fz_point right_side = sub(ch->quad.ur, ch->quad.lr);
  const float side = length(left_side);

  fz_point up;           // unit vector from baseline towards the top of the glyph
  float em;              // one em measured along `up`, in points
  float ascent_share;    // part of the em above the baseline
  fz_point base_left, base_right;  // baseline at the two ends of the glyph box
  if (span > 0.01f && side > 1e-4f && ascender > 0 && descender <= 0) {
    up = scale(left_side, 1.0f / side);
    em = side / span;
    ascent_share = ascender / span;
    const float below = -descender / span;  // fraction of the side below the baseline
    base_left = add(ch->quad.ll, scale(left_side, below));
    base_right = add(ch->quad.lr, scale(right_side, below));
  } else {
    // No height to learn from: the quad sits on the baseline (or the font's
    // metrics are unusable). Stand the box on the baseline, perpendicular to
    // the line direction (y grows downwards, so "up" is (dir.y, -dir.x)).
    up = fz_make_point(line->dir.y, -line->dir.x);
    em = ch->size;
    ascent_share = FALLBACK_ASCENT_SHARE;
    if (span > 0.01f && side > 1e-4f) {
      // Degenerate metrics with a real quad: use its bottom as the baseline.
      up = scale(left_side, 1.0f / side);
    }
    base_left = ch->quad.ll;
    base_right = ch->quad.lr;
  }
  const fz_point top = scale(up, em * ascent_share);
  const fz_point bottom = scale(up, -em * (1.0f - ascent_share));
  ch->quad.ul = add(base_left, top);
  ch->quad.ll = add(base_left, bottom);
  ch->quad.ur = add(base_right, top);
  ch->quad.lr = add(base_right, bottom);
}

}  // namespace

void apply_small_glyph_heights(fz_context* ctx, fz_stext_page* stext) noexcept {
  for (fz_stext_block* block = stext->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    fz_rect block_box = fz_empty_rect;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
      if (line->wmode != 0) {
        block_box = fz_union_rect(block_box, line->bbox);
        continue;
      }
      fz_rect line_box = fz_empty_rect;
      for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
        shrink_char(ctx, line, ch);
        line_box = fz_union_rect(line_box, fz_rect_from_quad(ch->quad));
      }
      line->bbox = line_box;
      block_box = fz_union_rect(block_box, line_box);
    }
    block->bbox = block_box;
  }
}

namespace {

bool is_blank_code(int c) noexcept {
  return c == ' ' || c == '\t' || c == 0xA0 || (c >= 0x2000 && c <= 0x200B) || c == 0x3000;
}

float left_of(const fz_stext_char* ch) noexcept { return std::min(ch->quad.ll.x, ch->quad.ul.x); }
float right_of(const fz_stext_char* ch) noexcept { return std::max(ch->quad.lr.x, ch->quad.ur.x); }

bool level_line(const fz_stext_line* line) noexcept {
  return line->first_char && line->wmode == 0 && line->dir.x > 0.999f && std::fabs(line->dir.y) < 0.01f;
}

float largest_size(const fz_stext_line* line) noexcept {
  float size = 0;
  for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) size = std::max(size, ch->size);
  return size;
}

fz_rect box_of_chars(const fz_stext_char* first) noexcept {
  fz_rect box = fz_empty_rect;
  for (const fz_stext_char* ch = first; ch; ch = ch->next) box = fz_union_rect(box, fz_rect_from_quad(ch->quad));
  return box;
}

}  // namespace

void split_joined_cells(fz_context* ctx, fz_stext_page* stext) {
  // How far above or below, in font sizes, the rows that show a column's edge.
  constexpr float NEAR_ROWS = 5.0f;
  // Where each level line starts, on which baseline, at which size.
  struct Start {
    float x, baseline, size;
  };
  std::vector<Start> starts;
  for (fz_stext_block* block = stext->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next)
      if (level_line(line)) starts.push_back({left_of(line->first_char), line->first_char->origin.y, largest_size(line)});
  }
  if (starts.size() < 3) return;
  const auto same_row = [](const Start& a, float baseline, float size) {
    return std::fabs(a.baseline - baseline) < 0.5f * std::min(a.size, size);
  };
  // Whether a cell of the row at `baseline` begins at `x`: lines of two other
  // rows near it start exactly there, and no line of its own row does (that
  // line would be the next cell's text, which this line's text runs over).
  const auto column_edge = [&](float x, float baseline, float size) {
    const float tolerance = std::max(0.25f, 0.03f * size);
    int column = 0;
    for (const Start& s : starts) {
      if (std::fabs(s.x - x) > tolerance || std::fabs(s.baseline - baseline) > NEAR_ROWS * size) continue;
      if (same_row(s, baseline, size)) return false;
      if (std::fabs(s.size - size) <= 0.25f * std::max(s.size, size)) ++column;
    }
    return column >= 2;
  };
  for (fz_stext_block* block = stext->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
      if (!level_line(line)) continue;
      const float baseline = line->first_char->origin.y;
      const float size = largest_size(line);
      if (size <= 0) continue;
      const float line_x0 = left_of(line->first_char);
      // Only a line of a table row: another line stands on its row.
      const bool in_row = std::any_of(starts.begin(), starts.end(), [&](const Start& s) {
        return same_row(s, baseline, size) && std::fabs(s.x - line_x0) > 0.5f * size;
      });
      if (!in_row) continue;
      fz_stext_char* prev = line->first_char;
      for (fz_stext_char* ch = prev->next; ch; prev = ch, ch = ch->next) {
        if (is_blank_code(ch->c)) continue;
        const float gap = left_of(ch) - right_of(prev);
        // A character drawn well left of where the one before it ends: the
        // next cell's text, which the text before it overruns.
        const bool overrun = !is_blank_code(prev->c) && gap < -0.25f * size;
        const bool touching = !is_blank_code(prev->c) && !overrun && gap <= 0.15f * size;
        const bool word_start = is_blank_code(prev->c);
        if (!overrun && !((touching || word_start) && column_edge(left_of(ch), baseline, size))) continue;
        auto* rest = static_cast<fz_stext_line*>(
            guarded(ctx, [&] { return fz_pool_alloc(ctx, stext->pool, sizeof(fz_stext_line)); }));
        *rest = *line;
        rest->first_char = ch;
        rest->last_char = line->last_char;
        rest->prev = line;
        rest->next = line->next;
        if (line->next)
          line->next->prev = rest;
        else
          block->u.t.last_line = rest;
        line->next = rest;
        prev->next = nullptr;
        line->last_char = prev;
        line->bbox = box_of_chars(line->first_char);
        rest->bbox = box_of_chars(rest->first_char);
        break;  // the rest is looked at as a line of its own
      }
    }
  }
}

void run_page_with_every_layer(fz_context* ctx, fz_page* page, fz_device* dev, bool contents_only) {
  // MuPDF runs a PDF page for the usage "View", which leaves out the content
  // of layers that are switched off, that are for another intent, or whose
  // usage hides them on screen; with no usage at all, every layer is drawn.
  // Annotations hidden by their flags stay out: their texts are read apart.
  pdf_page* pdf = pdf_page_from_fz_page(ctx, page);
  if (pdf && contents_only)
    pdf_run_page_contents_with_usage(ctx, pdf, dev, fz_identity, nullptr, nullptr);
  else if (pdf)
    pdf_run_page_with_usage(ctx, pdf, dev, fz_identity, nullptr, nullptr);
  else if (contents_only)
    fz_run_page_contents(ctx, page, dev, fz_identity, nullptr);
  else
    fz_run_page(ctx, page, dev, fz_identity, nullptr);
}

namespace {

// The structured text of everything the page shows (`contents_only`: of its
// contents alone). MuPDF's own fz_new_stext_page_from_page reads the page's
// contents only: text that a comment or a filled form field draws would stay
// unseen.
fz_stext_page* new_viewed_stext_page(fz_context* ctx, fz_page* page, bool contents_only = false) {
  const fz_stext_options opts = stext_options();
  fz_stext_page* stext = guarded(ctx, [&] {
    fz_stext_page* stext = nullptr;
    fz_device* dev = nullptr;
    fz_var(stext);
    fz_var(dev);
    fz_try(ctx) {
      stext = fz_new_stext_page(ctx, fz_bound_page(ctx, page));
      dev = fz_new_stext_device(ctx, stext, &opts);
      run_page_with_every_layer(ctx, page, dev, contents_only);
      fz_close_device(ctx, dev);
    }
    fz_always(ctx) { fz_drop_device(ctx, dev); }
    fz_catch(ctx) {
      fz_drop_stext_page(ctx, stext);
      fz_rethrow(ctx);
    }
    return stext;
  });
  try {
    order_glyphs(ctx, stext);
  } catch (...) {
    fz_drop_stext_page(ctx, stext);
    throw;
  }
  return stext;
}

}  // namespace

StextPage new_stext_page(const Page& page) {
  fz_context* ctx = context_of(page);
  fz_stext_page* stext = new_viewed_stext_page(ctx, page.get());
  apply_small_glyph_heights(ctx, stext);
  try {
    split_joined_cells(ctx, stext);
  } catch (...) {
    fz_drop_stext_page(ctx, stext);
    throw;
  }
  return StextPage(stext, {ctx});
}

StextPage new_contents_stext_page(const Page& page) {
  fz_context* ctx = context_of(page);
  return StextPage(new_viewed_stext_page(ctx, page.get(), true), {ctx});
}

namespace {

char32_t valid_code_point(int c) {
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return U'\uFFFD';
  return char32_t(c);
}

}  // namespace

namespace {

// A text line's extent, from its characters' boxes.
struct LineBox {
  const fz_stext_line* line;
  const fz_stext_block* block;
  float x0, x1;
  float baseline;  // of its first character
  float size;      // its largest font size
  bool level;      // written left to right on a level baseline
};

bool same_row(const LineBox& a, const LineBox& b) {
  return std::fabs(a.baseline - b.baseline) < 0.5f * std::min(a.size, b.size);
}

// How many lines of `row`'s row end left of `x`.
int lines_left_of(const std::vector<LineBox>& boxes, const LineBox& row, float x, float tolerance) {
  int count = 0;
  for (const LineBox& other : boxes)
    if (other.line != row.line && other.x1 <= x + tolerance && same_row(other, row)) ++count;
  return count;
}

// How far below a line the next line of the same cell may stand, in font
// sizes: from tight leading to one and a half lines.
constexpr float MIN_LEADING = 0.6f;
constexpr float MAX_LEADING = 1.7f;
// A line of running text in a column at least this many font sizes wide, and
// a paragraph's first line indented by at most this many.
constexpr float FULL_LINE = 15.0f;
constexpr float MAX_INDENT = 4.0f;

// Whether `below` continues `line` as the next line of a table cell or of
// a value beside its label (see reading_order); `head` is the cell's first
// line (`line` itself, or the line the cell begins with when `line` is its
// second line or a later one).
bool continues(const std::vector<LineBox>& boxes, const LineBox& head, const LineBox& line, const LineBox& below) {
  if (!line.level || !below.level) return false;
  const float h = line.size;
  if (std::fabs(h - below.size) > 0.25f * std::max(h, below.size)) return false;
  const float drop = below.baseline - line.baseline;
  if (drop < MIN_LEADING * h || drop > MAX_LEADING * h) return false;
  const float tolerance = 0.3f * h;
  // The left edge of the line or of one of its words, where `below` starts.
  std::optional<float> anchor;
  bool word_start = true;
  for (const fz_stext_char* ch = line.line->first_char; ch; ch = ch->next) {
    const int c = ch->c;
    const bool blank = c == ' ' || c == '\t' || c == 0xA0 || (c >= 0x2000 && c <= 0x200B) || c == 0x3000;
    if (!blank && word_start) {
      const float x = std::min(ch->quad.ll.x, ch->quad.ul.x);
      if (std::fabs(x - below.x0) <= tolerance) {
        anchor = x;
        break;
      }
    }
    word_start = blank;
  }
  if (!anchor) return false;
  return lines_left_of(boxes, below, below.x0, tolerance) < lines_left_of(boxes, head, *anchor, tolerance);
}

// Whether every line that MuPDF reads between lines `i` and `k` stands on
// the row of the one or of the other (the rest of a table row), as when `k`
// is the second line of a cell of `i`'s row; not when a row lies between, as
// between a heading row and a cell that a taller cell of the next row centres.
bool between_rows(const std::vector<LineBox>& boxes, std::size_t i, std::size_t k) {
  const float tolerance = 0.5f * std::min(boxes[i].size, boxes[k].size);
  for (std::size_t j = i + 1; j < k; ++j) {
    if (!boxes[j].level) return false;
    if (boxes[j].baseline < boxes[i].baseline - tolerance || boxes[j].baseline > boxes[k].baseline + tolerance)
      return false;
  }
  return true;
}

// Whether `below` (line k) is the next line of `line` (line i) in a column of
// running text whose producer drew the page row by row across the columns,
// so that MuPDF reads a line of the next column between the two: `line` is a
// full line, `below` starts at its left edge (an indent aside), and every
// line read between them is a full line of another column on the row of the
// one or of the other. Once `line` itself continues a line above it so
// (`in_column`), a line of the other column between may be short: the last
// line of a paragraph there.
bool column_continues(const std::vector<LineBox>& boxes, std::size_t i, std::size_t k, bool in_column) {
  const LineBox& line = boxes[i];
  const LineBox& below = boxes[k];
  if (k < i + 2 || !line.level || !below.level) return false;
  const float h = line.size;
  if (std::fabs(h - below.size) > 0.25f * std::max(h, below.size)) return false;
  const float drop = below.baseline - line.baseline;
  if (drop < MIN_LEADING * h || drop > MAX_LEADING * h) return false;
  if (line.x1 - line.x0 < FULL_LINE * h || std::fabs(below.x0 - line.x0) > MAX_INDENT * h) return false;
  const float x0 = std::min(line.x0, below.x0), x1 = std::max(line.x1, below.x1);
  for (std::size_t j = i + 1; j < k; ++j) {
    const LineBox& other = boxes[j];
    if (!other.level || !(same_row(other, line) || same_row(other, below))) return false;
    if ((!in_column && other.x1 - other.x0 < 0.6f * FULL_LINE * h) || (other.x0 < x1 && other.x1 > x0)) return false;
  }
  return true;
}

}  // namespace

std::vector<const fz_stext_line*> reading_order(const fz_stext_page* stext, bool* moved_any) {
  if (moved_any) *moved_any = false;
  std::vector<const fz_stext_line*> mupdf_order;
  std::vector<LineBox> boxes;
  for (const fz_stext_block* block = stext->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (const fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
      mupdf_order.push_back(line);
      float x0 = 0, x1 = 0, size = 0;
      bool any = false;
      for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
        const fz_rect r = fz_rect_from_quad(ch->quad);
        x0 = any ? std::min(x0, r.x0) : r.x0;
        x1 = any ? std::max(x1, r.x1) : r.x1;
        size = std::max(size, ch->size);
        any = true;
      }
      // A line without extent never continues another, nor is continued.
      const bool level = any && size > 0 && x1 > x0 && line->wmode == 0 && line->dir.x > 0.999f &&
                         std::fabs(line->dir.y) < 0.01f;
      const float baseline = any ? line->first_char->origin.y : 0;
      boxes.push_back({line, block, x0, x1, baseline, size, level});
    }
    mupdf_order.push_back(nullptr);
  }
  if (boxes.size() < 3) return mupdf_order;

  // Lines by the top of their box, to find the ones just below a line.
  std::vector<std::size_t> by_top(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) by_top[i] = i;
  std::stable_sort(by_top.begin(), by_top.end(),
                   [&](std::size_t a, std::size_t b) { return boxes[a].baseline < boxes[b].baseline; });
  std::vector<std::size_t> next(boxes.size(), SIZE_MAX);  // the line each one continues onto
  std::vector<bool> taken(boxes.size(), false);            // continues another
  std::vector<std::size_t> head(boxes.size());             // the first line of each one's cell
  for (std::size_t i = 0; i < boxes.size(); ++i) head[i] = i;
  std::vector<float> spacing(boxes.size(), 0);  // from the line each one continues
  std::vector<bool> by_column(boxes.size(), false);  // continues a line of a column of running text
  bool moved = false;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const LineBox& line = boxes[i];
    if (!line.level) continue;
    auto it = std::lower_bound(by_top.begin(), by_top.end(), line.baseline + MIN_LEADING * line.size,
                               [&](std::size_t k, float y) { return boxes[k].baseline < y; });
    std::size_t best = SIZE_MAX;
    bool best_by_column = false;
    for (; it != by_top.end() && boxes[*it].baseline <= line.baseline + MAX_LEADING * line.size; ++it) {
      const std::size_t k = *it;
      if (k <= i || taken[k]) continue;
      if (best != SIZE_MAX && boxes[k].baseline > boxes[best].baseline) break;
      // A cell's third line and later ones keep the spacing of its first two:
      // a wider gap below is the padding before the next row. A tighter one
      // is not (a header's cell continued by the first row's line, whose
      // own cell goes on below it).
      if (head[i] != i && (boxes[k].baseline - line.baseline) - spacing[i] > 0.15f * spacing[i]) continue;
      const bool cell_line = continues(boxes, boxes[head[i]], line, boxes[k]) && between_rows(boxes, i, k);
      const bool column_line = !cell_line && column_continues(boxes, i, k, by_column[i]);
      if ((cell_line || column_line) && (best == SIZE_MAX || k < best)) {
        best = k;
        best_by_column = column_line;
      }
    }
    if (best == SIZE_MAX) continue;
    next[i] = best;
    taken[best] = true;
    by_column[best] = best_by_column;
    head[best] = head[i];
    spacing[best] = boxes[best].baseline - line.baseline;
    if (best != i + 1) moved = true;
  }
  if (!moved) return mupdf_order;
  if (moved_any) *moved_any = true;

  // Each chain of continued lines read where its first line stands; a block
  // break wherever the block changes.
  std::vector<const fz_stext_line*> order;
  order.reserve(mupdf_order.size());
  const fz_stext_block* current = nullptr;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (taken[i]) continue;
    for (std::size_t k = i; k != SIZE_MAX; k = next[k]) {
      if (current && boxes[k].block != current) order.push_back(nullptr);
      current = boxes[k].block;
      order.push_back(boxes[k].line);
    }
  }
  if (current) order.push_back(nullptr);
  return order;
}

std::u32string plain_text_of(fz_context*, const fz_stext_page* stext) {
  std::u32string out;
  for (const fz_stext_block* block = stext->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (const fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
      for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) out += valid_code_point(ch->c);
      out += U'\n';
    }
    out += U'\n';
  }
  bool moved = false;
  const std::vector<const fz_stext_line*> order = reading_order(stext, &moved);
  if (!moved) return out;
  for (const fz_stext_line* line : order) {
    if (line)
      for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) out += valid_code_point(ch->c);
    out += U'\n';
  }
  return out;
}

std::u32string page_plain_text(const Page& page) {
  fz_context* ctx = context_of(page);
  StextPage stext(new_viewed_stext_page(ctx, page.get()), {ctx});
  return plain_text_of(ctx, stext.get());
}

std::u32string page_contents_plain_text(const Page& page) {
  fz_context* ctx = context_of(page);
  StextPage stext(new_viewed_stext_page(ctx, page.get(), true), {ctx});
  return plain_text_of(ctx, stext.get());
}

// ---- annotations and form fields --------------------------------------------------------

bool has_annotations(const Page& page) {
  fz_context* ctx = context_of(page);
  pdf_page* pdf = pdf_of(page);
  if (!pdf) return false;
  return guarded(ctx, [&] { return pdf_first_annot(ctx, pdf) != nullptr || pdf_first_widget(ctx, pdf) != nullptr; });
}

int count_annotations(const Page& page) {
  fz_context* ctx = context_of(page);
  pdf_page* pdf = pdf_of(page);
  if (!pdf) return 0;
  return guarded(ctx, [&] {
    int n = 0;
    for (pdf_annot* a = pdf_first_annot(ctx, pdf); a; a = pdf_next_annot(ctx, a)) {
      const enum pdf_annot_type type = pdf_annot_type(ctx, a);
      if (type != PDF_ANNOT_REDACT && type != PDF_ANNOT_POPUP) ++n;
    }
    for (pdf_annot* w = pdf_first_widget(ctx, pdf); w; w = pdf_next_widget(ctx, w)) ++n;
    return n;
  });
}

int count_links(const Page& page) {
  fz_context* ctx = context_of(page);
  pdf_page* pdf = pdf_of(page);
  if (!pdf) return 0;
  return guarded(ctx, [&] {
    pdf_obj* annots = pdf_dict_get(ctx, pdf->obj, PDF_NAME(Annots));
    int n = 0;
    for (int i = 0, len = pdf_array_len(ctx, annots); i < len; ++i)
      if (pdf_name_eq(ctx, pdf_dict_get(ctx, pdf_array_get(ctx, annots, i), PDF_NAME(Subtype)), PDF_NAME(Link))) ++n;
    return n;
  });
}

namespace {

// A text held by `obj`: a string, or the bytes of a stream (rich text may be
// either). Empty for anything else.
std::string text_of_object(fz_context* ctx, pdf_obj* obj) {
  if (guarded(ctx, [&] { return pdf_is_stream(ctx, obj); })) {
    Buffer buf(guarded(ctx, [&] { return pdf_load_stream(ctx, obj); }), {ctx});
    unsigned char* data = nullptr;
    const std::size_t len = fz_buffer_storage(ctx, buf.get(), &data);
    return std::string(reinterpret_cast<const char*>(data), len);
  }
  const char* text = guarded(ctx, [&] { return pdf_is_string(ctx, obj) ? pdf_to_text_string(ctx, obj) : nullptr; });
  return text ? std::string(text) : std::string();
}

void push_text(std::vector<std::string>& out, std::string text) {
  if (!text.empty()) out.push_back(std::move(text));
}

}  // namespace

std::vector<std::string> texts_of_annotation(fz_context* ctx, pdf_annot* annot, bool widget) {
  std::vector<std::string> out;
  pdf_obj* obj = pdf_annot_obj(ctx, annot);
  for (const char* key : {"Contents", "RC", "T", "Subj"})
    push_text(out, text_of_object(ctx, guarded(ctx, [&] { return pdf_dict_gets(ctx, obj, key); })));
  // Rich text read as a viewer shows it: a tag may stand inside a value.
  pdf_obj* rich = guarded(ctx, [&] { return pdf_dict_get(ctx, obj, PDF_NAME(RC)); });
  push_text(out, text::without_markup(text_of_object(ctx, rich)));
  push_text(out, text_of_object(ctx, guarded(ctx, [&] {
              return pdf_dict_get(ctx, pdf_dict_get(ctx, obj, PDF_NAME(A)), PDF_NAME(URI));
            })));
  if (widget) {
    const char* value = guarded(ctx, [&] { return pdf_field_value(ctx, obj); });
    if (value) push_text(out, value);
  }
  return out;
}

std::vector<std::string> link_uris(const Page& page) {
  fz_context* ctx = context_of(page);
  Handle<fz_link, fz_drop_link> links(guarded(ctx, [&] { return fz_load_links(ctx, page.get()); }), {ctx});
  std::vector<std::string> out;
  for (const fz_link* l = links.get(); l; l = l->next)
    if (l->uri && *l->uri) out.emplace_back(l->uri);
  return out;
}

std::vector<std::string> annotation_texts(const Page& page) {
  fz_context* ctx = context_of(page);
  pdf_page* pdf = pdf_of(page);
  std::vector<std::string> out;
  if (!pdf) return out;
  const auto append = [&](std::vector<std::string> texts) {
    for (std::string& t : texts) out.push_back(std::move(t));
  };
  for (pdf_annot* a = guarded(ctx, [&] { return pdf_first_annot(ctx, pdf); }); a;
       a = guarded(ctx, [&] { return pdf_next_annot(ctx, a); }))
    append(texts_of_annotation(ctx, a, false));
  for (pdf_annot* w = guarded(ctx, [&] { return pdf_first_widget(ctx, pdf); }); w;
       w = guarded(ctx, [&] { return pdf_next_widget(ctx, w); }))
    append(texts_of_annotation(ctx, w, true));
  // MuPDF keeps link annotations apart, as links.
  for (const std::string& uri : link_uris(page)) out.push_back(uri);
  return out;
}

void walk_fields(fz_context* ctx, pdf_document* doc, Repeats repeats, const FieldVisitor& visit) {
  pdf_obj* fields = guarded(ctx, [&] {
    pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root));
    return pdf_dict_get(ctx, pdf_dict_get(ctx, root, PDF_NAME(AcroForm)), PDF_NAME(Fields));
  });
  if (!guarded(ctx, [&] { return pdf_is_array(ctx, fields); })) return;
  const auto number_of = [&](pdf_obj* obj) { return guarded(ctx, [&] { return pdf_to_num(ctx, obj); }); };
  const auto length_of = [&](pdf_obj* array) { return guarded(ctx, [&] { return pdf_array_len(ctx, array); }); };
  const auto drop = [&](const FieldPlace& at) { guarded(ctx, [&] { pdf_array_delete(ctx, at.kids, at.index); }); };

  // `path` holds the place of the field being visited in each array from the
  // form's /Fields down; `seen`, the object numbers of the fields and kids
  // arrays met so far.
  std::vector<FieldPlace> path{{fields, 0}};
  std::unordered_set<int> seen;
  if (const int n = number_of(fields); n > 0) seen.insert(n);
  while (!path.empty()) {
    FieldPlace& at = path.back();
    if (at.index >= length_of(at.kids)) {
      path.pop_back();
      if (!path.empty()) ++path.back().index;
      continue;
    }
    pdf_obj* field = guarded(ctx, [&] { return pdf_array_get(ctx, at.kids, at.index); });
    pdf_obj* below = guarded(ctx, [&] { return pdf_dict_get(ctx, field, PDF_NAME(Kids)); });
    const int field_number = number_of(field);
    const int below_number = number_of(below);
    if ((field_number > 0 && seen.contains(field_number)) || (below_number > 0 && seen.contains(below_number))) {
      if (repeats == Repeats::drop)
        drop(at);
      else
        ++at.index;
      continue;
    }
    if (field_number > 0) seen.insert(field_number);
    const FieldStep step = visit(field, path);
    if (step != FieldStep::descend) {
      drop(at);
      if (step == FieldStep::drop_and_finish) return;
      continue;
    }
    if (!guarded(ctx, [&] { return pdf_is_array(ctx, below); })) {
      ++at.index;
      continue;
    }
    if (below_number > 0) seen.insert(below_number);
    if (path.size() >= std::size_t(MAX_FIELD_DEPTH))
      throw PdfError("i campi del modulo del PDF sono annidati troppo in profondità: il file sembra danneggiato",
                     FZ_ERROR_GENERIC);
    path.push_back({below, 0});
  }
}

std::vector<std::string> form_field_values(const Document& doc) {
  fz_context* ctx = context_of(doc);
  pdf_document* pdf = pdf_of(doc);
  std::vector<std::string> out;
  if (!pdf) return out;
  walk_fields(ctx, pdf, Repeats::skip, [&](pdf_obj* field, const std::vector<FieldPlace>&) {
    pdf_obj* value = guarded(ctx, [&] { return pdf_dict_get(ctx, field, PDF_NAME(V)); });
    if (guarded(ctx, [&] { return pdf_is_array(ctx, value); })) {
      const int m = guarded(ctx, [&] { return pdf_array_len(ctx, value); });
      for (int k = 0; k < m; ++k)
        push_text(out, text_of_object(ctx, guarded(ctx, [&] { return pdf_array_get(ctx, value, k); })));
    } else {
      push_text(out, text_of_object(ctx, value));
    }
    return FieldStep::descend;
  });
  return out;
}

std::vector<Rect> search_stext(fz_context* ctx, fz_stext_page* stext, const std::string& needle_utf8) {
  // MuPDF fills at most `cap` quads; grow until the answer fits.
  std::vector<fz_quad> quads(64);
  for (;;) {
    const int cap = int(quads.size());
    const int n = guarded(ctx, [&] {
      return fz_search_stext_page(ctx, stext, needle_utf8.c_str(), nullptr, quads.data(), cap);
    });
    if (n < cap) {
      std::vector<Rect> out;
      out.reserve(std::size_t(n));
      for (int i = 0; i < n; ++i) out.push_back(rect_from_quad(quads[std::size_t(i)]));
      return out;
    }
    quads.resize(quads.size() * 4);
  }
}

// ---- images and rendering ------------------------------------------------------------

namespace {

// A device that records every image drawn. Its callbacks run inside MuPDF and
// must not let a C++ exception out: a failed allocation is noted and raised
// after the run.
struct ImageDevice {
  fz_device super;
  std::vector<PageImage>* out;
  int out_of_memory;
};

void note_image(fz_device* dev, fz_image* image, fz_matrix ctm) noexcept {
  auto* self = reinterpret_cast<ImageDevice*>(dev);
  try {
    self->out->push_back({rect_from_fz(fz_transform_rect(fz_unit_rect, ctm)), image->w, image->h,
                          image->imagemask || image->bpc == 1});
  } catch (...) {
    self->out_of_memory = 1;
  }
}

void on_fill_image(fz_context*, fz_device* dev, fz_image* image, fz_matrix ctm, float, fz_color_params) {
  note_image(dev, image, ctm);
}

void on_fill_image_mask(fz_context*, fz_device* dev, fz_image* image, fz_matrix ctm, fz_colorspace*,
                        const float*, float, fz_color_params) {
  note_image(dev, image, ctm);
}

}  // namespace

std::vector<PageImage> page_images(const Page& page) {
  fz_context* ctx = context_of(page);
  std::vector<PageImage> images;
  std::vector<PageImage>* out = &images;
  const int out_of_memory = guarded(ctx, [&] {
    ImageDevice* dev = nullptr;
    int oom = 0;
    fz_var(dev);
    fz_var(oom);
    fz_try(ctx) {
      dev = static_cast<ImageDevice*>(static_cast<void*>(fz_new_device_of_size(ctx, sizeof(ImageDevice))));
      dev->super.fill_image = on_fill_image;
      dev->super.fill_image_mask = on_fill_image_mask;
      dev->out = out;
      dev->out_of_memory = 0;
      run_page_with_every_layer(ctx, page.get(), &dev->super, true);
      fz_close_device(ctx, &dev->super);
      oom = dev->out_of_memory;
    }
    fz_always(ctx) { fz_drop_device(ctx, dev ? &dev->super : nullptr); }
    fz_catch(ctx) { fz_rethrow(ctx); }
    return oom;
  });
  if (out_of_memory) throw std::bad_alloc();
  return images;
}

Pixmap render_page(const Page& page, double zoom) {
  fz_context* ctx = context_of(page);
  const fz_matrix ctm = fz_scale(float(zoom), float(zoom));
  fz_pixmap* pix = guarded(ctx, [&] { return fz_new_pixmap_from_page(ctx, page.get(), ctm, fz_device_rgb(ctx), 0); });
  return Pixmap(pix, {ctx});
}

Pixmap render_page_area(const Page& page, double zoom, const Rect& area, Rect* origin) {
  fz_context* ctx = context_of(page);
  const fz_matrix ctm = fz_scale(float(zoom), float(zoom));
  const fz_irect box =
      fz_round_rect(fz_transform_rect(fz_make_rect(float(area.x0), float(area.y0), float(area.x1), float(area.y1)), ctm));
  if (fz_is_empty_irect(box)) throw PdfError("area vuota da disegnare", FZ_ERROR_GENERIC);
  if (origin) *origin = Rect{box.x0 / zoom, box.y0 / zoom, box.x1 / zoom, box.y1 / zoom};
  fz_pixmap* pix = guarded(ctx, [&] {
    fz_pixmap* out = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), box, nullptr, 0);
    fz_device* dev = nullptr;
    fz_var(dev);
    fz_try(ctx) {
      fz_clear_pixmap_with_value(ctx, out, 255);
      dev = fz_new_draw_device(ctx, fz_identity, out);
      fz_run_page(ctx, page.get(), dev, ctm, nullptr);
      fz_close_device(ctx, dev);
    }
    fz_always(ctx) { fz_drop_device(ctx, dev); }
    fz_catch(ctx) {
      fz_drop_pixmap(ctx, out);
      fz_rethrow(ctx);
    }
    return out;
  });
  return Pixmap(pix, {ctx});
}

RgbImage rgb_image_from_pixmap(const Pixmap& pixmap) {
  fz_context* ctx = context_of(pixmap);
  const fz_pixmap* pix = pixmap.get();
  RgbImage img;
  img.width = fz_pixmap_width(ctx, pix);
  img.height = fz_pixmap_height(ctx, pix);
  const int n = fz_pixmap_components(ctx, pix);
  const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
  const unsigned char* samples = fz_pixmap_samples(ctx, pix);
  img.samples.resize(std::size_t(img.width) * std::size_t(img.height) * 3);
  for (int y = 0; y < img.height; ++y) {
    const unsigned char* row = samples + y * stride;
    unsigned char* dst = img.samples.data() + std::size_t(y) * std::size_t(img.width) * 3;
    if (n == 3) {
      std::memcpy(dst, row, std::size_t(img.width) * 3);
    } else {
      // Gray or other layouts: spread the first component (not produced by
      // render_page, which always asks for RGB).
      for (int x = 0; x < img.width; ++x)
        for (int k = 0; k < 3; ++k) dst[x * 3 + k] = row[x * n + (k < n ? k : 0)];
    }
  }
  return img;
}

namespace {

std::vector<unsigned char> bytes_of(fz_context* ctx, fz_buffer* buf) {
  unsigned char* data = nullptr;
  const std::size_t len = fz_buffer_storage(ctx, buf, &data);
  return std::vector<unsigned char>(data, data + len);
}

}  // namespace

std::vector<unsigned char> png_from_pixmap(const Pixmap& pixmap) {
  fz_context* ctx = context_of(pixmap);
  Buffer buf(guarded(ctx, [&] { return fz_new_buffer_from_pixmap_as_png(ctx, pixmap.get(), fz_default_color_params); }),
             {ctx});
  return bytes_of(ctx, buf.get());
}

// ---- writing -----------------------------------------------------------------------------

namespace {

pdf_write_options write_options_from(const WriteOptions& o) {
  pdf_write_options opts = pdf_default_write_options;
  opts.do_garbage = o.garbage;
  opts.do_compress = o.compress ? 1 : 0;
  opts.do_compress_images = o.compress ? 1 : 0;
  opts.do_compress_fonts = o.compress ? 1 : 0;
  opts.do_clean = o.clean ? 1 : 0;
  // An input locked by an owner password only is opened without one: its
  // output is written decrypted, never with its streams still encrypted
  // under a dropped /Encrypt.
  opts.do_encrypt = PDF_ENCRYPT_NONE;
  return opts;
}

pdf_document* require_pdf(const Document& doc) {
  pdf_document* pdf = pdf_of(doc);
  if (!pdf) throw PdfError("il documento non è un PDF", FZ_ERROR_GENERIC);
  return pdf;
}

// The objects reachable from the trailer, each once, in the order met.
struct ObjectGraph {
  std::vector<int> objects;
  // Some name is empty ("/"): MuPDF's compact writer glues the next token to
  // it ("/0" reads back as the name "0"), so such a document is written
  // spaced out.
  bool empty_name = false;
  // Some dictionary key is as long as MuPDF's reader keeps a name: it may be
  // a longer name cut short (restore_long_names).
  bool cut_key = false;
};

// MuPDF's reader keeps the first 127 bytes of a longer name, in objects and
// in content streams alike.
constexpr std::size_t NAME_KEPT = 127;

bool is_empty_name(fz_context* ctx, pdf_obj* obj) {
  return pdf_is_name(ctx, obj) && pdf_to_name(ctx, obj)[0] == '\0';
}

bool is_cut_name(fz_context* ctx, pdf_obj* obj) {
  return pdf_is_name(ctx, obj) && std::strlen(pdf_to_name(ctx, obj)) == NAME_KEPT;
}

// Walks the object graph without recursion: a damaged file may nest arrays
// or chain references as deep as it likes.
//
// With `unshare`, a dictionary or array that is no object of its own and is
// met a second time (held by two objects, as a shallow copy of a dictionary
// leaves it) is replaced there by a deep copy: MuPDF's writer renumbers the
// references inside such a value once for every holder, and the second
// renumbering turns them into other objects or deletes them (a form's fonts
// vanish).
ObjectGraph reachable_objects(fz_context* ctx, pdf_document* doc, bool unshare = false) {
  ObjectGraph graph;
  std::unordered_set<pdf_obj*> direct_seen;
  // The value held at `i` of the dictionary or array `parent`, made a value
  // of its own there when it is met again.
  const auto own_value = [&](pdf_obj* parent, int i, bool dict) {
    pdf_obj* val = dict ? pdf_dict_get_val(ctx, parent, i) : pdf_array_get(ctx, parent, i);
    if (!unshare || pdf_is_indirect(ctx, val) || !(pdf_is_dict(ctx, val) || pdf_is_array(ctx, val)) ||
        direct_seen.insert(val).second)
      return val;
    return guarded(ctx, [&] {
      pdf_obj* copy = pdf_deep_copy_obj(ctx, val);
      if (dict)
        pdf_dict_put_drop(ctx, parent, pdf_dict_get_key(ctx, parent, i), copy);
      else
        pdf_array_put_drop(ctx, parent, i, copy);
      return dict ? pdf_dict_get_val(ctx, parent, i) : pdf_array_get(ctx, parent, i);
    });
  };
  const int xref_len = guarded(ctx, [&] { return pdf_xref_len(ctx, doc); });
  std::vector<bool> seen(std::size_t(std::max(xref_len, 0)));
  // Each held object is kept: loading one may repair the cross-reference
  // table and drop the objects it cached.
  std::vector<pdf_obj*> stack{pdf_keep_obj(ctx, pdf_trailer(ctx, doc))};
  const auto push = [&](pdf_obj* obj) {
    if (is_empty_name(ctx, obj)) graph.empty_name = true;
    if (pdf_is_indirect(ctx, obj) || pdf_is_dict(ctx, obj) || pdf_is_array(ctx, obj))
      stack.push_back(pdf_keep_obj(ctx, obj));
  };
  try {
    while (!stack.empty()) {
      Obj held(stack.back(), {ctx});
      stack.pop_back();
      pdf_obj* obj = held.get();
      if (pdf_is_indirect(ctx, obj)) {
        const int num = pdf_to_num(ctx, obj);
        if (num <= 0 || num >= xref_len || seen[std::size_t(num)]) continue;
        seen[std::size_t(num)] = true;
        graph.objects.push_back(num);
        try {
          obj = guarded(ctx, [&] { return pdf_resolve_indirect(ctx, obj); });
        } catch (const PdfError&) {
          continue;  // an object that cannot be read: the writer drops it
        }
        if (!obj) continue;
      }
      if (pdf_is_dict(ctx, obj)) {
        const int n = pdf_dict_len(ctx, obj);
        stack.reserve(stack.size() + std::size_t(n));
        for (int i = 0; i < n; ++i) {
          if (is_empty_name(ctx, pdf_dict_get_key(ctx, obj, i))) graph.empty_name = true;
          if (is_cut_name(ctx, pdf_dict_get_key(ctx, obj, i))) graph.cut_key = true;
          push(own_value(obj, i, true));
        }
      } else if (pdf_is_array(ctx, obj)) {
        const int n = pdf_array_len(ctx, obj);
        stack.reserve(stack.size() + std::size_t(n));
        for (int i = 0; i < n; ++i) push(own_value(obj, i, false));
      }
    }
  } catch (...) {
    for (pdf_obj* obj : stack) pdf_drop_obj(ctx, obj);
    throw;
  }
  return graph;
}

// A stream as the writer copies it: its dictionary, printed, then its raw
// bytes. Empty when it cannot be read.
std::string stream_image(fz_context* ctx, pdf_document* doc, int num) {
  try {
    // Without /Length, which the raw bytes tell and which is often a
    // reference of its own.
    Obj original(guarded(ctx, [&] { return pdf_load_object(ctx, doc, num); }), {ctx});
    pdf_obj* dict = guarded(ctx, [&] { return pdf_copy_dict(ctx, original.get()); });
    Obj held(dict, {ctx});
    guarded(ctx, [&] { pdf_dict_del(ctx, dict, PDF_NAME(Length)); });
    std::string out;
    {
      std::size_t len = 0;
      char* printed = guarded(ctx, [&] { return pdf_sprint_obj(ctx, nullptr, 0, &len, dict, 1, 0); });
      out.assign(printed, len);
      fz_free(ctx, printed);
    }
    out += '\n';
    Buffer raw(guarded(ctx, [&] { return pdf_load_raw_stream_number(ctx, doc, num); }), {ctx});
    unsigned char* data = nullptr;
    const std::size_t len = fz_buffer_storage(ctx, raw.get(), &data);
    out.append(reinterpret_cast<const char*>(data), len);
    return out;
  } catch (const PdfError&) {
    return {};
  }
}

// Points every reference held directly in `root` (and in the arrays and
// dictionaries written inside it) that `to` names at its replacement.
void redirect_references(fz_context* ctx, pdf_document* doc, pdf_obj* root, const std::unordered_map<int, int>& to) {
  const auto target = [&](pdf_obj* val) -> int {
    if (!pdf_is_indirect(ctx, val)) return 0;
    const auto it = to.find(pdf_to_num(ctx, val));
    return it == to.end() ? 0 : it->second;
  };
  std::vector<pdf_obj*> stack{root};
  while (!stack.empty()) {
    pdf_obj* obj = stack.back();
    stack.pop_back();
    if (pdf_is_indirect(ctx, obj)) continue;
    if (pdf_is_dict(ctx, obj)) {
      for (int i = 0, n = pdf_dict_len(ctx, obj); i < n; ++i) {
        pdf_obj* val = pdf_dict_get_val(ctx, obj, i);
        if (const int keeper = target(val)) {
          pdf_obj* key = pdf_dict_get_key(ctx, obj, i);
          guarded(ctx, [&] { pdf_dict_put_drop(ctx, obj, key, pdf_new_indirect(ctx, doc, keeper, 0)); });
        } else if (!pdf_is_indirect(ctx, val)) {
          stack.push_back(val);
        }
      }
    } else if (pdf_is_array(ctx, obj)) {
      for (int i = 0, n = pdf_array_len(ctx, obj); i < n; ++i) {
        pdf_obj* val = pdf_array_get(ctx, obj, i);
        if (const int keeper = target(val)) {
          guarded(ctx, [&] { pdf_array_put_drop(ctx, obj, i, pdf_new_indirect(ctx, doc, keeper, 0)); });
        } else if (!pdf_is_indirect(ctx, val)) {
          stack.push_back(val);
        }
      }
    }
  }
}

// Object `num`, or none when MuPDF cannot load it (such an object is left
// as it is).
Obj loaded_or_none(fz_context* ctx, pdf_document* doc, int num) {
  try {
    return Obj(guarded(ctx, [&] { return pdf_load_object(ctx, doc, num); }), {ctx});
  } catch (const PdfError&) {
    return Obj(nullptr, {ctx});
  }
}

int merge_streams(fz_context* ctx, pdf_document* doc, const ObjectGraph& graph) {
  // Streams by the hash of their image; equal hashes are compared in full.
  std::unordered_map<std::size_t, std::vector<int>> by_hash;
  std::unordered_map<int, int> to;  // merged-away stream -> the one kept
  for (const int num : graph.objects) {
    if (!guarded(ctx, [&] { return pdf_obj_num_is_stream(ctx, doc, num); })) continue;
    const std::string image = stream_image(ctx, doc, num);
    if (image.empty()) continue;
    std::vector<int>& same_hash = by_hash[std::hash<std::string>{}(image)];
    const auto kept = std::find_if(same_hash.begin(), same_hash.end(),
                                   [&](int other) { return stream_image(ctx, doc, other) == image; });
    if (kept == same_hash.end())
      same_hash.push_back(num);
    else
      to.emplace(num, *kept);
  }
  if (to.empty()) return 0;
  redirect_references(ctx, doc, pdf_trailer(ctx, doc), to);
  for (const int num : graph.objects) {
    if (to.contains(num)) continue;
    const Obj held = loaded_or_none(ctx, doc, num);
    if (held) redirect_references(ctx, doc, held.get(), to);
  }
  return int(to.size());
}

// The names longer than MuPDF keeps that a content stream holds, by the part
// that MuPDF keeps. Strings and inline images are not told apart from
// operators: a name met inside them is only a candidate that no key matches.
void add_long_names(std::string_view content, std::unordered_map<std::string, std::string>& names) {
  const auto is_end = [](unsigned char c) {
    return std::strchr(" \t\r\n\f()<>[]{}/%", c) != nullptr || c == '\0';
  };
  const auto hex = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t at = content.find('/'); at != std::string_view::npos; at = content.find('/', at)) {
    std::string name;
    ++at;
    while (at < content.size() && !is_end(static_cast<unsigned char>(content[at]))) {
      const int hi = at + 2 < content.size() ? hex(static_cast<unsigned char>(content[at + 1])) : -1;
      const int lo = hi >= 0 ? hex(static_cast<unsigned char>(content[at + 2])) : -1;
      if (content[at] == '#' && lo >= 0 && (hi | lo) != 0) {
        name += char(hi * 16 + lo);
        at += 3;
      } else {
        name += content[at++];
      }
    }
    if (name.size() > NAME_KEPT) names.emplace(name.substr(0, NAME_KEPT), std::move(name));
  }
}

// Whether stream `num` may be a content stream (a page's, a form's, a
// pattern's or a glyph's): images and font programs are not read.
bool may_be_content(fz_context* ctx, pdf_document* doc, int num) {
  Obj obj(guarded(ctx, [&] { return pdf_load_object(ctx, doc, num); }), {ctx});
  return guarded(ctx, [&] {
    pdf_obj* subtype = pdf_dict_get(ctx, obj.get(), PDF_NAME(Subtype));
    if (subtype && !pdf_name_eq(ctx, subtype, PDF_NAME(Form))) return false;
    for (pdf_obj* key : {PDF_NAME(Length1), PDF_NAME(Length2), PDF_NAME(Length3)})
      if (pdf_dict_get(ctx, obj.get(), key)) return false;
    pdf_obj* type = pdf_dict_get(ctx, obj.get(), PDF_NAME(Type));
    return !type || pdf_name_eq(ctx, type, PDF_NAME(XObject)) || pdf_name_eq(ctx, type, PDF_NAME(Pattern));
  });
}

// A name longer than 127 bytes in a resource dictionary is read cut short,
// while the content stream that uses it keeps it whole when the writer
// copies the stream as it was: other readers would then miss the font or
// image. Each dictionary key that is such a cut name gets the whole name
// beside it, for the same value; a content stream that MuPDF wrote again
// holds the cut name, which still finds its value.
int restore_long_names(fz_context* ctx, pdf_document* doc, const ObjectGraph& graph) {
  std::unordered_map<std::string, std::string> names;  // cut name -> whole name
  for (const int num : graph.objects) {
    try {
      if (!guarded(ctx, [&] { return pdf_obj_num_is_stream(ctx, doc, num); }) || !may_be_content(ctx, doc, num))
        continue;
      Buffer buf(guarded(ctx, [&] { return pdf_load_stream_number(ctx, doc, num); }), {ctx});
      unsigned char* data = nullptr;
      const std::size_t len = fz_buffer_storage(ctx, buf.get(), &data);
      add_long_names(std::string_view(reinterpret_cast<const char*>(data), len), names);
    } catch (const PdfError&) {
      continue;  // a stream that cannot be read names nothing
    }
  }
  if (names.empty()) return 0;
  int restored = 0;
  for (const int num : graph.objects) {
    const Obj held = loaded_or_none(ctx, doc, num);
    if (!held) continue;
    pdf_obj* obj = held.get();
    std::vector<pdf_obj*> stack{obj};
    while (!stack.empty()) {
      pdf_obj* at = stack.back();
      stack.pop_back();
      const bool is_dict = pdf_is_dict(ctx, at);
      if (!is_dict && !pdf_is_array(ctx, at)) continue;
      std::vector<std::pair<const std::string*, pdf_obj*>> to_add;
      for (int i = 0, n = is_dict ? pdf_dict_len(ctx, at) : pdf_array_len(ctx, at); i < n; ++i) {
        pdf_obj* val = is_dict ? pdf_dict_get_val(ctx, at, i) : pdf_array_get(ctx, at, i);
        if (is_dict && is_cut_name(ctx, pdf_dict_get_key(ctx, at, i))) {
          const auto whole = names.find(pdf_to_name(ctx, pdf_dict_get_key(ctx, at, i)));
          if (whole != names.end()) to_add.emplace_back(&whole->second, val);
        }
        if (!pdf_is_indirect(ctx, val)) stack.push_back(val);
      }
      for (const auto& added : to_add) {
        guarded(ctx, [&] { pdf_dict_puts(ctx, at, added.first->c_str(), added.second); });
        ++restored;
      }
    }
  }
  return restored;
}

// Prepares the document for the writer: merges duplicate streams when asked
// and chooses the layout. Returns the write options.
pdf_write_options prepare_to_write(fz_context* ctx, pdf_document* doc, const WriteOptions& options) {
  pdf_write_options opts = write_options_from(options);
  const ObjectGraph graph = reachable_objects(ctx, doc, options.garbage > 0);
  // Without garbage collection the merged-away copies would stay written.
  if (options.merge_streams && options.garbage > 0) merge_streams(ctx, doc, graph);
  if (graph.empty_name) opts.do_pretty = 1;
  if (graph.cut_key) restore_long_names(ctx, doc, graph);
  return opts;
}

}  // namespace

int merge_duplicate_streams(const Document& doc) {
  fz_context* ctx = context_of(doc);
  pdf_document* pdf = require_pdf(doc);
  return merge_streams(ctx, pdf, reachable_objects(ctx, pdf));
}

void save_document(const Document& doc, const std::filesystem::path& path, const WriteOptions& options) {
  fz_context* ctx = context_of(doc);
  pdf_document* pdf = require_pdf(doc);
  const pdf_write_options opts = prepare_to_write(ctx, pdf, options);
  const std::string name = path.string();
  guarded(ctx, [&] { pdf_save_document(ctx, pdf, name.c_str(), &opts); });
}

std::vector<unsigned char> write_document(const Document& doc, const WriteOptions& options) {
  fz_context* ctx = context_of(doc);
  pdf_document* pdf = require_pdf(doc);
  const pdf_write_options opts = prepare_to_write(ctx, pdf, options);
  Buffer buf(guarded(ctx, [&] { return fz_new_buffer(ctx, 64 * 1024); }), {ctx});
  fz_buffer* b = buf.get();
  guarded(ctx, [&] {
    fz_output* out = nullptr;
    fz_var(out);
    fz_try(ctx) {
      out = fz_new_output_with_buffer(ctx, b);
      pdf_write_document(ctx, pdf, out, &opts);
      fz_close_output(ctx, out);
    }
    fz_always(ctx) { fz_drop_output(ctx, out); }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
  return bytes_of(ctx, b);
}

}  // namespace velatro::mupdf
