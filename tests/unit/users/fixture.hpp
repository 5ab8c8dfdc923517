#pragma once
// The shared migrated-database fixture, with coroutines of the test bodies run on the runtime's
// worker contexts.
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
#include "unit/support/db_fixture.hpp"

namespace qm::test {

class DatabaseFixture : public MigratedDbFixture {
 protected:
  void SetUp() override {
    rt::start(2, 2);
    MigratedDbFixture::SetUp();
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

  std::int64_t count(std::string_view sql) {
    auto st = conn_->prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    return st->first([](const db::Statement& s) { return s.int64("n"); }).value().value_or(-1);
  }
};

}  // namespace qm::test
