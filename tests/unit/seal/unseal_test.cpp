// Initialisation, the unseal state machine and sealing on a real SQLite file.
#include "seal/unseal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "audit/audit_log.hpp"
#include "crypto/shamir.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "seal/init.hpp"
#include "seal/system_init.hpp"
#include "unit/seal/fixture.hpp"

namespace qm::seal::test {
namespace {

// GF(2^8) over 0x11D by shift and add, independent of the table arithmetic under test.
std::uint8_t slow_mul(std::uint8_t a, std::uint8_t b) {
  // x is wider than a byte so that the bit shifted out stays visible for the reduction. For 0x80
  // times 2, the first round shifts x to 0x100 and reduces it to 0x1D, and the second round, where
  // bit 1 of b is set, adds that to r.
  unsigned r = 0, x = a;
  for (int i = 0; i < 8; ++i) {
    if (b & (1u << i)) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<std::uint8_t>(r);
}
// The non-zero elements form a group of order 255, so a^255 is 1 and a^254 is the inverse. Zero
// has no inverse and yields 0.
std::uint8_t slow_inv(std::uint8_t a) {  // a^254
  std::uint8_t r = 1;
  for (int i = 0; i < 254; ++i) r = slow_mul(r, a);
  return r;
}
// Lagrange interpolation at 0 over distinct shares.
std::vector<std::uint8_t> interpolate(const std::vector<std::vector<std::uint8_t>>& shares) {
  // A share is its x byte followed by one y byte per secret byte, so the result is one shorter
  // than a share. The list must not be empty.
  std::vector<std::uint8_t> out(shares[0].size() - 1, 0);
  for (std::size_t j = 0; j < shares.size(); ++j) {
    // l is the product of x_m / (x_m - x_j) over the other shares, with XOR as the subtraction.
    // For x values 1 and 2 the weights are 2/3 and 1/3, which add up to 3/3 = 1, so equal y bytes
    // come back unchanged. A repeated x would make the divisor 0 and the weight 0, hence the need
    // for distinct shares.
    std::uint8_t l = 1;
    for (std::size_t m = 0; m < shares.size(); ++m)
      if (m != j) l = slow_mul(l, slow_mul(shares[m][0], slow_inv(shares[m][0] ^ shares[j][0])));
    // Addition in this field is XOR, so each share's weighted y bytes are folded straight into the
    // result.
    for (std::size_t i = 0; i + 1 < shares[j].size(); ++i) out[i] ^= slow_mul(l, shares[j][i + 1]);
  }
  return out;
}

std::vector<std::uint8_t> decode(const std::string& text) {
  return codec::base64_decode(text).value();
}

class UnsealTest : public SealFixture {
 protected:
  // Returns a value, so it cannot use ASSERT; a failed initialisation is recorded and gives an
  // empty list.
  std::vector<std::string> init(std::uint8_t n, std::uint8_t k) {
    auto r = run(ctx_, initialize_instance(*state_, n, k));
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : std::vector<std::string>{};
  }
  AppResult<void> submit(const std::string& text) { return run(ctx_, submit_unseal_share(*state_, text)); }
  InstanceStatus status() { return run(ctx_, instance_status(*state_)).value(); }
  std::optional<Key> key() { return run(ctx_, get_master_key(*state_)); }
  // The ASSERT leaves only this helper, before error() is read on a successful result; the calling
  // test goes on.
  void expect_refused(const AppResult<void>& r, std::string_view text) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AppError::Kind::BadRequest);
    EXPECT_EQ(r.error().text, text);
  }
  std::string file_bytes() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(UnsealTest, InitialisedThenUnsealedShareByShareWithTheKeyNeverStored) {
  LogLines lines;
  auto texts = init(5, 3);
  ASSERT_EQ(texts.size(), 5u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // 33 bytes are eleven groups of three, so base64 gives 44 characters and no padding.
    EXPECT_EQ(texts[i].size(), 44u);
    auto bytes = decode(texts[i]);
    ASSERT_EQ(bytes.size(), 33u);
    // The x values run from 1 in list order; x = 0 is where the polynomial takes the value of the
    // key itself.
    EXPECT_EQ(bytes[0], i + 1);
  }
  EXPECT_EQ(
      integer("SELECT count(*) AS v FROM system_init WHERE id = 1 AND initialized = 1 AND sealed = 1 AND "
              "length(master_key_enc) = 48 AND length(master_key_nonce) = 12 AND key_shares = 5 AND "
              "key_threshold = 3"),
      1);
  auto s = status();
  EXPECT_TRUE(s.initialized);
  EXPECT_TRUE(s.sealed);
  EXPECT_EQ(s.threshold, 3);
  EXPECT_EQ(s.progress, 0u);

  // Shares 5, 2 and 3 go in, neither in order nor starting with the first, since any three must
  // do.
  ASSERT_TRUE(submit(texts[4]));
  EXPECT_EQ(status().progress, 1u);
  ASSERT_TRUE(submit(" \t" + texts[1] + "\r\n"));  // trimmed
  EXPECT_EQ(status().progress, 2u);
  EXPECT_FALSE(key());
  ASSERT_TRUE(submit(texts[2]));
  s = status();
  EXPECT_FALSE(s.sealed);
  // Reaching the threshold empties the list, so progress falls from 2 to 0 instead of rising to 3.
  EXPECT_EQ(s.progress, 0u);
  auto k = key();
  ASSERT_TRUE(k);
  // Rebuilds the key from shares 1, 4 and 5, a different set from the one submitted, so a match
  // also shows that the shares lie on one polynomial.
  EXPECT_EQ(std::vector<std::uint8_t>(k->data(), k->data() + 32),
            interpolate({decode(texts[0]), decode(texts[3]), decode(texts[4])}));
  EXPECT_EQ(integer("SELECT sealed AS v FROM system_init"), 0);

  // Neither the key nor a share reaches the database file or the log.
  const std::string raw(reinterpret_cast<const char*>(k->data()), 32);
  EXPECT_EQ(file_bytes().find(raw), std::string::npos);
  // The log holds text, so the key is looked for there in hex, and the shares in the base64 form
  // in which they were handed out.
  const std::string hex = codec::hex_encode(k->span());
  for (const auto& line : lines.all()) {
    EXPECT_EQ(line.find(hex), std::string::npos) << line;
    for (const auto& t : texts) EXPECT_EQ(line.find(t), std::string::npos) << line;
  }
  EXPECT_EQ(
      lines.matching("INFO quillmere::api::routes::sys: Quillmere initialized shares=5 threshold=3").size(),
      1u);
  EXPECT_EQ(lines.matching("INFO quillmere::api::routes::sys: Quillmere unsealed").size(), 1u);

  // Unsealed: a further share changes nothing.
  ASSERT_TRUE(submit(texts[0]));
  EXPECT_EQ(status().progress, 0u);
  EXPECT_EQ(key(), k);
}

TEST_F(UnsealTest, NonCanonicalTextsAreRefusedWithoutTouchingTheList) {
  // With a threshold of 5 the one good share stays pending, so a bad text wrongly added to the
  // list would show in the progress count.
  auto texts = init(5, 5);
  ASSERT_TRUE(submit(texts[0]));
  std::string url_safe = texts[1];
  std::replace(url_safe.begin(), url_safe.end(), '+', '-');
  std::replace(url_safe.begin(), url_safe.end(), '/', '_');
  const std::vector<std::string> bad = {
      "AAA",   // length not a multiple of 4
      "AAB=",  // leftover bits set (canonical is "AAA=")
      "AB==",
      "A===",
      "=AAA",
      "AA=A",                                              // padding misplaced or leftover bits
      texts[1].substr(0, 20) + " " + texts[1].substr(21),  // inner blank
      "AAAA-___",                                          // URL-safe alphabet
      "AAAA\nAAAA",                                        // inner line break
  };
  for (const auto& b : bad) expect_refused(submit(b), kBadShareText);
  // A share that holds neither '+' nor '/' is the same in both alphabets and would rightly be
  // accepted, so it is left out.
  if (url_safe != texts[1]) expect_refused(submit(url_safe), kBadShareText);
  EXPECT_EQ(status().progress, 1u);
  EXPECT_TRUE(status().sealed);
}

TEST_F(UnsealTest, FailedCombinationsEmptyTheList) {
  auto texts = init(5, 3);
  // A repeated share gives only two distinct x values.
  ASSERT_TRUE(submit(texts[0]));
  // Repeats are not refused on submission: they count towards the threshold, and only the
  // combination at the third share fails.
  ASSERT_TRUE(submit(texts[0]));
  expect_refused(submit(texts[1]), kInvalidSharesText);
  EXPECT_EQ(status().progress, 0u);

  // An empty text is a zero-byte share: accepted, then the combination fails.
  ASSERT_TRUE(submit(""));
  EXPECT_EQ(status().progress, 1u);
  ASSERT_TRUE(submit(texts[1]));
  expect_refused(submit(texts[2]), kInvalidSharesText);
  EXPECT_EQ(status().progress, 0u);

  // Two right shares and one of another key: the verification refuses the rebuilt key.
  Key other;
  other.data()[0] = 1;
  // Split 3 of 5 like the real key, so its shares have the right shape. The third one's x differs
  // from those of the two real shares, so the combination itself succeeds and yields a wrong key,
  // which gives kWrongKeyText instead of kInvalidSharesText.
  auto foreign = crypto::encode_shares_base64(crypto::shamir_split(other.span(), 3, 5).value());
  ASSERT_TRUE(submit(texts[0]));
  ASSERT_TRUE(submit(texts[1]));
  expect_refused(submit(foreign[2]), kWrongKeyText);
  EXPECT_EQ(status().progress, 0u);
  EXPECT_FALSE(key());

  // Still unsealable with the right shares afterwards.
  for (int i : {3, 1, 4}) ASSERT_TRUE(submit(texts[i]));
  EXPECT_TRUE(key());
}

TEST_F(UnsealTest, DamagedVerificationRecordIsInternalAndKeepsTheList) {
  auto texts = init(2, 2);
  ASSERT_TRUE(submit(texts[0]));
  // The damage adds up, as no row is repaired between cases. In the last one the nonce is still
  // NULL, yet the ciphertext is reported, so the ciphertext is checked first.
  const std::vector<std::pair<std::string, std::string>> damage = {
      {"UPDATE system_init SET master_key_nonce = x'0011'", "corrupt verification nonce"},
      {"UPDATE system_init SET master_key_nonce = NULL", "missing verification nonce"},
      {"UPDATE system_init SET master_key_enc = x''", "missing verification ciphertext"},
  };
  std::uint64_t progress = 1;
  for (const auto& [sql, detail] : damage) {
    exec(sql);
    auto r = submit(texts[1]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AppError::Kind::Internal);
    EXPECT_EQ(r.error().text, detail);
    // Unlike a refused combination, an internal error keeps the submitted share, so sending the
    // same text again takes the count through 2, 3 and 4.
    EXPECT_EQ(status().progress, ++progress);
    EXPECT_FALSE(key());
  }
}

TEST_F(UnsealTest, NotInitialisedRefusesShares) {
  // "AAAA" is canonical base64 for three zero bytes, so the refusal comes from the missing
  // initialisation and not from the text.
  auto r = submit("AAAA");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppError::Kind::NotInitialized);
  EXPECT_EQ(status().progress, 0u);
  EXPECT_FALSE(status().initialized);
}

TEST_F(UnsealTest, InitialisationRefusalsAndShapes) {
  // Pairs of share count and threshold: a threshold above the count, or a zero in either place.
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> out_of_range = {{2, 3}, {0, 0}, {5, 0}, {0, 1}};
  for (auto [n, k] : out_of_range) {
    auto r = run(ctx_, initialize_instance(*state_, n, k));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kThresholdRangeText) << int(n) << "/" << int(k);
  }
  EXPECT_EQ(integer("SELECT count(*) AS v FROM system_init"), 0);

