#include "velatro/nlp/entities.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "velatro/nlp/hashing.hpp"

namespace velatro::nlp {

namespace {

constexpr std::uint64_t BOS = hash_text(U"<s>");
constexpr std::uint64_t EOS = hash_text(U"</s>");
constexpr std::uint64_t NO_TAG = 0xFFFF;
constexpr std::uint64_t PHRASE_SEED = hash_text(U"<phrase>");
constexpr std::uint64_t MAX_GAZETTEER = 1u << 26;

enum Template : std::uint32_t {
  BIAS = 200, NORM, FORM, SHAPE, PRE2, PRE3, SUF1, SUF2, SUF3, SUF4, FLAGS,
  TAG, TAG_M1, TAG_P1, TAG_M1_TAG, TAG_TAG_P1,
  NORM_M1, NORM_M2, NORM_P1, NORM_P2, FORM_M1, FORM_P1, SHAPE_M1, SHAPE_P1, SHAPES,
  Y1, Y1Y2, Y1_NORM, Y1_SHAPE, Y1_TAG, NORM_M1_NORM, NORM_NORM_P1,
  GAZ, GAZ_FLAGS, GAZ_M1, GAZ_P1, LEX, LEX_LABEL, LEX_LABEL_FLAGS, LEX_M1, LEX_P1,
  MODE_SHAPE, MODE_Y1, MODE_FLAGS, MODE_LEX, MODE_GAZ, Y1_FLAGS_M1, FLAGS_M1_FLAGS,
  MEM, MEM_FLAGS, MEM_Y1, MEM_M1, MEM_P1,
  WINDOW, Y1_NORM_P1, SHAPE_NORM_M1, NORM_M2_NORM_M1, CAP_RUN, TAG_M2, TAG_P2, Y1_SHAPE_P1,
  CLUSTER2, CLUSTER3, CLUSTER4, CLUSTER_M1, CLUSTER_P1, Y1_CLUSTER, CLUSTER_FLAGS, CLUSTER_M1_CLUSTER,
  DOC_CASE, DOC_CASE_MODE, DOC_CASE_LEX,
};

std::uint64_t tag_value(int t) { return t < 0 ? NO_TAG : static_cast<std::uint64_t>(t); }

}  // namespace

bool bilou_allowed(int prev, int tag) noexcept {
  const Bilou b = bilou_of(tag);
  if (prev > 0) {
    const Bilou pb = bilou_of(prev);
    if (pb == Bilou::begin || pb == Bilou::inside)
      return (b == Bilou::inside || b == Bilou::last) && entity_label_of(prev) == entity_label_of(tag);
  }
  return b == Bilou::out || b == Bilou::begin || b == Bilou::unit;
}

bool bilou_final(int tag) noexcept {
  const Bilou b = bilou_of(tag);
  return b == Bilou::out || b == Bilou::last || b == Bilou::unit;
}

std::vector<EntitySpan> spans_from_bilou(std::span<const std::uint8_t> tags) {
  std::vector<EntitySpan> out;
  int open_label = -1;
  std::size_t open_start = 0;
  auto close = [&](std::size_t end) {
    if (open_label >= 0) out.push_back({open_start, end, open_label});
    open_label = -1;
  };
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const int t = tags[i];
    const int label = entity_label_of(t);
    switch (bilou_of(t)) {
      case Bilou::out:
        close(i);
        break;
      case Bilou::begin:
        close(i);
        open_label = label;
        open_start = i;
        break;
      case Bilou::inside:
        if (open_label != label) {
          close(i);
          open_label = label;
          open_start = i;
        }
        break;
      case Bilou::last:
        if (open_label != label) {
          close(i);
          open_start = i;
        }
        open_label = label;
        close(i + 1);
        break;
      case Bilou::unit:
        close(i);
        out.push_back({i, i + 1, label});
        break;
    }
  }
  close(tags.size());
  return out;
}

