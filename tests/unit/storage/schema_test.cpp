#include "storage/database.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "unit/sqlite/support.hpp"

namespace qm::storage {
namespace {
using db::Connection;
using db::Statement;

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = test::run(ctx_, open_database(path_));
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = *pool;
    auto migrated = test::run(ctx_, run_migrations(*pool_));
    ASSERT_TRUE(migrated) << migrated.error().message;
    db::ConnectionOptions o;
    o.path = path_;
    conn_ = std::move(Connection::open(o).value());
  }
  std::vector<std::string> strings(std::string_view sql) {
    auto st = conn_->prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    return st->collect([](const Statement& s) { return s.text("v"); }).value();
  }
  std::expected<void, db::DbError> exec(std::string_view sql) { return conn_->execute_script(sql); }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "data" / "quillmere.db";
  boost::asio::io_context ctx_{1};
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<Connection> conn_;

 public:
  SchemaTest() { std::filesystem::create_directories(dir_ / "data"); }
};

TEST_F(SchemaTest, FreshDatabaseHasTheTablesAndBookkeeping) {
  EXPECT_EQ(strings("SELECT name AS v FROM sqlite_schema WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"_schema_migrations", "api_tokens", "approle_secrets", "approles", "audit_log",
                                      "audit_log_removed", "gui_sessions", "policies", "secrets", "settings",
                                      "sqlite_sequence", "system_init", "users", "vault_user_keys", "vaults"}));
  EXPECT_EQ(strings("SELECT journal_mode AS v FROM pragma_journal_mode"), std::vector<std::string>{"delete"});
  EXPECT_EQ(strings("SELECT version || ':' || description || ':' || success || ':' || length(checksum) || ':' || "
                    "(execution_time >= 0) AS v FROM _schema_migrations ORDER BY version"),
            (std::vector<std::string>{"1:initial:1:48:1", "2:roles escrow:1:48:1", "3:token renew:1:48:1",
                                      "4:approle:1:48:1", "5:secret max reads:1:48:1", "6:settings:1:48:1",
                                      "7:token writable:1:48:1", "8:listing indexes audit count:1:48:1"}));
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A restart changes nothing.
  auto before = strings("SELECT version || installed_on || execution_time AS v FROM _schema_migrations");
  ASSERT_TRUE(test::run(ctx_, run_migrations(*pool_)));
  EXPECT_EQ(strings("SELECT version || installed_on || execution_time AS v FROM _schema_migrations"), before);
}

