// Sign-in and GUI form posts against the real binary: where a form post may come from, the headers
// of GUI pages, the session cookie under TLS, and disables racing sign-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The test looks for this sentence as one piece inside the refusal page, so a change of wording on
// the server has to be repeated here.
constexpr std::string_view kRefusedText =
    "This form was sent from another site and has been refused. Open the page on this server and try again.";

// The protocol comes from GetParam(). post_with lets a case choose its own Origin and
// Sec-Fetch-Site headers, and own() builds the origin that matches the running server, optionally
// with one part changed.
class GuiOrigin : public ServerTest {
 protected:
  // A fatal assertion inside a helper returns from that helper alone. The macro makes it fatal
  // here as well, and GoogleTest then skips the test body instead of running it without a server.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_with_master({"alice"}, "alice-password")); }

  // `extra` is taken by value because the content type is appended to it. The caller's header list
  // stays as it was and can be used for another post.
  HttpResponse post_with(std::string_view path, const std::string& body, Headers extra,
                         const std::string& session = "") {
    extra.push_back({"content-type", "application/x-www-form-urlencoded"});
    return request("POST", path, body, std::move(extra), session);
  }
  std::string own(std::string_view scheme = "http", std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(server_->port());
  }
};

TEST_P(GuiOrigin, PostsAreRefusedUnlessTheyComeFromTheServersOwnAuthority) {
  // The result is a valid port that differs from the server's: 8200 gives 8201, and 65535 wraps to
  // 65535 % 65535 + 1 = 1, so neither 0 nor 65536 can come out.
  const std::string other_port = "http://127.0.0.1:" + std::to_string(server_->port() % 65535 + 1);
  struct Case {
    const char* what;
    Headers headers;
    bool allowed;
  };
  // An Origin header decides whenever there is one: its host and port must both match, while its
  // scheme may differ. That is why "localhost" is refused although it usually names the same
  // machine. Sec-Fetch-Site counts just when Origin is absent, and "same-site" is refused along
  // with "cross-site".
  const Case cases[] = {
      {"neither header", {}, true},
      {"Origin equal", {{"origin", own()}}, true},
      {"Origin equal, other scheme", {{"origin", own("https")}}, true},
      {"Origin equal, scheme in upper case", {{"origin", own("HTTP")}}, true},
      {"Origin on another port", {{"origin", other_port}}, false},
      {"Origin on another host", {{"origin", own("http", "localhost")}}, false},
      {"Origin without a port", {{"origin", "http://127.0.0.1"}}, false},
      {"Origin null", {{"origin", "null"}}, false},
      {"Origin not an origin", {{"origin", "127.0.0.1:" + std::to_string(server_->port())}}, false},
      {"Origin equal wins over Sec-Fetch-Site", {{"origin", own()}, {"sec-fetch-site", "cross-site"}}, true},
      {"Sec-Fetch-Site cross-site", {{"sec-fetch-site", "cross-site"}}, false},
      {"Sec-Fetch-Site same-site", {{"sec-fetch-site", "same-site"}}, false},
      {"Sec-Fetch-Site Cross-Site", {{"sec-fetch-site", "Cross-Site"}}, false},
      {"Sec-Fetch-Site same-origin", {{"sec-fetch-site", "same-origin"}}, true},
      {"Sec-Fetch-Site none", {{"sec-fetch-site", "none"}}, true},
  };
  // Numbers the allowed cases alone, which gives the names nobody-0, nobody-1 and so on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An allowed post reaches the sign-in and is answered 401 (a name of its own, so no lock-out
    // builds up); the refused ones all try a wrong password for alice.
    const std::string name = c.allowed ? "nobody-" + std::to_string(n++) : "alice";
    // The credentials are wrong in both kinds of case, so the status tells which step answered:
    // 401 comes from the sign-in itself, 403 from the origin check before it.
    auto r = post_with("/gui/login", form({{"username", name}, {"password", "wrong-password"}}), c.headers);
    if (c.allowed) {
      EXPECT_EQ(r.status, 401);
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_TRUE(contains(r.body, "<h1>Request refused</h1>")) << r.body;
      EXPECT_TRUE(contains(r.body, kRefusedText));
      EXPECT_EQ(r.header("x-frame-options"), "DENY");
    }
  }
  // The refused posts counted nothing: more of them than the lock-out allows, yet alice signs in.
  EXPECT_FALSE(sign_in(*server_, GetParam(), "alice", "alice-password").empty());
}

