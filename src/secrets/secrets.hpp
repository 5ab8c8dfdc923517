#pragma once
// The secret versions store: every secret of every vault as a series of encrypted versions in the
// `secrets` table, one row per version.
//
// Table rules that every function here keeps:
// - A version is live while destroyed = 0 and deleted_at IS NULL. The current version of a path is
//   its live version with the highest number; every read hands out the current version only.
// - A write numbers its version one above the highest number stored for (vault, path), deleted and
//   burnt versions included; numbers are never reused.
// - A soft delete only sets deleted_at; nothing undeletes and no row is ever removed.
// - A burnt version (read limit reached over the API) has destroyed = 1, empty value_enc and
//   value_nonce (zero-length blobs, not NULL) and the read_count of the read that burnt it. Only
//   read_secret burns; nothing decrypts a burnt version.
// - A value is any JSON value, stored as its compact JSON text (object members in ascending byte
//   order) encrypted with AES-256-GCM under the vault key.
//
// The store never decides who may act. Callers of the operations that decrypt or encrypt pass a
// VaultKeySource for a vault they have already authorised: the store runs it inside the same
// database transaction that reads or stores under the key, so a rotation can never commit between
// opening the key and using it. Only write_secret looks at the vault's master escrow, as a guard
// that the key it opened is still the vault's key. It writes no audit rows and no log lines.
// Decrypted plaintext and the serialised text of a value are overwritten with zeros before their
// memory is released, on success and failure alike; the returned json::Value is the caller's to
// keep short-lived.
//
// Errors: AppError. Database failures become Internal through db_error_to_internal.
// Threading: every coroutine may run from any request task at once; no lock of this process is
// taken (writes pass the pool's write gate). Reference and view arguments must stay alive until the
// returned awaitable completes (passing them straight into `co_await f(...)` is always fine).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "platform/core/secure.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/db_error.hpp"
#include "storage/key_source.hpp"
#include "storage/rows.hpp"

namespace qm::db {
class Pool;
class Connection;
}  // namespace qm::db

