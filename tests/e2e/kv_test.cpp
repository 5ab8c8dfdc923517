// The key/value API against the real binary over HTTP/1.1 and HTTP/2: tokens minted through the
// GUI by a vault editor, then writes, reads with a read limit, listings, deletes, the front end's
// refusals before the token check, read-only and path-limited tokens, sealing, and the audit rows.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

constexpr const char* kMasterPassword = "master-password-1";
constexpr const char* kUserPassword = "editor-password-1";

// The API token shown on the token-created page: "qm." and 43 URL-safe Base64 characters.
std::string token_on_page(const std::string& page) {
  for (auto at = page.find("qm."); at != std::string::npos; at = page.find("qm.", at + 1)) {
    if (at + 46 > page.size()) break;
    std::string text = page.substr(at, 46);
    bool ok = true;
    for (std::size_t i = 3; i < text.size() && ok; ++i)
      ok = std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '_';
    if (ok && (at + 46 == page.size() || !std::isalnum(static_cast<unsigned char>(page[at + 46]))))
      return text;
  }
  return {};
}

class KvApi : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    start_server(server_, home_.path());
    if (HasFatalFailure()) return;

    share_ = init_and_unseal(*server_, Protocol::Http1);
    ASSERT_FALSE(share_.empty());

    master_ = setup_master(*server_, Protocol::Http1, "admin", kMasterPassword);
    ASSERT_FALSE(master_.empty());
    ASSERT_TRUE(create_user(*server_, Protocol::Http1, master_, "bob", kUserPassword));
    vault_id_ = create_vault(*server_, Protocol::Http1, master_, "main");
    ASSERT_EQ(vault_id_.size(), 36u);
    ASSERT_TRUE(assign_member(*server_, Protocol::Http1, master_, vault_id_, "bob", "editor"));

    bob_ = sign_in(*server_, Protocol::Http1, "bob", kUserPassword);
    ASSERT_FALSE(bob_.empty());
    rw_token_ = mint("display_name=rw&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw");
    ro_token_ = mint("display_name=ro&allowed_paths=db%2F*&allowed_ips=&ttl_hours=1&access=ro");
    ASSERT_FALSE(rw_token_.empty());
    ASSERT_FALSE(ro_token_.empty());
  }

  std::string url(const std::string& path) const { return server_->url(path); }
  std::filesystem::path db() const { return home_.path() / "quillmere.db"; }

  void unseal() {
    auto r = e2e::unseal(*server_, Protocol::Http1, share_);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // A GUI form POST over HTTP/1.1 as `session`.
  HttpResponse gui(const std::string& session, const std::string& path, const std::string& form) {
    return gui_post(*server_, Protocol::Http1, path, form, session);
  }

  std::string mint(const std::string& form) {
    auto page = gui(bob_, "/gui/vaults/" + vault_id_ + "/tokens", form);
    EXPECT_EQ(page.status, 200) << page.body;
    return token_on_page(page.body);
  }

  HttpResponse api(const std::string& method, const std::string& path, std::optional<std::string> token,
                   std::optional<std::string> json = std::nullopt) {
    HttpRequest r;
    r.method = method;
    r.url = url(path);
    r.protocol = GetParam();
    if (token) r.headers.emplace_back("X-Vault-Token", *token);
    if (json) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = *json;
    }
    return send(r);
  }

  // Every audit row of the API: "operation|path|code|vault|actor", one per line.
  std::string api_audit() {
    return sqlite_rows(
        db(),
        "SELECT operation, path, response_code, COALESCE(vault_id, '-'), COALESCE(actor_hash, '-') "
        "FROM audit_log WHERE actor_type = 'api_token' ORDER BY id;");
  }
  std::string token_id(const std::string& display_name) {
    std::string id =
        sqlite_rows(db(), "SELECT id FROM api_tokens WHERE display_name = '" + display_name + "';");
    if (!id.empty()) id.pop_back();
    return id;
  }

  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
  std::string share_, master_, bob_, vault_id_, rw_token_, ro_token_;
};