Gazetteer::Gazetteer(const std::vector<std::pair<std::vector<std::uint64_t>, int>>& phrases,
                     const std::vector<std::pair<std::uint64_t, WordStats>>& words) {
  std::map<std::uint64_t, std::uint8_t> types;
  for (const auto& [norms, type] : phrases) {
    if (norms.empty() || norms.size() > MAX_PHRASE || type < 0 || type >= static_cast<int>(TYPES)) continue;
    types[phrase_key(norms)] |= static_cast<std::uint8_t>(1u << type);
  }
  std::vector<std::uint64_t> keys;
  std::vector<std::uint8_t> values;
  for (const auto& [k, v] : types) {
    keys.push_back(k);
    values.push_back(v);
  }
  for (std::size_t i : phrase_index_.build(keys)) phrase_types_.push_back(values[i]);

  std::map<std::uint64_t, std::uint16_t> codes;
  for (const auto& [norm, stats] : words) {
    const auto code = encode(stats);
    if (code != 0) codes[norm] = code;
  }
  keys.clear();
  std::vector<std::uint16_t> code_values;
  for (const auto& [k, v] : codes) {
    keys.push_back(k);
    code_values.push_back(v);
  }
  for (std::size_t i : word_index_.build(keys)) word_codes_.push_back(code_values[i]);
}

std::uint64_t Gazetteer::phrase_key(std::span<const std::uint64_t> norms) noexcept {
  std::uint64_t h = PHRASE_SEED;
  for (auto n : norms) h = hash_combine(h, n);
  return h;
}

std::uint8_t Gazetteer::phrase_types(std::uint64_t key) const noexcept {
  const auto slot = phrase_index_.find(key);
  return slot ? phrase_types_[*slot] : 0;
}

std::uint16_t Gazetteer::word_code(std::uint64_t norm) const noexcept {
  const auto slot = word_index_.find(norm);
  return slot ? word_codes_[*slot] : 0;
}

std::uint16_t Gazetteer::encode(const WordStats& stats) noexcept {
  std::uint64_t total = 0;
  for (auto c : stats.counts) total += c;
  if (total == 0) return 0;
  std::uint16_t code = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const double r = static_cast<double>(stats.counts[k]) / static_cast<double>(total);
    const std::uint16_t bucket = stats.counts[k] == 0 ? 0 : r < 0.1 ? 1 : r < 0.5 ? 2 : r < 0.9 ? 3 : 4;
    code |= static_cast<std::uint16_t>(bucket << (4 * k));
  }
  const std::uint16_t freq = total == 1 ? 1 : total < 4 ? 2 : total < 10 ? 3 : total < 100 ? 4 : 5;
  code |= static_cast<std::uint16_t>(freq << 12);
  return code;
}

void Gazetteer::write(ByteWriter& out) const {
  phrase_index_.write(out);
  out.put_array(std::span<const std::uint8_t>(phrase_types_));
  word_index_.write(out);
  out.put_array(std::span<const std::uint16_t>(word_codes_));
}

void Gazetteer::read(ByteReader& in) {
  phrase_index_.read(in);
  phrase_types_ = in.get_array<std::uint8_t>(MAX_GAZETTEER);
  word_index_.read(in);
  word_codes_ = in.get_array<std::uint16_t>(MAX_GAZETTEER);
  if (phrase_types_.size() != phrase_index_.size() || word_codes_.size() != word_index_.size())
    ByteReader::fail();
}

void DocMemory::add(const Doc& doc, const Sentence& sent, std::span<const std::uint8_t> tags, int person_label) {
  for (const auto& span : spans_from_bilou(tags)) {
    for (std::size_t k = span.first; k < span.last; ++k) {
      const Lexeme& lx = doc.lex[sent.first + k];
      if (!(lx.flags & (Lexeme::TITLE | Lexeme::UPPER)) || !(lx.flags & Lexeme::LETTERS)) continue;
      std::uint8_t bits = static_cast<std::uint8_t>(1u << (span.label & 7));
      if (span.label == person_label && k + 1 == span.last && span.last - span.first >= 2) bits |= SURNAME;
      seen_[lx.norm] |= bits;
    }
  }
}

int DocCase::kind(const Doc& doc, const Sentence& sent, std::size_t i) noexcept {
  const Lexeme& lx = doc.lex[i];
  if (!(lx.flags & Lexeme::LETTERS)) return 0;
  if (lx.flags & Lexeme::TITLE) return i == sent.first ? 0 : 1;
  if (lx.flags & Lexeme::UPPER) return 0;
  return 2;
}

