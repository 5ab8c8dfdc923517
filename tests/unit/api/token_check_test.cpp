// The API-token check against a real database file: header rules, row refusals, damaged wraps,
// the path and address rules, last_used_at and the audit rows of every refusal.
#include "api/routes/token_check.hpp"

#include <gtest/gtest.h>

#include "platform/core/utc_time.hpp"
#include "unit/api/kv_fixture.hpp"

namespace qm::api::test {
namespace {

using Result = std::expected<TokenAuth, http::Response>;

// Adds one call helper and one refusal check to KvFixture, which supplies state_, peer_, master_
// and the SQL helpers used below.
class TokenCheck : public KvFixture {
 protected:
  Result check(std::vector<http::Header> headers, std::string path = "db/pass",
               std::optional<net::SocketAddress> peer = std::nullopt) {
    return await(authenticate_api_token(*state_, headers, peer.value_or(peer_), path, "READ"));
  }
  // A refusal with the given status whose one audit row has neither vault nor actor.
  void expect_anonymous_refusal(const Result& r, int status, const std::string& path = "db/pass") {
    // A failed ASSERT leaves only this helper, so the calling test carries on. The row count must
    // be exactly one, so a test that loops has to empty audit_log before each call.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, status);
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].operation, "READ");
    EXPECT_EQ(rows[0].path, path);
    EXPECT_EQ(rows[0].actor_type, "api_token");
    EXPECT_EQ(rows[0].vault_id, std::nullopt);
    EXPECT_EQ(rows[0].actor_hash, std::nullopt);
    EXPECT_EQ(rows[0].source_ip, "10.1.2.3");
    // The row holds 403 whatever the client was answered: DamagedRowsAndWraps passes status 500
    // and still expects 403 here.
    EXPECT_EQ(rows[0].response_code, 403);
  }
};

TEST_F(TokenCheck, SuccessFillsTheResult) {
  TokenSpec spec;
  spec.writable = false;
  spec.created_by.reset();
  spec.allowed_paths = "[\"db/*\",\"app\"]";
  spec.allowed_ips = "[\"10.0.0.0/8\"]";
  const std::string text = add_token(spec);
  // Blanks and tabs around the token are dropped before the lookup; with them kept, the text would
  // not match the stored token.
  auto r = check(token_header("  \t" + text + " "));
  ASSERT_TRUE(r.has_value()) << r.error().body;
  EXPECT_EQ(r->id, spec.id);
  EXPECT_EQ(r->vault_id, kVaultId);
  EXPECT_EQ(r->allowed_paths, (std::vector<std::string>{"db/*", "app"}));
  EXPECT_EQ(r->allowed_ips, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(r->created_by, std::nullopt);
  EXPECT_TRUE(r->token_key == key_of(0xA0));
  // The success result hands the caller the key for its own audit row, and that key equals the
  // master key.
  EXPECT_TRUE(r->audit_key == master_);
  EXPECT_FALSE(r->writable);
  EXPECT_EQ(r->source_ip, "10.1.2.3");
  // An accepted token leaves no row here; the check itself writes rows for refusals alone.
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_TRUE(text_value("SELECT last_used_at AS v FROM api_tokens").has_value());
}

// The use moves forward from any earlier time; a row already holding the current second keeps it.
TEST_F(TokenCheck, LastUseMovesToTheCurrentSecond) {
  const std::string text = add_token({});
  // The second value lies in the future and the third is no date at all. An update that ran only
  // when the stored text sorted before the present one would leave both in place.
  for (const char* earlier : {"2020-01-01 00:00:00", "9999-12-31 23:59:59", "not a time"}) {
    exec(std::string("UPDATE api_tokens SET last_used_at = '") + earlier + "'");
    ASSERT_TRUE(check(token_header(text)).has_value());
    // The second before the current one is accepted too, because the clock may tick between the
    // update and this query. IN gives 1 or 0, and the cast turns that into the text that
    // text_value reads.
    EXPECT_EQ(text_value("SELECT CAST(last_used_at IN (CURRENT_TIMESTAMP, datetime('now', '-1 second')) AS "
                         "TEXT) AS v FROM api_tokens"),
              "1")
        << earlier;
  }
}

// A valid token and a request without headers get the same 503. The missing header would otherwise
// be a 403, so the sealed state is decided before the header is looked at.
TEST_F(TokenCheck, SealedAnswers503WithoutAuditRow) {
  const std::string text = add_token({});
  seal();
  for (const auto& headers : {token_header(text), std::vector<http::Header>{}}) {
    auto r = check(headers);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 503);
    EXPECT_EQ(r.error().body, "{\"errors\":[\"Quillmere is sealed\"]}");
  }
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_FALSE(text_value("SELECT last_used_at AS v FROM api_tokens").has_value());
}

