#pragma once
// A migrated SQLite file with its pool and a fresh AppState, a direct connection for arranging and
// checking rows, and a log capture.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/core/log.hpp"
#include "platform/sqlite/pool.hpp"
#include "state/app_state.hpp"
#include "storage/database.hpp"
#include "unit/sqlite/support.hpp"

namespace qm::seal::test {

using qm::test::run;

// One context for the life of the process: a blocking-pool thread may still be releasing its
// executor of the context for a moment after a run() has returned, so the context must not be
// destroyed between tests.
inline boost::asio::io_context& test_context() {
  static auto* context = new boost::asio::io_context(1);
  return *context;
}

class LogLines {
 public:
  LogLines() {
    log::Settings s;
    s.directives = "info";
    s.colour = false;
    s.sink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    log::init(s);
  }
  ~LogLines() {
    log::init(log::Settings{"off", false, [](std::string_view) {}});
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> matching(std::string_view needle) {
    std::vector<std::string> out;
    for (const auto& l : all())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class SealFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = run(ctx_, storage::open_database(path_));
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = *pool;
    ASSERT_TRUE(run(ctx_, storage::run_migrations(*pool_)));
    state_ = new_app_state(pool_, Config{});
    db::ConnectionOptions o;
    o.path = path_;
    conn_ = std::move(db::Connection::open(o).value());
  }

  void exec(std::string_view sql) { ASSERT_TRUE(conn_->execute_script(sql)) << conn_->last_error(); }
  std::int64_t integer(std::string_view sql) {
    auto st = conn_->prepare(sql);
    EXPECT_TRUE(st);
    auto v = st->first([](const db::Statement& s) { return s.int64("v"); });
    EXPECT_TRUE(v && *v);
    return v && *v ? **v : -1;
  }

  qm::test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillmere.db";
  boost::asio::io_context& ctx_ = test_context();
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<db::Connection> conn_;
};

}  // namespace qm::seal::test
