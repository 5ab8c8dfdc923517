#include "crypto/shamir.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/codec/base64.hpp"

namespace qm::crypto {
namespace {

// An independent GF(2^8) mod 0x11D: shift-and-add multiplication and inversion by search, with no
// tables, so a wrong field or a table slip in the code under test shows up here.
std::uint8_t ref_mul(std::uint8_t a, std::uint8_t b) {
  unsigned acc = 0, x = a;
  for (unsigned y = b; y != 0; y >>= 1) {
    if (y & 1) acc ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<std::uint8_t>(acc);
}

std::uint8_t ref_inv(std::uint8_t a) {
  for (unsigned c = 1; c < 256; ++c) {
    if (ref_mul(a, static_cast<std::uint8_t>(c)) == 1) return static_cast<std::uint8_t>(c);
  }
  ADD_FAILURE() << "no inverse for " << int(a);
  return 0;
}

// Shares of `secret` under explicit coefficients: coeffs[i][d] is the x^d coefficient of byte i's
// polynomial (d >= 1); evaluated term by term with powers, not by Horner's rule.
std::vector<SecureBytes> ref_split(const std::vector<std::uint8_t>& secret,
                                   const std::vector<std::vector<std::uint8_t>>& coeffs, std::vector<std::uint8_t> xs) {
  std::vector<SecureBytes> out;
  for (std::uint8_t x : xs) {
    std::vector<std::uint8_t> s{x};
    for (std::size_t i = 0; i < secret.size(); ++i) {
      std::uint8_t v = secret[i], power = 1;
      for (std::uint8_t c : coeffs[i]) {
        power = ref_mul(power, x);
        v ^= ref_mul(c, power);
      }
      s.push_back(v);
    }
    out.emplace_back(std::move(s));
  }
  return out;
}

// Lagrange at 0 over every listed share, the literal sum (duplicates included), for cross-checks.
std::vector<std::uint8_t> ref_combine(const std::vector<SecureBytes>& shares) {
  std::vector<std::uint8_t> out(shares.front().size() - 1, 0);
  for (const auto& sj : shares) {
    std::uint8_t l = 1;
    for (const auto& sm : shares) {
      const std::uint8_t xm = sm.data()[0], xj = sj.data()[0];
      if (xm == xj) continue;
      l = ref_mul(l, ref_mul(xm, ref_inv(static_cast<std::uint8_t>(xm ^ xj))));
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= ref_mul(l, sj.data()[1 + i]);
  }
  return out;
}

std::vector<std::uint8_t> sample_secret() {
  std::vector<std::uint8_t> s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return s;
}

TEST(Gf256, FieldIs0x11DNotTheAesField) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(gf256_mul(a, b), ref_mul(a, b)) << a << "*" << b;
    }
  }
  EXPECT_EQ(gf256_mul(0x80, 0x02), 0x1D);  // 0x11B would give 0x1B
  for (unsigned a = 1; a < 256; ++a) {
    for (unsigned b = 1; b < 256; b += 7) {
      ASSERT_EQ(gf256_mul(gf256_div(a, b), b), a) << a << "/" << b;
    }
  }
  EXPECT_EQ(gf256_div(0, 5), 0);
  EXPECT_EQ(gf256_div(5, 0), 0);
}

TEST(Shamir, CombinesSharesMadeByTheReference) {
  const auto secret = sample_secret();
  std::mt19937 rng(42);
  std::vector<std::vector<std::uint8_t>> coeffs(32, std::vector<std::uint8_t>(2));  // k = 3
  for (auto& c : coeffs)
    for (auto& b : c) b = static_cast<std::uint8_t>(rng());
  const auto shares = ref_split(secret, coeffs, {1, 2, 3, 4, 5});
  // Every 3-subset in any order rebuilds the secret.
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b < 5; ++b)
      for (int c = 0; c < 5; ++c) {
        if (a == b || b == c || a == c) continue;
        const std::vector<SecureBytes> pick{shares[a], shares[b], shares[c]};
        auto r = shamir_combine(3, pick);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->bytes(), secret);
      }
  // More shares than the threshold are all used and still agree.
  EXPECT_EQ(shamir_combine(3, shares).value().bytes(), secret);
  // Two distinct shares are below the threshold.
  EXPECT_EQ(shamir_combine(3, std::vector<SecureBytes>{shares[0], shares[1]}).error(), ShamirError::TooFewShares);
}

TEST(Shamir, HandComputedThresholdTwo) {
  // f(x) = 0x53 + 0xCA x: f(1) = 0x99, f(2) = 0x53 ^ (0xCA*2 mod 0x11D) = 0x53 ^ 0x89 = 0xDA.
  ASSERT_EQ(ref_mul(0xCA, 2), 0x89);
  const std::vector<SecureBytes> shares{SecureBytes(std::vector<std::uint8_t>{1, 0x99}),
                                        SecureBytes(std::vector<std::uint8_t>{2, 0xDA})};
  EXPECT_EQ(shamir_combine(2, shares).value().bytes(), std::vector<std::uint8_t>{0x53});
}

