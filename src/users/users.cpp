/*
 * Creates accounts, signs users in and changes passwords over the users table, keeping each
 * private key wrapped under a key derived from the password. Creation validates the fields, builds
 * a NewKeyMaterial and inserts it; a sign-in or password change reads the row, then verifies the
 * password before unwrapping the secret with that row's salt. Key derivation runs on the CPU pool
 * between the database callbacks, not inside them, so a slow derivation does not hold up a
 * transaction. The callbacks return DbError, which becomes an Internal AppError before it leaves
 * the public functions.
 */
#include "users/users.hpp"

#include <array>
#include <utility>

#include "crypto/aes_gcm.hpp"
#include "crypto/errors.hpp"
#include "crypto/kdf.hpp"
#include "crypto/x25519.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/uuid.hpp"
#include "platform/core/cpu_pool.hpp"
#include "platform/core/log.hpp"
#include "platform/sqlite/pool.hpp"
#include "users/names.hpp"

namespace qm::users {

namespace {

// Both single-user selects go through decode_user_row, so their column lists must stay the same: a
// column added to one belongs in the other too.
constexpr std::string_view kSelectUserByName =
    "SELECT id, username, password_hash, salt, public_key, private_key_enc, private_key_nonce, is_master, "
    "active "
    "FROM users WHERE username = ?";
constexpr std::string_view kSelectUserById =
    "SELECT id, username, password_hash, salt, public_key, private_key_enc, private_key_nonce, is_master, "
    "active "
    "FROM users WHERE id = ?";
// The active column is not listed, so a new row takes the table's default for it. The order of the
// columns fixes the bind positions in insert_user.
constexpr std::string_view kInsertUser =
    "INSERT INTO users (id, username, password_hash, salt, public_key, private_key_enc, private_key_nonce, "
    "is_master) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kCountUsers = "SELECT COUNT(*) AS n FROM users";

constexpr std::size_t kSaltSize = 32;

// Everything a new users row holds besides id, name and master flag.
struct NewKeyMaterial {
  // Feeds both the password hash and the user key, so a new salt is only usable together with a
  // new hash and a newly wrapped private key.
  db::Bytes salt;
  db::Bytes password_hash;
  db::Bytes public_key;
  db::Bytes private_key_enc;
  db::Bytes private_key_nonce;
};

db::Bytes fresh_salt() {
  db::Bytes salt(kSaltSize);
  codec::random_bytes(salt);
  return salt;
}

db::Bytes to_bytes(std::span<const std::uint8_t> s) {
  return db::Bytes(s.begin(), s.end());
}

// Salt, password hash and a new X25519 pair whose secret is wrapped under the user key. The user
// key and the secret are zeroed when they leave scope (Key's destructor).
AppResult<NewKeyMaterial> make_key_material(std::string_view password) {
  NewKeyMaterial m;
  m.salt = fresh_salt();
  auto hash = crypto::kdf_error_to_internal(crypto::derive_password_hash(password, m.salt));
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto user_key = crypto::kdf_error_to_internal(crypto::derive_user_key(password, m.salt));
  if (!user_key) return std::unexpected(std::move(user_key.error()));
  auto pair = crypto::generate_x25519_keypair();
  if (!pair) return std::unexpected(std::move(pair.error()));
  // The secret is wrapped under the user key and not under the password hash, because the hash is
  // stored in the same row and would put the key beside its ciphertext.
  auto wrapped = crypto::crypto_error_to_internal(crypto::aes_gcm_encrypt(*user_key, pair->secret.span()));
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  m.password_hash = to_bytes(hash->span());
  m.public_key = to_bytes(pair->public_key.span());
  m.private_key_enc = std::move(wrapped->ciphertext);
  // Stored with the ciphertext because decryption needs the very nonce used here.
  m.private_key_nonce = to_bytes(wrapped->nonce);
  return m;
}

// Runs a select with one placeholder bound to value. A missing row is a successful result holding
// nullopt; an error means the database failed, and callers keep the two apart.
std::expected<std::optional<storage::UserRow>, db::DbError> select_user(db::Connection& c,
                                                                        std::string_view sql,
                                                                        std::string_view value) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, value);
  return st->first(storage::decode_user_row);
}

std::expected<std::int64_t, db::DbError> count_rows(db::Connection& c) {
  auto st = c.prepare(kCountUsers);
  if (!st) return std::unexpected(std::move(st.error()));
  auto n = st->first([](const db::Statement& s) { return s.int64("n"); });
  if (!n) return std::unexpected(std::move(n.error()));
  // COUNT(*) without GROUP BY yields one row even for an empty table, so the 0 is only a fallback
  // for a missing row.
  return n->value_or(0);
}

