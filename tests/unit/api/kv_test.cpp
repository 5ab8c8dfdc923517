// The key/value handlers called directly on a real database file: envelopes, read limits, version
// order after deletes, read-only tokens, listing by prefix, and one audit row per request.
#include "api/routes/kv.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "audit/audit_log.hpp"
#include "platform/json/json.hpp"
#include "unit/api/kv_fixture.hpp"
#include "unit/support/log_capture.hpp"

namespace qm::api::test {
namespace {

// Each helper awaits a handler directly, with no server or router between, and an empty token
// argument stands for the default token_. Requests therefore pass through the handler's own token
// check and leave real audit rows.
class KvRoutes : public KvFixture {
 protected:
  void SetUp() override {
    KvFixture::SetUp();
    // The default spec is live and writable, allows any path and address, and belongs to the main
    // vault.
    token_ = add_token({});
  }
  http::Response read(const std::string& path, const std::string& token = "") {
    return await(kv_read(state_, peer_, path, token_header(token.empty() ? token_ : token)));
  }
  http::Response write(const std::string& path, const std::string& body_json, const std::string& token = "") {
    // Decoding from JSON text lets a test tell a missing option from a null one, which a WriteBody
    // filled in by hand would not show.
    auto body = json::decode<WriteBody>(body_json);
    EXPECT_TRUE(body) << body_json;
    return await(
        kv_write(state_, peer_, path, token_header(token.empty() ? token_ : token), std::move(*body)));
  }
  http::Response head(const std::string& path, const std::string& token = "") {
    return await(kv_head(state_, peer_, path, token_header(token.empty() ? token_ : token)));
  }
  http::Response remove(const std::string& path, const std::string& token = "") {
    return await(kv_delete(state_, peer_, path, token_header(token.empty() ? token_ : token)));
  }
  // No path goes to the root handler, whose audit row has an empty path; a given path, even "/",
  // goes to the metadata handler and is audited as sent.
  http::Response list(std::optional<std::string> path, bool flag = true, const std::string& token = "") {
    MetadataQuery q;
    q.list = flag;
    auto headers = token_header(token.empty() ? token_ : token);
    if (!path) return await(kv_metadata_root(state_, peer_, headers, q));
    return await(kv_metadata(state_, peer_, *path, headers, q));
  }
  // The envelope's data member, re-serialised compactly.
  static std::string data_of(const http::Response& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v) << r.body;
    const json::Value* d = v ? v->find("data") : nullptr;
    return d ? json::write(*d) : "<none>";
  }
  // Turns each audit row into a pair such as {"READ db/pass", 200}, in table order. A NULL path
  // shows as "<null>", so it differs from the empty path of a root listing, "LIST ".
  std::vector<std::pair<std::string, std::int64_t>> audit_summary() {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& row : audit_rows())
      out.emplace_back(row.operation + " " + row.path.value_or("<null>"), row.response_code);
    return out;
  }

  std::string token_;
};

using Summary = std::vector<std::pair<std::string, std::int64_t>>;

