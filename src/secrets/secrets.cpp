#include "secrets/secrets.hpp"

#include <limits>
#include <span>
#include <utility>

#include "crypto/aes_gcm.hpp"
#include "platform/codec/uuid.hpp"
#include "platform/sqlite/pool.hpp"
#include "users/names.hpp"

namespace qm::secrets {
namespace {

constexpr std::string_view kPathRequired = "secret path is required";
constexpr std::string_view kMaxReadsTooLow = "max reads must be at least 1";
constexpr std::string_view kCorruptNonce = "corrupt secret nonce";
constexpr std::string_view kDecryptFailed = "failed to decrypt secret";

constexpr std::string_view kEscrowSql =
    "SELECT vault_key_enc_master, vault_key_nonce_master FROM vaults WHERE id = ?";
constexpr std::string_view kNextVersionSql =
    "SELECT COALESCE(MAX(version), 0) + 1 AS next FROM secrets WHERE vault_id = ? AND path = ?";
constexpr std::string_view kInsertSql =
    "INSERT INTO secrets (id, vault_id, path, version, value_enc, value_nonce, max_reads, created_by) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSelectCurrentForReadSql =
    "SELECT id, version, value_enc, value_nonce, max_reads, read_count FROM secrets WHERE vault_id = ? "
    "AND path = ? AND destroyed = 0 AND deleted_at IS NULL ORDER BY version DESC LIMIT 1";
constexpr std::string_view kCountReadSql = "UPDATE secrets SET read_count = ? WHERE id = ?";
constexpr std::string_view kBurnSql =
    "UPDATE secrets SET read_count = ?, destroyed = 1, value_enc = x'', value_nonce = x'' WHERE id = ?";
// The listings read the partial index of live versions, idx_secrets_live (vault_id, path,
// version DESC, destroyed, deleted_at WHERE destroyed = 0 AND deleted_at IS NULL): deleted and burnt
// versions are not in it, so paths with no live version cost a listing nothing, and it covers every
// column the listings read, so no table row is read either. Each WHERE below holds the index's two
// terms as they are written there, which is what lets the planner use it.
//
// A step reads that index in order from ?2: within a path the versions run downwards, so the first
// entry of each path is its greatest live version, the one listed, and the path's older live
// versions follow it. They are passed over, and after kListSkipRun of them in a row the step starts
// the statement again past that path, so a path with many live versions costs one search more, not
// a read of each. Paths are compared and ordered as SQLite's BINARY collation of the stored text
// (memcmp on UTF-8), as GROUP BY path ORDER BY path did. The second form holds the walk below ?3: a
// prefix listing walks [prefix + "/", prefix + "0") ('0' being the byte after '/'), which under the
// BINARY order of text holds exactly the paths that begin with prefix + "/".
constexpr std::string_view kLivePathsFromSql =
    "SELECT path, version FROM secrets WHERE vault_id = ?1 AND path >= ?2 AND destroyed = 0 AND "
    "deleted_at IS NULL ORDER BY path, version DESC";
constexpr std::string_view kLivePathsFromBelowSql =
    "SELECT path, version FROM secrets WHERE vault_id = ?1 AND path >= ?2 AND path < ?3 AND destroyed = 0 "
    "AND deleted_at IS NULL ORDER BY path, version DESC";
// The prefix itself, when it is a live path, with its current version.
constexpr std::string_view kListPrefixPathSql =
    "SELECT path, version FROM secrets WHERE vault_id = ? AND path = ? AND destroyed = 0 AND deleted_at IS "
    "NULL ORDER BY version DESC LIMIT 1";
constexpr std::string_view kPeekSql =
    "SELECT version, value_enc, value_nonce FROM secrets WHERE vault_id = ? AND path = ? AND destroyed = 0 "
    "AND deleted_at IS NULL ORDER BY version DESC LIMIT 1";
constexpr std::string_view kVersionsSql =
    "SELECT version, created_at, (deleted_at IS NOT NULL OR destroyed = 1) AS deleted FROM secrets "
    "WHERE vault_id = ? AND path = ? ORDER BY version DESC";
constexpr std::string_view kReadsRemainingSql =
    "SELECT max_reads, read_count FROM secrets WHERE vault_id = ? AND path = ? AND destroyed = 0 AND "
    "deleted_at IS NULL ORDER BY version DESC LIMIT 1";
constexpr std::string_view kDeletePathSql =
    "UPDATE secrets SET deleted_at = CURRENT_TIMESTAMP WHERE vault_id = ? AND path = ? AND destroyed = 0 "
    "AND deleted_at IS NULL";
constexpr std::string_view kDeleteLatestSql =
    "UPDATE secrets SET deleted_at = CURRENT_TIMESTAMP WHERE id = (SELECT id FROM secrets WHERE "
    "vault_id = ? AND path = ? AND destroyed = 0 AND deleted_at IS NULL ORDER BY version DESC LIMIT 1)";
// A rotation's batches, in the order of the (vault_id, path, version) unique index: the first from
// the start of the vault, each later one from just past the last (path, version) of the one before.
// Each version is rewritten by its rowid, which the batch read from the index entry: by its id, every
// version cost one more search, in the id index, whose entries (random UUIDs) lie in no useful order.
constexpr std::string_view kRotationFirstBatchSql =
    "SELECT rowid AS rid, path, version, value_enc, value_nonce FROM secrets WHERE vault_id = ? AND "
    "destroyed = 0 ORDER BY path, version LIMIT ?";
constexpr std::string_view kRotationNextBatchSql =
    "SELECT rowid AS rid, path, version, value_enc, value_nonce FROM secrets WHERE vault_id = ? AND "
    "destroyed = 0 AND (path, version) > (?, ?) ORDER BY path, version LIMIT ?";
constexpr std::string_view kRotationUpdateSql =
    "UPDATE secrets SET value_enc = ?, value_nonce = ? WHERE rowid = ?";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Zeroes the whole allocation of a string (growing it to its capacity moves nothing), then empties it.
void wipe_string(std::string& s) {
  s.resize(s.capacity());
  secure_zero(s.data(), s.size());
  s.clear();
}

// Decrypts one stored version and parses it. The plaintext is a SecureBytes, zeroed when this
// returns whether or not it parsed.
AppResult<json::Value> open_value(const Key& key, const db::Bytes& nonce_bytes, const db::Bytes& ciphertext) {
  auto nonce = crypto::nonce_from_bytes(nonce_bytes);
  if (!nonce) return std::unexpected(AppError::internal(std::string(kCorruptNonce)));
  auto plain = crypto::aes_gcm_decrypt(key, *nonce, ciphertext);
  if (!plain) return std::unexpected(AppError::internal(std::string(kDecryptFailed)));
  std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto value = json::parse(text);
  if (!value) return std::unexpected(AppError::internal(value.error().to_string()));
  return std::move(*value);
}

// Whether the vault's master escrow, opened under `master_key`, holds a key other than `vault_key`.
// Runs on `conn` inside the caller's write transaction, where no rotation can interleave. No vault
// row, a NULL escrow or one that does not open under `master_key` gives false: nothing shows a
// rotation, and such a vault's key cannot be rotated. The opened escrow is zeroed on return.
std::expected<bool, db::DbError> escrow_holds_other_key(db::Connection& conn, std::string_view vault_id,
                                                        const Key& vault_key, const Key& master_key) {
  struct Escrow {
    std::optional<db::Bytes> enc;
    std::optional<db::Bytes> nonce;
  };
  auto st = conn.prepare(kEscrowSql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, vault_id);
  auto row = st->first([](const db::Statement& s) -> std::expected<Escrow, db::DbError> {
    auto enc = s.opt_blob("vault_key_enc_master");
    if (!enc) return std::unexpected(std::move(enc.error()));
    auto nonce = s.opt_blob("vault_key_nonce_master");
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    return Escrow{std::move(*enc), std::move(*nonce)};
  });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || !(*row)->enc || !(*row)->nonce) return false;
  auto nonce = crypto::nonce_from_bytes(*(*row)->nonce);
  if (!nonce) return false;
  auto plain = crypto::aes_gcm_decrypt(master_key, *nonce, *(*row)->enc);
  if (!plain) return false;
  Key current;
  const bool sized = Key::from(plain->span(), current);
  plain->wipe();
  if (!sized) return false;
  return !(current == vault_key);
}

struct StoredVersion {
  std::int64_t version = 0;
  db::Bytes value_enc;
  db::Bytes value_nonce;
};

struct CountedVersion {
  std::string id;
  std::int64_t version = 0;
  db::Bytes value_enc;
  db::Bytes value_nonce;
  std::optional<std::int64_t> max_reads;
  std::int64_t read_count = 0;
};

std::expected<CountedVersion, db::DbError> decode_counted(const db::Statement& s) {
  CountedVersion v;
  auto id = s.text("id");
  if (!id) return std::unexpected(std::move(id.error()));
  v.id = std::move(*id);
  auto version = s.int64("version");
  if (!version) return std::unexpected(std::move(version.error()));
  v.version = *version;
  auto enc = s.blob("value_enc");
  if (!enc) return std::unexpected(std::move(enc.error()));
  v.value_enc = std::move(*enc);
  auto nonce = s.blob("value_nonce");
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  v.value_nonce = std::move(*nonce);
  auto max_reads = s.opt_int64("max_reads");
  if (!max_reads) return std::unexpected(std::move(max_reads.error()));
  v.max_reads = *max_reads;
  auto count = s.int64("read_count");
  if (!count) return std::unexpected(std::move(count.error()));
  v.read_count = *count;
  return v;
}

std::expected<StoredVersion, db::DbError> decode_stored(const db::Statement& s) {
  StoredVersion v;
  auto version = s.int64("version");
  if (!version) return std::unexpected(std::move(version.error()));
  v.version = *version;
  auto enc = s.blob("value_enc");
  if (!enc) return std::unexpected(std::move(enc.error()));
  v.value_enc = std::move(*enc);
  auto nonce = s.blob("value_nonce");
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  v.value_nonce = std::move(*nonce);
  return v;
}

// What one more API read of a version does to its counts.
struct ReadCount {
  std::int64_t read_count = 0;                  // the new read_count
  bool burn = false;                            // the read reaches max_reads
  std::optional<std::int64_t> reads_remaining;  // absent without a limit; 0 when it burns
};

ReadCount count_one_read(std::optional<std::int64_t> max_reads, std::int64_t read_count) {
  ReadCount out;
  // A count at the top of the range (only a damaged row can hold one) stays there rather than wrap.
  out.read_count = read_count < std::numeric_limits<std::int64_t>::max() ? read_count + 1 : read_count;
  if (max_reads) {
    out.burn = out.read_count >= *max_reads;
    out.reads_remaining = out.burn ? 0 : *max_reads - out.read_count;
  }
  return out;
}

// Runs one statement bound with (vault id, path) that changes rows; the count is not examined.
boost::asio::awaitable<AppResult<void>> run_path_update(db::Pool& pool, std::string_view sql,
                                                        std::string_view vault_id, std::string_view path) {
  auto done = co_await pool.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    auto n = st->bind(1, vault_id).bind(2, path).exec();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
  if (!done) co_return std::unexpected(db_error_to_internal(done.error()));
  co_return AppResult<void>{};
}

// Runs `then` (when set) in its own savepoint on `c`; a failure of it is rolled back to that
// savepoint and left to the companion to report. Errors: the savepoint steps' own. The steps run
// from the connection's statement cache: they run inside the write gate on every read and write.
std::expected<void, db::DbError> run_companion(db::Connection& c, const CompanionWrite& then, bool found) {
  if (!then) return {};
  if (auto sp = c.execute_cached("SAVEPOINT quillmere_companion"); !sp) return sp;
  if (!then(c, found)) {
    if (auto rb = c.execute_cached("ROLLBACK TO quillmere_companion"); !rb) return rb;
  }
  return c.execute_cached("RELEASE quillmere_companion");
}

}  // namespace

