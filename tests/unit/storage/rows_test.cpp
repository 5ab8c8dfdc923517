/*
 * Checks how the storage row decoders turn the current row of a SQLite statement into a struct,
 * and when they refuse to. The fixture's connection mainly serves to evaluate SELECTs without a
 * table, where the literal itself fixes the storage class a decoder meets. Accepted rows show how
 * NULL, booleans and bytes are mapped; refused rows must produce an error that names the column.
 * The last test passes a decoder to collect() to show how one failure affects a list.
 */
#include "storage/rows.hpp"

#include <gtest/gtest.h>

#include "unit/sqlite/support.hpp"

namespace qm::storage {
namespace {
using db::Connection;
using db::Statement;

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::ConnectionOptions o;
    o.path = dir_ / "rows.db";
    // value() throws if the open failed, so no test body runs with a null conn_.
    conn_ = std::move(Connection::open(o).value());
  }
  // Decodes the single row of `select` (a SELECT without FROM, values given inline).
  template <class F>
  auto decode(std::string_view select, F fn) {
    auto st = conn_->prepare(select);
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_TRUE(st->step().value());
    // The statement is destroyed on return, so what fn returns must own its text and bytes rather
    // than point into the row.
    return fn(*st);
  }
  // Declared first so that it outlives the connection to the file inside it.
  test::TempDir dir_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(RowsTest, UserRowReadsBooleansAndNulls) {
  // The flags show that 2 reads as true, so true is not limited to 1, and that NULL reads as false
  // instead of failing. An empty blob and a NULL both become empty bytes, so the decoded struct
  // can't tell them apart.
  auto r = decode(
      "SELECT 'id1' AS id, 'alice' AS username, x'0102' AS password_hash, 'salt' AS salt, x'' AS public_key, "
      "NULL AS private_key_enc, x'00' AS private_key_nonce, 2 AS is_master, NULL AS active",
      decode_user_row);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "id1");
  EXPECT_EQ(r->password_hash, (Bytes{1, 2}));
  EXPECT_EQ(r->salt, (Bytes{'s', 'a', 'l', 't'}));  // TEXT is accepted for bytes
  EXPECT_TRUE(r->public_key.empty());
  EXPECT_TRUE(r->private_key_enc.empty());
  EXPECT_TRUE(r->is_master);
  EXPECT_FALSE(r->active);
}

TEST_F(RowsTest, TokenRowWithNullOptionalsAndExtraColumns) {
  // The row starts with created_at, yet the other fields come out right, because position in the
  // SELECT doesn't matter.
  auto r = decode(
      "SELECT 'created' AS created_at, 't' AS id, NULL AS display_name, '[\"*\"]' AS allowed_paths, '[]' AS allowed_ips, "
      "1 AS writable, NULL AS expires_at, NULL AS last_used_at, 0 AS revoked",
      decode_token_summary_row);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->display_name);
  EXPECT_FALSE(r->expires_at);
  EXPECT_FALSE(r->last_used_at);
  // The JSON list stays the raw text from the column; the decoder doesn't parse it.
  EXPECT_EQ(r->allowed_paths, "[\"*\"]");
  EXPECT_TRUE(r->writable);
  EXPECT_FALSE(r->revoked);
}

TEST_F(RowsTest, ApproleRowsAndVaultRows) {
  auto full = decode(
      "SELECT 'a' AS id, 'n' AS name, 'v' AS vault_id, 'rid' AS role_id, '[]' AS allowed_paths, '[]' AS allowed_ips, "
      "3600 AS token_ttl, 0 AS writable, NULL AS created_by",
      decode_approle_row);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->token_ttl, std::optional<std::int64_t>(3600));
  EXPECT_FALSE(full->writable);
  EXPECT_FALSE(full->created_by);
  // This row has no vault_id, allowed_ips, writable or created_by, so the summary decoder must not
  // require them. A NULL token_ttl gives an empty optional, which stays distinct from a lifetime
  // of 0.
  auto summary = decode("SELECT 'a' AS id, 'n' AS name, 'rid' AS role_id, '[]' AS allowed_paths, NULL AS token_ttl",
                        decode_approle_summary_row);
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->token_ttl);
  auto name = decode("SELECT 'id' AS id, 'vault' AS name, NULL AS description, 0 AS locked, NULL AS created_by",
                     decode_vault_name_row);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->name, "vault");
  EXPECT_FALSE(name->description);
  auto member = decode("SELECT 'u' AS user_id, 'bob' AS username, 'viewer' AS role, '2026-01-01 00:00:00' AS granted_at",
                       decode_vault_member_row);
  ASSERT_TRUE(member);
  EXPECT_EQ(member->role, "viewer");
}

