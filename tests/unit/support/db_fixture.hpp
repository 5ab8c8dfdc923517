#pragma once
// A migrated SQLite file in a temporary directory behind the real pool, with a second direct
// connection for arranging and checking rows. Coroutines run on the one process-lifetime
// test_context(), never on a per-test context.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/pool.hpp"
#include "storage/database.hpp"
#include "unit/support/temp_dir.hpp"

namespace qm::test {

class MigratedDbFixture : public ::testing::Test {
 protected:
  // Opens the pool on `path_`, applies every migration and opens `conn_`; a failure fails the test.
  void SetUp() override {
    auto pool = run(ctx_, storage::open_database(path_));
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = *pool;
    auto migrated = run(ctx_, storage::run_migrations(*pool_));
    ASSERT_TRUE(migrated) << migrated.error().message;
    db::ConnectionOptions o;
    o.path = path_;
    auto conn = db::Connection::open(o);
    ASSERT_TRUE(conn) << conn.error().message;
    conn_ = std::move(*conn);
  }

  // Runs fixed SQL on the direct connection; a failure fails the test.
  void exec(std::string_view sql) {
    auto done = conn_->execute_script(sql);
    ASSERT_TRUE(done) << done.error().message;
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillmere.db";
  boost::asio::io_context& ctx_ = test_context();
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<db::Connection> conn_;
};

}  // namespace qm::test
