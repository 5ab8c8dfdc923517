// Dashboard, vault creation, the vault and settings pages, membership and key rotation against the
// real binary over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

std::string form_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += std::string(k) + "=" + form_encode(v);
  }
  return out;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The 43-character token of a new session's Set-Cookie value, or "".
std::string session_token(const HttpResponse& r) {
  const std::string value = r.header("set-cookie");
  const std::string prefix = "qm_session=";
  if (value.compare(0, prefix.size(), prefix) != 0 || value.size() < prefix.size() + 43) return "";
  return value.substr(prefix.size(), 43);
}

std::vector<std::string> share_texts(const std::string& body) {
  std::vector<std::string> out;
  auto at = body.find("\"keys\":[");
  if (at == std::string::npos) return out;
  const auto end = body.find(']', at);
  for (at = body.find('"', at + 8); at < end; at = body.find('"', at + 1)) {
    const auto close = body.find('"', at + 1);
    out.push_back(body.substr(at + 1, close - at - 1));
    at = close;
  }
  return out;
}

// One value read with the sqlite3 shell (fixed query text written by the test).
std::string query_database(const std::filesystem::path& db, const std::string& sql) {
  const std::string command = "sqlite3 -readonly '" + db.string() + "' \"" + sql + "\"";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

constexpr std::string_view kSealedMessage =
    "Unseal Quillmere via /v1/sys/unseal before accessing vaults and secrets.";

class Vaults : public ::testing::TestWithParam<Protocol> {
 protected:
  virtual ServerOptions options() { return {}; }
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(options());
    ASSERT_TRUE(server_->start()) << server_->stdout_text() << server_->stderr_text();
  }

  HttpResponse get_page(std::string_view path, const std::string& token = "") {
    HttpRequest r;
    r.url = server_->url(path);
    r.protocol = GetParam();
    if (!token.empty()) r.headers.push_back({"cookie", "qm_session=" + token});
    return send(r);
  }
  HttpResponse post(std::string_view path, const std::string& body, const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.push_back({"cookie", "qm_session=" + token});
    return post_form(server_->url(path), body, GetParam(), headers);
  }
  std::string db_value(const std::string& sql) {
    return query_database(server_->home() / "quillmere.db", sql);
  }

  std::string sign_in(std::string_view name, std::string_view password) {
    auto r = post("/gui/login", form({{"username", name}, {"password", password}}));
    EXPECT_EQ(r.status, 303) << r.body;
    return session_token(r);
  }

  // The master account, alice and bob, an initialised and unsealed instance; signs everyone in.
  void set_up_unsealed() {
    auto r = post("/gui/setup", form({{"username", "admin"}, {"password", "master-password"}}));
    ASSERT_EQ(r.status, 303);
    master_ = session_token(r);
    for (std::string_view name : {"alice", "bob"})
      ASSERT_EQ(
          post("/gui/users", form({{"username", name}, {"password", "member-password"}}), master_).status,
          303);
    auto init =
        post_json(server_->url("/v1/sys/init"), R"({"secret_shares":1,"secret_threshold":1})", GetParam());
    ASSERT_EQ(init.status, 200) << init.body;
    const auto shares = share_texts(init.body);
    ASSERT_EQ(shares.size(), 1u);
    share_ = shares[0];
    ASSERT_EQ(post_json(server_->url("/v1/sys/unseal"), "{\"key\":\"" + shares[0] + "\"}", GetParam()).status,
              200);
    alice_ = sign_in("alice", "member-password");
    bob_ = sign_in("bob", "member-password");
  }

  std::string create_vault(std::string_view name) {
    auto r = post("/gui/vaults", form({{"name", name}, {"description", " for tests "}}), master_);
    EXPECT_EQ(r.status, 303) << r.body;
    const std::string location = r.header("location");
    return location.size() > 12 ? location.substr(12) : "";  // after "/gui/vaults/"
  }

  std::unique_ptr<ServerProcess> server_;
  std::string master_, alice_, bob_, share_;
};

TEST_P(Vaults, DashboardRedirectsBeforeUnsealAndWithoutSession) {
  // Uninitialised, and no user yet: the unseal page comes first.
  EXPECT_EQ(get_page("/gui").header("location"), "/gui/unseal");
  set_up_unsealed();
  EXPECT_EQ(get_page("/gui/").header("location"), "/gui/login");
  for (std::string_view path : {"/gui/vaults/new", "/gui/vaults/x", "/gui/vaults/x/settings"})
    EXPECT_EQ(get_page(path).header("location"), "/gui/login") << path;
  EXPECT_EQ(post("/gui/vaults/x/rotate", "", "").header("location"), "/gui/login");

  auto master_home = get_page("/gui/", master_);
  EXPECT_EQ(master_home.status, 200);
  for (std::string_view part : {"No vaults yet.", "/gui/vaults/new", "/gui/seal", "pill ok\">master"})
    EXPECT_TRUE(contains(master_home.body, part)) << part;
  auto member_home = get_page("/gui/", alice_);
  EXPECT_TRUE(contains(member_home.body, "pill warn\">user"));
  EXPECT_FALSE(contains(member_home.body, "/gui/vaults/new"));
}

