/*
 * Holds sparse weights per feature and class during training and averages them over time at the
 * end. An open-addressing table maps a key to a feature, whose weights form a linked list with one
 * entry per class touched. update and adjust go through add, which brings the running total up to
 * date before changing a weight; averaged then builds the WeightTable. Time passes only through
 * tick, so training must call it for every instance.
 */
#include "velatro/nlp/train/perceptron.hpp"

#include <algorithm>

#include "velatro/nlp/hashing.hpp"

namespace velatro::nlp {

// The size must be a power of two, because probing masks the hash; grow keeps it so by doubling.
AveragedPerceptron::AveragedPerceptron(std::size_t classes) : classes_(classes), slots_(1u << 16, 0) {}

std::uint32_t AveragedPerceptron::find(std::uint64_t key) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  // The probe ends because find_or_add keeps at least half of the slots empty.
  for (std::size_t h = mix64(key) & mask;; h = (h + 1) & mask) {
    const std::uint32_t s = slots_[h];
    if (s == 0) return NIL;
    if (features_[s - 1].key == key) return s - 1;
  }
}

void AveragedPerceptron::grow() {
  std::vector<std::uint32_t> slots(slots_.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (std::uint32_t f = 0; f < features_.size(); ++f) {
    std::size_t h = mix64(features_[f].key) & mask;
    while (slots[h] != 0) h = (h + 1) & mask;
    slots[h] = f + 1;
  }
  slots_.swap(slots);
}

std::uint32_t AveragedPerceptron::find_or_add(std::uint64_t key) {
  // Grows before the table would be more than half full: with 65536 slots, on adding feature
  // 32769.
  if ((features_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t h = mix64(key) & mask;
  for (;; h = (h + 1) & mask) {
    const std::uint32_t s = slots_[h];
    if (s == 0) break;
    if (features_[s - 1].key == key) return s - 1;
  }
  features_.push_back({key, NIL, 0});
  slots_[h] = static_cast<std::uint32_t>(features_.size());
  return static_cast<std::uint32_t>(features_.size() - 1);
}

void AveragedPerceptron::score(std::span<const std::uint64_t> keys, std::span<float> scores) const {
  for (const auto key : keys) {
    const auto f = find(key);
    if (f == NIL) continue;
    for (auto e = features_[f].head; e != NIL; e = entries_[e].next) scores[entries_[e].cls] += entries_[e].weight;
  }
}

void AveragedPerceptron::add(std::uint32_t feature, int cls, float delta) {
  std::uint32_t e = features_[feature].head;
  while (e != NIL && entries_[e].cls != cls) e = entries_[e].next;
  if (e == NIL) {
    entries_.push_back({0.0f, static_cast<std::uint16_t>(cls), features_[feature].head, 0.0, now_});
    e = static_cast<std::uint32_t>(entries_.size() - 1);
    features_[feature].head = e;
  }
  Entry& en = entries_[e];
  // The old weight is credited for the ticks it stood before it changes: weight 1 held from tick 3
  // to tick 7 adds 4.
  en.total += static_cast<double>(now_ - en.stamp) * en.weight;
  en.stamp = now_;
  en.weight += delta;
}

void AveragedPerceptron::update(std::span<const std::uint64_t> keys, int truth, int guess) {
  if (truth == guess) return;
  for (const auto key : keys) {
    const auto f = find_or_add(key);
    ++features_[f].updates;
    add(f, truth, 1.0f);
    add(f, guess, -1.0f);
  }
}

void AveragedPerceptron::adjust(std::span<const std::uint64_t> keys, int cls, float delta) {
  for (const auto key : keys) {
    const auto f = find_or_add(key);
    ++features_[f].updates;
    add(f, cls, delta);
  }
}

WeightTable AveragedPerceptron::averaged(std::uint32_t min_updates) const {
  std::vector<std::pair<std::uint64_t, WeightTable::Row>> rows;
  const double now = static_cast<double>(std::max<std::uint64_t>(now_, 1));
  for (const auto& f : features_) {
    if (f.updates < min_updates) continue;
    WeightTable::Row row;
    for (auto e = f.head; e != NIL; e = entries_[e].next) {
      const Entry& en = entries_[e];
      // Adds the time since the last change, which add has not yet credited.
      const double total = en.total + static_cast<double>(now_ - en.stamp) * en.weight;
      const auto avg = static_cast<float>(total / now);
      if (avg != 0.0f) row.emplace_back(en.cls, avg);
    }
    if (!row.empty()) rows.emplace_back(f.key, std::move(row));
  }
  return WeightTable(classes_, rows);
}

}  // namespace velatro::nlp