// A read answers the newest live version, and a delete removes just that one. Version numbers are
// not reused: with 2 deleted, the next write is 3, not 2.
TEST_F(KvRoutes, WriteReadDeleteVersionOrder) {
  auto w1 = write("db/pass", R"({"data":{"b":1,"a":"x"}})");
  EXPECT_EQ(w1.status, 200);
  EXPECT_EQ(data_of(w1), R"({"destroyed":false,"version":1})");
  EXPECT_EQ(data_of(write("db/pass", R"({"data":[1,2]})")), R"({"destroyed":false,"version":2})");

  auto r = read("db/pass");
  EXPECT_EQ(r.status, 200);
  // Searches for the data part only, because the envelope around it has other fields this test
  // does not fix.
  EXPECT_NE(r.body.find(
                R"("data":{"data":[1,2],"metadata":{"destroyed":false,"reads_remaining":null,"version":2}})"),
            std::string::npos)
      << r.body;

  auto d = remove("db/pass");
  EXPECT_EQ(d.status, 204);
  EXPECT_TRUE(d.body.empty());
  // With version 2 deleted, version 1 is the newest live one again. Its members come back as a, b
  // although they were sent as b, a.
  EXPECT_EQ(data_of(read("db/pass")),
            R"({"data":{"a":"x","b":1},"metadata":{"destroyed":false,"reads_remaining":null,"version":1}})");
  EXPECT_EQ(data_of(write("db/pass", R"({"data":null})")), R"({"destroyed":false,"version":3})");
  // The first delete takes version 3 and the second takes version 1, since 2 is already gone. The
  // read after them finds nothing.
  EXPECT_EQ(remove("db/pass").status, 204);
  EXPECT_EQ(remove("db/pass").status, 204);
  auto gone = read("db/pass");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"errors":["not found"]})");
  EXPECT_EQ(remove("db/pass").status, 204);  // nothing live left: still 204

  EXPECT_EQ(audit_summary(), (Summary{{"WRITE db/pass", 200},
                                      {"WRITE db/pass", 200},
                                      {"READ db/pass", 200},
                                      {"DELETE db/pass", 204},
                                      {"READ db/pass", 200},
                                      {"WRITE db/pass", 200},
                                      {"DELETE db/pass", 204},
                                      {"DELETE db/pass", 204},
                                      {"READ db/pass", 404},
                                      {"DELETE db/pass", 204}}));
  // For these requests actor_hash holds the id of the token's row, not a hash of its text.
  for (const auto& row : audit_rows()) {
    EXPECT_EQ(row.vault_id, kVaultId);
    EXPECT_EQ(row.actor_hash, "44444444-4444-4444-8444-444444444444");
    EXPECT_EQ(row.actor_type, "api_token");
    EXPECT_EQ(row.source_ip, "10.1.2.3");
  }
}

// reads_remaining is what is left after the read being answered, so a limit of 1 shows 0 on its
// only read. The spent version then drops out and the next read falls back to version 1, which has
// no limit.
TEST_F(KvRoutes, ReadLimitBurnsAndFallsBackToOlderVersion) {
  write("db/pass", R"({"data":"old"})");
  write("db/pass", R"({"data":"once","options":{"max_reads":1}})");
  EXPECT_EQ(data_of(read("db/pass")),
            R"({"data":"once","metadata":{"destroyed":false,"reads_remaining":0,"version":2}})");
  EXPECT_EQ(data_of(read("db/pass")),
            R"({"data":"old","metadata":{"destroyed":false,"reads_remaining":null,"version":1}})");

  // The same countdown with nothing older behind it: a limit of 2 shows 1, then 0, and the third
  // read is 404.
  write("app", R"({"data":true,"options":{"max_reads":2}})");
  EXPECT_EQ(data_of(read("app")),
            R"({"data":true,"metadata":{"destroyed":false,"reads_remaining":1,"version":1}})");
  EXPECT_EQ(data_of(read("app")),
            R"({"data":true,"metadata":{"destroyed":false,"reads_remaining":0,"version":1}})");
  EXPECT_EQ(read("app").status, 404);
}