  auto texts = init(3, 1);  // threshold 1: every share's y bytes are the key
  auto y = [&](std::size_t i) {
    auto b = decode(texts[i]);
    return std::vector<std::uint8_t>(b.begin() + 1, b.end());
  };
  EXPECT_EQ(y(0), y(2));
  // The instance is still sealed here; being initialised is enough to refuse, even with valid
  // numbers.
  auto again = run(ctx_, initialize_instance(*state_, 5, 3));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, kAlreadyInitializedText);
  // One share reaches the threshold of 1. It is the third, and the key is then compared with the y
  // bytes of the second.
  ASSERT_TRUE(submit(texts[2]));
  auto k = key();
  ASSERT_TRUE(k);
  EXPECT_EQ(std::vector<std::uint8_t>(k->data(), k->data() + 32), y(1));
}

TEST_F(UnsealTest, AllOfTwoHundredFiftyFiveSharesAreNeeded) {
  // 255 is the largest possible count, as x is a non-zero byte and must differ between shares.
  auto texts = init(255, 255);
  ASSERT_EQ(texts.size(), 255u);
  EXPECT_EQ(decode(texts[254])[0], 255);
  for (std::size_t i = 0; i < 254; ++i) ASSERT_TRUE(submit(texts[i]));
  EXPECT_FALSE(key());
  EXPECT_EQ(status().progress, 254u);
  ASSERT_TRUE(submit(texts[254]));
  EXPECT_TRUE(key());
}

