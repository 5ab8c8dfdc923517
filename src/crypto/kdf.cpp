#include "crypto/kdf.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <limits>

namespace qm::crypto {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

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
  ctx.allocate_cbk = nullptr;
  ctx.free_cbk = nullptr;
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
