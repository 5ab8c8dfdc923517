#pragma once
// The audit trail: the writers of `audit_log` rows, the decoding of stored rows and their
// verification.
//
// Every row carries an HMAC-SHA-256 over its nine values (crypto/audit_hmac.hpp), keyed from the
// master key, so rows can be written and verified only while the instance is unsealed. A writer
// never fails its caller: a row that cannot be stored is logged at WARN (target quillmere::audit,
// "failed to write audit row", field `error`) and the request goes on.
//
// Threading: every function may be called from any request task at once. The writers hold no lock
// during the insert (record_gui_audit holds the master-key read lock only while copying the key).
// Reference parameters of the coroutines must stay alive until the call is awaited to completion.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/secure.hpp"
#include "platform/http/message.hpp"
#include "platform/net/ip_address.hpp"
#include "platform/sqlite/db_error.hpp"

namespace qm {
struct AppState;
}
namespace qm::db {
class Connection;
class Pool;
class Statement;
}  // namespace qm::db

namespace qm {

// The log target of the audit writers (and of pruning).
inline constexpr std::string_view kAuditLogTarget = "quillmere::audit";

// The actor type of every row written by record_gui_audit.
inline constexpr std::string_view kGuiActorType = "gui_session";
// The actor type the key/value API passes to record_audit.
inline constexpr std::string_view kApiActorType = "api_token";

// The statement of both writers; the ten values are bound in this order.
inline constexpr std::string_view kInsertAuditRowSql =
    "INSERT INTO audit_log (request_id, timestamp, operation, vault_id, path, actor_type, actor_hash, "
    "source_ip, response_code, hmac) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The audit page's window: the newest rows by id; bind the limit (64-bit integer) at position 1 and
// decode each row with decode_audit_row.
inline constexpr std::string_view kSelectRecentAuditRowsSql =
    "SELECT request_id, timestamp, operation, vault_id, path, actor_type, actor_hash, source_ip, "
    "response_code, hmac FROM audit_log ORDER BY id DESC LIMIT ?";

// The count of all rows; read the column by the name "n". Rows get their ids from AUTOINCREMENT,
// one after another, so the rows there are the ids handed out (sqlite_sequence) less the rows
// deleted, which the trigger on audit_log counts in audit_log_removed for every writer (this
// process, the prune, other processes). It costs the same at any size of the log, and nothing on
// an insert. A file whose counter row is gone is counted row by row instead. Rows given ids of
// their own by another process (an insert naming an id past the last one handed out, or into the
// place of a deleted row) are outside this count.
inline constexpr std::string_view kCountAuditRowsSql =
    "SELECT COALESCE((SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'audit_log'), 0) - n "
    "FROM audit_log_removed WHERE id = 1), (SELECT COUNT(*) FROM audit_log)) AS n";

// The page window size.
inline constexpr std::int64_t kAuditPageRows = 200;

// One stored row as read back (the row's `id` is not part of it).
struct AuditEvent {
  std::string request_id;
  std::string timestamp;  // UtcTime::stored_form() text, exactly as stored
  std::string operation;
  std::optional<std::string> vault_id;
  std::optional<std::string> path;
  std::string actor_type;
  std::optional<std::string> actor_hash;
  std::optional<std::string> source_ip;
  std::optional<std::int64_t> response_code;
  std::string hmac;

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// Writes the row of a GUI action: takes a copy of the master key (returning at once, without a row
// or a log line, while sealed), the source address from client_ip(peer, headers, trusted_proxies)
// in text form, actor type "gui_session", `actor` as actor hash. The key copy is zeroed afterwards.
// Never fails; await it before answering.
boost::asio::awaitable<void> record_gui_audit(AppState& state, const net::SocketAddress& peer,
                                              std::span<const http::Header> headers, std::string operation,
                                              std::optional<std::string> actor,
                                              std::optional<std::string> vault_id,
                                              std::optional<std::string> path, std::int64_t response_code);

// Writes the row of an API request with the caller's copy of the master key (borrowed; never kept).
// A fresh UUID v4 request id, the current time in stored form, the HMAC of the canonical message.
// Never fails; a database error is logged at WARN.
boost::asio::awaitable<void> record_audit(db::Pool& pool, const Key& master_key, std::string operation,
                                          std::string actor_type, std::optional<std::string> vault_id,
                                          std::optional<std::string> path,
                                          std::optional<std::string> actor_hash,
                                          std::optional<std::string> source_ip, std::int64_t response_code);

// The row record_audit writes, built now: a fresh UUID v4 request id, the current time in stored
// form and the HMAC of the canonical message under `master_key` (borrowed; never kept).
AuditEvent make_audit_row(const Key& master_key, std::string operation, std::string actor_type,
                          std::optional<std::string> vault_id, std::optional<std::string> path,
                          std::optional<std::string> actor_hash, std::optional<std::string> source_ip,
                          std::int64_t response_code);

// Inserts `row` on `conn`, inside whatever transaction the caller holds there, for a row that must
// commit together with the caller's own write. The caller logs a failure with log_audit_failure.
std::expected<void, db::DbError> insert_audit_row(db::Connection& conn, const AuditEvent& row);

// The WARN line of a row that could not be stored.
void log_audit_failure(const db::DbError& error);

// The canonical message of an event's nine values; an absent response code counts as 0.
std::string audit_canonical_message(const AuditEvent& event);

// True when the event's stored hmac equals the recomputed one (same length and bytes). Never fails.
bool verify_audit_row(const Key& master_key, const AuditEvent& event);

// One flag per event, same order and length.
std::vector<bool> verify_audit_rows(const Key& master_key, std::span<const AuditEvent> events);

// Reads the ten columns of the current row by name. NULL in a non-optional column, a missing column
// or a wrong storage class is a DbError.
std::expected<AuditEvent, db::DbError> decode_audit_row(const db::Statement& row);

// The newest `limit` rows by id, newest first (kSelectRecentAuditRowsSql). Errors: the database's.
boost::asio::awaitable<std::expected<std::vector<AuditEvent>, db::DbError>> read_recent_audit_events(
    db::Pool& pool, std::int64_t limit = kAuditPageRows);

// The number of rows in audit_log (kCountAuditRowsSql), read in one short statement whatever the
// size of the log. Errors: the database's.
boost::asio::awaitable<std::expected<std::int64_t, db::DbError>> count_audit_rows(db::Pool& pool);

}  // namespace qm
