// Word clusters: words that occur in similar company share a cluster, so a
// feature learnt for "Milano" also fires for "Brescia", and a word the
// annotated corpora never showed still brings what its neighbours in the
// cluster taught. The clusters form a tree (a cluster splits into smaller
// ones level by level); features read a word's path at several depths.
// Learnt from unlabelled text at training time (train/clusters.hpp);
// immutable after load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velatro/nlp/doc.hpp"
#include "velatro/nlp/weights.hpp"

namespace velatro::nlp {

class WordClusters {
 public:
  static constexpr int LEVELS = 4;
  static constexpr int BITS = 3;  // per level: up to 8 branches
  // Path of a word: bit 15 set for a known word, then LEVELS digits of BITS
  // bits, most significant first. 0 for an unknown word.
  static constexpr std::uint16_t KNOWN = 0x8000;

  WordClusters() { index_.build({}); }
  // Paths by normal-form hash (Lexeme::norm).
  explicit WordClusters(const std::vector<std::pair<std::uint64_t, std::uint16_t>>& paths);

  std::uint16_t path(std::uint64_t norm) const noexcept {
    const auto slot = index_.find(norm);
    return slot ? paths_[*slot] : 0;
  }
  // The path cut to its first `levels` digits (0 for an unknown word).
  static std::uint16_t prefix(std::uint16_t path, int levels) noexcept {
    if (path == 0) return 0;
    return static_cast<std::uint16_t>(KNOWN | ((path & ~KNOWN) >> (BITS * (LEVELS - levels))) |
                                      (levels << 12));
  }
  // Sets doc.clusters: the path of every token (none without clusters).
  void fill(Doc& doc) const;

  std::size_t size() const noexcept { return index_.size(); }
  void write(ByteWriter& out) const;
  void read(ByteReader& in);

 private:
  KeyIndex index_;
  std::vector<std::uint16_t> paths_;
};

}  // namespace velatro::nlp
