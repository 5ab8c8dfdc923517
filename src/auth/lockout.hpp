#pragma once
// The sign-in lock-out: failed sign-ins counted per lock-out key (users::lockout_key of the typed
// name) in AppState::login_attempts, in memory only, keyed by the key's SHA-256 (LockoutTable,
// bounded to kMaxLockoutEntries entries).
//
// Rule: each failure adds one; when the count reaches max_login_attempts the key is locked until
// now + lockout_minutes and the count starts again from 0. While locked (locked_until strictly later
// than now) every attempt is refused before any password work. A success removes the entry.
// A lock end beyond the last representable instant is clamped to it.
//
// The attempts under one key are decided one at a time: a sign-in takes the key's turn
// (sign_in_turn) before sign_in_locked and keeps it until its failure or success has been counted,
// so the rule holds exactly whatever the concurrency. Keys have turns of their own.
//
// The coroutines hold the login_attempts lock only for one lookup or one change; they may be called
// from any request task at once. `key` must stay alive until the awaitable completes.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/core/utc_time.hpp"
#include "state/app_state.hpp"

namespace qm::auth {

// The minutes shown while `attempt` is locked at `now` (whole seconds left / 60 + 1), or nullopt
// when it is not locked (no lock, or a lock that ended at or before now).
std::optional<std::uint64_t> lockout_minutes_left(const LoginAttempt& attempt, UtcTime now);

// Counts one failure at `now` under the rule above.
void count_failed_sign_in(LoginAttempt& attempt, UtcTime now, std::uint32_t max_attempts,
                          std::uint64_t lockout_minutes);

// The table key of a lock-out key: its SHA-256, keyed with a random secret of this process.
LockoutDigest lockout_digest(std::string_view key);

// Waits for the key's turn (see above); the turn lasts as long as the returned guard.
boost::asio::awaitable<SignInTurns::Turn> sign_in_turn(AppState& state, const LockoutDigest& key);

// The minutes to show when the attempt is refused before any password work, or nullopt: go on.
// Refused: the key's lock is in force (its minutes), or the table is full of locks in force and holds
// no entry for the key, so a failure could not be counted (the minutes until the first lock ends).
// Read lock only.
boost::asio::awaitable<std::optional<std::uint64_t>> sign_in_locked(AppState& state,
                                                                    const LockoutDigest& key);

// Counts a failure under the key with the configured limits (write lock only). A table that filled
// with locks since sign_in_locked leaves the failure uncounted.
boost::asio::awaitable<void> record_sign_in_failure(AppState& state, const LockoutDigest& key);

// Removes the key's entry, count and lock together (write lock only).
boost::asio::awaitable<void> clear_sign_in_failures(AppState& state, const LockoutDigest& key);

}  // namespace qm::auth
