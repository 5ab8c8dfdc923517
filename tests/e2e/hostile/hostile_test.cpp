// Every attack of the hostile tables against one real server on loopback. After each attack the
// process must still run, a normal request must be answered within 2 s, and resident memory must
// stay below the bound the attack states.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "harness/flows.hpp"
#include "harness/harness.hpp"
#include "hostile/attacks.hpp"

namespace qm::hostile {

std::size_t rss_mib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      std::size_t kib = 0;
      fields >> kib;
      return kib / 1024;
    }
  }
  return 0;
}

std::size_t socket_count(int pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(entry.path(), lec);
    if (!lec && target.native().starts_with("socket:")) ++n;
  }
  return n;
}

double normal_client(const Target& t, const char* when) {
  double worst = 0;
  for (e2e::Protocol p : {e2e::Protocol::Http1, e2e::Protocol::Http2Prior}) {
    e2e::HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(t.port) + "/v1/sys/health";
    r.protocol = p;
    r.timeout_seconds = 2;
    auto asked = std::chrono::steady_clock::now();
    auto answer = e2e::send(r);
    worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    EXPECT_EQ(answer.status, 200) << "the normal client (" << (p == e2e::Protocol::Http1 ? "HTTP/1.1" : "HTTP/2")
                                  << ") was not served within 2 s " << when << ": " << answer.error;
  }
  return worst;
}

Observed observe(const Target& t, double limit, double probe_after, const std::function<bool()>& step) {
  using Clock = std::chrono::steady_clock;
  Observed o;
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  bool probed = false;
  while (elapsed() < limit) {
    o.peak_rss_mib = std::max(o.peak_rss_mib, rss_mib(t.pid));
    if (step()) {
      o.done = true;
      break;
    }
    if (!probed && elapsed() >= probe_after) {
      probed = true;
      o.worst_wait = std::max(o.worst_wait, normal_client(t, "during the attack"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  o.seconds = elapsed();
  o.peak_rss_mib = std::max(o.peak_rss_mib, rss_mib(t.pid));
  if (!probed) o.worst_wait = std::max(o.worst_wait, normal_client(t, "during the attack"));
  o.worst_wait = std::max(o.worst_wait, normal_client(t, "after the attack"));
  return o;
}

void report(const char* row, const char* what, const Observed& o, double limit) {
  std::printf("[%s] %s at %.1f s (limit %.0f s)%s; peak VmRSS %zu MiB; normal client's worst wait %.3f s\n", row,
              what, o.seconds, limit, o.done ? "" : ", NOT by then", o.peak_rss_mib, o.worst_wait);
}

bool ended_by_server(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

namespace {

using namespace qm::e2e;

std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", seconds);
  return buf;
}

std::vector<Attack> all_attacks() {
  // The first row sends nothing hostile: it states the bound of a server that was never attacked.
  std::vector<Attack> all{{"Baseline", 200, [](const Target&) {}}};
  for (auto& a : h1_attacks()) all.push_back(std::move(a));
  for (auto& a : h2_attacks()) all.push_back(std::move(a));
  return all;
}

// The API token shown on the token-created page: "qm." and 43 URL-safe Base64 characters.
std::string token_on_page(const std::string& page) {
  auto at = page.find("qm.");
  return at == std::string::npos || at + 46 > page.size() ? std::string() : page.substr(at, 46);
}

class Hostile : public ::testing::TestWithParam<Attack> {
 protected:
  static void SetUpTestSuite() {
    server_ = new std::unique_ptr<ServerProcess>();
    start_server(*server_);
    auto& s = **server_;
    ASSERT_FALSE(init_and_unseal(s, Protocol::Http1).empty());
    std::string master = setup_master(s, Protocol::Http1, "admin", "master-password");
    ASSERT_FALSE(master.empty());
    std::string vault = create_vault(s, Protocol::Http1, master, "main");
    ASSERT_FALSE(vault.empty());
    ASSERT_TRUE(create_user(s, Protocol::Http1, master, "bob", "editor-password"));
    ASSERT_TRUE(assign_member(s, Protocol::Http1, master, vault, "bob", "editor"));
    std::string bob = sign_in(s, Protocol::Http1, "bob", "editor-password");
    ASSERT_FALSE(bob.empty());
    auto mint = [&](const std::string& fields) {
      auto page = gui_post(s, Protocol::Http1, "/gui/vaults/" + vault + "/tokens", fields, bob);
      return token_on_page(page.body);
    };
    std::string rw = mint("display_name=rw&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw");
    target_.token = mint("display_name=ro&allowed_paths=*&allowed_ips=&ttl_hours=&access=ro");
    ASSERT_FALSE(rw.empty());
    ASSERT_FALSE(target_.token.empty());
    target_.port = static_cast<std::uint16_t>(s.port());
    target_.pid = s.pid();
    target_.small_path = "/v1/secret/data/app/small";
    target_.large_path = "/v1/secret/data/app/large";
    auto write = [&](const std::string& path, const std::string& value) {
      HttpRequest r;
      r.method = "POST";
      r.url = s.url(path);
      r.headers = {{"X-Vault-Token", rw}, {"Content-Type", "application/json"}};
      r.body = R"({"data":")" + value + R"("})";
      return send(r).status;
    };
    ASSERT_EQ(write(target_.small_path, "small-value"), 200);
    ASSERT_EQ(write(target_.large_path, std::string(1536 * 1024, 'v')), 200);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static inline std::unique_ptr<ServerProcess>* server_ = nullptr;
  static inline Target target_;
};

TEST_P(Hostile, ServerSurvivesAndStaysBounded) {
  ASSERT_TRUE(server_ && *server_ && (*server_)->running());
  auto& s = **server_;
  const Attack& attack = GetParam();
  attack.run(target_);

  EXPECT_TRUE(s.running()) << "the attack ended the process";
  ASSERT_TRUE(s.running());
  std::string waits;
  for (Protocol p : {Protocol::Http1, Protocol::Http2Prior}) {
    HttpRequest r;
    r.url = s.url(target_.small_path);
    r.protocol = p;
    r.headers = {{"X-Vault-Token", target_.token}};
    r.timeout_seconds = 2;
    auto asked = std::chrono::steady_clock::now();
    auto answer = send(r);
    waits +=
        seconds_text(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count()) + " s ";
    EXPECT_EQ(answer.status, 200) << "a normal client was not served within 2 s: " << answer.error;
  }
  std::size_t rss = rss_mib(s.pid());
  // The figures of the row, for comparing builds; nothing is asserted on time.
  std::printf("[%s] after the attack: VmRSS %zu MiB, normal client (HTTP/1.1, HTTP/2) %s\n",
              attack.name.c_str(), rss, waits.c_str());
  EXPECT_LT(rss, attack.rss_bound_mib + kSanitizerAllowanceMiB)
      << "resident memory " << rss << " MiB after the attack";
}

INSTANTIATE_TEST_SUITE_P(Attacks, Hostile, ::testing::ValuesIn(all_attacks()),
                         [](const ::testing::TestParamInfo<Attack>& info) { return info.param.name; });

}  // namespace
}  // namespace qm::hostile