TEST_P(KvApi, WriteReadListDelete) {
  auto w = api("POST", "/v1/secret/data/db/my%20pass", rw_token_,
               R"({"data":{"z":1,"a":[true,null]},"options":{"max_reads":2}})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.header("content-type"), "application/json");
  EXPECT_EQ(w.body.find("{\"request_id\":\""), 0u) << w.body;
  EXPECT_NE(
      w.body.find(
          R"(","lease_id":"","renewable":false,"lease_duration":0,"data":{"destroyed":false,"version":1},"wrap_info":null,"warnings":null,"auth":null})"),
      std::string::npos)
      << w.body;
  ASSERT_EQ(api("POST", "/v1/secret/data/app", rw_token_, R"({"data":"s"})").status, 200);

  auto r1 = api("GET", "/v1/secret/data/db/my%20pass", ro_token_);
  EXPECT_EQ(r1.status, 200) << r1.body;
  EXPECT_NE(
      r1.body.find(
          R"("data":{"data":{"a":[true,null],"z":1},"metadata":{"destroyed":false,"reads_remaining":1,"version":1}})"),
      std::string::npos)
      << r1.body;
  EXPECT_NE(api("GET", "/v1/secret/data/db/my%20pass", rw_token_).body.find(R"("reads_remaining":0)"),
            std::string::npos);
  auto burnt = api("GET", "/v1/secret/data/db/my%20pass", rw_token_);
  EXPECT_EQ(burnt.status, 404);
  EXPECT_EQ(burnt.body, R"({"errors":["not found"]})");

  auto all = api("GET", "/v1/secret/metadata?list=true&extra=1", rw_token_);
  EXPECT_EQ(all.status, 200) << all.body;
  EXPECT_NE(all.body.find(R"("data":{"keys":["app"]})"), std::string::npos) << all.body;

  auto gone = api("DELETE", "/v1/secret/data/app", rw_token_);
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(api("GET", "/v1/secret/data/app", rw_token_).status, 404);

  const std::string rw = token_id("rw"), ro = token_id("ro");
  const std::string v = "|" + vault_id_ + "|";
  EXPECT_EQ(api_audit(), "WRITE|db/my pass|200" + v + rw + "\nWRITE|app|200" + v + rw +
                             "\nREAD|db/my pass|200" + v + ro + "\nREAD|db/my pass|200" + v + rw +
                             "\nREAD|db/my pass|404" + v + rw + "\nLIST||200" + v + rw + "\nDELETE|app|204" +
                             v + rw + "\nREAD|app|404" + v + rw + "\n");
  EXPECT_EQ(sqlite_rows(db(), "SELECT COUNT(*) FROM api_tokens WHERE last_used_at IS NOT NULL;"), "2\n");
}

TEST_P(KvApi, TokenRefusalsAndTheFrontEndsRefusalsComeFirst) {
  // Refused by the front end: no token check, no audit row, even without a token.
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> json;
    long status;
  } front[] = {
      {"POST", "/v1/secret/data/x", R"({"options":{}})", 422},
      {"POST", "/v1/secret/data/x", R"({"data":1,"options":{"max_reads":"2"}})", 422},
      {"POST", "/v1/secret/data/x", "{not json", 400},
      {"GET", "/v1/secret/metadata?list=1", std::nullopt, 400},
      {"GET", "/v1/secret/metadata/db?list=yes", std::nullopt, 400},
  };
  for (const auto& c : front) {
    auto r = api(c.method, c.path, std::nullopt, c.json);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
  }
  HttpRequest plain;
  plain.method = "POST";
  plain.url = url("/v1/secret/data/x");
  plain.protocol = GetParam();
  plain.headers = {{"Content-Type", "text/plain"}};
  plain.body = R"({"data":1})";
  EXPECT_EQ(send(plain).status, 415);
  EXPECT_EQ(api_audit(), "");

  // The token check runs before the list flag is looked at; unknown tokens leave anonymous rows.
  EXPECT_EQ(api("GET", "/v1/secret/metadata", std::nullopt).status, 403);
  EXPECT_EQ(api("GET", "/v1/secret/metadata", std::string("qm.unknown")).status, 403);
  auto no_list = api("GET", "/v1/secret/metadata", rw_token_);
  EXPECT_EQ(no_list.status, 400);
  EXPECT_EQ(no_list.body, R"({"errors":["only ?list=true is supported on metadata"]})");

  // The read-only token, limited to db/*: reads and lists below db/, writes and deletes refused.
  EXPECT_EQ(api("POST", "/v1/secret/data/db/a", ro_token_, R"({"data":1})").status, 403);
  EXPECT_EQ(api("DELETE", "/v1/secret/data/db/a", ro_token_).status, 403);
  EXPECT_EQ(api("GET", "/v1/secret/metadata/db/?list=true", ro_token_).status, 200);
  EXPECT_EQ(api("GET", "/v1/secret/metadata/db?list=true", ro_token_).status, 403);
  EXPECT_EQ(api("GET", "/v1/secret/metadata?list=true", ro_token_).status, 403);

  const std::string ro = "|" + vault_id_ + "|" + token_id("ro");
  EXPECT_EQ(api_audit(), "LIST||403|-|-\nLIST||403|-|-\nWRITE|db/a|403" + ro + "\nDELETE|db/a|403" + ro +
                             "\nLIST|db/|200" + ro + "\nLIST|db|403" + ro + "\nLIST||403" + ro + "\n");
}

