// Retention reading and writing, pruning and the tolerant page read, on a real migrated SQLite file.
#include "audit/retention.hpp"
#include "unit/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <limits>
#include <mutex>

#include "audit/audit_log.hpp"
#include "audit/prune.hpp"
#include "platform/core/log.hpp"
#include "platform/sqlite/pool.hpp"
#include "storage/database.hpp"
#include "unit/support/db_fixture.hpp"

namespace qm::audit {
namespace {

// The largest stored value that must survive parsing, storing and reading unchanged. The same
// number of days lies far outside what a cutoff can represent, so it serves as the extreme case
// for pruning too.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();


// A migrated database file with its pool, plus a direct connection for arranging and checking rows.
class RetentionTest : public test::MigratedDbFixture {
 protected:
  // ASSERT_TRUE leaves only this helper, not the calling test. A failed script is recorded as a
  // failure, but the test body runs on with whatever rows exist.
  void sql(std::string_view text) {
    auto done = conn_->execute_script(text);
    ASSERT_TRUE(done) << done.error().message << " in " << text;
  }
  // Writes the text straight into the table, bypassing store_audit_retention_days, so that junk
  // which the normal writer cannot produce gets stored. Replacing lets a loop call it repeatedly.
  void set_setting(std::string_view value) {
    auto st =
        conn_->prepare("INSERT OR REPLACE INTO settings (key, value) VALUES ('audit_retention_days', ?)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, value).exec());
  }
  // Inserts an audit row with the given timestamp (NULL when absent) and operation.
  void add_row(std::optional<std::string> timestamp, std::string operation = "LOGIN") {
    auto st = conn_->prepare(
        "INSERT INTO audit_log (request_id, timestamp, operation, actor_type, hmac) VALUES ('r', ?, ?, "
        "'gui_session', 'h')");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, timestamp).bind(2, operation).exec());
  }
  // Rows come back in id order, which is insertion order here. A missing timestamp turns into the
  // text NULL so that it stays visible in a vector of plain strings.
  std::vector<std::string> stored_timestamps() {
    auto st = conn_->prepare("SELECT coalesce(timestamp, 'NULL') AS t FROM audit_log ORDER BY id");
    return st->collect([](const db::Statement& s) { return s.text("t"); }).value();
  }
  std::optional<std::string> stored_setting() {
    auto st = conn_->prepare("SELECT value FROM settings WHERE key = 'audit_retention_days'");
    return st->first([](const db::Statement& s) { return s.text("value"); }).value();
  }