// A value of a storage class the field does not accept fails, naming the column; so does a missing column.
TEST_F(RowsTest, WrongStorageClassesAreRefused) {
  // The lambdas below capture nothing, so they convert to one plain function pointer type and
  // decoders with different row types fit in one table. `run` returns whether decoding succeeded
  // and writes the message to its second argument on failure.
  struct Case {
    const char* select;
    const char* column;
    bool (*run)(const Statement&, std::string&);
  };
  auto secret_version = [](const Statement& s, std::string& e) {
    auto r = decode_secret_version_row(s);
    if (!r) e = r.error().message;
    return r.has_value();
  };
  auto secret_path = [](const Statement& s, std::string& e) {
    auto r = decode_secret_path_row(s);
    if (!r) e = r.error().message;
    return r.has_value();
  };
  auto user_summary = [](const Statement& s, std::string& e) {
    auto r = decode_user_summary(s);
    if (!r) e = r.error().message;
    return r.has_value();
  };
  auto user_row = [](const Statement& s, std::string& e) {
    auto r = decode_user_row(s);
    if (!r) e = r.error().message;
    return r.has_value();
  };
  auto approle = [](const Statement& s, std::string& e) {
    auto r = decode_approle_summary_row(s);
    if (!r) e = r.error().message;
    return r.has_value();
  };
  auto vault_summary = [](const Statement& s, std::string& e) {
    auto r = decode_vault_summary_row(s);
    if (!r) e = r.error().message;
    return r.has_value();
  };
  // Nothing is converted to fit: '3' is refused as an integer, and 1.0 and '1' as booleans,
  // although their values would suit. Bytes accept TEXT, but a text field refuses a blob such as
  // x'70'. The CAST yields TEXT holding a lone UTF-8 lead byte, so the storage class is right and
  // the content is what fails. A missing column is an error, not a NULL.
  const Case cases[] = {
      {"SELECT 1.5 AS version, 'c' AS created_at, 0 AS deleted", "version", secret_version},
      {"SELECT '3' AS version, 'c' AS created_at, 0 AS deleted", "version", secret_version},
      {"SELECT 3 AS version, 7 AS created_at, 0 AS deleted", "created_at", secret_version},
      {"SELECT 3 AS version, 'c' AS created_at, 'yes' AS deleted", "deleted", secret_version},
      {"SELECT 3 AS version, 'c' AS created_at, 1.0 AS deleted", "deleted", secret_version},
      {"SELECT x'70' AS path, 1 AS version", "path", secret_path},
      {"SELECT 'p' AS path, x'01' AS version", "version", secret_path},
      {"SELECT 5 AS id, 'u' AS username, 0 AS is_master, 1 AS active", "id", user_summary},
      {"SELECT 'i' AS id, 'u' AS username, '1' AS is_master, 1 AS active", "is_master", user_summary},
      {"SELECT 'i' AS id, CAST(x'c3' AS TEXT) AS username, 0 AS is_master, 1 AS active", "username", user_summary},
      {"SELECT 'i' AS id, 'u' AS username, 12 AS password_hash, x'' AS salt, x'' AS public_key, "
       "x'' AS private_key_enc, x'' AS private_key_nonce, 0 AS is_master, 1 AS active",
       "password_hash", user_row},
      {"SELECT 'i' AS id, 'n' AS name, 'r' AS role_id, '[]' AS allowed_paths, '60' AS token_ttl", "token_ttl", approle},
      {"SELECT 'i' AS id, 'n' AS name, 1.5 AS description", "description", vault_summary},
      {"SELECT 'i' AS id, 'n' AS name", "description", vault_summary},  // missing column
      {"SELECT 3 AS version, 'c' AS created_at", "deleted", secret_version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    auto st = conn_->prepare(c.select);
    ASSERT_TRUE(st) << st.error().message;
    // The decoder reads the current row, so the statement has to be stepped onto it first.
    ASSERT_TRUE(st->step().value());
    std::string error;
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the trace shows
    // which SELECT it was.
    EXPECT_FALSE(c.run(*st, error));
    EXPECT_NE(error.find(c.column), std::string::npos) << error;
  }
}

TEST_F(RowsTest, OneBadRowFailsTheWholeList) {
  // The columns have no declared type, so SQLite keeps the storage class of the values inserted,
  // including the REAL added further down.
  ASSERT_TRUE(conn_->execute_script(
      "CREATE TABLE s (version, created_at, deleted_at, destroyed);"
      "INSERT INTO s VALUES (1, 'a', NULL, 0), (2, 'b', 'x', 0), (3, 'c', NULL, 1);"));
  auto ok = conn_->prepare(
      "SELECT version, created_at, (deleted_at IS NOT NULL OR destroyed = 1) AS deleted FROM s ORDER BY version DESC");
  auto rows = ok->collect(decode_secret_version_row);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  // Descending order puts version 3 at index 0, deleted through destroyed = 1. Version 2 follows,
  // deleted through its deleted_at, and version 1 has neither mark.
  EXPECT_TRUE((*rows)[0].deleted);
  EXPECT_TRUE((*rows)[1].deleted);
  EXPECT_FALSE((*rows)[2].deleted);
  // 2.5 sorts between 3 and 2, so the first row still decodes before this one fails. collect()
  // then returns the error and not the rows read so far.
  ASSERT_TRUE(conn_->execute_script("INSERT INTO s VALUES (2.5, 'd', NULL, 0)"));
  auto bad = conn_->prepare(
      "SELECT version, created_at, (deleted_at IS NOT NULL OR destroyed = 1) AS deleted FROM s ORDER BY version DESC");
  auto failed = bad->collect(decode_secret_version_row);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("version"), std::string::npos);
}

}  // namespace
}  // namespace qm::storage
