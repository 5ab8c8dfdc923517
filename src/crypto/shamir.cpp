#include "crypto/shamir.hpp"

#include <array>

#include "platform/codec/base64.hpp"
#include "platform/codec/random.hpp"

namespace qm::crypto {
namespace {

// Exponent and logarithm tables of GF(2^8) mod 0x11D for the generator 2. exp has 510 entries so that
// exp[log a + log b] needs no reduction modulo 255.
struct Tables {
  std::array<std::uint8_t, 510> exp{};
  std::array<std::uint8_t, 256> log{};
};

constexpr Tables make_tables() {
  Tables t{};
  unsigned v = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<std::uint8_t>(v);
    t.exp[i + 255] = static_cast<std::uint8_t>(v);
    t.log[v] = static_cast<std::uint8_t>(i);
    v <<= 1;
    if (v & 0x100) v ^= 0x11D;
  }
  return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

std::string_view display(ShamirError error) {
  switch (error) {
    case ShamirError::BadParameters:
      return "threshold must be between 1 and the share count";
    case ShamirError::RandomFailure:
      return "secure random source failed";
    case ShamirError::ShareTooShort:
      return "share shorter than 2 bytes";
    case ShamirError::LengthMismatch:
      return "shares of different lengths";
    case ShamirError::TooFewShares:
      return "fewer distinct shares than the threshold";
  }
  return "shamir failure";
}

std::uint8_t gf256_mul(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kTables.exp[kTables.log[a] + kTables.log[b]];
}

std::uint8_t gf256_div(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kTables.exp[kTables.log[a] + 255 - kTables.log[b]];
}

std::expected<std::vector<SecureBytes>, ShamirError> shamir_split(std::span<const std::uint8_t> secret,
                                                                  std::uint8_t k, std::uint8_t n) {
  if (k == 0 || k > n) return std::unexpected(ShamirError::BadParameters);
  // coeffs[i * k + 0] is secret byte i; coeffs[i * k + d] the coefficient of x^d.
  SecureBytes coeffs(std::vector<std::uint8_t>(secret.size() * k));
  auto& c = coeffs.bytes();
  if (!codec::try_random_bytes(c)) return std::unexpected(ShamirError::RandomFailure);
  for (std::size_t i = 0; i < secret.size(); ++i) c[i * k] = secret[i];

  std::vector<SecureBytes> shares;
  shares.reserve(n);
  for (unsigned x = 1; x <= n; ++x) {
    SecureBytes share(std::vector<std::uint8_t>(1 + secret.size()));
    auto& s = share.bytes();
    s[0] = static_cast<std::uint8_t>(x);
    for (std::size_t i = 0; i < secret.size(); ++i) {
      // Horner's rule from the highest coefficient down.
      std::uint8_t value = 0;
      for (std::size_t d = k; d-- > 0;) {
        value = static_cast<std::uint8_t>(gf256_mul(value, static_cast<std::uint8_t>(x)) ^ c[i * k + d]);
      }
      s[1 + i] = value;
    }
    shares.push_back(std::move(share));
  }
  return shares;  // coeffs wipes itself here
}

std::expected<SecureBytes, ShamirError> shamir_combine(std::size_t k, std::span<const SecureBytes> shares) {
  if (shares.empty()) return std::unexpected(ShamirError::TooFewShares);
  for (const auto& s : shares) {
    if (s.size() < 2) return std::unexpected(ShamirError::ShareTooShort);
  }
  const std::size_t len = shares.front().size() - 1;
  std::array<bool, 256> seen{};
  std::size_t distinct = 0;
  for (const auto& s : shares) {
    if (s.size() - 1 != len) return std::unexpected(ShamirError::LengthMismatch);
    if (!seen[s.data()[0]]) {
      seen[s.data()[0]] = true;
      ++distinct;
    }
  }
  if (distinct == 0 || distinct < k) return std::unexpected(ShamirError::TooFewShares);

  SecureBytes result(std::vector<std::uint8_t>(len, 0));
  auto& out = result.bytes();
  for (std::size_t j = 0; j < shares.size(); ++j) {
    const std::uint8_t xj = shares[j].data()[0];
    // L_j = product over every listed m with x_m != x_j of x_m / (x_m + x_j). The denominator is never
    // zero here; a zero numerator (a share claiming x = 0) makes the whole term zero.
    std::uint8_t lj = 1;
    for (std::size_t m = 0; m < shares.size(); ++m) {
      const std::uint8_t xm = shares[m].data()[0];
      if (xm == xj) continue;
      lj = gf256_mul(lj, gf256_div(xm, static_cast<std::uint8_t>(xm ^ xj)));
    }
    const std::uint8_t* y = shares[j].data() + 1;
    for (std::size_t i = 0; i < len; ++i) out[i] ^= gf256_mul(lj, y[i]);
  }
  return result;
}

std::vector<std::string> encode_shares_base64(std::span<const SecureBytes> shares) {
  std::vector<std::string> out;
  out.reserve(shares.size());
  for (const auto& s : shares) out.push_back(codec::base64_encode(s.span()));
  return out;
}

}  // namespace qm::crypto