// HEAD answers what the GET would (status, headers, Content-Length of the same body length) without
// counting a read: a single-use secret survives any number of HEADs, with one "READ" row each.
TEST_F(KvRoutes, HeadCountsNoReadAndMatchesTheGetLength) {
  // The mix covers a string, a number, a nested object with an escape and a line break, an empty
  // array and a bare literal. HEAD must give the length of the body as the GET writes it, which
  // need not be the length of the text sent.
  const std::string values[] = {R"("once")", "7", R"({"b":[1,2.5,null],"a":"\u00e9\n"})", "[]", "true"};
  int n = 0;
  for (const std::string& value : values) {
    // A path per value, h/0 to h/4, keeps each single-use limit separate.
    const std::string path = "h/" + std::to_string(n++);
    write(path, R"({"data":)" + value + R"(,"options":{"max_reads":1}})");
    http::Response first = head(path);
    http::Response second = head(path);
    // Checked before the GET, because that read raises the count.
    EXPECT_EQ(text_value("SELECT CAST(read_count AS TEXT) AS v FROM secrets WHERE path = '" + path + "'"),
              "0");
    http::Response got = read(path);
    ASSERT_EQ(got.status, 200) << value;
    for (const http::Response* h : {&first, &second}) {
      EXPECT_EQ(h->status, 200) << value;
      EXPECT_EQ(h->headers.size(), got.headers.size()) << value;
      EXPECT_EQ(h->headers.at(0).value, got.headers.at(0).value) << value;
      EXPECT_EQ(h->body.size(), got.body.size()) << value << "\n" << got.body;
      // Short values such as 7, [] or true could turn up in the envelope by chance, so only the
      // quoted string and the object are searched for.
      if (value.size() > 4) EXPECT_EQ(h->body.find(value), std::string::npos) << "the value is never loaded";
    }
    // The GET spent the single read, so HEAD must now answer 404 as the GET does.
    EXPECT_EQ(head(path).status, 404);
    EXPECT_EQ(read(path).status, 404);
  }
  // Without a limit reads_remaining is null instead of a number, which changes the body length
  // HEAD has to match.
  write("unlimited", R"({"data":"u"})");
  EXPECT_EQ(head("unlimited").body.size(), read("unlimited").body.size());
  EXPECT_EQ(head("nothing").status, 404);
  EXPECT_EQ(head("nothing", "qm.unknown").status, 403);
  const auto rows = audit_summary();
  ASSERT_GE(rows.size(), 3u);
  // The last two requests were the HEAD of a missing path and the one with an unknown token, so
  // their rows close the list. Row 0 is the write of h/0, and rows 1 and 2 are its two HEADs.
  EXPECT_EQ(rows[rows.size() - 2], (std::pair<std::string, std::int64_t>{"READ nothing", 404}));
  EXPECT_EQ(rows.back(), (std::pair<std::string, std::int64_t>{"READ nothing", 403}));
  EXPECT_EQ(rows[1], (std::pair<std::string, std::int64_t>{"READ h/0", 200}));
  EXPECT_EQ(rows[2], (std::pair<std::string, std::int64_t>{"READ h/0", 200}));

  // A one-byte nonce cannot open the value. HEAD has to report the 500 a GET would give, although
  // it returns no value.
  exec("UPDATE secrets SET value_nonce = x'00' WHERE path = 'unlimited'");
  EXPECT_EQ(head("unlimited").status, 500);
  EXPECT_EQ(read("unlimited").status, 500);
}

