// AppRoles against the real binary over HTTP/1.1 and HTTP/2: the GUI pages and their guards, secret
// ids, and the machine login with the tokens it mints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

// An unsealed instance with a master account, one vault "ops" with an editor ("ed") and a viewer
// ("vi"), and a second vault "dev" with no members.
class Approles : public ServerTest {
 protected:
  void SetUp() override {
    start_with_master({"ed", "vi"}, "user-password");
    if (HasFatalFailure()) return;
    vault_ = new_vault("ops");
    other_vault_ = new_vault("dev");
    ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault_, "ed", "editor"));
    ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault_, "vi", "viewer"));
    editor_ = sign_in(*server_, GetParam(), "ed", "user-password");
    viewer_ = sign_in(*server_, GetParam(), "vi", "user-password");
    ASSERT_FALSE(editor_.empty());
    ASSERT_FALSE(viewer_.empty());
  }

  std::string new_vault(std::string_view name) { return create_vault(*server_, GetParam(), master_, name); }

  HttpResponse login(const std::string& role_id, const std::string& secret_id) {
    return api("/v1/auth/approle/login",
               "{\"role_id\":\"" + role_id + "\",\"secret_id\":\"" + secret_id + "\"}");
  }
  HttpResponse lookup_self(const std::string& token) {
    return request("GET", "/v1/auth/token/lookup-self", std::nullopt, {{"x-vault-token", token}});
  }

  std::string roles_path(const std::string& vault) const { return "/gui/vaults/" + vault + "/approles"; }

  // Creates a role through the form as the editor; the answer.
  HttpResponse create_role(const std::string& fields) { return post(roles_path(vault_), fields, editor_); }
  // The `id` of the role named `name` (from the database).
  std::string role_row_id(const std::string& name) {
    return db_value("SELECT id FROM approles WHERE name = '" + name + "'");
  }
  // Issues a secret id as the editor: (role_id, secret_id) read from the page.
  std::pair<std::string, std::string> issue(const std::string& row_id) {
    auto page = post(roles_path(vault_) + "/" + row_id + "/secret-id", "", editor_);
    EXPECT_EQ(page.status, 200);
    const std::string role_id =
        between(page.body,
                "<div class=\"v\" style=\"font-family:ui-monospace,monospace;word-break:break-all\">", "<");
    const std::string secret_id = between(page.body, "color:var(--brand)\">", "<");
    return {role_id, secret_id};
  }

  std::string editor_, viewer_, vault_, other_vault_;
};

