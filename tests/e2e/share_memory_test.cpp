// Unseal shares leave the server's memory with their answer: after an initialisation through either
// front end, over HTTP/1.1 and HTTP/2, plain and TLS, and a run of further requests, the server
// process's own memory (read through /proc/<pid>/mem; the tests run as root and the server is this
// process's child) holds fewer of the share texts than the threshold. The copies this test's client
// keeps are in this process, which is not scanned.
//
// The same holds for every secret a request brings in or an answer takes out, on an instance set up
// and restarted: after the shares, two sign-ins, two values written and read, a token minted in the
// GUI and an AppRole login through one front end, and a seal at once, the scan finds fewer shares
// than the threshold and none of the passwords, values, secret id or tokens. And again with short
// passwords and values (8 to 15 bytes, which a string object holds in itself), an account created
// and a password changed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace qm::e2e {
namespace {

constexpr int kShares = 5;
constexpr int kThreshold = 3;
constexpr int kFurtherRequests = 20;

enum class FrontEnd { Api, Gui };

bool is_tls(Protocol p) {
  return p == Protocol::Https1 || p == Protocol::Https2;
}

#ifdef __linux__

struct ScanResult {
  std::vector<std::size_t> copies;  // per needle, how often it was found
  std::size_t bytes_read = 0;
};

// Counts the occurrences of each needle in every readable mapping of process `pid`. The mappings are
// read in windows that overlap by the longest needle, so that no occurrence is split between two.
ScanResult scan_memory(int pid, const std::vector<std::string>& needles) {
  ScanResult result;
  result.copies.assign(needles.size(), 0);
  std::size_t longest = 0;
  for (const auto& n : needles) longest = std::max(longest, n.size());
  const std::string base = "/proc/" + std::to_string(pid);
  const int fd = ::open((base + "/mem").c_str(), O_RDONLY);
  if (fd < 0) return result;
  std::ifstream maps(base + "/maps");
  constexpr std::size_t kWindow = 1 << 20;
  std::vector<char> buf(kWindow + longest);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode >> path;
    if (perms.empty() || perms[0] != 'r' || path == "[vvar]" || path == "[vsyscall]") continue;
    const auto dash = range.find('-');
    const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    for (std::uint64_t at = start; at < end; at += kWindow) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kWindow + longest));
      const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
      if (got <= 0) continue;
      const std::size_t len = static_cast<std::size_t>(got);
      result.bytes_read += std::min(len, kWindow);
      // An occurrence is counted in the window where it starts.
      const std::size_t starts = std::min(len, kWindow);
      auto count = [&](std::string_view needle) {
        std::size_t found = 0;
        for (const char* p = buf.data(); p < buf.data() + starts;) {
          const void* hit =
              ::memmem(p, static_cast<std::size_t>(buf.data() + len - p), needle.data(), needle.size());
          if (hit == nullptr || static_cast<const char*>(hit) >= buf.data() + starts) break;
          ++found;
          p = static_cast<const char*>(hit) + 1;
        }
        return found;
      };
      for (std::size_t i = 0; i < needles.size(); ++i) result.copies[i] += count(needles[i]);
    }
  }
  ::close(fd);
  return result;
}

#endif

class ShareMemory : public ::testing::TestWithParam<std::tuple<FrontEnd, Protocol>> {
 protected:
  Protocol protocol() const { return std::get<1>(GetParam()); }

  HttpResponse call(const std::string& method, std::string_view path, std::optional<std::string> body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.method = method;
    r.url = server_->url(path, is_tls(protocol()));
    r.protocol = protocol();
    r.headers = std::move(headers);
    r.body = std::move(body);
    return send(r);
  }

  std::unique_ptr<ServerProcess> server_;
};

