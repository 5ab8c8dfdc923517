#pragma once
// Test helpers: a temporary directory, the process-lifetime test context and a way to run one
// coroutine to completion on it. Blocking work of such coroutines runs on the runtime, which the
// end of the test program stops (runtime_stop.hpp).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "unit/support/runtime_stop.hpp"

namespace qm::test {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("qm-db-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// One context for the life of the process, never destroyed: a blocking-pool thread may still be
// releasing its executor of the context for a moment after a run() has returned, so a context must
// not be freed between tests.
inline boost::asio::io_context& test_context() {
  static auto* context = new boost::asio::io_context(1);
  return *context;
}

// Runs `aw` on `ctx` (one thread: the calling one) until it completes; rethrows its exception.
template <class T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T value) {
    error = e;
    out.emplace(std::move(value));
    ctx.stop();
  });
  ctx.restart();
  ctx.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run(boost::asio::io_context& ctx, boost::asio::awaitable<void> aw) {
  std::exception_ptr error;
  boost::asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e) {
    error = e;
    ctx.stop();
  });
  ctx.restart();
  ctx.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace qm::test
