#pragma once
// Key material that overwrites itself with zeros before its memory is released.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm {

// Overwrites the bytes with zeros in a way the optimiser may not remove.
void secure_zero(void* data, std::size_t size);

// A fixed-size 32-byte key (master key, vault keys, token keys, user keys, X25519 keys).
class Key {
 public:
  static constexpr std::size_t kSize = 32;

  Key() { bytes_.fill(0); }
  explicit Key(std::span<const std::uint8_t, kSize> b) { std::copy(b.begin(), b.end(), bytes_.begin()); }
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key() { secure_zero(bytes_.data(), bytes_.size()); }

  // False (and `out` unchanged) when the span is not exactly 32 bytes.
  static bool from(std::span<const std::uint8_t> b, Key& out) {
    if (b.size() != kSize) return false;
    std::copy(b.begin(), b.end(), out.bytes_.begin());
    return true;
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kSize; }
  std::span<const std::uint8_t, kSize> span() const { return std::span<const std::uint8_t, kSize>(bytes_); }
  std::span<std::uint8_t, kSize> span() { return std::span<std::uint8_t, kSize>(bytes_); }

  bool operator==(const Key& o) const { return bytes_ == o.bytes_; }

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// A byte buffer (decrypted plaintext, pending shares) zeroed when destroyed or cleared with wipe().
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::vector<std::uint8_t> b) : bytes_(std::move(b)) {}
  SecureBytes(const std::uint8_t* p, std::size_t n) : bytes_(p, p + n) {}
  SecureBytes(const SecureBytes&) = default;
  SecureBytes& operator=(const SecureBytes& o) {
    if (this != &o) {
      wipe();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecureBytes(SecureBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecureBytes& operator=(SecureBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecureBytes() { wipe(); }

  void wipe() {
    secure_zero(bytes_.data(), bytes_.capacity() > 0 ? bytes_.size() : 0);
    bytes_.clear();
  }

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> span() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qm
