#include "vault/rotation.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/aes_gcm.hpp"
#include "crypto/errors.hpp"
#include "platform/codec/random.hpp"
#include "platform/core/log.hpp"
#include "platform/sqlite/pool.hpp"
#include "secrets/secrets.hpp"
#include "tokens/tokens.hpp"
#include "vault/tx_failure.hpp"
#include "vault/vaults.hpp"

namespace qm::vault {

namespace {

using Bytes = std::vector<std::uint8_t>;

struct MemberKey {
  std::string user_id;
  Bytes public_key;
};

std::expected<void, TxFailure> exec_update(db::Statement& st) {
  auto n = st.exec();
  if (!n) return std::unexpected(TxFailure(std::move(n.error())));
  return {};
}

// Pass 2: the master escrow.
std::expected<void, TxFailure> rewrite_escrow(db::Connection& c, std::string_view vault_id,
                                              const Key& master_key, const Key& new_key) {
  auto sealed = crypto::crypto_error_to_internal(crypto::aes_gcm_encrypt(master_key, new_key.span()));
  if (!sealed) return std::unexpected(TxFailure(std::move(sealed.error())));
  auto st = c.prepare("UPDATE vaults SET vault_key_enc_master = ?, vault_key_nonce_master = ? WHERE id = ?");
  if (!st) return std::unexpected(TxFailure(std::move(st.error())));
  st->bind(1, sealed->ciphertext).bind(2, std::span<const std::uint8_t>(sealed->nonce)).bind(3, vault_id);
  return exec_update(*st);
}

// Pass 3: every member's wrap, disabled members included.
std::expected<void, TxFailure> rewrap_members(db::Connection& c, std::string_view vault_id,
                                              const Key& new_key) {
  std::vector<MemberKey> members;
  {
    auto st = c.prepare(
        "SELECT k.user_id, u.public_key FROM vault_user_keys k JOIN users u ON u.id = k.user_id WHERE "
        "k.vault_id = ?");
    if (!st) return std::unexpected(TxFailure(std::move(st.error())));
    st->bind(1, vault_id);
    auto all = st->collect([](const db::Statement& s) -> std::expected<MemberKey, db::DbError> {
      auto id = s.text("user_id");
      if (!id) return std::unexpected(std::move(id.error()));
      auto key = s.blob("public_key");
      if (!key) return std::unexpected(std::move(key.error()));
      return MemberKey{std::move(*id), std::move(*key)};
    });
    if (!all) return std::unexpected(TxFailure(std::move(all.error())));
    members = std::move(*all);
  }
  for (const MemberKey& member : members) {
    auto wrap = wrap_vault_key_for_user(new_key, member.public_key, "corrupt member public key");
    if (!wrap) return std::unexpected(TxFailure(std::move(wrap.error())));
    auto st = c.prepare(
        "UPDATE vault_user_keys SET vault_key_enc = ?, vault_key_nonce = ?, granter_public_key = ?, "
        "key_version = key_version + 1 WHERE vault_id = ? AND user_id = ?");
    if (!st) return std::unexpected(TxFailure(std::move(st.error())));
    st->bind(1, wrap->vault_key_enc)
        .bind(2, wrap->vault_key_nonce)
        .bind(3, wrap->granter_public_key)
        .bind(4, vault_id)
        .bind(5, member.user_id);
    if (auto done = exec_update(*st); !done) return done;
  }
  return {};
}

// While a rotation runs, its connection's page cache holds up to 48 MiB (49152 KiB, in SQLite's
// negative form of both settings, which counts pages and their headers together), and SQLite spills
// none of the changed pages to the file before they exceed that. On a rollback-journal file the first
// spill takes the file's EXCLUSIVE lock until the COMMIT, and so keeps every reader out for the rest
// of the rotation; with the default cache (2000 KiB, 483 pages of 4 KiB) that came after about 1,500
// rewritten versions of 1 kB, so readers of every other vault waited out almost the whole rotation.
// Now about 35,000 such versions fit before the first spill, and their readers wait for the COMMIT
// only; a larger rotation still spills, later, and reads fewer pages again from the file, since the
// versions are visited in path order and not in the order their rows are stored. The peak stays
// under the rotation's memory bound of 64 MiB with the batches' own (kRotationBatchBytes) beside it.
// Both are set before the rotation's first change and set back after it on every path: the spill
// threshold to 1 (spill at the cache size), the cache to SQLite's default, which is what this
// server's connections run with (it never sets another).
constexpr std::string_view kRotationCacheSql = "PRAGMA cache_size = -49152; PRAGMA cache_spill = -49152";
constexpr std::string_view kDefaultCacheSql = "PRAGMA cache_size = -2000; PRAGMA cache_spill = 1";

// The whole rotation, on `c` inside the caller's open write transaction.
std::expected<void, TxFailure> rotate_in_transaction(db::Connection& c, std::string_view vault_id,
                                                     const Key& master_key) {
  auto old_key = open_escrow(c, vault_id, master_key);
  if (!old_key) return std::unexpected(TxFailure(std::move(old_key.error())));
  Key new_key;
  codec::random_bytes(new_key.span());
  if (auto r = secrets::reencrypt_vault_secrets(c, vault_id, *old_key, new_key); !r)
    return std::unexpected(TxFailure(std::move(r.error())));
  if (auto r = rewrite_escrow(c, vault_id, master_key, new_key); !r) return r;
  if (auto r = rewrap_members(c, vault_id, new_key); !r) return r;
  if (auto r = tokens::rewrap_vault_tokens(c, master_key, vault_id, new_key); !r)
    return std::unexpected(TxFailure(std::move(r.error())));
  return {};
}

// rotate_in_transaction with the rotation's page cache on `c`, set back on every path.
std::expected<void, TxFailure> rotate_with_larger_cache(db::Connection& c, std::string_view vault_id,
                                                        const Key& master_key) {
  if (auto set = c.execute_script(kRotationCacheSql); !set)
    return std::unexpected(TxFailure(std::move(set.error())));
  auto rotated = rotate_in_transaction(c, vault_id, master_key);
  auto reset = c.execute_script(kDefaultCacheSql);
  // SQLite's page cache keeps the hash table of its largest size for the connection's life, and
  // every read transaction after another connection's commit empties the cache by scanning that
  // table. The rotation's cache leaves a table of 16,384 slots that every later short read on this
  // connection would scan; a new connection starts small.
  c.retire();
  if (!rotated) return rotated;
  if (!reset) return std::unexpected(TxFailure(std::move(reset.error())));
  return {};
}

}  // namespace

AppResult<SecureBytes> rotation_decrypt(const Key& key, std::span<const std::uint8_t> nonce_bytes,
                                        std::span<const std::uint8_t> ciphertext) {
  auto nonce = crypto::nonce_from_bytes(nonce_bytes);
  if (!nonce) return std::unexpected(AppError::internal("corrupt nonce"));
  auto plain = crypto::aes_gcm_decrypt(key, *nonce, ciphertext);
  if (!plain) return std::unexpected(AppError::internal("rotation decrypt failed"));
  return std::move(*plain);
}

boost::asio::awaitable<AppResult<void>> rotate_vault_key(db::Pool& pool, std::string_view vault_id,
                                                         const Key& master_key) {
  auto done = co_await pool.write([&](db::Connection& c) -> std::expected<void, TxFailure> {
    return rotate_with_larger_cache(c, vault_id, master_key);
  });
  if (!done) co_return std::unexpected(to_app_error(std::move(done.error())));
  log::emit(log::Level::Info, kLogTarget, "vault key rotated",
            {log::text("vault_id", std::string(vault_id))});
  co_return AppResult<void>{};
}

}  // namespace qm::vault
