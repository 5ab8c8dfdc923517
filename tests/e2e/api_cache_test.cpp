// Every answer under /v1/ carries `Cache-Control: no-store`, over HTTP/1.1 and HTTP/2 against the real
// binary: the answers that hold shares, values and new tokens, the other API answers, errors, and the
// router's own 404, 405 and refusals. The GUI and the site icons keep their own header.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

class ApiCacheControl : public ServerTest {};

// Takes one server through setup, then sends a table of requests and checks the status and cache
// header of each answer. The setup order is fixed: initialise, unseal, create the accounts and the
// vault, then obtain the credentials that the table uses.
TEST_P(ApiCacheControl, EveryApiAnswerIsNoStore) {
  // A fatal assertion inside start_server would just return from that function; the macro stops
  // this test as well.
  ASSERT_NO_FATAL_FAILURE(start_server());
  // The answers of a fresh instance come first: its initialisation and the unseal.
  auto init = api("/v1/sys/init", R"({"secret_shares":1,"secret_threshold":1})");
  ASSERT_EQ(init.status, 200) << init.body;
  const auto shares = share_texts(init.body);
  // With one share and a threshold of one, this single text is enough to unseal.
  ASSERT_EQ(shares.size(), 1u);
  auto unsealed = api("/v1/sys/unseal", R"({"key":")" + shares[0] + R"("})");
  ASSERT_EQ(unsealed.status, 200) << unsealed.body;

  // A vault with an editor, their token, and an AppRole with a secret id.
  const std::string master = setup_master(*server_, GetParam(), "admin", "master-password-1");
  ASSERT_FALSE(master.empty());
  ASSERT_TRUE(create_user(*server_, GetParam(), master, "ed", "editor-password-1"));
  const std::string vault = create_vault(*server_, GetParam(), master, "main");
  ASSERT_FALSE(vault.empty());
  ASSERT_TRUE(assign_member(*server_, GetParam(), master, vault, "ed", "editor"));
  const std::string editor = sign_in(*server_, GetParam(), "ed", "editor-password-1");
  ASSERT_FALSE(editor.empty());
  // Minted with access=rw because the table writes with this token; the * covers the paths
  // requested there, and the blank address and TTL fields set no limit.
  const std::string token = mint_token(*server_, GetParam(), editor, vault,
                                       "display_name=rw&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw");
  ASSERT_FALSE(token.empty());
  const std::string roles = "/gui/vaults/" + vault + "/approles";
  // Creation answers with a redirect, so the role's id is read from the database below.
  ASSERT_EQ(post(roles, "name=ci&allowed_paths=*&allowed_ips=&ttl_hours=1&access=ro", editor).status, 303);
  auto issued =
      post(roles + "/" + db_value("SELECT id FROM approles WHERE name = 'ci'") + "/secret-id", "", editor);
  ASSERT_EQ(issued.status, 200);
  // The markers copy inline styles of the page that shows the new secret id, so a style change
  // there breaks the lookup. The emptiness checks keep blank ids from reaching the login row.
  const std::string role_id =
      between(issued.body,
              "<div class=\"v\" style=\"font-family:ui-monospace,monospace;word-break:break-all\">", "<");
  const std::string secret_id = between(issued.body, "color:var(--brand)\">", "<");
  ASSERT_FALSE(role_id.empty());
  ASSERT_FALSE(secret_id.empty());

  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields json = {{"content-type", "application/json"}};
  const Fields with_token = {{"x-vault-token", token}, {"content-type", "application/json"}};
  // what labels the row in failure output; a nullopt body marks a request sent without one.
  struct Row {
    const char* what;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    Fields headers;
    long status;
  };
  // Rows run in order against one server, so the write to app has to precede the reads of it. The
  // second initialisation expects 400 because setup already initialised the instance, while the
  // same body sent as text/plain expects 415: the content type is judged first. DELETE on a known
  // path gives 405, an unknown path 404.
  const std::vector<Row> rows = {
      {"seal status", "GET", "/v1/sys/seal-status", std::nullopt, {}, 200},
      {"health", "GET", "/v1/sys/health", std::nullopt, {}, 200},
      {"health, HEAD", "HEAD", "/v1/sys/health", std::nullopt, {}, 200},
      {"key/value write", "POST", "/v1/secret/data/app", R"({"data":{"password":"s3cret"}})", with_token,
       200},
      {"key/value read", "GET", "/v1/secret/data/app", std::nullopt, with_token, 200},
      {"key/value read, HEAD", "HEAD", "/v1/secret/data/app", std::nullopt, with_token, 200},
      {"key/value listing", "GET", "/v1/secret/metadata?list=true", std::nullopt, with_token, 200},
      {"token lookup", "GET", "/v1/auth/token/lookup-self", std::nullopt, with_token, 200},
      {"AppRole login", "POST", "/v1/auth/approle/login",
       R"({"role_id":")" + role_id + R"(","secret_id":")" + secret_id + R"("})", json, 200},
      {"second initialisation", "POST", "/v1/sys/init", "{}", json, 400},
      {"read without a token", "GET", "/v1/secret/data/app", std::nullopt, {}, 403},
      {"bad token", "GET", "/v1/auth/token/lookup-self", std::nullopt, {{"x-vault-token", "qm.nope"}}, 403},
      {"missing secret", "GET", "/v1/secret/data/none", std::nullopt, with_token, 404},
      {"unknown API path", "GET", "/v1/nothing/here", std::nullopt, {}, 404},
      {"method not allowed", "DELETE", "/v1/sys/init", std::nullopt, {}, 405},
      {"refused Content-Type", "POST", "/v1/sys/init", "{}", {{"content-type", "text/plain"}}, 415},
      {"malformed JSON", "POST", "/v1/auth/approle/login", "{", json, 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = request(row.method, row.path, row.body, row.headers);
    // A transport failure ends the test, whereas a wrong status or header is recorded and the
    // remaining rows still run.
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(r.headers.count("cache-control"), 1u);
    EXPECT_EQ(r.header("cache-control"), "no-store");
  }
  // These two answers belong to the one-time setup, so they were kept from there and are checked
  // here instead of in the table.
  for (const auto* answer : {&init, &unsealed}) {
    EXPECT_EQ(answer->headers.count("cache-control"), 1u);
    EXPECT_EQ(answer->header("cache-control"), "no-store");
  }

  // Outside /v1/ nothing changes: the GUI pages' own header, the icons' caching, none on the root.
  auto page = get_page("/gui/login");
  EXPECT_EQ(page.headers.count("cache-control"), 1u);
  EXPECT_EQ(page.header("cache-control"), "no-store");
  auto icon = get_page("/favicon.svg");
  EXPECT_EQ(icon.header("cache-control"), "public, max-age=86400");
  // /v1 without a trailing slash lies outside the /v1/ prefix, so like the root and an unknown
  // path it carries no such header.
  for (const char* path : {"/", "/v1", "/nothing"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(get_page(path).has_header("cache-control"));
  }
}

// Repeats the test for each entry of kPlainProtocols, which GetParam hands to the helpers;
// protocol_name supplies the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Protocols, ApiCacheControl, ::testing::ValuesIn(kPlainProtocols), protocol_name);

}  // namespace
}  // namespace qm::e2e
