/*
 * Converts vault roles to and from their stored text and looks up a user's role in a vault from
 * vault_user_keys.
 */
#include "vault/member_role.hpp"

#include "platform/sqlite/pool.hpp"

namespace qm::vault {

std::string_view vault_role_text(VaultRole role) {
  switch (role) {
    case VaultRole::Viewer:
      return "viewer";
    case VaultRole::Editor:
      return "editor";
    case VaultRole::Admin:
      return "admin";
  }
  // Reached only by a value outside the three enumerators, which is written as "viewer".
  return "viewer";
}

// Matches exactly and case-sensitively: "Admin" gives nullopt.
std::optional<VaultRole> parse_vault_role(std::string_view text) {
  if (text == "viewer") return VaultRole::Viewer;
  if (text == "editor") return VaultRole::Editor;
  if (text == "admin") return VaultRole::Admin;
  return std::nullopt;
}

boost::asio::awaitable<AppResult<std::optional<VaultRole>>> member_role(db::Pool& pool,
                                                                        std::string_view vault_id,
                                                                        std::string_view user_id) {
  auto role =
      co_await pool.read([&](db::Connection& c) -> std::expected<std::optional<std::string>, db::DbError> {
        auto st = c.prepare("SELECT role FROM vault_user_keys WHERE vault_id = ? AND user_id = ?");
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, vault_id).bind(2, user_id);
        auto row = st->first([](const db::Statement& s) { return s.opt_text("role"); });
        if (!row) return std::unexpected(std::move(row.error()));
        // The outer optional is empty when the user has no row for this vault; a NULL role leaves
        // the inner one empty. Both reach the caller as nullopt.
        if (!*row) return std::optional<std::string>{};
        return std::move(**row);
      });
  if (!role) co_return std::unexpected(db_error_to_internal(role.error()));
  if (!*role) co_return std::optional<VaultRole>{};
  // Unrecognised role text also becomes nullopt, so it grants no role.
  co_return parse_vault_role(**role);
}

}  // namespace qm::vault
