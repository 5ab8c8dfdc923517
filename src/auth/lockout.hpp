#pragma once
// The sign-in lock-out: failed sign-ins counted per lock-out key (users::lockout_key of the typed
// name) in AppState::login_attempts, in memory only.
//
// Rule: each failure adds one; when the count reaches max_login_attempts the key is locked until
// now + lockout_minutes and the count starts again from 0. While locked (locked_until strictly later
// than now) every attempt is refused before any password work. A success removes the entry.
// A lock end beyond the last representable instant is clamped to it.
//
// The coroutines hold the login_attempts lock only for one lookup or one change; they may be called
// from any request task at once. `key` must stay alive until the awaitable completes.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/utc_time.hpp"
#include "state/app_state.hpp"

namespace qm::auth {

// The minutes shown while `attempt` is locked at `now` (whole seconds left / 60 + 1), or nullopt
// when it is not locked (no lock, or a lock that ended at or before now).
std::optional<std::uint64_t> lockout_minutes_left(const LoginAttempt& attempt, UtcTime now);

// Counts one failure at `now` under the rule above.
void count_failed_sign_in(LoginAttempt& attempt, UtcTime now, std::uint32_t max_attempts,
                          std::uint64_t lockout_minutes);

// lockout_minutes_left of the key's entry at the current time (read lock only); nullopt: go on.
boost::asio::awaitable<std::optional<std::uint64_t>> sign_in_locked(AppState& state, const std::string& key);

// Counts a failure under the key with the configured limits (write lock only).
boost::asio::awaitable<void> record_sign_in_failure(AppState& state, const std::string& key);

// Removes the key's entry, count and lock together (write lock only).
boost::asio::awaitable<void> clear_sign_in_failures(AppState& state, const std::string& key);

}  // namespace qm::auth
