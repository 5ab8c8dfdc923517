#pragma once
// X25519 key agreement (RFC 7748). Secrets are stored exactly as drawn from the random source; the
// clamping is applied when the scalar is used. Stateless; safe from any thread.
#include "error/app_error.hpp"
#include "platform/core/secure.hpp"

namespace qm::crypto {

struct X25519KeyPair {
  Key public_key;  // the u-coordinate of secret * 9
  Key secret;      // 32 random bytes, unclamped
};

// A fresh key pair from the secure random source. Internal ("X25519 key generation failed") only
// when the library fails; temporary copies of the secret are zeroed.
AppResult<X25519KeyPair> generate_x25519_keypair();

// The raw 32-byte X25519(own_secret, peer_public): not hashed, used directly as an AES-256 key.
// The library refuses an all-zero result, which only a small-order (tampered) public key produces:
// that, or any other library refusal, is Internal with a detail beginning with "corrupt".
// Internal copies of the secret and of the shared secret are zeroed.
AppResult<Key> x25519_shared_secret(const Key& own_secret, const Key& peer_public);

}  // namespace qm::crypto
