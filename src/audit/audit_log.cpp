/*
 * Writes audit rows that carry an HMAC made with the master key, and reads them back for checking.
 * A GUI event passes from record_gui_audit to record_audit, which builds the complete row and then
 * inserts it; a failed insert ends as a warning in the log and is not returned to the caller. On
 * the way back, decode_audit_row rebuilds the event from its columns and verify_audit_rows
 * recomputes the HMAC. Both directions build their message with audit_canonical_message, so a
 * change to its fields or their form makes rows already stored fail verification.
 */
#include "audit/audit_log.hpp"

#include <utility>

#include "crypto/audit_hmac.hpp"
#include "platform/codec/uuid.hpp"
#include "platform/core/log.hpp"
#include "platform/core/utc_time.hpp"
#include "platform/sqlite/pool.hpp"
#include "state/app_state.hpp"
#include "request/request_helpers.hpp"

namespace qm {
namespace {

// Borrows the text without copying, so the result is valid only while the optional passed in
// lives. An absent value stays nullopt instead of turning into empty text.
std::optional<std::string_view> view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

}  // namespace

// A missing response code goes into the message as 0, so a row that reads back with NULL there is
// checked as though it held 0. The HMAC field itself is not part of the message.
std::string audit_canonical_message(const AuditEvent& e) {
  return crypto::audit_canonical_message(e.request_id, e.timestamp, e.operation, view(e.vault_id),
                                         view(e.path), e.actor_type, view(e.actor_hash), view(e.source_ip),
                                         e.response_code.value_or(0));
}

AuditEvent make_audit_row(const Key& master_key, std::string operation, std::string actor_type,
                          std::optional<std::string> vault_id, std::optional<std::string> path,
                          std::optional<std::string> actor_hash, std::optional<std::string> source_ip,
                          std::int64_t response_code) {
  AuditEvent row;
  row.request_id = codec::uuid_v4();
  // The timestamp is kept as text from the start: the same string is signed, stored and later read
  // back for verification, so no reformatting can alter the message.
  row.timestamp = UtcTime::now().stored_form();
  row.operation = std::move(operation);
  row.vault_id = std::move(vault_id);
  row.path = std::move(path);
  row.actor_type = std::move(actor_type);
  row.actor_hash = std::move(actor_hash);
  row.source_ip = std::move(source_ip);
  row.response_code = response_code;
  // Has to come last, since the message is built from the fields set above; a field changed after
  // this point would no longer match its HMAC.
  row.hmac = crypto::audit_hmac(master_key, audit_canonical_message(row));
  return row;
}

// Works on the caller's connection and opens nothing itself, so it can run inside a write the
// caller has already begun.
std::expected<void, db::DbError> insert_audit_row(db::Connection& c, const AuditEvent& row) {
  auto st = c.prepare(kInsertAuditRowSql);
  if (!st) return std::unexpected(std::move(st.error()));
  // The ten numbers must agree with the parameter order in kInsertAuditRowSql, which is defined
  // apart from this function.
  st->bind(1, row.request_id)
      .bind(2, row.timestamp)
      .bind(3, row.operation)
      .bind(4, row.vault_id)
      .bind(5, row.path)
      .bind(6, row.actor_type)
      .bind(7, row.actor_hash)
      .bind(8, row.source_ip)
      .bind(9, row.response_code)
      .bind(10, row.hmac);
  auto n = st->exec();
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

void log_audit_failure(const db::DbError& error) {
  log::warn(kAuditLogTarget, "failed to write audit row", {log::display("error", error.message)});
}

// Returns nothing on purpose for its callers' control flow: an operation that awaits this goes on
// the same way whether or not the row was stored.
boost::asio::awaitable<void> record_audit(db::Pool& pool, const Key& master_key, std::string operation,
                                          std::string actor_type, std::optional<std::string> vault_id,
                                          std::optional<std::string> path,
                                          std::optional<std::string> actor_hash,
                                          std::optional<std::string> source_ip, std::int64_t response_code) {
  // The row is finished, with id, time and HMAC, before the write is requested, so waiting for the
  // pool doesn't shift the recorded time. The master key isn't needed inside the write.
  const AuditEvent row =
      make_audit_row(master_key, std::move(operation), std::move(actor_type), std::move(vault_id),
                     std::move(path), std::move(actor_hash), std::move(source_ip), response_code);
  auto done = co_await pool.write(
      [&](db::Connection& c) -> std::expected<void, db::DbError> { return insert_audit_row(c, row); });
  if (!done) log_audit_failure(done.error());
}

// `peer` and `headers` are only borrowed and are read after the first suspension, so the request
// they belong to must stay alive until this completes.
boost::asio::awaitable<void> record_gui_audit(AppState& state, const net::SocketAddress& peer,
                                              std::span<const http::Header> headers, std::string operation,
                                              std::optional<std::string> actor,
                                              std::optional<std::string> vault_id,
                                              std::optional<std::string> path, std::int64_t response_code) {
  // The copy lives in this frame only; Key zeroes its bytes when it is destroyed.
  std::optional<Key> key = co_await get_master_key(state);
  // Without the master key no HMAC can be computed, so the event is skipped silently, with neither
  // a row nor a warning.
  if (!key) co_return;
  // The address is worked out from the peer, the headers and the configured trusted proxies
  // together, so it can differ from the peer's own address.
  std::string source = request::forwarded_client_ip(peer, headers, state.config.security.trusted_proxies);
  // The actor comes before the vault and path in this function's parameters but after them in
  // record_audit. All three have the same type, so the compiler won't notice if they are swapped.
  co_await record_audit(*state.db, *key, std::move(operation), std::string(kGuiActorType),
                        std::move(vault_id), std::move(path), std::move(actor), std::move(source),
                        response_code);
  // Clears the key as soon as the row is dealt with, ahead of the clearing done on destruction.
  secure_zero(key->data(), Key::size());
}

bool verify_audit_row(const Key& master_key, const AuditEvent& event) {
  return crypto::verify_audit_hmac(master_key, audit_canonical_message(event), event.hmac);
}

// Gives one flag per event in the order of the input, so callers can pair them by index; a row
// that fails doesn't stop the rest from being checked.
std::vector<bool> verify_audit_rows(const Key& master_key, std::span<const AuditEvent> events) {
  std::vector<bool> flags;
  flags.reserve(events.size());
  for (const auto& e : events) flags.push_back(verify_audit_row(master_key, e));
  return flags;
}

// Reads columns by name, so their order in the SELECT doesn't matter, and returns at the first one
// that fails.
std::expected<AuditEvent, db::DbError> decode_audit_row(const db::Statement& row) {
  // NULL reads as empty text through the plain getters; the mandatory columns must refuse it.
  auto required_text = [&](std::string_view column) -> std::expected<std::string, db::DbError> {
    // The NULL test can itself fail, and that error is passed on before its answer is used.
    auto null = row.is_null(column);
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null)
      return std::unexpected(db::DbError{std::string("unexpected NULL in column ") + std::string(column)});
    return row.text(column);
  };
  AuditEvent e;
  auto request_id = required_text("request_id");
  if (!request_id) return std::unexpected(std::move(request_id.error()));
  e.request_id = std::move(*request_id);
  auto timestamp = required_text("timestamp");
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  e.timestamp = std::move(*timestamp);
  auto operation = required_text("operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  e.operation = std::move(*operation);
  // Optional columns go through opt_text so that NULL and empty text stay apart; the HMAC message
  // is built from that same distinction.
  auto vault_id = row.opt_text("vault_id");
  if (!vault_id) return std::unexpected(std::move(vault_id.error()));
  e.vault_id = std::move(*vault_id);
  auto path = row.opt_text("path");
  if (!path) return std::unexpected(std::move(path.error()));
  e.path = std::move(*path);
  auto actor_type = required_text("actor_type");
  if (!actor_type) return std::unexpected(std::move(actor_type.error()));
  e.actor_type = std::move(*actor_type);
  auto actor_hash = row.opt_text("actor_hash");
  if (!actor_hash) return std::unexpected(std::move(actor_hash.error()));
  e.actor_hash = std::move(*actor_hash);
  auto source_ip = row.opt_text("source_ip");
  if (!source_ip) return std::unexpected(std::move(source_ip.error()));
  e.source_ip = std::move(*source_ip);
  // NULL is kept as nullopt in the event; the 0 that stands in for it appears only in the signed
  // message.
  auto code = row.opt_int64("response_code");
  if (!code) return std::unexpected(std::move(code.error()));
  e.response_code = *code;
  auto hmac = required_text("hmac");
  if (!hmac) return std::unexpected(std::move(hmac.error()));
  e.hmac = std::move(*hmac);
  return e;
}

// Only decodes: the HMACs come back unchecked, and a caller who wants them verified passes the
// events to verify_audit_rows.
boost::asio::awaitable<std::expected<std::vector<AuditEvent>, db::DbError>> read_recent_audit_events(
    db::Pool& pool, std::int64_t limit) {
  co_return co_await pool.read([&](db::Connection& c) -> std::expected<std::vector<AuditEvent>, db::DbError> {
    auto st = c.prepare(kSelectRecentAuditRowsSql);
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, limit);
    return st->collect(decode_audit_row);
  });
}

boost::asio::awaitable<std::expected<std::int64_t, db::DbError>> count_audit_rows(db::Pool& pool) {
  co_return co_await pool.read([&](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
    auto st = c.prepare(kCountAuditRowsSql);
    if (!st) return std::unexpected(std::move(st.error()));
    auto n = st->first([](const db::Statement& r) { return r.int64("n"); });
    if (!n) return std::unexpected(std::move(n.error()));
    // `n` holds an optional inside the expected: a database error has already returned above, and
    // a result without a row counts as 0.
    return n->value_or(0);
  });
}

}  // namespace qm
