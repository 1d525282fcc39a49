// The averaged perceptron as training uses it: current weights for
// prediction, plus the running totals and time stamps that give the averaged
// weights at the end. Only training code uses this class; a trained model
// keeps the averaged weights alone (WeightTable).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velatro/nlp/weights.hpp"

namespace velatro::nlp {

class AveragedPerceptron final : public Scorer {
 public:
  explicit AveragedPerceptron(std::size_t classes);

  std::size_t classes() const noexcept override { return classes_; }
  void score(std::span<const std::uint64_t> keys, std::span<float> scores) const override;

  // Counts one training instance (the averaging clock).
  void tick() noexcept { ++now_; }
  // Moves the weights of `keys` towards `truth` and away from `guess`.
  void update(std::span<const std::uint64_t> keys, int truth, int guess);
  // Adds `delta` to the weights of `keys` for class `cls`.
  void adjust(std::span<const std::uint64_t> keys, int cls, float delta);

  // Averaged weights of the features updated at least `min_updates` times.
  WeightTable averaged(std::uint32_t min_updates = 1) const;
  std::size_t features() const noexcept { return features_.size(); }

 private:
  static constexpr std::uint32_t NIL = 0xFFFFFFFFu;
  struct Feature {
    std::uint64_t key;
    std::uint32_t head;     // first entry, NIL when none
    std::uint32_t updates;
  };
  struct Entry {
    float weight;
    std::uint16_t cls;
    std::uint32_t next;
    double total;           // weight summed over time up to `stamp`
    std::uint64_t stamp;
  };

  std::uint32_t find(std::uint64_t key) const noexcept;  // feature index or NIL
  std::uint32_t find_or_add(std::uint64_t key);
  void grow();
  void add(std::uint32_t feature, int cls, float delta);

  std::size_t classes_;
  std::uint64_t now_ = 0;
  std::vector<std::uint32_t> slots_;  // open addressing: feature index + 1, 0 empty
  std::vector<Feature> features_;
  std::vector<Entry> entries_;
};

}  // namespace velatro::nlp
