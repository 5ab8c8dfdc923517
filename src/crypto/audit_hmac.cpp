#include "crypto/audit_hmac.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/codec/hex.hpp"

namespace qm::crypto {
namespace {

[[noreturn]] void library_failed(const char* what) {
  // Only an allocation failure inside OpenSSL gets here. A row with a wrong HMAC must not be written.
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

}  // namespace

Key derive_audit_key(const Key& master_key) {
  std::array<std::uint8_t, AUDIT_HMAC_LABEL.size() + Key::kSize> input{};
  std::copy(AUDIT_HMAC_LABEL.begin(), AUDIT_HMAC_LABEL.end(), input.begin());
  std::copy(master_key.span().begin(), master_key.span().end(), input.begin() + AUDIT_HMAC_LABEL.size());
  Key out;
  unsigned int len = 0;
  const int ok = EVP_Digest(input.data(), input.size(), out.data(), &len, EVP_sha256(), nullptr);
  secure_zero(input.data(), input.size());
  if (ok != 1 || len != Key::kSize) library_failed("SHA-256");
  return out;
}

std::string audit_canonical_message(std::string_view request_id, std::string_view timestamp,
                                    std::string_view operation, std::optional<std::string_view> vault_id,
                                    std::optional<std::string_view> path, std::string_view actor_type,
                                    std::optional<std::string_view> actor_hash,
                                    std::optional<std::string_view> source_ip, std::int64_t response_code) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", request_id, timestamp, operation, vault_id.value_or(""),
                     path.value_or(""), actor_type, actor_hash.value_or(""), source_ip.value_or(""),
                     response_code);
}

std::string audit_hmac(const Key& master_key, std::string_view message) {
  const Key audit_key = derive_audit_key(master_key);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), audit_key.data(), static_cast<int>(Key::kSize),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len) == nullptr ||
      len != 32) {
    library_failed("HMAC-SHA-256");
  }
  return codec::hex_encode(std::span<const std::uint8_t>(mac.data(), len));
}

bool verify_audit_hmac(const Key& master_key, std::string_view message, std::string_view stored_hmac) {
  const std::string computed = audit_hmac(master_key, message);
  if (computed.size() != stored_hmac.size()) return false;
  return CRYPTO_memcmp(computed.data(), stored_hmac.data(), computed.size()) == 0;
}

}  // namespace qm::crypto
