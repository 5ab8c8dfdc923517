// Sign-in floods against the real binary on loopback: one name's lock-out under 1,000 simultaneous
// wrong passwords, with a normal client timed throughout, a flood of distinct long names that must
// not grow the lock-out table's memory with the names, and many successful sign-ins from parallel
// clients whose key derivations must give their memory back. Each row is bounded in count and time.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"
#include "hostile/attacks.hpp"

namespace qm::hostile {
namespace {

using namespace qm::e2e;
using Clock = std::chrono::steady_clock;

// The default lock-out limit, which the server under attack keeps.
constexpr int kMaxLoginAttempts = 5;

size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

// POSTs every body to `url` at once (`concurrency` in flight at most, one connection each unless
// `reuse`) and returns the statuses in the order of `bodies` (0: the transfer failed).
std::vector<long> post_all(const std::string& url, const std::vector<std::string>& bodies, int concurrency,
                           bool reuse = false) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(concurrency));
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  std::vector<CURL*> easies;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, bodies[i].c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodies[i].size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
    curl_multi_add_handle(multi, e);
    easies.push_back(e);
  }
  std::vector<long> statuses(bodies.size(), 0);
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      char* index = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &index);
      long status = 0;
      if (m->data.result == CURLE_OK) curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      statuses[reinterpret_cast<std::size_t>(index)] = status;
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  for (CURL* e : easies) {
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
  }
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  return statuses;
}

// Asks GET /v1/sys/health over HTTP/1.1 and HTTP/2 in turn until `stop`, each with a 2 s limit;
// the worst wait seen and the number of answers other than 200 (timeouts included).
struct Prober {
  std::atomic<bool> stop{false};
  double worst_seconds = 0;
  int probes = 0;
  int failures = 0;
  std::thread thread;

