#pragma once
// A migrated database in a temporary file behind the real pool, a second direct connection to set
// up and inspect rows, and a way to run coroutines on the runtime's workers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/runtime.hpp"
#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/pool.hpp"
#include "storage/database.hpp"
#include "unit/sqlite/support.hpp"  // TempDir

namespace qm::test {

class DatabaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::start(2, 2);
    auto pool = await(storage::open_database(dir_ / "quillmere.db"));
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = *pool;
    auto migrated = await(storage::run_migrations(*pool_));
    ASSERT_TRUE(migrated) << migrated.error().message;
    db::ConnectionOptions o;
    o.path = dir_ / "quillmere.db";
    conn_ = std::move(db::Connection::open(o).value());
  }
  void TearDown() override {
    conn_.reset();
    pool_.reset();
  }

  // Runs `aw` to completion on one of the runtime's worker contexts and waits for it. The workers
  // outlive every test, so nothing a blocking-pool thread still holds can outlive its context
  // (the pool's idle-connection reaper lives there too).
  template <class T>
  static T await(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(rt::next_context(), std::move(aw), boost::asio::use_future).get();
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
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<db::Connection> conn_;
};

}  // namespace qm::test