std::string stored_secret_path(std::string_view path) {
  return users::trim_white_space(path);
}

boost::asio::awaitable<AppResult<std::int64_t>> write_secret(db::Pool& pool, std::string_view vault_id,
                                                             std::string_view path, const json::Value& value,
                                                             std::optional<std::int64_t> max_reads,
                                                             std::string_view created_by,
                                                             const VaultKeySource& open_key,
                                                             const Key& master_key,
                                                             const CompanionWrite& then) {
  const std::string trimmed = stored_secret_path(path);
  if (trimmed.empty()) co_return std::unexpected(AppError::bad_request(std::string(kPathRequired)));
  if (max_reads && *max_reads < 1)
    co_return std::unexpected(AppError::bad_request(std::string(kMaxReadsTooLow)));
  // Serialised before the transaction; only the cheap steps that need the key run inside it.
  std::string text = json::write(value);
  const std::string id = codec::uuid_v4();
  std::optional<AppError> failed;
  // Opening the key, the escrow guard, the number and the insert share one IMMEDIATE transaction
  // behind the write gate: two writes of one path never compute the same number, and a rotation
  // either commits before the key is opened (the version is sealed under the new key) or starts
  // after the insert (it re-encrypts the new version too).
  auto version = co_await pool.write([&](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
    auto key = open_key(c);
    if (!key) return std::unexpected(abandon(failed, std::move(key.error())));
    auto replaced = escrow_holds_other_key(c, vault_id, *key, master_key);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    if (*replaced)
      return std::unexpected(abandon(failed, AppError::bad_request(std::string(kVaultKeyChanged))));
    auto sealed = crypto::crypto_error_to_internal(crypto::aes_gcm_encrypt(*key, as_bytes(text)));
    if (!sealed) return std::unexpected(abandon(failed, std::move(sealed.error())));
    auto next = c.prepare(kNextVersionSql);
    if (!next) return std::unexpected(std::move(next.error()));
    next->bind(1, vault_id).bind(2, trimmed);
    auto number = next->first([](const db::Statement& s) { return s.int64("next"); });
    if (!number) return std::unexpected(std::move(number.error()));
    const std::int64_t n = number->value_or(1);
    auto ins = c.prepare(kInsertSql);
    if (!ins) return std::unexpected(std::move(ins.error()));
    auto changed = ins->bind(1, id)
                       .bind(2, vault_id)
                       .bind(3, trimmed)
                       .bind(4, n)
                       .bind(5, sealed->ciphertext)
                       .bind(6, std::span<const std::uint8_t>(sealed->nonce))
                       .bind(7, max_reads)
                       .bind(8, created_by)
                       .exec();
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (auto companion = run_companion(c, then, true); !companion)
      return std::unexpected(std::move(companion.error()));
    return n;
  });
  wipe_string(text);
  if (failed) co_return std::unexpected(std::move(*failed));
  if (!version) co_return std::unexpected(db_error_to_internal(version.error()));
  co_return *version;
}

