// The audit writers and the verification of stored rows, on a real migrated SQLite file. The HMAC
// is recomputed here straight from OpenSSL, independently of the writer's helpers.
#include "audit/audit_log.hpp"
#include "unit/support/log_capture.hpp"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <boost/asio/awaitable.hpp>
#include <mutex>

#include "config/config.hpp"
#include "platform/codec/uuid.hpp"
#include "platform/core/log.hpp"
#include "platform/core/utc_time.hpp"
#include "platform/sqlite/pool.hpp"
#include "state/app_state.hpp"
#include "storage/database.hpp"
#include "unit/support/db_fixture.hpp"

namespace qm {
namespace {


// Byte i is seed + 7 * i, cut to eight bits, so seed 3 gives 3, 10, 17 and so on. Different seeds
// differ in each byte, which makes wrong-key tests repeatable.
Key test_key(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < Key::size(); ++i) k.data()[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

// HMAC-SHA-256 under SHA-256(label || master key), as lower-case hex, computed with OpenSSL alone.
std::string reference_hmac(const Key& master, const std::string& message) {
  // The label stands directly before the key bytes with no separator. It is part of the signing
  // format: with another label, rows already stored would no longer verify.
  const std::string label = "quillmere-audit-hmac-v1";
  std::string keyed = label + std::string(reinterpret_cast<const char*>(master.data()), Key::size());
  unsigned char audit_key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), audit_key);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), audit_key, sizeof audit_key, reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first, so 0xA3 becomes a3.
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 15];
  }
  return out;
}

class AuditLogTest : public test::MigratedDbFixture {
 protected:
  void SetUp() override {
    MigratedDbFixture::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function. Without this check the state
    // would be built on a pool that may not be ready.
    if (HasFatalFailure()) return;
    state_ = new_app_state(pool_, Config{});
  }

  // Gives the newest row first, so with two rows the one written first is at index 1.
  std::vector<AuditEvent> rows() {
    auto r = test::run(ctx_, read_recent_audit_events(*pool_, 1000));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<AuditEvent>{};
  }
  void unseal(const Key& k) {
    // The lambda captures nothing and takes its values as parameters. A coroutine keeps parameters
    // in its own frame, while captures would live in the lambda object. The write guard is held
    // until the coroutine ends.
    test::run(ctx_, [](AppState& s, Key key) -> boost::asio::awaitable<void> {
      auto g = co_await s.master_key.write();
      *g = key;
    }(*state_, k));
  }

  std::shared_ptr<AppState> state_;
};

TEST_F(AuditLogTest, ApiRowIsStoredWithAnHmacOverItsExactStoredText) {
  const Key key = test_key(3);
  test::run(ctx_, record_audit(*pool_, key, "READ", "api_token", "vault-1", "db/password", "token-9",
                               "10.0.0.7", 204));
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  const AuditEvent& e = all[0];
  EXPECT_TRUE(codec::is_uuid_text(e.request_id));
  // Index 14 is the first character of the third group in a UUID, where the version stands; 4
  // marks a random one.
  EXPECT_EQ(e.request_id[14], '4');
  EXPECT_EQ(e.operation, "READ");
  EXPECT_EQ(e.vault_id, "vault-1");
  EXPECT_EQ(e.path, "db/password");
  EXPECT_EQ(e.actor_type, "api_token");
  EXPECT_EQ(e.actor_hash, "token-9");
  EXPECT_EQ(e.source_ip, "10.0.0.7");
  EXPECT_EQ(e.response_code, 204);

  // The stored time: "+00:00", a fraction of 0, 3, 6 or 9 digits, and an instant close to now.
  ASSERT_GE(e.timestamp.size(), 25u);
  EXPECT_EQ(e.timestamp.substr(e.timestamp.size() - 6), "+00:00");
  const std::size_t dot = e.timestamp.find('.');
  // Removes the six characters of the offset and everything up to the dot. With three digits the
  // text has 29 characters and the dot is at 19, so 29 - 6 - 19 - 1 = 3.
  const std::size_t digits = dot == std::string::npos ? 0 : e.timestamp.size() - 6 - dot - 1;
  EXPECT_TRUE(digits == 0 || digits == 3 || digits == 6 || digits == 9) << e.timestamp;
  auto parsed = UtcTime::parse_rfc3339(e.timestamp);
  ASSERT_TRUE(parsed);
  EXPECT_LT(std::llabs(parsed->unix_seconds() - UtcTime::now().unix_seconds()), 120);
  // Reading the time and writing it again must give the same text, because the signature covers
  // the text and not the instant.
  EXPECT_EQ(parsed->stored_form(), e.timestamp);

  const std::string message =
      e.request_id + "|" + e.timestamp + "|READ|vault-1|db/password|api_token|token-9|10.0.0.7|204";
  EXPECT_EQ(audit_canonical_message(e), message);
  // Compared with the separate computation first; verify_audit_row alone could agree with a writer
  // that made the same mistake.
  EXPECT_EQ(e.hmac, reference_hmac(key, message));
  EXPECT_TRUE(verify_audit_row(key, e));
  EXPECT_FALSE(verify_audit_row(test_key(4), e));
}

