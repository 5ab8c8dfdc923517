// Request decoding over real HTTP: every refusal is answered by the router, as plain text, before
// any handler runs, the same way over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <memory>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

// One server for the whole file, stopped when the test program exits.
ServerProcess& server() {
  // The first test to call this starts the server, and the later ones share that process, so a
  // case must not rely on state that another case leaves behind.
  static std::unique_ptr<ServerProcess> s = [] {
    auto p = std::make_unique<ServerProcess>();
    // A fatal assertion cannot be used in a lambda that returns a value, so a failed start is
    // recorded against the test that called first. It is not tried again: later calls return the
    // same object.
    if (!p->start()) ADD_FAILURE() << p->stderr_text();
    return p;
  }();
  return *s;
}

struct Refusal {
  // Becomes part of the gtest test name, so it may hold only letters, digits and underscores and
  // must be unique in its list.
  const char* name;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // Unset for the GET cases; an empty string stands for a POST whose body is empty, as in
  // `init_empty_json`.
  std::optional<std::string> body;
  long status;
  std::string text;  // exact body, or its start when `prefix`
  bool prefix = false;
};

class Refusals : public ::testing::TestWithParam<std::tuple<Protocol, Refusal>> {};

TEST_P(Refusals, AnsweredAsPlainTextBeforeAnyHandler) {
  const auto& [protocol, c] = GetParam();
  auto resp = request(server(), protocol, c.method, c.path, c.body, c.headers);
  // Without an answer there is no status or body to compare, so the test ends here.
  ASSERT_TRUE(resp.ok()) << resp.error;
  EXPECT_EQ(resp.status, c.status);
  EXPECT_EQ(resp.header("content-type"), "text/plain; charset=utf-8");
  if (c.prefix) {
    // A body shorter than the expected start is compared whole and fails. `login_missing_field`
    // stops after "column ", leaving the column number unchecked.
    EXPECT_EQ(resp.body.substr(0, c.text.size()), c.text) << resp.body;
  } else {
    EXPECT_EQ(resp.body, c.text);
  }
}

// Sent where the type must be accepted, so that the refusal comes from the body itself.
const std::pair<std::string, std::string> kJson{"Content-Type", "application/json"};
const std::pair<std::string, std::string> kForm{"Content-Type", "application/x-www-form-urlencoded"};

// Runs 11 refusals over 2 protocols, 22 tests. Several cases pin the order of the checks:
// 3,000,000 bytes sent as `text/json` get 415, not 413, so the type is judged before the length,
// and the form without `role` gets 422 although it carries no session cookie. The body of
// 2,097,153 spaces is one byte over 2 MiB. A `+json` type gets as far as the parser, which stops
// at the `x` after the closing brace, while a capital A in the form type is enough for 415.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Combine(
        ::testing::Values(Protocol::Http1, Protocol::Http2Prior),
        ::testing::Values(
            Refusal{"init_text_plain", "POST", "/v1/sys/init", {{"Content-Type", "text/plain"}}, "{}", 415,
                    "Expected request with `Content-Type: application/json`"},
            Refusal{"init_empty_json", "POST", "/v1/sys/init", {kJson}, "", 400,
                    "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
            Refusal{"login_missing_field", "POST", "/v1/auth/approle/login", {kJson}, R"({"role_id":"x"})", 422,
                    "Failed to deserialize the JSON body into the target type: missing field `secret_id` at line 1 "
                    "column ",
                    true},
            Refusal{"login_vendor_json_trailing", "POST", "/v1/auth/approle/login",
                    {{"Content-Type", "application/vnd.example+json"}}, R"({"role_id":"x","secret_id":"y"}x)", 400,
                    "Failed to parse the request body as JSON: trailing characters", true},
            Refusal{"login_too_long", "POST", "/v1/auth/approle/login", {kJson}, std::string(2'097'153, ' '), 413,
                    "Failed to buffer the request body: length limit exceeded"},
            Refusal{"wrong_type_before_reading_a_huge_body", "POST", "/v1/auth/approle/login",
                    {{"Content-Type", "text/json"}}, std::string(3'000'000, 'x'), 415,
                    "Expected request with `Content-Type: application/json`"},
            Refusal{"form_type_case", "POST", "/gui/login", {{"Content-Type", "Application/x-www-form-urlencoded"}},
                    "username=a&password=b", 415,
                    "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
            Refusal{"form_duplicate", "POST", "/gui/login", {kForm}, "username=a&username=b&password=c", 422,
                    "Failed to deserialize form body: duplicate field `username`"},
            Refusal{"form_missing_before_session_check", "POST", "/gui/vaults/v1/assign", {kForm}, "username=a", 422,
                    "Failed to deserialize form body: missing field `role`"},
            Refusal{"query_bad_boolean", "GET", "/v1/secret/metadata?list=yes", {}, std::nullopt, 400,
                    "Failed to deserialize query string: list: provided string was not `true` or `false`"},
            Refusal{"path_bad_utf8", "GET", "/gui/vaults/%FF", {}, std::nullopt, 400,
                    "Invalid URL: Invalid UTF-8 in `id`"})),
    [](const auto& info) {
      // The suffix keeps the two runs of a case apart, as in `init_text_plain_h1`. Any protocol
      // other than Http1 is named `_h2`, so a third one would need its own suffix.
      return std::string(std::get<1>(info.param).name) +
             (std::get<0>(info.param) == Protocol::Http1 ? "_h1" : "_h2");
    });