TEST_F(UnsealTest, SealWritesItsAuditRowFirstThenDropsTheKeyAndTheList) {
  LogLines lines;
  auto texts = init(3, 2);
  ASSERT_TRUE(submit(texts[0]));
  ASSERT_TRUE(submit(texts[1]));
  // Copied before sealing, because the state gives up its key then and the audit row can only be
  // verified with it.
  const Key master = key().value();
  AuthenticatedUser user;
  user.user_id = "user-7";
  auto peer = net::SocketAddress::parse("198.51.100.4:9").value();
  ASSERT_TRUE(run(ctx_, seal_instance(*state_, user, peer, {})));
  EXPECT_FALSE(key());
  EXPECT_EQ(integer("SELECT sealed AS v FROM system_init"), 1);

  auto rows = run(ctx_, read_recent_audit_events(*pool_)).value();
  // Initialising and unsealing added no audit rows, so the seal's row is the only one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].operation, "SEAL");
  EXPECT_EQ(rows[0].actor_hash, "user-7");
  // The peer's port, 9, is not part of the recorded address.
  EXPECT_EQ(rows[0].source_ip, "198.51.100.4");
  EXPECT_EQ(rows[0].response_code, 200);
  EXPECT_TRUE(verify_audit_row(master, rows[0]));

  // Sealed again with a pending share: no row (no key), the list emptied, the warning again.
  ASSERT_TRUE(submit(texts[2]));
  ASSERT_TRUE(run(ctx_, seal_instance(*state_, user, peer, {})));
  EXPECT_EQ(status().progress, 0u);
  // Still the one row from the first seal.
  EXPECT_EQ(run(ctx_, count_audit_rows(*pool_)).value(), 1);
  EXPECT_EQ(lines.matching("WARN quillmere::api::routes::sys: Quillmere sealed").size(), 2u);
}

