/*
 * Reads the stored initialisation row and combines it with live state to report whether the
 * instance is initialised, sealed and how far unsealing has come. The database supplies the
 * initialised flag and the share numbers, while the sealed flag and progress come from AppState.
 * Callers read the row first and pass it on to the JSON builders.
 */
#include "seal/system_init.hpp"

#include <utility>

#include "platform/sqlite/pool.hpp"
#include "state/app_state.hpp"

namespace qm::seal {

// Columns are fetched by name, and the first one that fails to decode ends the function with its
// error. Everything but the initialized flag is optional and stays empty when the column is NULL.
std::expected<SystemInit, db::DbError> decode_system_init(const db::Statement& row) {
  SystemInit s;
  auto initialized = row.boolean("initialized");
  if (!initialized) return std::unexpected(std::move(initialized.error()));
  s.initialized = *initialized;
  auto enc = row.opt_blob("master_key_enc");
  if (!enc) return std::unexpected(std::move(enc.error()));
  s.master_key_enc = std::move(*enc);
  auto nonce = row.opt_blob("master_key_nonce");
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  s.master_key_nonce = std::move(*nonce);
  auto shares = row.opt_int64("key_shares");
  if (!shares) return std::unexpected(std::move(shares.error()));
  s.key_shares = *shares;
  auto threshold = row.opt_int64("key_threshold");
  if (!threshold) return std::unexpected(std::move(threshold.error()));
  s.key_threshold = *threshold;
  return s;
}

boost::asio::awaitable<AppResult<SystemInit>> read_system_init(db::Pool& pool) {
  auto row =
      co_await pool.read([](db::Connection& c) -> std::expected<std::optional<SystemInit>, db::DbError> {
        auto st = c.prepare(kSelectSystemInitSql);
        if (!st) return std::unexpected(std::move(st.error()));
        return st->first(decode_system_init);
      });
  if (!row) co_return std::unexpected(db_error_to_internal(row.error()));
  // A missing row becomes a default SystemInit, so callers see one shape and need no separate case
  // for a fresh instance.
  co_return row->value_or(SystemInit{});
}

boost::asio::awaitable<std::uint64_t> pending_share_count(AppState& state) {
  auto shares = co_await state.pending_shares.read();
  // Only the count leaves this function; the handle on the pending shares ends with it.
  co_return static_cast<std::uint64_t>(shares->size());
}

boost::asio::awaitable<AppResult<InstanceStatus>> instance_status(AppState& state) {
  auto row = co_await read_system_init(*state.db);
  if (!row) co_return std::unexpected(std::move(row.error()));
  InstanceStatus s;
  s.initialized = row->initialized;
  // Taken from the running state, not from the row. The three reads are separate awaits, so the
  // result is not one atomic snapshot.
  s.sealed = co_await is_sealed(state);
  s.threshold = row->key_threshold.value_or(0);
  s.progress = co_await pending_share_count(state);
  co_return s;
}

namespace {

// With 5 shares, threshold 3 and 2 shares pending, this gives n 5, t 3 and progress 2. Without
// stored numbers n and t are 0.
json::Value seal_status_object(const SystemInit& row, bool sealed, std::uint64_t progress) {
  json::Object o;
  o.emplace("initialized", row.initialized);
  o.emplace("n", static_cast<long long>(row.key_shares.value_or(0)));
  o.emplace("progress", static_cast<unsigned long long>(progress));
  o.emplace("sealed", sealed);
  o.emplace("t", static_cast<long long>(row.key_threshold.value_or(0)));
  o.emplace("type", "shamir");
  o.emplace("version", std::string(kReportedVersion));
  return json::Value(std::move(o));
}

}  // namespace

boost::asio::awaitable<json::Value> seal_status_json(AppState& state, const SystemInit& row) {
  const bool sealed = co_await is_sealed(state);
  const std::uint64_t progress = co_await pending_share_count(state);
  co_return seal_status_object(row, sealed, progress);
}

json::Value health_json(bool initialized, bool sealed) {
  json::Object o;
  o.emplace("initialized", initialized);
  o.emplace("sealed", sealed);
  o.emplace("version", std::string(kReportedVersion));
  return json::Value(std::move(o));
}

int health_status(bool initialized, bool sealed) {
  // Tested first, so an uninitialised instance answers 501 even when it is also sealed; 503 means
  // initialised but sealed.
  if (!initialized) return 501;
  return sealed ? 503 : 200;
}

}  // namespace qm::seal