// A write's path rule judges the path it stores (the sent path trimmed), so no list entry with a
// blank before or after it lets a write land outside the list; a refusal keeps the path as sent in
// its audit row. Each case stores the token's list in its api_tokens row, then writes.
TEST_P(KvApi, WritePathRulesJudgeTheTrimmedPathThatIsStored) {
  const std::string token = mint("display_name=lists&allowed_paths=x&allowed_ips=&ttl_hours=&access=rw");
  ASSERT_FALSE(token.empty());
  const std::string actor = "|" + vault_id_ + "|" + token_id("lists");
  struct Case {
    const char* list;  // the stored allowed_paths
    const char* sent;  // the captured path, percent-encoded
    long status;
    const char* audited;  // the audit row's path (as sent, decoded); nullptr: no row
  } cases[] = {
      {R"(["team *"])", "team%20", 403, "team "},
      {R"(["team *"])", "team%20x%20", 200, "team x "},
      {R"([" team"])", "%20team", 403, " team"},
      {R"(["team/x "])", "team/x%20", 403, "team/x "},
      {R"(["team *"," team","team/x "])", "%20team%20", 403, " team "},
      {R"(["team"])", "team%20", 200, "team "},
      {R"(["team"])", "%20team", 200, " team"},
      {R"(["team/*"])", "team/x%20", 200, "team/x "},
      {R"(["team/*"])", "%20team/y", 200, " team/y"},
      {R"(["*"])", "%20", 400, nullptr},
  };
  for (const Case& c : cases) {
    sqlite_exec(db(), std::string("UPDATE api_tokens SET allowed_paths = '") + c.list +
                          "' WHERE display_name = 'lists';");
    auto before = api_audit();
    auto w = api("POST", std::string("/v1/secret/data/") + c.sent, token, R"({"data":1})");
    EXPECT_EQ(w.status, c.status) << c.list << " " << c.sent << " " << w.body;
    const std::string row =
        c.audited ? "WRITE|" + std::string(c.audited) + "|" + std::to_string(c.status) + actor + "\n" : "";
    EXPECT_EQ(api_audit(), before + row) << c.list << " " << c.sent;
  }
  // Only paths inside the list that wrote them were stored, under their trimmed names.
  EXPECT_EQ(sqlite_rows(db(), "SELECT path, version FROM secrets ORDER BY rowid;"),
            "team x|1\nteam|1\nteam|2\nteam/x|1\nteam/y|1\n");
}

TEST_P(KvApi, SealedInstanceAnswers503WithoutAuditRows) {
  ASSERT_EQ(api("POST", "/v1/secret/data/db/a", rw_token_, R"({"data":1})").status, 200);
  auto sealed = gui(master_, "/gui/seal", "");
  ASSERT_LT(sealed.status, 400) << sealed.body;
  const std::string before = api_audit();
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/secret/data/db/a"},
                                                        {"DELETE", "/v1/secret/data/db/a"},
                                                        {"GET", "/v1/secret/metadata?list=true"},
                                                        {"GET", "/v1/secret/metadata/db?list=true"}}) {
    for (const auto& token : {std::optional<std::string>(rw_token_), std::optional<std::string>()}) {
      auto r = api(method, path, token);
      EXPECT_EQ(r.status, 503) << method << " " << path;
      EXPECT_EQ(r.body, R"({"errors":["Quillmere is sealed"]})");
    }
  }
  EXPECT_EQ(api("POST", "/v1/secret/data/db/a", rw_token_, R"({"data":2})").status, 503);
  EXPECT_EQ(api_audit(), before);

  // Unsealed again, the stored value and the token still open.
  unseal();
  EXPECT_NE(api("GET", "/v1/secret/data/db/a", rw_token_).body.find(R"("data":{"data":1,)"),
            std::string::npos);
}

// HEAD is safe: on a single-use secret it answers 200 without a body (the GET's Content-Length),
// and the one read is still there for the GET that follows. Every HEAD is audited as its GET.
TEST_P(KvApi, HeadNeverUsesUpARead) {
  auto w =
      api("POST", "/v1/secret/data/once", rw_token_, R"({"data":{"pw":"s3cret"},"options":{"max_reads":1}})");
  ASSERT_EQ(w.status, 200) << w.body;
  std::string length;
  for (int i = 0; i < 3; ++i) {
    auto h = api("HEAD", "/v1/secret/data/once", rw_token_);
    EXPECT_EQ(h.status, 200);
    EXPECT_TRUE(h.body.empty());
    EXPECT_EQ(h.header("content-type"), "application/json");
    length = h.header("content-length");
  }
  EXPECT_EQ(sqlite_query(db(), "SELECT read_count || '|' || destroyed FROM secrets WHERE path = 'once'"),
            "0|0");
  auto g = api("GET", "/v1/secret/data/once", rw_token_);
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_NE(g.body.find(R"("data":{"data":{"pw":"s3cret"})"), std::string::npos) << g.body;
  EXPECT_EQ(length, std::to_string(g.body.size()));
  EXPECT_EQ(api("GET", "/v1/secret/data/once", rw_token_).status, 404);

  auto missing = api("HEAD", "/v1/secret/data/never-written", rw_token_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());
  EXPECT_EQ(api("HEAD", "/v1/secret/data/once", std::string("qm.not-a-token")).status, 403);
  EXPECT_NE(api_audit().find("READ|never-written|404|"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Protocols, KvApi, ::testing::ValuesIn(kPlainProtocols), protocol_name);

}  // namespace
}  // namespace qm::e2e
