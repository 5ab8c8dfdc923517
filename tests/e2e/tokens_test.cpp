// API tokens against the real binary over HTTP/1.1 and HTTP/2: the GUI token pages with their guards,
// minting and revocation, and the self-service lookup, renewal and revocation routes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

// Two refusals that must not be confused: this one is for form input that is not a positive whole
// number, the next for a number that can be read but leads to an expiry too far ahead. Renewal
// through JSON uses the second one too.
constexpr std::string_view kTtlRefused = "TTL must be a positive number of hours.";
constexpr std::string_view kOutOfRange =
    "token lifetime out of range: the expiry must not fall after the year 9999";

// An unsealed instance with a master account and a vault "ops" with an admin ("ad"), an editor
// ("ed") and a viewer ("vi"); "no" is a user without membership; "dev" is a second vault.
class Tokens : public ServerTest {
 protected:
  void SetUp() override {
    start_with_master({"ad", "ed", "vi", "no"}, "user-password");
    // Fatal failures inside start_with_master do not end this function, and the steps below need
    // its server and master session.
    if (HasFatalFailure()) return;
    vault_ = new_vault("ops");
    other_vault_ = new_vault("dev");
    ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault_, "ad", "admin"));
    ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault_, "ed", "editor"));
    ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault_, "vi", "viewer"));
    // "ed" is an editor in both vaults, so a test can address a token of one vault through the
    // other's path without being stopped by the membership guard.
    ASSERT_TRUE(assign_member(*server_, GetParam(), master_, other_vault_, "ed", "editor"));
    admin_ = sign_in("ad");
    editor_ = sign_in("ed");
    viewer_ = sign_in("vi");
    outsider_ = sign_in("no");
    // An empty string means a failed sign-in. Stopping here keeps the guard tests from being
    // refused for lack of a session when they mean to test the role.
    ASSERT_FALSE(admin_.empty() || editor_.empty() || viewer_.empty() || outsider_.empty());
  }

  std::string sign_in(std::string_view name) {
    // The member of the same name hides the namespace's function, so the call needs the e2e::
    // qualifier to compile.
    return e2e::sign_in(*server_, GetParam(), name, "user-password");
  }
  std::string new_vault(std::string_view name) { return create_vault(*server_, GetParam(), master_, name); }

  // A self-service call with the token header; `content_type` empty sends none.
  HttpResponse self(const std::string& method, std::string_view route, const std::string& token,
                    std::optional<std::string> body = std::nullopt, const std::string& content_type = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty token leaves the header out altogether, which is how the tests make a call without
    // any token.
    if (!token.empty()) headers.push_back({"x-vault-token", token});
    if (!content_type.empty()) headers.push_back({"content-type", content_type});
    return request(method, "/v1/auth/token/" + std::string(route), std::move(body), std::move(headers));
  }

  std::string tokens_path(const std::string& vault) const { return "/gui/vaults/" + vault + "/tokens"; }

  // Mints through the form as `session`; the token text from the created page ("" when refused).
  std::string mint(const std::string& fields, const std::string& session) {
    return mint_token(*server_, GetParam(), session, vault_, fields);
  }
  // Mints as the editor. The default fields leave the lifetime blank, so the token never expires
  // and cannot be renewed; tests that need a renewable one pass their own fields.
  std::string mint(
      const std::string& fields = "display_name=ci&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw") {
    return mint(fields, editor_);
  }
  // The argument is compared with display_name, not with a hash. It is pasted into the SQL as it
  // is, so it must hold no quote, and the name should be used by one token only.
  std::string token_id(const std::string& token_hash_sql_name) {
    return db_value("SELECT id FROM api_tokens WHERE display_name = '" + token_hash_sql_name + "'");
  }
  // Counts the tokens of both vaults, revoked ones included, since revoking sets a flag and keeps
  // the row. The result is text, hence comparisons with "0" and "1".
  std::string rows() { return db_value("SELECT COUNT(*) FROM api_tokens"); }

  // Session values of the four users, then the ids of the vaults "ops" and "dev".
  std::string admin_, editor_, viewer_, outsider_, vault_, other_vault_;
};