TEST_F(UnsealTest, SealStatusAndHealthObjects) {
  auto fresh = run(ctx_, read_system_init(*pool_)).value();
  // With no row in the table the read succeeds and gives the default values, which the status
  // shows as not initialised but sealed.
  EXPECT_EQ(fresh, SystemInit{});
  EXPECT_EQ(
      json::write(run(ctx_, seal_status_json(*state_, fresh))),
      R"({"initialized":false,"n":0,"progress":0,"sealed":true,"t":0,"type":"shamir","version":"0.1.8"})");
  // An unusual row: a flag of 7, no share count, and a sealed column of 0 although the state holds
  // no key. The status below shows n as 0 for the NULL and sealed as true, so it does not follow
  // the column.
  exec(
      "INSERT INTO system_init (id, initialized, sealed, key_shares, key_threshold) VALUES (1, 7, 0, NULL, "
      "4)");
  auto row = run(ctx_, read_system_init(*pool_)).value();
  EXPECT_TRUE(row.initialized);  // any non-zero integer
  EXPECT_EQ(
      json::write(run(ctx_, seal_status_json(*state_, row))),
      R"({"initialized":true,"n":0,"progress":0,"sealed":true,"t":4,"type":"shamir","version":"0.1.8"})");
  EXPECT_EQ(json::write(health_json(true, false)),
            R"({"initialized":true,"sealed":false,"version":"0.1.8"})");
  EXPECT_EQ(health_status(false, true), 501);
  EXPECT_EQ(health_status(false, false), 501);  // initialised decides first
  EXPECT_EQ(health_status(true, true), 503);
  EXPECT_EQ(health_status(true, false), 200);

  // SQLite can keep text in an integer column; the read must then fail and not turn it into a
  // number.
  exec("UPDATE system_init SET key_shares = 'five'");
  auto bad = run(ctx_, read_system_init(*pool_));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AppError::Kind::Internal);
}

}  // namespace
}  // namespace qm::seal::test
