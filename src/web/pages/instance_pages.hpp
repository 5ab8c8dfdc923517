#pragma once
// The pages of sign-in, first-run set-up, initialisation, unsealing, the one-time share display, the
// user list, the password change and the audit log. Each function returns the whole HTML document
// (through page_layout); answer it with html_response and the status the handler chooses.
//
// Page functions read nothing, write nothing and cannot fail. Every text argument is HTML-escaped
// here, so callers pass raw values straight from the database, a form or the session. Safe to call
// from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::web {

// One line of the user list, as the user-list query gives it.
struct UserListEntry {
  std::string id;  // the account's id (UUID text)
  std::string username;
  bool is_master = false;
  bool active = false;
};

// One audit row as the audit page shows it, with the result of its HMAC check. A stored row that
// could not be decoded is passed with what could be read and `verified` false.
struct AuditRowView {
  std::string timestamp;
  std::string operation;
  std::optional<std::string> vault_id;
  std::optional<std::string> path;
  std::optional<std::string> actor_hash;  // only its first 10 characters are shown
  std::optional<std::string> source_ip;
  std::optional<std::int64_t> response_code;  // shown as 0 when absent
  bool verified = false;
};

// "Sign in": the sign-in form, with `error` above it when present. No user in the header.
std::string login_page(std::optional<std::string_view> error);

// "Setup": creation of the master account on first run, with `error` when present.
std::string setup_page(std::optional<std::string_view> error);

// "Unseal": progress `received` / `threshold` and the form for one more share, with `error` when
// present.
std::string unseal_page(std::uint64_t received, std::int64_t threshold,
                        std::optional<std::string_view> error);

// "Initialize": the initialisation form (share count and threshold preset to 5 and 3), with `error`
// when present.
std::string init_page(std::optional<std::string_view> error);

// "Unseal shares": every share text in the given order, numbered from 1, and the warning naming
// `threshold`. The returned document holds the shares in the clear: answer it, never log it, and
// overwrite what remains with qm::secure_zero (platform/core/secure.hpp) once it has been sent. The
// function wipes its own intermediate buffer.
std::string unseal_shares_page(std::span<const std::string> shares, std::uint64_t threshold);

// "Users": the user table in the given order and the add-user form. `username` is the signed-in
// user (shown in the header); the row whose id equals `user_id`, and every master account, gets no
// enable or disable form.
std::string users_page(std::string_view username, std::string_view user_id,
                       std::span<const UserListEntry> rows, std::optional<std::string_view> error);

// "Change password": the password form for the signed-in `username`, with `error` and then
// `success` when present.
std::string change_password_page(std::string_view username, std::optional<std::string_view> error,
                                 std::optional<std::string_view> success);

// "Audit log": the count of all rows (`total`), the retention setting (`retention_days` below 1
// means kept forever), its form and the prune button, then the given rows (newest first, as
// passed) each with its integrity pill.
std::string audit_page(std::string_view username, std::span<const AuditRowView> rows, std::int64_t total,
                       std::int64_t retention_days);

}  // namespace qm::web