  AppResult<std::int64_t> read_days() { return test::run(ctx_, read_audit_retention_days(*pool_)); }
  // The caller supplies the clock, so expected cutoffs can be written as fixed dates. The
  // retention itself still comes from the settings row.
  AppResult<std::uint64_t> prune_at(UtcTime now) { return test::run(ctx_, prune_audit_log_at(*pool_, now)); }

};

// Rejected text and negative numbers both give 0, which prune_cutoff turns into no cutoff, so an
// unreadable setting deletes nothing. A number one above the int64 maximum also becomes 0; it is
// not clamped to the maximum.
TEST(ParseRetentionDays, AcceptsOnlyASignedDecimalAndClampsNegativesToZero) {
  struct Case {
    std::string_view text;
    std::int64_t days;
  };
  const Case cases[] = {
      {"30", 30},
      {"+30", 30},
      {"0030", 30},
      {"0", 0},
      {"-7", 0},
      {"-0", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {" 30", 0},
      {"30 ", 0},
      {"3 0", 0},
      {"1.5", 0},
      {"abc", 0},
      {"30d", 0},
      {"+-5", 0},
      {"--5", 0},
      {"0x10", 0},
      {"\xd9\xa3", 0},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"9223372036854775808", 0},
      {"-9223372036854775808", 0},
      {"-99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retention_days(c.text), c.days) << "'" << c.text << "'";
}

TEST(PruneCutoff, IsNowMinusWholeDaysInStoredFormOrNoneWhenOutOfRange) {
  auto now = UtcTime::from_civil(2026, 3, 31, 9, 15, 2, 123'456'700).value();
  // The fraction is written with nine digits, and the next date has no fraction because its
  // nanoseconds are zero. Stored rows are compared with text of this form.
  EXPECT_EQ(prune_cutoff(now, 1), "2026-03-30T09:15:02.123456700+00:00");
  EXPECT_EQ(prune_cutoff(now, 30), "2026-03-01T09:15:02.123456700+00:00");
  // Days are counted on the calendar: 31 days before 31 March is 28 February in 2026, which is not
  // a leap year.
  EXPECT_EQ(prune_cutoff(UtcTime::from_civil(2026, 3, 31).value(), 31), "2026-02-28T00:00:00+00:00");
  EXPECT_EQ(prune_cutoff(now, 0), std::nullopt);
  EXPECT_EQ(prune_cutoff(now, -5), std::nullopt);

  // The earliest representable cutoff, and every retention beyond it.
  auto midnight = UtcTime::from_civil(2026, 1, 1).value();
  // Both ends are midnights, so the division leaves no remainder and the cutoff lands exactly on
  // the first representable instant. From 2026-01-01 that is 739616 days.
  std::int64_t to_year_one = (midnight.unix_seconds() - UtcTime::kMinSeconds) / 86'400;
  EXPECT_EQ(prune_cutoff(midnight, to_year_one), "0001-01-01T00:00:00+00:00");
  // One day more already falls before year 1. From kMax / 86'400 + 1 upwards, the days converted
  // to seconds no longer fit in int64, so a wrapped product must not pass for a valid cutoff.
  for (std::int64_t days : {to_year_one + 1, std::int64_t{106'751'991'168}, kMax / 86'400 + 1, kMax})
    EXPECT_EQ(prune_cutoff(midnight, days), std::nullopt) << days;
}

TEST_F(RetentionTest, ReadsTheStoredTextUntrimmedAndJunkAsZero) {
  // With no settings row the read succeeds with 0; a missing setting is not an error.
  auto none = read_days();
  ASSERT_TRUE(none) << error_display(none.error());
  EXPECT_EQ(*none, 0);

  struct Case {
    std::string_view stored;
    std::int64_t days;
  };
  const Case cases[] = {{"30", 30},
                        {"+30", 30},
                        {" 30", 0},
                        {"30\n", 0},
                        {"-7", 0},
                        {"junk", 0},
                        {"", 0},
                        {"1e3", 0},
                        {"99999999999999999999", 0},
                        {"9223372036854775807", kMax}};
  for (const auto& c : cases) {
    // Each case overwrites the same row, so the read that follows sees this case alone.
    set_setting(c.stored);
    auto days = read_days();
    ASSERT_TRUE(days) << c.stored;
    EXPECT_EQ(*days, c.days) << "'" << c.stored << "'";
  }
}

TEST_F(RetentionTest, AStoredValueThatIsNotTextIsAnInternalErrorNotACrash) {
  // A blob keeps its storage class in SQLite even in a text column, so the read fails on the type
  // before any parsing. Text junk, by contrast, reads as 0.
  sql("INSERT INTO settings (key, value) VALUES ('audit_retention_days', x'3330')");
  auto days = read_days();
  ASSERT_FALSE(days);
  EXPECT_EQ(days.error().kind, AppError::Kind::Internal);
  // Pruning reads the same setting first and passes the error on instead of treating it as 0 and
  // reporting success.
  auto pruned = prune_at(UtcTime::now());
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().kind, AppError::Kind::Internal);
}

TEST_F(RetentionTest, StoringInsertsThenReplacesTheDecimalText) {
  ASSERT_TRUE(test::run(ctx_, store_audit_retention_days(*pool_, 30)));
  EXPECT_EQ(stored_setting(), "30");
  // Zero is stored as a row holding "0"; the row is not removed. Reading gives 0 either way.
  ASSERT_TRUE(test::run(ctx_, store_audit_retention_days(*pool_, 0)));
  EXPECT_EQ(stored_setting(), "0");
  ASSERT_TRUE(test::run(ctx_, store_audit_retention_days(*pool_, kMax)));
  EXPECT_EQ(stored_setting(), "9223372036854775807");
  EXPECT_EQ(*read_days(), kMax);
}

TEST_F(RetentionTest, PruneDeletesExactlyTheRowsBeforeTheCutoffAndLogsTheCount) {
  // now 2026-03-31T09:00:00, retention 30: cutoff 2026-03-01T09:00:00+00:00 (no fraction).
  auto now = UtcTime::from_civil(2026, 3, 31, 9).value();
  set_setting("30");
  // The cutoff itself is kept, since only strictly older rows go. In byte order '+' sorts before
  // '.', so 09:00:00+00:00 comes before 09:00:00.000000001+00:00, and comparing the stored text
  // agrees with comparing the times.
  add_row("2026-03-01T09:00:00+00:00", "AT_CUTOFF");
  add_row("2026-03-01T08:59:59.999999999+00:00", "ONE_NS_OLDER");
  add_row("2026-03-01T08:59:59.999+00:00", "ONE_MS_OLDER");
  add_row("2026-03-01T09:00:00.000000001+00:00", "ONE_NS_NEWER");
  add_row("2026-03-01T09:00:00.5+00:00", "HALF_SECOND_NEWER");
  add_row("2025-01-01T00:00:00+00:00", "LAST_YEAR");
  add_row("2026-03-31T08:00:00+00:00", "TODAY");
  // In SQL a comparison with NULL is not true, so a row without a timestamp counts as older than
  // no cutoff and stays.
  add_row(std::nullopt, "NO_TIME");

  qm::test::LogCapture logs;
  auto pruned = prune_at(now);
  ASSERT_TRUE(pruned) << error_display(pruned.error());
  // The three are ONE_NS_OLDER, ONE_MS_OLDER and LAST_YEAR.
  EXPECT_EQ(*pruned, 3u);
  EXPECT_EQ(stored_timestamps(),
            (std::vector<std::string>{"2026-03-01T09:00:00+00:00", "2026-03-01T09:00:00.000000001+00:00",
                                      "2026-03-01T09:00:00.5+00:00", "2026-03-31T08:00:00+00:00", "NULL"}));
  auto lines = logs.matching("pruned audit log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO quillmere::audit: pruned audit log removed=3 days=30"), std::string::npos)
      << lines[0];

  // A second pass finds nothing and says nothing.
  EXPECT_EQ(prune_at(now).value(), 0u);
  // The capture still holds the line from the first pass, so a count of 1 means that the second
  // pass added none.
  EXPECT_EQ(logs.matching("pruned audit log").size(), 1u);
}

// The page's count follows the ids handed out and the deletes a trigger on the file counts, so it
// stays the exact number of rows whoever writes: this process's writer and prune, and plain SQL on
// another connection (inserts, a rolled-back insert, a row replaced in place, deletes, emptying the
// table). Without its counter row it counts the rows.
TEST_F(RetentionTest, CountStaysExactThroughEveryWriter) {
  // Checks the expected number against a real COUNT(*) as well as against count_audit_rows. A
  // wrong expectation in the test therefore shows up separately from a wrong page count.
  const auto expect_exact = [&](std::int64_t n, const char* when) {
    auto st = conn_->prepare("SELECT COUNT(*) AS n FROM audit_log");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->first([](const db::Statement& s) { return s.int64("n"); }).value(), n) << when;
    EXPECT_EQ(test::run(ctx_, count_audit_rows(*pool_)).value(), n) << when;
  };
  expect_exact(0, "empty");
  Key key;
  // The result of record_audit is not looked at here; the check after the loop shows that all
  // three rows arrived.
  for (int i = 0; i < 3; ++i)
    test::run(ctx_, record_audit(*pool_, key, "READ", "api_token", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, 200));
  expect_exact(3, "written by the server");
  // Five old rows and one without a time bring the three server rows to nine.
  for (int i = 0; i < 5; ++i) add_row("2020-01-01T00:00:00+00:00", "OLD");
  add_row(std::nullopt, "NO_TIME");
  expect_exact(9, "inserted outside");
  sql("BEGIN; INSERT INTO audit_log (request_id, operation, actor_type, hmac) VALUES ('r', 'X', 'x', 'h'); "
      "ROLLBACK;");
  expect_exact(9, "insert rolled back");
  // The highest id belongs to the NO_TIME row added last. The replacement takes over that id and
  // again has no timestamp, so the total stays 9; counting its removal without its return would
  // give 8.
  sql("INSERT OR REPLACE INTO audit_log (id, request_id, operation, actor_type, hmac) SELECT MAX(id), 'r', "
      "'NO_TIME', 'x', 'h' FROM audit_log");
  expect_exact(9, "replaced in place");
  set_setting("30");
  // The real clock is used because record_audit stamped its rows itself. The five rows from 2020
  // go; the three fresh ones and the one without a timestamp make 4.
  EXPECT_EQ(prune_at(UtcTime::now()).value(), 5u);
  expect_exact(4, "pruned");
  sql("DELETE FROM audit_log WHERE operation = 'NO_TIME'");
  expect_exact(3, "deleted outside");
  sql("DELETE FROM audit_log");
  expect_exact(0, "emptied outside");
  // One row is put back first, so the count without the counter row has to find 1. On an empty
  // table a wrong zero would go unnoticed.
  add_row(std::nullopt);
  sql("DELETE FROM audit_log_removed");
  expect_exact(1, "no counter row");
}


TEST_F(RetentionTest, NoOrZeroOrHugeRetentionKeepsEveryRowSilently) {
  add_row("0001-01-01T00:00:00+00:00");
  add_row("1970-01-01T00:00:00+00:00");
  auto now = UtcTime::from_civil(2026, 3, 31).value();
  qm::test::LogCapture logs;
  // The case without a setting has to come first, because every later case leaves a row behind.
  // 740000 days exceeds the 739705 between 0001-01-01 and this date, so it has no cutoff, like the
  // larger values.
  for (std::optional<std::string_view> stored :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"0"},
        std::optional<std::string_view>{"-3"}, std::optional<std::string_view>{"740000"},
        std::optional<std::string_view>{"106751991168"},
        std::optional<std::string_view>{"9223372036854775807"}}) {
    if (stored) set_setting(*stored);
    auto pruned = prune_at(now);
    ASSERT_TRUE(pruned) << (stored ? *stored : "no row");
    EXPECT_EQ(*pruned, 0u) << (stored ? *stored : "no row");
  }
  EXPECT_EQ(stored_timestamps().size(), 2u);
  EXPECT_TRUE(logs.matching("pruned").empty());

  // The largest retention that still reaches year 1 prunes what lies before its cutoff.
  set_setting("739704");  // 2026-03-31 minus 739704 days = 0001-01-02
  // The row at 0001-01-01 lies one day before the cutoff and goes, while the 1970 row stays.
  EXPECT_EQ(prune_at(now).value(), 1u);
  EXPECT_EQ(stored_timestamps(), std::vector<std::string>{"1970-01-01T00:00:00+00:00"});
}