TEST_F(AuditLogTest, GuiRowWhileUnsealedCarriesTheSessionActorAndClientAddress) {
  const Key key = test_key(11);
  // Must come before the two calls, because a GUI row is dropped while the state is sealed.
  unseal(key);
  auto peer = net::SocketAddress::parse("127.0.0.1:5000").value();  // a trusted proxy by default
  std::vector<http::Header> headers = {{"x-forwarded-for", "203.0.113.9"}};
  test::run(ctx_,
            record_gui_audit(*state_, peer, headers, "LOGIN", "user-1", std::nullopt, std::nullopt, 200));
  // Written in the long form on purpose: the row must hold the short form 2001:db8::1, without
  // brackets or port.
  auto direct = net::SocketAddress::parse("[2001:db8:0:0:0:0:0:1]:80").value();
  test::run(ctx_, record_gui_audit(*state_, direct, {}, "ROTATE", "user-1", "v-2", std::nullopt, 200));

  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  const AuditEvent& login = all[1];  // newest first
  EXPECT_EQ(login.actor_type, "gui_session");
  EXPECT_EQ(login.source_ip, "203.0.113.9");
  EXPECT_EQ(login.vault_id, std::nullopt);
  EXPECT_EQ(login.path, std::nullopt);
  // No vault and no path: three separators in a row, eight in all.
  const std::string message =
      login.request_id + "|" + login.timestamp + "|LOGIN|||gui_session|user-1|203.0.113.9|200";
  EXPECT_EQ(audit_canonical_message(login), message);
  EXPECT_EQ(login.hmac, reference_hmac(key, message));
  EXPECT_EQ(all[0].source_ip, "2001:db8::1");
  EXPECT_EQ(all[0].vault_id, "v-2");
  EXPECT_EQ(verify_audit_rows(key, all), (std::vector<bool>{true, true}));
  EXPECT_TRUE(verify_audit_rows(key, {}).empty());
}

TEST_F(AuditLogTest, NothingIsWrittenOrLoggedWhileSealed) {
  // Capturing at trace level also shows the statement log, so an insert that was tried and failed
  // would be noticed and not just a missing row.
  qm::test::LogCapture lines("trace");
  auto peer = net::SocketAddress::parse("192.0.2.1:1").value();
  test::run(ctx_, record_gui_audit(*state_, peer, {}, "SEAL", "user-1", std::nullopt, std::nullopt, 200));
  EXPECT_TRUE(lines.matching("quillmere::audit").empty());
  EXPECT_TRUE(lines.matching("INSERT INTO audit_log").empty());  // the statement log at trace
  EXPECT_TRUE(rows().empty());
}

TEST_F(AuditLogTest, FailedInsertIsOneWarningAndNeverAFailure) {
  // With the table gone, the insert is certain to fail. The writer gives its caller no error, so
  // the single warning is the only sign of it.
  exec("DROP TABLE audit_log");
  qm::test::LogCapture lines("trace");
  test::run(ctx_, record_audit(*pool_, test_key(1), "LIST", "api_token", std::nullopt, "x", std::nullopt,
                               std::nullopt, 403));
  auto warned = lines.matching("failed to write audit row");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("WARN quillmere::audit:"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("error=no such table: audit_log"), std::string::npos) << warned[0];
}