namespace {

// The body of a counted read, inside the caller's write transaction on `c`: open the key, select,
// decrypt, count and burn, then `then`. An application error is left in `failed`.
std::expected<std::optional<SecretRead>, db::DbError> count_current_read(db::Connection& c,
                                                                         std::string_view vault_id,
                                                                         std::string_view path,
                                                                         const VaultKeySource& open_key,
                                                                         const CompanionWrite& then,
                                                                         std::optional<AppError>& failed) {
  auto key = open_key(c);
  if (!key) return std::unexpected(abandon(failed, std::move(key.error())));
  auto sel = c.prepare(kSelectCurrentForReadSql);
  if (!sel) return std::unexpected(std::move(sel.error()));
  sel->bind(1, vault_id).bind(2, path);
  auto row = sel->first(decode_counted);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    if (auto companion = run_companion(c, then, false); !companion)
      return std::unexpected(std::move(companion.error()));
    return std::optional<SecretRead>{};
  }
  CountedVersion& v = **row;
  auto value = open_value(*key, v.value_nonce, v.value_enc);
  if (!value) return std::unexpected(abandon(failed, std::move(value.error())));
  const ReadCount count = count_one_read(v.max_reads, v.read_count);
  auto upd = c.prepare(count.burn ? kBurnSql : kCountReadSql);
  if (!upd) return std::unexpected(std::move(upd.error()));
  auto changed = upd->bind(1, count.read_count).bind(2, v.id).exec();
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (auto companion = run_companion(c, then, true); !companion)
    return std::unexpected(std::move(companion.error()));
  return std::optional<SecretRead>(SecretRead{v.version, std::move(*value), count.reads_remaining});
}

