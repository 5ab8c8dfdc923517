// The audit log through the real binary: audited GUI actions add rows, the audit page verifies each
// row (and shows rows altered with the sqlite3 client as failing), retention prunes at once, on
// demand and in the background task at start, guards come before the sealed answer, and nothing is
// written while sealed.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

// Drives a real server process and checks its effects twice: in the HTTP answers and in the
// database rows read with the sqlite3 client. The fixture starts and unseals a server and creates
// the master before each test, leaving the unseal share and the master's session for later
// requests. Rows written by the server verify on the audit page, while rows inserted by hand carry
// the dummy hmac 'h' and serve for counting and pruning. The last test manages its own server
// processes, because it needs one that is never unsealed.
constexpr const char* kMasterPassword = "correct horse battery";
constexpr const char* kUserPassword = "another fine secret";

// The search resumes after the end of each hit, so matches never overlap: "aa" counts once in
// "aaa". The needle must not be empty, or the position would never advance.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Inserts an unsigned row (enough for pruning) with the given timestamp SQL expression.
std::string insert_row_sql(const std::string& operation, const std::string& timestamp_expr) {
  // The timestamp is pasted in as SQL, so it may be a function call; a literal has to bring its
  // own quotes, as kLongAgo does. The closing semicolon lets several inserts be joined into one
  // script.
  return "INSERT INTO audit_log (request_id, timestamp, operation, actor_type, hmac) VALUES ('r', " +
         timestamp_expr + ", '" + operation + "', 'gui_session', 'h');";
}

// Both sides of a 30-day retention: this one is outside it on any run date, and kYesterday is
// computed by SQLite at insert time so that it stays inside.
const std::string kLongAgo = "'2000-01-01T00:00:00+00:00'";
const std::string kYesterday = "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-1 day')";

class AuditFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    start_server(server_, home_.path());
    // A fatal failure inside a helper only leaves that helper, so it has to be checked here before
    // server_ is dereferenced.
    if (HasFatalFailure()) return;

    share_ = init_and_unseal(*server_, Protocol::Http1);
    ASSERT_FALSE(share_.empty());

    master_ = setup_master(*server_, Protocol::Http1, "admin", kMasterPassword);
    ASSERT_FALSE(master_.empty());
  }

  std::string url(const std::string& path) const { return server_->url(path); }
  std::filesystem::path db() const { return home_.path() / "quillmere.db"; }
  std::string rows() { return sqlite_exec(db(), "SELECT count(*) FROM audit_log;"); }

  void unseal() {
    // The qualified name is needed, since plain "unseal" would find this member. The body is
    // checked as well, so that a 200 which leaves the server sealed fails here.
    auto r = e2e::unseal(*server_, Protocol::Http1, share_);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_NE(r.body.find("\"sealed\":false"), std::string::npos) << r.body;
  }

  // A request as `session` (none when empty); a POST without `form` sends an empty body.
  HttpResponse as(const std::string& session, const std::string& method, const std::string& path,
                  std::optional<std::string> form = std::nullopt, Protocol protocol = Protocol::Http1) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty string still counts as a form and gets the content type; only nullopt leaves it
    // out. The retention tests depend on this: "" is saved as 0, while a POST without a form is
    // refused with 415.
    if (form) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    std::optional<std::string> body = form;
    if (!body && method == "POST") body = "";
    return request(*server_, protocol, method, path, std::move(body), std::move(headers), session);
  }

  std::string sign_in(const std::string& username, const std::string& password) {
    std::string session = e2e::sign_in(*server_, Protocol::Http1, username, password);
    // ASSERT macros need a void function, so an empty session is recorded as a failure but still
    // returned; a caller that goes on to use it must check it.
    EXPECT_FALSE(session.empty()) << username;
    return session;
  }

  // A standard user "bob" created by the master; returns its id.
  std::string create_bob() {
    create_user(*server_, Protocol::Http1, master_, "bob", kUserPassword);
    auto id = sqlite_exec(db(), "SELECT id FROM users WHERE username = 'bob';");
    // The client ends its output with a newline, which would otherwise land in the middle of the
    // user's URL path.
    if (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }

  // Declared before server_ and therefore destroyed after it, so the directory object outlives the
  // process object that uses it.
  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
  std::string share_;
  std::string master_;
};

