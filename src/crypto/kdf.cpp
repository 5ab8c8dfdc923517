#include "crypto/kdf.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif
#if defined(MAP_ANONYMOUS)
#define QM_KDF_MAPS_MEMORY 1
#else
#define QM_KDF_MAPS_MEMORY 0
#endif

namespace qm::crypto {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The derivation's working memory (kArgon2MemoryKib, 19 MiB) comes from a mapping of its own and is
// unmapped when the derivation ends, so it goes back to the system at once. Through malloc it would
// stay with the allocator: glibc raises its mmap threshold after the first such block is freed and
// then serves later ones from the deriving thread's arena, which keeps the pages, so resident memory
// grew with every thread that had ever derived a key. libargon2 wipes the blocks
// (clear_internal_memory) before it hands them to free_working_memory. Without mmap, malloc/free.
#if QM_KDF_MAPS_MEMORY
// A fresh mapping has to be faulted in, which a fault per 4 KiB page made several times slower than
// the derivation's own work when derivations ran side by side. So the mapping starts on a boundary
// of kHugePageBytes, is advised to be backed by transparent huge pages and is populated for writing
// in one call: a few page allocations per derivation. Both are advice; where the system refuses
// them the pages fault in as they are first written, with the same result.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::size_t mapped_bytes(std::size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

int allocate_working_memory(std::uint8_t** memory, std::size_t bytes) {
  const std::size_t size = mapped_bytes(bytes);
  // One huge page more than needed, so that a boundary lies inside; what lies outside is unmapped.
  void* raw = mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    *memory = nullptr;  // libargon2 looks only at *memory: null is its allocation error
    return ARGON2_MEMORY_ALLOCATION_ERROR;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = start + size + kHugePageBytes;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  void* block = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
  madvise(block, size, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
  madvise(block, size, MADV_POPULATE_WRITE);
#endif
  *memory = static_cast<std::uint8_t*>(block);
  return ARGON2_OK;
}

void free_working_memory(std::uint8_t* memory, std::size_t bytes) {
  munmap(memory, mapped_bytes(bytes));
}
#else
int allocate_working_memory(std::uint8_t** memory, std::size_t bytes) {
  *memory = static_cast<std::uint8_t*>(std::malloc(bytes));
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void free_working_memory(std::uint8_t* memory, std::size_t) {
  std::free(memory);
}
#endif

}  // namespace

std::expected<Key, KdfError> derive_key(std::span<const std::uint8_t> label, std::span<const std::uint8_t> secret,
                                        std::span<const std::uint8_t> salt) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (label.size() > kMax || secret.size() > kMax - label.size() || salt.size() > kMax) {
    return std::unexpected(KdfError{});
  }
  // P = label || secret, in a buffer that is zeroed when it goes out of scope.
  SecureBytes input(std::vector<std::uint8_t>(label.size() + secret.size()));
  std::copy(label.begin(), label.end(), input.bytes().begin());
  std::copy(secret.begin(), secret.end(), input.bytes().begin() + static_cast<std::ptrdiff_t>(label.size()));

  Key out;
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(Key::kSize);
  ctx.pwd = input.bytes().data();
  ctx.pwdlen = static_cast<std::uint32_t>(input.size());
  // Argon2 wants a mutable salt pointer but only reads it.
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = nullptr;
  ctx.secretlen = 0;
  ctx.ad = nullptr;
  ctx.adlen = 0;
  ctx.t_cost = kArgon2Passes;
  ctx.m_cost = kArgon2MemoryKib;
  ctx.lanes = kArgon2Lanes;
  ctx.threads = kArgon2Lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = allocate_working_memory;
  ctx.free_cbk = free_working_memory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) return std::unexpected(KdfError{});
  return out;
}

std::expected<Key, KdfError> derive_password_hash(std::string_view password, std::span<const std::uint8_t> salt) {
  return derive_key(bytes_of(PASSWORD_HASH_LABEL), bytes_of(password), salt);
}

std::expected<Key, KdfError> derive_user_key(std::string_view password, std::span<const std::uint8_t> salt) {
  return derive_key(bytes_of(USER_KEY_LABEL), bytes_of(password), salt);
}

bool verify_password_hash(std::string_view password, std::span<const std::uint8_t> salt,
                          std::span<const std::uint8_t> stored_hash) {
  // The derivation runs first in every case, so a malformed stored hash costs the same time.
  const auto derived = derive_password_hash(password, salt);
  if (stored_hash.size() != Key::kSize || !derived) return false;
  return CRYPTO_memcmp(derived->data(), stored_hash.data(), Key::kSize) == 0;
}

}  // namespace qm::crypto
