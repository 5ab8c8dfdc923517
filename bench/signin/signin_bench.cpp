// GUI sign-ins per second next to the bare Argon2id derivation rate, measured in one run.
//
//   bench_signin [tasks=4] [signins_per_task=8] [directory=/tmp]
//
// A successful sign-in runs two Argon2id derivations (the password check and the user key), so its
// ceiling is half the derivation rate at the same parallelism. The sign-in side runs the real
// POST /gui/login handler on the runtime's workers against a real SQLite file: lock-out check,
// account lookup, both derivations, private-key unwrap, session row and map entry. The derivation
// side runs derive_password_hash on as many plain threads. Both are measured once with one task
// and once with `tasks` in parallel, each task signing in a user of its own. Prints figures only;
// failed sign-ins are counted (expected 0). bench/signin/flood.sh compares two running builds.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "crypto/kdf.hpp"
#include "platform/core/runtime.hpp"
#include "platform/sqlite/pool.hpp"
#include "state/app_state.hpp"
#include "storage/database.hpp"
#include "users/users.hpp"
#include "web/handlers/identity.hpp"

namespace {
using namespace qm;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kName = "bench-user";

// Each task signs in a user of its own: sign-ins under one name are decided one at a time.
std::string user_name(int task) { return fmt::format("{}-{}", kName, task); }
constexpr std::string_view kPassword = "bench-password-1";

template <class T>
T wait(boost::asio::awaitable<T> aw) {
  return boost::asio::co_spawn(rt::next_context(), std::move(aw), boost::asio::use_future).get();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Derivations per second with `threads` threads doing `per_thread` derivations each.
double derivation_rate(int threads, int per_thread) {
  const std::vector<std::uint8_t> salt(32, 0x5a);
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) (void)crypto::derive_password_hash(kPassword, salt);
    });
  for (auto& th : pool) th.join();
  return threads * per_thread / seconds_since(start);
}

// Sign-ins per second with `tasks` concurrent tasks doing `per_task` sign-ins each.
double signin_rate(const std::shared_ptr<AppState>& state, int tasks, int per_task,
                   std::atomic<int>& failures) {
  const net::SocketAddress peer = *net::SocketAddress::parse("127.0.0.1:50000");
  std::vector<std::future<void>> running;
  const auto start = Clock::now();
  for (int t = 0; t < tasks; ++t) {
    running.push_back(boost::asio::co_spawn(
        rt::next_context(),
        [&, state, t]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < per_task; ++i) {
            web::Credentials form{user_name(t), std::string(kPassword)};
            auto r = co_await web::gui_login(state, peer, {}, std::move(form));
            if (r.status != 303) failures.fetch_add(1);
          }
        },
        boost::asio::use_future));
  }
  for (auto& f : running) f.get();
  return tasks * per_task / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const int per_task = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  const std::filesystem::path base = argc > 3 ? argv[3] : std::filesystem::temp_directory_path();
  const auto dir = base / fmt::format("qm-signin-bench-{}", std::random_device{}());
  std::filesystem::create_directories(dir);

  rt::start();
  int status = 0;
  {
    auto pool = wait(storage::open_database(dir / "quillmere.db"));
    if (!pool) {
      fmt::print(stderr, "open failed: {}\n", pool.error().message);
      return 1;
    }
    if (auto m = wait(storage::run_migrations(**pool)); !m) {
      fmt::print(stderr, "migrations failed: {}\n", m.error().message);
      return 1;
    }
    auto state = new_app_state(*pool, Config{});
    for (int t = 0; t < tasks; ++t) {
      if (auto u = wait(users::create_user(**pool, user_name(t), kPassword, false)); !u) {
        fmt::print(stderr, "user creation failed: {}\n", u.error().text);
        return 1;
      }
    }

    std::atomic<int> failures{0};
    (void)derivation_rate(1, 2);  // warm-up of both paths
    (void)signin_rate(state, 1, 1, failures);

    fmt::print("{:>6} {:>16} {:>16} {:>14} {:>10}\n", "tasks", "derivations/s", "ceiling/s", "sign-ins/s",
               "of ceiling");
    for (int n : {1, tasks}) {
      const double derive = derivation_rate(n, 2 * per_task);
      const double signin = signin_rate(state, n, per_task, failures);
      fmt::print("{:>6} {:>16.1f} {:>16.1f} {:>14.1f} {:>9.0f}%\n", n, derive, derive / 2, signin,
                 100.0 * signin / (derive / 2));
      if (n == tasks) break;
    }
    fmt::print("failed sign-ins: {}\n", failures.load());
    status = failures.load() == 0 ? 0 : 1;
  }
  rt::stop();
  std::filesystem::remove_all(dir);
  return status;
}