TEST_F(AuditFlow, AuditedActionsAreShownVerifiedAndRowsAlteredInTheFileAreNot) {
  EXPECT_EQ(rows(), "0\n");  // set-up writes no row
  // Done only for the LOGIN row it writes; the new session is dropped and master_ stays in use.
  sign_in("admin", kMasterPassword);
  auto bob = create_bob();
  ASSERT_FALSE(bob.empty());
  EXPECT_EQ(as(master_, "POST", "/gui/users/" + bob + "/disable").status, 303);
  EXPECT_EQ(as(master_, "POST", "/gui/users/" + bob + "/enable").status, 303);
  // Comparing the complete list also shows that creating bob wrote no row. The inner ORDER BY
  // hands the rows over in the order they were written.
  EXPECT_EQ(sqlite_exec(db(),
                   "SELECT group_concat(operation || ':' || actor_type || ':' || response_code || ':' || "
                   "source_ip, ',') FROM (SELECT * FROM audit_log ORDER BY id);"),
            "LOGIN:gui_session:200:127.0.0.1,USER_DISABLE:gui_session:200:127.0.0.1,"
            "USER_ENABLE:gui_session:200:127.0.0.1\n");

  // The total must be 3 in both rounds, so viewing the page may not add a row of its own.
  for (Protocol protocol : kPlainProtocols) {
    auto page = as(master_, "GET", "/gui/audit", std::nullopt, protocol);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("3 events total — currently kept forever."), std::string::npos);
    EXPECT_EQ(count_of(page.body, "<span class=\"pill ok\">ok</span>"), 3u);
    EXPECT_EQ(count_of(page.body, "TAMPERED"), 0u);
    // Newest first.
    EXPECT_LT(page.body.find("USER_ENABLE"), page.body.find("USER_DISABLE"));
    EXPECT_LT(page.body.find("USER_DISABLE"), page.body.find("LOGIN"));
  }

  // One value changed, and one row made undecodable: both fail, the rest still verify.
  ASSERT_EQ(sqlite_exec(db(),
                   "UPDATE audit_log SET source_ip = '10.0.0.1' WHERE operation = 'USER_DISABLE';"
                   "UPDATE audit_log SET timestamp = NULL WHERE operation = 'USER_ENABLE';"),
            "");
  auto page = as(master_, "GET", "/gui/audit");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(count_of(page.body, "<span class=\"pill warn\">TAMPERED</span>"), 2u);
  EXPECT_EQ(count_of(page.body, "<span class=\"pill ok\">ok</span>"), 1u);
  // Failing rows are still listed with what the file now holds: the changed address is shown, and
  // the row without a timestamp keeps its operation.
  EXPECT_NE(page.body.find("10.0.0.1"), std::string::npos);
  EXPECT_NE(page.body.find("USER_ENABLE"), std::string::npos);

  // 250 rows: the page lists the 200 newest (here all unsigned, so all failing) and counts all.
  ASSERT_EQ(sqlite_exec(db(),
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 247) "
                   "INSERT INTO audit_log (request_id, timestamp, operation, actor_type, hmac) "
                   "SELECT 'r', '2026-01-01T00:00:00+00:00', 'UNSIGNED', 'gui_session', 'h' FROM n;"),
            "");
  page = as(master_, "GET", "/gui/audit");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("250 events total"), std::string::npos);
  EXPECT_EQ(count_of(page.body, "<td>UNSIGNED</td>"), 200u);
  EXPECT_EQ(count_of(page.body, "TAMPERED"), 200u);
  // The three original rows are the oldest of the 250, so they are among the 50 left off the page,
  // together with 47 of the inserted ones.
  EXPECT_EQ(page.body.find("LOGIN"), std::string::npos);
}

