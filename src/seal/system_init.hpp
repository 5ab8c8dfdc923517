#pragma once
// The read side of the instance state: the one `system_init` row, the compact status the GUI
// handlers route on, and the seal-status and health objects of the system API.
//
// The row says whether the instance is initialised; whether it is sealed is decided only by the
// master key in memory (the row's `sealed` column is bookkeeping that nothing reads).
//
// Threading: every function may be called from any request task at once. No AppState lock is held
// across the database read; the master-key and pending-share locks are each held only for one test
// or length read, never together, so the values of one answer may be read at slightly different
// instants. Reference arguments must outlive the awaited call.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/connection.hpp"

namespace qm {
struct AppState;
}
namespace qm::db {
class Pool;
}

namespace qm::seal {

// The log target of initialisation, unsealing and sealing.
inline constexpr std::string_view kSysLogTarget = "quillmere::api::routes::sys";

// The version reported by the seal-status and health objects.
inline constexpr std::string_view kReportedVersion = "0.1.8";

inline constexpr std::string_view kSelectSystemInitSql =
    "SELECT initialized, master_key_enc, master_key_nonce, key_shares, key_threshold FROM system_init WHERE "
    "id = 1";

// The `system_init` row as read. No row reads as `initialized` false with the rest absent; a NULL
// column reads as absent.
struct SystemInit {
  bool initialized = false;
  std::optional<db::Bytes> master_key_enc;
  std::optional<db::Bytes> master_key_nonce;
  std::optional<std::int64_t> key_shares;
  std::optional<std::int64_t> key_threshold;

  friend bool operator==(const SystemInit&, const SystemInit&) = default;
};

struct InstanceStatus {
  bool initialized = false;
  bool sealed = true;
  std::int64_t threshold = 0;  // key_threshold, or 0 when absent
  std::uint64_t progress = 0;  // number of pending unseal shares
};

// Decodes the current row of kSelectSystemInitSql. Errors: a column of the wrong storage class.
std::expected<SystemInit, db::DbError> decode_system_init(const db::Statement& row);

// Reads the row. Errors: Internal (database failure, undecodable column) through
// db_error_to_internal.
boost::asio::awaitable<AppResult<SystemInit>> read_system_init(db::Pool& pool);

// read_system_init (its error passed on unchanged), then is_sealed, then the pending-share count.
boost::asio::awaitable<AppResult<InstanceStatus>> instance_status(AppState& state);

// The number of pending unseal shares, read under that field's read lock.
boost::asio::awaitable<std::uint64_t> pending_share_count(AppState& state);

// The seven-member seal-status object ("initialized", "n", "progress", "sealed", "t", "type",
// "version") for an already read row; reads is_sealed, then the pending-share count. Cannot fail.
boost::asio::awaitable<json::Value> seal_status_json(AppState& state, const SystemInit& row);

// The three-member health object ("initialized", "sealed", "version").
json::Value health_json(bool initialized, bool sealed);

// The health status rule: not initialised 501, sealed 503, else 200 (`initialized` decides first).
int health_status(bool initialized, bool sealed);

}  // namespace qm::seal