namespace qm::secrets {

using VaultKeySource = storage::VaultKeySource;

// A write that commits together with an API read or write of a secret (the request's audit row):
// it runs on the blocking pool inside the store's transaction, after the store's own statements, in
// a savepoint of its own, with whether a live version was found (always true for a write). It is
// not run when the store's own step fails. Its failure rolls back its savepoint only: the read or
// write still commits, and the companion reports its own error to its owner.
using CompanionWrite = std::function<std::expected<void, db::DbError>(db::Connection&, bool found)>;

// The result of an API read.
struct SecretRead {
  std::int64_t version = 0;
  json::Value value;
  // Absent without a read limit; else max_reads - read_count after this read, 0 when it burnt.
  std::optional<std::int64_t> reads_remaining;
};

// The current version as the GUI shows it (no read counted).
struct PeekedSecret {
  std::int64_t version = 0;
  json::Value value;
};

// The BadRequest message of write_secret's guard: the key its source opened is not the key in the
// vault's escrow. Since the key is opened inside the write's own transaction this can no longer
// follow from a rotation; it would take a source that hands out a stale key.
inline constexpr std::string_view kVaultKeyChanged =
    "the vault key changed while the secret was being written; please try again";

// The path under which write_secret stores a version written to `path`: `path` trimmed of Unicode
// white space.
std::string stored_secret_path(std::string_view path);

// Adds a version to `path` of the vault: the path trimmed of Unicode white space, the value as its
// compact JSON text under the vault key, `max_reads` (NULL when absent), `created_by`. Returns the
// new version number. One write transaction opens the key through `open_key`, checks it against the
// escrow, encrypts, works out the number and inserts, so concurrent writes of one path each get
// their own number and a rotation either commits before it (the version is sealed under the new
// key) or after it (the rotation re-encrypts the new version too).
//
// `master_key` (borrowed, not kept) opens the vault's master escrow inside that transaction; an
// escrow holding a key other than the opened one is refused with kVaultKeyChanged, so nothing is
// ever stored under a replaced key. An escrow that is NULL or does not open under `master_key`
// proves nothing (such a vault cannot be rotated) and is not a refusal.
//
// Errors: BadRequest "secret path is required" (trimmed path empty), BadRequest "max reads must be
// at least 1" (max_reads present and below 1), the source's errors, BadRequest kVaultKeyChanged,
// Internal with the cipher's text when encryption fails, Internal for a database failure. A failed
// write stores nothing. `then`, when set, commits with the insert (see CompanionWrite).
boost::asio::awaitable<AppResult<std::int64_t>> write_secret(db::Pool& pool, std::string_view vault_id,
                                                             std::string_view path, const json::Value& value,
                                                             std::optional<std::int64_t> max_reads,
                                                             std::string_view created_by,
                                                             const VaultKeySource& open_key,
                                                             const Key& master_key,
                                                             const CompanionWrite& then = {});

// The API read of the current version of `path` (used exactly as given, not trimmed). In one write
// transaction: opens the key through `open_key`, selects the current version, decrypts and parses
// it, raises read_count by one and burns the version when the count reaches max_reads; the value is
// returned only after the commit. nullopt when the path has no live version (nothing changes).
// Errors (the row is left unchanged): the source's errors, Internal "corrupt secret nonce" (stored
// nonce not 12 bytes), Internal "failed to decrypt secret" (wrong key or altered bytes), Internal
// with the JSON reader's message (plaintext not JSON), Internal for a database failure.
// `then`, when set, commits with the count (see CompanionWrite); it also runs when no version is
// found.
boost::asio::awaitable<AppResult<std::optional<SecretRead>>> read_secret(db::Pool& pool,
                                                                         std::string_view vault_id,
                                                                         std::string_view path,
                                                                         const VaultKeySource& open_key,
                                                                         const CompanionWrite& then = {});

// read_secret's work inside a write transaction the caller already runs on `c` (a closure of
// Pool::write), in a savepoint of its own: what it changes is rolled back to that savepoint when it
// fails, and commits with the caller's transaction otherwise; the value may be handed out only
// once that transaction has committed. The inner result is read_secret's answer; the outer error is
// a savepoint step's own failure, after which the caller's transaction must not commit.
std::expected<AppResult<std::optional<SecretRead>>, db::DbError> read_secret_in(
    db::Connection& c, std::string_view vault_id, std::string_view path, const VaultKeySource& open_key,
    const CompanionWrite& then = {});

// What an API read of the current version of `path` would answer, found without decrypting and
// without counting a read (HEAD). `value_length` is the length of the stored compact JSON text
// (the ciphertext without its tag); `reads_remaining` is what the read would report.
struct SecretStat {
  std::int64_t version = 0;
  std::size_t value_length = 0;
  std::optional<std::int64_t> reads_remaining;
};

// The current version of `path` (not trimmed) as SecretStat, or nullopt when it has no live version.
// Nothing is written and no key is needed. Errors, as a read would give them for the same row:
// Internal "corrupt secret nonce" (nonce not 12 bytes), Internal "failed to decrypt secret" (a
// ciphertext too short to hold a tag and a value), Internal for a database failure.
boost::asio::awaitable<AppResult<std::optional<SecretStat>>> stat_secret(db::Pool& pool,
                                                                         std::string_view vault_id,
                                                                         std::string_view path);

// The work of one step of a listing, in index entries (live versions) read in order: each step is
// one short read transaction of its own (the connection holds the file only while it runs), and
// between steps a waiting commit takes the file. A step reads the index of live versions in order,
// about 0.25 us an entry, and after kListSkipRun older versions of one path in a row it searches
// past that path instead, about 2 us, which counts as kListSearchCost entries (prefix listings of
// about 1,400 live paths each in a file of 125,000 versions, one core, SQLite 3.40). So a step holds
// the file for about 0.3 ms whatever it reads, and a commit waits no longer.
inline constexpr std::size_t kListStep = 1024;
inline constexpr std::size_t kListSkipRun = 2;
inline constexpr std::size_t kListSearchCost = 8;

// Every path of the vault with a live version, with its current version number, ordered by path
// (byte order). It reads the index of live versions in order, `step` entries' worth of work per
// read transaction (0 counts as 1), so its cost follows the live paths: paths with no live version
// are not read, and a path's older live versions cost it at most one search. Under concurrent
// writes each step sees the paths as they are when it runs: a listing may show some writes that
// landed while it ran, never a path twice and never one that was not live. Errors: Internal for a
// database failure.
boost::asio::awaitable<AppResult<std::vector<storage::SecretPathRow>>> list_live_secret_paths(
    db::Pool& pool, std::string_view vault_id, std::size_t step = kListStep);

// The live paths of the vault at or under `prefix`: the path equal to it and every path that begins
// with it followed by "/" ("db" gives db and db/..., never dbx), compared byte for byte, each with
// its current version number, ordered by path (byte order). The empty prefix gives the whole vault,
// as list_live_secret_paths. Only the paths under the prefix are read, in steps as
// list_live_secret_paths reads them. Errors: Internal for a database failure.
boost::asio::awaitable<AppResult<std::vector<storage::SecretPathRow>>> list_live_secret_paths_under(
    db::Pool& pool, std::string_view vault_id, std::string_view prefix, std::size_t step = kListStep);

// The GUI view of the current version of `path` (not trimmed): decrypted and parsed, without
// counting a read or burning anything. The key is opened through `open_key` in the same read
// transaction that selects the version, so both come from one snapshot. nullopt when the path has
// no live version. Errors: as read_secret; nothing is ever written.
boost::asio::awaitable<AppResult<std::optional<PeekedSecret>>> peek_secret(db::Pool& pool,
                                                                           std::string_view vault_id,
                                                                           std::string_view path,
                                                                           const VaultKeySource& open_key);

// Every version of `path` (live, soft-deleted and burnt), newest first; `deleted` is true for a
// soft-deleted or burnt version. Errors: Internal for a database failure.
boost::asio::awaitable<AppResult<std::vector<storage::SecretVersionRow>>> list_secret_versions(
    db::Pool& pool, std::string_view vault_id, std::string_view path);

// The API reads left on the current version of `path`: max(max_reads - read_count, 0), or nullopt
// when it has no read limit or the path has no live version. Errors: Internal for a database failure.
boost::asio::awaitable<AppResult<std::optional<std::int64_t>>> secret_reads_remaining(
    db::Pool& pool, std::string_view vault_id, std::string_view path);

// Soft-deletes every live version of `path` (not trimmed) in one statement; burnt versions stay as
// they are. Zero rows changed is success. Errors: Internal for a database failure.
boost::asio::awaitable<AppResult<void>> delete_secret_path(db::Pool& pool, std::string_view vault_id,
                                                           std::string_view path);

// Soft-deletes the current version of `path` (not trimmed) only, in one statement, so the next lower
// live version becomes current. No live version: nothing changes, success.
// Errors: Internal for a database failure.
boost::asio::awaitable<AppResult<void>> delete_latest_secret_version(db::Pool& pool,
                                                                     std::string_view vault_id,
                                                                     std::string_view path);

// The versions a rotation holds in memory at once: it reads and rewrites a vault's versions in
// batches of this many rows, so its memory follows the batch and not the size of the vault.
inline constexpr std::size_t kRotationBatch = 64;
// A batch also ends once the stored values it holds reach this many bytes (it always takes at least
// one row), so that a vault of large values (up to the 2 MiB request body each) keeps about this
// much in memory, not kRotationBatch of them.
inline constexpr std::size_t kRotationBatchBytes = std::size_t{1} << 20;

// Key rotation's pass over the secret values: re-encrypts value_enc/value_nonce of every version of
// the vault that is not burnt (soft-deleted ones included) from `old_key` to `new_key`, keeping
// every other column. The versions are read in batches of `batch_size` rows (0 counts as 1), a
// batch ending early once the value_enc bytes it holds reach `batch_bytes`, in (path, version)
// order, each batch from just past the last row of the one before; every row of a
// batch is updated, one UPDATE per row, before the next batch is read. All batches run in the
// caller's transaction, so a failure in any of them leaves every row as it was once rolled back.
//
// Runs synchronously on `conn`, which must already be inside the caller's write transaction (call
// it from the function passed to db::Pool::write, never from an I/O thread). It neither begins nor
// commits: on an error the caller must abandon its transaction, e.g.
//
//   std::optional<AppError> failed;
//   auto done = co_await pool.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
//     if (auto r = secrets::reencrypt_vault_secrets(c, vault_id, old_key, new_key); !r) {
//       failed = std::move(r.error());
//       return std::unexpected(db::DbError(failed->text));  // rolls back
//     }
//     ...
//   });
//
// Errors: Internal "corrupt nonce" (a stored nonce not 12 bytes), Internal "rotation decrypt
// failed" (a value that does not decrypt under old_key), Internal with the encryption error's text,
// Internal with the database error's text. Each plaintext is zeroed right after its row is updated
// (or on the failure).
AppResult<void> reencrypt_vault_secrets(db::Connection& conn, std::string_view vault_id, const Key& old_key,
                                        const Key& new_key, std::size_t batch_size = kRotationBatch,
                                        std::size_t batch_bytes = kRotationBatchBytes);

}  // namespace qm::secrets
