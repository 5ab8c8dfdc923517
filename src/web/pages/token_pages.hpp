#pragma once
// The API-token pages: a vault's token list with the creation form, and the one-time display of a
// newly minted token. Page functions read nothing, write nothing and cannot fail; every inserted text
// is HTML-escaped here, so callers pass raw values. Safe from any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/rows.hpp"

namespace qm::web {

// "API tokens": back link to the vault, the error line when given, the token table (name or a dash,
// the stored path and address lists with "any" for exactly "[]", "read-write" or a "read-only" pill,
// the stored expiry or "never", the stored last use or a dash, an "active"/"revoked" pill by `revoked`
// alone, and for an unrevoked token a revoke form when `may_manage`) or "No tokens yet.", then the
// "Create token" form when `may_manage`.
std::string tokens_page(std::string_view username, std::string_view vault_id, std::string_view vault_name,
                        std::span<const storage::TokenSummaryRow> tokens, bool may_manage,
                        std::optional<std::string_view> error);

// "Token created": the token text with the warning that it is shown only once, a hint on how to send
// it, and a "Done" link back to the vault's token list.
std::string token_created_page(std::string_view username, std::string_view vault_id, std::string_view token);

}  // namespace qm::web