// The read's answer from its body's outcome.
AppResult<std::optional<SecretRead>> read_outcome(std::expected<std::optional<SecretRead>, db::DbError> read,
                                                  std::optional<AppError>& failed) {
  if (failed) return std::unexpected(std::move(*failed));
  if (!read) return std::unexpected(db_error_to_internal(read.error()));
  return std::move(*read);
}

}  // namespace

boost::asio::awaitable<AppResult<std::optional<SecretRead>>> read_secret(db::Pool& pool,
                                                                         std::string_view vault_id,
                                                                         std::string_view path,
                                                                         const VaultKeySource& open_key,
                                                                         const CompanionWrite& then) {
  std::optional<AppError> failed;
  // Open the key, select, decrypt, count and burn in one IMMEDIATE transaction: reads of one version
  // are serialised, so a version with a limit of n is handed out at most n times, and no rotation
  // can replace the key between opening it and decrypting. The value leaves this function only
  // after the commit succeeded.
  auto read = co_await pool.write([&](db::Connection& c) {
    return count_current_read(c, vault_id, path, open_key, then, failed);
  });
  co_return read_outcome(std::move(read), failed);
}

std::expected<AppResult<std::optional<SecretRead>>, db::DbError> read_secret_in(
    db::Connection& c, std::string_view vault_id, std::string_view path, const VaultKeySource& open_key,
    const CompanionWrite& then) {
  if (auto sp = c.execute_cached("SAVEPOINT quillmere_read"); !sp) return std::unexpected(std::move(sp.error()));
  std::optional<AppError> failed;
  auto read = count_current_read(c, vault_id, path, open_key, then, failed);
  if (!read) {
    if (auto rb = c.execute_cached("ROLLBACK TO quillmere_read"); !rb)
      return std::unexpected(std::move(rb.error()));
  }
  if (auto rel = c.execute_cached("RELEASE quillmere_read"); !rel) return std::unexpected(std::move(rel.error()));
  return read_outcome(std::move(read), failed);
}