// A missing, malformed or unknown token gets the same status and body, so the answer does not tell
// the client which rule refused it.
TEST_F(TokenCheck, HeaderRules) {
  const std::string text = add_token({});
  // The last two cases show that only the first x-vault-token header is judged. A byte 0xFF in the
  // second does no harm to a good first one, and a good second one does not rescue an unknown
  // first one.
  struct Case {
    const char* name;
    std::vector<http::Header> headers;
    bool passes;
  } cases[] = {
      {"missing", {}, false},
      {"blanks only", token_header(" \t "), false},
      {"byte above 0x7E", token_header(text + "\xC3\xA9"), false},
      {"control byte", token_header(text + "\x01"), false},
      {"unknown token", token_header("qm.other"), false},
      {"first header counts", {{"x-vault-token", text}, {"x-vault-token", "\xFF"}}, true},
      {"second header ignored", {{"x-vault-token", "qm.other"}, {"x-vault-token", text}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal helper demands exactly one row, so rows of the previous case must go first.
    exec("DELETE FROM audit_log");
    auto r = check(c.headers);
    if (c.passes) {
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(audit_rows().empty());
    } else {
      expect_anonymous_refusal(r, 403);
      EXPECT_EQ(r.error().body, "{\"errors\":[\"permission denied\"]}");
    }
  }
}

TEST_F(TokenCheck, RevokedAndExpiredRowsAreRefusedWithoutTouchingLastUse) {
  // Taken once for the whole table. An expiry one second before it is already past when the check
  // runs, and one an hour ahead leaves ample room for a slow run.
  const UtcTime now = UtcTime::now();
  struct Case {
    const char* name;
    bool revoked;
    // Filled from stored_form() or sql_form(), so the check has to understand both text forms of a
    // time. No value means the token has no expiry.
    std::optional<std::string> expires_at;
    bool passes;
  } cases[] = {
      {"revoked", true, std::nullopt, false},
      {"expired a second ago", false, now.plus_seconds(-1)->stored_form(), false},
      {"expires in an hour", false, now.plus_seconds(3600)->stored_form(), true},
      {"stored in database form, past", false, now.plus_seconds(-5)->sql_form(), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM audit_log");
    TokenSpec spec;
    // The fixed part ends in eleven digits, and n supplies the twelfth. More than ten cases would
    // make the id too long for a UUID.
    spec.id = "55555555-5555-4555-8555-55555555555" + std::to_string(n);
    // n is raised here, after the id has used it, so id and text share a number: the first case
    // has an id ending in 0 and the text qm.case-0.
    spec.text = "qm.case-" + std::to_string(n++);
    spec.revoked = c.revoked;
    spec.expires_at = c.expires_at;
    add_token(spec);
    auto r = check(token_header(spec.text));
    // Rows of earlier cases stay in the table, so the query must pick this case's row by id.
    const auto last_used =
        text_value("SELECT last_used_at AS v FROM api_tokens WHERE id = '" + spec.id + "'");
    if (c.passes) {
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(last_used.has_value());
    } else {
      expect_anonymous_refusal(r, 403);
      EXPECT_FALSE(last_used.has_value());
    }
  }
}

// Separates two outcomes: a well-formed wrap that does not open under the server's key is a plain
// 403, while a row or wrap of the wrong shape is a 500. Both leave an anonymous audit row,
// although a stored token was found.
TEST_F(TokenCheck, DamagedRowsAndWraps) {
  struct Case {
    const char* name;
    TokenSpec spec;
    // Applied after add_token has stored the row, for damage that is made directly in the columns.
    const char* extra_sql;
    int status;
  };
  TokenSpec other_master;
  other_master.wrap_master = key_of(0x77);
  TokenSpec short_nonce;
  short_nonce.token_nonce_size = 11;
  TokenSpec short_key;
  short_key.vault_plain = std::vector<std::uint8_t>(16, 7);
  TokenSpec bad_expiry;
  TokenSpec revoked_bad_expiry;
  // Expects 500 and not the 403 of a revoked token, which shows that the whole row is decoded
  // before the revoked flag is judged.
  revoked_bad_expiry.revoked = true;
  TokenSpec blob_flag;
  const Case cases[] = {
      {"wrap made under another master key", other_master, "", 403},
      {"token-key nonce of 11 bytes", short_nonce, "", 500},
      {"vault key of 16 bytes", short_key, "", 500},
      {"expires_at not a date-time", bad_expiry, "UPDATE api_tokens SET expires_at = 'soon'", 500},
      {"revoked with an undecodable column", revoked_bad_expiry, "UPDATE api_tokens SET expires_at = 'soon'",
       500},
      {"writable stored as a blob", blob_flag, "UPDATE api_tokens SET writable = x'01'", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The damaging UPDATE statements have no WHERE clause, so the table should hold this case's
    // token alone.
    exec("DELETE FROM audit_log; DELETE FROM api_tokens;");
    const std::string text = add_token(c.spec);
    exec(c.extra_sql);
    auto r = check(token_header(text));
    expect_anonymous_refusal(r, c.status);
    if (c.status == 500) {
      EXPECT_EQ(r.error().body, "{\"errors\":[\"internal error\"]}");
    }
  }
}

// The path is judged after the token has been accepted. The refusal can therefore name the vault
// and the token in its audit row, and the use is recorded all the same.
TEST_F(TokenCheck, PathRuleRefusalCarriesVaultAndTokenAndStillRecordsUse) {
  TokenSpec spec;
  spec.allowed_paths = "[\"db/*\"]";
  const std::string text = add_token(spec);
  for (const char* path : {"db/pass", "db/"})
    EXPECT_TRUE(check(token_header(text), path).has_value()) << path;
  // The two accepted calls above have set the time. Clearing it means that the value found at the
  // end can only come from a refused call.
  exec("UPDATE api_tokens SET last_used_at = NULL");
  for (const char* path : {"db", "dbx", ""}) {
    SCOPED_TRACE(path);
    exec("DELETE FROM audit_log");
    auto r = check(token_header(text), path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 403);
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].vault_id, kVaultId);
    // For a known token the actor column holds the token's row id, not a hash of its text.
    EXPECT_EQ(rows[0].actor_hash, spec.id);
    EXPECT_EQ(rows[0].path, path);
    EXPECT_EQ(rows[0].response_code, 403);
  }
  EXPECT_TRUE(text_value("SELECT last_used_at AS v FROM api_tokens").has_value());
}

TEST_F(TokenCheck, AddressRule) {
  TokenSpec spec;
  spec.allowed_ips = "[\"10.0.0.0/8\", \" 192.168.1.5 \"]";
  const std::string text = add_token(spec);
  struct Case {
    const char* peer;
    bool passes;
  } cases[] = {{"10.1.2.3:1", true}, {"192.168.1.5:1", true}, {"192.168.1.6:1", false}, {"[::1]:1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    exec("DELETE FROM audit_log");
    auto r = check(token_header(text), "db/pass", net::SocketAddress::parse(c.peer));
    EXPECT_EQ(r.has_value(), c.passes);
    auto rows = audit_rows();
    if (c.passes) {
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].actor_hash, spec.id);
      EXPECT_EQ(rows[0].source_ip, net::SocketAddress::parse(c.peer)->ip.to_string());
    }
  }
}

TEST_F(TokenCheck, AddressBehindTheTrustedProxyIsTheForwardedOne) {
  TokenSpec spec;
  spec.allowed_ips = "[\"10.0.0.0/8\"]";
  const std::string text = add_token(spec);
  const auto proxy = net::SocketAddress::parse("127.0.0.1:4000");  // the default trusted proxy
  auto with_forwarded = [&](std::string forwarded) {
    return std::vector<http::Header>{{"x-vault-token", text}, {"x-forwarded-for", std::move(forwarded)}};
  };
  auto passed = check(with_forwarded("192.168.1.6, 10.9.8.7"), "db/pass", proxy);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->source_ip, "10.9.8.7");
  auto refused = check(with_forwarded("10.9.8.7, 192.168.1.6"), "db/pass", proxy);
  ASSERT_FALSE(refused.has_value());
  auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source_ip, "192.168.1.6");
  // From an untrusted peer the header is not believed.
  EXPECT_FALSE(
      check(with_forwarded("10.9.8.7"), "db/pass", net::SocketAddress::parse("192.168.1.6:1")).has_value());
}