TEST_P(ShareMemory, FewerSharesThanTheThresholdRemainAfterTheAnswer) {
#if defined(__SANITIZE_ADDRESS__)
  // Its terabytes of shadow mappings leave the scan unreliable; the sanitizer build still runs the
  // wiping code through the seal tests.
  GTEST_SKIP() << "scans the memory of a build without AddressSanitizer";
#elif !defined(__linux__)
  GTEST_SKIP() << "reads the server's memory through /proc";
#else
  ServerOptions options;
  if (is_tls(protocol())) options.config = "[server]\naddress = \"127.0.0.1\"\nport = {port}\ntls = true\n";
  ASSERT_NO_FATAL_FAILURE(start_server(server_, std::move(options)));

  std::vector<std::string> shares;
  if (std::get<0>(GetParam()) == FrontEnd::Api) {
    auto init = call("POST", "/v1/sys/init",
                     R"({"secret_shares":)" + std::to_string(kShares) + R"(,"secret_threshold":)" +
                         std::to_string(kThreshold) + "}",
                     {{"content-type", "application/json"}});
    ASSERT_EQ(init.status, 200) << init.error << init.body;
    shares = share_texts(init.body);
  } else {
    auto init = call("POST", "/gui/unseal/init",
                     form({{"shares", std::to_string(kShares)}, {"threshold", std::to_string(kThreshold)}}),
                     {{"content-type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(init.status, 200) << init.error << init.body;
    shares = page_share_texts(init.body);
  }
  ASSERT_EQ(shares.size(), static_cast<std::size_t>(kShares));
  for (const auto& s : shares) ASSERT_EQ(s.size(), 44u) << s;

  const char* paths[] = {"/v1/sys/seal-status", "/v1/sys/health", "/gui/unseal", "/gui/login"};
  for (int i = 0; i < kFurtherRequests; ++i) {
    auto r = call("GET", paths[i % std::size(paths)]);
    ASSERT_TRUE(r.ok()) << r.error;
  }

  // The server keeps its data directory's path: finding it shows that the scan reads its memory.
  std::vector<std::string> needles = shares;
  needles.push_back(server_->home().string());
  const ScanResult scan = scan_memory(server_->pid(), needles);
  ASSERT_GT(scan.copies.back(), 0u) << "the scan did not read the server's memory (" << scan.bytes_read
                                    << " bytes read)";
  int found = 0;
  std::string report;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    if (scan.copies[i] > 0) ++found;
    report += " share " + std::to_string(i + 1) + ": " + std::to_string(scan.copies[i]) + " copies;";
  }
  EXPECT_LT(found, kThreshold) << found << " of the " << kShares
                               << " share texts are in the server's memory:" << report;
#endif
}

// A text that nothing but this test could have put in the server's memory.
std::string random_text(std::string_view prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out(prefix);
  for (int i = 0; i < 28; ++i) out += kDigits[rng() % 36];
  return out;
}

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

class RequestSecrets : public ShareMemory {
 protected:
  // The server goes before its data directory.
  void TearDown() override { server_.reset(); }

  FrontEnd front_end() const { return std::get<0>(GetParam()); }

  // A GUI request, as `session` when it is not empty, with `fields` as a form body when given.
  HttpResponse gui(const std::string& method, const std::string& path, const std::string& session,
                   std::optional<std::string> fields = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!session.empty()) headers.push_back({"cookie", "qm_session=" + session});
    if (fields) headers.push_back({"content-type", std::string(kFormType)});
    return call(method, path, std::move(fields), std::move(headers));
  }
  HttpResponse api(const std::string& method, const std::string& path, const std::string& token,
                   std::optional<std::string> json = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
    if (!token.empty()) headers.push_back({"x-vault-token", token});
    return call(method, path, std::move(json), std::move(headers));
  }
  std::string sign_in(const std::string& name, const std::string& password) {
    return session_of(gui("POST", "/gui/login", "", form({{"username", name}, {"password", password}})));
  }

  struct Instance {
    std::vector<std::string> shares;  // all of them; the threshold unseals
    std::string master;               // the master's session from the first-run set-up
    std::string base;                 // "/gui/vaults/<id>" of the vault "main"
  };
  // Starts the server on home_ (TLS for a TLS row), initialises and unseals it, makes the master
  // account with `master_pw`, alice and bob with theirs, and the vault "main" with both as editors.
  void set_up_instance(const std::string& master_pw, const std::string& alice_pw, const std::string& bob_pw,
                       Instance& out) {
    options_.home = home_.path();
    if (is_tls(protocol())) options_.config = "[server]\naddress = \"127.0.0.1\"\nport = {port}\ntls = true\n";
    ASSERT_NO_FATAL_FAILURE(start_server(server_, options_));
    auto init = api("POST", "/v1/sys/init", "",
                    R"({"secret_shares":)" + std::to_string(kShares) + R"(,"secret_threshold":)" +
                        std::to_string(kThreshold) + "}");
    ASSERT_EQ(init.status, 200) << init.error << init.body;
    out.shares = share_texts(init.body);
    ASSERT_EQ(out.shares.size(), static_cast<std::size_t>(kShares));
    for (int i = 0; i < kThreshold; ++i)
      ASSERT_EQ(api("POST", "/v1/sys/unseal", "", R"({"key":")" + out.shares[i] + R"("})").status, 200);
    out.master =
        session_of(gui("POST", "/gui/setup", "", form({{"username", "admin"}, {"password", master_pw}})));
    ASSERT_FALSE(out.master.empty());
    for (const auto& [user, pw] : {std::pair{"alice", alice_pw}, std::pair{"bob", bob_pw}})
      ASSERT_EQ(gui("POST", "/gui/users", out.master, form({{"username", user}, {"password", pw}})).status, 303);
    auto created = gui("POST", "/gui/vaults", out.master, form({{"name", "main"}, {"description", ""}}));
    ASSERT_EQ(created.status, 303);
    out.base = "/gui/vaults/" + created.header("location").substr(12);  // after "/gui/vaults/"
    for (const char* user : {"alice", "bob"})
      ASSERT_EQ(
          gui("POST", out.base + "/assign", out.master, form({{"username", user}, {"role", "editor"}})).status,
          303);
  }

  // Unseals with the threshold of `shares` through the front end.
  void unseal(const std::vector<std::string>& shares) {
    for (int i = 0; i < kThreshold; ++i) {
      auto r = front_end() == FrontEnd::Api
                   ? api("POST", "/v1/sys/unseal", "", R"({"key":")" + shares[i] + R"("})")
                   : gui("POST", "/gui/unseal", "", "key=" + form_encode(shares[i]));
      // The GUI shows the progress page until the last share, which redirects.
      ASSERT_EQ(r.status, front_end() == FrontEnd::Api || i + 1 < kThreshold ? 200 : 303)
          << r.error << r.body;
    }
  }

  // Writes value_a at "a" and value_b at "b" through the front end and reads each back: with
  // `token` through the API, or as alice (a) and bob (b) through the GUI of the vault at `base`,
  // each value viewed by the other editor.
  void write_and_read(const std::string& base, const std::string& token, const std::string& alice,
                      const std::string& bob, const std::string& value_a, const std::string& value_b) {
    const std::vector<std::pair<std::string, std::string>> values = {{"a", value_a}, {"b", value_b}};
    for (const auto& [path, value] : values) {
      const std::string data = R"({"v":")" + value + R"("})";
      if (front_end() == FrontEnd::Api) {
        ASSERT_EQ(api("POST", "/v1/secret/data/" + path, token, R"({"data":)" + data + "}").status, 200);
        auto read = api("GET", "/v1/secret/data/" + path, token);
        ASSERT_TRUE(contains(read.body, value)) << read.body;
      } else {
        const std::string& writer = path == "a" ? alice : bob;
        ASSERT_EQ(gui("POST", base + "/secret", writer,
                      "path=" + path + "&data=" + form_encode(data) + "&max_reads=")
                      .status,
                  303);
        auto view = gui("GET", base + "/secret?path=" + path, writer == alice ? bob : alice);
        ASSERT_TRUE(contains(view.body, value)) << view.body;
      }
    }
  }

  TempDir home_;           // kept across the restart
  ServerOptions options_;  // those of the first start, for the restart
};

TEST_P(RequestSecrets, NoneRemainsAfterTheSeal) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "scans the memory of a build without AddressSanitizer";
#elif !defined(__linux__)
  GTEST_SKIP() << "reads the server's memory through /proc";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "reads the server's memory as root";
  const std::string master_pw = random_text("pw-master-"), alice_pw = random_text("pw-alice-"),
                    bob_pw = random_text("pw-bob-");
  const std::string value_a = random_text("value-a-"), value_b = random_text("value-b-");

  // Set-up: initialised, the master account, two editors of one vault and an AppRole; then a restart.
  Instance setup;
  ASSERT_NO_FATAL_FAILURE(set_up_instance(master_pw, alice_pw, bob_pw, setup));
  const std::vector<std::string>& shares = setup.shares;
  const std::string& base = setup.base;
  ASSERT_EQ(gui("POST", base + "/approles", sign_in("alice", alice_pw),
                "name=ci&allowed_paths=*&allowed_ips=&ttl_hours=1&access=ro")
                .status,
            303);
  const std::string role_row =
      sqlite_query(database_path(*server_), "SELECT id FROM approles WHERE name = 'ci'");
  server_->stop();
  ASSERT_NO_FATAL_FAILURE(start_server(server_, options_));

  // Through the front end: the shares, two sign-ins, a token, two values, an AppRole login.
  ASSERT_NO_FATAL_FAILURE(unseal(shares));
  const std::string alice = sign_in("alice", alice_pw), bob = sign_in("bob", bob_pw);
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());
  auto minted =
      gui("POST", base + "/tokens", alice, "display_name=t&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw");
  const std::string token = between(minted.body, "font-size:15px\">", "</pre>");
  ASSERT_FALSE(token.empty()) << minted.status << minted.body;
  ASSERT_NO_FATAL_FAILURE(write_and_read(base, token, alice, bob, value_a, value_b));
  auto issued = gui("POST", base + "/approles/" + role_row + "/secret-id", alice, "");
  const std::string role_id = between(
      issued.body, "<div class=\"v\" style=\"font-family:ui-monospace,monospace;word-break:break-all\">", "<");
  const std::string secret_id = between(issued.body, "color:var(--brand)\">", "<");
  ASSERT_FALSE(secret_id.empty()) << issued.status << issued.body;
  auto login = api("POST", "/v1/auth/approle/login", "",
                   R"({"role_id":")" + role_id + R"(","secret_id":")" + secret_id + R"("})");
  const std::string role_token = between(login.body, "\"client_token\":\"", "\"");
  ASSERT_FALSE(role_token.empty()) << login.status << login.body;
  ASSERT_TRUE(contains(api("GET", "/v1/secret/data/a", role_token).body, value_a));

  // Sealed at once by the master, who signs in for it.
  const std::string sealer = sign_in("admin", master_pw);
  ASSERT_FALSE(sealer.empty());
  ASSERT_EQ(gui("POST", "/gui/seal", sealer, "").status, 303);

  struct Needle {
    std::string what;
    std::string text;
  };
  std::vector<Needle> secrets = {{"master password", master_pw}, {"alice's password", alice_pw},
                                 {"bob's password", bob_pw},     {"value a", value_a},
                                 {"value b", value_b},           {"secret id", secret_id},
                                 {"minted token", token},        {"AppRole token", role_token}};
  std::vector<std::string> needles = shares;
  for (const auto& n : secrets) needles.push_back(n.text);
  needles.push_back(server_->home().string());
  const ScanResult scan = scan_memory(server_->pid(), needles);
  ASSERT_GT(scan.copies.back(), 0u) << "the scan did not read the server's memory (" << scan.bytes_read
                                    << " bytes read)";
  // Every count in one line, so that a failing row shows what remains.
  int found = 0;
  std::size_t left = 0;
  std::string report = "copies:";
  for (int i = 0; i < kShares; ++i) {
    if (scan.copies[i] > 0) ++found;
    report += " share " + std::to_string(i + 1) + " " + std::to_string(scan.copies[i]) + ";";
  }
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    left += scan.copies[kShares + i];
    report += " " + secrets[i].what + " " + std::to_string(scan.copies[kShares + i]) + ";";
  }
  report += " data directory " + std::to_string(scan.copies.back());
  EXPECT_LT(found, kThreshold) << found << " of the " << kShares << " share texts remain; " << report;
  EXPECT_EQ(left, 0u) << report;
