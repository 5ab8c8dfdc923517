#pragma once
// A member's role in one vault, and the query that reads it.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace qm::db {
class Pool;
}

namespace qm::vault {

// Ordered: Viewer < Editor < Admin (compare with <, >=). Stored as "viewer", "editor", "admin" in
// vault_user_keys.role.
enum class VaultRole { Viewer = 0, Editor = 1, Admin = 2 };

// The stored text of a role: "viewer", "editor" or "admin".
std::string_view vault_role_text(VaultRole role);

// The role whose stored text is exactly `text` (case-sensitive); nullopt for anything else.
std::optional<VaultRole> parse_vault_role(std::string_view text);

// The role of `user_id` in `vault_id`: "SELECT role FROM vault_user_keys WHERE vault_id = ? AND
// user_id = ?", at most one row read. nullopt when there is no row or its role text is not one of
// the three. A database failure (decoding included) is Internal (db_error_to_internal).
// Takes no AppState lock; `pool`, `vault_id` and `user_id` must stay alive until it completes.
boost::asio::awaitable<AppResult<std::optional<VaultRole>>> member_role(db::Pool& pool,
                                                                        std::string_view vault_id,
                                                                        std::string_view user_id);

}  // namespace qm::vault