void DocCase::add(const Doc& doc, const Sentence& sent) {
  for (std::size_t i = sent.first; i < sent.last; ++i) {
    const int k = kind(doc, sent, i);
    if (k != 0) ++counts_[doc.lex[i].norm][static_cast<std::size_t>(k - 1)];
  }
}

std::uint8_t DocCase::lookup(const Doc& doc, const Sentence& sent, std::size_t i) const noexcept {
  const auto it = counts_.find(doc.lex[i].norm);
  if (it == counts_.end()) return 0;
  auto c = it->second;
  const int k = kind(doc, sent, i);
  if (k != 0 && c[static_cast<std::size_t>(k - 1)] > 0) --c[static_cast<std::size_t>(k - 1)];
  return static_cast<std::uint8_t>((c[0] > 0 ? CAPITALISED : 0) | (c[1] > 0 ? LOWER : 0));
}

namespace detail {

void recall_case(const DocCase& cases, const Doc& doc, const Sentence& sent, NerContext& out) {
  out.doc_case.resize(sent.size());
  for (std::size_t k = 0; k < sent.size(); ++k) out.doc_case[k] = cases.lookup(doc, sent, sent.first + k);
}

void recall_memory(const DocMemory& memory, const Doc& doc, const Sentence& sent, NerContext& out) {
  out.memory.resize(sent.size());
  for (std::size_t k = 0; k < sent.size(); ++k) {
    const Lexeme& lx = doc.lex[sent.first + k];
    out.memory[k] = (lx.flags & (Lexeme::TITLE | Lexeme::UPPER)) ? memory.lookup(lx.norm) : 0;
  }
}

void ner_context(const Doc& doc, const Sentence& sent, const Gazetteer& gaz, NerContext& out) {
  const std::size_t n = sent.size();
  out.gaz.assign(n, {});
  out.lexicon.resize(n);
  out.memory.assign(n, 0);
  out.doc_case.clear();
  // Type masks of every phrase of up to MAX_PHRASE tokens.
  constexpr std::size_t M = Gazetteer::MAX_PHRASE;
  std::vector<std::array<std::uint8_t, M>> masks(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.lexicon[i] = gaz.word_code(doc.lex[sent.first + i].norm);
    std::uint64_t key = Gazetteer::phrase_key({});
    for (std::size_t len = 1; len <= M; ++len) {
      if (i + len > n) {
        masks[i][len - 1] = 0;
        continue;
      }
      key = hash_combine(key, doc.lex[sent.first + i + len - 1].norm);
      masks[i][len - 1] = gaz.phrase_types(key);
    }
  }
  // Longest match first, left to right, for each type separately.
  for (std::size_t type = 0; type < Gazetteer::TYPES; ++type) {
    const auto bit = static_cast<std::uint8_t>(1u << type);
    std::size_t i = 0;
    while (i < n) {
      std::size_t len = 0;
      for (std::size_t l = M; l >= 1; --l)
        if (masks[i][l - 1] & bit) {
          len = l;
          break;
        }
      if (len == 0) {
        ++i;
        continue;
      }
      if (len == 1) {
        out.gaz[i][type] = static_cast<std::uint8_t>(Bilou::unit);
      } else {
        out.gaz[i][type] = static_cast<std::uint8_t>(Bilou::begin);
        for (std::size_t k = i + 1; k + 1 < i + len; ++k) out.gaz[k][type] = static_cast<std::uint8_t>(Bilou::inside);
        out.gaz[i + len - 1][type] = static_cast<std::uint8_t>(Bilou::last);
      }
      i += len;
    }
  }
  // Title-cased text (deeds written in capitals, then title-cased).
  std::size_t words = 0, capitalised = 0;
  for (std::size_t i = sent.first; i < sent.last; ++i) {
    const auto& lx = doc.lex[i];
    if (!(lx.flags & Lexeme::LETTERS) || lx.length < 2) continue;
    ++words;
    if (lx.flags & (Lexeme::TITLE | Lexeme::UPPER)) ++capitalised;
  }
  out.title_case = words >= 3 && capitalised * 4 >= words * 3;
}

void ner_static_features(const Doc& doc, const Sentence& sent, const NerContext& ctx, std::size_t i,
                         std::vector<std::uint64_t>& out) {
  out.clear();
  const std::size_t k = i - sent.first;
  const Lexeme& w = doc.lex[i];
  const bool has_prev = i > sent.first, has_prev2 = i > sent.first + 1;
  const bool has_next = i + 1 < sent.last, has_next2 = i + 2 < sent.last;
  const Lexeme* prev = has_prev ? &doc.lex[i - 1] : nullptr;
  const Lexeme* next = has_next ? &doc.lex[i + 1] : nullptr;
  auto tag_at = [&](bool ok, std::size_t j) -> std::uint64_t { return ok ? doc.tags[j] : NO_TAG; };
  const std::uint64_t t0 = doc.tags[i];
  const std::uint64_t tm1 = tag_at(has_prev, i - 1), tp1 = tag_at(has_next, i + 1);
  const std::uint64_t first = i == sent.first ? 1 : 0;
  const std::uint64_t flags = w.flags | (first << 7);
  const std::uint64_t case_flags = w.flags & (Lexeme::TITLE | Lexeme::UPPER);
  const std::uint64_t mode = ctx.title_case ? 1 : 0;
  const std::uint64_t norm_m1 = prev ? prev->norm : BOS, norm_p1 = next ? next->norm : EOS;
  const std::uint64_t norm_m2 = has_prev2 ? doc.lex[i - 2].norm : BOS;
  const std::uint64_t norm_p2 = has_next2 ? doc.lex[i + 2].norm : EOS;

  out.push_back(feature_key(BIAS, 0));
  out.push_back(feature_key(NORM, w.norm));
  out.push_back(feature_key(FORM, w.form));
  out.push_back(feature_key(SHAPE, w.shape));
  out.push_back(feature_key(PRE2, w.prefix[1]));
  out.push_back(feature_key(PRE3, w.prefix[2]));
  out.push_back(feature_key(SUF1, w.suffix[0]));
  out.push_back(feature_key(SUF2, w.suffix[1]));
  out.push_back(feature_key(SUF3, w.suffix[2]));
  out.push_back(feature_key(SUF4, w.suffix[3]));
  out.push_back(feature_key(FLAGS, flags));
  out.push_back(feature_key(TAG, t0));
  out.push_back(feature_key(TAG_M1, tm1));
  out.push_back(feature_key(TAG_P1, tp1));
  out.push_back(feature_key(TAG_M1_TAG, tm1, t0));
  out.push_back(feature_key(TAG_TAG_P1, t0, tp1));
  out.push_back(feature_key(NORM_M1, norm_m1));
  out.push_back(feature_key(NORM_M2, norm_m2));
  out.push_back(feature_key(NORM_P1, norm_p1));
  out.push_back(feature_key(NORM_P2, norm_p2));
  out.push_back(feature_key(FORM_M1, prev ? prev->form : BOS));
  out.push_back(feature_key(FORM_P1, next ? next->form : EOS));
  const std::uint64_t shape_m1 = prev ? prev->shape : BOS, shape_p1 = next ? next->shape : EOS;
  out.push_back(feature_key(SHAPE_M1, shape_m1));
  out.push_back(feature_key(SHAPE_P1, shape_p1));
  out.push_back(feature_key(SHAPES, shape_m1, w.shape, shape_p1));
  out.push_back(feature_key(NORM_M1_NORM, norm_m1, w.norm));
  out.push_back(feature_key(NORM_NORM_P1, w.norm, norm_p1));
  const std::uint64_t flags_m1 = prev ? prev->flags : 0xFF;
  out.push_back(feature_key(FLAGS_M1_FLAGS, flags_m1, flags));

  for (std::size_t type = 0; type < Gazetteer::TYPES; ++type) {
    const std::uint64_t g = ctx.gaz[k][type];
    if (g != 0) {
      out.push_back(feature_key(GAZ, type, g));
      out.push_back(feature_key(GAZ_FLAGS, type * 8 + g, case_flags));
      out.push_back(feature_key(MODE_GAZ, type * 8 + g, mode));
    }
    if (has_prev && ctx.gaz[k - 1][type] != 0) out.push_back(feature_key(GAZ_M1, type, ctx.gaz[k - 1][type], g));
    if (has_next && ctx.gaz[k + 1][type] != 0) out.push_back(feature_key(GAZ_P1, type, ctx.gaz[k + 1][type], g));
  }
  const std::uint64_t lex = ctx.lexicon[k];
  out.push_back(feature_key(LEX, lex));
  for (std::uint64_t label = 0; label < 3; ++label) {
    const std::uint64_t bucket = (lex >> (4 * label)) & 0xF;
    if (bucket == 0) continue;
    out.push_back(feature_key(LEX_LABEL, label, bucket, lex >> 12));
    out.push_back(feature_key(LEX_LABEL_FLAGS, label * 16 + bucket, case_flags));
    out.push_back(feature_key(MODE_LEX, label * 16 + bucket, mode));

  }
  out.push_back(feature_key(LEX_M1, has_prev ? ctx.lexicon[k - 1] : 0xFFFFF));
  out.push_back(feature_key(LEX_P1, has_next ? ctx.lexicon[k + 1] : 0xFFFFF));
  out.push_back(feature_key(MODE_SHAPE, mode, w.shape));
  out.push_back(feature_key(MODE_FLAGS, mode, flags));

  // Words around, wherever they are in a window of three each side.
  for (std::ptrdiff_t d = -3; d <= 3; ++d) {
    const auto j = static_cast<std::ptrdiff_t>(i) + d;
    if (d == 0 || j < static_cast<std::ptrdiff_t>(sent.first) || j >= static_cast<std::ptrdiff_t>(sent.last)) continue;
    out.push_back(feature_key(WINDOW, doc.lex[static_cast<std::size_t>(j)].norm));
  }
  out.push_back(feature_key(SHAPE_NORM_M1, w.shape, norm_m1));
  out.push_back(feature_key(NORM_M2_NORM_M1, norm_m2, norm_m1));
  out.push_back(feature_key(TAG_M2, has_prev2 ? doc.tags[i - 2] : NO_TAG));
  out.push_back(feature_key(TAG_P2, has_next2 ? doc.tags[i + 2] : NO_TAG));
  // Position in a run of capitalised words ("Corte Suprema degli Stati Uniti").
  {
    auto capital = [&](std::size_t j) { return (doc.lex[j].flags & (Lexeme::TITLE | Lexeme::UPPER)) != 0; };
    std::size_t before = 0, after = 0;
    for (std::size_t j = i; j > sent.first && capital(j - 1) && before < 4; --j) ++before;
    for (std::size_t j = i + 1; j < sent.last && capital(j) && after < 4; ++j) ++after;
    out.push_back(feature_key(CAP_RUN, capital(i) ? 1 : 0, before, after));
  }

  if (doc.clusters.size() == doc.size()) {
    const std::uint16_t c = doc.clusters[i];
    const std::uint64_t c_m1 = has_prev ? WordClusters::prefix(doc.clusters[i - 1], 3) : 0xFFFFF;
    const std::uint64_t c_p1 = has_next ? WordClusters::prefix(doc.clusters[i + 1], 3) : 0xFFFFF;
    out.push_back(feature_key(CLUSTER2, WordClusters::prefix(c, 2)));
    out.push_back(feature_key(CLUSTER3, WordClusters::prefix(c, 3)));
    out.push_back(feature_key(CLUSTER4, c));
    out.push_back(feature_key(CLUSTER_M1, c_m1));
    out.push_back(feature_key(CLUSTER_P1, c_p1));
    out.push_back(feature_key(CLUSTER_FLAGS, c, case_flags, mode));
    out.push_back(feature_key(CLUSTER_M1_CLUSTER, c_m1, WordClusters::prefix(c, 3)));
  }

  if (!ctx.doc_case.empty()) {
    const std::uint64_t dc = ctx.doc_case[k];
    out.push_back(feature_key(DOC_CASE, dc, case_flags, first));
    out.push_back(feature_key(DOC_CASE_MODE, dc, mode, case_flags));
    out.push_back(feature_key(DOC_CASE_LEX, dc, lex, case_flags));
  }

  const std::uint64_t mem = ctx.memory[k];
  if (mem != 0) {
    out.push_back(feature_key(MEM, mem));
    out.push_back(feature_key(MEM_FLAGS, mem, case_flags, mode));
  }
  if (has_prev && ctx.memory[k - 1] != 0) out.push_back(feature_key(MEM_M1, ctx.memory[k - 1], mem));
  if (has_next && ctx.memory[k + 1] != 0) out.push_back(feature_key(MEM_P1, ctx.memory[k + 1], mem));
}

std::uint64_t ner_pair_feature(int prev1, int prev2) noexcept {
  return feature_key(Y1Y2, tag_value(prev1), tag_value(prev2));
}

void ner_history_features(const Doc& doc, const Sentence& sent, const NerContext& ctx, std::size_t i,
                          int prev1, int prev2, std::vector<std::uint64_t>& out) {
  ner_previous_features(doc, sent, ctx, i, prev1, out);
  out.push_back(ner_pair_feature(prev1, prev2));
}

void ner_previous_features(const Doc& doc, const Sentence& sent, const NerContext& ctx, std::size_t i,
                           int prev1, std::vector<std::uint64_t>& out) {
  const std::size_t k = i - sent.first;
  const Lexeme& w = doc.lex[i];
  const bool has_prev = i > sent.first, has_next = i + 1 < sent.last;
  const Lexeme* prev = has_prev ? &doc.lex[i - 1] : nullptr;
  const Lexeme* next = has_next ? &doc.lex[i + 1] : nullptr;
  const std::uint64_t y1 = tag_value(prev1);
  const std::uint64_t case_flags = w.flags & (Lexeme::TITLE | Lexeme::UPPER);
  const std::uint64_t mode = ctx.title_case ? 1 : 0;
  const std::uint64_t flags_m1 = prev ? prev->flags : 0xFF;
  out.push_back(feature_key(Y1, y1));
  out.push_back(feature_key(Y1_NORM, y1, w.norm));
  out.push_back(feature_key(Y1_SHAPE, y1, w.shape));
  out.push_back(feature_key(Y1_TAG, y1, doc.tags[i]));
  out.push_back(feature_key(Y1_FLAGS_M1, y1, flags_m1, case_flags));
  out.push_back(feature_key(MODE_Y1, mode, y1, case_flags));
  out.push_back(feature_key(Y1_NORM_P1, y1, next ? next->norm : EOS));
  out.push_back(feature_key(Y1_SHAPE_P1, y1, next ? next->shape : EOS));
  if (doc.clusters.size() == doc.size())
    out.push_back(feature_key(Y1_CLUSTER, y1, WordClusters::prefix(doc.clusters[i], 3)));
  if (ctx.memory[k] != 0) out.push_back(feature_key(MEM_Y1, ctx.memory[k], y1));
}

void ner_features(const Doc& doc, const Sentence& sent, const NerContext& ctx, std::size_t i, int prev1,
                  int prev2, std::vector<std::uint64_t>& out) {
  ner_static_features(doc, sent, ctx, i, out);
  ner_history_features(doc, sent, ctx, i, prev1, prev2, out);
}

int best_allowed_tag(std::span<const float> scores, int prev, bool last) {
  int best = 0;
  float best_score = -std::numeric_limits<float>::infinity();
  for (int t = 0; t < static_cast<int>(scores.size()); ++t) {
    if (!bilou_allowed(prev, t) || (last && !bilou_final(t))) continue;
    if (scores[static_cast<std::size_t>(t)] > best_score) {
      best = t;
      best_score = scores[static_cast<std::size_t>(t)];
    }
  }
  return best;
}

void NerBeam::run(const Doc& doc, const Sentence& sent, const NerContext& ctx, const Scorer& scorer,
                  std::size_t width) {
  const std::size_t n = sent.size();
  const std::size_t classes = scorer.classes();
  width = std::max<std::size_t>(width, 1);
  steps.resize(n);
  static_scores.resize(classes);
  history_scores.resize(classes);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = sent.first + k;
    const bool last = k + 1 == n;
    ner_static_features(doc, sent, ctx, i, features);
    std::fill(static_scores.begin(), static_scores.end(), 0.0f);
    scorer.score(features, static_scores);
    candidates.clear();
    cache_tags.clear();
    cache_scores.clear();
    const std::size_t parents = k == 0 ? 1 : steps[k - 1].size();
    for (std::size_t p = 0; p < parents; ++p) {
      int prev1 = -1, prev2 = -1;
      float base = 0.0f;
      if (k > 0) {
        const BeamItem& item = steps[k - 1][p];
        prev1 = item.tag;
        prev2 = k > 1 ? steps[k - 2][static_cast<std::size_t>(item.parent)].tag : -1;
        base = item.score;
      }
      // Scores of the features of the previous tag, shared by the items
      // that end in the same tag; then the one feature of the two before.
      std::size_t cached = 0;
      while (cached < cache_tags.size() && cache_tags[cached] != prev1) ++cached;
      if (cached == cache_tags.size()) {
        cache_tags.push_back(prev1);
        cache_scores.insert(cache_scores.end(), static_scores.begin(), static_scores.end());
        features.clear();
        ner_previous_features(doc, sent, ctx, i, prev1, features);
        scorer.score(features, std::span<float>(cache_scores).subspan(cached * classes, classes));
      }
      std::copy_n(cache_scores.begin() + static_cast<std::ptrdiff_t>(cached * classes), classes,
                  history_scores.begin());
      const std::uint64_t pair = ner_pair_feature(prev1, prev2);
      scorer.score(std::span<const std::uint64_t>(&pair, 1), history_scores);
      for (std::size_t t = 0; t < classes; ++t) {
        const int tag = static_cast<int>(t);
        if (!bilou_allowed(prev1, tag) || (last && !bilou_final(tag))) continue;
        candidates.push_back({base + history_scores[t], static_cast<std::uint8_t>(tag), static_cast<std::int32_t>(p)});
      }
    }
    auto& step = steps[k];
    step.clear();
    if (width == 1) {
      // Greedy: the first best, as a stable sort would give.
      std::size_t best = 0;
      for (std::size_t c = 1; c < candidates.size(); ++c)
        if (candidates[c].score > candidates[best].score) best = c;
      step.push_back(candidates[best]);
    } else {
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const BeamItem& a, const BeamItem& b) { return a.score > b.score; });
      step.assign(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(std::min(width, candidates.size())));
    }
  }
}