boost::asio::awaitable<AppResult<std::optional<SecretStat>>> stat_secret(db::Pool& pool,
                                                                         std::string_view vault_id,
                                                                         std::string_view path) {
  auto row =
      co_await pool.read([&](db::Connection& c) -> std::expected<std::optional<CountedVersion>, db::DbError> {
        auto sel = c.prepare(kSelectCurrentForReadSql);
        if (!sel) return std::unexpected(std::move(sel.error()));
        sel->bind(1, vault_id).bind(2, path);
        return sel->first(decode_counted);
      });
  if (!row) co_return std::unexpected(db_error_to_internal(row.error()));
  if (!*row) co_return std::optional<SecretStat>{};
  const CountedVersion& v = **row;
  if (v.value_nonce.size() != crypto::kNonceSize)
    co_return std::unexpected(AppError::internal(std::string(kCorruptNonce)));
  // A value's compact text is never empty, so a sound ciphertext is longer than its tag.
  if (v.value_enc.size() <= crypto::kTagSize)
    co_return std::unexpected(AppError::internal(std::string(kDecryptFailed)));
  const ReadCount count = count_one_read(v.max_reads, v.read_count);
  co_return std::optional<SecretStat>(
      SecretStat{v.version, v.value_enc.size() - crypto::kTagSize, count.reads_remaining});
}

boost::asio::awaitable<AppResult<std::vector<storage::SecretPathRow>>> list_live_secret_paths(
    db::Pool& pool, std::string_view vault_id, std::size_t step) {
  co_return co_await list_live_secret_paths_under(pool, vault_id, "", step);
}

