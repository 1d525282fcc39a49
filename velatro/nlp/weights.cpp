#include "velatro/nlp/weights.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numeric>

#include "velatro/nlp/hashing.hpp"

namespace velatro::nlp {

namespace {
constexpr std::uint64_t MAX_KEYS = 1u << 28;
constexpr std::uint64_t MAX_ENTRIES = 1u << 30;

bool is_sorted(const PackedArray<std::uint32_t>& values) {
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i] < values[i - 1]) return false;
  return true;
}
}  // namespace

std::vector<std::size_t> KeyIndex::build(const std::vector<std::uint64_t>& keys) {
  const std::size_t n = keys.size();
  const unsigned bits = std::max(1u, static_cast<unsigned>(std::bit_width(n)));
  mask_ = (std::uint64_t{1} << bits) - 1;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto ba = keys[a] & mask_, bb = keys[b] & mask_;
    return ba != bb ? ba < bb : keys[a] < keys[b];
  });
  std::vector<std::uint32_t> buckets(mask_ + 2, 0);
  std::vector<std::uint32_t> checks(n);
  for (std::size_t i = 0; i < n; ++i) {
    checks[i] = static_cast<std::uint32_t>(keys[order[i]] >> 32);
    ++buckets[(keys[order[i]] & mask_) + 1];
  }
  for (std::size_t b = 1; b < buckets.size(); ++b) buckets[b] += buckets[b - 1];
  buckets_ = PackedArray<std::uint32_t>(std::move(buckets));
  checks_ = PackedArray<std::uint32_t>(std::move(checks));
  return order;
}

void KeyIndex::write(ByteWriter& out) const {
  out.put<std::uint64_t>(mask_);
  out.put_array(buckets_);
  out.put_array(checks_);
}

void KeyIndex::read(ByteReader& in) {
  mask_ = in.get<std::uint64_t>();
  if (mask_ == 0 || mask_ >= MAX_KEYS * 2 || (mask_ & (mask_ + 1)) != 0) ByteReader::fail();
  buckets_ = in.get_packed<std::uint32_t>(mask_ + 2);
  checks_ = in.get_packed<std::uint32_t>(MAX_KEYS);
  if (buckets_.size() != mask_ + 2 || buckets_.front() != 0 || buckets_.back() != checks_.size() ||
      !is_sorted(buckets_))
    ByteReader::fail();
}

WeightTable::WeightTable(std::size_t classes, const std::vector<std::pair<std::uint64_t, Row>>& rows)
    : classes_(static_cast<std::uint32_t>(classes)) {
  float max_abs = 0.0f;
  for (const auto& [key, row] : rows)
    for (const auto& [cls, w] : row) max_abs = std::max(max_abs, std::fabs(w));
  scale_ = max_abs > 0.0f ? max_abs / 32767.0f : 1.0f;

  std::vector<std::uint64_t> keys;
  std::vector<std::vector<Entry>> quantised;
  for (const auto& [key, row] : rows) {
    std::vector<Entry> q;
    for (const auto& [cls, w] : row) {
      const long v = std::lround(w / scale_);
      if (v != 0 && cls < classes) q.push_back({cls, static_cast<std::int16_t>(std::clamp(v, -32767L, 32767L))});
    }
    if (q.empty()) continue;
    std::sort(q.begin(), q.end(), [](const Entry& a, const Entry& b) { return a.cls < b.cls; });
    keys.push_back(key);
    quantised.push_back(std::move(q));
  }
  const auto order = index_.build(keys);
  std::vector<std::uint32_t> starts{0};
  std::vector<Entry> entries;
  for (std::size_t i : order) {
    entries.insert(entries.end(), quantised[i].begin(), quantised[i].end());
    starts.push_back(static_cast<std::uint32_t>(entries.size()));
  }
  rows_ = PackedArray<std::uint32_t>(std::move(starts));
  entries_ = PackedArray<Entry>(std::move(entries));
  slots_ = std::make_shared<Slots>();
}

const WeightTable::Slots* WeightTable::slots(std::size_t keys) const {
  Slots& slots = *slots_;
  if (!slots.ready.load(std::memory_order_acquire)) {
    // Building costs about as much as looking up every key of the table
    // once: the index serves until it has been asked for that many.
    if (slots.asked.fetch_add(keys, std::memory_order_relaxed) + keys < index_.size()) return nullptr;
    const std::lock_guard lock(slots.building);
    if (!slots.ready.load(std::memory_order_relaxed)) {
      build_slots(slots);
      slots.ready.store(true, std::memory_order_release);
    }
  }
  return &slots;
}