  void start(const ServerProcess& server) {
    thread = std::thread([this, &server] {
      while (!stop.load()) {
        for (Protocol p : {Protocol::Http1, Protocol::Http2Prior}) {
          HttpRequest r;
          r.url = server.url("/v1/sys/health");
          r.protocol = p;
          r.timeout_seconds = 2;
          const auto asked = Clock::now();
          auto answer = send(r);
          worst_seconds =
              std::max(worst_seconds, std::chrono::duration<double>(Clock::now() - asked).count());
          ++probes;
          if (answer.status != 200) ++failures;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void finish() {
    stop = true;
    thread.join();
  }
};

class SignInFlood : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // 1,000 connections at once need as many descriptors in this process.
    rlimit fds{};
    if (getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < 4096) {
      fds.rlim_cur = std::min<rlim_t>(fds.rlim_max, 4096);
      setrlimit(RLIMIT_NOFILE, &fds);
    }
    server_ = new std::unique_ptr<ServerProcess>();
    start_server(*server_);
    auto& s = **server_;
    ASSERT_FALSE(init_and_unseal(s, Protocol::Http1).empty());
    std::string master = setup_master(s, Protocol::Http1, "admin", "master-password");
    ASSERT_FALSE(master.empty());
    ASSERT_TRUE(create_user(s, Protocol::Http1, master, "carol", "carol-password"));
    ASSERT_TRUE(create_user(s, Protocol::Http1, master, "dora", "dora-password"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess& server() { return **server_; }

  static inline std::unique_ptr<ServerProcess>* server_ = nullptr;
};

TEST_F(SignInFlood, OneNameExactlyTheLimitExaminedWhileOthersAreServed) {
  ASSERT_TRUE(server_ && *server_ && server().running());
  constexpr int kAttempts = 1000;
  const std::vector<std::string> bodies(kAttempts,
                                        form({{"username", "carol"}, {"password", "wrong-password"}}));
  Prober prober;
  prober.start(server());
  const auto started = Clock::now();
  auto statuses = post_all(server().url("/gui/login"), bodies, kAttempts);
  const double flood_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  prober.finish();

  std::map<long, int> by_status;
  for (long s : statuses) ++by_status[s];
  std::printf(
      "[SignInFlood] %d wrong passwords for one user in %.3f s: %d x 401, %d x 429, %d other; "
      "normal client (HTTP/1.1 and HTTP/2, %d probes) worst wait %.3f s; VmRSS %zu MiB\n",
      kAttempts, flood_seconds, by_status[401], by_status[429], kAttempts - by_status[401] - by_status[429],
      prober.probes, prober.worst_seconds, rss_mib(server().pid()));
  EXPECT_TRUE(server().running());
  EXPECT_EQ(by_status[401], kMaxLoginAttempts);
  EXPECT_EQ(by_status[429], kAttempts - kMaxLoginAttempts);
  EXPECT_EQ(prober.failures, 0) << "a normal client was not served within 2 s";

  // The lock counts the new lock's minutes, and holds for the right password too.
  auto locked = gui_post(server(), Protocol::Http1, "/gui/login",
                         form({{"username", "carol"}, {"password", "carol-password"}}));
  EXPECT_EQ(locked.status, 429);
  EXPECT_TRUE(contains(locked.body, "Too many failed attempts. Try again in about 15 minute(s)."))
      << locked.body;
}

TEST_F(SignInFlood, DistinctLongNamesDoNotGrowMemoryWithTheNames) {
  ASSERT_TRUE(server_ && *server_ && server().running());
  constexpr int kNames = 5000;
  constexpr std::size_t kNameBytes = 64 * 1024;
  // 5,000 names of 64 KiB are 320 MiB of names: kept as names, the table alone would pass the bound.
  constexpr std::size_t kGrowthBoundMiB = 64;
  const std::size_t before = rss_mib(server().pid());
  constexpr int kBatch = 250;
  int failed = 0;
  for (int first = 0; first < kNames; first += kBatch) {
    std::vector<std::string> bodies;
    for (int i = first; i < first + kBatch; ++i) {
      std::string name = std::to_string(i) + "-";
      name.resize(kNameBytes, 'n');
      bodies.push_back(form({{"username", name}, {"password", "wrong-password"}}));
    }
    for (long s : post_all(server().url("/gui/login"), bodies, 64))
      if (s != 401) ++failed;
  }
  const std::size_t after = rss_mib(server().pid());
  std::printf(
      "[DistinctNameFlood] %d failed sign-ins with distinct %zu KiB names: VmRSS %zu -> %zu MiB "
      "(bound: growth below %zu MiB)\n",
      kNames, kNameBytes / 1024, before, after, kGrowthBoundMiB);
  EXPECT_TRUE(server().running());
  EXPECT_EQ(failed, 0) << "every attempt is a failed sign-in (401)";
  EXPECT_LT(after, before + kGrowthBoundMiB + kSanitizerAllowanceMiB);
  // A normal client is still served.
  HttpRequest r;
  r.url = server().url("/v1/sys/health");
  r.timeout_seconds = 2;
  EXPECT_EQ(send(r).status, 200);
}

TEST_F(SignInFlood, ALockSurvivesMoreNewNamesThanTheTableHolds) {
  ASSERT_TRUE(server_ && *server_ && server().running());
  for (int i = 0; i < kMaxLoginAttempts; ++i)
    gui_post(server(), Protocol::Http1, "/gui/login", form({{"username", "carol"}, {"password", "wrong"}}));
  // More distinct names than the table's 50,000 entries (kMaxLockoutEntries), each failing once:
  // names without an account cost no derivation, so this is the cheap way to fill the table.
  constexpr int kNames = 60'000;
  constexpr std::size_t kGrowthBoundMiB = 64;
  const std::size_t before = rss_mib(server().pid());
  int failed = 0;
  constexpr int kBatch = 2000;
  for (int first = 0; first < kNames; first += kBatch) {
    std::vector<std::string> bodies;
    for (int i = first; i < first + kBatch; ++i)
      bodies.push_back(form({{"username", "new-" + std::to_string(i)}, {"password", "wrong-password"}}));
    for (long s : post_all(server().url("/gui/login"), bodies, 64, true))
      if (s != 401) ++failed;
  }
  const std::size_t after = rss_mib(server().pid());
  std::printf("[LockSurvivesNewNames] %d new names failed once each: VmRSS %zu -> %zu MiB (bound: growth "
              "below %zu MiB)\n",
              kNames, before, after, kGrowthBoundMiB);
  EXPECT_TRUE(server().running());
  EXPECT_EQ(failed, 0);
  EXPECT_LT(after, before + kGrowthBoundMiB + kSanitizerAllowanceMiB);
  // The locked name is still locked, the right password included.
  auto locked = gui_post(server(), Protocol::Http1, "/gui/login",
                         form({{"username", "carol"}, {"password", "carol-password"}}));
  EXPECT_EQ(locked.status, 429) << locked.body;
}

// Each sign-in derives two keys of 19 MiB working memory each, on one of the CPU pool's threads (one
// per usable CPU). Held by the allocator after the derivation, that memory grew resident memory with
// every thread that had derived a key (19 MiB each); given back, the growth is what the sessions and
// connections themselves take. 80 sign-ins from 8 clients at once reach every thread of the pool.
TEST_F(SignInFlood, ManySignInsFromParallelClientsGiveTheirMemoryBack) {
  ASSERT_TRUE(server_ && *server_ && server().running());
  constexpr int kSignIns = 80;
  constexpr int kClients = 8;
  // Resident memory after the sign-ins stays within this much of what it was after the first.
  constexpr std::size_t kSignInGrowthBoundMiB = 24;
  const std::string body = form({{"username", "dora"}, {"password", "dora-password"}});
  ASSERT_EQ(post_all(server().url("/gui/login"), {body}, 1), std::vector<long>{303});
  const std::size_t after_first = rss_mib(server().pid());
  // In batches, so that each transfer's time limit counts from its own batch on a busy machine.
  constexpr int kBatch = 5 * kClients;
  int signed_in = 0;
  for (int done = 0; done < kSignIns; done += kBatch)
    for (long s : post_all(server().url("/gui/login"), std::vector<std::string>(kBatch, body), kClients))
      if (s == 303) ++signed_in;
  const std::size_t after_all = rss_mib(server().pid());
  std::printf("[SignInMemory] VmRSS %zu MiB after the first sign-in, %zu MiB after %d more from %d clients "
              "(bound: growth below %zu MiB)\n",
              after_first, after_all, kSignIns, kClients, kSignInGrowthBoundMiB);
  EXPECT_TRUE(server().running());
  EXPECT_EQ(signed_in, kSignIns) << "every sign-in succeeds (303)";
  EXPECT_LT(after_all, after_first + kSignInGrowthBoundMiB + kSanitizerAllowanceMiB);
}

}  // namespace
}  // namespace qm::hostile
