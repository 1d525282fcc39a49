// Learning the word clusters from unlabelled text (training only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velatro/nlp/clusters.hpp"

namespace velatro::nlp {

struct ClusterSettings {
  std::size_t min_count = 3;        // rarer words get no cluster
  std::size_t context_words = 600;  // most frequent words, the contexts counted
  int branches = 8;                 // per level
  int iterations = 12;              // of k-means at each split
  std::uint64_t seed = 1;
};

// Clusters of the words of `sentences` (hierarchical spherical k-means over
// the words seen just before and after each word). Deterministic.
WordClusters learn_clusters(const std::vector<std::vector<std::u32string>>& sentences,
                            const ClusterSettings& settings);

}  // namespace velatro::nlp
