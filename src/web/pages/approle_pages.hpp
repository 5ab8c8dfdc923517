#pragma once
// The AppRole pages: a vault's role list with the creation form, and the one-time display of a new
// secret id. Page functions read nothing, write nothing and cannot fail; every inserted text is
// HTML-escaped here, so callers pass raw values. Safe from any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/rows.hpp"

namespace qm::web {

// "AppRoles": back link to the vault, the error line when given, the role table (name, role id,
// stored path list, TTL in whole hours or "none", the "+ secret-id" and "delete" forms posting to
// paths made of the row's `id`) or "No roles yet.", then the always shown "Create role" form.
std::string approles_page(std::string_view username, std::string_view vault_id, std::string_view vault_name,
                          std::span<const storage::ApproleSummaryRow> roles,
                          std::optional<std::string_view> error);

// "Secret ID": the role id and the new secret id with the warning that it is shown only once, an
// example login command and a "Done" link back to the vault's AppRoles.
std::string secret_id_page(std::string_view username, std::string_view vault_id, std::string_view role_id,
                           std::string_view secret_id);

}  // namespace qm::web