void NerBeam::tags_of(std::size_t k, std::size_t item, std::span<std::uint8_t> out) const {
  for (std::size_t j = k + 1; j-- > 0;) {
    const BeamItem& it = steps[j][item];
    out[j] = it.tag;
    item = static_cast<std::size_t>(it.parent);
  }
}

void recognise_sentence(const Doc& doc, const Sentence& sent, const NerContext& ctx, const Scorer& scorer,
                        std::size_t width, std::span<std::uint8_t> tags, NerBeam& beam) {
  if (sent.size() == 0) return;
  beam.run(doc, sent, ctx, scorer, width);
  beam.tags_of(sent.size() - 1, 0, tags);
}

}  // namespace detail

EntityRecogniser::EntityRecogniser(std::vector<std::string> labels, WeightTable weights, Gazetteer gazetteer,
                                   std::size_t beam_width)
    : labels_(std::move(labels)),
      weights_(std::move(weights)),
      gazetteer_(std::move(gazetteer)),
      beam_width_(beam_width) {
  const auto per = std::find(labels_.begin(), labels_.end(), "PER");
  person_label_ = per == labels_.end() ? -1 : static_cast<int>(per - labels_.begin());
  if (labels_.empty() || labels_.size() > 3 ||
      weights_.classes() != static_cast<std::size_t>(bilou_count(static_cast<int>(labels_.size()))))
    throw ModelFileError("file del modello danneggiato: etichette delle entità incoerenti");
  if (beam_width_ < 1 || beam_width_ > 64)
    throw ModelFileError("file del modello danneggiato: ampiezza del fascio delle entità non valida");
}

void EntityRecogniser::process(Doc& doc) const {
  doc.ner.assign(doc.size(), 0);
  detail::NerContext ctx;
  DocMemory memory;
  DocCase cases;
  for (const auto& sent : doc.sentences) cases.add(doc, sent);
  detail::NerBeam beam;
  for (const auto& sent : doc.sentences) {
    detail::ner_context(doc, sent, gazetteer_, ctx);
    detail::recall_memory(memory, doc, sent, ctx);
    detail::recall_case(cases, doc, sent, ctx);
    const auto tags = std::span<std::uint8_t>(doc.ner).subspan(sent.first, sent.size());
    detail::recognise_sentence(doc, sent, ctx, weights_, beam_width_, tags, beam);
    memory.add(doc, sent, tags, person_label_);
  }
}

}  // namespace velatro::nlp
