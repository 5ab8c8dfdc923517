/*
 * Creates, looks up and removes GUI sessions, and builds the handlers' guards on that lookup.
 * Requests are answered from the in-memory map alone, while the gui_sessions table is only
 * inserted into and deleted from here. Creation writes the row before the map entry; removal takes
 * out the map entry before the row. A drop counter, raised under the sessions write lock and
 * compared there, tells a sign-in under way that sessions were dropped in the meantime.
 */
#include "auth/guards.hpp"

#include <utility>
#include <vector>

#include "crypto/hash.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/uuid.hpp"
#include "platform/core/utc_time.hpp"
#include "platform/sqlite/pool.hpp"
#include "request/request_helpers.hpp"
#include "state/app_state.hpp"
#include "users/users.hpp"

namespace qm::auth {

namespace {

// Visible ASCII and horizontal tab only: anything else in the cookie field means no session.
bool cookie_field_acceptable(std::string_view value) {
  // Bytes from 0x80 up read as 128 to 255 and fail the upper bound, so a single non-ASCII
  // character anywhere rejects the whole field, even when the token itself is well formed.
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

std::expected<void, db::DbError> delete_session_row(db::Connection& c, const std::string& session_hash) {
  auto st = c.prepare("DELETE FROM gui_sessions WHERE session_hash = ?");
  if (!st) return std::unexpected(std::move(st.error()));
  auto n = st->bind(1, session_hash).exec();
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

AuthenticatedUser copy_of(const GuiSession& s) {
  // The copy includes the private key, so the caller can go on using it after the sessions lock is
  // released and the entry is gone.
  return AuthenticatedUser{s.user_id, s.username, s.private_key, s.public_key, s.is_master};
}

}  // namespace

std::optional<std::string> session_hash_from_headers(std::span<const http::Header> headers) {
  const http::Header* first = nullptr;
  for (const auto& h : headers) {
    // Compared byte for byte, so header names must arrive here in lower case.
    if (h.name == "cookie") {
      first = &h;
      break;
    }
  }
  if (first == nullptr || !cookie_field_acceptable(first->value)) return std::nullopt;
  auto token = request::session_token_from_cookie(first->value);
  if (!token) return std::nullopt;
  // The same digest create_gui_session uses as the map key and stores in the row, so the token
  // itself is in neither place.
  return crypto::sha256_hex(*token);
}

boost::asio::awaitable<AppResult<std::optional<std::string>>> create_gui_session(
    AppState& state, const AuthenticatedUser& user, std::optional<std::string> client_ip) {
  std::string token = codec::random_token();
  std::string hash = crypto::sha256_hex(token);
  // A lifetime reaching past the last representable instant ends at that instant.
  auto expires = UtcTime::now().plus_hours(state.config.security.session_ttl_hours);
  if (!expires) expires = UtcTime::from_unix(UtcTime::kMaxSeconds, 999'999'999);
  std::string expires_text = expires->stored_form();
  std::string id = codec::uuid_v4();

  // A drop counted before this read ran after its disable's write, which the insert below then sees.
  std::uint64_t drops_seen = state.session_drops.load();
  // The row goes in only while the user is active, tested in the same statement.
  auto inserted = co_await state.db->write([&](db::Connection& c) -> std::expected<bool, db::DbError> {
    auto st = c.prepare(
        "INSERT INTO gui_sessions (id, user_id, session_hash, expires_at, ip_address) SELECT ?, ?, ?, ?, ? "
        "WHERE EXISTS (SELECT 1 FROM users WHERE id = ? AND active = 1)");
    if (!st) return std::unexpected(std::move(st.error()));
    // The user id is bound twice: position 2 is the value to insert, position 6 the condition of
    // the EXISTS test.
    auto n = st->bind(1, id)
                 .bind(2, user.user_id)
                 .bind(3, hash)
                 .bind(4, expires_text)
                 .bind(5, client_ip)
                 .bind(6, user.user_id)
                 .exec();
    if (!n) return std::unexpected(std::move(n.error()));
    // The SELECT yields one row or none, so a count of 0 means the user is inactive or gone. That
    // is reported as false, not as an error.
    return *n == 1;
  });
  if (!inserted) co_return std::unexpected(db_error_to_internal(inserted.error()));
  if (!*inserted) co_return std::optional<std::string>{};

  // The map entry goes in only when no drop ran since the user was last seen active: a drop that
  // comes later finds the entry and removes it. Otherwise the user is read again (a disable that
  // raced this sign-in shows there) and the insert tried once more.
  for (;;) {
    {
      auto sessions = co_await state.sessions.write();
      if (state.session_drops.load() == drops_seen) {
        // insert_or_assign replaces (and so zeroes, through Key's destructor) an entry under the same hash.
        sessions->insert_or_assign(hash, GuiSession{user.user_id, user.username, user.private_key,
                                                    user.public_key, *expires, user.is_master});
        co_return std::optional<std::string>(std::move(token));
      }
      // Taken while the write lock is still held and before the user is read again, so a drop
      // after this point changes the counter and forces another round. For example, with 4 seen
      // and the counter at 5, 5 is kept and the user read; if the user is active and the counter
      // still 5, the entry goes in.
      drops_seen = state.session_drops.load();
    }
    // The counter is shared by all users, so a drop for somebody else also leads here. The user
    // then reads as active and the loop simply tries again.
    auto row = co_await users::find_user_by_id(*state.db, user.user_id);
    // A failed lookup, a missing user and an inactive one all give up. The row inserted above is
    // deleted in each case, because no map entry will ever go with it.
    if (!row || !*row || !(*row)->active) {
      (void)co_await state.db->write([&](db::Connection& c) { return delete_session_row(c, hash); });
      if (!row) co_return std::unexpected(std::move(row.error()));
      co_return std::optional<std::string>{};
    }
  }
}

boost::asio::awaitable<std::optional<AuthenticatedUser>> current_gui_session(
    AppState& state, std::span<const http::Header> headers) {
  auto hash = session_hash_from_headers(headers);
  if (!hash) co_return std::nullopt;
  const UtcTime now = UtcTime::now();
  auto sessions = co_await state.sessions.read();
  auto it = sessions->find(*hash);
  if (it == sessions->end() || it->second.expires_at <= now) co_return std::nullopt;
  // The copy is made while the read lock is held. The iterator must not be used past that, since a
  // writer could then erase the entry.
  co_return copy_of(it->second);
}

boost::asio::awaitable<void> delete_gui_session(AppState& state, std::string session_hash) {
  {
    // Once this block ends, the cookie no longer finds a session, whatever becomes of the row
    // delete that follows.
    auto sessions = co_await state.sessions.write();
    sessions->erase(session_hash);
  }
  (void)co_await state.db->write([&](db::Connection& c) { return delete_session_row(c, session_hash); });
}

boost::asio::awaitable<void> drop_user_sessions(AppState& state, std::string user_id) {
  {
    auto sessions = co_await state.sessions.write();
    std::erase_if(*sessions, [&](const auto& entry) { return entry.second.user_id == user_id; });
    // Raised even when no entry matched: a sign-in that has its row but no map entry yet leaves
    // nothing to erase, and learns of the drop only from this counter. Raising it under the lock
    // keeps it in step with the removal.
    state.session_drops.fetch_add(1);
  }
  (void)co_await state.db->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto st = c.prepare("DELETE FROM gui_sessions WHERE user_id = ?");
    if (!st) return std::unexpected(std::move(st.error()));
    auto n = st->bind(1, user_id).exec();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
}

boost::asio::awaitable<std::expected<AuthenticatedUser, GuardRefusal>> require_master_user(
    AppState& state, std::span<const http::Header> headers) {
  auto user = co_await current_gui_session(state, headers);
  // A default GuardRefusal has the kind SignIn and an empty user name.
  if (!user) co_return std::unexpected(GuardRefusal{});
  if (!user->is_master)
    co_return std::unexpected(GuardRefusal{GuardRefusal::Kind::MasterOnly, user->username});
  co_return std::move(*user);
}

boost::asio::awaitable<std::expected<AuthenticatedUser, GuardRefusal>> require_gui_session(
    AppState& state, std::span<const http::Header> headers) {
  auto user = co_await current_gui_session(state, headers);
  if (!user) co_return std::unexpected(GuardRefusal{});
  co_return std::move(*user);
}

boost::asio::awaitable<AppResult<Key>> require_master_key(AppState& state) {
  auto key = co_await get_master_key(state);
  // An absent key becomes an error value here, so handlers can pass it on like any other AppError.
  if (!key) co_return std::unexpected(AppError::sealed());
  co_return std::move(*key);
}

boost::asio::awaitable<AppResult<VaultAccess>> vault_access(AppState& state, const AuthenticatedUser& user,
                                                            std::string_view vault_id) {
  auto role = co_await vault::member_role(*state.db, vault_id, user.user_id);
  if (!role) co_return std::unexpected(std::move(role.error()));
  // A user who is not a member still gets a value, with role empty; only a failed query is an
  // error. Success alone therefore grants nothing, and callers must look at both fields.
  co_return VaultAccess{user.is_master, *role};
}

}  // namespace qm::auth
