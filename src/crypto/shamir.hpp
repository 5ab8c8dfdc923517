#pragma once
// Shamir secret sharing over GF(2^8) with the reduction polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D,
// not the AES field), generator 2. A share is the byte x (1 to n) followed by, for each secret byte
// in order, that byte's polynomial evaluated at x. Stateless; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/secure.hpp"

namespace qm::crypto {

// Encrypted under the master key at initialisation and compared after a rebuild. Fixed for the life
// of every instance's data: never change it.
inline constexpr std::string_view UNSEAL_VERIFICATION_PLAINTEXT = "quillmere-unseal-verification-01";
static_assert(UNSEAL_VERIFICATION_PLAINTEXT.size() == 32);

enum class ShamirError {
  BadParameters,   // split: k == 0 or k > n
  RandomFailure,   // split: the secure random source failed
  ShareTooShort,   // combine: a share shorter than 2 bytes
  LengthMismatch,  // combine: a share whose y differs in length from the first share's
  TooFewShares,    // combine: fewer distinct x values than k, or none
};

std::string_view display(ShamirError error);

// Field arithmetic, exposed for tests and for anyone checking shares by hand.
std::uint8_t gf256_mul(std::uint8_t a, std::uint8_t b);  // 0 when either is 0
std::uint8_t gf256_div(std::uint8_t a, std::uint8_t b);  // a / b; 0 when a is 0 or b is 0 (guarded)

// n shares in x order (x = 1..n), each 1 + secret.size() bytes. Every secret byte gets a polynomial
// of degree k - 1 with uniformly random higher coefficients (zero allowed), evaluated by Horner's rule;
// the coefficients are zeroed afterwards. BadParameters when k is 0 or above n.
std::expected<std::vector<SecureBytes>, ShamirError> shamir_split(std::span<const std::uint8_t> secret,
                                                                  std::uint8_t k, std::uint8_t n);

// Lagrange interpolation at x = 0 over every listed share, in list order. Byte 0 of a share is x, the
// rest is y; the first share fixes y's length. Needs at least max(k, 1) distinct x values; shares with
// a repeated x stay in the sum (two identical copies cancel each other out), so a list with duplicates
// gives a wrong secret, which the caller's verification refuses. The result has y's length.
std::expected<SecureBytes, ShamirError> shamir_combine(std::size_t k, std::span<const SecureBytes> shares);

// Each share as standard padded Base64 (44 characters for a 33-byte share), same order.
std::vector<std::string> encode_shares_base64(std::span<const SecureBytes> shares);

}  // namespace qm::crypto
