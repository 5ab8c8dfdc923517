#pragma once
// Audit retention: the "audit_retention_days" setting, pruning of rows older than it, and the
// tolerant read of the audit page's window.
//
// Pruning needs no master key and takes no application lock: each prune is one DELETE through the
// pool's write gate, so the background task and the GUI handlers may prune at the same time.
//
// Threading: every coroutine here may be awaited from any task of the runtime at once. Reference
// parameters must stay alive until the call completes.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_log.hpp"
#include "error/app_error.hpp"
#include "platform/core/utc_time.hpp"

namespace qm::db {
class Pool;
}

namespace qm::audit {

// The settings key of the retention.
inline constexpr std::string_view kRetentionSettingKey = "audit_retention_days";

// Seconds between the end of one background pass and the start of the next (6 hours).
inline constexpr std::int64_t kPruneIntervalSeconds = 21'600;

// A days value: an optional "+" or "-" followed by one or more ASCII digits and nothing else, read
// as a signed 64-bit number. Any other text (empty, a lone sign, any space, a number outside the
// 64-bit range) gives 0, and a negative number gives 0. The text is not trimmed here.
std::int64_t parse_retention_days(std::string_view text);

// The prune cutoff for `days` before `now`, in the stored time form (UtcTime::stored_form), so that
// it compares as text with stored timestamps. nullopt when days < 1 (keep forever) or when the
// cutoff falls before the earliest representable instant (0001-01-01): no stored row can be older
// than that, so such a retention keeps every row.
std::optional<std::string> prune_cutoff(UtcTime now, std::int64_t days);

// The stored retention: 0 without a settings row, else parse_retention_days of the stored text
// exactly as stored (never trimmed). Never negative. Errors: Internal for a database failure
// (including a value that is not TEXT).
boost::asio::awaitable<AppResult<std::int64_t>> read_audit_retention_days(db::Pool& pool);

// Stores `days` in decimal under kRetentionSettingKey (inserted or replaced). Errors: Internal.
boost::asio::awaitable<AppResult<void>> store_audit_retention_days(db::Pool& pool, std::int64_t days);

// Deletes every audit row whose timestamp text sorts before prune_cutoff(now, retention), and
// returns how many went. A retention below 1, or one too large for the time range, deletes nothing
// and runs no DELETE. When rows were deleted, logs INFO "pruned audit log" (target
// quillmere::audit) with `removed` and `days`. Errors: Internal for a database failure.
boost::asio::awaitable<AppResult<std::uint64_t>> prune_audit_log(db::Pool& pool);

// The same with an explicit "now" (prune_audit_log passes UtcTime::now()).
boost::asio::awaitable<AppResult<std::uint64_t>> prune_audit_log_at(db::Pool& pool, UtcTime now);

// One row of the audit page's window. `decoded` false means the stored row could not be decoded
// (a NULL or non-text value where text is required, invalid UTF-8, ...): `event` then holds only
// what could be read, and the row must be shown as failing verification.
struct PageAuditRow {
  AuditEvent event;
  bool decoded = false;
};

// The newest `limit` rows by id, newest first (kSelectRecentAuditRowsSql). Unlike
// read_recent_audit_events, a row that does not decode does not fail the read: it comes back with
// decoded = false, so one damaged row cannot hide the others. Errors: Internal when the query itself
// fails.
boost::asio::awaitable<AppResult<std::vector<PageAuditRow>>> read_audit_page_rows(
    db::Pool& pool, std::int64_t limit = kAuditPageRows);

}  // namespace qm::audit