std::expected<void, db::DbError> insert_user(db::Connection& c, const std::string& id,
                                             const std::string& name, const NewKeyMaterial& m,
                                             bool is_master) {
  auto st = c.prepare(kInsertUser);
  if (!st) return std::unexpected(std::move(st.error()));
  // Hash and salt are bound in the order of kInsertUser, hash first, which is not the order of the
  // struct's fields. Both are byte blobs, so a swap would be stored without complaint and break
  // later sign-ins.
  auto n = st->bind(1, id)
               .bind(2, name)
               .bind(3, m.password_hash)
               .bind(4, m.salt)
               .bind(5, m.public_key)
               .bind(6, m.private_key_enc)
               .bind(7, m.private_key_nonce)
               .bind(8, is_master)
               .exec();
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

// The trimmed name, or the refusal of an empty name or a short password, in that order.
AppResult<std::string> validate_fields(std::string_view username, std::string_view password) {
  std::string name = trim_white_space(username);
  if (name.empty()) return std::unexpected(AppError::bad_request(std::string(kUsernameRequired)));
  // size() counts bytes: four "é" at two bytes each make 8 and pass, while seven ASCII letters are
  // refused. The password is not trimmed, so spaces count too.
  if (password.size() < kMinPasswordBytes)
    return std::unexpected(AppError::bad_request(std::string(kPasswordTooShort)));
  return name;
}

// The checks of account creation that come before any key derivation, in their order.
boost::asio::awaitable<AppResult<std::string>> validate_new_user(db::Pool& pool, std::string_view username,
                                                                 std::string_view password) {
  auto name = validate_fields(username, password);
  if (!name) co_return std::unexpected(std::move(name.error()));
  // This lookup gives a taken name its own message and spares the derivations. It reserves
  // nothing: a name inserted by another request after this point only shows up as a failed insert.
  auto existing = co_await find_user_by_username(pool, *name);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  if (*existing) co_return std::unexpected(AppError::bad_request(std::string(kUsernameTaken)));
  co_return std::move(*name);
}

// The account's private key, unwrapped with the user key derived from `password` (the bytes zero
// themselves when released).
AppResult<SecureBytes> unwrap_private_key(const storage::UserRow& row, std::string_view password) {
  auto user_key = crypto::kdf_error_to_internal(crypto::derive_user_key(password, row.salt));
  if (!user_key) return std::unexpected(std::move(user_key.error()));
  auto nonce = crypto::nonce_from_bytes(row.private_key_nonce);
  if (!nonce) return std::unexpected(AppError::internal("corrupt private-key nonce"));
  // GCM authenticates what it decrypts, so a wrong key or an altered ciphertext ends in an error
  // here and not in a garbage private key.
  return crypto::private_key_decrypt_failed(crypto::aes_gcm_decrypt(*user_key, *nonce, row.private_key_enc));
}

// The password check of a sign-in and, when it passes, the account's key pair opened with the
// user key: the derivations of authenticate_user, run on the CPU pool.
AppResult<std::optional<AuthenticatedUser>> open_account(const storage::UserRow& row,
                                                         std::string_view password) {
  // A wrong password must be caught here, where it gives an empty result. Past this point the
  // password is known to match, so a failed unwrap means damaged stored data and is reported as an
  // error.
  if (!crypto::verify_password_hash(password, row.salt, row.password_hash))
    return std::optional<AuthenticatedUser>{};

  auto plain = unwrap_private_key(row, password);
  if (!plain) return std::unexpected(std::move(plain.error()));

  AuthenticatedUser user;
  if (!Key::from(plain->span(), user.private_key))
    return std::unexpected(AppError::internal("corrupt private key"));
  // user.private_key now holds the secret, so the clear copy is erased at once and does not wait
  // for the end of the function.
  plain->wipe();
  if (!Key::from(row.public_key, user.public_key))
    return std::unexpected(AppError::internal("corrupt public key"));
  user.user_id = row.id;
  user.username = row.username;
  user.is_master = row.is_master;
  return std::optional<AuthenticatedUser>(std::move(user));
}

// The checks and derivations of a password change, run on the CPU pool: the current password
// verified, the new one's length, then a fresh salt and hash and the private key rewrapped under the
// new user key (public_key left empty: the pair stays the same).
AppResult<NewKeyMaterial> rewrap_private_key(const storage::UserRow& row, std::string_view current,
                                             std::string_view new_password) {
  // Checked before the new password's length, so a wrong current password with a 3-byte new one
  // gives kCurrentPasswordIncorrect, not kNewPasswordTooShort.
  if (!crypto::verify_password_hash(current, row.salt, row.password_hash))
    return std::unexpected(AppError::bad_request(std::string(kCurrentPasswordIncorrect)));
  if (new_password.size() < kMinPasswordBytes)
    return std::unexpected(AppError::bad_request(std::string(kNewPasswordTooShort)));

  auto plain = unwrap_private_key(row, current);
  if (!plain) return std::unexpected(std::move(plain.error()));

  NewKeyMaterial m;
  // The new salt goes into m and leaves row.salt alone, since the old wrapping could only be
  // opened with the old salt.
  m.salt = fresh_salt();
  auto hash = crypto::kdf_error_to_internal(crypto::derive_password_hash(new_password, m.salt));
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto new_key = crypto::kdf_error_to_internal(crypto::derive_user_key(new_password, m.salt));
  if (!new_key) return std::unexpected(std::move(new_key.error()));
  auto wrapped = crypto::crypto_error_to_internal(crypto::aes_gcm_encrypt(*new_key, plain->span()));
  // Wiped before the result is tested, so that a failed encryption erases the clear secret as
  // early as a successful one.
  plain->wipe();
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  m.password_hash = to_bytes(hash->span());
  m.private_key_enc = std::move(wrapped->ciphertext);
  m.private_key_nonce = to_bytes(wrapped->nonce);
  return m;
}

void log_created(const std::string& name, bool is_master) {
  log::info(kLogTarget, "user created",
            {log::text("username", name), log::display("is_master", is_master ? "true" : "false")});
}

}  // namespace