void WeightTable::score_by_index(std::span<const std::uint64_t> keys, std::span<float> scores) const {
  for (const std::uint64_t key : keys) {
    const auto i = index_.find(key);
    if (!i) continue;
    for (std::size_t j = rows_[*i], end = rows_[*i + 1]; j < end; ++j) {
      const Entry e = entries_[j];
      scores[e.cls] += static_cast<float>(e.weight) * scale_;
    }
  }
}

void WeightTable::build_slots(Slots& out) const {
  if (index_.size() == 0) return;
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(index_.size() * 2, 2));
  out.mask = capacity - 1;
  out.table.reserve(capacity);
  advise_huge_pages(out.table.data(), capacity * sizeof(Slot));
  out.table.assign(capacity, Slot{0, 0, 0, 0});
  // Keys are placed in the order of the index, a chunk at a time: the home
  // slots of a chunk are prefetched first, so that their cache misses overlap.
  constexpr std::size_t CHUNK = 32;
  struct Pending {
    std::size_t home;
    Slot slot;
  };
  std::array<Pending, CHUNK> pending;
  std::size_t waiting = 0;
  const auto place = [&] {
    for (std::size_t k = 0; k < waiting; ++k) {
      std::size_t s = pending[k].home;
      while (out.table[s].count != 0) s = (s + 1) & out.mask;
      out.table[s] = pending[k].slot;
    }
    waiting = 0;
  };
  index_.for_each([&](std::uint64_t bucket, std::uint32_t check, std::uint32_t i) {
    const std::size_t home = static_cast<std::size_t>(mix64(bucket ^ (std::uint64_t{check} << 32))) & out.mask;
    __builtin_prefetch(&out.table[home], 1);
    pending[waiting++] = {home, {check, static_cast<std::uint32_t>(bucket), rows_[i], rows_[i + 1] - rows_[i]}};
    if (waiting == CHUNK) place();
  });
  place();
}

void WeightTable::score(std::span<const std::uint64_t> keys, std::span<float> scores) const {
  if (index_.size() == 0) return;
  const Slots* table = this->slots(keys.size());
  if (table == nullptr) return score_by_index(keys, scores);
  const std::vector<Slot>& slots = table->table;
  const std::uint64_t slot_mask = table->mask;
  // Scoring is bound by cache misses on a table of several megabytes: find
  // every key's slot and prefetch it first, then the weights of the slots
  // found, then add, so that the misses overlap instead of queueing.
  constexpr std::size_t CHUNK = 64;
  const std::uint64_t index_mask = index_.mask();
  std::array<std::size_t, CHUNK> start;
  std::array<const Slot*, CHUNK> found;
  for (std::size_t base = 0; base < keys.size(); base += CHUNK) {
    const std::size_t n = std::min(CHUNK, keys.size() - base);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t key = keys[base + k];
      start[k] = static_cast<std::size_t>(mix64((key & index_mask) ^ (key >> 32 << 32))) & slot_mask;
      __builtin_prefetch(&slots[start[k]]);
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t key = keys[base + k];
      const auto bucket = static_cast<std::uint32_t>(key & index_mask);
      const auto check = static_cast<std::uint32_t>(key >> 32);
      found[k] = nullptr;
      for (std::size_t s = start[k];; s = (s + 1) & slot_mask) {
        const Slot& slot = slots[s];
        if (slot.count == 0) break;
        if (slot.check == check && slot.bucket == bucket) {
          found[k] = &slot;
          __builtin_prefetch(entries_.address(slot.first));
          break;
        }
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (found[k] == nullptr) continue;
      for (std::size_t j = found[k]->first, end = j + found[k]->count; j < end; ++j) {
        const Entry e = entries_[j];
        scores[e.cls] += static_cast<float>(e.weight) * scale_;
      }
    }
  }
}

void WeightTable::write(ByteWriter& out) const {
  out.put<std::uint32_t>(classes_);
  out.put<float>(scale_);
  index_.write(out);
  out.put_array(rows_);
  out.put_array(entries_);
}

void WeightTable::read(ByteReader& in) {
  classes_ = in.get<std::uint32_t>();
  scale_ = in.get<float>();
  if (classes_ == 0 || classes_ > 4096 || !std::isfinite(scale_) || scale_ <= 0.0f) ByteReader::fail();
  index_.read(in);
  rows_ = in.get_packed<std::uint32_t>(MAX_KEYS + 1);
  entries_ = in.get_packed<Entry>(MAX_ENTRIES);
  if (rows_.size() != index_.size() + 1 || rows_.front() != 0 || rows_.back() != entries_.size() || !is_sorted(rows_))
    ByteReader::fail();
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].cls >= classes_) ByteReader::fail();
  slots_ = std::make_shared<Slots>();
}

}  // namespace velatro::nlp
