/*
 * Decodes result rows into plain records through one macro, which uses a field's name both as the
 * struct member and as the column to look up. Renaming a member therefore also changes the column
 * name its query must return. The macro returns from the enclosing function on an error, so a
 * partly filled record never reaches the caller, and it expects the statement parameter to be
 * called `row`.
 */
#include "storage/rows.hpp"

namespace qm::storage {
namespace {

// Assigns each field from its column in declared order; the first failure stops decoding.
#define QM_FIELD(record, getter, name)              \
  do {                                              \
    auto v_ = row.getter(#name);                    \
    if (!v_) return std::unexpected(v_.error());    \
    record.name = std::move(*v_);                   \
  } while (false)

}  // namespace

// Needs all nine columns, the password hash and key material among them; decode_user_summary
// serves queries that select only the four plain ones.
std::expected<UserRow, db::DbError> decode_user_row(const db::Statement& row) {
  UserRow r;
  QM_FIELD(r, text, id);
  QM_FIELD(r, text, username);
  QM_FIELD(r, blob, password_hash);
  QM_FIELD(r, blob, salt);
  QM_FIELD(r, blob, public_key);
  QM_FIELD(r, blob, private_key_enc);
  QM_FIELD(r, blob, private_key_nonce);
  QM_FIELD(r, boolean, is_master);
  QM_FIELD(r, boolean, active);
  return r;
}

std::expected<UserSummary, db::DbError> decode_user_summary(const db::Statement& row) {
  UserSummary r;
  QM_FIELD(r, text, id);
  QM_FIELD(r, text, username);
  QM_FIELD(r, boolean, is_master);
  QM_FIELD(r, boolean, active);
  return r;
}

// The opt_ getters keep NULL apart from an empty string, so a missing expiry or last use arrives
// as an absent value.
std::expected<TokenSummaryRow, db::DbError> decode_token_summary_row(const db::Statement& row) {
  TokenSummaryRow r;
  QM_FIELD(r, text, id);
  QM_FIELD(r, opt_text, display_name);
  QM_FIELD(r, text, allowed_paths);
  QM_FIELD(r, text, allowed_ips);
  QM_FIELD(r, boolean, writable);
  QM_FIELD(r, opt_text, expires_at);
  QM_FIELD(r, opt_text, last_used_at);
  QM_FIELD(r, boolean, revoked);
  return r;
}

std::expected<ApproleSummaryRow, db::DbError> decode_approle_summary_row(const db::Statement& row) {
  ApproleSummaryRow r;
  QM_FIELD(r, text, id);
  QM_FIELD(r, text, name);
  QM_FIELD(r, text, role_id);
  QM_FIELD(r, text, allowed_paths);
  // A NULL here stays absent instead of turning into a lifetime of 0.
  QM_FIELD(r, opt_int64, token_ttl);
  return r;
}

std::expected<ApproleRow, db::DbError> decode_approle_row(const db::Statement& row) {
  ApproleRow r;
  QM_FIELD(r, text, id);
  QM_FIELD(r, text, name);
  QM_FIELD(r, text, vault_id);
  QM_FIELD(r, text, allowed_paths);
  QM_FIELD(r, text, allowed_ips);
  QM_FIELD(r, opt_int64, token_ttl);
  QM_FIELD(r, boolean, writable);
  QM_FIELD(r, opt_text, created_by);
  return r;
}

std::expected<VaultNameRow, db::DbError> decode_vault_name_row(const db::Statement& row) {
  VaultNameRow r;
  QM_FIELD(r, text, name);
  QM_FIELD(r, opt_text, description);
  return r;
}

std::expected<VaultSummaryRow, db::DbError> decode_vault_summary_row(const db::Statement& row) {
  VaultSummaryRow r;
  QM_FIELD(r, text, id);
  QM_FIELD(r, text, name);
  QM_FIELD(r, opt_text, description);
  return r;
}

std::expected<VaultMemberRow, db::DbError> decode_vault_member_row(const db::Statement& row) {
  VaultMemberRow r;
  QM_FIELD(r, text, user_id);
  QM_FIELD(r, text, username);
  QM_FIELD(r, text, role);
  QM_FIELD(r, text, granted_at);
  return r;
}

std::expected<SecretVersionRow, db::DbError> decode_secret_version_row(const db::Statement& row) {
  SecretVersionRow r;
  QM_FIELD(r, int64, version);
  QM_FIELD(r, text, created_at);
  // The value is computed, so the query must alias its expression as `deleted` for the lookup by
  // name to succeed.
  QM_FIELD(r, boolean, deleted);
  return r;
}

std::expected<SecretPathRow, db::DbError> decode_secret_path_row(const db::Statement& row) {
  SecretPathRow r;
  QM_FIELD(r, text, path);
  // Computed as well: the query has to name its result column `version`.
  QM_FIELD(r, int64, version);
  return r;
}

#undef QM_FIELD

}  // namespace qm::storage