TEST_P(Vaults, CreationMembershipAndRotation) {
  set_up_unsealed();
  // Only the master creates vaults; refusals re-render the form with 400.
  EXPECT_EQ(get_page("/gui/vaults/new", alice_).status, 403);
  auto refused = post("/gui/vaults", form({{"name", "prod"}}), alice_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(contains(refused.body, "Only the master user can perform this action."));
  const std::string vault = create_vault("  prod  ");
  ASSERT_EQ(vault.size(), 36u);
  EXPECT_EQ(db_value("SELECT name || '|' || description FROM vaults"), "prod|for tests");
  for (auto [name, message] : {std::pair{"prod", "a vault with that name already exists"},
                               std::pair{" \t ", "vault name is required"}}) {
    auto r = post("/gui/vaults", form({{"name", name}}), master_);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(contains(r.body, message)) << message;
  }

  const std::string base = "/gui/vaults/" + vault;
  auto master_view = get_page(base, master_);
  EXPECT_EQ(master_view.status, 200);
  EXPECT_TRUE(
      contains(master_view.body, "You manage access to this vault but cannot read its secret contents."));
  EXPECT_TRUE(contains(master_view.body, base + "/settings"));
  EXPECT_FALSE(contains(master_view.body, base + "/tokens"));
  EXPECT_EQ(get_page(base, alice_).status, 403);
  EXPECT_EQ(get_page("/gui/vaults/00000000-0000-4000-8000-000000000000", master_).status, 404);

  // Assign: refusals on the settings page, then grants.
  for (auto [user, role, message] :
       {std::tuple{"alice", "Admin", "Invalid role."}, std::tuple{"nobody", "admin", "no such user"},
        std::tuple{"admin", "viewer", "the master user cannot be a vault member"}}) {
    auto r = post(base + "/assign", form({{"username", user}, {"role", role}}), master_);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, message)) << message;
  }
  auto granted = post(base + "/assign", form({{"username", " alice "}, {"role", " admin "}}), master_);
  EXPECT_EQ(granted.status, 303);
  EXPECT_EQ(granted.header("location"), base + "/settings");
  ASSERT_EQ(post(base + "/assign", form({{"username", "bob"}, {"role", "viewer"}}), alice_).status, 303);
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM audit_log WHERE operation = 'GRANT' AND response_code = 200"),
            "2");

  auto alice_view = get_page(base, alice_);
  EXPECT_TRUE(contains(alice_view.body, "No secrets yet."));
  EXPECT_TRUE(contains(alice_view.body, base + "/settings"));
  EXPECT_TRUE(contains(alice_view.body, base + "/secret/new"));
  auto bob_view = get_page(base, bob_);
  EXPECT_EQ(bob_view.status, 200);
  EXPECT_FALSE(contains(bob_view.body, base + "/settings"));
  EXPECT_FALSE(contains(bob_view.body, base + "/secret/new"));
  EXPECT_TRUE(contains(get_page("/gui/", bob_).body, base));
  EXPECT_EQ(get_page(base + "/settings", bob_).status, 403);
  EXPECT_EQ(post(base + "/rotate", "", bob_).status, 403);

  // Rotation by an admin answers the settings page directly and is audited.
  const std::string escrow = db_value("SELECT hex(vault_key_enc_master) FROM vaults");
  auto rotated = post(base + "/rotate", "", alice_);
  EXPECT_EQ(rotated.status, 200);
  EXPECT_TRUE(contains(rotated.body, "Vault key rotated."));
  EXPECT_NE(db_value("SELECT hex(vault_key_enc_master) FROM vaults"), escrow);
  EXPECT_EQ(db_value("SELECT MIN(key_version) FROM vault_user_keys"), "2");
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM audit_log WHERE operation = 'ROTATE' AND response_code = 200"),
            "1");
  auto missing = post("/gui/vaults/00000000-0000-4000-8000-000000000000/rotate", "", master_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"errors":["not found"]})");

  // Revocation removes bob and rotates again.
  const std::string bob_id = db_value("SELECT id FROM users WHERE username = 'bob'");
  auto settings = get_page(base + "/settings", alice_);
  EXPECT_TRUE(contains(settings.body, "value=\"" + bob_id + "\""));
  auto revoked = post(base + "/revoke", form({{"user_id", bob_id}}), alice_);
  EXPECT_EQ(revoked.status, 303);
  EXPECT_EQ(get_page(base, bob_).status, 403);
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM vault_user_keys"), "1");
  EXPECT_EQ(db_value("SELECT key_version FROM vault_user_keys"), "3");
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM audit_log WHERE operation = 'REVOKE'"), "1");

  // Once sealed, vault pages answer the sealed page and the dashboard sends to the unseal page.
  ASSERT_EQ(post("/gui/seal", "", master_).status, 303);
  auto sealed = get_page(base, alice_);
  EXPECT_EQ(sealed.status, 200);
  EXPECT_TRUE(contains(sealed.body, kSealedMessage));
  EXPECT_EQ(get_page("/gui/", alice_).header("location"), "/gui/unseal");
}

