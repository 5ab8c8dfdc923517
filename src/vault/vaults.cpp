/*
 * Keeps vault and membership records in SQLite and moves vault keys between their wrapped and open
 * forms. A new vault's key is drawn at random and sealed under the master key as the escrow in the
 * vault's row; granting access opens that escrow and seals the key again for the member through
 * X25519. Revoking deletes the membership row and then hands over to rotate_vault_key, which calls
 * back into open_escrow and wrap_vault_key_for_user. Functions run by the pool return a DbError or
 * a TxFailure, and the coroutine around them turns it into the AppError the caller sees. Log lines
 * are written after the write has succeeded.
 */
#include "vault/vaults.hpp"

#include <utility>

#include "crypto/aes_gcm.hpp"
#include "crypto/errors.hpp"
#include "crypto/x25519.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/uuid.hpp"
#include "platform/core/log.hpp"
#include "platform/sqlite/pool.hpp"
#include "users/names.hpp"
#include "users/users.hpp"
#include "vault/rotation.hpp"
#include "vault/tx_failure.hpp"

namespace qm::vault {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Result of a pool function whose own failures are database errors alone. Steps that can also
// refuse with an AppError use TxFailure instead, so that both kinds leave the transaction
// unchanged.
template <class T>
using DbResult = std::expected<T, db::DbError>;

// The stored member wrap of one (vault, user) row.
struct StoredMemberWrap {
  // The vault key sealed with AES-GCM under the X25519 shared secret; its length is not checked on
  // reading, so damage shows up as a failed decryption.
  Bytes vault_key_enc;
  // Must be crypto::kNonceSize bytes; open_member_wrap checks this before it uses the wrap.
  Bytes vault_key_nonce;
  // The public half of the one-time pair made by wrap_vault_key_for_user, not a long-term key of
  // the user who granted access. The member's private key combined with it gives the shared secret
  // again.
  Bytes granter_public_key;
};

// The two escrow columns of one vault row; absent ones are NULL.
struct StoredEscrow {
  // Both columns are needed to open the escrow, so open_escrow treats one NULL like two. An empty
  // blob is not NULL and fails later, as corrupt or undecryptable.
  std::optional<Bytes> enc;
  std::optional<Bytes> nonce;
};

}  // namespace

// The last two rules never look at is_master: a master is refused there because it has no role,
// and assign_vault_member turns a master user down. A master without a role thus gets true, true,
// false, false for the four rules in the order of the switch, and a Viewer who is not master gets
// true, false, true, false.
bool access_allows(VaultRule rule, bool is_master, std::optional<VaultRole> role) {
  switch (rule) {
    case VaultRule::AnyRoleOrMaster:
      return is_master || role.has_value();
    case VaultRule::AdminOrMaster:
      // Comparing an empty optional with a value gives false, so a caller without a role needs no
      // separate test here.
      return is_master || role == VaultRole::Admin;
    case VaultRule::AnyRole:
      return role.has_value();
    case VaultRule::EditorOrAdmin:
      // Relies on the numeric order of VaultRole: Viewer (0) fails against Editor (1), while
      // Editor (1) and Admin (2) pass. A new role must be given a number that fits this
      // comparison.
      return role.has_value() && *role >= VaultRole::Editor;
  }
  // Reached only for a value that is none of the enumerators; such a rule refuses.
  return false;
}

boost::asio::awaitable<AppResult<std::optional<storage::VaultNameRow>>> get_vault(db::Pool& pool,
                                                                                  std::string_view vault_id) {
  auto row = co_await pool.read([&](db::Connection& c) -> DbResult<std::optional<storage::VaultNameRow>> {
    auto st = c.prepare("SELECT id, name, description, locked, created_by FROM vaults WHERE id = ?");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, vault_id);
    return st->first(storage::decode_vault_name_row);
  });
  // The result has two layers: a failed read ends here as an error, while a vault that does not
  // exist is a success holding an empty optional. Callers have to test both.
  if (!row) co_return std::unexpected(db_error_to_internal(row.error()));
  co_return std::move(*row);
}