TEST_P(Tokens, GuardsOfTheThreeRoutes) {
  const std::string fields = "display_name=x&ttl_hours=&access=rw";
  const std::string revoke = tokens_path(vault_) + "/some-id/revoke";
  // No cookie and an unknown session must be treated alike. The three requests in the inner list
  // are all sent, in the order written, before the first answer is checked.
  for (const std::string& session : {std::string(), std::string("not-a-session")}) {
    for (auto r : {get_page(tokens_path(vault_), session), post(tokens_path(vault_), fields, session),
                   post(revoke, "", session)}) {
      EXPECT_EQ(r.status, 303);
      EXPECT_EQ(r.header("location"), "/gui/login");
    }
  }
  // The master is among the refused: creating a vault and managing its members gives no access to
  // its tokens.
  for (const std::string& session : {viewer_, outsider_, master_}) {
    for (auto r : {get_page(tokens_path(vault_), session), post(tokens_path(vault_), fields, session),
                   post(revoke, "", session)}) {
      EXPECT_EQ(r.status, 403);
      EXPECT_TRUE(contains(r.body, "You do not have access to this vault."));
    }
  }
  const std::string missing = "/gui/vaults/00000000-0000-4000-8000-000000000000/tokens";
  EXPECT_EQ(get_page(missing, editor_).status, 404);
  EXPECT_TRUE(contains(post(missing, fields, editor_).body, "That vault does not exist."));
  // Revoking in a vault that does not exist answers 403, unlike the page above, which answers 404.
  EXPECT_EQ(post(missing + "/x/revoke", "", editor_).status, 403);
  // None of the refused posts above may have left a row behind.
  EXPECT_EQ(rows(), "0");

  // A refused form body is answered before any guard.
  auto bad = request("POST", tokens_path(vault_), "display_name=a", {{"content-type", "text/plain"}});
  EXPECT_EQ(bad.status, 415);

  auto list = get_page(tokens_path(vault_), admin_);
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(contains(list.body, "No tokens yet."));
  EXPECT_EQ(list.header("content-type"), "text/html; charset=utf-8");
}

