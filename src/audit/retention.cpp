/*
 * Keeps the retention setting as decimal text in the settings table and applies it by deleting
 * audit rows with older timestamps. A pass reads the setting, turns the day count into a cutoff
 * string and issues the DELETE only when there is a cutoff; the read and the delete are separate
 * pool calls. The reader for the audit page falls back to column-by-column reads when a row does
 * not decode. Each coroutine turns database errors into internal application errors before
 * returning.
 */
#include "audit/retention.hpp"

#include <charconv>
#include <expected>
#include <string>
#include <system_error>

#include "platform/core/log.hpp"
#include "platform/sqlite/pool.hpp"

namespace qm::audit {
namespace {

constexpr std::string_view kSelectRetentionSql = "SELECT value FROM settings WHERE key = ?";
constexpr std::string_view kUpsertRetentionSql =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
// Strict less-than on text: a row stamped exactly at the cutoff stays. Text order matches time
// order only while rows and cutoff share the stored form.
constexpr std::string_view kPruneSql = "DELETE FROM audit_log WHERE timestamp < ?";

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// What a row that failed decode_audit_row still shows: every column read on its own, a value that
// cannot be read as its field's type left empty or absent.
AuditEvent read_partial_event(const db::Statement& row) {
  AuditEvent event;
  auto text_or_empty = [&](std::string_view column) {
    auto v = row.opt_text(column);
    // Two levels to unwrap: v is the outcome of the read, *v the optional value. A failed read and
    // a NULL both come out as an empty string.
    return v && *v ? std::move(**v) : std::string();
  };
  auto opt_text = [&](std::string_view column) -> std::optional<std::string> {
    auto v = row.opt_text(column);
    // A column that cannot be read looks the same as a NULL one here; the caller's decoded flag is
    // what tells a damaged row apart.
    return v ? std::move(*v) : std::nullopt;
  };
  event.request_id = text_or_empty("request_id");
  event.timestamp = text_or_empty("timestamp");
  event.operation = text_or_empty("operation");
  event.vault_id = opt_text("vault_id");
  event.path = opt_text("path");
  event.actor_type = text_or_empty("actor_type");
  event.actor_hash = opt_text("actor_hash");
  event.source_ip = opt_text("source_ip");
  if (auto code = row.opt_int64("response_code")) event.response_code = *code;
  event.hmac = text_or_empty("hmac");
  return event;
}

}  // namespace

// For example, "+30" gives 30, while "-5", "7d" and " 7" all give 0.
std::int64_t parse_retention_days(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is cut off, so it catches a lone "-" as well as empty text. The digit
  // loop below would let both through.
  if (text.empty()) return 0;
  for (char c : text)
    if (!is_ascii_digit(c)) return 0;
  // Any valid negative number reads as 0, in range or not.
  if (negative) return 0;
  std::int64_t value = 0;
  // The sign had to go first because from_chars accepts no leading "+". It also reports overflow,
  // so 9223372036854775808, one past the 64-bit maximum, gives 0 rather than a wrapped number.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::optional<std::string> prune_cutoff(UtcTime now, std::int64_t days) {
  if (days < 1) return std::nullopt;
  // days >= 1, so -days cannot overflow; plus_days checks days * 86'400 and the date range.
  auto cutoff = now.plus_days(-days);
  if (!cutoff) return std::nullopt;
  // With days = 30 and now at noon UTC on 31 March, the cutoff is noon on 1 March.
  return cutoff->stored_form();
}

boost::asio::awaitable<AppResult<std::int64_t>> read_audit_retention_days(db::Pool& pool) {
  auto stored =
      co_await pool.read([](db::Connection& c) -> std::expected<std::optional<std::string>, db::DbError> {
        auto st = c.prepare(kSelectRetentionSql);
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, kRetentionSettingKey);
        auto row = st->first([](const db::Statement& s) { return s.text("value"); });
        if (!row) return std::unexpected(std::move(row.error()));
        return std::move(*row);
      });
  if (!stored) co_return std::unexpected(db_error_to_internal(stored.error()));
  // The check above was for a database failure; this one is for a missing row. The 0 makes
  // prune_cutoff return nullopt, so without the setting nothing is pruned.
  if (!*stored) co_return std::int64_t{0};
  co_return parse_retention_days(**stored);
}

boost::asio::awaitable<AppResult<void>> store_audit_retention_days(db::Pool& pool, std::int64_t days) {
  // No range check here: a negative number is stored as given and reads back as 0 through
  // parse_retention_days.
  std::string value = std::to_string(days);
  auto done = co_await pool.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto st = c.prepare(kUpsertRetentionSql);
    if (!st) return std::unexpected(std::move(st.error()));
    auto n = st->bind(1, kRetentionSettingKey).bind(2, value).exec();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
  if (!done) co_return std::unexpected(db_error_to_internal(done.error()));
  co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<std::uint64_t>> prune_audit_log(db::Pool& pool) {
  co_return co_await prune_audit_log_at(pool, UtcTime::now());
}

boost::asio::awaitable<AppResult<std::uint64_t>> prune_audit_log_at(db::Pool& pool, UtcTime now) {
  // Read afresh on each pass, so a changed setting applies from the next pass without a restart.
  auto days = co_await read_audit_retention_days(pool);
  if (!days) co_return std::unexpected(std::move(days.error()));
  auto cutoff = prune_cutoff(now, *days);
  if (!cutoff) co_return std::uint64_t{0};

  auto removed = co_await pool.write([&](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
    auto st = c.prepare(kPruneSql);
    if (!st) return std::unexpected(std::move(st.error()));
    return st->bind(1, *cutoff).exec();
  });
  if (!removed) co_return std::unexpected(db_error_to_internal(removed.error()));
  // A negative count is raised to 0 before the cast, since -1 would otherwise become 2^64 - 1.
  auto count = static_cast<std::uint64_t>(*removed < 0 ? 0 : *removed);
  if (count > 0)
    log::info(kAuditLogTarget, "pruned audit log",
              {log::display("removed", std::to_string(count)), log::display("days", std::to_string(*days))});
  co_return count;
}

boost::asio::awaitable<AppResult<std::vector<PageAuditRow>>> read_audit_page_rows(db::Pool& pool,
                                                                                  std::int64_t limit) {
  auto rows =
      co_await pool.read([&](db::Connection& c) -> std::expected<std::vector<PageAuditRow>, db::DbError> {
        auto st = c.prepare(kSelectRecentAuditRowsSql);
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, limit);
        std::vector<PageAuditRow> out;
        for (;;) {
          auto more = st->step();
          // A failing step ends the whole read and discards the rows collected so far. Only
          // failures to decode a row are tolerated.
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return out;
          // Decoding does not advance the statement, so after a failure read_partial_event can
          // read the same row again; only the next step moves on.
          auto event = decode_audit_row(*st);
          if (event)
            out.push_back({std::move(*event), true});
          else
            out.push_back({read_partial_event(*st), false});
        }
      });
  if (!rows) co_return std::unexpected(db_error_to_internal(rows.error()));
  co_return std::move(*rows);
}

}  // namespace qm::audit
