// First-run set-up, sign-in and sign-out, the lock-out, user administration and the password
// change, against the real binary over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

constexpr std::string_view kClearCookie = "qm_session=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0";

std::string credentials(std::string_view name, std::string_view password) {
  return form({{"username", name}, {"password", password}});
}

// The token of a Set-Cookie value of the form the server sets for a new session, or "".
std::string session_token(const HttpResponse& r, std::string_view max_age = "28800") {
  const std::string value = r.header("set-cookie");
  const std::string prefix = "qm_session=";
  const std::string suffix = "; HttpOnly; SameSite=Lax; Path=/; Max-Age=" + std::string(max_age);
  if (value.size() != prefix.size() + 43 + suffix.size()) return "";
  if (value.compare(0, prefix.size(), prefix) != 0 ||
      value.compare(prefix.size() + 43, suffix.size(), suffix) != 0)
    return "";
  std::string token = value.substr(prefix.size(), 43);
  for (char c : token)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return "";
  return token;
}

class Identity : public ServerTest {
 protected:
  virtual ServerOptions options() { return {}; }
  void SetUp() override {
    start_server(options());
  }

  // Signs in and returns the session token ("" when the answer was not the session redirect).
  std::string sign_in(std::string_view name, std::string_view password) {
    auto r = post("/gui/login", credentials(name, password));
    if (r.status != 303 || r.header("location") != "/gui/") return "";
    return session_token(r);
  }
  // The id of a user from the user list's disable or enable form.
  std::string user_id(const std::string& master_token, std::string_view name) {
    std::string page = get_page("/gui/users", master_token).body;
    auto at = page.find("<td>" + std::string(name) + "</td>");
    if (at == std::string::npos) return "";
    auto action = page.find("/gui/users/", at);
    if (action == std::string::npos) return "";
    return page.substr(action + 11, 36);
  }
  std::string set_up_master() {
    auto r = post("/gui/setup", credentials("admin", "master-password"));
    EXPECT_EQ(r.status, 303);
    return session_token(r);
  }

};