TEST_P(Tokens, MintListUseAndRevoke) {
  // The form is untidy on purpose: blanks around the name and the hours, mixed line ends, an empty
  // line, a repeated path and the access value in upper case.
  const std::string token = mint(
      "display_name=+ci+deployer+&allowed_paths=" + form_encode(" app/* \r\n\r\ndb/x\r\napp/*") +
      "&allowed_ips=" + form_encode("127.0.0.1\n::1\n") + "&ttl_hours=" + form_encode(" 24 ") + "&access=RO");
  // The prefix "qm." takes 3 characters and the random part 43.
  ASSERT_EQ(token.size(), 46u);
  EXPECT_EQ(token.substr(0, 3), "qm.");
  EXPECT_EQ(
      db_value(
          "SELECT display_name || '|' || allowed_paths || '|' || allowed_ips || '|' || renewable || '|' || "
          "renew_period || '|' || writable || '|' || revoked FROM api_tokens"),
      R"(ci deployer|["app/*","db/x","app/*"]|["127.0.0.1","::1"]|1|86400|1|0)");
  const std::string expires = db_value("SELECT expires_at FROM api_tokens");
  EXPECT_TRUE(contains(expires, "+00:00")) << expires;
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM api_tokens WHERE token_hash = '" + token + "'"), "0");
  EXPECT_FALSE(contains(server_->stdout_text(), token));
  // Without this line the check above would mean little: it shows that the log being searched does
  // cover the minting.
  EXPECT_TRUE(contains(server_->stdout_text(), "API token created"));

  // Blank form: writable, every path and address, never expires, not renewable. A second mint differs.
  const std::string plain = mint("display_name=&allowed_paths=&allowed_ips=&ttl_hours=&access=ro", admin_);
  const std::string again = mint("display_name=&allowed_paths=&allowed_ips=&ttl_hours=&access=ro", admin_);
  ASSERT_FALSE(plain.empty() || again.empty());
  EXPECT_NE(plain, again);
  // In SQL, joining NULL to a string makes the whole result NULL, so the empty columns are tested
  // with IS NULL and give 1 each, hence "111". The filter leaves out the first token, and the two
  // that remain are alike, so either may be returned.
  EXPECT_EQ(
      db_value("SELECT allowed_paths || '|' || allowed_ips || '|' || renewable || '|' || writable || '|' || "
               "(expires_at IS NULL) || (renew_period IS NULL) || (display_name IS NULL) FROM api_tokens "
               "WHERE renewable = 0 LIMIT 1"),
      R"(["*"]|[]|0|0|111)");

  auto list = get_page(tokens_path(vault_), editor_);
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(contains(list.body, "<td>ci deployer</td>"));
  EXPECT_TRUE(contains(list.body, "<td class=\"muted\">any</td>"));
  EXPECT_TRUE(contains(list.body, "<td class=\"muted\">never</td>"));
  EXPECT_FALSE(contains(list.body, token));

  // Revoking through another vault's path changes nothing but still answers the redirect.
  const std::string id = token_id("ci deployer");
  // The editor belongs to "dev" as well and passes its guard, so what protects the token is that
  // the revocation matches the vault together with the id. The lookup below shows it still works.
  auto elsewhere = post(tokens_path(other_vault_) + "/" + id + "/revoke", "", editor_);
  EXPECT_EQ(elsewhere.status, 303);
  EXPECT_EQ(elsewhere.header("location"), tokens_path(other_vault_));
  EXPECT_EQ(self("GET", "lookup-self", token).status, 200);

  auto revoked = post(tokens_path(vault_) + "/" + id + "/revoke", "", editor_);
  EXPECT_EQ(revoked.status, 303);
  EXPECT_EQ(revoked.header("location"), tokens_path(vault_));
  EXPECT_EQ(db_value("SELECT revoked FROM api_tokens WHERE id = '" + id + "'"), "1");
  EXPECT_TRUE(
      contains(get_page(tokens_path(vault_), editor_).body, "<span class=\"pill warn\">revoked</span>"));
  // The change takes effect on the next request, for the self-service routes and the key/value
  // route alike.
  EXPECT_EQ(self("GET", "lookup-self", token).status, 403);
  EXPECT_EQ(self("POST", "renew-self", token).status, 403);
  EXPECT_EQ(self("POST", "revoke-self", token).status, 403);
  auto kv = request("GET", "/v1/secret/data/app/x", std::nullopt, {{"x-vault-token", token}});
  EXPECT_EQ(kv.status, 403);
  // Revoking again is no error.
  EXPECT_EQ(post(tokens_path(vault_) + "/" + id + "/revoke", "", editor_).status, 303);
}

TEST_P(Tokens, RefusedLifetimesMintNothing) {
  // Zero, a negative number, a fraction, two texts that are not plain numbers, and a number too
  // large for 64 bits.
  for (std::string_view ttl : {"0", "-1", "1.5", "abc", "12h", "99999999999999999999"}) {
    auto r =
        post(tokens_path(vault_), "display_name=x&ttl_hours=" + form_encode(ttl) + "&access=rw", editor_);
    EXPECT_EQ(r.status, 400) << ttl;
    EXPECT_TRUE(contains(r.body, kTtlRefused)) << ttl;
    EXPECT_TRUE(contains(r.body, "<h1>API tokens</h1>")) << ttl;
  }
  // Whole numbers of hours whose expiry falls after year 9999, the one whose seconds overflow included.
  for (std::string_view ttl : {"100000000", "2562047788015215", "9223372036854775807"}) {
    auto r =
        post(tokens_path(vault_), "display_name=x&ttl_hours=" + std::string(ttl) + "&access=rw", editor_);
    EXPECT_EQ(r.status, 400) << ttl;
    EXPECT_TRUE(contains(r.body, kOutOfRange)) << ttl;
  }
  EXPECT_EQ(rows(), "0");
}

TEST_P(Tokens, LookupRenewAndRevokeSelf) {
  const std::string renewable =
      mint("display_name=r&allowed_paths=app%2F*&allowed_ips=10.0.0.0%2F8&ttl_hours=1");
  const std::string fixed = mint("display_name=f&ttl_hours=");
  ASSERT_FALSE(renewable.empty() || fixed.empty());

  auto got = self("GET", "lookup-self", renewable);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header("content-type"), "application/json");
  const std::string id = token_id("r");
  const std::string created = db_value("SELECT created_at FROM api_tokens WHERE id = '" + id + "'");
  const std::string expires = db_value("SELECT expires_at FROM api_tokens WHERE id = '" + id + "'");
  const std::string data = between(got.body, "\"data\":", ",\"wrap_info\"");
  // The comparison stops right after "ttl": because the remaining seconds depend on when the
  // request is handled.
  EXPECT_TRUE(data.starts_with("{\"accessor\":\"" + id + "\",\"creation_time\":\"" + created +
                               "\",\"display_name\":\"r\",\"expire_time\":\"" + expires + "\",\"id\":\"" +
                               id + "\",\"meta\":{\"allowed_ips\":[\"10.0.0.0/8\"],\"vault_id\":\"" + vault_ +
                               "\"},\"policies\":[\"app/*\"],\"renewable\":true,\"ttl\":"))
      << data;
  // This "renewable" belongs to the response's outer envelope and stays false, although the
  // token's own flag inside "data" is true.
  EXPECT_TRUE(contains(got.body, "\"lease_id\":\"\",\"renewable\":false,\"lease_duration\":0,"));
  // POST answers the same and ignores its body.
  auto posted = self("POST", "lookup-self", renewable, "not json", "text/plain");
  EXPECT_EQ(posted.status, 200);
  EXPECT_TRUE(contains(posted.body, "\"accessor\":\"" + id + "\""));

  // Blanks around the token are trimmed (HTTP/2 itself refuses such a field value as malformed).
  const std::string padded = GetParam() == Protocol::Http1 ? " " + fixed + "\t" : fixed;
  auto fixed_lookup = self("GET", "lookup-self", padded);
  // For a token without an expiry a ttl of 0 means "no limit", not "expired"; the null expire_time
  // tells the two apart.
  EXPECT_TRUE(contains(fixed_lookup.body, "\"expire_time\":null,"));
  EXPECT_TRUE(contains(fixed_lookup.body, "\"renewable\":false,\"ttl\":0}"));
  auto not_renewable = self("POST", "renew-self", fixed);
  EXPECT_EQ(not_renewable.status, 400);
  EXPECT_EQ(not_renewable.body, R"({"errors":["token is not renewable"]})");

  // Body refusals come before the token is looked at.
  EXPECT_EQ(self("POST", "renew-self", "", "{}", "text/plain").status, 415);
  // An empty body that claims to be JSON cannot be parsed and gives 400, while well-formed JSON
  // with a value of the wrong type gives 422.
  EXPECT_EQ(self("POST", "renew-self", renewable, "", "application/json").status, 400);
  EXPECT_EQ(self("POST", "renew-self", renewable, R"({"increment":1.5})", "application/json").status, 422);
  for (std::string_view increment : {"0", "-5"}) {
    auto r = self("POST", "renew-self", renewable, "{\"increment\":" + std::string(increment) + "}",
                  "application/json");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"errors":["nothing to renew"]})");
  }
  auto too_far =
      self("POST", "renew-self", renewable, R"({"increment":9223372036854775807})", "application/json");
  EXPECT_EQ(too_far.status, 400);
  EXPECT_TRUE(contains(too_far.body, kOutOfRange));
  // One check for all the refusals above: none of them may have moved the expiry.
  EXPECT_EQ(db_value("SELECT expires_at FROM api_tokens WHERE id = '" + id + "'"), expires);

  // The increment is in seconds and counts from now, not from the old expiry, so 60 shortens a
  // token that had almost an hour left.
  auto shorter = self("POST", "renew-self", renewable, R"({"increment":60})", "application/json");
  ASSERT_EQ(shorter.status, 200) << shorter.body;
  const std::string renewed = db_value("SELECT expires_at FROM api_tokens WHERE id = '" + id + "'");
  EXPECT_NE(renewed, expires);
  const std::string ttl = between(shorter.body, "\"ttl\":", "}");
  // The ttl is in whole seconds, so it may already have dropped by one when the answer is built.
  EXPECT_TRUE(ttl == "59" || ttl == "60") << shorter.body;
  EXPECT_TRUE(
      contains(shorter.body, "\"data\":{\"expire_time\":\"" + renewed + "\",\"renewable\":true,\"ttl\":"));
  // Without a Content-Type the body is not read: the renew period applies.
  auto by_period = self("POST", "renew-self", renewable, "garbage", "");
  ASSERT_EQ(by_period.status, 200) << by_period.body;
  // The period is the one fixed at minting, 1 hour or 3600 seconds. The 60 seconds of the previous
  // renewal have not replaced it.
  const std::string hour = between(by_period.body, "\"ttl\":", "}");
  EXPECT_TRUE(hour == "3599" || hour == "3600") << by_period.body;

  // A missing token and an unknown one are refused in the same way, so the answer does not tell
  // them apart.
  for (const std::string& missing : {std::string(), std::string("qm.unknown")}) {
    EXPECT_EQ(self("GET", "lookup-self", missing).status, 403);
    EXPECT_EQ(self("POST", "revoke-self", missing).status, 403);
    EXPECT_EQ(self("POST", "renew-self", missing).body, R"({"errors":["permission denied"]})");
  }

  auto gone = self("POST", "revoke-self", renewable);
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(self("POST", "revoke-self", renewable).status, 403);
  EXPECT_EQ(self("GET", "lookup-self", renewable).status, 403);
}

TEST_P(Tokens, SealedInstance) {
  const std::string token = mint();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(post("/gui/seal", "", master_).status, 303);

  const std::string id = token_id("ci");
  // While sealed, the GUI routes answer 200 with the sealed page, so the status alone does not
  // show that nothing was done. The database checks below do.
  for (auto r : {get_page(tokens_path(vault_), editor_), post(tokens_path(vault_), "ttl_hours=", editor_),
                 post(tokens_path(vault_) + "/" + id + "/revoke", "", editor_)}) {
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, "Instance sealed"));
    EXPECT_TRUE(contains(r.body, kSealedText));
  }
  EXPECT_EQ(db_value("SELECT revoked FROM api_tokens"), "0");
  EXPECT_EQ(rows(), "1");
  // The self-service routes need no key material.
  EXPECT_EQ(self("GET", "lookup-self", token).status, 200);
  EXPECT_EQ(self("POST", "renew-self", token).status, 400);  // never expires, so not renewable
  EXPECT_EQ(self("POST", "revoke-self", token).status, 204);
}

// A token whose stored access list was damaged is refused alike by the key/value check and by
// lookup-self: the self-service view never shows access that the check refuses.
TEST_P(Tokens, DamagedAccessListFailsClosedEverywhere) {
  const std::string token = mint();
  ASSERT_FALSE(token.empty());
  // Shows that the token works at first, so the errors below come from the damage.
  ASSERT_EQ(self("GET", "lookup-self", token).status, 200);
  // The second statement repairs the paths before it damages the addresses, so each column is
  // tested by itself. Its value is valid JSON of the wrong shape, an object where a list belongs,
  // whereas the first is not JSON at all.
  for (const char* damage : {"UPDATE api_tokens SET allowed_paths = 'not json';",
                             "UPDATE api_tokens SET allowed_paths = '[\"*\"]', allowed_ips = '{\"a\":1}';"}) {
    sqlite_exec(database_path(*server_), damage);
    for (const char* method : {"GET", "POST"}) {
      auto looked = self(method, "lookup-self", token);
      EXPECT_EQ(looked.status, 500) << damage << looked.body;
      EXPECT_EQ(looked.body, "{\"errors\":[\"internal error\"]}");
    }
    EXPECT_EQ(request("GET", "/v1/secret/data/app/x", std::nullopt, {{"x-vault-token", token}}).status, 500);
  }
  // The caller gets just "internal error"; the actual cause is found in the log.
  EXPECT_TRUE(contains(server_->stdout_text(), "corrupt token access list"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, Tokens, ::testing::ValuesIn(kPlainProtocols), protocol_name);

}  // namespace
}  // namespace qm::e2e