// Refusals that concern the request itself, not the token: a read limit below 1, and a path that
// is empty once trimmed. They answer 400 and leave no audit row, unlike a refused token, which is
// recorded.
TEST_F(KvRoutes, WriteRefusalsAndPaths) {
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"db/x", R"({"data":1,"options":{"max_reads":0}})", 400,
       R"({"errors":["max reads must be at least 1"]})"},
      {"db/x", R"({"data":1,"options":{"max_reads":-1}})", 400,
       R"({"errors":["max reads must be at least 1"]})"},
      {" \t ", R"({"data":1})", 400, R"({"errors":["secret path is required"]})"},
  };
  for (const auto& c : cases) {
    auto r = write(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_TRUE(audit_rows().empty());

  for (const char* body :
       {R"({"data":1,"options":{"max_reads":null}})", R"({"data":1,"options":{}})", R"({"data":1})"})
    EXPECT_EQ(write("db/y", body).status, 200) << body;
  // A null limit, empty options and no options at all each store NULL, meaning no limit. The count
  // of 3 also shows the blank-path write stored nothing, since it had no limit either and would
  // have made 4.
  EXPECT_EQ(text_value("SELECT CAST(COUNT(*) AS TEXT) AS v FROM secrets WHERE max_reads IS NULL"), "3");

  // Stored under the trimmed path; the audit row and the delete keep the path as sent.
  exec("DELETE FROM audit_log");
  EXPECT_EQ(write(" db/z ", R"({"data":"v"})").status, 200);
  EXPECT_EQ(read("db/z").status, 200);
  EXPECT_EQ(read(" db/z ").status, 404);
  // The 204 says only that nothing live is left under the path with its spaces. The version stored
  // under db/z is untouched, as the next read shows.
  EXPECT_EQ(remove(" db/z ").status, 204);
  EXPECT_EQ(read("db/z").status, 200);
  EXPECT_EQ(audit_summary(), (Summary{{"WRITE  db/z ", 200},
                                      {"READ db/z", 200},
                                      {"READ  db/z ", 404},
                                      {"DELETE  db/z ", 204},
                                      {"READ db/z", 200}}));
}

// A token that is not writable is refused with 403 on write and delete, and each refusal is
// audited under the token's own id. Reading and listing work as usual.
TEST_F(KvRoutes, ReadOnlyTokenReadsAndListsButNeitherWritesNorDeletes) {
  write("db/pass", R"({"data":1})");
  TokenSpec ro;
  ro.id = "66666666-6666-4666-8666-666666666666";
  ro.text = "qm.read-only";
  ro.writable = false;
  add_token(ro);
  // Drops the row left by the setup write, so the summary below starts at the first request under
  // test.
  exec("DELETE FROM audit_log");
  EXPECT_EQ(write("db/pass", R"({"data":2})", ro.text).status, 403);
  EXPECT_EQ(remove("db/pass", ro.text).status, 403);
  EXPECT_EQ(read("db/pass", ro.text).status, 200);
  EXPECT_EQ(list(std::nullopt, true, ro.text).status, 200);
  EXPECT_EQ(
      audit_summary(),
      (Summary{{"WRITE db/pass", 403}, {"DELETE db/pass", 403}, {"READ db/pass", 200}, {"LIST ", 200}}));
  EXPECT_EQ(audit_rows()[0].actor_hash, ro.id);
  // One live row proves neither refused request took effect: the write would have made it 2, the
  // delete 0.
  EXPECT_EQ(text_value("SELECT CAST(COUNT(*) AS TEXT) AS v FROM secrets WHERE deleted_at IS NULL"), "1");
}

// A write needs the token's created_by, so with NULL there it ends in a 500 with a general message
// and no audit row. A delete does not need an owner and goes through.
TEST_F(KvRoutes, TokenWithoutOwnerCannotWriteButDeletes) {
  write("db/pass", R"({"data":1})");
  TokenSpec orphan;
  orphan.id = "77777777-7777-4777-8777-777777777777";
  orphan.text = "qm.orphan";
  orphan.created_by.reset();
  add_token(orphan);
  exec("DELETE FROM audit_log");
  auto r = write("db/pass", R"({"data":2})", orphan.text);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"errors":["internal error"]})");
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_EQ(remove("db/pass", orphan.text).status, 204);
  EXPECT_EQ(audit_summary(), (Summary{{"DELETE db/pass", 204}}));
}

// The prefix matches whole path segments: "db" finds db itself and what lies under db/, but not
// dbx/a. Trailing slashes make no difference, so "/" comes down to no prefix and lists everything
// live. The keys come back sorted, and the deleted path is left out.
TEST_F(KvRoutes, ListingByPrefix) {
  for (const char* p : {"db", "db/user", "db/pass", "dbx/a", "app"}) write(p, R"({"data":1})");
  write("gone", R"({"data":1})");
  remove("gone");
  exec("DELETE FROM audit_log");
  EXPECT_EQ(data_of(list(std::nullopt)), R"({"keys":["app","db","db/pass","db/user","dbx/a"]})");
  for (const char* p : {"db", "db/", "db//"})
    EXPECT_EQ(data_of(list(std::string(p))), R"({"keys":["db","db/pass","db/user"]})") << p;
  EXPECT_EQ(data_of(list(std::string("/"))), R"({"keys":["app","db","db/pass","db/user","dbx/a"]})");
  // A prefix that matches nothing is an empty list with 200, not a 404.
  EXPECT_EQ(data_of(list(std::string("nothing"))), R"({"keys":[]})");

  auto refused = list(std::string("db"), false);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"errors":["only ?list=true is supported on metadata"]})");
  EXPECT_EQ(list(std::nullopt, false).status, 400);
  // Six rows for eight calls: the two refused for the missing list flag are not recorded. Paths
  // are kept as sent, slashes included.
  EXPECT_EQ(audit_summary(), (Summary{{"LIST ", 200},
                                      {"LIST db", 200},
                                      {"LIST db/", 200},
                                      {"LIST db//", 200},
                                      {"LIST /", 200},
                                      {"LIST nothing", 200}}));

  // The token check runs before the list flag is looked at.
  auto bad = list(std::nullopt, false, "qm.nobody");
  EXPECT_EQ(bad.status, 403);
}