TEST_P(Identity, SetUpSignInAndSignOut) {
  auto form = get_page("/gui/setup");
  EXPECT_EQ(form.status, 200);
  EXPECT_TRUE(contains(form.body, "Create the master account"));
  EXPECT_EQ(get_page("/gui/login").status, 200);

  auto short_password = post("/gui/setup", credentials("admin", "1234567"));
  EXPECT_EQ(short_password.status, 400);
  EXPECT_TRUE(contains(short_password.body, "password must be at least 8 characters"));
  EXPECT_EQ(get_page("/gui/setup").status, 200);  // still no user

  auto created = post("/gui/setup", credentials("  admin  ", "master-password"));
  ASSERT_EQ(created.status, 303);
  EXPECT_EQ(created.header("location"), "/gui/");
  std::string first = session_token(created);
  ASSERT_FALSE(first.empty()) << created.header("set-cookie");
  EXPECT_TRUE(created.body.empty());

  // Set-up is closed for good.
  for (auto r : {get_page("/gui/setup"), post("/gui/setup", credentials("other", "master-password"))}) {
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/gui/login");
  }
  auto users = get_page("/gui/users", first);
  EXPECT_EQ(users.status, 200);
  EXPECT_TRUE(contains(users.body, "<td>admin</td>"));  // the name was trimmed
  EXPECT_FALSE(contains(users.body, "<td>other</td>"));

  // A second, independent session; signing out of one leaves the other.
  std::string second = sign_in(" admin ", "master-password");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  auto out = post("/gui/logout", "", first);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("location"), "/gui/login");
  EXPECT_EQ(out.header("set-cookie"), kClearCookie);
  auto gone = get_page("/gui/users", first);
  EXPECT_EQ(gone.status, 303);
  EXPECT_EQ(gone.header("location"), "/gui/login");
  EXPECT_EQ(get_page("/gui/users", second).status, 200);

  // Sign-out needs no valid session.
  auto anonymous = post("/gui/logout", "");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.header("set-cookie"), kClearCookie);
  EXPECT_EQ(post("/gui/logout", "", "not-a-token").status, 303);

  auto wrong = post("/gui/login", credentials("admin", "wrong-password"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(contains(wrong.body, "Invalid username or password."));
  EXPECT_FALSE(wrong.has_header("set-cookie"));
  EXPECT_TRUE(sign_in("Admin", "master-password").empty());  // names compare exactly
}

TEST_P(Identity, UserAdministration) {
  std::string master = set_up_master();
  ASSERT_FALSE(master.empty());

  auto added = post("/gui/users", credentials("alice", "alice-password"), master);
  EXPECT_EQ(added.status, 303);
  EXPECT_EQ(added.header("location"), "/gui/users");
  auto taken = post("/gui/users", credentials(" alice ", "alice-password"), master);
  EXPECT_EQ(taken.status, 400);
  EXPECT_TRUE(contains(taken.body, "username already exists"));
  EXPECT_TRUE(contains(taken.body, "<td>alice</td>"));  // the current list is shown
  auto markup = post("/gui/users", credentials("<b>x</b>", "short"), master);
  EXPECT_EQ(markup.status, 400);
  EXPECT_TRUE(contains(markup.body, "password must be at least 8 characters"));

  // Without a session every route redirects; a standard user gets the 403 page.
  EXPECT_EQ(post("/gui/users", credentials("bob", "bob-password")).header("location"), "/gui/login");
  std::string alice = sign_in("alice", "alice-password");
  ASSERT_FALSE(alice.empty());
  auto forbidden = get_page("/gui/users", alice);
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_TRUE(contains(forbidden.body, "Only the master user can perform this action."));
  EXPECT_EQ(post("/gui/users", credentials("bob", "bob-password"), alice).status, 403);

  const std::string alice_id = user_id(master, "alice");
  ASSERT_EQ(alice_id.size(), 36u);
  EXPECT_EQ(post("/gui/users/" + alice_id + "/disable", "", alice).status, 403);

  // Disabling ends the user's sessions at once and refuses the right password.
  auto disabled = post("/gui/users/" + alice_id + "/disable", "", master);
  EXPECT_EQ(disabled.status, 303);
  EXPECT_EQ(disabled.header("location"), "/gui/users");
  auto after = get_page("/gui/account/password", alice);
  EXPECT_EQ(after.status, 303);
  EXPECT_EQ(after.header("location"), "/gui/login");
  auto refused = post("/gui/login", credentials("alice", "alice-password"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(contains(refused.body, "Invalid username or password."));
  // Disabling again, or an id without a user, answers the same redirect.
  EXPECT_EQ(post("/gui/users/" + alice_id + "/disable", "", master).status, 303);
  EXPECT_EQ(post("/gui/users/00000000-0000-4000-8000-000000000000/disable", "", master).status, 303);

  auto enabled = post("/gui/users/" + alice_id + "/enable", "", master);
  EXPECT_EQ(enabled.status, 303);
  EXPECT_EQ(enabled.header("location"), "/gui/users");
  EXPECT_FALSE(sign_in("alice", "alice-password").empty());
}

TEST_P(Identity, MasterCannotDisableThemself) {
  std::string master = set_up_master();
  ASSERT_FALSE(master.empty());
  const std::string master_id = db_value("SELECT id FROM users WHERE username = 'admin'");
  ASSERT_EQ(master_id.size(), 36u);
  auto refused = post("/gui/users/" + master_id + "/disable", "", master);
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(contains(refused.body, "You cannot disable your own account."));
  EXPECT_EQ(db_value("SELECT active FROM users WHERE id = '" + master_id + "'"), "1");
  EXPECT_EQ(get_page("/gui/users", master).status, 200);  // still signed in
}

TEST_P(Identity, PasswordChange) {
  std::string master = set_up_master();
  ASSERT_FALSE(master.empty());
  ASSERT_EQ(post("/gui/users", credentials("carol", "carol-password"), master).status, 303);
  std::string one = sign_in("carol", "carol-password");
  std::string two = sign_in("carol", "carol-password");
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());

  auto form = get_page("/gui/account/password", one);
  EXPECT_EQ(form.status, 200);
  EXPECT_TRUE(contains(form.body, "Change password"));
  EXPECT_EQ(get_page("/gui/account/password").header("location"), "/gui/login");

  auto wrong = post("/gui/account/password", "current=nope&new_password=x", one);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_TRUE(contains(wrong.body, "current password is incorrect"));
  auto short_new = post("/gui/account/password", "current=carol-password&new_password=1234567", one);
  EXPECT_EQ(short_new.status, 400);
  EXPECT_TRUE(contains(short_new.body, "new password must be at least 8 characters"));

  const std::string public_key = db_value("SELECT hex(public_key) FROM users WHERE username = 'carol'");
  const std::string salt = db_value("SELECT hex(salt) FROM users WHERE username = 'carol'");
  auto changed = post("/gui/account/password",
                      "current=carol-password&new_password=" + form_encode("new pass wörd"), one);
  EXPECT_EQ(changed.status, 200);
  EXPECT_TRUE(contains(changed.body, "Password changed."));
  EXPECT_FALSE(changed.has_header("set-cookie"));

  // The old password is refused; the new one signs in, which unwraps the same private key under
  // the new user key; the other open session keeps working.
  EXPECT_EQ(post("/gui/login", credentials("carol", "carol-password")).status, 401);
  EXPECT_FALSE(sign_in("carol", "new pass wörd").empty());
  EXPECT_EQ(get_page("/gui/account/password", two).status, 200);
  EXPECT_EQ(db_value("SELECT hex(public_key) FROM users WHERE username = 'carol'"), public_key);
  EXPECT_NE(db_value("SELECT hex(salt) FROM users WHERE username = 'carol'"), salt);
}

TEST_P(Identity, AuditedActionsOnceUnsealed) {
  std::string master = set_up_master();
  ASSERT_FALSE(master.empty());
  ASSERT_EQ(post("/gui/users", credentials("alice", "alice-password"), master).status, 303);
  auto init =
      post_json(server_->url("/v1/sys/init"), R"({"secret_shares":3,"secret_threshold":2})", GetParam());
  ASSERT_EQ(init.status, 200) << init.body;
  const auto shares = share_texts(init.body);
  ASSERT_EQ(shares.size(), 3u) << init.body;
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(unseal(*server_, GetParam(), shares[i]).status, 200);
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM audit_log"), "0");  // nothing was written while sealed

  const std::string master_id = db_value("SELECT id FROM users WHERE username = 'admin'");
  const std::string alice_id = db_value("SELECT id FROM users WHERE username = 'alice'");
  EXPECT_EQ(post("/gui/login", credentials("alice", "wrong-password")).status, 401);  // not audited
  std::string admin = sign_in("admin", "master-password");
  ASSERT_FALSE(admin.empty());
  EXPECT_EQ(post("/gui/users/" + alice_id + "/disable", "", admin).status, 303);
  EXPECT_EQ(post("/gui/users/" + alice_id + "/enable", "", admin).status, 303);
  std::string alice = sign_in("alice", "alice-password");
  ASSERT_FALSE(alice.empty());
  EXPECT_EQ(post("/gui/account/password", "current=nope&new_password=alice-password-2", alice).status, 400);
  EXPECT_EQ(
      post("/gui/account/password", "current=alice-password&new_password=alice-password-2", alice).status,
      200);
  EXPECT_EQ(post("/gui/logout", "", alice).status, 303);  // not audited

  const std::string rows = db_value(
      "SELECT group_concat(operation || ',' || actor_type || ',' || actor_hash || ',' || source_ip || ',' || "
      "response_code || ',' || (vault_id IS NULL) || (path IS NULL), ';') FROM (SELECT * FROM audit_log "
      "ORDER BY "
      "id)");
  const std::string tail = ",gui_session,";
  EXPECT_EQ(rows, "LOGIN" + tail + master_id + ",127.0.0.1,200,11;USER_DISABLE" + tail + master_id +
                      ",127.0.0.1,200,11;USER_ENABLE" + tail + master_id + ",127.0.0.1,200,11;LOGIN" + tail +
                      alice_id + ",127.0.0.1,200,11;PASSWORD_CHANGE" + tail + alice_id + ",127.0.0.1,200,11");
}

class IdentityLockOut : public Identity {
 protected:
  ServerOptions options() override {
    ServerOptions o;
    o.config =
        "[server]\naddress = \"127.0.0.1\"\nport = {port}\n[security]\nmax_login_attempts = 3\n"
        "lockout_minutes = 2\n";
    return o;
  }
};

TEST_P(IdentityLockOut, LocksTheCaseFoldedNameAfterTheConfiguredFailures) {
  ASSERT_FALSE(set_up_master().empty());
  // Two failures and a success: the success clears the count.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(post("/gui/login", credentials("admin", "wrong-password")).status, 401);
  EXPECT_FALSE(sign_in("admin", "master-password").empty());

  // Three failures under three spellings of one name lock it.
  for (std::string_view name : {"Admin", "  ADMIN  ", "admin"}) {
    auto r = post("/gui/login", credentials(name, "wrong-password"));
    EXPECT_EQ(r.status, 401) << name;
    EXPECT_TRUE(contains(r.body, "Invalid username or password."));
  }
  for (std::string_view name : {"admin", "ADMIN"}) {
    auto locked = post("/gui/login", credentials(name, "master-password"));
    EXPECT_EQ(locked.status, 429) << name;
    EXPECT_TRUE(contains(locked.body, "Too many failed attempts. Try again in about 2 minute(s)."))
        << locked.body;
    EXPECT_FALSE(locked.has_header("set-cookie"));
  }
  // Another name is not locked, and a name without an account is counted like any other.
  EXPECT_EQ(post("/gui/login", credentials("nobody", "wrong-password")).status, 401);
  // Nothing was audited while sealed.
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM audit_log"), "0");
}

INSTANTIATE_TEST_SUITE_P(Protocols, IdentityLockOut, ::testing::ValuesIn(kPlainProtocols), protocol_name);
INSTANTIATE_TEST_SUITE_P(Protocols, Identity, ::testing::ValuesIn(kPlainProtocols), protocol_name);

}  // namespace
}  // namespace qm::e2e