boost::asio::awaitable<AppResult<std::vector<storage::SecretPathRow>>> list_live_secret_paths_under(
    db::Pool& pool, std::string_view vault_id, std::string_view prefix, std::size_t step) {
  const std::size_t limit = step == 0 ? 1 : step;
  const std::string past_below = std::string(prefix) + '0';
  std::vector<storage::SecretPathRow> out;
  // Each step starts at the least text above the last path listed (that path followed by a zero
  // byte), so a path is listed once even when writes land between the steps. A step is one read
  // transaction of up to `limit` entries' worth of work: the connection takes the file once a step,
  // not once a path, and lets go of it between steps. Every step lists at least the path it starts
  // at, so the walk always ends.
  std::string from = prefix.empty() ? std::string() : std::string(prefix) + '/';
  bool first = true;
  auto done = co_await pool.read_in_steps([&](db::Connection& c) -> std::expected<bool, db::DbError> {
    auto tx = db::Transaction::begin(c, db::Transaction::Mode::Deferred);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (std::exchange(first, false) && !prefix.empty()) {
      auto st = c.prepare(kListPrefixPathSql);
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind(1, vault_id).bind(2, prefix);
      auto itself = st->first(storage::decode_secret_path_row);
      if (!itself) return std::unexpected(std::move(itself.error()));
      if (*itself) out.push_back(std::move(**itself));
    }
    // The first path a step reads lies above every path listed before, so an entry of the path
    // listed last (out.back()) is one of its older versions. `spent` counts the step's work in
    // entries read, a search counting as kListSearchCost of them.
    std::size_t spent = 0, run = 0;
    bool ended = false;
    {
      auto st = c.prepare(prefix.empty() ? kLivePathsFromSql : kLivePathsFromBelowSql);
      if (!st) return std::unexpected(std::move(st.error()));
      for (bool search = true; spent < limit;) {
        if (std::exchange(search, false)) {
          st->reset();
          st->bind(1, vault_id).bind(2, from);
          if (!prefix.empty()) st->bind(3, past_below);
          spent += kListSearchCost - 1;
        }
        auto more = st->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
          ended = true;
          break;
        }
        ++spent;
        auto row = storage::decode_secret_path_row(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!out.empty() && row->path == out.back().path) {
          if (++run == kListSkipRun) {
            run = 0;
            search = true;  // `from` is past this path already
          }
          continue;
        }
        run = 0;
        from = row->path + '\0';
        out.push_back(std::move(*row));
      }
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return !ended;
  });
  if (!done) co_return std::unexpected(db_error_to_internal(done.error()));
  co_return std::move(out);
}

boost::asio::awaitable<AppResult<std::optional<PeekedSecret>>> peek_secret(db::Pool& pool,
                                                                           std::string_view vault_id,
                                                                           std::string_view path,
                                                                           const VaultKeySource& open_key) {
  std::optional<AppError> failed;
  // One read transaction: the key and the version come from the same snapshot, so a rotation that
  // commits meanwhile is seen by both or by neither.
  auto peeked = co_await pool.read_transaction(
      [&](db::Connection& c) -> std::expected<std::optional<PeekedSecret>, db::DbError> {
        auto key = open_key(c);
        if (!key) return std::unexpected(abandon(failed, std::move(key.error())));
        auto st = c.prepare(kPeekSql);
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, vault_id).bind(2, path);
        auto row = st->first(decode_stored);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::optional<PeekedSecret>{};
        auto value = open_value(*key, (*row)->value_nonce, (*row)->value_enc);
        if (!value) return std::unexpected(abandon(failed, std::move(value.error())));
        return std::optional<PeekedSecret>(PeekedSecret{(*row)->version, std::move(*value)});
      });
  if (failed) co_return std::unexpected(std::move(*failed));
  if (!peeked) co_return std::unexpected(db_error_to_internal(peeked.error()));
  co_return std::move(*peeked);
}

boost::asio::awaitable<AppResult<std::vector<storage::SecretVersionRow>>> list_secret_versions(
    db::Pool& pool, std::string_view vault_id, std::string_view path) {
  auto rows = co_await pool.read(
      [&](db::Connection& c) -> std::expected<std::vector<storage::SecretVersionRow>, db::DbError> {
        auto st = c.prepare(kVersionsSql);
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, vault_id).bind(2, path);
        return st->collect(storage::decode_secret_version_row);
      });
  if (!rows) co_return std::unexpected(db_error_to_internal(rows.error()));
  co_return std::move(*rows);
}

boost::asio::awaitable<AppResult<std::optional<std::int64_t>>> secret_reads_remaining(
    db::Pool& pool, std::string_view vault_id, std::string_view path) {
  struct Counts {
    std::optional<std::int64_t> max_reads;
    std::int64_t read_count = 0;
  };
  auto row = co_await pool.read([&](db::Connection& c) -> std::expected<std::optional<Counts>, db::DbError> {
    auto st = c.prepare(kReadsRemainingSql);
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, vault_id).bind(2, path);
    return st->first([](const db::Statement& s) -> std::expected<Counts, db::DbError> {
      auto max_reads = s.opt_int64("max_reads");
      if (!max_reads) return std::unexpected(std::move(max_reads.error()));
      auto count = s.int64("read_count");
      if (!count) return std::unexpected(std::move(count.error()));
      return Counts{*max_reads, *count};
    });
  });
  if (!row) co_return std::unexpected(db_error_to_internal(row.error()));
  if (!*row || !(*row)->max_reads) co_return std::optional<std::int64_t>{};
  const std::int64_t max_reads = *(*row)->max_reads;
  const std::int64_t count = (*row)->read_count;
  // Compared before subtracting, so stored extremes cannot overflow.
  co_return std::optional<std::int64_t>(count >= max_reads ? 0 : max_reads - count);
}

