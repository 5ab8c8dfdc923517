// What the access layer logs: the SQL text of each statement at DEBUG, never a bound value, and the
// slow-statement and slow-acquisition warnings (thresholds set below zero so every event counts).
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/core/log.hpp"
#include "platform/sqlite/pool.hpp"
#include "unit/sqlite/support.hpp"

namespace qm::db {
namespace {
using namespace std::chrono_literals;

class LogCapture {
 public:
  LogCapture() {
    log::Settings s;
    s.directives = "debug";
    s.colour = false;
    s.sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    log::init(s);
  }
  ~LogCapture() {
    log::Settings off;
    off.directives = "off";
    off.sink = [](std::string_view) {};
    log::init(off);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool any(std::string_view needle) {
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(AccessLog, LogsSqlTextButNeverBoundValues) {
  LogCapture capture;
  test::TempDir dir;
  ConnectionOptions o;
  o.path = dir / "log.db";
  o.slow_statement = -1ms;
  auto c = Connection::open(o);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE((*c)->execute_script("CREATE TABLE t (v TEXT)"));
  auto st = (*c)->prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(st->bind(1, "hunter2-secret").exec());
  EXPECT_TRUE(capture.any("DEBUG quillmere::db: statement db.statement=\"INSERT INTO t (v) VALUES (?1)\""));
  EXPECT_TRUE(capture.any("WARN quillmere::db: slow statement: execution time exceeded alert threshold "
                          "db.statement=\"INSERT INTO t (v) VALUES (?1)\""));
  EXPECT_FALSE(capture.any("hunter2")) << "a bound value reached the log";
}

TEST(AccessLog, SlowAcquisitionIsWarned) {
  LogCapture capture;
  test::TempDir dir;
  boost::asio::io_context ctx{1};
  PoolOptions o;
  o.path = dir / "log.db";
  o.slow_acquire = -1ms;
  auto pool = test::run(ctx, Pool::open(o));
  ASSERT_TRUE(pool);
  EXPECT_TRUE(capture.any("WARN quillmere::db: acquired connection, but time to acquire exceeded slow threshold"));
}

}  // namespace
}  // namespace qm::db
