/*
 * Pins down the audit MAC from the text it covers to its verification. audit_canonical_message
 * joins nine fields with bars, audit_hmac turns that text into hex under a key derived from the
 * master key, and verify_audit_hmac accepts only that exact hex. The expected MACs come from
 * reference_hmac, which uses nothing but plain SHA-256 and hex encoding.
 */
#include "crypto/audit_hmac.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>

#include "test_util.hpp"

namespace qm::crypto {
namespace {

using test::key_from_hex;

// A failed digest is recorded as a test failure, yet the function still returns its array, so the
// caller carries on.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> in) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
  return out;
}

// RFC 2104 written out over plain SHA-256 with the label text spelled here, independent of the HMAC
// call and the key derivation under test.
std::string reference_hmac(const Key& master, std::string_view message) {
  // The label is 23 bytes and the master key 32, joined without a separator, so the derived key is
  // the digest of 55 bytes.
  const std::string_view label = "quillmere-audit-hmac-v1";
  std::vector<std::uint8_t> key_input(label.begin(), label.end());
  key_input.insert(key_input.end(), master.data(), master.data() + 32);
  const auto key = sha256(key_input);
  // The 32-byte key is shorter than the 64-byte SHA-256 block, so HMAC pads it with zeros. XOR
  // with zero changes nothing, which is why bytes 32 to 63 keep the bare pad value.
  std::vector<std::uint8_t> inner(64, 0x36), outer(64, 0x5c);
  for (std::size_t i = 0; i < key.size(); ++i) {
    inner[i] ^= key[i];
    outer[i] ^= key[i];
  }
  inner.insert(inner.end(), message.begin(), message.end());
  const auto inner_hash = sha256(inner);
  // The outer hash takes the raw 32 bytes of the inner digest, not their hex form: 64 + 32 = 96
  // bytes in all.
  outer.insert(outer.end(), inner_hash.begin(), inner_hash.end());
  return codec::hex_encode(sha256(outer));
}

// Built during static initialization, so a malformed literal would throw outside any test and end
// the program.
const Key kMaster = key_from_hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

TEST(AuditHmac, CanonicalMessage) {
  // Absent fields keep their bars: the two missing values after LOGIN leave three bars in a row.
  EXPECT_EQ(audit_canonical_message("6f1c6b0e-1111-4222-8333-444455556666", "2026-03-01T09:15:02.123456700+00:00",
                                    "LOGIN", std::nullopt, std::nullopt, "gui_session", "user-1", "127.0.0.1", 200),
            "6f1c6b0e-1111-4222-8333-444455556666|2026-03-01T09:15:02.123456700+00:00|LOGIN|||gui_session|user-1|"
            "127.0.0.1|200");
  EXPECT_EQ(audit_canonical_message("r", "t", "READ", "v", "a/b|c", "api_token", std::nullopt, std::nullopt, -403),
            "r|t|READ|v|a/b|c|api_token|||-403");
  const std::optional<std::string> owned_vault = std::string("v");
  EXPECT_EQ(audit_canonical_message("r", "t", "WRITE", owned_vault, "", "x", "", "", 0), "r|t|WRITE|v||x|||0");
  // Absent and empty are the same text.
  EXPECT_EQ(audit_canonical_message("r", "t", "o", std::nullopt, std::nullopt, "a", std::nullopt, std::nullopt, 204),
            audit_canonical_message("r", "t", "o", "", "", "a", "", "", 204));
  // The lowest int64 has no positive counterpart in its type, so formatting must not negate it
  // first.
  EXPECT_EQ(audit_canonical_message("", "", "", "", "", "", "", "", std::numeric_limits<std::int64_t>::min()),
            "||||||||-9223372036854775808");
}

TEST(AuditHmac, MatchesReferenceComputation) {
  const std::string msg = audit_canonical_message("id", "2026-01-01T00:00:00+00:00", "SEAL", std::nullopt,
                                                  std::nullopt, "gui_session", "u", "::1", 200);
  const std::string mac = audit_hmac(kMaster, msg);
  EXPECT_EQ(mac.size(), 64u);
  EXPECT_EQ(mac, reference_hmac(kMaster, msg));
  // With an empty message the inner hash covers just the 64-byte pad block.
  EXPECT_EQ(audit_hmac(kMaster, ""), reference_hmac(kMaster, ""));
  const std::string long_msg(300, 'x');  // longer than the HMAC block
  EXPECT_EQ(audit_hmac(kMaster, long_msg), reference_hmac(kMaster, long_msg));
  // The audit key is the digest of label and master key.
  std::vector<std::uint8_t> in{'q', 'u', 'i', 'l', 'l', 'm', 'e', 'r', 'e', '-', 'a', 'u',
                               'd', 'i', 't', '-', 'h', 'm', 'a', 'c', '-', 'v', '1'};
  in.insert(in.end(), kMaster.data(), kMaster.data() + 32);
  const auto expected_key = sha256(in);
  EXPECT_EQ(codec::hex_encode(derive_audit_key(kMaster).span()), codec::hex_encode(expected_key));
}

TEST(AuditHmac, VerifyIsExact) {
  const std::string msg = "r|t|LOGIN||||gui_session|u|127.0.0.1|200";
  const std::string mac = audit_hmac(kMaster, msg);
  EXPECT_TRUE(verify_audit_hmac(kMaster, msg, mac));

  std::string upper = mac;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A MAC made only of digits would survive toupper unchanged, and the next check would then prove
  // nothing.
  ASSERT_NE(upper, mac);
  EXPECT_FALSE(verify_audit_hmac(kMaster, msg, upper));
  EXPECT_FALSE(verify_audit_hmac(kMaster, msg, ""));
  EXPECT_FALSE(verify_audit_hmac(kMaster, msg, mac.substr(0, 63)));
  EXPECT_FALSE(verify_audit_hmac(kMaster, msg, mac + "0"));
  std::string flipped = mac;
  // The replacement always differs from the old digit, and the length stays 64, so only the
  // content can cause the refusal.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  EXPECT_FALSE(verify_audit_hmac(kMaster, msg, flipped));
  EXPECT_FALSE(verify_audit_hmac(kMaster, "r|t|LOGIN||||gui_session|u|127.0.0.1|201", mac));
  Key other = kMaster;
  // One changed bit in the last master key byte must be enough to give another audit key.
  other.data()[31] ^= 1;
  EXPECT_FALSE(verify_audit_hmac(other, msg, mac));
}

}  // namespace
}  // namespace qm::crypto
