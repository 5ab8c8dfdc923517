/*
 * Brings a running server into the state a test needs and looks into its SQLite file through the
 * sqlite3 shell. A flow builds a body, posts it through gui_post or api_post, which both end in
 * request and send, and cuts the wanted value out of a header or the body by plain text search.
 * What passes between flows is strings, such as a session or a vault id. start_with_master shows
 * the order: start, initialise and unseal, create the master, then add users with its session.
 */
#include "harness/flows.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <memory>

namespace qm::e2e {

std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info) {
  switch (info.param) {
    case Protocol::Http1:
      return "h1";
    case Protocol::Http2Prior:
      return "h2";
    case Protocol::Https1:
      return "h1_tls";
    case Protocol::Https2:
      return "h2_tls";
  }
  return "unknown";
}

std::string form_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned because isalnum is undefined for negative values and the hex index
  // must stay within 0 to 15. '/' is 0x2F and gives "%2F"; a space gives "%20", not '+'.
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

std::string between(const std::string& text, std::string_view before, std::string_view after) {
  auto a = text.find(before);
  if (a == std::string::npos) return "";
  a += before.size();
  // The search starts behind `before`, so an earlier `after` does not count. In "qm_session=abc;
  // Path=/" a is 11 and b is 14, which yields "abc".
  auto b = text.find(after, a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}

std::string sqlite_rows(const std::filesystem::path& db, const std::string& sql) {
  const std::string command = "sqlite3 -readonly '" + db.string() + "' \"" + sql + "\"";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string sqlite_query(const std::filesystem::path& db, const std::string& sql) {
  std::string out = sqlite_rows(db, sql);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string sqlite_exec(const std::filesystem::path& db, const std::string& sql) {
  const auto sql_file = db.parent_path() / "query.sql";
  // .timeout is a command of the shell and needs its own line ahead of the SQL. write_file closes
  // the file on return, so the shell reads the whole script.
  write_file(sql_file, ".timeout 5000\n" + sql + "\n");
  const std::string command = "sqlite3 -batch '" + db.string() + "' < '" + sql_file.string() + "' 2>&1";
  // The deleter's pclose waits for the shell, so its statements are finished when the caller goes
  // on. If popen fails, the failure is recorded, the loop is skipped and the result is "".
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  EXPECT_TRUE(pipe) << command;
  std::string out;
  std::array<char, 4096> buffer;
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

std::filesystem::path database_path(const ServerProcess& server) {
  return server.home() / "quillmere.db";
}

HttpResponse request(const ServerProcess& server, Protocol protocol, const std::string& method,
                     std::string_view path, std::optional<std::string> body,
                     std::vector<std::pair<std::string, std::string>> headers, const std::string& session) {
  HttpRequest r;
  r.method = method;
  r.url = server.url(path);
  r.protocol = protocol;
  r.headers = std::move(headers);
  if (!session.empty()) r.headers.push_back({"cookie", "qm_session=" + session});
  r.body = std::move(body);
  // send does not follow redirects, so a 303 comes back with its own Location and Set-Cookie
  // headers, which create_vault and session_of read.
  return send(r);
}

HttpResponse gui_post(const ServerProcess& server, Protocol protocol, std::string_view path,
                      const std::string& body, const std::string& session) {
  return request(server, protocol, "POST", path, body,
                 {{"content-type", "application/x-www-form-urlencoded"}}, session);
}

HttpResponse api_post(const ServerProcess& server, Protocol protocol, std::string_view path,
                      const std::string& json) {
  return request(server, protocol, "POST", path, json, {{"content-type", "application/json"}});
}

std::string session_of(const HttpResponse& response) {
  return response.status == 303 ? between(response.header("set-cookie"), "qm_session=", ";") : "";
}

std::vector<std::string> share_texts(const std::string& body) {
  std::vector<std::string> out;
  auto at = body.find("\"keys\":[");
  if (at == std::string::npos) return out;
  const auto end = body.find(']', at);
  // The marker is 8 characters long, so at + 8 is the first position inside the array. For
  // {"keys":["ab","cd"]} the opening quotes are at 9 and 14 and `end` is 18; setting `at` to the
  // closing quote makes the next search find an opening one. An empty array gives no shares.
  for (at = body.find('"', at + 8); at < end; at = body.find('"', at + 1)) {
    const auto close = body.find('"', at + 1);
    out.push_back(body.substr(at + 1, close - at - 1));
    at = close;
  }
  return out;
}

HttpResponse unseal(const ServerProcess& server, Protocol protocol, const std::string& share) {
  return api_post(server, protocol, "/v1/sys/unseal", "{\"key\":\"" + share + "\"}");
}

std::vector<std::string> page_share_texts(const std::string& html) {
  std::vector<std::string> out;
  const std::string marker = "word-break:break-all\">";
  // The marker is the tail of a style attribute, so a change to that page's markup must be
  // repeated here. Moving pos past the marker keeps the search from finding the same one again.
  for (auto pos = html.find(marker); pos != std::string::npos; pos = html.find(marker, pos)) {
    pos += marker.size();
    out.push_back(html.substr(pos, html.find('<', pos) - pos));
  }
  return out;
}

std::string init_and_unseal(const ServerProcess& server, Protocol protocol) {
  auto init = api_post(server, protocol, "/v1/sys/init", R"({"secret_shares":1,"secret_threshold":1})");
  EXPECT_EQ(init.status, 200) << init.body;
  // EXPECT_EQ records a failure but goes on, and ASSERT cannot be used in a function that returns
  // a value, hence the explicit return.
  if (init.status != 200) return "";
  const auto shares = share_texts(init.body);
  EXPECT_EQ(shares.size(), 1u) << init.body;
  if (shares.size() != 1 || shares[0].empty()) return "";
  auto opened = unseal(server, protocol, shares[0]);
  EXPECT_EQ(opened.status, 200) << opened.body;
  // A 200 that still reports a sealed instance counts as a failure. One unseal call is enough
  // because the threshold is 1.
  const bool unsealed = opened.body.find("\"sealed\":false") != std::string::npos;
  EXPECT_TRUE(unsealed) << opened.body;
  return opened.status == 200 && unsealed ? shares[0] : "";
}

std::string setup_master(const ServerProcess& server, Protocol protocol, std::string_view name,
                         std::string_view password) {
  auto r = gui_post(server, protocol, "/gui/setup", form({{"username", name}, {"password", password}}));
  EXPECT_EQ(r.status, 303) << r.body;
  // A 303 without a session cookie gives "" with no failure recorded, so callers still have to
  // check the result.
  return session_of(r);
}

std::string sign_in(const ServerProcess& server, Protocol protocol, std::string_view name,
                    std::string_view password) {
  return session_of(
      gui_post(server, protocol, "/gui/login", form({{"username", name}, {"password", password}})));
}

bool create_user(const ServerProcess& server, Protocol protocol, const std::string& master,
                 std::string_view name, std::string_view password) {
  auto r =
      gui_post(server, protocol, "/gui/users", form({{"username", name}, {"password", password}}), master);
  EXPECT_EQ(r.status, 303) << name << ": " << r.body;
  return r.status == 303;
}

std::string create_vault(const ServerProcess& server, Protocol protocol, const std::string& master,
                         std::string_view name, std::string_view description) {
  auto r =
      gui_post(server, protocol, "/gui/vaults", form({{"name", name}, {"description", description}}), master);
  EXPECT_EQ(r.status, 303) << r.body;
  const std::string location = r.header("location");
  // "/gui/vaults/7" has 13 characters and gives "7". A missing Location header reads as an empty
  // string and fails the length test.
  return location.size() > 12 ? location.substr(12) : "";  // after "/gui/vaults/"
}

bool assign_member(const ServerProcess& server, Protocol protocol, const std::string& session,
                   const std::string& vault, std::string_view user, std::string_view role) {
  auto r = gui_post(server, protocol, "/gui/vaults/" + vault + "/assign",
                    form({{"username", user}, {"role", role}}), session);
  EXPECT_EQ(r.status, 303) << user << " as " << role << ": " << r.body;
  return r.status == 303;
}

std::string mint_token(const ServerProcess& server, Protocol protocol, const std::string& session,
                       const std::string& vault, const std::string& fields) {
  auto r = gui_post(server, protocol, "/gui/vaults/" + vault + "/tokens", fields, session);
  // The token stands in the page itself, so success is a 200 and not a redirect. No failure is
  // recorded, so callers must check for "".
  if (r.status != 200 || !contains(r.body, "Token created")) return "";
  return between(r.body, "font-size:15px\">", "</pre>");
}

void start_server(std::unique_ptr<ServerProcess>& server, ServerOptions options) {
  // The new object is built first; the assignment then destroys any old one, whose destructor
  // stops its process. As start comes after that, a restart on the same home does not overlap with
  // the old server.
  server = std::make_unique<ServerProcess>(std::move(options));
  ASSERT_TRUE(server->start()) << server->stdout_text() << server->stderr_text();
}

void start_server(std::unique_ptr<ServerProcess>& server, const std::filesystem::path& home) {
  ServerOptions options;
  options.home = home;
  start_server(server, std::move(options));
}

void ServerTest::start_server(ServerOptions options) {
  // The e2e:: is needed because the member of the same name hides the free functions inside the
  // class.
  e2e::start_server(server_, std::move(options));
}

void ServerTest::start_with_master(std::initializer_list<std::string_view> users, std::string_view password) {
  start_server();
  // A failed ASSERT leaves just the function it stands in, so control comes back here; without
  // this check the requests below would go to a server that is not up.
  if (HasFatalFailure()) return;
  ASSERT_FALSE(init_and_unseal(*server_, GetParam()).empty());
  master_ = setup_master(*server_, GetParam(), "admin", "master-password");
  ASSERT_FALSE(master_.empty());
  for (std::string_view name : users) ASSERT_TRUE(create_user(*server_, GetParam(), master_, name, password));
}

HttpResponse ServerTest::request(const std::string& method, std::string_view path,
                                 std::optional<std::string> body,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 const std::string& session) {
  return e2e::request(*server_, GetParam(), method, path, std::move(body), std::move(headers), session);
}

HttpResponse ServerTest::get_page(std::string_view path, const std::string& session) {
  return request("GET", path, std::nullopt, {}, session);
}

HttpResponse ServerTest::post(std::string_view path, const std::string& body, const std::string& session) {
  return gui_post(*server_, GetParam(), path, body, session);
}

HttpResponse ServerTest::api(std::string_view path, const std::string& json) {
  return api_post(*server_, GetParam(), path, json);
}

std::string ServerTest::db_value(const std::string& sql) {
  // The shell opens the file on its own connection, so this sees what the server has committed,
  // not an open transaction.
  return sqlite_query(database_path(*server_), sql);
}

}  // namespace qm::e2e
