#pragma once
// The two pages of one vault's secrets: the add-secret form and the view of one secret with its
// versions. Each returns the whole HTML document (through page_layout); answer it with html_response
// and the status the handler chooses.
//
// Page functions read nothing, write nothing, take no access decisions and cannot fail. Every text
// argument is HTML-escaped here (the path inside a URL query is percent-encoded instead), so callers
// pass raw values. Safe to call from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/rows.hpp"

namespace qm::web {

// "Add secret": the vault back link, `error` when present, and the form posting `path` (prefilled
// with `path`), `data` (holding `data`) and an always empty `max_reads` to
// /gui/vaults/{vault_id}/secret.
std::string secret_form_page(std::string_view username, std::string_view vault_id,
                             std::string_view vault_name, std::optional<std::string_view> error,
                             std::string_view path, std::string_view data);

// The view of one secret, titled with its path: the single-use notice when `reads_remaining` is
// present, "Current value (v<version>)" over `value` (already pretty-printed JSON text), the
// "New version" link, the delete form, then the versions in the given order.
//
// The returned document holds the secret value in the clear: answer it, never log it. The function
// wipes its own intermediate buffer.
std::string secret_page(std::string_view username, std::string_view vault_id, std::string_view vault_name,
                        std::string_view path, std::int64_t version, std::string_view value,
                        std::span<const storage::SecretVersionRow> versions,
                        std::optional<std::int64_t> reads_remaining);

}  // namespace qm::web