// After rotations (one on demand, one by revocation) every member, every stored version and every
// live token still opens the vault under the new key.
TEST_P(Vaults, SecretsAndTokensSurviveRotation) {
  set_up_unsealed();
  const std::string vault = create_vault("ops");
  const std::string base = "/gui/vaults/" + vault;
  ASSERT_EQ(post(base + "/assign", form({{"username", "alice"}, {"role", "editor"}}), master_).status, 303);
  ASSERT_EQ(post(base + "/assign", form({{"username", "bob"}, {"role", "viewer"}}), master_).status, 303);
  for (std::string_view data : {R"({"password":"one"})", R"({"password":"two"})"})
    ASSERT_EQ(
        post(base + "/secret", form({{"path", "db/pw"}, {"data", data}, {"max_reads", ""}}), alice_).status,
        303);
  auto minted = post(base + "/tokens",
                     form({{"display_name", "ci"},
                           {"allowed_paths", "*"},
                           {"allowed_ips", ""},
                           {"ttl_hours", ""},
                           {"access", "rw"}}),
                     alice_);
  ASSERT_EQ(minted.status, 200) << minted.body;
  const auto at = minted.body.find("qm.");
  ASSERT_NE(at, std::string::npos);
  const std::string token = minted.body.substr(at, 46);

  ASSERT_EQ(post(base + "/rotate", "", master_).status, 200);
  const std::string bob_id = db_value("SELECT id FROM users WHERE username = 'bob'");
  ASSERT_EQ(post(base + "/revoke", form({{"user_id", bob_id}}), master_).status, 303);

  auto view = get_page(base + "/secret?path=db%2Fpw", alice_);
  EXPECT_EQ(view.status, 200);
  EXPECT_TRUE(contains(view.body, "two")) << view.body;
  HttpRequest api;
  api.url = server_->url("/v1/secret/data/db/pw");
  api.protocol = GetParam();
  api.headers.push_back({"x-vault-token", token});
  auto read = send(api);
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_TRUE(contains(read.body, R"("password":"two")")) << read.body;
  EXPECT_EQ(get_page(base, bob_).status, 403);
}

// A restart with sessions that expire as they are made: only the dashboard removes the stale entry.
TEST_P(Vaults, OnlyTheDashboardRemovesAnExpiredSession) {
  set_up_unsealed();
  auto init_row = db_value("SELECT COUNT(*) FROM system_init");
  ASSERT_EQ(init_row, "1");
  server_->stop();
  auto first = std::move(server_);
  ServerOptions o;
  o.home = first->home();
  o.config = "[server]\naddress = \"127.0.0.1\"\nport = {port}\n[security]\nsession_ttl_hours = 0\n";
  server_ = std::make_unique<ServerProcess>(o);
  ASSERT_TRUE(server_->start()) << server_->stdout_text() << server_->stderr_text();
  ASSERT_EQ(post_json(server_->url("/v1/sys/unseal"), "{\"key\":\"" + share_ + "\"}", GetParam()).status,
            200);

  const std::string stale = sign_in("alice", "member-password");
  ASSERT_FALSE(stale.empty());
  const std::string rows =
      "SELECT COUNT(*) FROM gui_sessions WHERE user_id = (SELECT id FROM users WHERE username = 'alice')";
  const std::string before = db_value(rows);
  EXPECT_EQ(get_page("/gui/vaults/x", stale).header("location"), "/gui/login");
  EXPECT_EQ(db_value(rows), before);
  EXPECT_EQ(get_page("/gui/", stale).header("location"), "/gui/login");
  EXPECT_EQ(std::stoi(db_value(rows)), std::stoi(before) - 1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Vaults, ::testing::ValuesIn(kPlainProtocols));

}  // namespace
}  // namespace qm::e2e