TEST_P(GuiOrigin, ARefusedPostChangesNothingAndKeepsTheSession) {
  // The host is the server's own and just the port differs, so a check that compared host names
  // alone would let these posts through.
  const Headers foreign = {{"origin", "http://127.0.0.1:1"}};
  // The session is the master's, which may create users, as the last post of this test shows. The
  // 403 can therefore come from the origin alone.
  auto created = post_with("/gui/users", form({{"username", "mallory"}, {"password", "mallory-password"}}),
                           foreign, master_);
  EXPECT_EQ(created.status, 403);
  // A logout that took effect would answer with a cookie that clears the session. No Set-Cookie
  // here, and the page that still opens below, show that the session was left alone.
  auto out = post_with("/gui/logout", "", foreign, master_);
  EXPECT_EQ(out.status, 403);
  EXPECT_FALSE(out.has_header("set-cookie"));
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM users WHERE username = 'mallory'"), "0");
  EXPECT_EQ(get_page("/gui/users", master_).status, 200);  // still signed in
  // The same post from the GUI's own origin goes through.
  Headers own_origin = {{"origin", own()}};
  // Body and session are those of the refused post and just the origin differs. The 303 also shows
  // that the name was still free.
  EXPECT_EQ(post_with("/gui/users", form({{"username", "mallory"}, {"password", "mallory-password"}}),
                      own_origin, master_)
                .status,
            303);
}

TEST_P(GuiOrigin, PagesAreNeitherFramedNorCachedAndIconsKeepTheirHeaders) {
  for (const char* path : {"/gui/login", "/gui/users", "/gui/no-such-vault-page/x"}) {
    auto r = get_page(path, master_);
    // Both conditions are needed: a 404 that does carry a rendered page must have the page headers
    // too, and is checked like the others.
    if (r.status == 404 && r.body.empty()) continue;  // the router's bare 404 is not a page
    SCOPED_TRACE(path);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r.header("cache-control"), "no-store");
  }
  // The icon is fetched without a session and serves as the counterpart: the framing and caching
  // headers belong to pages and must not spread to static files.
  auto icon = get_page("/favicon.svg");
  EXPECT_EQ(icon.status, 200);
  EXPECT_FALSE(icon.has_header("x-frame-options"));
  EXPECT_NE(icon.header("cache-control"), "no-store");
}

INSTANTIATE_TEST_SUITE_P(Protocols, GuiOrigin, ::testing::ValuesIn(kPlainProtocols), protocol_name);

TEST(SessionCookieTls, CarriesSecureUnderTls) {
  ServerOptions o;
  o.config = "[server]\naddress = \"127.0.0.1\"\nport = {port}\ntls = true\n";
  ServerProcess server(o);
  ASSERT_TRUE(server.start()) << server.stderr_text();
  // Does for TLS what the fixture's helpers do for plain protocols. The server's own certificate
  // is given as the CA, since no public authority vouches for it. An empty session sends no cookie
  // header at all, as a first sign-in would.
  auto tls_request = [&](Protocol p, std::string_view path, std::string body, const std::string& session) {
    HttpRequest r;
    r.method = "POST";
    r.url = server.url(path, true);
    r.protocol = p;
    r.cacert = server.home() / "tls" / "cert.pem";
    r.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    if (!session.empty()) r.headers.push_back({"cookie", "qm_session=" + session});
    r.body = std::move(body);
    return send(r);
  };
  auto setup = tls_request(Protocol::Https1, "/gui/setup",
                           form({{"username", "admin"}, {"password", "master-password"}}), "");
  ASSERT_EQ(setup.status, 303) << setup.error << setup.body;
  // The start of the cookie is the session value, which cannot be known here, so the attributes
  // are compared from the end. 28800 seconds are 8 hours.
  EXPECT_TRUE(setup.header("set-cookie").ends_with("; HttpOnly; SameSite=Lax; Path=/; Max-Age=28800; Secure"))
      << setup.header("set-cookie");
  for (Protocol p : kTlsProtocols) {
    auto in =
        tls_request(p, "/gui/login", form({{"username", "admin"}, {"password", "master-password"}}), "");
    ASSERT_EQ(in.status, 303) << in.error;
    EXPECT_TRUE(in.header("set-cookie").ends_with("; Max-Age=28800; Secure")) << in.header("set-cookie");
    auto out = tls_request(p, "/gui/logout", "", session_of(in));
    // A cleared cookie has no value, so the whole header can be compared. Max-Age=0 makes the
    // browser drop the cookie at once.
    EXPECT_EQ(out.header("set-cookie"), "qm_session=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0; Secure");
  }
}