boost::asio::awaitable<AppResult<std::string>> create_user(db::Pool& pool, std::string_view username,
                                                           std::string_view password, bool is_master) {
  auto name = co_await validate_new_user(pool, username, password);
  if (!name) co_return std::unexpected(std::move(name.error()));
  // The lambda captures by reference, and this works because the coroutine stays suspended here
  // until the pool is done. The password is only a view, so its text must outlive the whole call.
  auto material = co_await rt::cpu_bound([&] { return make_key_material(password); });
  if (!material) co_return std::unexpected(std::move(material.error()));
  // Generated here and not by the database, so the id can be returned without reading the row
  // back.
  std::string id = codec::uuid_v4();
  auto inserted = co_await pool.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    return insert_user(c, id, *name, *material, is_master);
  });
  if (!inserted) co_return std::unexpected(db_error_to_internal(inserted.error()));
  log_created(*name, is_master);
  co_return id;
}

boost::asio::awaitable<AppResult<std::optional<std::string>>> create_first_master(db::Pool& pool,
                                                                                  std::string_view username,
                                                                                  std::string_view password) {
  // No lookup of the name: while `users` is empty it cannot be taken, and once it is not, the
  // transaction below finds a user and set-up is closed whatever the name.
  auto name = validate_fields(username, password);
  if (!name) co_return std::unexpected(std::move(name.error()));
  // Derived before the transaction opens, so other writers do not wait behind the write gate for
  // it. The price is that the work is thrown away when a user already exists.
  auto material = co_await rt::cpu_bound([&] { return make_key_material(password); });
  if (!material) co_return std::unexpected(std::move(material.error()));
  std::string id = codec::uuid_v4();
  // The emptiness test and the insert share one IMMEDIATE transaction behind the write gate, so of
  // two set-ups arriving together exactly one creates the master account.
  auto created = co_await pool.write([&](db::Connection& c) -> std::expected<bool, db::DbError> {
    auto n = count_rows(c);
    if (!n) return std::unexpected(std::move(n.error()));
    // A closed set-up is an expected outcome, not a database error: false becomes nullopt below,
    // while a DbError becomes Internal.
    if (*n > 0) return false;
    auto done = insert_user(c, id, *name, *material, true);
    if (!done) return std::unexpected(std::move(done.error()));
    return true;
  });
  if (!created) co_return std::unexpected(db_error_to_internal(created.error()));
  if (!*created) co_return std::optional<std::string>{};
  log_created(*name, true);
  co_return std::optional<std::string>(std::move(id));
}

