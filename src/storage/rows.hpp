#pragma once
// Plain records of the list and lookup queries, each decoded from one result row by column name.
//
// Decoding rules (every decode_* function): fields are read in declared order, each from the result
// column of its name (column order does not matter; extra columns are ignored). A missing column, or a
// value whose storage class the field does not accept, is a DbError naming the column, and the first
// error stops decoding. NULL gives an absent optional, or the empty/zero/false value otherwise.
//   text: TEXT (valid UTF-8)    bytes: BLOB or TEXT    integer: INTEGER    boolean: INTEGER (non-zero true)
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/sqlite/connection.hpp"

namespace qm::storage {

using db::Bytes;

struct UserRow {
  std::string id;
  std::string username;
  Bytes password_hash;
  Bytes salt;
  Bytes public_key;
  Bytes private_key_enc;
  Bytes private_key_nonce;
  bool is_master = false;
  bool active = false;
};

struct UserSummary {
  std::string id;
  std::string username;
  bool is_master = false;
  bool active = false;
};

struct TokenSummaryRow {
  std::string id;
  std::optional<std::string> display_name;
  std::string allowed_paths;  // stored JSON text
  std::string allowed_ips;    // stored JSON text
  bool writable = false;
  std::optional<std::string> expires_at;
  std::optional<std::string> last_used_at;
  bool revoked = false;
};

struct ApproleSummaryRow {
  std::string id;
  std::string name;
  std::string role_id;
  std::string allowed_paths;
  std::optional<std::int64_t> token_ttl;
};

// A full AppRole; the role id is selected by its queries but not held.
struct ApproleRow {
  std::string id;
  std::string name;
  std::string vault_id;
  std::string allowed_paths;
  std::string allowed_ips;
  std::optional<std::int64_t> token_ttl;
  bool writable = false;
  std::optional<std::string> created_by;
};

struct VaultNameRow {
  std::string name;
  std::optional<std::string> description;
};

struct VaultSummaryRow {
  std::string id;
  std::string name;
  std::optional<std::string> description;
};

struct VaultMemberRow {
  std::string user_id;
  std::string username;
  std::string role;
  std::string granted_at;
};

struct SecretVersionRow {
  std::int64_t version = 0;
  std::string created_at;
  bool deleted = false;  // computed by the query: deleted_at IS NOT NULL OR destroyed = 1
};

struct SecretPathRow {
  std::string path;
  std::int64_t version = 0;  // computed: highest live version
};

// Each reads the current row of `row` (after step() returned true). Errors: see the rules above.
std::expected<UserRow, db::DbError> decode_user_row(const db::Statement& row);
std::expected<UserSummary, db::DbError> decode_user_summary(const db::Statement& row);
std::expected<TokenSummaryRow, db::DbError> decode_token_summary_row(const db::Statement& row);
std::expected<ApproleSummaryRow, db::DbError> decode_approle_summary_row(const db::Statement& row);
std::expected<ApproleRow, db::DbError> decode_approle_row(const db::Statement& row);
std::expected<VaultNameRow, db::DbError> decode_vault_name_row(const db::Statement& row);
std::expected<VaultSummaryRow, db::DbError> decode_vault_summary_row(const db::Statement& row);
std::expected<VaultMemberRow, db::DbError> decode_vault_member_row(const db::Statement& row);
std::expected<SecretVersionRow, db::DbError> decode_secret_version_row(const db::Statement& row);
std::expected<SecretPathRow, db::DbError> decode_secret_path_row(const db::Statement& row);

}  // namespace qm::storage
