#pragma once
// A migrated SQLite file with its pool and a fresh AppState, a direct connection for arranging and
// checking rows, and a log capture.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "unit/support/log_capture.hpp"
#include "platform/core/log.hpp"
#include "platform/sqlite/pool.hpp"
#include "state/app_state.hpp"
#include "storage/database.hpp"
#include "unit/support/db_fixture.hpp"

namespace qm::seal::test {

using qm::test::run;
using qm::test::test_context;
using LogLines = qm::test::LogCapture;


class SealFixture : public qm::test::MigratedDbFixture {
 protected:
  void SetUp() override {
    MigratedDbFixture::SetUp();
    if (HasFatalFailure()) return;
    state_ = new_app_state(pool_, Config{});
  }

  std::int64_t integer(std::string_view sql) {
    auto st = conn_->prepare(sql);
    EXPECT_TRUE(st);
    auto v = st->first([](const db::Statement& s) { return s.int64("v"); });
    EXPECT_TRUE(v && *v);
    return v && *v ? **v : -1;
  }

  std::shared_ptr<AppState> state_;
};

}  // namespace qm::seal::test