TEST_F(RetentionTest, PageRowsComeNewestFirstAndAnUndecodableRowIsMarkedNotDropped) {
  add_row("2026-03-01T09:00:00+00:00", "FIRST");
  add_row(std::nullopt, "NO_TIME");
  // The operation is a blob, and the response code is text that an integer column cannot convert,
  // so SQLite stores both as given. The timestamp remains readable.
  sql("INSERT INTO audit_log (request_id, timestamp, operation, actor_type, hmac, response_code) "
      "VALUES ('r', '2026-03-02T00:00:00+00:00', x'ff', 'gui_session', 'h', 'not a number')");
  add_row("2026-03-03T09:00:00+00:00", "LAST");

  auto rows = test::run(ctx_, read_audit_page_rows(*pool_));
  ASSERT_TRUE(rows) << error_display(rows.error());
  ASSERT_EQ(rows->size(), 4u);
  // The row without a timestamp keeps its insertion place at index 2. Sorting by timestamp, newest
  // first, would put NULL last in SQLite.
  EXPECT_EQ((*rows)[0].event.operation, "LAST");
  EXPECT_TRUE((*rows)[0].decoded);
  EXPECT_FALSE((*rows)[1].decoded);  // a blob operation and a text response code
  // Fields that can be read are still filled in on an undecoded row; the unreadable ones are left
  // empty.
  EXPECT_EQ((*rows)[1].event.timestamp, "2026-03-02T00:00:00+00:00");
  EXPECT_EQ((*rows)[1].event.response_code, std::nullopt);
  EXPECT_FALSE((*rows)[2].decoded);  // NULL timestamp
  EXPECT_EQ((*rows)[2].event.operation, "NO_TIME");
  EXPECT_EQ((*rows)[2].event.timestamp, "");
  EXPECT_TRUE((*rows)[3].decoded);
  EXPECT_EQ((*rows)[3].event.operation, "FIRST");
}

