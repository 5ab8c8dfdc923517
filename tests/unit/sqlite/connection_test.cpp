/*
 * Exercises the SQLite wrapper against real database files: opening, binding and reading values,
 * statement caching, transactions, lock waits and foreign keys. Tests start from a fresh temporary
 * directory, open a connection in it, set up tables with a script, then prepare statements and
 * read rows back through the typed getters. Results travel as expected-style values, so a test
 * looks at either the value or the error message. Declaration order matters: the directory comes
 * before the connection and the connection before its statements, so destruction runs statements
 * first, then connection, then directory.
 */
#include "platform/sqlite/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "unit/sqlite/support.hpp"

namespace qm::db {
namespace {

// Returns null after recording a failure. It uses EXPECT because the fatal ASSERT macros only work
// in functions returning void, so a caller that must stop on failure has to check the pointer
// itself.
std::unique_ptr<Connection> open_at(const std::filesystem::path& p) {
  ConnectionOptions o;
  o.path = p;
  auto c = Connection::open(o);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
  return c ? std::move(*c) : nullptr;
}

// A failed ASSERT here leaves only this helper; the calling test carries on with its next line.
void exec(Connection& c, std::string_view sql) {
  auto r = c.execute_script(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

TEST(Connection, NewFileIsOwnerOnlyAndHasForeignKeysOn) {
  test::TempDir dir;
  auto c = open_at(dir / "db.sqlite");
  ASSERT_TRUE(c);
  auto perms = std::filesystem::status(dir / "db.sqlite").permissions();
  // The mask drops the set-id and sticky bits, so the comparison is exactly against mode 0600.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Foreign key enforcement is a setting of the connection, not of the file, so it has to be
  // queried through the connection under test.
  auto st = c->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->int64("foreign_keys").value(), 1);
}

// SQLite's memory statistics are off: they would take one process-wide mutex on every allocation
// of every connection. Once a connection has opened and written, SQLite has counted nothing.
TEST(Connection, SqliteCountsNoMemory) {
  test::TempDir dir;
  auto c = open_at(dir / "db.sqlite");
  ASSERT_TRUE(c);
  exec(*c, "CREATE TABLE t (x); INSERT INTO t VALUES (randomblob(100000))");
  // Starting from -1 makes the zeros below proof that SQLite wrote them, not leftovers of the
  // initialisation.
  sqlite3_int64 used = -1, highest = -1;
  ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0), SQLITE_OK);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(highest, 0);
}

TEST(Connection, OpenFailsForNonDatabaseFileAndMissingDirectory) {
  test::TempDir dir;
  {
    // The inner scope closes the stream, so the bytes are on file before SQLite opens it.
    std::ofstream f(dir / "junk.db");
    f << std::string(4096, 'x');
  }
  ConnectionOptions o;
  o.path = dir / "junk.db";
  // SQLite's own open call does not read the file header, so this error can only appear here if
  // open() also makes SQLite read the file.
  auto junk = Connection::open(o);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message, "file is not a database");

  // SQLite creates a missing database file but not a missing parent directory.
  o.path = dir / "missing" / "db.sqlite";
  auto missing = Connection::open(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "unable to open database file");

  o.path = dir.path();  // a directory
  EXPECT_FALSE(Connection::open(o));
}

TEST(Connection, EmptyBlobIsBoundAsZeroLengthBlobNotNull) {
  test::TempDir dir;
  auto c = open_at(dir / "db.sqlite");
  // The NOT NULL columns turn a wrongly bound NULL into a failed insert. An empty container may
  // have a null data pointer, and SQLite's blob binding treats a null pointer as NULL.
  exec(*c, "CREATE TABLE t (b BLOB NOT NULL, s TEXT NOT NULL)");
  Bytes empty;
  auto ins = c->prepare("INSERT INTO t (b, s) VALUES (?1, ?2)");
  ASSERT_TRUE(ins);
  auto n = ins->bind(1, empty).bind(2, std::string()).exec();
  ASSERT_TRUE(n) << n.error().message;
  auto st = c->prepare("SELECT typeof(b) AS tb, typeof(s) AS ts, b, s FROM t");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->text("tb").value(), "blob");
  EXPECT_EQ(st->text("ts").value(), "text");
  EXPECT_TRUE(st->blob("b").value().empty());
  // The optional must hold an empty string; an empty optional would mean the column was read as
  // NULL.
  EXPECT_EQ(st->opt_text("s").value(), std::optional<std::string>(""));
}