boost::asio::awaitable<AppResult<std::optional<storage::UserRow>>> find_user_by_username(
    db::Pool& pool, std::string_view username) {
  auto row =
      co_await pool.read([&](db::Connection& c) { return select_user(c, kSelectUserByName, username); });
  if (!row) co_return std::unexpected(db_error_to_internal(row.error()));
  co_return std::move(*row);
}

boost::asio::awaitable<AppResult<std::optional<storage::UserRow>>> find_user_by_id(db::Pool& pool,
                                                                                   std::string_view user_id) {
  auto row = co_await pool.read([&](db::Connection& c) { return select_user(c, kSelectUserById, user_id); });
  if (!row) co_return std::unexpected(db_error_to_internal(row.error()));
  co_return std::move(*row);
}

boost::asio::awaitable<AppResult<std::vector<storage::UserSummary>>> list_users(db::Pool& pool) {
  auto rows = co_await pool.read(
      [&](db::Connection& c) -> std::expected<std::vector<storage::UserSummary>, db::DbError> {
        // Leaves out the hash, salt and key columns, so a listing does not carry key material
        // around.
        auto st = c.prepare("SELECT id, username, is_master, active FROM users ORDER BY username");
        if (!st) return std::unexpected(std::move(st.error()));
        return st->collect(storage::decode_user_summary);
      });
  if (!rows) co_return std::unexpected(db_error_to_internal(rows.error()));
  co_return std::move(*rows);
}

boost::asio::awaitable<AppResult<std::int64_t>> count_users(db::Pool& pool) {
  // The number may be out of date once it is returned. A decision that depends on it has to count
  // inside its own write transaction, as create_first_master does.
  auto n = co_await pool.read([&](db::Connection& c) { return count_rows(c); });
  if (!n) co_return std::unexpected(db_error_to_internal(n.error()));
  co_return *n;
}

boost::asio::awaitable<AppResult<void>> set_user_active(db::Pool& pool, std::string_view user_id,
                                                        bool active) {
  auto done = co_await pool.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto st = c.prepare("UPDATE users SET active = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    if (!st) return std::unexpected(std::move(st.error()));
    // Only a failed statement is looked at, not the number of rows changed, so an unknown id also
    // reaches the log line below.
    auto n = st->bind(1, active).bind(2, user_id).exec();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
  if (!done) co_return std::unexpected(db_error_to_internal(done.error()));
  log::info(kLogTarget, "user active state changed",
            {log::text("user_id", std::string(user_id)), log::display("active", active ? "true" : "false")});
  co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<std::optional<AuthenticatedUser>>> authenticate_user(
    db::Pool& pool, std::string_view username, std::string_view password) {
  auto found = co_await find_user_by_username(pool, username);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::optional<AuthenticatedUser>{};
  // Refers into found, which lives in the coroutine frame and so stays valid while the CPU pool
  // reads the row.
  const storage::UserRow& row = **found;
  if (!row.active) co_return std::optional<AuthenticatedUser>{};
  co_return co_await rt::cpu_bound([&] { return open_account(row, password); });
}

boost::asio::awaitable<AppResult<void>> change_password(db::Pool& pool, std::string_view user_id,
                                                        std::string_view current,
                                                        std::string_view new_password) {
  auto found = co_await find_user_by_id(pool, user_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(AppError::not_found());
  const storage::UserRow& row = **found;
  auto material = co_await rt::cpu_bound([&] { return rewrap_private_key(row, current, new_password); });
  if (!material) co_return std::unexpected(std::move(material.error()));
  const NewKeyMaterial& m = *material;

  auto done = co_await pool.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    // One statement replaces all four values, so a row cannot end up with a new salt beside an old
    // hash or wrapped key, which no password would open. public_key is left out because the pair
    // is unchanged. Salt comes before hash here, the reverse of kInsertUser, and the binds follow
    // that.
    auto st = c.prepare(
        "UPDATE users SET salt = ?, password_hash = ?, private_key_enc = ?, private_key_nonce = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    if (!st) return std::unexpected(std::move(st.error()));
    auto n = st->bind(1, m.salt)
                 .bind(2, m.password_hash)
                 .bind(3, m.private_key_enc)
                 .bind(4, m.private_key_nonce)
                 .bind(5, user_id)
                 .exec();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
  if (!done) co_return std::unexpected(db_error_to_internal(done.error()));
  log::info(kLogTarget, "user password changed", {log::text("user_id", std::string(user_id))});
  co_return AppResult<void>{};
}

}  // namespace qm::users
