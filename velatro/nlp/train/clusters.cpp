#include "velatro/nlp/train/clusters.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_map>

namespace velatro::nlp {

namespace {

using SparseVector = std::vector<std::pair<std::uint32_t, float>>;

float dot(const SparseVector& v, const std::vector<float>& centroid) {
  float s = 0.0f;
  for (const auto& [d, x] : v) s += x * centroid[d];
  return s;
}

void normalise(std::vector<float>& v) {
  double n = 0.0;
  for (float x : v) n += static_cast<double>(x) * x;
  if (n <= 0.0) return;
  const auto inv = static_cast<float>(1.0 / std::sqrt(n));
  for (float& x : v) x *= inv;
}

// Hierarchical spherical k-means over the word vectors.
class Splitter {
 public:
  Splitter(const std::vector<SparseVector>& vectors, std::size_t dims, const ClusterSettings& settings)
      : vectors_(vectors), dims_(dims), settings_(settings), rng_(settings.seed), paths_(vectors.size(), 0) {}

  std::vector<std::uint16_t> run() {
    std::vector<std::uint32_t> all(vectors_.size());
    for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    split(all, 0);
    for (auto& p : paths_) p |= WordClusters::KNOWN;
    return paths_;
  }

 private:
  // `members` are ordered by frequency, most frequent first.
  void split(const std::vector<std::uint32_t>& members, int level) {
    const auto k = static_cast<std::size_t>(settings_.branches);
    if (level >= WordClusters::LEVELS || members.size() < 2 * k) return;
    const int shift = WordClusters::BITS * (WordClusters::LEVELS - 1 - level);
    // Seeds: the most frequent word, then words far from the seeds so far
    // (drawn in proportion to their distance).
    std::vector<std::vector<float>> centroids;
    std::vector<float> nearest(members.size(), 2.0f);
    auto add_seed = [&](std::uint32_t w) {
      std::vector<float> c(dims_, 0.0f);
      for (const auto& [d, x] : vectors_[w]) c[d] = x;
      for (std::size_t m = 0; m < members.size(); ++m)
        nearest[m] = std::min(nearest[m], 1.0f - dot(vectors_[members[m]], c));
      centroids.push_back(std::move(c));
    };
    add_seed(members[0]);
    while (centroids.size() < k) {
      double total = 0.0;
      for (float d : nearest) total += std::max(0.0f, d);
      if (total <= 0.0) break;
      double r = static_cast<double>(rng_() >> 11) * 0x1.0p-53 * total;
      std::size_t pick = members.size() - 1;
      for (std::size_t m = 0; m < members.size(); ++m) {
        r -= std::max(0.0f, nearest[m]);
        if (r < 0.0) {
          pick = m;
          break;
        }
      }
      add_seed(members[pick]);
    }
    std::vector<std::size_t> assignment(members.size(), 0);
    for (int it = 0; it < settings_.iterations; ++it) {
      bool changed = false;
      for (std::size_t m = 0; m < members.size(); ++m) {
        std::size_t best = 0;
        float best_score = -2.0f;
        for (std::size_t c = 0; c < centroids.size(); ++c) {
          const float s = dot(vectors_[members[m]], centroids[c]);
          if (s > best_score) {
            best_score = s;
            best = c;
          }
        }
        changed |= it == 0 || assignment[m] != best;
        assignment[m] = best;
      }
      if (!changed) break;
      std::vector<std::vector<float>> sums(centroids.size(), std::vector<float>(dims_, 0.0f));
      std::vector<std::size_t> sizes(centroids.size(), 0);
      for (std::size_t m = 0; m < members.size(); ++m) {
        ++sizes[assignment[m]];
        for (const auto& [d, x] : vectors_[members[m]]) sums[assignment[m]][d] += x;
      }
      for (std::size_t c = 0; c < centroids.size(); ++c)
        if (sizes[c] > 0) {
          normalise(sums[c]);
          centroids[c] = std::move(sums[c]);
        }
    }
    std::vector<std::vector<std::uint32_t>> children(centroids.size());
    for (std::size_t m = 0; m < members.size(); ++m) {
      paths_[members[m]] |= static_cast<std::uint16_t>(assignment[m] << shift);
      children[assignment[m]].push_back(members[m]);
    }
    for (const auto& child : children) split(child, level + 1);
  }