TEST_F(RetentionTest, PageRowsStopAtTheLimit) {
  // All 250 rows share one timestamp, so their order can only come from insertion. The newest 200
  // run from OP250 down to OP51.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO audit_log (request_id, timestamp, operation, actor_type, hmac) "
      "SELECT 'r', '2026-03-01T00:00:00+00:00', 'OP' || i, 'gui_session', 'h' FROM n");
  auto rows = test::run(ctx_, read_audit_page_rows(*pool_));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 200u);
  EXPECT_EQ(rows->front().event.operation, "OP250");
  EXPECT_EQ(rows->back().event.operation, "OP51");
}

// Runs the context until `done` holds or the bounded number of rounds is used up.
template <class F>
bool run_until(boost::asio::io_context& ctx, F done) {
  // At most 300 rounds of 20 ms, about six seconds. The restart is needed because a context that
  // ran out of work stays stopped, and run_for would then return at once.
  for (int round = 0; round < 300 && !done(); ++round) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST_F(RetentionTest, TheTaskPrunesAtOnceAndKeepsRunningAfterAFailure) {
  set_setting("1");
  add_row("2000-01-01T00:00:00+00:00");
  qm::test::LogCapture logs;
  boost::asio::co_spawn(ctx_, audit_prune_task(pool_), boost::asio::detached);
  // Waits for the log line instead of a fixed delay, since the task runs without end and has no
  // result to await.
  EXPECT_TRUE(run_until(ctx_, [&] { return !logs.matching("pruned audit log").empty(); }));
  EXPECT_TRUE(stored_timestamps().empty());

  // A database without the schema: the pass fails, is logged, and the task waits for its next pass.
  test::TempDir other;
  // Opening does not migrate, so this file has no settings table and the first read of the
  // retention fails.
  auto bare = test::run(ctx_, storage::open_database(other / "bare.db"));
  ASSERT_TRUE(bare);
  bool finished = false;
  // The handler would run if the task returned or threw. As long as the flag stays false, the
  // failure was handled inside the task.
  boost::asio::co_spawn(ctx_, audit_prune_task(*bare), [&](std::exception_ptr) { finished = true; });
  EXPECT_TRUE(run_until(ctx_, [&] { return !logs.matching("audit prune failed").empty(); }));
  auto failed = logs.matching("audit prune failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(
      failed[0].find(" WARN quillmere: audit prune failed error=internal error: no such table: settings"),
      std::string::npos)
      << failed[0];
  EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace qm::audit