TEST_F(AuditFlow, GuardsComeFirstThenTheSealedAnswerAndNothingIsWrittenWhileSealed) {
  create_bob();
  std::string bob = sign_in("bob", kUserPassword);
  ASSERT_FALSE(bob.empty());
  struct Route {
    const char* method;
    const char* path;
    std::optional<std::string> form;
  };
  const Route routes[] = {{"GET", "/gui/audit", std::nullopt},
                          {"POST", "/gui/audit/retention", "days=30"},
                          {"POST", "/gui/audit/prune", std::nullopt}};

  // Run once unsealed and once sealed with the same expectations, which shows that the session and
  // master checks come before the seal state matters.
  auto check_guards = [&] {
    for (const auto& r : routes) {
      auto none = as("", r.method, r.path, r.form);
      EXPECT_EQ(none.status, 303) << r.path;
      EXPECT_EQ(none.header("location"), "/gui/login") << r.path;
      auto denied = as(bob, r.method, r.path, r.form);
      EXPECT_EQ(denied.status, 403) << r.path;
      EXPECT_NE(denied.body.find("Only the master user can perform this action."), std::string::npos)
          << r.path;
    }
  };
  check_guards();
  // A body that is not a form is refused before the session is looked at.
  EXPECT_EQ(as("", "POST", "/gui/audit/retention").status, 415);

  EXPECT_EQ(as(master_, "POST", "/gui/seal").status, 303);
  // The sealing itself is still recorded, and its row is the newest one.
  EXPECT_EQ(sqlite_exec(db(), "SELECT operation FROM audit_log ORDER BY id DESC LIMIT 1;"), "SEAL\n");
  // Taken after the SEAL row, so any row written during the sealed phase would show in the
  // comparison further down.
  std::string before = rows();

  // Sealed: audited actions write nothing, the page is the JSON sealed error for the master only.
  sign_in("admin", kMasterPassword);
  // Sealing a second time redirects as usual but must not add another SEAL row.
  EXPECT_EQ(as(master_, "POST", "/gui/seal").status, 303);
  check_guards();
  auto sealed = as(master_, "GET", "/gui/audit");
  EXPECT_EQ(sealed.status, 503);
  EXPECT_EQ(sealed.body, R"({"errors":["Quillmere is sealed"]})");
  // Retention and pruning need no key.
  ASSERT_EQ(sqlite_exec(db(), insert_row_sql("OLD", kLongAgo)), "");
  auto saved = as(master_, "POST", "/gui/audit/retention", "days=30");
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.header("location"), "/gui/audit");
  EXPECT_EQ(sqlite_exec(db(), "SELECT count(*) FROM audit_log WHERE operation = 'OLD';"), "0\n");
  EXPECT_EQ(as(master_, "POST", "/gui/audit/prune").status, 303);
  // The OLD row inserted by hand is pruned and neither POST adds a row, so the count returns to
  // the baseline; the signed rows are too recent for the 30-day limit.
  EXPECT_EQ(rows(), before);

  // Unsealed again, the page shows every row verified.
  unseal();
  auto page = as(master_, "GET", "/gui/audit");
  ASSERT_EQ(page.status, 200);
  // Rows signed before the seal still verify after the unseal. A leftover OLD row would count as
  // one failure here, since it has no valid hmac.
  EXPECT_EQ(count_of(page.body, "TAMPERED"), 0u);
  EXPECT_NE(page.body.find("<td>SEAL</td>"), std::string::npos);
}