// Both tokens wrap the same vault key, so nothing here fails for want of the right key; the vaults
// are kept apart by the vault id the lookup uses.
TEST_F(KvRoutes, EveryRouteOnlySeesTheTokensVault) {
  write("db/pass", R"({"data":"main"})");
  TokenSpec other;
  other.id = "88888888-8888-4888-8888-888888888888";
  other.text = "qm.other-vault";
  other.vault_id = std::string(kOtherVaultId);
  add_token(other);
  EXPECT_EQ(read("db/pass", other.text).status, 404);
  EXPECT_EQ(data_of(list(std::nullopt, true, other.text)), R"({"keys":[]})");
  // Finds nothing to delete in its own vault and still answers 204; the read after it shows the
  // main vault's version is live.
  EXPECT_EQ(remove("db/pass", other.text).status, 204);
  EXPECT_EQ(read("db/pass").status, 200);
}

// Covers a write, a read and a refusal of an unknown token, so the row for a request that matched
// no token must verify as well. Under a different key none of the rows may verify.
TEST_F(KvRoutes, AuditRowsVerifyUnderTheMasterKey) {
  write("db/pass", R"({"data":1})");
  read("db/pass");
  read("db/pass", "qm.nobody");
  auto events = await(read_recent_audit_events(*pool_));
  ASSERT_TRUE(events);
  // Without a fixed count the two loops below would pass on an empty list.
  ASSERT_EQ(events->size(), 3u);
  for (bool ok : verify_audit_rows(master_, *events)) EXPECT_TRUE(ok);
  for (bool ok : verify_audit_rows(key_of(0x99), *events)) EXPECT_FALSE(ok);
}

// A request's audit row commits in its read's or write's own transaction, in a savepoint: a row the
// database refuses is logged and leaves the counted read and the new version standing.
TEST_F(KvRoutes, AuditRowTheDatabaseRefusesLeavesTheReadAndTheWriteStanding) {
  qm::test::LogCapture logs("warn");
  // In SQLite, RAISE(ABORT) undoes the failing statement but leaves the transaction open, so the
  // rest of the request can still commit.
  exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'no audit'); END;");
  EXPECT_EQ(write("db/pass", R"({"data":"v","options":{"max_reads":2}})").status, 200);
  EXPECT_EQ(data_of(read("db/pass")),
            R"({"data":"v","metadata":{"destroyed":false,"reads_remaining":1,"version":1}})");
  EXPECT_EQ(read("db/none").status, 404);
  EXPECT_TRUE(audit_rows().empty());
  // One warning for each request so far: the write, the counted read and the 404.
  EXPECT_EQ(logs.matching("failed to write audit row").size(), 3u);

  exec("DROP TRIGGER refuse_audit;");
  // 0 remaining, not 1, proves the read made while the trigger stood was committed.
  EXPECT_EQ(data_of(read("db/pass")),
            R"({"data":"v","metadata":{"destroyed":false,"reads_remaining":0,"version":1}})");
  EXPECT_EQ(read("db/pass").status, 404);
  EXPECT_EQ(audit_summary(), (Summary{{"READ db/pass", 200}, {"READ db/pass", 404}}));
}

