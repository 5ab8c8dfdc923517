#pragma once
// The one shared state of a running instance: configuration, database pool, and the four pieces
// of state that live only in memory, each behind its own fair asynchronous read-write lock.
//
// Lock discipline: hold one of the four locks for one copy, test, insertion, removal or update —
// never across a database call and never while taking another of them. A sign-in turn
// (sign_in_turns) is the exception by design: it is held across one whole sign-in, database calls and
// derivations included, and is taken before any of the four locks.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "platform/core/async_rwlock.hpp"
#include "platform/core/secure.hpp"
#include "platform/core/utc_time.hpp"
#include "state/lockout_table.hpp"

namespace qm::db {
class Pool;
}

namespace qm {

// A signed-in GUI user's in-memory record. The private key zeroes itself when released.
struct GuiSession {
  std::string user_id;
  std::string username;
  Key private_key;
  Key public_key;
  UtcTime expires_at;
  bool is_master = false;
};

// session_hash (sha256 hex of the token text) -> session.
using SessionMap = std::unordered_map<std::string, GuiSession>;

struct AppState {
  Config config;
  std::shared_ptr<db::Pool> db;
  RwLocked<std::optional<Key>> master_key;
  RwLocked<std::vector<SecureBytes>> pending_shares;
  RwLocked<SessionMap> sessions;
  // How many times sessions were dropped for a user (drop_user_sessions): raised only under the
  // sessions write lock, so a session insert made under that lock can tell whether a drop ran since
  // it last checked its user.
  std::atomic<std::uint64_t> session_drops{0};
  RwLocked<LockoutTable> login_attempts;
  SignInTurns sign_in_turns;

  AppState(std::shared_ptr<db::Pool> pool, Config cfg);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

// A new state: sealed (no key), no pending shares, no sessions, no failed sign-ins.
std::shared_ptr<AppState> new_app_state(std::shared_ptr<db::Pool> pool, Config config);

// A copy of the master key taken under the read lock, or absent while sealed.
boost::asio::awaitable<std::optional<Key>> get_master_key(AppState& state);

// Whether the master key is absent.
boost::asio::awaitable<bool> is_sealed(AppState& state);

}  // namespace qm
