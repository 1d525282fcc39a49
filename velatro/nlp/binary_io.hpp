// Little-endian binary writing and bounds-checked reading for model files.
// Every read checks the remaining length, so a truncated or damaged file
// raises ModelFileError instead of reading past the buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace velatro::nlp {

// Asks the system to back the memory of a large table with huge pages when
// it can, before the table is first written: a model's tables take tens of
// megabytes, and faulting them in 4 KiB at a time costs more than filling
// them. Only advice; nothing changes where it is not followed.
inline void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  if (bytes < 2 * HUGE_PAGE) return;
  const auto from = (reinterpret_cast<std::uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(HUGE_PAGE - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

static_assert(std::endian::native == std::endian::little,
              "model files store little-endian numbers; add byte swapping for this platform");

// A model file that cannot be read: damaged, truncated, or made for another
// version of the engine. The message is the Italian text shown to users.
class ModelFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read-only array of trivially copyable values: one of its own, or a view
// of the bytes of a model file that stays loaded while any view of it lives.
// The bytes need not be aligned for T: values are read by copy.
template <class T>
class PackedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PackedArray() = default;
  explicit PackedArray(std::vector<T> values) {
    auto owned = std::make_shared<const std::vector<T>>(std::move(values));
    bytes_ = reinterpret_cast<const char*>(owned->data());
    size_ = owned->size();
    owner_ = std::move(owned);
  }
  // `count` values at `bytes`, kept readable by `owner`.
  PackedArray(std::shared_ptr<const void> owner, const char* bytes, std::size_t count)
      : owner_(std::move(owner)), bytes_(bytes), size_(count) {}
  PackedArray(const PackedArray&) = default;
  PackedArray& operator=(const PackedArray&) = default;
  // A moved-from array is empty, as a moved-from vector is.
  PackedArray(PackedArray&& other) noexcept
      : owner_(std::move(other.owner_)), bytes_(std::exchange(other.bytes_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  PackedArray& operator=(PackedArray&& other) noexcept {
    owner_ = std::move(other.owner_);
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T operator[](std::size_t i) const noexcept {
    T value;
    std::memcpy(&value, bytes_ + i * sizeof(T), sizeof(T));
    return value;
  }
  T front() const noexcept { return (*this)[0]; }
  T back() const noexcept { return (*this)[size_ - 1]; }
  const char* address(std::size_t i) const noexcept { return bytes_ + i * sizeof(T); }
  std::span<const char> bytes() const noexcept { return {bytes_, size_ * sizeof(T)}; }

 private:
  std::shared_ptr<const void> owner_;
  const char* bytes_ = nullptr;
  std::size_t size_ = 0;
};

class ByteWriter {
 public:
  template <class T>
  void put(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const char*>(&value);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
  }
  template <class T>
  void put_array(std::span<const T> values) {
    static_assert(std::is_trivially_copyable_v<T>);
    put<std::uint64_t>(values.size());
    const auto* p = reinterpret_cast<const char*>(values.data());
    bytes_.insert(bytes_.end(), p, p + values.size_bytes());
  }
  template <class T>
  void put_array(const PackedArray<T>& values) {
    put<std::uint64_t>(values.size());
    const auto bytes = values.bytes();
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void put_string(std::string_view s) { put_array(std::span<const char>(s.data(), s.size())); }
  const std::vector<char>& bytes() const noexcept { return bytes_; }
  std::vector<char>& bytes() noexcept { return bytes_; }

 private:
  std::vector<char> bytes_;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const char> bytes) : bytes_(bytes) {}
  // Arrays read with get_packed() are views of `bytes`, which `owner` keeps.
  ByteReader(std::span<const char> bytes, std::shared_ptr<const void> owner)
      : bytes_(bytes), owner_(std::move(owner)) {}

  template <class T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    need(sizeof(T));
    T value;
    std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  template <class T>
  std::vector<T> get_array(std::uint64_t max_count) {
    const auto count = get<std::uint64_t>();
    if (count > max_count || count > remaining() / sizeof(T)) fail();
    // Built from the bytes in one pass: no clearing first.
    std::vector<T> values;
    values.reserve(static_cast<std::size_t>(count));
    advise_huge_pages(values.data(), count * sizeof(T));
    const char* p = bytes_.data() + pos_;
    for (std::uint64_t i = 0; i < count; ++i, p += sizeof(T)) {
      T v;
      std::memcpy(&v, p, sizeof(T));
      values.push_back(v);
    }
    pos_ += count * sizeof(T);
    return values;
  }
  // An array as get_array() reads it; a view of the bytes, without a copy,
  // when the reader has their owner.
  template <class T>
  PackedArray<T> get_packed(std::uint64_t max_count) {
    if (!owner_) return PackedArray<T>(get_array<T>(max_count));
    const auto count = get<std::uint64_t>();
    if (count > max_count || count > remaining() / sizeof(T)) fail();
    PackedArray<T> values(owner_, bytes_.data() + pos_, static_cast<std::size_t>(count));
    pos_ += count * sizeof(T);
    return values;
  }
  std::string get_string(std::uint64_t max_size) {
    auto v = get_array<char>(max_size);
    return std::string(v.begin(), v.end());
  }
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  [[noreturn]] static void fail() {
    throw ModelFileError("file del modello danneggiato: dati troncati o incoerenti");
  }

 private:
  void need(std::size_t n) const {
    if (remaining() < n) fail();
  }
  std::span<const char> bytes_;
  std::size_t pos_ = 0;
  std::shared_ptr<const void> owner_;
};

}  // namespace velatro::nlp
