#pragma once
// The one shared state of a running instance: configuration, database pool, and the four pieces
// of state that live only in memory, each behind its own fair asynchronous read-write lock.
//
// Lock discipline: hold one of the four locks for one copy, test, insertion, removal or update —
// never across a database call and never while taking another of them.
#include <boost/asio/awaitable.hpp>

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

// Failed sign-ins under one lock-out key.
struct LoginAttempt {
  std::uint32_t failed_count = 0;
  std::optional<UtcTime> locked_until;
};

struct AppState {
  Config config;
  std::shared_ptr<db::Pool> db;
  RwLocked<std::optional<Key>> master_key;
  RwLocked<std::vector<SecureBytes>> pending_shares;
  RwLocked<SessionMap> sessions;
  RwLocked<std::unordered_map<std::string, LoginAttempt>> login_attempts;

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