TEST(Connection, RoundTripsEveryBoundType) {
  test::TempDir dir;
  auto c = open_at(dir / "db.sqlite");
  exec(*c, "CREATE TABLE t (i, r, s, b, n)");
  // The leading zero byte would cut the value short if it were ever handled as a C string.
  Bytes bytes{0, 1, 2, 255};
  auto ins = c->prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold, so a detour through floating
  // point would change it. 1.5 is exact in binary, so it can be compared with plain equality.
  ASSERT_TRUE(ins->bind(1, std::int64_t{-9007199254740993}).bind(2, 1.5).bind(3, "h\xC3\xA9llo").bind(4, bytes)
                  .bind(5, nullptr).exec());
  auto st = c->prepare("SELECT * FROM t");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->int64("i").value(), -9007199254740993);
  EXPECT_EQ(st->real("r").value(), 1.5);
  EXPECT_EQ(st->text("s").value(), "h\xC3\xA9llo");
  EXPECT_EQ(st->blob("b").value(), bytes);
  EXPECT_EQ(st->opt_int64("n").value(), std::nullopt);
  // On NULL the plain getters succeed with 0, an empty string or false; only the optional getters
  // and is_null tell NULL from a real zero value.
  EXPECT_EQ(st->int64("n").value(), 0);
  EXPECT_EQ(st->text("n").value(), "");
  EXPECT_FALSE(st->boolean("n").value());
  EXPECT_TRUE(st->is_null("n").value());
  EXPECT_FALSE(st->step().value());
}

// Every getter refuses the storage classes it does not accept, naming the column; none converts.
TEST(Connection, StrictStorageClassChecks) {
  test::TempDir dir;
  auto c = open_at(dir / "db.sqlite");
  // A column without a declared type has no affinity, so values keep the storage class they were
  // written with. An INTEGER column would turn '42' into 42 and defeat the check.
  exec(*c, "CREATE TABLE t (v)");
  using Getter = std::function<bool(const Statement&)>;
  auto get_int = [](const Statement& s) { return s.int64("v").has_value(); };
  auto get_text = [](const Statement& s) { return s.text("v").has_value(); };
  auto get_blob = [](const Statement& s) { return s.blob("v").has_value(); };
  auto get_bool = [](const Statement& s) { return s.boolean("v").has_value(); };
  auto get_real = [](const Statement& s) { return s.real("v").has_value(); };
  struct Row {
    const char* value_sql;
    Getter get;
    bool accepted;
  };
  // The less obvious rows: a blob read accepts text, a boolean read accepts any integer shown
  // here, including 2, a real read refuses the integer 4, and text holding the byte ff is refused
  // because it is not valid UTF-8.
  const Row rows[] = {
      {"42", get_int, true},          {"4.5", get_int, false},      {"'42'", get_int, false},
      {"x'2a'", get_int, false},      {"'t'", get_text, true},      {"42", get_text, false},
      {"4.5", get_text, false},       {"x'74'", get_text, false},   {"x'00ff'", get_blob, true},
      {"'txt'", get_blob, true},      {"42", get_blob, false},      {"4.5", get_blob, false},
      {"2", get_bool, true},          {"'1'", get_bool, false},     {"1.0", get_bool, false},
      {"4.5", get_real, true},        {"4", get_real, false},       {"CAST(x'ff' AS TEXT)", get_text, false},
  };
  for (const auto& row : rows) {
    exec(*c, "DELETE FROM t");
    exec(*c, std::string("INSERT INTO t VALUES (") + row.value_sql + ")");
    auto st = c->prepare("SELECT v FROM t");
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(row.get(*st), row.accepted) << row.value_sql;
  }
  exec(*c, "DELETE FROM t");
  exec(*c, "INSERT INTO t VALUES ('42')");
  auto st = c->prepare("SELECT v FROM t");
  ASSERT_TRUE(st->step().value());
  auto e = st->int64("v");
  ASSERT_FALSE(e);
  // Only the quoted column name is looked for, which leaves the rest of the wording free to
  // change.
  EXPECT_NE(e.error().message.find("\"v\""), std::string::npos) << e.error().message;
  auto missing = st->text("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no column found for name: nope");
}