  const std::vector<SparseVector>& vectors_;
  std::size_t dims_;
  const ClusterSettings& settings_;
  std::mt19937_64 rng_;
  std::vector<std::uint16_t> paths_;
};

}  // namespace

WordClusters learn_clusters(const std::vector<std::vector<std::u32string>>& sentences,
                            const ClusterSettings& settings) {
  // Normal forms of every token, and their counts.
  std::vector<std::vector<std::uint64_t>> norms;
  norms.reserve(sentences.size());
  std::unordered_map<std::uint64_t, std::size_t> counts;
  for (const auto& s : sentences) {
    auto& out = norms.emplace_back();
    out.reserve(s.size());
    for (const auto& w : s) {
      out.push_back(make_lexeme(w).norm);
      ++counts[out.back()];
    }
  }
  std::vector<std::pair<std::uint64_t, std::size_t>> by_count(counts.begin(), counts.end());
  std::sort(by_count.begin(), by_count.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });

  // Words to cluster (frequent enough), and context words (the most frequent).
  std::unordered_map<std::uint64_t, std::uint32_t> word_id, context_id;
  std::vector<std::uint64_t> words;
  for (const auto& [norm, c] : by_count) {
    if (c < settings.min_count) break;
    word_id.emplace(norm, static_cast<std::uint32_t>(words.size()));
    words.push_back(norm);
  }
  for (std::size_t i = 0; i < by_count.size() && i < settings.context_words; ++i)
    context_id.emplace(by_count[i].first, static_cast<std::uint32_t>(i));
  // Dimensions: for each of the offsets -2, -1, +1, +2, the context words
  // plus one slot for the edge of the sentence.
  const std::size_t per_offset = settings.context_words + 1;
  constexpr int OFFSETS[] = {-2, -1, 1, 2};
  const std::size_t dims = per_offset * std::size(OFFSETS);

  std::vector<std::unordered_map<std::uint32_t, float>> cooc(words.size());
  std::vector<double> dim_totals(dims, 0.0), word_totals(words.size(), 0.0);
  double grand = 0.0;
  for (const auto& s : norms) {
    const auto n = static_cast<std::ptrdiff_t>(s.size());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const auto w = word_id.find(s[static_cast<std::size_t>(i)]);
      if (w == word_id.end()) continue;
      for (std::size_t o = 0; o < std::size(OFFSETS); ++o) {
        const std::ptrdiff_t j = i + OFFSETS[o];
        std::size_t slot = settings.context_words;  // edge of the sentence
        if (j >= 0 && j < n) {
          const auto c = context_id.find(s[static_cast<std::size_t>(j)]);
          if (c == context_id.end()) continue;
          slot = c->second;
        }
        const auto d = static_cast<std::uint32_t>(o * per_offset + slot);
        cooc[w->second][d] += 1.0f;
        dim_totals[d] += 1.0;
        word_totals[w->second] += 1.0;
        grand += 1.0;
      }
    }
  }
  // Positive pointwise mutual information, context counts smoothed, each
  // vector of unit length.
  std::vector<double> smoothed(dims);
  double smoothed_total = 0.0;
  for (std::size_t d = 0; d < dims; ++d) smoothed_total += smoothed[d] = std::pow(dim_totals[d], 0.75);
  std::vector<SparseVector> vectors(words.size());
  for (std::size_t w = 0; w < words.size(); ++w) {
    auto& v = vectors[w];
    for (const auto& [d, c] : cooc[w]) {
      const double p_wc = c / grand;
      const double p_w = word_totals[w] / grand;
      const double p_c = smoothed[d] / smoothed_total;
      const double pmi = std::log(p_wc / (p_w * p_c));
      if (pmi > 0.0) v.emplace_back(d, static_cast<float>(pmi));
    }
    std::sort(v.begin(), v.end());
    double n = 0.0;
    for (const auto& [d, x] : v) n += static_cast<double>(x) * x;
    if (n > 0.0)
      for (auto& [d, x] : v) x = static_cast<float>(x / std::sqrt(n));
  }
  cooc.clear();

  Splitter splitter(vectors, dims, settings);
  const auto paths = splitter.run();
  std::vector<std::pair<std::uint64_t, std::uint16_t>> out;
  out.reserve(words.size());
  for (std::size_t w = 0; w < words.size(); ++w) out.emplace_back(words[w], paths[w]);
  return WordClusters(out);
}

}  // namespace velatro::nlp