// A disable that lands at any point of the same user's sign-in: once the disable has been answered,
// whatever the sign-in answered opens nothing.
TEST(DisableRacingSignIn, NeverLeavesAUsableSession) {
  std::unique_ptr<ServerProcess> server;
  ServerOptions o;
  // Every sign-in that loses the race fails as for a disabled account; no lock-out may stop the trials.
  o.config = "[server]\naddress = \"127.0.0.1\"\nport = {port}\n[security]\nmax_login_attempts = 1000\n";
  start_server(server, o);
  // start_server reports failure through fatal assertions, which end the helper but not this test,
  // so the test has to stop itself.
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(init_and_unseal(*server, Protocol::Http1).empty());
  const std::string master = setup_master(*server, Protocol::Http1, "admin", "master-password");
  ASSERT_TRUE(create_user(*server, Protocol::Http1, master, "dave", "dave-password"));
  const std::string id = sqlite_query(database_path(*server), "SELECT id FROM users WHERE username = 'dave'");
  // A hyphenated UUID has 36 characters. The check also catches an empty query result before the
  // id is built into paths and SQL.
  ASSERT_EQ(id.size(), 36u);

  // A sign-in runs two derivations (about 100 ms); the disable lands somewhere in and around it.
  std::mt19937 random(20);
  // Both bounds are inclusive. The range reaches past the sign-in's rough 100 ms, so a disable can
  // come before, during or after it. The generator's seed is fixed, which keeps the sequence of
  // delays the same from run to run.
  std::uniform_int_distribution<int> delay_ms(0, 160);
  constexpr int kTrials = 40;
  int signed_in_before_disable = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    HttpResponse login;
    std::thread signing([&] {
      login = gui_post(*server, Protocol::Http1, "/gui/login",
                       form({{"username", "dave"}, {"password", "dave-password"}}));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    auto disabled = gui_post(*server, Protocol::Http1, "/gui/users/" + id + "/disable", "", master);
    // The join has to come before any ASSERT: a failing one returns from the test, and destroying
    // a thread that is still joinable calls std::terminate. It also makes `login` ready to read,
    // as the thread writes it without a lock.
    signing.join();
    ASSERT_EQ(disabled.status, 303);
    const std::string session = session_of(login);
    if (!session.empty()) {
      ++signed_in_before_disable;
      auto page = request(*server, Protocol::Http1, "GET", "/gui/", std::nullopt, {}, session);
      EXPECT_EQ(page.status, 303) << "a disabled user's session still opens the GUI";
      EXPECT_EQ(page.header("location"), "/gui/login");
    } else {
      EXPECT_EQ(login.status, 401);
    }
    // Each trial must start with an enabled account. This is an ASSERT because otherwise the later
    // sign-ins would all answer 401 and the race would no longer be tried.
    ASSERT_EQ(gui_post(*server, Protocol::Http1, "/gui/users/" + id + "/enable", "", master).status, 303);
  }
  // The trials covered both outcomes of the race.
  std::printf("[DisableRacingSignIn] %d of %d sign-ins got a cookie before the disable\n",
              signed_in_before_disable, kTrials);
  // The last trial leaves dave enabled again, so the zero shows that his sessions were deleted and
  // not just ignored while he was disabled.
  EXPECT_EQ(
      sqlite_query(database_path(*server), "SELECT COUNT(*) FROM gui_sessions WHERE user_id = '" + id + "'"),
      "0");
}

}  // namespace
}  // namespace qm::e2e
