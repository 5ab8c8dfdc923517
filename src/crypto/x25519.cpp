/*
 * Wraps OpenSSL's raw-key interface for X25519: one function draws a secret and computes its
 * public key, the other combines an own secret with a peer's public key. Both load the secret
 * through the same helper, and the OpenSSL objects sit in smart pointers that free them on every
 * return path. A refusal by the random source or the library comes back as an Internal AppError.
 */
#include "crypto/x25519.hpp"

#include <memory>

#include <openssl/evp.h>

#include "platform/codec/random.hpp"

namespace qm::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// OpenSSL keeps its copy of a raw private key in memory that it cleanses when the key is freed.
PkeyPtr private_key(const Key& secret) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), Key::kSize));
}

}  // namespace

AppResult<X25519KeyPair> generate_x25519_keypair() {
  X25519KeyPair pair;
  if (!codec::try_random_bytes(pair.secret.span())) {
    return std::unexpected(AppError::internal("X25519 key generation failed: random source"));
  }
  PkeyPtr pkey = private_key(pair.secret);
  // len goes in as the buffer's capacity and comes back as the number of bytes written, so it is
  // checked along with the return code.
  std::size_t len = Key::kSize;
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pair.public_key.data(), &len) != 1 || len != Key::kSize) {
    return std::unexpected(AppError::internal("X25519 key generation failed"));
  }
  return pair;
}

AppResult<Key> x25519_shared_secret(const Key& own_secret, const Key& peer_public) {
  PkeyPtr own = private_key(own_secret);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), Key::kSize));
  if (!own || !peer) return std::unexpected(AppError::internal("corrupt X25519 key material"));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  // The order is fixed: the context must be initialised for derivation before it takes the peer
  // key, and must have both before EVP_PKEY_derive runs.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::unexpected(AppError::internal("corrupt X25519 public key"));
  }
  Key shared;
  std::size_t len = Key::kSize;
  // The derivation refuses an all-zero result, which only a small-order public key can produce.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != Key::kSize) {
    return std::unexpected(AppError::internal("corrupt X25519 public key (key agreement refused)"));
  }
  return shared;
}

}  // namespace qm::crypto
