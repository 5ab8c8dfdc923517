/*
 * Drives the router from a request to a finished response without a socket. A sample API router
 * and a GUI router are merged, and run() builds a request, dispatches it on a private io_context
 * and hands back the response. The handlers answer with a short text that spells out their name
 * and arguments, so a body shows both which route matched and what was extracted. Two global
 * counters record handler runs and body reads; a test that checks one sets it to zero first. The
 * tables thus also fix the order of work: path values, then content type, then the body, then the
 * handler.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/router/router.hpp"

namespace qm::router {
namespace {

using boost::asio::awaitable;

// Counts calls of text(), which the sample handlers reach through named(). It is shared by all
// tests here and not reset between them.
int g_handler_runs = 0;
// Counts how often a request body was really asked for, so a refusal can be shown to come before
// any reading.
int g_body_reads = 0;

struct Init {
  // The 8-bit type sets the accepted range: 3 is read, while 256 is answered with 422 and a
  // message that names u8.
  std::optional<std::uint8_t> secret_shares;
  static const json::StructDesc& json_schema() {
    static const json::StructDesc d{"InitRequest", {json::field<&Init::secret_shares>("secret_shares")}};
    return d;
  }
};
// Both fields are plain strings and therefore required: a body with just role_id is refused with
// 422 and names secret_id as missing.
struct Login {
  std::string role_id;
  std::string secret_id;
  static const json::StructDesc& json_schema() {
    static const json::StructDesc d{"LoginBody", {json::field<&Login::role_id>("role_id"), json::field<&Login::secret_id>("secret_id")}};
    return d;
  }
};
struct Assign {
  std::string username;
  std::string role;
  static const form::FormDesc& form_schema() {
    // The required flag turns an absent field into a 422, as the row with only username=u shows.
    // Fields that are not listed, such as x=1, are ignored.
    static const form::FormDesc d{{form::text<&Assign::username>("username", form::kRequired),
                                   form::text<&Assign::role>("role", form::kRequired)}};
    return d;
  }
};
struct ListQuery {
  // Not flagged as required, so a request without a query keeps false and gets the plain meta
  // answer.
  bool list = false;
  static const form::FormDesc& form_schema() {
    static const form::FormDesc d{{form::boolean<&ListQuery::list>("list")}};
    return d;
  }
};

// The content type has no charset here, unlike the router's own refusals, and x-test lets the HEAD
// test see that a handler's headers survive.
http::Response text(std::string body) {
  ++g_handler_runs;
  http::Response r;
  r.set_header("content-type", "text/plain");
  r.set_header("x-test", "1");
  r.body = std::move(body);
  return r;
}

// Takes the name by value so that it lives in the coroutine frame. The handlers below are mostly
// plain functions that build the text and return this awaitable, so references to their own
// arguments would be dead by the time it runs.
awaitable<http::Response> named(std::string name) { co_return text(std::move(name)); }
awaitable<http::Response> h_root() { return named("root"); }
awaitable<http::Response> h_dash() { return named("dash"); }
awaitable<http::Response> h_new() { return named("new"); }
awaitable<http::Response> h_create() { return named("create"); }
awaitable<http::Response> h_vault(std::string id) { return named("vault:" + id); }
awaitable<http::Response> h_vault_settings(std::string id) { return named("settings:" + id); }
awaitable<http::Response> h_revoke(std::pair<std::string, std::string> ids) {
  return named("revoke:" + ids.first + "," + ids.second);
}
// The port and the header count in the answer prove that the peer and headers reached the handler.
// A call without a content type carries one header, the user agent, hence the 4242:1 endings in
// the table.
awaitable<http::Response> h_kv_get(net::SocketAddress peer, std::string path, std::vector<http::Header> headers) {
  return named("kv_get:" + path + ":" + std::to_string(peer.port) + ":" + std::to_string(headers.size()));
}
// The Login value is unused but still has to be extracted, so a bad path or body keeps this
// handler from running.
awaitable<http::Response> h_kv_post(std::string path, Login) { return named("kv_post:" + path); }
awaitable<http::Response> h_kv_delete(std::string path) { return named("kv_delete:" + path); }
// Tells a request without a body (init:none) from a body whose field is empty (init:-).
awaitable<http::Response> h_init(std::optional<Init> body) {
  if (!body) return named("init:none");
  return named("init:" + (body->secret_shares ? std::to_string(*body->secret_shares) : std::string("-")));
}
awaitable<http::Response> h_login(Login body) { return named("login:" + body.role_id + "," + body.secret_id); }
awaitable<http::Response> h_assign(std::string id, Assign f) { return named("assign:" + id + ":" + f.username + "," + f.role); }
awaitable<http::Response> h_meta(ListQuery q) { return named(q.list ? "meta:list" : "meta"); }
awaitable<http::Response> h_state(std::shared_ptr<void> s) { return named(s ? "state" : "nostate"); }

// A hand-written extractor: value_type names the handler's argument, and extract() yields either
// that value or a response to send instead. This one always succeeds, even with a null state,
// which h_state would report as nostate.
struct StateEx {
  using value_type = std::shared_ptr<void>;
  static awaitable<std::expected<value_type, http::Response>> extract(Context& ctx) { co_return ctx.state; }
};

Router test_router() {
  Router api;
  // The extractors are listed in the order of the handler's parameters, and where several are
  // given they also run in that order.
  api.route("GET", "/", handler<>(&h_root))
      .route("POST", "/v1/sys/init", handler<OptionalJson<Init>>(&h_init))
      .route("POST", "/v1/auth/approle/login", handler<Json<Login>>(&h_login))
      .route("GET", "/v1/secret/data/{*path}", handler<Peer, PathValue, Headers>(&h_kv_get))
      .route("POST", "/v1/secret/data/{*path}", handler<PathValue, Json<Login>>(&h_kv_post))
      .route("DELETE", "/v1/secret/data/{*path}", handler<PathValue>(&h_kv_delete))
      .route("GET", "/v1/secret/metadata", handler<Query<ListQuery>>(&h_meta))
      .route("GET", "/v1/state", handler<StateEx>(&h_state));
  Router gui;
  gui.route("GET", "/gui", handler<>(&h_dash))
      .route("GET", "/gui/", handler<>(&h_dash))
      .route("GET", "/gui/vaults/new", handler<>(&h_new))
      .route("POST", "/gui/vaults", handler<>(&h_create))
      .route("GET", "/gui/vaults/{id}", handler<PathValue>(&h_vault))
      .route("GET", "/gui/vaults/{id}/settings", handler<PathValue>(&h_vault_settings))
      .route("POST", "/gui/vaults/{id}/assign", handler<PathValue, Form<Assign>>(&h_assign))
      .route("POST", "/gui/vaults/{id}/tokens/{tid}/revoke", handler<PathPair>(&h_revoke));
  api.merge(std::move(gui));
  // The state is set after the merge, and the shared pointer to int is stored as a pointer to
  // void. Only its presence is tested.
  api.with_state(std::make_shared<int>(7));
  return api;
}

// Stands in for the connection's body reader. The arguments are copied into the coroutine frame,
// since the body is produced after the call has returned. A broken connection is reported before
// the size is looked at, and a body of exactly kBodyLimit bytes still passes.
awaitable<std::expected<std::string, http::BodyError>> body_of(std::optional<std::string> body, bool incomplete) {
  ++g_body_reads;
  if (incomplete) co_return std::unexpected(http::BodyError::Incomplete);
  if (!body || body->size() > http::kBodyLimit) co_return std::unexpected(http::BodyError::TooLarge);
  co_return *body;
}

// The tables fill this by position, so the order of the members matters: a query row must first
// give nullopt for the content type and an empty body.
struct Call {
  std::string method{};
  std::string path{};
  std::optional<std::string> content_type{};
  std::string body{};
  std::optional<std::string> query{};
  bool incomplete = false;
};

// Runs one request to its end on the calling thread. The request, the io_context and the result
// slot are locals that stay alive until io.run() returns, which it does once the coroutine has
// finished.
http::Response run(const Router& router, const Call& call) {
  http::Request req;
  req.method = call.method;
  req.path = call.path;
  req.query = call.query;
  req.peer = net::SocketAddress{net::IpAddress::v4({127, 0, 0, 1}), 4242};
  if (call.content_type) req.headers.push_back({"content-type", *call.content_type});
  req.headers.push_back({"user-agent", "t"});
  std::optional<std::string> body = call.body;
  const bool incomplete = call.incomplete;
  // The lambda holds its own copies, so it can be called after this point without relying on
  // locals. The body is read only if an extractor calls it.
  req.read_body = [body, incomplete]() { return body_of(body, incomplete); };
  boost::asio::io_context io;
  std::optional<http::Response> out;
  boost::asio::co_spawn(io, router.dispatch(req), [&](std::exception_ptr e, http::Response r) {
    // An exception from dispatch is thrown again inside the completion handler, leaves through
    // io.run() and fails the test. The dereference at the end is therefore reached only with a
    // response in place.
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

// Returns the first header with exactly this spelling. A missing header and an empty one both give
// an empty string, which the tables use to mean absent.
std::string header(const http::Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return "";
}

struct DispatchCase {
  Call call;
  int status;
  std::string body;
  std::string allow = "";
};

TEST(Router, DispatchTable) {
  const Router router = test_router();
  // A capture takes one non-empty segment, so /gui/vaults//settings is a 404, while {*path} takes
  // the rest, slashes included, but not nothing. Splitting comes before decoding: a%2Fb stays one
  // segment and reaches the handler as a/b. A path that exists under another method gives 405 with
  // the Allow list, and GET brings HEAD with it.
  const std::vector<DispatchCase> cases = {
      {{"GET", "/"}, 200, "root"},
      {{"GET", "/gui"}, 200, "dash"},
      {{"GET", "/gui/"}, 200, "dash"},
      {{"GET", "/gui/vaults/new"}, 200, "new"},
      {{"POST", "/gui/vaults/new"}, 405, "", "GET,HEAD"},
      {{"GET", "/gui/vaults"}, 405, "", "POST"},
      {{"GET", "/gui/vaults/abc"}, 200, "vault:abc"},
      {{"GET", "/gui/vaults/a%20b"}, 200, "vault:a b"},
      {{"GET", "/gui/vaults/new/settings"}, 200, "settings:new"},
      {{"GET", "/gui/vaults/abc/"}, 404, ""},
      {{"GET", "/gui/vaults//settings"}, 404, ""},
      {{"GET", "/gui/users/"}, 404, ""},
      {{"GET", "/GUI"}, 404, ""},
      {{"GET", "/v1/secret/data/a/b/c"}, 200, "kv_get:a/b/c:4242:1"},
      {{"GET", "/v1/secret/data/a%2Fb"}, 200, "kv_get:a/b:4242:1"},
      {{"GET", "/v1/secret/data/a/"}, 200, "kv_get:a/:4242:1"},
      // Longer than every pattern, and longer than the parts a path keeps inline.
      {{"GET", "/v1/secret/data/a/b/c/d/e/f"}, 200, "kv_get:a/b/c/d/e/f:4242:1"},
      {{"GET", "/v1/secret/data/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17"},
       200,
       "kv_get:1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17:4242:1"},
      {{"GET", "/gui/vaults/1/tokens/2/revoke/x"}, 404, ""},
      {{"GET", "/gui/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17"}, 404, ""},
      {{"GET", "/v1/secret/data/"}, 404, ""},
      {{"GET", "/v1/secret/data"}, 404, ""},
      {{"DELETE", "/v1/secret/data/x"}, 200, "kv_delete:x"},
      {{"OPTIONS", "/v1/secret/data/x"}, 405, "", "GET,HEAD,POST,DELETE"},
      {{"PUT", "/"}, 405, "", "GET,HEAD"},
      {{"POST", "/gui/vaults/1/tokens/2/revoke"}, 200, "revoke:1,2"},
      {{"POST", "/gui/vaults/1/tokens/%FF/revoke"}, 400, "Invalid URL: Invalid UTF-8 in `tid`"},
      {{"GET", "/gui/vaults/%FF"}, 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {{"GET", "/v1/secret/data/%C3%28"}, 400, "Invalid URL: Invalid UTF-8 in `path`"},
      {{"GET", "/v1/state"}, 200, "state"},
  };
  for (const auto& c : cases) {
    const auto r = run(router, c.call);
    EXPECT_EQ(r.status, c.status) << c.call.method << " " << c.call.path;
    EXPECT_EQ(r.body, c.body) << c.call.method << " " << c.call.path;
    EXPECT_EQ(header(r, "allow"), c.allow) << c.call.method << " " << c.call.path;
    if (c.status == 404 || c.status == 405) {
      // Both answers go out with an empty body, so there must be no content type either.
      EXPECT_EQ(header(r, "content-type"), "") << c.call.path;
    }
    if (c.status == 400) {
      EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8") << c.call.path;
    }
  }
}

TEST(Router, HeadRunsGetAndKeepsHeaders) {
  const Router router = test_router();
  // Earlier tests have raised the shared counter, so it has to start from zero for the check
  // below.
  g_handler_runs = 0;
  const auto r = run(router, {"HEAD", "/gui/vaults/abc"});
  EXPECT_EQ(g_handler_runs, 1);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.omit_body);
  EXPECT_EQ(r.body, "vault:abc");  // kept, so the codec can send its Content-Length
  EXPECT_EQ(header(r, "x-test"), "1");
  const auto post_only = run(router, {"HEAD", "/gui/vaults"});
  // HEAD falls back to GET alone: a path with just a POST handler refuses it, and Allow does not
  // offer it.
  EXPECT_EQ(post_only.status, 405);
  EXPECT_EQ(header(post_only, "allow"), "POST");
}

awaitable<http::Response> h_probe_get(std::string path) { return named("get:" + path); }
awaitable<http::Response> h_probe_head(std::string path) { return named("head:" + path); }

// A route's own HEAD handler answers HEAD instead of its GET; the answer still goes out without a
// body, the Allow list is the generic one, and other GET routes keep running their GET for HEAD.
TEST(Router, ExplicitHeadHandlerWinsOverTheGetFallback) {
  Router router = test_router();
  // The order matters: a HEAD handler may be added only once the path has its GET, while POST can
  // follow later.
  router.route("GET", "/probe/{*path}", handler<PathValue>(&h_probe_get))
      .route("HEAD", "/probe/{*path}", handler<PathValue>(&h_probe_head))
      .route("POST", "/probe/{*path}", handler<PathValue>(&h_probe_get));
  g_handler_runs = 0;
  const auto head = run(router, {"HEAD", "/probe/a%2Fb"});
  EXPECT_EQ(g_handler_runs, 1);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.omit_body);
  // The prefix shows that the HEAD handler ran, and the decoded slash shows that it gets its path
  // value like any other handler.
  EXPECT_EQ(head.body, "head:a/b");
  const auto get = run(router, {"GET", "/probe/x"});
  EXPECT_FALSE(get.omit_body);
  EXPECT_EQ(get.body, "get:x");
  EXPECT_EQ(header(run(router, {"PUT", "/probe/x"}), "allow"), "GET,HEAD,POST");
  EXPECT_EQ(run(router, {"HEAD", "/gui/vaults/abc"}).body, "vault:abc");
  // The path value is checked for HEAD as well, so invalid UTF-8 is refused before the handler.
  EXPECT_EQ(run(router, {"HEAD", "/probe/%FF"}).status, 400);
}

struct BodyCase {
  Call call;
  int status;
  std::string body;
  // Whether read_body may be called at all; a refusal based on the path or the content type must
  // leave the body alone.
  bool body_read;
};

TEST(Router, BodyAndQueryRefusals) {
  const Router router = test_router();
  // This text is 31 bytes long, which is why the row that appends an x expects the error at column
  // 32.
  const std::string login = "{\"role_id\":\"r\",\"secret_id\":\"s\"}";
  // One byte over the limit. Sent as text/plain it still gives 415 and not 413, because the
  // content type is looked at first.
  const std::string big(http::kBodyLimit + 1, ' ');
  // Exactly kBodyLimit bytes. The padding is leading white space, which JSON allows, so the row
  // tests the size limit and nothing else.
  const std::string limit = std::string(http::kBodyLimit - login.size(), ' ') + login;
  // Syntax errors give 400, while well-formed JSON or form data that does not fit the type gives
  // 422; a query that does not fit gives 400. JSON error columns count from 1 and point at the
  // last byte used: the value 256 ends at column 20. Optional JSON tolerates a missing content
  // type but not a wrong one.
  const std::vector<BodyCase> cases = {
      // Optional JSON: no Content-Type at all means no body, whatever was sent.
      {{"POST", "/v1/sys/init", std::nullopt, "not json"}, 200, "init:none", false},
      {{"POST", "/v1/sys/init", "text/plain", "{}"}, 415, "Expected request with `Content-Type: application/json`", false},
      {{"POST", "/v1/sys/init", "application/json", ""}, 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0", true},
      {{"POST", "/v1/sys/init", "Application/JSON; charset=utf-8", "{\"secret_shares\":3}"}, 200, "init:3", true},
      {{"POST", "/v1/sys/init", "application/json", "{\"secret_shares\":256}"}, 422,
       "Failed to deserialize the JSON body into the target type: secret_shares: invalid value: integer `256`, expected "
       "u8 at line 1 column 20",
       true},
      // Required JSON.
      {{"POST", "/v1/auth/approle/login", std::nullopt, login}, 415, "Expected request with `Content-Type: application/json`",
       false},
      {{"POST", "/v1/auth/approle/login", "text/json", login}, 415, "Expected request with `Content-Type: application/json`",
       false},
      {{"POST", "/v1/auth/approle/login", "application/vnd.example+json", login}, 200, "login:r,s", true},
      {{"POST", "/v1/auth/approle/login", "application/json", "{\"role_id\":\"r\"}"}, 422,
       "Failed to deserialize the JSON body into the target type: missing field `secret_id` at line 1 column 15", true},
      {{"POST", "/v1/auth/approle/login", "application/json", login + "x"}, 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 32", true},
      {{"POST", "/v1/auth/approle/login", "application/json", limit}, 200, "login:r,s", true},
      {{"POST", "/v1/auth/approle/login", "application/json", big}, 413,
       "Failed to buffer the request body: length limit exceeded", true},
      {{"POST", "/v1/auth/approle/login", "text/plain", big}, 415, "Expected request with `Content-Type: application/json`",
       false},
      {{"POST", "/v1/auth/approle/login", "application/json", login, std::nullopt, true}, 400,
       "Failed to buffer the request body: error reading a body from connection", true},
      // Path values are decoded before the body.
      {{"POST", "/v1/secret/data/%FF", "text/plain", "x"}, 400, "Invalid URL: Invalid UTF-8 in `path`", false},
      {{"POST", "/v1/secret/data/a", "application/json", "{"}, 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1", true},
      // Forms.
      {{"POST", "/gui/vaults/v1/assign", "application/x-www-form-urlencoded; charset=UTF-8", "username=u&role=admin&x=1"},
       200, "assign:v1:u,admin", true},
      {{"POST", "/gui/vaults/v1/assign", "Application/x-www-form-urlencoded", "username=u&role=admin"}, 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`", false},
      {{"POST", "/gui/vaults/v1/assign", std::nullopt, "username=u&role=admin"}, 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`", false},
      {{"POST", "/gui/vaults/v1/assign", "application/x-www-form-urlencoded", "username=u"}, 422,
       "Failed to deserialize form body: missing field `role`", true},
      {{"POST", "/gui/vaults/v1/assign", "application/x-www-form-urlencoded", "username=u&username=v&role=r"}, 422,
       "Failed to deserialize form body: duplicate field `username`", true},
      {{"POST", "/gui/vaults/%FF/assign", "application/x-www-form-urlencoded", "username=u"}, 400,
       "Invalid URL: Invalid UTF-8 in `id`", false},
      // Queries.
      {{"GET", "/v1/secret/metadata"}, 200, "meta", false},
      {{"GET", "/v1/secret/metadata", std::nullopt, "", "list=true"}, 200, "meta:list", false},
      {{"GET", "/v1/secret/metadata", std::nullopt, "", "list=yes"}, 400,
       "Failed to deserialize query string: list: provided string was not `true` or `false`", false},
      {{"GET", "/v1/secret/metadata", std::nullopt, "", "list=true&list=true"}, 400,
       "Failed to deserialize query string: duplicate field `list`", false},
  };
  for (const auto& c : cases) {
    // Both counters start from zero for each row, since the checks below expect exact counts.
    g_handler_runs = 0;
    g_body_reads = 0;
    const auto r = run(router, c.call);
    // Cut to 40 characters so that a failure in the oversized rows does not print the whole body.
    const std::string what = c.call.path + " " + c.call.content_type.value_or("<none>") + " " + c.call.body.substr(0, 40);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.body, c.body) << what;
    // An exact count also catches a body that is read twice.
    EXPECT_EQ(g_body_reads, c.body_read ? 1 : 0) << what;
    // Any refusal must come before the handler, so it runs once on success and not at all
    // otherwise.
    EXPECT_EQ(g_handler_runs, c.status == 200 ? 1 : 0) << what;
    if (c.status != 200) {
      EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8") << what;
    }
  }
}

TEST(Router, ContentTypeRules) {
  // JSON is recognised in any letter case, with parameters, and as a +json suffix type.
  for (std::string ok : {"application/json", "APPLICATION/JSON", "application/json;charset=utf-8",
                         "application/json ; charset=\"utf-8\"", "application/problem+json", "application/A+JSON"})
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  // A suffix with nothing before it, a parameter without a value, and control or non-ASCII bytes
  // in the header are refused.
  for (std::string bad : {"", "text/json", "application/jsonx", "application/+json", "application",
                          "application/json; charset", "application/json\x01", "application/json\xC3\xA9"})
    EXPECT_FALSE(is_json_content_type(bad)) << bad;
  EXPECT_TRUE(is_form_content_type("application/x-www-form-urlencoded"));
  // The form check is looser at the end and stricter at the start: extra characters after the type
  // pass, but a leading blank or, as the table above shows, a capital A does not.
  EXPECT_TRUE(is_form_content_type("application/x-www-form-urlencodedX"));
  EXPECT_FALSE(is_form_content_type(" application/x-www-form-urlencoded"));
  EXPECT_FALSE(is_form_content_type("application/x-www-form-urlencoded; \xC3\xA9"));
}

TEST(Router, ConflictingRegistrationsAbort) {
  // Each death test runs its statement in a child process and matches the text against what the
  // child writes to standard error, so the abort messages are part of what is tested.
  EXPECT_DEATH(Router().route("GET", "/a", handler<>(&h_root)).route("GET", "/a", handler<>(&h_root)), "registered twice");
  // Two capture names at the same place clash even though the methods differ.
  EXPECT_DEATH(Router().route("GET", "/a/{id}", handler<>(&h_root)).route("POST", "/a/{x}", handler<>(&h_root)), "overlap");
  // A {*p} capture takes the rest of the path, so nothing may follow it.
  EXPECT_DEATH(Router().route("GET", "/a/{*p}/b", handler<>(&h_root)), "malformed");
  EXPECT_DEATH(Router().route("HEAD", "/a", handler<>(&h_root)), "before its GET");
  // Having the path registered is not enough for HEAD; a POST does not stand in for the GET.
  EXPECT_DEATH(Router().route("POST", "/a", handler<>(&h_root)).route("HEAD", "/a", handler<>(&h_root)),
               "before its GET");
  // Merging is stricter than adding routes one by one: GET and POST on /x may be registered on one
  // router, but the same path coming from two routers aborts.
  EXPECT_DEATH(
      {
        Router a;
        a.route("GET", "/x", handler<>(&h_root));
        Router b;
        b.route("POST", "/x", handler<>(&h_root));
        a.merge(std::move(b));
      },
      "exists already");
}

}  // namespace
}  // namespace qm::router