boost::asio::awaitable<AppResult<std::vector<storage::VaultSummaryRow>>> list_vaults_for_user(
    db::Pool& pool, std::string_view user_id, bool is_master) {
  auto rows = co_await pool.read([&](db::Connection& c) -> DbResult<std::vector<storage::VaultSummaryRow>> {
    // The master's list comes from the vaults table itself, without the membership join, which
    // would leave out vaults where it has no row; user_id is not used on this path.
    if (is_master) {
      auto st = c.prepare("SELECT id, name, description FROM vaults ORDER BY name");
      if (!st) return std::unexpected(std::move(st.error()));
      return st->collect(storage::decode_vault_summary_row);
    }
    auto st = c.prepare(
        "SELECT v.id, v.name, v.description FROM vaults v JOIN vault_user_keys k ON k.vault_id = v.id "
        "WHERE k.user_id = ? ORDER BY v.name");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, user_id);
    return st->collect(storage::decode_vault_summary_row);
  });
  if (!rows) co_return std::unexpected(db_error_to_internal(rows.error()));
  co_return std::move(*rows);
}

boost::asio::awaitable<AppResult<std::string>> create_vault(db::Pool& pool, const Key& master_key,
                                                            std::string_view name_in,
                                                            std::string_view description_in,
                                                            std::string_view created_by) {
  // Trimming comes before both the empty test and the lookup, so a name of blanks only is refused,
  // and " ops " and "ops" count as the same name. The trimmed form is also what gets stored.
  const std::string name = users::trim_white_space(name_in);
  if (name.empty()) co_return std::unexpected(AppError::bad_request("vault name is required"));
  const std::string description = users::trim_white_space(description_in);

  // This lookup exists to give a clear BadRequest in the usual case. It is a separate pool call
  // from the INSERT, so another request can take the name in between; the INSERT's database error
  // is then the answer.
  auto taken = co_await pool.read([&](db::Connection& c) -> DbResult<bool> {
    auto st = c.prepare("SELECT id FROM vaults WHERE name = ?");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, name);
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    const bool found = *more;
    // A SQLite statement that has returned a row stays active, and holds its read open, until it
    // is reset or finalized. One row is enough here, so the statement is ended without stepping to
    // the end.
    st->reset();
    return found;
  });
  if (!taken) co_return std::unexpected(db_error_to_internal(taken.error()));
  if (*taken) co_return std::unexpected(AppError::bad_request("a vault with that name already exists"));

  // The key leaves this function only as the escrow. No membership row is written, so created_by
  // is a record and gives its user no access; members come in through assign_vault_member.
  Key vault_key;
  codec::random_bytes(vault_key.span());
  auto escrow = crypto::crypto_error_to_internal(crypto::aes_gcm_encrypt(master_key, vault_key.span()));
  if (!escrow) co_return std::unexpected(std::move(escrow.error()));

  std::string id = codec::uuid_v4();
  // An empty optional is bound as NULL, which keeps "no description" from being stored as an empty
  // string.
  std::optional<std::string> stored_description;
  if (!description.empty()) stored_description = description;
  auto inserted = co_await pool.write([&](db::Connection& c) -> DbResult<void> {
    auto st = c.prepare(
        "INSERT INTO vaults (id, name, description, created_by, vault_key_enc_master, "
        "vault_key_nonce_master) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, id)
        .bind(2, name)
        .bind(3, stored_description)
        .bind(4, created_by)
        .bind(5, escrow->ciphertext)
        .bind(6, std::span<const std::uint8_t>(escrow->nonce));
    auto n = st->exec();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
  if (!inserted) co_return std::unexpected(db_error_to_internal(inserted.error()));
  log::emit(log::Level::Info, kLogTarget, "vault created (master-escrowed)",
            {log::text("name", name), log::display("vault_id", id)});
  co_return id;
}

boost::asio::awaitable<AppResult<std::vector<storage::VaultMemberRow>>> list_vault_members(
    db::Pool& pool, std::string_view vault_id) {
  auto rows = co_await pool.read([&](db::Connection& c) -> DbResult<std::vector<storage::VaultMemberRow>> {
    // The inner join supplies the user name, so a membership whose user row is gone would not be
    // listed.
    auto st = c.prepare(
        "SELECT k.user_id, u.username, k.role, k.granted_at FROM vault_user_keys k JOIN users u ON u.id = "
        "k.user_id WHERE k.vault_id = ? ORDER BY u.username");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, vault_id);
    return st->collect(storage::decode_vault_member_row);
  });
  if (!rows) co_return std::unexpected(db_error_to_internal(rows.error()));
  co_return std::move(*rows);
}

// Shared last step of both ways to a vault key: open_member_wrap passes the X25519 shared secret
// as wrapping key, open_escrow the master key. A bad nonce and a failed decryption give the same
// text.
AppResult<Key> unwrap_vault_key(const Key& wrapping_key, std::span<const std::uint8_t> nonce_bytes,
                                std::span<const std::uint8_t> wrapped) {
  auto nonce = crypto::nonce_from_bytes(nonce_bytes);
  if (!nonce) return std::unexpected(AppError::internal("failed to unwrap vault key"));
  auto plain = crypto::aes_gcm_decrypt(wrapping_key, *nonce, wrapped);
  if (!plain) return std::unexpected(AppError::internal("failed to unwrap vault key"));
  Key key;
  // The decryption has already authenticated the bytes, so a wrong length here means that
  // something other than a 32-byte key was sealed.
  if (!Key::from(plain->span(), key)) return std::unexpected(AppError::internal("corrupt vault key"));
  return key;  // `plain` zeroes itself here
}

// The one-time secret is combined with the user's public key, and X25519 gives the same shared
// secret from the user's private key and the one-time public key. That public key is therefore
// stored with the wrap, while the one-time secret is dropped. Wrapping needs nothing private from
// the user, so grants and rotations work while the user is away.
AppResult<MemberWrap> wrap_vault_key_for_user(const Key& vault_key, std::span<const std::uint8_t> public_key,
                                              std::string_view corrupt_key_text) {
  Key peer;
  if (!Key::from(public_key, peer)) return std::unexpected(AppError::internal(std::string(corrupt_key_text)));
  auto pair = crypto::generate_x25519_keypair();
  if (!pair) return std::unexpected(std::move(pair.error()));
  auto shared = crypto::x25519_shared_secret(pair->secret, peer);
  if (!shared) return std::unexpected(std::move(shared.error()));
  // The 32-byte vault key becomes 48 bytes: 32 of ciphertext and the 16-byte GCM tag. Using the
  // shared secret directly as the AES key matches what open_member_wrap does; a change to the
  // derivation must be made in both, and stored wraps would no longer open.
  auto sealed = crypto::crypto_error_to_internal(crypto::aes_gcm_encrypt(*shared, vault_key.span()));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  MemberWrap wrap;
  wrap.vault_key_enc = std::move(sealed->ciphertext);
  wrap.vault_key_nonce.assign(sealed->nonce.begin(), sealed->nonce.end());
  wrap.granter_public_key.assign(pair->public_key.data(), pair->public_key.data() + Key::kSize);
  return wrap;  // the ephemeral secret and the shared secret are Keys and zero themselves
}

// Runs the agreement of wrap_vault_key_for_user from the member's side, on the caller's
// connection, so that inside a transaction the wrap read is the one valid for that transaction.
AppResult<Key> open_member_wrap(db::Connection& c, std::string_view vault_id, std::string_view user_id,
                                const Key& private_key) {
  auto st = c.prepare(
      "SELECT vault_key_enc, vault_key_nonce, granter_public_key FROM vault_user_keys WHERE vault_id = ? "
      "AND "
      "user_id = ?");
  if (!st) return std::unexpected(db_error_to_internal(st.error()));
  st->bind(1, vault_id).bind(2, user_id);
  auto row = st->first([](const db::Statement& s) -> DbResult<StoredMemberWrap> {
    auto enc = s.blob("vault_key_enc");
    if (!enc) return std::unexpected(std::move(enc.error()));
    auto nonce = s.blob("vault_key_nonce");
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    auto granter = s.blob("granter_public_key");
    if (!granter) return std::unexpected(std::move(granter.error()));
    return StoredMemberWrap{std::move(*enc), std::move(*nonce), std::move(*granter)};
  });
  // The outer test catches a failed read or decode, the next one the absence of a membership row.
  if (!row) return std::unexpected(db_error_to_internal(row.error()));
  if (!*row) return std::unexpected(AppError::permission_denied());
  const StoredMemberWrap& wrap = **row;
  Key granter;
  // Both lengths are checked before any cryptography, so damaged columns are told apart from a
  // wrap that belongs to another key: a granter key of 31 bytes is "corrupt vault key material", a
  // wrong private key is "failed to unwrap vault key".
  if (wrap.vault_key_nonce.size() != crypto::kNonceSize || !Key::from(wrap.granter_public_key, granter))
    return std::unexpected(AppError::internal("corrupt vault key material"));
  Key own = private_key;  // working copy, zeroed when released
  auto shared = crypto::x25519_shared_secret(own, granter);
  // The agreement's own error is replaced by the text of a failed decryption, unlike in
  // wrap_vault_key_for_user, which passes it on.
  if (!shared) return std::unexpected(AppError::internal("failed to unwrap vault key"));
  return unwrap_vault_key(*shared, wrap.vault_key_nonce, wrap.vault_key_enc);
}

AppResult<Key> open_escrow(db::Connection& c, std::string_view vault_id, const Key& master_key) {
  auto st = c.prepare("SELECT vault_key_enc_master, vault_key_nonce_master FROM vaults WHERE id = ?");
  if (!st) return std::unexpected(db_error_to_internal(st.error()));
  st->bind(1, vault_id);
  auto row = st->first([](const db::Statement& s) -> DbResult<StoredEscrow> {
    auto enc = s.opt_blob("vault_key_enc_master");
    if (!enc) return std::unexpected(std::move(enc.error()));
    auto nonce = s.opt_blob("vault_key_nonce_master");
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    return StoredEscrow{std::move(*enc), std::move(*nonce)};
  });
  if (!row) return std::unexpected(db_error_to_internal(row.error()));
  if (!*row) return std::unexpected(AppError::not_found());
  const StoredEscrow& escrow = **row;
  // This test must come before the size check and the decryption below, since both dereference the
  // optionals.
  if (!escrow.enc || !escrow.nonce) return std::unexpected(AppError::internal("vault has no master escrow"));
  if (escrow.nonce->size() != crypto::kNonceSize)
    return std::unexpected(AppError::internal("corrupt escrow nonce"));
  return unwrap_vault_key(master_key, *escrow.nonce, *escrow.enc);
}

VaultKeySource member_key_source(std::string vault_id, std::string user_id, const Key& private_key) {
  // The captures are copies, the key included although it arrives by reference, so the source can
  // outlive the arguments. The wrap itself is not captured: each call reads the row again and so
  // finds the one a finished rotation has left.
  return [vault_id = std::move(vault_id), user_id = std::move(user_id), private_key](db::Connection& c) {
    return open_member_wrap(c, vault_id, user_id, private_key);
  };
}

VaultKeySource escrow_key_source(std::string vault_id, const Key& master_key) {
  return [vault_id = std::move(vault_id), master_key](db::Connection& c) {
    return open_escrow(c, vault_id, master_key);
  };
}

namespace {

// Runs one key-opening step on a pooled connection, outside any transaction.
boost::asio::awaitable<AppResult<Key>> open_on_pool(db::Pool& pool, const VaultKeySource& open) {
  // as_tx_result carries the AppError through the pool as a TxFailure and to_app_error takes it
  // out again, so a PermissionDenied from open_member_wrap reaches the caller as PermissionDenied
  // and not as Internal.
  auto key = co_await pool.read([&](db::Connection& c) { return as_tx_result(open(c)); });
  if (!key) co_return std::unexpected(to_app_error(std::move(key.error())));
  co_return *key;
}

}  // namespace

boost::asio::awaitable<AppResult<Key>> unwrap_member_vault_key(db::Pool& pool, std::string_view vault_id,
                                                               std::string_view user_id,
                                                               const Key& private_key) {
  // open_on_pool takes the source by reference. The temporary made here lives until the whole
  // co_await expression has finished, which covers the suspended read.
  co_return co_await open_on_pool(
      pool, member_key_source(std::string(vault_id), std::string(user_id), private_key));
}

boost::asio::awaitable<AppResult<Key>> unwrap_escrow_vault_key(db::Pool& pool, std::string_view vault_id,
                                                               const Key& master_key) {
  co_return co_await open_on_pool(pool, escrow_key_source(std::string(vault_id), master_key));
}

boost::asio::awaitable<AppResult<void>> assign_vault_member(db::Pool& pool, std::string_view vault_id,
                                                            std::string_view username, VaultRole role,
                                                            std::string_view granted_by,
                                                            const Key& master_key) {
  auto user = co_await users::find_user_by_username(pool, username);
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (!*user) co_return std::unexpected(AppError::bad_request("no such user"));
  // Refers into `user`, which stays in the coroutine's frame, so it remains valid across the
  // awaits below.
  const storage::UserRow& target = **user;
  if (target.is_master)
    co_return std::unexpected(AppError::bad_request("the master user cannot be a vault member"));

  const std::string role_text(vault_role_text(role));
  auto current = co_await member_role(pool, vault_id, target.id);
  if (!current) co_return std::unexpected(std::move(current.error()));

  // Tests whether a role is present, not its value: a Viewer, whose number is 0, takes this branch
  // too.
  if (*current) {
    auto updated = co_await pool.write([&](db::Connection& c) -> DbResult<void> {
      // The wrap is the same for every role, so a role change opens no key and leaves the key
      // columns alone.
      auto st = c.prepare("UPDATE vault_user_keys SET role = ? WHERE vault_id = ? AND user_id = ?");
      if (!st) return std::unexpected(std::move(st.error()));
      st->bind(1, role_text).bind(2, vault_id).bind(3, target.id);
      auto n = st->exec();
      if (!n) return std::unexpected(std::move(n.error()));
      return {};
    });
    if (!updated) co_return std::unexpected(db_error_to_internal(updated.error()));
    log::emit(log::Level::Info, kLogTarget, "vault role updated",
              {log::display("vault_id", std::string(vault_id)), log::text("user", target.username),
               log::display("role", role_text)});
    co_return AppResult<void>{};
  }

  // The escrow is opened inside the insert's write transaction, so a rotation (which passes the
  // same write gate) can never slip between reading the key and storing its wrap: a wrap of a
  // replaced key would lock the member out and let it write values no one can decrypt.
  auto inserted = co_await pool.write([&](db::Connection& c) -> std::expected<void, TxFailure> {
    // Uses `c`, the connection of this write transaction. unwrap_escrow_vault_key would read
    // through the pool, outside the transaction, and lose the guarantee described above.
    auto vault_key = open_escrow(c, vault_id, master_key);
    if (!vault_key) return std::unexpected(TxFailure(std::move(vault_key.error())));
    auto wrap = wrap_vault_key_for_user(*vault_key, target.public_key, "corrupt target public key");
    if (!wrap) return std::unexpected(TxFailure(std::move(wrap.error())));
    auto st = c.prepare(
        "INSERT INTO vault_user_keys (vault_id, user_id, vault_key_enc, vault_key_nonce, granter_public_key, "
        "role, granted_by) VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!st) return std::unexpected(TxFailure(std::move(st.error())));
    st->bind(1, vault_id)
        .bind(2, target.id)
        .bind(3, wrap->vault_key_enc)
        .bind(4, wrap->vault_key_nonce)
        .bind(5, wrap->granter_public_key)
        .bind(6, role_text)
        .bind(7, granted_by);
    auto n = st->exec();
    if (!n) return std::unexpected(TxFailure(std::move(n.error())));
    return {};
  });
  if (!inserted) co_return std::unexpected(to_app_error(std::move(inserted.error())));
  log::emit(log::Level::Info, kLogTarget, "vault access assigned",
            {log::display("vault_id", std::string(vault_id)), log::text("user", target.username),
             log::display("role", role_text)});
  co_return AppResult<void>{};
}

// The rotation wraps the new key for the membership rows it finds, so the row has to be gone
// first. With members A, B and C, revoking B deletes B's row, and the rotation then renews the
// wraps of A and C only; a copy of the old key that B still holds does not open the re-encrypted
// secrets.
boost::asio::awaitable<AppResult<void>> revoke_vault_member(db::Pool& pool, std::string_view vault_id,
                                                            std::string_view user_id, const Key& master_key) {
  // The deletion commits on its own before the rotation starts: a rotation that fails (damaged key
  // material of another member, say) must not give the removed member its access back.
  auto deleted = co_await pool.write([&](db::Connection& c) -> DbResult<void> {
    auto st = c.prepare("DELETE FROM vault_user_keys WHERE vault_id = ? AND user_id = ?");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, vault_id).bind(2, user_id);
    // The number of deleted rows is not examined, so the vault key is rotated even when the user
    // had no membership.
    auto n = st->exec();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
  if (!deleted) co_return std::unexpected(db_error_to_internal(deleted.error()));
  auto rotated = co_await rotate_vault_key(pool, vault_id, master_key);
  if (!rotated) co_return rotated;
  log::emit(log::Level::Info, kLogTarget, "vault access revoked + key rotated",
            {log::display("vault_id", std::string(vault_id)), log::text("user_id", std::string(user_id))});
  co_return AppResult<void>{};
}

}  // namespace qm::vault