#endif
}

// `size` random letters and digits, with no prefix: a password or value of the length people choose.
std::string random_short_text(std::size_t size) {
  static std::mt19937_64 rng{std::random_device{}()};
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += kAlphabet[rng() % kAlphabet.size()];
  return out;
}

// Short texts fit in a string object's own buffer, so no heap block ever holds them: the same scan
// with passwords of 8, 12 and 15 bytes and values of 8 and 15, signing in, creating an account and
// changing a password through the front end before the seal. The API has no account routes, so
// its rows take those two steps through the GUI's forms, over the row's protocol.
TEST_P(RequestSecrets, NoShortOneRemainsAfterTheSeal) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "scans the memory of a build without AddressSanitizer";
#elif !defined(__linux__)
  GTEST_SKIP() << "reads the server's memory through /proc";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "reads the server's memory as root";
  const std::string master_pw = random_short_text(12), alice_pw = random_short_text(8),
                    bob_pw = random_short_text(15), carol_pw = random_short_text(12),
                    alice_new_pw = random_short_text(15);
  const std::string value_a = random_short_text(8), value_b = random_short_text(15);

  // Set-up: initialised, the master account and two editors of one vault; then a restart.
  Instance setup;
  ASSERT_NO_FATAL_FAILURE(set_up_instance(master_pw, alice_pw, bob_pw, setup));
  const std::vector<std::string>& shares = setup.shares;
  const std::string& base = setup.base;
  server_->stop();
  ASSERT_NO_FATAL_FAILURE(start_server(server_, options_));

  // Through the front end: the shares, three sign-ins, an account created, a password changed and
  // used, two values written and read.
  ASSERT_NO_FATAL_FAILURE(unseal(shares));
  const std::string master = sign_in("admin", master_pw), bob = sign_in("bob", bob_pw);
  ASSERT_FALSE(master.empty());
  ASSERT_FALSE(bob.empty());
  ASSERT_EQ(gui("POST", "/gui/users", master, form({{"username", "carol"}, {"password", carol_pw}})).status,
            303);
  ASSERT_FALSE(sign_in("carol", carol_pw).empty());
  const std::string alice_old = sign_in("alice", alice_pw);
  ASSERT_FALSE(alice_old.empty());
  auto changed = gui("POST", "/gui/account/password", alice_old,
                     form({{"current", alice_pw}, {"new_password", alice_new_pw}}));
  ASSERT_EQ(changed.status, 200) << changed.body;
  ASSERT_TRUE(contains(changed.body, "Password changed.")) << changed.body;
  const std::string alice = sign_in("alice", alice_new_pw);
  ASSERT_FALSE(alice.empty());

  std::string token;
  if (front_end() == FrontEnd::Api) {
    auto minted = gui("POST", base + "/tokens", alice,
                      "display_name=t&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw");
    token = between(minted.body, "font-size:15px\">", "</pre>");
    ASSERT_FALSE(token.empty()) << minted.status << minted.body;
  }
  ASSERT_NO_FATAL_FAILURE(write_and_read(base, token, alice, bob, value_a, value_b));

  ASSERT_EQ(gui("POST", "/gui/seal", master, "").status, 303);

  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"master password (12)", master_pw},         {"alice's old password (8)", alice_pw},
      {"bob's password (15)", bob_pw},             {"carol's password (12)", carol_pw},
      {"alice's new password (15)", alice_new_pw}, {"value a (8)", value_a},
      {"value b (15)", value_b}};
  std::vector<std::string> needles;
  for (const auto& [what, text] : secrets) needles.push_back(text);
  needles.push_back(server_->home().string());
  const ScanResult scan = scan_memory(server_->pid(), needles);
  ASSERT_GT(scan.copies.back(), 0u) << "the scan did not read the server's memory (" << scan.bytes_read
                                    << " bytes read)";
  std::size_t left = 0;
  std::string report = "copies:";
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    left += scan.copies[i];
    report += " " + secrets[i].first + " " + std::to_string(scan.copies[i]) + ";";
  }
  report += " data directory " + std::to_string(scan.copies.back());
  EXPECT_EQ(left, 0u) << report;
