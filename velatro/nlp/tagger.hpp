// Part-of-speech tagger: greedy left-to-right averaged perceptron over the
// universal tag set. Immutable after load; process() is safe to run on
// several threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velatro/nlp/clusters.hpp"
#include "velatro/nlp/doc.hpp"
#include "velatro/nlp/weights.hpp"

namespace velatro::nlp {

class Tagger {
 public:
  Tagger() = default;
  // `second`: weights of a second pass that sees the tags of the first on
  // both sides (no second pass when it has no features).
  Tagger(WeightTable weights, WordClusters clusters, WeightTable second = WeightTable(UPOS_TAGS.size(), {}))
      : weights_(std::move(weights)), clusters_(std::move(clusters)), second_(std::move(second)) {}

  // Needs tokens, sentences and lexemes; sets doc.clusters and doc.tags.
  void process(Doc& doc) const;
  const WeightTable& weights() const noexcept { return weights_; }
  const WordClusters& clusters() const noexcept { return clusters_; }
  const WeightTable& second_pass() const noexcept { return second_; }

 private:
  WeightTable weights_;
  WordClusters clusters_;
  WeightTable second_;
};

namespace detail {

// Features of token `i` of `sent`, given the tags of the two tokens before it
// (-1 where there is none). Reads doc.clusters when it is filled.
void tagger_features(const Doc& doc, const Sentence& sent, std::size_t i, int prev1, int prev2,
                     std::vector<std::uint64_t>& out);

// Tags one sentence with any scorer, writing one tag id per token.
void tag_sentence(const Doc& doc, const Sentence& sent, const Scorer& scorer,
                  std::span<std::uint8_t> tags, std::vector<std::uint64_t>& scratch);

// The second pass: the features above plus the first pass's tags around
// token `i` (`first` holds them for the whole sentence).
void second_pass_features(const Doc& doc, const Sentence& sent, std::span<const std::uint8_t> first,
                          std::size_t i, int prev1, int prev2, std::vector<std::uint64_t>& out);
// Tags `tags` again in place, reading the first pass's tags it holds.
void retag_sentence(const Doc& doc, const Sentence& sent, const Scorer& scorer, std::span<std::uint8_t> tags,
                    std::vector<std::uint64_t>& scratch, std::vector<std::uint8_t>& first);

}  // namespace detail

}  // namespace velatro::nlp