TEST_F(AuditFlow, RetentionPrunesAtOnceWhenSavedAndOnDemand) {
  ASSERT_EQ(sqlite_exec(db(), insert_row_sql("OLD", kLongAgo) + insert_row_sql("RECENT", kYesterday)), "");

  // The form trims ("+" is a space in a form body): " 30 " is stored as 30 and prunes at once.
  auto saved = as(master_, "POST", "/gui/audit/retention", "days=+30+");
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.header("location"), "/gui/audit");
  EXPECT_EQ(sqlite_exec(db(), "SELECT value FROM settings WHERE key = 'audit_retention_days';"), "30\n");
  EXPECT_EQ(sqlite_exec(db(), "SELECT group_concat(operation) FROM audit_log;"), "RECENT\n");
  // removed=1 confirms that just one of the two rows was deleted, and days=30 that the trimmed
  // value was used.
  EXPECT_NE(server_->stdout_text().find("quillmere::audit: pruned audit log removed=1 days=30"),
            std::string::npos)
      << server_->stdout_text();

  auto page = as(master_, "GET", "/gui/audit");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("currently 30 days."), std::string::npos);
  EXPECT_NE(page.body.find("value=\"30\""), std::string::npos);

  // On demand.
  ASSERT_EQ(sqlite_exec(db(), insert_row_sql("OLD", kLongAgo)), "");
  auto pruned = as(master_, "POST", "/gui/audit/prune");
  EXPECT_EQ(pruned.status, 303);
  EXPECT_EQ(pruned.header("location"), "/gui/audit");
  EXPECT_EQ(sqlite_exec(db(), "SELECT group_concat(operation) FROM audit_log;"), "RECENT\n");

  // "+30" is 30; junk and negatives store 0 and keep everything.
  struct Case {
    const char* form;
    const char* stored;
  };
  // The second case wraps 30 in an ideographic space, a no-break space and a tab, so trimming is
  // not limited to ASCII blanks. The 20-digit value does not fit a signed 64-bit integer and
  // becomes 0; the 19-digit one is the largest that fits and is kept.
  const Case cases[] = {{"days=%2B30", "30"},
                        {"days=%E3%80%8030%C2%A0%09", "30"},
                        {"days=abc", "0"},
                        {"days=1.5", "0"},
                        {"days=-7", "0"},
                        {"days=", "0"},
                        {"", "0"},
                        {"days=99999999999999999999", "0"},
                        {"days=9223372036854775807", "9223372036854775807"}};
  for (const auto& c : cases) {
    ASSERT_EQ(sqlite_exec(db(), insert_row_sql("OLD", kLongAgo)), "");
    EXPECT_EQ(as(master_, "POST", "/gui/audit/retention", c.form).status, 303) << c.form;
    EXPECT_EQ(sqlite_exec(db(), "SELECT value FROM settings WHERE key = 'audit_retention_days';"),
              std::string(c.stored) + "\n")
        << c.form;
    // Only 30 reaches the year 2000 row: 0 keeps everything, and the largest value spans more days
    // than any stored date is old.
    bool pruned_old = std::string(c.stored) == "30";
    EXPECT_EQ(sqlite_exec(db(), "SELECT count(*) FROM audit_log WHERE operation = 'OLD';"),
              pruned_old ? "0\n" : "1\n")
        << c.form;
    // Clears the row where it survived, so each round starts with exactly one OLD row and the
    // count stays 0 or 1.
    sqlite_exec(db(), "DELETE FROM audit_log WHERE operation = 'OLD';");
  }
  // A retention beyond the time range keeps every row, and the page still answers.
  page = as(master_, "GET", "/gui/audit");
  // Relies on the largest value being the last case, since that is the setting still stored after
  // the loop.
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("currently 9223372036854775807 days."), std::string::npos);
}

// The first run only creates the tables. The setting and rows are then added while no server is
// running, so the pruning can come only from the second start, with no request or unseal behind
// it.
TEST(AuditTask, PrunesOnceAtStartWithoutAnyUnseal) {
  TempDir home;
  ServerOptions o;
  o.home = home.path();
  auto db = home.path() / "quillmere.db";
  {
    ServerProcess first(o);
    ASSERT_TRUE(first.start()) << first.stdout_text() << first.stderr_text();
    first.stop();
  }
  // Two rows are past the limit, one of them with fractional seconds, so that form of timestamp
  // has to be compared correctly too.
  ASSERT_EQ(sqlite_exec(db, "INSERT INTO settings (key, value) VALUES ('audit_retention_days', '30');" +
                           insert_row_sql("OLD", kLongAgo) +
                           insert_row_sql("OLDER", "'1999-12-31T23:59:59.5+00:00'") +
                           insert_row_sql("RECENT", kYesterday)),
            "");

  ServerProcess server(o);
  ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
  const std::string line = "quillmere::audit: pruned audit log removed=2 days=30";
  // The pruning runs in the background and may finish after start() returns, so the output is
  // polled for up to 100 times 50 ms, about five seconds. On a timeout the check below fails and
  // prints the output.
  for (int i = 0; i < 100 && server.stdout_text().find(line) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(server.stdout_text().find(line), std::string::npos) << server.stdout_text();
  EXPECT_EQ(sqlite_exec(db, "SELECT group_concat(operation) FROM audit_log;"), "RECENT\n");
  EXPECT_EQ(server.stdout_text().find("audit prune failed"), std::string::npos);
}

}  // namespace
}  // namespace qm::e2e