// The signature covers each stored value except the row id. Rows may be renumbered, but an edit to
// any other column must be detected.
TEST_F(AuditLogTest, AnyChangedValueFailsVerificationButTheIdDoesNot) {
  const Key key = test_key(5);
  test::run(ctx_, record_audit(*pool_, key, "WRITE", "api_token", "v", "p", "t", "1.2.3.4", -1));
  const AuditEvent good = rows().at(0);
  ASSERT_TRUE(verify_audit_row(key, good));
  EXPECT_NE(audit_canonical_message(good).find("|-1"), std::string::npos);

  using Edit = void (*)(AuditEvent&);
  // The lambdas capture nothing, so they convert to plain function pointers. The upper-case hmac
  // stands for the same bytes and is still refused, which means that the stored text is compared
  // as it is.
  const std::vector<std::pair<const char*, Edit>> edits = {
      {"request_id", [](AuditEvent& e) { e.request_id[0] = e.request_id[0] == 'a' ? 'b' : 'a'; }},
      {"timestamp", [](AuditEvent& e) { e.timestamp += "0"; }},
      {"operation", [](AuditEvent& e) { e.operation = "READ"; }},
      {"vault_id", [](AuditEvent& e) { e.vault_id.reset(); }},
      {"path", [](AuditEvent& e) { e.path = "q"; }},
      {"actor_type", [](AuditEvent& e) { e.actor_type = "gui_session"; }},
      {"actor_hash", [](AuditEvent& e) { e.actor_hash = "u"; }},
      {"source_ip", [](AuditEvent& e) { e.source_ip.reset(); }},
      {"response_code", [](AuditEvent& e) { e.response_code = 1; }},
      {"hmac upper case",
       [](AuditEvent& e) {
         for (auto& c : e.hmac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"hmac empty", [](AuditEvent& e) { e.hmac.clear(); }},
  };
  for (const auto& [name, edit] : edits) {
    // A fresh copy for each edit, so that a failed verification has a single cause.
    AuditEvent e = good;
    edit(e);
    EXPECT_FALSE(verify_audit_row(key, e)) << name;
  }

  exec("UPDATE audit_log SET id = id + 100");
  EXPECT_TRUE(verify_audit_row(key, rows().at(0)));
}

TEST_F(AuditLogTest, AbsentAndEmptyTextsSignAlikeAndNullCodeCountsAsZero) {
  const Key key = test_key(8);
  test::run(ctx_,
            record_audit(*pool_, key, "LIST", "api_token", std::nullopt, "", std::nullopt, std::nullopt, 0));
  test::run(ctx_,
            record_audit(*pool_, key, "LIST", "api_token", std::nullopt, "", std::nullopt, std::nullopt, 7));
  // Changes both rows without signing them again. An empty vault signs like an absent one, so that
  // change alone breaks nothing. The NULL code is read as 0, which agrees with the row signed with
  // 0 but not with the one signed with 7.
  exec("UPDATE audit_log SET response_code = NULL, vault_id = ''");
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].response_code, std::nullopt);
  EXPECT_EQ(all[1].vault_id, "");
  EXPECT_TRUE(verify_audit_row(key, all[1]));   // signed with 0
  EXPECT_FALSE(verify_audit_row(key, all[0]));  // signed with 7
}

TEST_F(AuditLogTest, DecodingRefusesNullInRequiredColumnsAndCounts) {
  test::run(ctx_, record_audit(*pool_, test_key(1), "READ", "api_token", std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, 200));
  auto n = test::run(ctx_, count_audit_rows(*pool_));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // The table itself accepts a NULL timestamp, so the reader has to refuse it. One such row fails
  // the whole read, and the error names the column.
  exec(
      "INSERT INTO audit_log (request_id, timestamp, operation, actor_type, hmac) VALUES ('r', NULL, 'READ', "
      "'x', 'h')");
  auto r = test::run(ctx_, read_recent_audit_events(*pool_));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("timestamp"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace qm