boost::asio::awaitable<AppResult<void>> delete_secret_path(db::Pool& pool, std::string_view vault_id,
                                                           std::string_view path) {
  co_return co_await run_path_update(pool, kDeletePathSql, vault_id, path);
}

boost::asio::awaitable<AppResult<void>> delete_latest_secret_version(db::Pool& pool,
                                                                     std::string_view vault_id,
                                                                     std::string_view path) {
  co_return co_await run_path_update(pool, kDeleteLatestSql, vault_id, path);
}

AppResult<void> reencrypt_vault_secrets(db::Connection& conn, std::string_view vault_id, const Key& old_key,
                                        const Key& new_key, std::size_t batch_size, std::size_t batch_bytes) {
  struct Row {
    std::int64_t rowid = 0;
    db::Bytes path;  // the stored bytes, bound back as text for the next batch's cursor
    std::int64_t version = 0;
    db::Bytes value_enc;
    db::Bytes value_nonce;
  };
  const auto decode = [](const db::Statement& s) -> std::expected<Row, db::DbError> {
    Row r;
    auto rowid = s.int64("rid");
    if (!rowid) return std::unexpected(std::move(rowid.error()));
    r.rowid = *rowid;
    auto path = s.blob("path");
    if (!path) return std::unexpected(std::move(path.error()));
    r.path = std::move(*path);
    auto version = s.int64("version");
    if (!version) return std::unexpected(std::move(version.error()));
    r.version = *version;
    auto enc = s.blob("value_enc");
    if (!enc) return std::unexpected(std::move(enc.error()));
    r.value_enc = std::move(*enc);
    auto nonce = s.blob("value_nonce");
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    r.value_nonce = std::move(*nonce);
    return r;
  };
  const auto limit = static_cast<std::int64_t>(batch_size == 0 ? 1 : batch_size);
  std::vector<Row> rows;
  for (bool first = true;; first = false) {
    auto st = conn.prepare(first ? kRotationFirstBatchSql : kRotationNextBatchSql);
    if (!st) return std::unexpected(db_error_to_internal(st.error()));
    st->bind(1, vault_id);
    if (first) {
      st->bind(2, limit);
    } else {
      const Row& last = rows.back();
      st->bind(2, std::string_view(reinterpret_cast<const char*>(last.path.data()), last.path.size()))
          .bind(3, last.version)
          .bind(4, limit);
    }
    // The batch ends at its row count, or once its values reach batch_bytes (after its first row, so
    // every batch moves the cursor on): a vault of large values holds no more of them at once than
    // one of small ones.
    std::vector<Row> next;
    std::size_t held = 0;
    bool finished = false;
    while (next.empty() || (next.size() < static_cast<std::size_t>(limit) && held < batch_bytes)) {
      auto more = st->step();
      if (!more) return std::unexpected(db_error_to_internal(more.error()));
      if (!*more) {
        finished = true;
        break;
      }
      auto row = decode(*st);
      if (!row) return std::unexpected(db_error_to_internal(row.error()));
      held += row->value_enc.size();
      next.push_back(std::move(*row));
    }
    st->reset();
    rows = std::move(next);
    for (const Row& row : rows) {
      auto nonce = crypto::nonce_from_bytes(row.value_nonce);
      if (!nonce) return std::unexpected(AppError::internal("corrupt nonce"));
      auto plain = crypto::aes_gcm_decrypt(old_key, *nonce, row.value_enc);
      if (!plain) return std::unexpected(AppError::internal("rotation decrypt failed"));
      auto sealed = crypto::crypto_error_to_internal(crypto::aes_gcm_encrypt(new_key, plain->span()));
      plain->wipe();
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      auto upd = conn.prepare(kRotationUpdateSql);
      if (!upd) return std::unexpected(db_error_to_internal(upd.error()));
      auto changed = upd->bind(1, sealed->ciphertext)
                         .bind(2, std::span<const std::uint8_t>(sealed->nonce))
                         .bind(3, row.rowid)
                         .exec();
      if (!changed) return std::unexpected(db_error_to_internal(changed.error()));
    }
    if (finished) return {};
  }
}

}  // namespace qm::secrets