struct Dispatch {
  const char* name;
  std::string method;
  std::string path;
  long status;
  // Empty in the 404 cases, which expect no Allow value.
  std::string allow;  // expected Allow header of a 405
};

class Dispatching : public ::testing::TestWithParam<std::tuple<Protocol, Dispatch>> {};

TEST_P(Dispatching, NotFoundAndMethodNotAllowedHaveEmptyBodies) {
  const auto& [protocol, c] = GetParam();
  auto resp = request(server(), protocol, c.method, c.path);
  ASSERT_TRUE(resp.ok()) << resp.error;
  EXPECT_EQ(resp.status, c.status);
  EXPECT_EQ(resp.body, "");
  EXPECT_FALSE(resp.has_header("content-type"));
  // Compared as one string, so the order of the methods and the lack of spaces count too.
  EXPECT_EQ(resp.header("allow"), c.allow);
}

// Six cases over both protocols. HEAD is listed wherever GET is, and a trailing slash or an empty
// secret path matches no route: 404, not 405.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatching,
    ::testing::Combine(::testing::Values(Protocol::Http1, Protocol::Http2Prior),
                       ::testing::Values(Dispatch{"kv_options", "OPTIONS", "/v1/secret/data/a", 405,
                                                  "GET,HEAD,POST,DELETE"},
                                         Dispatch{"health_delete", "DELETE", "/v1/sys/health", 405, "GET,HEAD"},
                                         Dispatch{"new_vault_post", "POST", "/gui/vaults/new", 405, "GET,HEAD"},
                                         Dispatch{"vaults_get", "GET", "/gui/vaults", 405, "POST"},
                                         Dispatch{"users_trailing_slash", "GET", "/gui/users/", 404, ""},
                                         Dispatch{"kv_empty_path", "GET", "/v1/secret/data/", 404, ""})),
    [](const auto& info) {
      return std::string(std::get<1>(info.param).name) +
             (std::get<0>(info.param) == Protocol::Http1 ? "_h1" : "_h2");
    });

// Needs no parameter, so it is a plain test; the parameterised ones are listed under
// `Cases/Dispatching`, which keeps the shared suite name from clashing.
TEST(Dispatching, HeadOfRootRedirectsWithoutBody) {
  for (auto protocol : kPlainProtocols) {
    auto resp = request(server(), protocol, "HEAD", "/");
    ASSERT_TRUE(resp.ok()) << resp.error;
    EXPECT_EQ(resp.status, 303);
    EXPECT_EQ(resp.header("location"), "/gui/");
    EXPECT_EQ(resp.body, "");
  }
}

}  // namespace
}  // namespace qm::e2e
