#pragma once
// A migrated database in a temporary file behind the real pool, and a way to run coroutines on it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/runtime.hpp"
#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/pool.hpp"
#include "storage/database.hpp"
#include "unit/sqlite/support.hpp"

namespace qm::test {

class DatabaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::start(2, 2);
    auto pool = run(ctx_, storage::open_database(dir_ / "quillmere.db"));
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = *pool;
    auto migrated = run(ctx_, storage::run_migrations(*pool_));
    ASSERT_TRUE(migrated) << migrated.error().message;
    db::ConnectionOptions o;
    o.path = dir_ / "quillmere.db";
    conn_ = std::move(db::Connection::open(o).value());
  }
  void TearDown() override {
    conn_.reset();
    pool_.reset();
  }

  template <class T>
  T await(boost::asio::awaitable<T> aw) {
    return run(ctx_, std::move(aw));
  }

  // Runs fixed SQL directly on a second connection (setting up or inspecting rows).
  void exec(std::string_view sql) {
    auto done = conn_->execute_script(sql);
    ASSERT_TRUE(done) << done.error().message;
  }
  std::int64_t count(std::string_view sql) {
    auto st = conn_->prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    return st->first([](const db::Statement& s) { return s.int64("n"); }).value().value_or(-1);
  }

  TempDir dir_;
  boost::asio::io_context ctx_{1};
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<db::Connection> conn_;
};

}  // namespace qm::test
