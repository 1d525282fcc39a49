// Averaged perceptron weights as inference reads them: a compact hashed
// table from feature key to the few classes that key has a weight for.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "velatro/nlp/binary_io.hpp"

namespace velatro::nlp {

// Anything that turns feature keys into class scores: the loaded weights, or
// the weights being trained.
class Scorer {
 public:
  virtual ~Scorer() = default;
  virtual std::size_t classes() const noexcept = 0;
  // Adds the weight of every key to `scores` (one slot per class).
  virtual void score(std::span<const std::uint64_t> keys, std::span<float> scores) const = 0;
};

// An immutable set of 64-bit keys laid out for fast look-up: keys are grouped
// by their low bits into buckets and only their high 32 bits are stored
// (a false match needs 64 equal bits of hash, which is negligible).
class KeyIndex {
 public:
  // `keys` must be unique; returns the order in which the values of these
  // keys must be stored (position i holds the value of keys[order[i]]).
  std::vector<std::size_t> build(const std::vector<std::uint64_t>& keys);
  std::optional<std::uint32_t> find(std::uint64_t key) const noexcept {
    const std::uint64_t b = key & mask_;
    const std::uint32_t check = static_cast<std::uint32_t>(key >> 32);
    for (std::uint32_t i = buckets_[b], e = buckets_[b + 1]; i < e; ++i)
      if (checks_[i] == check) return i;
    return std::nullopt;
  }
  std::size_t size() const noexcept { return checks_.size(); }
  std::uint64_t mask() const noexcept { return mask_; }
  // Calls f(bucket, check, position) for every stored key.
  template <class F>
  void for_each(F&& f) const {
    for (std::uint64_t b = 0; b + 1 < buckets_.size(); ++b)
      for (std::uint32_t i = buckets_[b]; i < buckets_[b + 1]; ++i) f(b, checks_[i], i);
  }
  void write(ByteWriter& out) const;
  void read(ByteReader& in);

 private:
  std::uint64_t mask_ = 0;
  PackedArray<std::uint32_t> buckets_{std::vector<std::uint32_t>{0, 0}};  // first key of each bucket, plus the end
  PackedArray<std::uint32_t> checks_;
};

class WeightTable final : public Scorer {
 public:
  struct Entry {
    std::uint16_t cls;
    std::int16_t weight;  // times scale
  };
  using Row = std::vector<std::pair<std::uint16_t, float>>;

  WeightTable() = default;
  // Quantises the weights to 16 bits; zero weights are dropped.
  WeightTable(std::size_t classes, const std::vector<std::pair<std::uint64_t, Row>>& rows);

  std::size_t classes() const noexcept override { return classes_; }
  void score(std::span<const std::uint64_t> keys, std::span<float> scores) const override;
  std::size_t features() const noexcept { return index_.size(); }
  std::size_t weights() const noexcept { return entries_.size(); }

  void write(ByteWriter& out) const;
  void read(ByteReader& in);

 private:
  // The look-up table that scoring uses once a table has been asked for as
  // many keys as it holds (before that, keys are looked up in the stored
  // index, and a part of the model that a run hardly uses costs nothing to
  // load): open addressing, one slot (16 bytes, one cache line) per probe
  // holding everything needed to reach a key's weights. Built once under its
  // lock; copies of the table share it.
  struct Slot {
    std::uint32_t check;
    std::uint32_t bucket;
    std::uint32_t first;
    std::uint32_t count;  // 0 for an empty slot
  };
  struct Slots {
    std::atomic<std::uint64_t> asked{0};  // keys looked up in the index so far
    std::atomic<bool> ready{false};
    std::mutex building;
    std::vector<Slot> table;
    std::uint64_t mask = 0;
  };
  // The built table, or null while the index still serves `keys` more.
  const Slots* slots(std::size_t keys) const;
  void build_slots(Slots& out) const;
  void score_by_index(std::span<const std::uint64_t> keys, std::span<float> scores) const;

  std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
  std::uint32_t classes_ = 0;
  float scale_ = 1.0f;
  KeyIndex index_;
  PackedArray<std::uint32_t> rows_{std::vector<std::uint32_t>{0}};  // first entry of each key, plus the end
  PackedArray<Entry> entries_;
};

}  // namespace velatro::nlp