// An empty list means opposite things in the two columns: no path is allowed, but every address
// is. Damage in either column refuses the request.
TEST_F(TokenCheck, StoredListsThatDoNotParse) {
  struct Case {
    const char* paths;
    const char* ips;
    bool passes;
  } cases[] = {
      {"[]", "[]", false},                 // an empty path list allows nothing
      {"not json", "[]", false},           // damaged lists never widen access
      {"{\"a\":1}", "[]", false},          // not an array
      {"[\"db/pass\", 5]", "[]", false},   // a non-string element
      {"[\"*\"]", "\"10.0.0.1\"", false},  // damaged addresses
      {"[\"*\"]", "[]", true},
      {"[\"*\"]", "[\"bogus\"]", false},  // only entries that match nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.paths) + " " + c.ips);
    exec("DELETE FROM api_tokens");
    TokenSpec spec;
    spec.allowed_paths = c.paths;
    spec.allowed_ips = c.ips;
    const std::string text = add_token(spec);
    // The cases with the path pattern * accept this path, so their outcome depends on the address
    // list alone.
    EXPECT_EQ(check(token_header(text), "other/path").has_value(), c.passes);
  }
}

// Only a star at the end is a wildcard, and what stands before it is a prefix compared byte for
// byte. So db* takes db, dbx and db/pass, a*b matches just itself, and ** means the prefix * and
// takes *x but not x. An entry without a final star must equal the whole path, including letter
// case and trailing characters.
TEST(TokenPathAllowed, Patterns) {
  struct Case {
    std::vector<std::string> list;
    const char* path;
    bool allowed;
  } cases[] = {
      {{"db/*"}, "db/pass", true},
      {{"db/*"}, "db/", true},
      {{"db/*"}, "db", false},
      {{"db/*"}, "dbx", false},
      {{"db*"}, "db", true},
      {{"db*"}, "dbx", true},
      {{"db*"}, "db/pass", true},
      {{"a*b"}, "a*b", true},
      {{"a*b"}, "axb", false},
      {{"*"}, "", true},
      {{"*"}, "any/thing", true},
      {{"db/pass"}, "db/pass", true},
      {{"db/pass"}, "Db/pass", false},
      {{"db/pass"}, "db/pass/", false},
      {{"db/pass"}, "db/pass ", false},
      {{}, "", false},
      {{""}, "", true},
      {{""}, "x", false},
      {{"x", "db/*"}, "db/a", true},
      {{"**"}, "*x", true},
      {{"**"}, "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(token_path_allowed(c.list, c.path), c.allowed) << "path '" << c.path << "'";
}

}  // namespace
}  // namespace qm::api::test
