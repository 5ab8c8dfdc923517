// The real binary on a fresh, a restarted and a tampered database file: schema, bookkeeping and the
// exact start-up refusals. The file is inspected and altered with the sqlite3 command-line client.
#include <gtest/gtest.h>

#include <memory>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

// Runs the server on database files in a temporary home and checks what it creates or how it
// refuses to start. start_once leaves a fully migrated file with no server running; a test then
// inspects or alters it and starts another server on the same path. Where a refusal is expected,
// the process must end by itself, and its status and whole stderr are compared. The parameterised
// suite builds on the same fixture, so each alteration starts from an intact database.
class DatabaseStart : public ::testing::Test {
 protected:
  ServerOptions options() {
    ServerOptions o;
    o.home = home_.path();
    return o;
  }
  std::filesystem::path db() const { return home_.path() / "quillmere.db"; }
  // Starts on the file until listening, then stops: a migrated database.
  void start_once() {
    ServerProcess server(options());
    ASSERT_TRUE(server.start()) << server.stdout_text() << server.stderr_text();
    server.stop();
  }
  TempDir home_;
};

TEST_F(DatabaseStart, FreshStartCreatesTheSchemaAndARestartChangesNothing) {
  start_once();
  // sqlite_sequence is SQLite's own table, present because a table uses AUTOINCREMENT.
  EXPECT_EQ(sqlite_exec(db(), "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema WHERE type = 'table' "
                         "ORDER BY name);"),
            "_schema_migrations,api_tokens,approle_secrets,approles,audit_log,audit_log_removed,gui_sessions,policies,"
            "secrets,settings,sqlite_sequence,system_init,users,vault_user_keys,vaults\n");
  // Write-ahead logging would be recorded in the file and show up even in this separate
  // connection.
  EXPECT_EQ(sqlite_exec(db(), "PRAGMA journal_mode;"), "delete\n");
  // Includes the installation time and duration, so a migration that ran again on restart would
  // change the text.
  const std::string rows_sql =
      "SELECT version, description, success, length(checksum), hex(checksum), installed_on, execution_time "
      "FROM _schema_migrations ORDER BY version;";
  auto rows = sqlite_exec(db(), rows_sql);
  // Durations differ from run to run, so only their being positive is compared, and each checksum
  // is checked by its length of 48 bytes.
  EXPECT_EQ(sqlite_exec(db(), "SELECT group_concat(version || ':' || description || ':' || success || ':' || "
                         "length(checksum) || ':' || (execution_time > 0), ',') FROM _schema_migrations;"),
            "1:initial:1:48:1,2:roles escrow:1:48:1,3:token renew:1:48:1,4:approle:1:48:1,"
            "5:secret max reads:1:48:1,6:settings:1:48:1,7:token writable:1:48:1,"
            "8:listing indexes audit count:1:48:1\n");
  // Exactly 0600: no access for group or others.
  auto perms = std::filesystem::status(db()).permissions() & std::filesystem::perms::all;
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  start_once();
  EXPECT_EQ(sqlite_exec(db(), rows_sql), rows);
}

// One alteration and its refusal. The name becomes part of the test name, so it is limited to
// letters, digits and underscores; the SQL must print nothing, and the text is the full stderr
// with its final newline.
struct Tampering {
  const char* name;
  const char* sql;
  const char* stderr_text;
};

// Adds only the parameter interface, because DatabaseStart already derives from Test and
// TestWithParam would bring in a second Test base.
class DatabaseTampered : public DatabaseStart, public ::testing::WithParamInterface<Tampering> {};

TEST_P(DatabaseTampered, EndsStartUpWithStatusOneAndTheExactText) {
  start_once();
  ASSERT_EQ(sqlite_exec(db(), GetParam().sql), "");
  ServerProcess server(options());
  EXPECT_EQ(server.run_to_exit(), 1) << server.stdout_text();
  EXPECT_EQ(server.stderr_text(), GetParam().stderr_text);
  EXPECT_EQ(server.stdout_text().find("listening on"), std::string::npos);
}

// zeroblob(48) keeps the checksum's length, so only its content is wrong. Version 9 is one past
// the eight known migrations. Deleting row 6 makes that script run again, and it fails on the
// table it created the first time.
INSTANTIATE_TEST_SUITE_P(
    Refusals, DatabaseTampered,
    ::testing::Values(
        Tampering{"changed_checksum", "UPDATE _schema_migrations SET checksum = zeroblob(48) WHERE version = 3;",
                  "Error: migration 3 was previously applied but has been modified\n"},
        Tampering{"unknown_version",
                  "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
                  "VALUES (9, 'from the future', 1, zeroblob(48), 1);",
                  "Error: migration 9 was previously applied but is missing in the resolved migrations\n"},
        Tampering{"not_successful", "UPDATE _schema_migrations SET success = 0 WHERE version = 3;",
                  "Error: migration 3 is partially applied; fix and remove row from `_schema_migrations` table\n"},
        Tampering{"missing_row_script_fails", "DELETE FROM _schema_migrations WHERE version = 6;",
                  "Error: while executing migration 6: table settings already exists\n\nCaused by:\n"
                  "    table settings already exists\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DatabaseStart, FileThatIsNotADatabaseEndsStartUp) {
  // The content lacks the SQLite file header, so the file must be refused rather than overwritten
  // with a new database.
  write_file(db(), std::string(2048, 'q'));
  ServerProcess server(options());
  EXPECT_EQ(server.run_to_exit(), 1) << server.stdout_text();
  EXPECT_EQ(server.stderr_text(), "Error: file is not a database\n");
  EXPECT_EQ(read_file(db()), std::string(2048, 'q'));  // left exactly as it was
}

TEST_F(DatabaseStart, StoragePathNamingADirectoryEndsStartUp) {
  // SQLite cannot open a directory as a database file, and its message becomes the whole refusal.
  std::filesystem::create_directories(home_.path() / "adir");
  auto o = options();
  o.config = "[server]\naddress = \"127.0.0.1\"\nport = {port}\n[storage]\npath = \"adir\"\n";
  ServerProcess server(o);
  EXPECT_EQ(server.run_to_exit(), 1) << server.stdout_text();
  EXPECT_EQ(server.stderr_text(), "Error: unable to open database file\n");
}

}  // namespace
}  // namespace qm::e2e
