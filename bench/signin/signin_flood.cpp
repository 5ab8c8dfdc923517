// Sign-ins against a running server over loopback HTTP/1.1, for comparing two builds side by side
// (bench/signin/flood.sh starts each build in turn on the same cores and runs this against it).
//
//   bench_signin_flood derive <threads>
//       bare Argon2id derivations per second (derive_password_hash) on 1 and <threads> threads
//   bench_signin_flood server <label> <port> <users> <signins> <flood>
//       on a fresh server: initialises, unseals, sets up the master account and <users> users, then
//       prints one row: successful sign-ins per second with <users> clients at once, each signing in
//       one after another (each its own user, then all of them the same user), <signins> in all; and a flood
//       of <flood> simultaneous wrong passwords for one user with a normal client asking GET /v1/sys/health
//       every 10 ms throughout: the flood's 401 and 429 counts, its duration and the normal client's worst
//       wait.
//
// Talks to 127.0.0.1 only. Prints figures only.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "crypto/kdf.hpp"

namespace {
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassword = "bench-password-1";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t keep(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Answer {
  long status = 0;
  std::string body;
  std::string cookie;  // the qm_session value a Set-Cookie carried
};

size_t header_line(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  const std::string prefix = "set-cookie: qm_session=";
  std::string lower = line;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.rfind(prefix, 0) == 0) {
    auto end = line.find(';');
    static_cast<Answer*>(out)->cookie = line.substr(prefix.size(), end - prefix.size());
  }
  return size * n;
}

Answer call(const std::string& url, const std::string& body, const std::string& type,
            const std::string& session = "") {
  Answer a;
  CURL* e = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + type).c_str());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &a);
  if (!session.empty()) curl_easy_setopt(e, CURLOPT_COOKIE, ("qm_session=" + session).c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 60L);
  if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  return a;
}

std::string login_body(const std::string& name, std::string_view password) {
  return "username=" + name + "&password=" + std::string(password);
}

// POSTs every body at once (`concurrency` connections at most); the statuses in body order.
std::vector<long> post_all(const std::string& url, const std::vector<std::string>& bodies, long concurrency) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, concurrency);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  std::vector<CURL*> easies;
  std::string sink;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, bodies[i].c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 300L);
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
    sink.clear();
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  for (CURL* e : easies) {
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
  }
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  return statuses;
}

double derivation_rate(int threads, int per_thread) {
  const std::vector<std::uint8_t> salt(32, 0x5a);
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) (void)qm::crypto::derive_password_hash(kPassword, salt);
    });
  for (auto& th : pool) th.join();
  return threads * per_thread / seconds_since(start);
}

int derive(int threads) {
  (void)derivation_rate(1, 2);
  fmt::print("{:>8} {:>16}\n", "threads", "derivations/s");
  for (int n : {1, threads}) {
    fmt::print("{:>8} {:>16.1f}\n", n, derivation_rate(n, 16));
    if (n == threads) break;
  }
  return 0;
}

int server(const std::string& label, int port, int users, int signins, int flood) {
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  auto init = call(base + "/v1/sys/init", R"({"secret_shares":1,"secret_threshold":1})", "application/json");
  auto at = init.body.find("\"keys\":[\"");
  if (init.status != 200 || at == std::string::npos) {
    fmt::print(stderr, "{}: init failed ({})\n", label, init.status);
    return 1;
  }
  const std::string share = init.body.substr(at + 9, init.body.find('"', at + 9) - at - 9);
  if (call(base + "/v1/sys/unseal", "{\"key\":\"" + share + "\"}", "application/json").status != 200)
    return 1;
  auto master =
      call(base + "/gui/setup", login_body("admin", "master-password"), "application/x-www-form-urlencoded");
  if (master.cookie.empty()) {
    fmt::print(stderr, "{}: set-up failed ({})\n", label, master.status);
    return 1;
  }
  for (int u = 0; u < users; ++u) {
    auto made = call(base + "/gui/users", login_body(fmt::format("user{}", u), kPassword),
                     "application/x-www-form-urlencoded", master.cookie);
    if (made.status != 303) return 1;
  }

  // <users> clients, each signing in one after another (its own user, or all the same one).
  auto rate = [&](bool one_user) {
    std::atomic<long> failed{0};
    std::vector<std::thread> clients;
    const int each = std::max(1, signins / users);
    const auto start = Clock::now();
    for (int u = 0; u < users; ++u)
      clients.emplace_back([&, u] {
        const std::string body = login_body(fmt::format("user{}", one_user ? 0 : u), kPassword);
        for (int i = 0; i < each; ++i)
          if (call(base + "/gui/login", body, "application/x-www-form-urlencoded").status != 303) ++failed;
      });
    for (auto& c : clients) c.join();
    return std::pair<double, long>(users * each / seconds_since(start), failed.load());
  };
  const auto distinct = rate(false);
  const auto same = rate(true);

  // The flood, with a normal client timed throughout.
  std::atomic<bool> stop{false};
  double worst = 0;
  int probes = 0;
  std::thread prober([&] {
    while (!stop.load()) {
      CURL* e = curl_easy_init();
      std::string sink;
      curl_easy_setopt(e, CURLOPT_URL, (base + "/v1/sys/health").c_str());
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
      curl_easy_setopt(e, CURLOPT_TIMEOUT, 60L);
      const auto asked = Clock::now();
      curl_easy_perform(e);
      worst = std::max(worst, seconds_since(asked));
      ++probes;
      curl_easy_cleanup(e);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::string> wrong(flood, login_body("user1", "wrong-password"));
  const auto start = Clock::now();
  auto statuses = post_all(base + "/gui/login", wrong, flood);
  const double flood_s = seconds_since(start);
  stop = true;
  prober.join();
  std::map<long, int> by;
  for (long s : statuses) ++by[s];

  fmt::print("{:<8} {:>19.1f} {:>17.1f} {:>8} {:>6} {:>6} {:>9.2f} {:>18.3f}   (failed sign-ins: {})\n",
             label, distinct.first, same.first, flood, by[401], by[429], flood_s, worst,
             distinct.second + same.second);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "derive" && argc > 2) return derive(std::max(1, std::atoi(argv[2])));
  if (mode == "header") {
    fmt::print("{:<8} {:>19} {:>17} {:>8} {:>6} {:>6} {:>9} {:>18}\n", "build", "sign-ins/s distinct",
               "sign-ins/s 1 user", "flood", "401", "429", "flood s", "health worst s");
    return 0;
  }
  if (mode == "server" && argc > 6)
    return server(argv[2], std::atoi(argv[3]), std::max(1, std::atoi(argv[4])),
                  std::max(1, std::atoi(argv[5])), std::max(1, std::atoi(argv[6])));
  fmt::print(stderr,
             "usage: bench_signin_flood derive <threads> | header | server <label> <port> <users> <signins> "
             "<flood>\n");
  return 2;
}