// Columns are found by their whole name, in any order and again, whatever was looked up before:
// never by a prefix of the name, a longer name or a name cut at a NUL.
TEST(Connection, ColumnsAreFoundByTheirWholeNameInAnyOrder) {
  test::TempDir dir;
  auto c = open_at(dir / "db.sqlite");
  auto st = c->prepare("SELECT 1 AS id, 2 AS id2, 3 AS i, 4 AS last");
  ASSERT_TRUE(st && st->step().value());
  // The names overlap as prefixes (i, id, id2), and the order goes forward, repeats and jumps
  // back, so a lookup that resumes from the previous match must still wrap round correctly.
  const std::pair<std::string_view, std::int64_t> lookups[] = {
      {"id", 1}, {"id2", 2}, {"i", 3}, {"last", 4}, {"last", 4}, {"id2", 2}, {"i", 3}, {"id", 1}, {"last", 4}};
  for (const auto& [name, value] : lookups) EXPECT_EQ(st->int64(name).value_or(-1), value) << name;
  using namespace std::string_view_literals;
  // The sv suffix keeps embedded NULs: "id\0"sv has length 3, where a plain C string would shrink
  // to "id" and match. The size is printed because some names are not printable.
  for (std::string_view name : {"d"sv, "id22"sv, "las"sv, "lastx"sv, "id\0"sv, "\0"sv, ""sv})
    EXPECT_FALSE(st->int64(name)) << name.size();
}

TEST(Connection, PrepareRefusesSeveralStatementsAndReportsBindErrors) {
  test::TempDir dir;
  auto c = open_at(dir / "db.sqlite");
  EXPECT_FALSE(c->prepare("SELECT 1; SELECT 2"));
  EXPECT_TRUE(c->prepare("SELECT 1;"));
  auto bad = c->prepare("SELECT no_such_column FROM sqlite_schema");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("no_such_column"), std::string::npos);
  auto st = c->prepare("SELECT ?1");
  ASSERT_TRUE(st);
  // The statement has one parameter, so index 2 is invalid. The bind call stays chainable and its
  // error comes out of step().
  auto r = st->bind(2, 5).step();  // out of range
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "column index out of range");
}

TEST(Connection, CachedStatementsAreResetAndCleared) {
  test::TempDir dir;
  auto c = open_at(dir / "db.sqlite");
  exec(*c, "CREATE TABLE t (v INTEGER)");
  // The statement goes out of scope in each pass, so the same text is prepared, bound and run
  // again with 0, 1 and 2.
  for (int i = 0; i < 3; ++i) {
    auto st = c->prepare("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(st->bind(1, i).exec());
  }
  {
    auto st = c->prepare("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(st->step().value());  // abandoned mid-way: must be reset when given back
  }
  auto st = c->prepare("SELECT v FROM t ORDER BY v");
  // A statement still standing on its first row would continue with 1 and 2; getting 0 as well
  // shows that it started over.
  auto all = st->collect([](const Statement& s) { return s.int64("v"); });
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::int64_t>{0, 1, 2}));
  // Bindings are cleared when a statement goes back to the cache.
  auto nulls = c->prepare("INSERT INTO t VALUES (?1)");
  // Nothing is bound on purpose. The last value bound to this text was 2, so a leftover binding
  // would insert another 2 and the NULL count below would be 0.
  ASSERT_TRUE(nulls->exec());
  auto count = c->prepare("SELECT count(*) AS n FROM t WHERE v IS NULL");
  EXPECT_EQ(count->first([](const Statement& s) { return s.int64("n"); }).value(), std::optional<std::int64_t>(1));
}

