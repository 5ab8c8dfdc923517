/*
 * Turns AppRole form values into stored policy and manages the role and secret-id rows in the
 * database. Creation trims and checks the name, fills in defaults, serialises the two lists as
 * JSON and inserts one row; issuing a secret id first confirms that the role belongs to the vault,
 * then stores a hash and hands the plain text back. Lookups go through pool.read and changes
 * through pool.write, each as its own step, so a check made in a read can be out of date by the
 * time the write runs. Database errors leave through db_error_to_internal, while bad input and
 * unknown roles get results of their own.
 */
#include "approle/approle.hpp"

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "crypto/hash.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/uuid.hpp"
#include "platform/core/log.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/pool.hpp"
#include "users/names.hpp"

namespace qm::approle {

namespace {

constexpr std::int64_t kSecondsPerHour = 3600;

std::expected<std::string, db::DbError> decode_role_id(const db::Statement& row) {
  return row.text("role_id");
}

}  // namespace

// Works on a trimmed copy and refuses step by step: sign, emptiness, syntax, range. For example "
// +24 " is trimmed to "+24", loses its plus sign, parses as 24 and returns 24 * 3600 = 86400.
std::optional<std::int64_t> ttl_seconds_from_hours(std::string_view ttl_hours) {
  const std::string trimmed = users::trim_white_space(ttl_hours);
  std::string_view digits = trimmed;
  // from_chars takes a leading '-' but not a '+'; a sign after the '+' ("+-1") is refused below.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  // Catches both blank input and a lone "+", whose only character was removed above.
  if (digits.empty()) return std::nullopt;
  std::int64_t hours = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), hours);
  // from_chars stops at the first character it can't use and still reports success, so "12h" or
  // "1.5" is refused only because `end` falls short of the end of the text.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  // A value such as "-5" parses without error and is turned away here, as is "0".
  if (hours <= 0) return std::nullopt;
  // Dividing the limit instead of multiplying the input keeps the test itself from overflowing.
  // The largest accepted value is 2562047788015215 hours; one more would pass the signed 64-bit
  // maximum once multiplied by 3600.
  if (hours > std::numeric_limits<std::int64_t>::max() / kSecondsPerHour) return std::nullopt;
  return hours * kSecondsPerHour;
}

// The comparison is case-sensitive and anything unrecognised grants writing: " ro " gives false,
// but "RO", "read" and an empty value all give true.
bool writable_from_access(std::string_view access) {
  return users::trim_white_space(access) != "ro";
}

std::string json_string_list(std::span<const std::string> entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The comma goes before each entry except the first, because JSON allows no trailing comma.
    if (i > 0) out += ',';
    out += json::quote(entries[i]);
  }
  out += ']';
  return out;
}

std::optional<std::vector<std::string>> parse_string_list(std::string_view stored) {
  return json::parse_string_array(stored);
}

// `vault_id` is taken by value so that it lives in the coroutine frame; the lambda captures it by
// reference and may run after the caller's own string is gone.
boost::asio::awaitable<AppResult<std::vector<storage::ApproleSummaryRow>>> list_vault_approles(
    db::Pool& pool, std::string vault_id) {
  auto rows = co_await pool.read(
      [&](db::Connection& c) -> std::expected<std::vector<storage::ApproleSummaryRow>, db::DbError> {
        auto st = c.prepare(
            "SELECT id, name, role_id, allowed_paths, token_ttl, created_at FROM approles WHERE vault_id = ? "
            "ORDER BY created_at DESC");
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, vault_id);
        return st->collect(storage::decode_approle_summary_row);
      });
  if (!rows) co_return std::unexpected(db_error_to_internal(rows.error()));
  co_return std::move(*rows);
}

