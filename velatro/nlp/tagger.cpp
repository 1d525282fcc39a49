#include "velatro/nlp/tagger.hpp"

#include <algorithm>
#include <array>

#include "velatro/nlp/hashing.hpp"

namespace velatro::nlp {

namespace {

constexpr std::uint64_t BOS = hash_text(U"<s>");
constexpr std::uint64_t EOS = hash_text(U"</s>");
constexpr std::uint64_t NO_TAG = 0xFFFF;

enum Template : std::uint32_t {
  BIAS, NORM, FORM, PRE1, PRE2, PRE3, SUF1, SUF2, SUF3, SUF4, SHAPE, FLAGS,
  P1, P2, P1P2, P1_NORM, NORM_M1, SUF3_M1, NORM_M2, NORM_P1, SUF3_P1, NORM_P2, SHAPE_P1,
  NORM_M1_NORM, NORM_NORM_P1, P1_SUF3, SHAPE_M1, P1_NORM_P1, FLAGS_P1, SUF2_P1, LEN,
  CLUSTER1, CLUSTER2, CLUSTER3, CLUSTER4, CLUSTER_M1, CLUSTER_P1, P1_CLUSTER, CLUSTER_P2, SUF3_CLUSTER,
  F0, F_P1, F_P2, F_P1_P2, F0_F_P1, P1_F0_F_P1, F_P1_NORM, F0_NORM, F_M1_F_P1,
};

std::uint64_t tag_value(int tag) { return tag < 0 ? NO_TAG : static_cast<std::uint64_t>(tag); }

}  // namespace

namespace detail {

void tagger_features(const Doc& doc, const Sentence& sent, std::size_t i, int prev1, int prev2,
                     std::vector<std::uint64_t>& out) {
  out.clear();
  const Lexeme& w = doc.lex[i];
  auto norm_at = [&](std::ptrdiff_t k) -> std::uint64_t {
    const auto j = static_cast<std::ptrdiff_t>(i) + k;
    if (j < static_cast<std::ptrdiff_t>(sent.first)) return BOS;
    if (j >= static_cast<std::ptrdiff_t>(sent.last)) return EOS;
    return doc.lex[static_cast<std::size_t>(j)].norm;
  };
  const bool has_prev = i > sent.first;
  const bool has_next = i + 1 < sent.last;
  const Lexeme* prev = has_prev ? &doc.lex[i - 1] : nullptr;
  const Lexeme* next = has_next ? &doc.lex[i + 1] : nullptr;
  const std::uint64_t p1 = tag_value(prev1), p2 = tag_value(prev2);
  const std::uint64_t first = i == sent.first ? 1 : 0;

  out.push_back(feature_key(BIAS, 0));
  out.push_back(feature_key(NORM, w.norm));
  out.push_back(feature_key(FORM, w.form));
  out.push_back(feature_key(PRE1, w.prefix[0]));
  out.push_back(feature_key(PRE2, w.prefix[1]));
  out.push_back(feature_key(PRE3, w.prefix[2]));
  out.push_back(feature_key(SUF1, w.suffix[0]));
  out.push_back(feature_key(SUF2, w.suffix[1]));
  out.push_back(feature_key(SUF3, w.suffix[2]));
  out.push_back(feature_key(SUF4, w.suffix[3]));
  out.push_back(feature_key(SHAPE, w.shape));
  out.push_back(feature_key(FLAGS, w.flags, first));
  out.push_back(feature_key(LEN, std::min<std::uint64_t>(w.length, 12)));
  out.push_back(feature_key(P1, p1));
  out.push_back(feature_key(P2, p2));
  out.push_back(feature_key(P1P2, p1, p2));
  out.push_back(feature_key(P1_NORM, p1, w.norm));
  out.push_back(feature_key(P1_SUF3, p1, w.suffix[2]));
  out.push_back(feature_key(NORM_M1, norm_at(-1)));
  out.push_back(feature_key(NORM_M2, norm_at(-2)));
  out.push_back(feature_key(NORM_P1, norm_at(1)));
  out.push_back(feature_key(NORM_P2, norm_at(2)));
  out.push_back(feature_key(NORM_M1_NORM, norm_at(-1), w.norm));
  out.push_back(feature_key(NORM_NORM_P1, w.norm, norm_at(1)));
  out.push_back(feature_key(P1_NORM_P1, p1, norm_at(1)));
  out.push_back(feature_key(SUF3_M1, prev ? prev->suffix[2] : BOS));
  out.push_back(feature_key(SHAPE_M1, prev ? prev->shape : BOS));
  out.push_back(feature_key(SUF3_P1, next ? next->suffix[2] : EOS));
  out.push_back(feature_key(SUF2_P1, next ? next->suffix[1] : EOS));
  out.push_back(feature_key(SHAPE_P1, next ? next->shape : EOS));
  out.push_back(feature_key(FLAGS_P1, next ? next->flags : 0xFFu));

  if (doc.clusters.size() == doc.size()) {
    auto cluster_at = [&](std::ptrdiff_t k, int levels) -> std::uint64_t {
      const auto j = static_cast<std::ptrdiff_t>(i) + k;
      if (j < static_cast<std::ptrdiff_t>(sent.first) || j >= static_cast<std::ptrdiff_t>(sent.last)) return 0xFFFFF;
      return WordClusters::prefix(doc.clusters[static_cast<std::size_t>(j)], levels);
    };
    const std::uint64_t c = doc.clusters[i];
    out.push_back(feature_key(CLUSTER1, WordClusters::prefix(doc.clusters[i], 1)));
    out.push_back(feature_key(CLUSTER2, WordClusters::prefix(doc.clusters[i], 2)));
    out.push_back(feature_key(CLUSTER3, WordClusters::prefix(doc.clusters[i], 3)));
    out.push_back(feature_key(CLUSTER4, c));
    out.push_back(feature_key(CLUSTER_M1, cluster_at(-1, 3)));
    out.push_back(feature_key(CLUSTER_P1, cluster_at(1, 3)));
    out.push_back(feature_key(CLUSTER_P2, cluster_at(2, 2)));
    out.push_back(feature_key(P1_CLUSTER, p1, WordClusters::prefix(doc.clusters[i], 3)));
    out.push_back(feature_key(SUF3_CLUSTER, w.suffix[2], WordClusters::prefix(doc.clusters[i], 2)));
  }
}

// Greedy left-to-right decoding: `features(i, prev1, prev2, out)` gives the
// features of token i after the two tags chosen before it.
template <class Features>
void decode_greedy(const Sentence& sent, const Scorer& scorer, std::span<std::uint8_t> tags,
                   std::vector<std::uint64_t>& scratch, Features&& features) {
  std::array<float, UPOS_TAGS.size()> scores{};
  int prev1 = -1, prev2 = -1;
  for (std::size_t i = sent.first; i < sent.last; ++i) {
    features(i, prev1, prev2, scratch);
    scores.fill(0.0f);
    scorer.score(scratch, scores);
    const int best = static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
    tags[i - sent.first] = static_cast<std::uint8_t>(best);
    prev2 = prev1;
    prev1 = best;
  }
}

void tag_sentence(const Doc& doc, const Sentence& sent, const Scorer& scorer,
                  std::span<std::uint8_t> tags, std::vector<std::uint64_t>& scratch) {
  decode_greedy(sent, scorer, tags, scratch, [&](std::size_t i, int prev1, int prev2, std::vector<std::uint64_t>& out) {
    tagger_features(doc, sent, i, prev1, prev2, out);
  });
}

void second_pass_features(const Doc& doc, const Sentence& sent, std::span<const std::uint8_t> first,
                          std::size_t i, int prev1, int prev2, std::vector<std::uint64_t>& out) {
  tagger_features(doc, sent, i, prev1, prev2, out);
  const std::size_t k = i - sent.first;
  auto first_at = [&](std::ptrdiff_t d) -> std::uint64_t {
    const auto j = static_cast<std::ptrdiff_t>(k) + d;
    return j < 0 || j >= static_cast<std::ptrdiff_t>(first.size()) ? NO_TAG : first[static_cast<std::size_t>(j)];
  };
  const std::uint64_t f0 = first_at(0), fp1 = first_at(1), fp2 = first_at(2), fm1 = first_at(-1);
  const std::uint64_t p1 = tag_value(prev1);
  out.push_back(feature_key(F0, f0));
  out.push_back(feature_key(F_P1, fp1));
  out.push_back(feature_key(F_P2, fp2));
  out.push_back(feature_key(F_P1_P2, fp1, fp2));
  out.push_back(feature_key(F0_F_P1, f0, fp1));
  out.push_back(feature_key(P1_F0_F_P1, p1, f0, fp1));
  out.push_back(feature_key(F_P1_NORM, fp1, doc.lex[i].norm));
  out.push_back(feature_key(F0_NORM, f0, doc.lex[i].norm));
  out.push_back(feature_key(F_M1_F_P1, fm1, fp1));
}

void retag_sentence(const Doc& doc, const Sentence& sent, const Scorer& scorer, std::span<std::uint8_t> tags,
                    std::vector<std::uint64_t>& scratch, std::vector<std::uint8_t>& first) {
  first.assign(tags.begin(), tags.end());
  decode_greedy(sent, scorer, tags, scratch, [&](std::size_t i, int prev1, int prev2, std::vector<std::uint64_t>& out) {
    second_pass_features(doc, sent, first, i, prev1, prev2, out);
  });
}

}  // namespace detail

void Tagger::process(Doc& doc) const {
  clusters_.fill(doc);
  doc.tags.assign(doc.size(), 0);
  std::vector<std::uint64_t> scratch;
  std::vector<std::uint8_t> first;
  for (const auto& sent : doc.sentences) {
    const auto tags = std::span<std::uint8_t>(doc.tags).subspan(sent.first, sent.size());
    detail::tag_sentence(doc, sent, weights_, tags, scratch);
    if (second_.features() > 0) detail::retag_sentence(doc, sent, second_, tags, scratch, first);
  }
}

}  // namespace velatro::nlp