#endif
}

std::string name(const ::testing::TestParamInfo<std::tuple<FrontEnd, Protocol>>& info) {
  const std::string face = std::get<0>(info.param) == FrontEnd::Api ? "api" : "gui";
  return face + "_" + protocol_name(::testing::TestParamInfo<Protocol>(std::get<1>(info.param), info.index));
}

INSTANTIATE_TEST_SUITE_P(AllModes, ShareMemory,
                         ::testing::Combine(::testing::Values(FrontEnd::Api, FrontEnd::Gui),
                                            ::testing::Values(Protocol::Http1, Protocol::Http2Prior,
                                                              Protocol::Https1, Protocol::Https2)),
                         name);

// One row per front end: the API over each protocol, the GUI's forms over plain HTTP/1.1 and
// HTTP/2 over TLS.
INSTANTIATE_TEST_SUITE_P(FrontEnds, RequestSecrets,
                         ::testing::Values(std::tuple{FrontEnd::Api, Protocol::Http1},
                                           std::tuple{FrontEnd::Api, Protocol::Http2Prior},
                                           std::tuple{FrontEnd::Api, Protocol::Https1},
                                           std::tuple{FrontEnd::Api, Protocol::Https2},
                                           std::tuple{FrontEnd::Gui, Protocol::Http1},
                                           std::tuple{FrontEnd::Gui, Protocol::Https2}),
                         name);

}  // namespace
}  // namespace qm::e2e