// A text prepared again while its cached statement is still checked out gets a statement of its
// own, and a checked-out statement outlives the eviction of idle ones past the cache's size.
TEST(Connection, CheckedOutStatementsStayTheirsWhileTheCacheTurnsOver) {
  test::TempDir dir;
  ConnectionOptions o;
  o.path = dir / "db.sqlite";
  o.statement_cache = 2;
  auto opened = Connection::open(o);
  ASSERT_TRUE(opened);
  auto& c = **opened;
  exec(c, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  constexpr std::string_view kAll = "SELECT v FROM t ORDER BY v";
  // Drains the remaining rows. A step error ends the loop just as the last row does, so it shows
  // up as a shorter list.
  auto values = [](Statement& st) {
    std::vector<std::int64_t> out;
    while (st.step().value_or(false)) out.push_back(st.int64("v").value_or(-1));
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second round starts from the text's cached statement
    auto first = c.prepare(kAll);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->step().value());  // mid-way through its rows
    auto second = c.prepare(kAll);
    ASSERT_TRUE(second);
    EXPECT_EQ(values(*second), (std::vector<std::int64_t>{1, 2, 3}));
    for (int i = 0; i < 4; ++i) {  // other texts through a cache of two
      auto other = c.prepare("SELECT " + std::to_string(i) + " AS v");
      ASSERT_TRUE(other);
      EXPECT_EQ(other->first([](const Statement& s) { return s.int64("v"); }).value(),
                std::optional<std::int64_t>(i));
    }
    // The row read before the cache turned over is still current, and stepping on yields 2 and 3:
    // neither the second statement nor the evictions moved this cursor.
    EXPECT_EQ(first->int64("v").value(), 1);
    EXPECT_EQ(values(*first), (std::vector<std::int64_t>{2, 3}));
  }
}

TEST(Connection, TransactionRollsBackUnlessCommitted) {
  test::TempDir dir;
  auto c = open_at(dir / "db.sqlite");
  exec(*c, "CREATE TABLE t (v INTEGER)");
  {
    auto tx = Transaction::begin(*c, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    exec(*c, "INSERT INTO t VALUES (1)");
  }
  // Leaving the scope without commit() ended the transaction, so the connection can begin another.
  EXPECT_FALSE(c->in_transaction());
  {
    auto tx = Transaction::begin(*c, Transaction::Mode::Deferred);
    exec(*c, "INSERT INTO t VALUES (2)");
    ASSERT_TRUE(tx->commit());
  }
  auto st = c->prepare("SELECT group_concat(v) AS g FROM t");
  ASSERT_TRUE(st->step().value());
  // A surviving first insert would make this "1,2".
  EXPECT_EQ(st->text("g").value(), "2");
}

// A lock held elsewhere is waited for: a read succeeds once it is released within the busy
// timeout, and fails with SQLite's "database is locked" once the timeout has passed.
TEST(Connection, BusyWaitLastsUntilTheLockGoesOrTheTimeoutPasses) {
  test::TempDir dir;
  auto holder = open_at(dir / "db.sqlite");
  exec(*holder, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7)");
  ConnectionOptions o;
  o.path = dir / "db.sqlite";
  o.busy_timeout = std::chrono::milliseconds(300);
  auto reader = Connection::open(o);
  ASSERT_TRUE(reader) << reader.error().message;
  // The lock can be met while preparing, when SQLite reads the schema, or while stepping, so
  // errors from both places are passed on.
  auto read = [&]() -> std::expected<std::int64_t, DbError> {
    auto st = (*reader)->prepare("SELECT v FROM t");
    if (!st) return std::unexpected(st.error());
    auto v = st->first([](const Statement& s) { return s.int64("v"); });
    if (!v) return std::unexpected(v.error());
    return v->value_or(-1);
  };

  // An exclusive transaction shuts out readers only outside WAL mode, so the test depends on these
  // connections not using WAL.
  exec(*holder, "BEGIN EXCLUSIVE");
  // The 60 ms hold is well inside the reader's 300 ms timeout. Until the join, only this thread
  // touches the holder connection.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    exec(*holder, "COMMIT");
  });
  auto waited = read();
  // The join must precede the ASSERT: returning early with a joinable thread would terminate the
  // process.
  releaser.join();
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_EQ(*waited, 7);

  exec(*holder, "BEGIN EXCLUSIVE");
  const auto started = std::chrono::steady_clock::now();
  auto refused = read();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "database is locked");
  EXPECT_GE(std::chrono::steady_clock::now() - started, o.busy_timeout);
  exec(*holder, "ROLLBACK");
}

TEST(Connection, ForeignKeyViolationIsRefused) {
  test::TempDir dir;
  auto c = open_at(dir / "db.sqlite");
  exec(*c, "CREATE TABLE p (id TEXT PRIMARY KEY); CREATE TABLE k (p TEXT REFERENCES p(id))");
  // The constraint is not deferred, so the INSERT itself fails and no commit is needed to reveal
  // it.
  auto r = c->execute_script("INSERT INTO k VALUES ('nope')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace qm::db