boost::asio::awaitable<AppResult<void>> create_approle(db::Pool& pool, NewApprole role) {
  const std::string name = users::trim_white_space(role.name);
  if (name.empty()) co_return std::unexpected(AppError::bad_request("role name is required"));

  // The search has no vault condition, so a name used in one vault is taken for the others too.
  // Its purpose is a readable message for the usual duplicate; it reserves nothing for the insert
  // that follows.
  auto existing = co_await pool.read(
      [&](db::Connection& c) -> std::expected<std::optional<storage::ApproleRow>, db::DbError> {
        auto st = c.prepare(
            "SELECT id, name, vault_id, role_id, allowed_paths, allowed_ips, token_ttl, writable, created_by "
            "FROM approles WHERE name = ?");
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, name);
        return st->first(storage::decode_approle_row);
      });
  if (!existing) co_return std::unexpected(db_error_to_internal(existing.error()));
  if (*existing) co_return std::unexpected(AppError::bad_request("a role with that name already exists"));

  const std::string id = codec::uuid_v4();
  const std::string role_id = codec::uuid_v4();
  // This default must be set before the list is serialised, or the role would be stored with "[]"
  // for its paths. The address list gets no such default and stays "[]".
  if (role.allowed_paths.empty()) role.allowed_paths.push_back("*");
  const std::string paths = json_string_list(role.allowed_paths);
  const std::string ips = json_string_list(role.allowed_ips);

  auto inserted = co_await pool.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto st = c.prepare(
        "INSERT INTO approles (id, name, vault_id, role_id, allowed_paths, allowed_ips, token_ttl, writable, "
        "created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return std::unexpected(std::move(st.error()));
    // The parameter numbers follow the column list of the INSERT, so adding or moving a column
    // means renumbering here.
    st->bind(1, id)
        .bind(2, name)
        .bind(3, role.vault_id)
        .bind(4, role_id)
        .bind(5, paths)
        .bind(6, ips)
        .bind(7, role.token_ttl)
        .bind(8, role.writable)
        .bind(9, role.created_by);
    auto n = st->exec();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
  if (!inserted) co_return std::unexpected(db_error_to_internal(inserted.error()));

  // Reached only after the insert succeeded, so the log never names a role that was refused.
  log::info(kLogTarget, "AppRole created", {log::text("vault_id", role.vault_id), log::text("name", name)});
  co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<std::optional<IssuedSecretId>>> issue_secret_id(db::Pool& pool,
                                                                                 std::string vault_id,
                                                                                 std::string approle_id) {
  auto role_id =
      co_await pool.read([&](db::Connection& c) -> std::expected<std::optional<std::string>, db::DbError> {
        // Matching on the vault as well makes a role of another vault look the same as one that
        // doesn't exist.
        auto st = c.prepare("SELECT role_id FROM approles WHERE id = ? AND vault_id = ?");
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, approle_id).bind(2, vault_id);
        return st->first(decode_role_id);
      });
  if (!role_id) co_return std::unexpected(db_error_to_internal(role_id.error()));
  if (!*role_id) co_return std::optional<IssuedSecretId>{};

  // The plain secret exists only in `issued`: the insert below receives its hash, so a caller that
  // drops the result can't get the text back.
  IssuedSecretId issued{std::move(**role_id), codec::random_token()};
  // check_approle looks secrets up by this same hash, so changing the function on one side alone
  // would lock out the secret ids already issued.
  const std::string hash = crypto::sha256_hex(issued.secret_id);
  const std::string row_id = codec::uuid_v4();
  auto inserted = co_await pool.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto st = c.prepare("INSERT INTO approle_secrets (id, approle_id, secret_id_hash) VALUES (?, ?, ?)");
    if (!st) return std::unexpected(std::move(st.error()));
    // `approle_id` is the key of the approles row, not the public `role_id` that clients send.
    st->bind(1, row_id).bind(2, approle_id).bind(3, hash);
    auto n = st->exec();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
  if (!inserted) co_return std::unexpected(db_error_to_internal(inserted.error()));
  co_return std::optional<IssuedSecretId>(std::move(issued));
}

// The count returned by exec is looked at only for an error, so callers can't tell from the result
// whether a row was removed.
boost::asio::awaitable<AppResult<void>> delete_approle(db::Pool& pool, std::string vault_id,
                                                       std::string approle_id) {
  auto deleted = co_await pool.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto st = c.prepare("DELETE FROM approles WHERE id = ? AND vault_id = ?");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, approle_id).bind(2, vault_id);
    auto n = st->exec();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
  if (!deleted) co_return std::unexpected(db_error_to_internal(deleted.error()));
  co_return AppResult<void>{};
}

}  // namespace qm::approle
