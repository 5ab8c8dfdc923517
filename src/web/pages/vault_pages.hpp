#pragma once
// Pages of the dashboard, the new-vault form, a vault's page and its settings (members and key
// rotation). Pure text building: each returns the whole document through page_layout, reads and
// writes nothing, cannot fail and is safe from any thread. Every inserted value is escaped; access
// decisions are the handler's, passed in as flags.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/rows.hpp"

namespace qm::web {

// "Dashboard": the user with a "master"/"user" pill, the instance state, the number of vaults, for the
// master the users and audit links and, only while unsealed, the seal form and the "New vault" link;
// then the vault table (name linking to /gui/vaults/{id}, description) or "No vaults yet.".
std::string dashboard_page(std::string_view username, bool is_master, bool sealed,
                           std::span<const storage::VaultSummaryRow> vaults);

// "New vault": the error line when given and the empty form posting name and description to
// /gui/vaults.
std::string new_vault_page(std::string_view username, std::optional<std::string_view> error);

// The vault's page, titled with its name. `may_read`: a member in any role (the secret table, else the
// "You manage access ..." sentence); `may_write`: editor or admin (AppRoles, Tokens, Add secret);
// `may_manage`: admin or the master (Settings).
std::string vault_page(std::optional<std::string_view> error, std::string_view username,
                       std::string_view vault_id, std::string_view vault_name, std::string_view description,
                       std::span<const storage::SecretPathRow> secrets, bool may_read, bool may_write,
                       bool may_manage);

// The settings page: the notice (as an error line, success messages too), the members with role and
// grant time and a revoke form on every row but `self_user_id`'s, the assign form and the rotation
// form behind its confirmation.
std::string members_page(std::string_view username, std::string_view vault_id, std::string_view vault_name,
                         std::span<const storage::VaultMemberRow> members, std::string_view self_user_id,
                         std::optional<std::string_view> notice);

}  // namespace qm::web
