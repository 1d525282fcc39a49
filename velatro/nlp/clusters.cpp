#include "velatro/nlp/clusters.hpp"

#include <map>

namespace velatro::nlp {

namespace {

constexpr std::uint64_t MAX_WORDS = 1u << 24;

}  // namespace

WordClusters::WordClusters(const std::vector<std::pair<std::uint64_t, std::uint16_t>>& paths) {
  std::map<std::uint64_t, std::uint16_t> sorted(paths.begin(), paths.end());
  std::vector<std::uint64_t> keys;
  std::vector<std::uint16_t> values;
  for (const auto& [k, v] : sorted) {
    keys.push_back(k);
    values.push_back(v);
  }
  for (std::size_t i : index_.build(keys)) paths_.push_back(values[i]);
}

void WordClusters::fill(Doc& doc) const {
  // Without clusters, the features that read them stay silent.
  if (index_.size() == 0) {
    doc.clusters.clear();
    return;
  }
  doc.clusters.resize(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) doc.clusters[i] = path(doc.lex[i].norm);
}

void WordClusters::write(ByteWriter& out) const {
  index_.write(out);
  out.put_array(std::span<const std::uint16_t>(paths_));
}

void WordClusters::read(ByteReader& in) {
  index_.read(in);
  paths_ = in.get_array<std::uint16_t>(MAX_WORDS);
  if (paths_.size() != index_.size()) ByteReader::fail();
}

}  // namespace velatro::nlp
