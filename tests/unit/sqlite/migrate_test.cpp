/*
 * Runs apply_migrations against a real SQLite file and checks the schema it builds, the rows it
 * leaves in _schema_migrations and the errors it returns. The fixture opens one connection on a
 * file in a temporary directory, and the tests use that connection both to migrate and to inspect
 * the result. Several of them apply the scripts, change or omit something, then apply again,
 * because the second run compares the recorded rows with the scripts it is given.
 */
#include "platform/sqlite/migrate.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "unit/sqlite/support.hpp"

namespace qm::db {
namespace {

// Versions run from 1 without gaps, so version v sits at index v - 1, which the bookkeeping test
// relies on. Script 2 alters the table that script 1 creates, so running them out of order fails.
const Migration kMigrations[] = {
    {1, "first", "CREATE TABLE a (id INTEGER PRIMARY KEY);\nCREATE TABLE b (id INTEGER);\n"},
    {2, "second step", "ALTER TABLE a ADD COLUMN name TEXT;\n"},
    {3, "third", "CREATE TABLE c (v TEXT NOT NULL);\n"},
};

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectionOptions o;
    o.path = dir_ / "m.db";
    auto c = Connection::open(o);
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
  }
  // A failed ASSERT_TRUE returns from this helper alone; the calling test records the failure and
  // carries on.
  void exec(std::string_view sql) {
    auto r = conn_->execute_script(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  // The query must name its result column `v`. A failed read or an empty result gives -999, which
  // none of the counts, sums or versions expected here can equal.
  std::int64_t scalar(std::string_view sql) {
    auto st = conn_->prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    auto v = st->first([](const Statement& s) { return s.int64("v"); });
    return v && *v ? **v : -999;
  }
  // Declared before conn_ so that the connection is destroyed first, while its directory object
  // still exists.
  test::TempDir dir_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(MigrateTest, AppliesEverythingOnceWithBookkeeping) {
  ASSERT_TRUE(apply_migrations(*conn_, kMigrations));
  auto st = conn_->prepare(
      "SELECT version, description, success, checksum, execution_time, installed_on FROM _schema_migrations "
      "ORDER BY version");
  std::vector<std::int64_t> versions;
  while (st->step().value()) {
    auto v = st->int64("version").value();
    versions.push_back(v);
    EXPECT_EQ(st->text("description").value(), kMigrations[v - 1].description);
    EXPECT_TRUE(st->boolean("success").value());
    EXPECT_EQ(st->blob("checksum").value(), migration_checksum(kMigrations[v - 1].script));
    // 384 bits are 48 bytes.
    EXPECT_EQ(st->blob("checksum").value().size(), 48u);
    EXPECT_GE(st->int64("execution_time").value(), 0);
    EXPECT_EQ(st->text("installed_on").value().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  }
  EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 2, 3}));

  // A second run applies nothing and changes no row.
  exec("UPDATE _schema_migrations SET execution_time = 7");
  ASSERT_TRUE(apply_migrations(*conn_, kMigrations));
  // Three rows of 7 make 21. A script that ran again, or a row written anew with its measured
  // time, would change the sum.
  EXPECT_EQ(scalar("SELECT sum(execution_time) AS v FROM _schema_migrations"), 21);
}

TEST_F(MigrateTest, AppliesOnlyPendingScriptsInOrder) {
  // A one-element span stands for an older release that knew version 1 alone; the full list then
  // finds versions 2 and 3 pending.
  ASSERT_TRUE(apply_migrations(*conn_, std::span(kMigrations).first(1)));
  EXPECT_EQ(scalar("SELECT count(*) AS v FROM _schema_migrations"), 1);
  ASSERT_TRUE(apply_migrations(*conn_, kMigrations));
  EXPECT_EQ(scalar("SELECT count(*) AS v FROM _schema_migrations"), 3);
  EXPECT_EQ(scalar("SELECT count(*) AS v FROM pragma_table_info('a') WHERE name = 'name'"), 1);
}

TEST_F(MigrateTest, ChecksOrderAndMessages) {
  struct Case {
    const char* name;
    const char* tamper;  // SQL run after a complete first run
    const char* message;
  };
  // Messages are compared whole. In the last case the deleted row makes version 1 pending again
  // although 2 and 3 are recorded, and its script fails because table a is still there.
  const Case cases[] = {
      {"changed checksum", "UPDATE _schema_migrations SET checksum = zeroblob(48) WHERE version = 2",
       "migration 2 was previously applied but has been modified"},
      {"unknown version",
       "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (8, 'future', 1, zeroblob(48), 1)",
       "migration 8 was previously applied but is missing in the resolved migrations"},
      {"not successful", "UPDATE _schema_migrations SET success = 0 WHERE version = 3",
       "migration 3 is partially applied; fix and remove row from `_schema_migrations` table"},
      // The dirty check comes before the unknown-version check, which comes before the checksums.
      {"dirty before unknown",
       "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (9, 'x', 1, zeroblob(48), 1); UPDATE _schema_migrations SET success = 0 WHERE version = 2",
       "migration 2 is partially applied; fix and remove row from `_schema_migrations` table"},
      {"unknown before checksum",
       "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (9, 'x', 1, zeroblob(48), 1); UPDATE _schema_migrations SET checksum = x'00' WHERE version = 1",
       "migration 9 was previously applied but is missing in the resolved migrations"},
      {"missing row, script then fails", "DELETE FROM _schema_migrations WHERE version = 1",
       "while executing migration 1: table a already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection is closed before its file is removed, and SetUp then opens a new file, so one
    // case's tampering can't reach the next.
    conn_.reset();  // a fresh file per case
    std::filesystem::remove(dir_ / "m.db");
    SetUp();
    ASSERT_TRUE(apply_migrations(*conn_, kMigrations));
    exec(c.tamper);
    auto r = apply_migrations(*conn_, kMigrations);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // A failing script also carries SQLite's own text as a cause; a refusal based on the recorded
    // rows has no cause.
    if (std::string_view(c.message).starts_with("while executing"))
      EXPECT_EQ(r.error().causes, (std::vector<std::string>{"table a already exists"}));
    else
      EXPECT_TRUE(r.error().causes.empty());
  }
}

TEST_F(MigrateTest, FailingScriptLeavesNothingOfItself) {
  const Migration bad[] = {
      kMigrations[0],
      {2, "half", "CREATE TABLE half_done (v INTEGER);\nINSERT INTO nowhere VALUES (1);\n"},
  };
  auto r = apply_migrations(*conn_, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "while executing migration 2: no such table: nowhere");
  EXPECT_EQ(r.error().causes, (std::vector<std::string>{"no such table: nowhere"}));
  // The CREATE TABLE had succeeded before the INSERT failed, so a count of 0 shows that the script
  // was rolled back as a whole.
  EXPECT_EQ(scalar("SELECT count(*) AS v FROM sqlite_schema WHERE name = 'half_done'"), 0);
  EXPECT_EQ(scalar("SELECT max(version) AS v FROM _schema_migrations"), 1);  // earlier ones stay
  EXPECT_FALSE(conn_->in_transaction());
}

TEST_F(MigrateTest, BookkeepingFailureIsReportedAsRunError) {
  exec("CREATE TABLE _schema_migrations (version BIGINT PRIMARY KEY)");  // wrong shape
  auto r = apply_migrations(*conn_, kMigrations);
  ASSERT_FALSE(r);
  // The message names no version, unlike a script failure, because the error comes from the
  // bookkeeping table and not from a migration.
  EXPECT_EQ(r.error().message, "while executing migrations: no such column: success");
  EXPECT_EQ(r.error().causes, (std::vector<std::string>{"no such column: success"}));
}

TEST(MigrationChecksum, IsSha384OfTheExactBytes) {
  auto empty = migration_checksum("");
  ASSERT_EQ(empty.size(), 48u);
  EXPECT_EQ(empty[0], 0x38);
  EXPECT_EQ(empty[47], 0x5b);
  // Line endings count: a script already applied with LF and later supplied with CRLF has another
  // checksum and would be refused as modified.
  EXPECT_NE(migration_checksum("SELECT 1;\n"), migration_checksum("SELECT 1;\r\n"));
}

}  // namespace
}  // namespace qm::db
