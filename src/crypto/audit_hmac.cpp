#include "crypto/audit_hmac.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <span>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/codec/hex.hpp"

namespace qm::crypto {
namespace {

[[noreturn]] void library_failed(const char* what) {
  // Only an allocation failure inside OpenSSL gets here. A row with a wrong HMAC must not be written.
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// SHA-256 fetched from the default provider once per process: EVP_sha256() names the digest
// without an implementation, so each use looked it up again in the provider store, under a lock
// that every writer took. Shared by all threads, which OpenSSL allows for fetched algorithms, and
// kept until exit; should the fetch fail, the named digest does the same work the slow way.
const EVP_MD* sha256_md() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 over the concatenation of `parts` into `out` (32 bytes).
bool sha256_of(EVP_MD_CTX* ctx, std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) {
  if (EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) return false;
  for (auto part : parts)
    if (EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) return false;
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == Key::kSize;
}

// The HMAC block of SHA-256; the 32-byte key is zero-padded to it (RFC 2104).
constexpr std::size_t kShaBlock = 64;

}  // namespace

Key derive_audit_key(const Key& master_key) {
  std::array<std::uint8_t, AUDIT_HMAC_LABEL.size() + Key::kSize> input{};
  std::copy(AUDIT_HMAC_LABEL.begin(), AUDIT_HMAC_LABEL.end(), input.begin());
  std::copy(master_key.span().begin(), master_key.span().end(), input.begin() + AUDIT_HMAC_LABEL.size());
  Key out;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ok = ctx && sha256_of(ctx.get(), {input}, out.data());
  secure_zero(input.data(), input.size());
  if (!ok) library_failed("SHA-256");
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

// HMAC-SHA-256 (RFC 2104) written out over the fetched digest: OpenSSL's one-shot HMAC() fetches
// the MAC and its digest again on every call.
std::string audit_hmac(const Key& master_key, std::string_view message) {
  const Key audit_key = derive_audit_key(master_key);
  std::array<std::uint8_t, kShaBlock> pad{};
  std::array<std::uint8_t, Key::kSize> inner{};
  std::array<std::uint8_t, Key::kSize> mac{};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx != nullptr;
  if (ok) {
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = (i < Key::kSize ? audit_key.data()[i] : 0) ^ 0x36;
    const auto* text = reinterpret_cast<const std::uint8_t*>(message.data());
    ok = sha256_of(ctx.get(), {pad, std::span<const std::uint8_t>(text, message.size())}, inner.data());
  }
  if (ok) {
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    ok = sha256_of(ctx.get(), {pad, inner}, mac.data());
  }
  secure_zero(pad.data(), pad.size());
  secure_zero(inner.data(), inner.size());
  if (!ok) library_failed("HMAC-SHA-256");
  return codec::hex_encode(std::span<const std::uint8_t>(mac.data(), mac.size()));
}

bool verify_audit_hmac(const Key& master_key, std::string_view message, std::string_view stored_hmac) {
  const std::string computed = audit_hmac(master_key, message);
  if (computed.size() != stored_hmac.size()) return false;
  return CRYPTO_memcmp(computed.data(), stored_hmac.data(), computed.size()) == 0;
}

}  // namespace qm::crypto
