// What the access layer logs: the SQL text of each statement at DEBUG, never a bound value, and the
// slow-statement and slow-acquisition warnings (thresholds set below zero so every event counts).
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/core/log.hpp"
#include "unit/support/log_capture.hpp"
#include "platform/sqlite/pool.hpp"
#include "unit/sqlite/support.hpp"

namespace qm::db {
namespace {
using namespace std::chrono_literals;


TEST(AccessLog, LogsSqlTextButNeverBoundValues) {
  qm::test::LogCapture capture("debug");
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
  qm::test::LogCapture capture("debug");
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