TEST_F(SchemaTest, ColumnsTypesDefaultsAndKeysAreExact) {
  const std::map<std::string, std::string> expected = {
      {"system_init",
       "id INTEGER pk1|initialized BOOLEAN NOT NULL =0|sealed BOOLEAN NOT NULL =1|master_key_enc BLOB|"
       "master_key_nonce BLOB|key_shares INTEGER|key_threshold INTEGER|created_at DATETIME =CURRENT_TIMESTAMP"},
      {"users",
       "id TEXT pk1|username TEXT NOT NULL|password_hash BLOB NOT NULL|salt BLOB NOT NULL|public_key BLOB NOT NULL|"
       "private_key_enc BLOB NOT NULL|private_key_nonce BLOB NOT NULL|is_master BOOLEAN =0|active BOOLEAN =1|"
       "created_at DATETIME =CURRENT_TIMESTAMP|updated_at DATETIME =CURRENT_TIMESTAMP"},
      {"vaults",
       "id TEXT pk1|name TEXT NOT NULL|description TEXT|acl_subnets TEXT ='[]'|acl_ips TEXT ='[]'|"
       "locked BOOLEAN =0|created_by TEXT|created_at DATETIME =CURRENT_TIMESTAMP|"
       "updated_at DATETIME =CURRENT_TIMESTAMP|vault_key_enc_master BLOB|vault_key_nonce_master BLOB"},
      {"vault_user_keys",
       "vault_id TEXT NOT NULL pk1|user_id TEXT NOT NULL pk2|vault_key_enc BLOB NOT NULL|"
       "vault_key_nonce BLOB NOT NULL|granter_public_key BLOB NOT NULL|key_version INTEGER =1|granted_by TEXT|"
       "granted_at DATETIME =CURRENT_TIMESTAMP|role TEXT NOT NULL ='admin'"},
      {"secrets",
       "id TEXT pk1|vault_id TEXT NOT NULL|path TEXT NOT NULL|version INTEGER NOT NULL =1|value_enc BLOB NOT NULL|"
       "value_nonce BLOB NOT NULL|metadata TEXT ='{}'|created_by TEXT|created_at DATETIME =CURRENT_TIMESTAMP|"
       "deleted_at DATETIME|destroyed BOOLEAN =0|max_reads INTEGER|read_count INTEGER NOT NULL =0"},
      {"api_tokens",
       "id TEXT pk1|vault_id TEXT NOT NULL|token_hash TEXT NOT NULL|display_name TEXT|vault_key_enc BLOB NOT NULL|"
       "vault_key_nonce BLOB NOT NULL|token_key_enc BLOB NOT NULL|token_key_nonce BLOB NOT NULL|"
       "allowed_paths TEXT ='[\"*\"]'|allowed_ips TEXT ='[]'|expires_at DATETIME|renewable BOOLEAN =0|"
       "revoked BOOLEAN =0|created_by TEXT|created_at DATETIME =CURRENT_TIMESTAMP|last_used_at DATETIME|"
       "renew_period INTEGER|writable BOOLEAN NOT NULL =1"},
      {"gui_sessions",
       "id TEXT pk1|user_id TEXT NOT NULL|session_hash TEXT NOT NULL|expires_at DATETIME NOT NULL|"
       "ip_address TEXT|created_at DATETIME =CURRENT_TIMESTAMP"},
      {"policies",
       "id TEXT pk1|name TEXT NOT NULL|rules TEXT NOT NULL|created_at DATETIME =CURRENT_TIMESTAMP|"
       "updated_at DATETIME =CURRENT_TIMESTAMP"},
      {"audit_log",
       "id INTEGER pk1|request_id TEXT NOT NULL|timestamp DATETIME =CURRENT_TIMESTAMP|operation TEXT NOT NULL|"
       "vault_id TEXT|path TEXT|actor_type TEXT NOT NULL|actor_hash TEXT|source_ip TEXT|response_code INTEGER|"
       "hmac TEXT NOT NULL"},
      {"approles",
       "id TEXT pk1|name TEXT NOT NULL|vault_id TEXT NOT NULL|role_id TEXT NOT NULL|"
       "allowed_paths TEXT NOT NULL ='[\"*\"]'|allowed_ips TEXT NOT NULL ='[]'|token_ttl INTEGER|created_by TEXT|"
       "created_at DATETIME =CURRENT_TIMESTAMP|writable BOOLEAN NOT NULL =1"},
      {"approle_secrets",
       "id TEXT pk1|approle_id TEXT NOT NULL|secret_id_hash TEXT NOT NULL|created_at DATETIME =CURRENT_TIMESTAMP|"
       "last_used_at DATETIME"},
      {"settings", "key TEXT pk1|value TEXT NOT NULL"},
      {"audit_log_removed", "id INTEGER pk1|n INTEGER NOT NULL"},
      {"_schema_migrations",
       "version BIGINT pk1|description TEXT NOT NULL|installed_on TIMESTAMP NOT NULL =CURRENT_TIMESTAMP|"
       "success BOOLEAN NOT NULL|checksum BLOB NOT NULL|execution_time BIGINT NOT NULL"},
  };
  for (const auto& [table, columns] : expected) {
    auto rows = strings(
        "SELECT group_concat(d, '|') AS v FROM (SELECT name || ' ' || type || "
        "CASE WHEN \"notnull\" THEN ' NOT NULL' ELSE '' END || "
        "CASE WHEN dflt_value IS NOT NULL THEN ' =' || dflt_value ELSE '' END || "
        "CASE WHEN pk > 0 THEN ' pk' || pk ELSE '' END AS d FROM pragma_table_info('" + table + "') ORDER BY cid)");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], columns) << table;
  }
  EXPECT_EQ(strings("SELECT m.name || '.' || f.\"from\" || '>' || f.\"table\" || '.' || f.\"to\" || ':' || f.on_delete "
                    "AS v FROM sqlite_schema m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
                    "AND f.on_delete = 'CASCADE' ORDER BY v"),
            (std::vector<std::string>{"approle_secrets.approle_id>approles.id:CASCADE",
                                      "approles.vault_id>vaults.id:CASCADE", "secrets.vault_id>vaults.id:CASCADE",
                                      "vault_user_keys.vault_id>vaults.id:CASCADE"}));
  EXPECT_EQ(strings("SELECT count(*) || '' AS v FROM sqlite_schema m, pragma_foreign_key_list(m.name) f "
                    "WHERE m.type = 'table'"),
            std::vector<std::string>{"12"});
  EXPECT_EQ(strings("SELECT name || ':' || tbl_name AS v FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL "
                    "ORDER BY name"),
            (std::vector<std::string>{"idx_approle_role_id:approles", "idx_approle_secret_hash:approle_secrets",
                                      "idx_audit_timestamp:audit_log", "idx_secrets_live:secrets",
                                      "idx_secrets_vault_path:secrets", "idx_tokens_hash:api_tokens",
                                      "idx_tokens_vault_created:api_tokens"}));
  EXPECT_EQ(strings("SELECT name || ':' || tbl_name AS v FROM sqlite_schema WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"audit_log_removed_delete:audit_log"}));
}

TEST_F(SchemaTest, ConstraintsAndCascadesAreEnforced) {
  ASSERT_TRUE(exec("INSERT INTO users (id, username, password_hash, salt, public_key, private_key_enc, "
                   "private_key_nonce) VALUES ('u', 'alice', x'00', x'00', x'00', x'00', x'00')"));
  ASSERT_TRUE(exec("INSERT INTO vaults (id, name, created_by) VALUES ('v', 'vault', 'u')"));
  EXPECT_FALSE(exec("INSERT INTO vault_user_keys (vault_id, user_id, vault_key_enc, vault_key_nonce, "
                    "granter_public_key) VALUES ('nope', 'u', x'00', x'00', x'00')"));
  EXPECT_TRUE(exec("INSERT INTO system_init (id) VALUES (1)"));
  EXPECT_FALSE(exec("INSERT INTO system_init (id) VALUES (1)"));
  EXPECT_FALSE(exec("INSERT INTO system_init (id) VALUES (2)"));
  // A destroyed version keeps empty blobs under NOT NULL.
  EXPECT_TRUE(exec("INSERT INTO secrets (id, vault_id, path, value_enc, value_nonce, destroyed) "
                   "VALUES ('s', 'v', 'a/b', x'', x'', 1)"));
  ASSERT_TRUE(exec("INSERT INTO approles (id, name, vault_id, role_id) VALUES ('r', 'role', 'v', 'rid')"));
  ASSERT_TRUE(exec("INSERT INTO approle_secrets (id, approle_id, secret_id_hash) VALUES ('x', 'r', 'h')"));
  ASSERT_TRUE(exec("DELETE FROM approles WHERE id = 'r'"));
  EXPECT_EQ(strings("SELECT count(*) || '' AS v FROM approle_secrets"), std::vector<std::string>{"0"});
  ASSERT_TRUE(exec("INSERT INTO api_tokens (id, vault_id, token_hash, vault_key_enc, vault_key_nonce, token_key_enc, "
                   "token_key_nonce) VALUES ('t', 'v', 'hash', x'00', x'00', x'00', x'00')"));
  EXPECT_FALSE(exec("DELETE FROM vaults WHERE id = 'v'"));  // tokens have no cascade
  ASSERT_TRUE(exec("DELETE FROM api_tokens; DELETE FROM vaults WHERE id = 'v'"));
  EXPECT_EQ(strings("SELECT count(*) || '' AS v FROM secrets"), std::vector<std::string>{"0"});
}

// A file with rows at version 7 is brought forward: the count starts at the rows already there (the
// deleted one counted as deleted) and
// the index of live versions holds exactly the live ones.
TEST(Database, OlderDatabaseIsBroughtForward) {
  test::TempDir dir;
  boost::asio::io_context ctx{1};
  auto pool = test::run(ctx, open_database(dir / "old.db")).value();
  auto all = embedded_migrations();
  ASSERT_EQ(all.size(), 8u);
  ASSERT_TRUE(test::run(ctx, db::run_migrations(*pool, all.first(4))));
  ASSERT_TRUE(test::run(ctx, db::run_migrations(*pool, all.first(7))));
  ASSERT_TRUE(test::run(ctx, pool->write([](Connection& c) {
    return c.execute_script(
        "INSERT INTO vaults (id, name) VALUES ('v', 'v');"
        "INSERT INTO secrets (id, vault_id, path, version, value_enc, value_nonce, destroyed, deleted_at) VALUES "
        "('a1', 'v', 'a', 1, x'00', x'00', 0, NULL), ('a2', 'v', 'a', 2, x'', x'', 1, NULL), "
        "('b1', 'v', 'b', 1, x'00', x'00', 0, '2026-01-01 00:00:00'), ('c1', 'v', 'c', 1, x'00', x'00', 0, NULL);"
        "INSERT INTO api_tokens (id, vault_id, token_hash, vault_key_enc, vault_key_nonce, token_key_enc, "
        "token_key_nonce) VALUES ('t', 'v', 'h', x'00', x'00', x'00', x'00');"
        "INSERT INTO audit_log (request_id, operation, actor_type, hmac) VALUES ('r1', 'READ', 'x', 'h'), "
        "('r2', 'READ', 'x', 'h'), ('r3', 'READ', 'x', 'h');"
        "DELETE FROM audit_log WHERE request_id = 'r2';");
  })));
  ASSERT_TRUE(test::run(ctx, run_migrations(*pool)));
  const auto strings = [&](std::string_view sql) {
    return test::run(ctx, pool->read([&](Connection& c) {
             auto st = c.prepare(sql);
             return st->collect([](const Statement& s) { return s.text("v"); });
           }))
        .value();
  };
  EXPECT_EQ(strings("SELECT version || '' AS v FROM _schema_migrations ORDER BY installed_on, version"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(strings("SELECT id || ':' || n AS v FROM audit_log_removed"), std::vector<std::string>{"1:1"});
  EXPECT_EQ(strings("SELECT id AS v FROM secrets INDEXED BY idx_secrets_live WHERE vault_id = 'v' AND "
                    "destroyed = 0 AND deleted_at IS NULL ORDER BY path, version"),
            (std::vector<std::string>{"a1", "c1"}));
  EXPECT_EQ(strings("SELECT id AS v FROM api_tokens INDEXED BY idx_tokens_vault_created WHERE vault_id = 'v'"),
            std::vector<std::string>{"t"});
}

TEST(Database, ExistingTableMakesTheFirstScriptFailWithNothingLeft) {
  test::TempDir dir;
  boost::asio::io_context ctx{1};
  auto pool = test::run(ctx, open_database(dir / "x.db")).value();
  ASSERT_TRUE(test::run(ctx, pool->write([](Connection& c) { return c.execute_script("CREATE TABLE users (x)"); })));
  auto r = test::run(ctx, run_migrations(*pool));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "while executing migration 1: table users already exists");
  EXPECT_EQ(r.error().causes, std::vector<std::string>{"table users already exists"});
  auto names = test::run(ctx, pool->read([](Connection& c) {
    auto st = c.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
    return st->collect([](const Statement& s) { return s.text("name"); });
  }));
  EXPECT_EQ(names.value(), (std::vector<std::string>{"_schema_migrations", "users"}));
}

TEST(Database, OpenFailsOnANonDatabaseFileAndADirectory) {
  test::TempDir dir;
  boost::asio::io_context ctx{1};
  {
    std::ofstream f(dir / "junk.db");
    f << "this is not a database, just text that is long enough to fill a header page......";
  }
  auto junk = test::run(ctx, open_database(dir / "junk.db"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message, "file is not a database");
  auto directory = test::run(ctx, open_database(dir.path()));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "unable to open database file");
}

}  // namespace
}  // namespace qm::storage