TEST(Shamir, SplitSharesAreReadByTheReference) {
  const auto secret = sample_secret();
  auto shares = shamir_split(secret, 3, 5);
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 5u);
  for (std::size_t i = 0; i < shares->size(); ++i) {
    ASSERT_EQ((*shares)[i].size(), 33u);
    EXPECT_EQ((*shares)[i].data()[0], i + 1);
  }
  EXPECT_EQ(ref_combine({(*shares)[4], (*shares)[0], (*shares)[2]}), secret);
  EXPECT_EQ(ref_combine({(*shares)[1], (*shares)[3], (*shares)[4]}), secret);
  // Degree k - 1 exactly: any 3 points agree with a 4th, so 4 shares through the reference agree too.
  EXPECT_EQ(ref_combine({(*shares)[0], (*shares)[1], (*shares)[2], (*shares)[3]}), secret);
}

TEST(Shamir, ThresholdOneSharesCarryTheSecret) {
  const auto secret = sample_secret();
  auto shares = shamir_split(secret, 1, 3).value();
  for (const auto& s : shares) {
    EXPECT_EQ(std::vector<std::uint8_t>(s.data() + 1, s.data() + s.size()), secret);
    EXPECT_EQ(shamir_combine(1, std::vector<SecureBytes>{s}).value().bytes(), secret);
  }
}

TEST(Shamir, AllOf255Needed) {
  const auto secret = sample_secret();
  auto shares = shamir_split(secret, 255, 255).value();
  ASSERT_EQ(shares.size(), 255u);
  EXPECT_EQ(shares.back().data()[0], 255);
  EXPECT_EQ(shamir_combine(255, shares).value().bytes(), secret);
  shares.pop_back();
  EXPECT_EQ(shamir_combine(255, shares).error(), ShamirError::TooFewShares);
}

TEST(Shamir, SplitRefusesBadParameters) {
  const auto secret = sample_secret();
  EXPECT_EQ(shamir_split(secret, 0, 5).error(), ShamirError::BadParameters);
  EXPECT_EQ(shamir_split(secret, 4, 3).error(), ShamirError::BadParameters);
  EXPECT_EQ(shamir_split(secret, 0, 0).error(), ShamirError::BadParameters);
}

TEST(Shamir, DuplicatesStayInTheSum) {
  const auto secret = sample_secret();
  auto shares = shamir_split(secret, 3, 5).value();
  // A, A, B: two distinct x values, below a threshold of 3.
  EXPECT_EQ(shamir_combine(3, std::vector<SecureBytes>{shares[0], shares[0], shares[1]}).error(),
            ShamirError::TooFewShares);
  // A, A, B, C: enough distinct values, but the copies of A cancel and the result is not the secret;
  // it is exactly the literal sum over the list.
  const std::vector<SecureBytes> dup{shares[0], shares[0], shares[1], shares[2]};
  auto r = shamir_combine(3, dup);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes(), ref_combine(dup));
  EXPECT_NE(r->bytes(), secret);
}

TEST(Shamir, MalformedListsFail) {
  auto shares = shamir_split(sample_secret(), 2, 3).value();
  const SecureBytes empty;
  const SecureBytes one(std::vector<std::uint8_t>{1});
  const SecureBytes shorter(std::vector<std::uint8_t>(shares[1].data(), shares[1].data() + 32));
  EXPECT_EQ(shamir_combine(2, std::vector<SecureBytes>{}).error(), ShamirError::TooFewShares);
  EXPECT_EQ(shamir_combine(0, std::vector<SecureBytes>{}).error(), ShamirError::TooFewShares);
  EXPECT_EQ(shamir_combine(2, std::vector<SecureBytes>{shares[0], empty}).error(), ShamirError::ShareTooShort);
  EXPECT_EQ(shamir_combine(2, std::vector<SecureBytes>{one, shares[0]}).error(), ShamirError::ShareTooShort);
  EXPECT_EQ(shamir_combine(2, std::vector<SecureBytes>{shares[0], shorter}).error(), ShamirError::LengthMismatch);
  // A share claiming x = 0 makes the other terms vanish and contributes its y; no division by zero.
  std::vector<std::uint8_t> zero_x(33, 0x44);
  zero_x[0] = 0;
  const std::vector<SecureBytes> with_zero{SecureBytes(zero_x), shares[0]};
  auto r = shamir_combine(2, with_zero);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes(), ref_combine(with_zero));
}

TEST(Shamir, SharesEncodeAs44CharacterBase64) {
  auto shares = shamir_split(sample_secret(), 3, 5).value();
  const auto texts = encode_shares_base64(shares);
  ASSERT_EQ(texts.size(), 5u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].size(), 44u);
    EXPECT_EQ(codec::base64_decode(texts[i]).value(), shares[i].bytes());
  }
}

}  // namespace
}  // namespace qm::crypto