TEST_P(Approles, CreateListIssueLoginAndDelete) {
  const std::string audit_rows = db_value("SELECT count(*) FROM audit_log");

  auto empty = get_page(roles_path(vault_), editor_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(contains(empty.body, "No roles yet."));
  EXPECT_TRUE(contains(empty.body, "&larr; ops</a>"));

  auto created = create_role(
      "name=" + form_encode("  ci  ") + "&allowed_paths=" + form_encode(" app/* \r\n\r\n  db/*\r\n") +
      "&allowed_ips=&ttl_hours=" + form_encode(" +1 ") + "&access=" + form_encode(" ro "));
  EXPECT_EQ(created.status, 303);
  EXPECT_EQ(created.header("location"), roles_path(vault_));
  ASSERT_EQ(create_role("name=plain").status, 303);
  EXPECT_EQ(
      db_value("SELECT name || '|' || allowed_paths || '|' || allowed_ips || '|' || token_ttl || '|' || "
               "writable FROM approles WHERE name = 'ci'"),
      R"(ci|["app/*","db/*"]|[]|3600|0)");
  EXPECT_EQ(
      db_value("SELECT allowed_paths || '|' || coalesce(token_ttl, 'NULL') || '|' || writable FROM approles "
               "WHERE name = 'plain'"),
      R"(["*"]|NULL|1)");

  auto duplicate = create_role("name=ci&ttl_hours=5");
  EXPECT_EQ(duplicate.status, 400);
  EXPECT_TRUE(contains(duplicate.body, "<div class=\"err\">a role with that name already exists</div>"));
  EXPECT_EQ(db_value("SELECT count(*) FROM approles"), "2");
  EXPECT_EQ(create_role("name=+%20%09").status, 400);

  const std::string ci = role_row_id("ci");
  auto list = get_page(roles_path(vault_), editor_);
  EXPECT_TRUE(contains(list.body, "<td>ci</td>"));
  EXPECT_TRUE(contains(
      list.body, "<td class=\"muted\">[&quot;app/*&quot;,&quot;db/*&quot;]</td><td class=\"muted\">1h</td>"));
  EXPECT_TRUE(contains(list.body, "<td class=\"muted\">none</td>"));
  EXPECT_TRUE(contains(list.body, "action=\"" + roles_path(vault_) + "/" + ci + "/secret-id\""));

  auto [role_id, secret_id] = issue(ci);
  ASSERT_EQ(secret_id.size(), 43u);
  EXPECT_EQ(role_id, db_value("SELECT role_id FROM approles WHERE name = 'ci'"));
  EXPECT_EQ(db_value("SELECT count(*) FROM approle_secrets WHERE secret_id_hash LIKE '%" + secret_id + "%'"),
            "0");

  // Blanks around both values are ignored.
  auto ok = api("/v1/auth/approle/login",
                "{\"role_id\":\" \\t" + role_id + "\\n\",\"secret_id\":\"" + secret_id + "  \"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header("content-type"), "application/json");
  const std::string token = between(ok.body, "\"client_token\":\"", "\"");
  ASSERT_EQ(token.size(), 46u);
  EXPECT_TRUE(ok.body.starts_with("{\"auth\":{\"accessor\":\"\",\"client_token\":\"qm."));
  EXPECT_TRUE(contains(ok.body,
                       "\",\"lease_duration\":3600,\"policies\":[\"app/*\",\"db/*\"],\"renewable\":true,"
                       "\"token_policies\":[\"app/*\",\"db/*\"]},\"data\":null,\"lease_duration\":0,"
                       "\"lease_id\":\"\",\"renewable\":false,\"request_id\":\""))
      << ok.body;
  EXPECT_TRUE(ok.body.ends_with("\",\"warnings\":null,\"wrap_info\":null}")) << ok.body;
  EXPECT_NE(db_value("SELECT last_used_at FROM approle_secrets"), "");
  EXPECT_EQ(
      db_value("SELECT display_name || '|' || writable || '|' || (created_by = (SELECT id FROM users WHERE "
               "username = 'ed')) FROM api_tokens"),
      "ci|0|1");
  EXPECT_EQ(lookup_self(token).status, 200);

  // Another role's secret id, a wrong one and a role id in other letter case are refused alike.
  auto [plain_role, plain_secret] = issue(role_row_id("plain"));
  std::string upper = role_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto [r, s] : {std::pair{role_id, plain_secret}, std::pair{plain_role, secret_id},
                      std::pair{role_id, secret_id.substr(1)}, std::pair{upper, secret_id}}) {
    auto refused = login(r, s);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "{\"errors\":[\"permission denied\"]}");
  }
  auto forever = login(plain_role, plain_secret);
  ASSERT_EQ(forever.status, 200);
  EXPECT_TRUE(contains(forever.body, "\"lease_duration\":0,\"policies\":[\"*\"],\"renewable\":false"));

  // Deleting through another vault does nothing; through its own the secret ids go, tokens stay.
  EXPECT_EQ(post(roles_path(other_vault_) + "/" + ci + "/delete", "", editor_).status, 403);
  auto deleted = post(roles_path(vault_) + "/" + ci + "/delete", "", editor_);
  EXPECT_EQ(deleted.status, 303);
  EXPECT_EQ(deleted.header("location"), roles_path(vault_));
  EXPECT_EQ(db_value("SELECT count(*) FROM approle_secrets"), "1");
  EXPECT_EQ(login(role_id, secret_id).status, 403);
  EXPECT_EQ(lookup_self(token).status, 200);
  EXPECT_EQ(post(roles_path(vault_) + "/no-such-role/delete", "", editor_).status, 303);

  EXPECT_EQ(db_value("SELECT count(*) FROM audit_log"), audit_rows);

  // The role's address list is not checked at login; it binds the minted token at each request.
  ASSERT_EQ(create_role("name=fenced&allowed_ips=192.0.2.1").status, 303);
  auto [fenced_role, fenced_secret] = issue(role_row_id("fenced"));
  auto fenced = login(fenced_role, fenced_secret);
  ASSERT_EQ(fenced.status, 200);
  const std::string fenced_token = between(fenced.body, "\"client_token\":\"", "\"");
  auto kv_read = [&](const std::string& t) {
    return request("GET", "/v1/secret/data/app/x", std::nullopt, {{"x-vault-token", t}});
  };
  EXPECT_EQ(kv_read(fenced_token).status, 403);
  EXPECT_NE(kv_read(token).status, 403);
}

TEST_P(Approles, GuardsOnEveryRoute) {
  ASSERT_EQ(create_role("name=ci").status, 303);
  const std::string rid = role_row_id("ci");
  struct Route {
    std::string method, path, body;
  };
  auto routes = [&](const std::string& vault) {
    return std::vector<Route>{{"GET", roles_path(vault), ""},
                              {"POST", roles_path(vault), "name=other"},
                              {"POST", roles_path(vault) + "/" + rid + "/secret-id", ""},
                              {"POST", roles_path(vault) + "/" + rid + "/delete", ""}};
  };
  auto call = [&](const Route& r, const std::string& session) {
    return r.method == "GET" ? get_page(r.path, session) : post(r.path, r.body, session);
  };

  for (const auto& r : routes(vault_)) {
    SCOPED_TRACE(r.method + " " + r.path);
    auto anonymous = call(r, "");
    EXPECT_EQ(anonymous.status, 303);
    EXPECT_EQ(anonymous.header("location"), "/gui/login");
    for (const std::string* who : {&viewer_, &master_}) {
      auto denied = call(r, *who);
      EXPECT_EQ(denied.status, 403);
      EXPECT_TRUE(contains(denied.body, "You do not have access to this vault."));
    }
  }
  // An unknown vault: not found where the vault is looked up, denied where it is not.
  const std::vector<long> unknown_status = {404, 404, 404, 403};
  auto unknown = routes("no-such-vault");
  for (std::size_t i = 0; i < unknown.size(); ++i)
    EXPECT_EQ(call(unknown[i], editor_).status, unknown_status[i]) << unknown[i].path;
  // A role of this vault reached through another vault the editor may write to.
  ASSERT_EQ(post("/gui/vaults/" + other_vault_ + "/assign", "username=ed&role=admin", master_).status, 303);
  EXPECT_EQ(post(roles_path(other_vault_) + "/" + rid + "/secret-id", "", editor_).status, 404);
  EXPECT_EQ(db_value("SELECT count(*) FROM approle_secrets"), "0");
  EXPECT_EQ(db_value("SELECT count(*) FROM approles"), "1");

  // The body decoder answers before any guard.
  EXPECT_EQ(post(roles_path(vault_), "allowed_paths=x", "").status, 422);

  // Sealed: every route shows the sealed page; the login answers 503 after the body is decoded.
  auto [role_id, secret_id] = issue(rid);
  ASSERT_EQ(post("/gui/seal", "", master_).status, 303);
  for (const auto& r : routes(vault_)) {
    auto sealed = call(r, editor_);
    EXPECT_EQ(sealed.status, 200) << r.path;
    EXPECT_TRUE(contains(sealed.body, kSealedText)) << r.path;
  }
  auto sealed_login = login(role_id, secret_id);
  EXPECT_EQ(sealed_login.status, 503);
  EXPECT_EQ(sealed_login.body, "{\"errors\":[\"Quillmere is sealed\"]}");
  EXPECT_EQ(api("/v1/auth/approle/login", "{\"role_id\":").status, 400);
  EXPECT_EQ(api("/v1/auth/approle/login", "{\"role_id\":\"x\"}").status, 422);
  EXPECT_EQ(request("POST", "/v1/auth/approle/login", "{}", {{"content-type", "text/plain"}}).status, 415);
  EXPECT_EQ(db_value("SELECT count(*) FROM approle_secrets WHERE last_used_at IS NOT NULL"), "0");
}

// The secret-id page's login example, run as printed: its <pre> text with $ADDR replaced goes
// through the shell with the curl command-line tool, and the token it gets back looks itself up.
TEST_P(Approles, PrintedLoginExampleLogsIn) {
  // The page comes over the test's protocol; the printed command itself speaks HTTP/1.1.
  ASSERT_EQ(create_role("name=example").status, 303);
  auto page = post(roles_path(vault_) + "/" + role_row_id("example") + "/secret-id", "", editor_);
  ASSERT_EQ(page.status, 200);
  std::string command = between(page.body, "<pre style=\"padding:14px;overflow:auto\">", "</pre>");
  ASSERT_TRUE(command.starts_with("curl -X POST $ADDR/v1/auth/approle/login \\\n")) << command;
  // The page's text as a reader copies it: entities back to characters, the placeholder filled.
  for (auto [entity, text] :
       {std::pair{"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
    for (auto at = command.find(entity); at != std::string::npos; at = command.find(entity, at + 1))
      command.replace(at, std::string_view(entity).size(), text);
  const std::string addr = server_->url("");
  command.replace(command.find("$ADDR"), 5, addr.substr(0, addr.size() - (addr.ends_with("/") ? 1 : 0)));

  const std::filesystem::path script = server_->workdir() / "login.sh";
  write_file(script, command + " --silent --show-error --max-time 20\n");
  const std::filesystem::path out = server_->workdir() / "login.out";
  const std::string run = "sh " + script.string() + " > " + out.string() + " 2>&1";
  ASSERT_EQ(std::system(run.c_str()), 0) << read_file(out);
  const std::string answer = read_file(out);
  EXPECT_TRUE(answer.starts_with("{\"auth\":{\"accessor\":\"\",\"client_token\":\"qm.")) << answer;
  const std::string token = between(answer, "\"client_token\":\"", "\"");
  ASSERT_EQ(token.size(), 46u) << answer;
  EXPECT_EQ(lookup_self(token).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Approles, ::testing::ValuesIn(kPlainProtocols), protocol_name);

}  // namespace
}  // namespace qm::e2e