// A read whose token passes takes its check, its read and the token's use in one write; any other
// token is checked on its own first. Either way, each token gets the answer, the audit row and the
// last use the check and the read give it, and a read that fails inside the shared write keeps the
// recorded use but nothing of the read.
TEST_F(KvRoutes, ReadsAnswerEveryTokenAsItsCheckAndReadDo) {
  // The limit of 9 is never reached, because read_count goes back to 0 before each case; it just
  // makes the reads of db/pass countable.
  ASSERT_EQ(write("db/pass", R"({"data":"v","options":{"max_reads":9}})").status, 200);
  ASSERT_EQ(write("db/corrupt", R"({"data":"w"})").status, 200);
  // This token check passes and the failure comes later, when the value is opened.
  exec("UPDATE secrets SET value_nonce = x'00' WHERE path = 'db/corrupt'");
  // None means no audit row, Anonymous a row without vault or token id, and Identified a row with
  // both.
  enum class Row { None, Anonymous, Identified };
  struct Case {
    const char* name;
    std::function<void(TokenSpec&)> token;
    std::string path;
    int status;
    Row row;
    // Kept apart from status because they can differ: a damaged path list answers 500 but is
    // recorded as 403.
    std::int64_t code;  // of the audit row
    bool used;          // last_used_at recorded
    std::int64_t reads;  // read_count of db/pass afterwards
  };
  // A token that is revoked, expired or sealed under another key is refused without a recorded
  // use. One refused for its path or address has already been opened, so its use is recorded
  // though nothing is read. The value that does not open keeps the use but has no audit row,
  // because the row goes with the failed read.
  const std::vector<Case> cases = {
      {"passes", [](TokenSpec&) {}, "db/pass", 200, Row::Identified, 200, true, 1},
      {"passes, no live version", [](TokenSpec&) {}, "db/none", 404, Row::Identified, 404, true, 0},
      {"passes, value that does not open", [](TokenSpec&) {}, "db/corrupt", 500, Row::None, 0, true, 0},
      {"revoked", [](TokenSpec& t) { t.revoked = true; }, "db/pass", 403, Row::Anonymous, 403, false, 0},
      {"expired", [](TokenSpec& t) { t.expires_at = "2020-01-01T00:00:00Z"; }, "db/pass", 403, Row::Anonymous,
       403, false, 0},
      {"wrap under another key", [](TokenSpec& t) { t.wrap_master = key_of(0x77); }, "db/pass", 403,
       Row::Anonymous, 403, false, 0},
      {"damaged path list", [](TokenSpec& t) { t.allowed_paths = "not json"; }, "db/pass", 500, Row::Identified,
       403, false, 0},
      {"path not allowed", [](TokenSpec& t) { t.allowed_paths = R"(["app/*"])"; }, "db/pass", 403,
       Row::Identified, 403, true, 0},
      {"address not allowed", [](TokenSpec& t) { t.allowed_ips = R"(["192.168.0.0/16"])"; }, "db/pass", 403,
       Row::Identified, 403, true, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM audit_log; UPDATE secrets SET read_count = 0");
    TokenSpec spec;
    // The index fills the last digit of the id, so the table can hold ten cases before the id
    // grows too long. It is raised on the next line, after both strings have used the same number.
    spec.id = "66666666-6666-4666-8666-66666666666" + std::to_string(n);
    spec.text = "qm.read-case-" + std::to_string(n++);
    // Runs on a spec that is otherwise valid, so each case differs from a passing token in one
    // respect.
    c.token(spec);
    add_token(spec);
    EXPECT_EQ(read(c.path, spec.text).status, c.status);
    auto rows = audit_rows();
    if (c.row == Row::None) {
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].operation, "READ");
      EXPECT_EQ(rows[0].path, c.path);
      EXPECT_EQ(rows[0].response_code, c.code);
      EXPECT_EQ(rows[0].source_ip, "10.1.2.3");
      const bool identified = c.row == Row::Identified;
      EXPECT_EQ(rows[0].vault_id, identified ? std::optional<std::string>(kVaultId) : std::nullopt);
      EXPECT_EQ(rows[0].actor_hash, identified ? std::optional<std::string>(spec.id) : std::nullopt);
    }
    // last_used_at is NULL in a new row and text_value gives nullopt for NULL, so a value here
    // means the use was committed.
    EXPECT_EQ(text_value("SELECT last_used_at AS v FROM api_tokens WHERE id = '" + spec.id + "'").has_value(),
              c.used);
    // Checked for db/pass even when the case reads another path or is refused, where the count has
    // to stay 0.
    EXPECT_EQ(text_value("SELECT CAST(read_count AS TEXT) AS v FROM secrets WHERE path = 'db/pass'"),
              std::to_string(c.reads));
  }
}

}  // namespace
}  // namespace qm::api::test
