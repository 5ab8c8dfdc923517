/*
 * Counts failed sign-ins per digest and turns the end of a lock into the minutes to show. The two
 * plain functions hold the arithmetic and touch only their arguments, while the coroutines run
 * them under a read or write lock on state.login_attempts. One digest from lockout_digest serves a
 * whole sign-in: first the turn, then the lock check, then a recorded failure or a cleared entry.
 */
#include "auth/lockout.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "crypto/hash.hpp"
#include "platform/codec/random.hpp"

namespace qm::auth {

std::optional<std::uint64_t> lockout_minutes_left(const LoginAttempt& attempt, UtcTime now) {
  if (!attempt.locked_until || !(*attempt.locked_until > now)) return std::nullopt;
  const UtcTime until = *attempt.locked_until;
  // Takes off one second when the nanoseconds borrow: from 10.2 s to 70.1 s is 60 - 1 = 59, shown
  // as 59 / 60 + 1 = 1 minute. The check above keeps the result from going negative before the
  // unsigned cast.
  std::int64_t whole_seconds = until.unix_seconds() - now.unix_seconds();
  if (until.nanoseconds() < now.nanoseconds()) --whole_seconds;
  return static_cast<std::uint64_t>(whole_seconds) / 60 + 1;
}

void count_failed_sign_in(LoginAttempt& attempt, UtcTime now, std::uint32_t max_attempts,
                          std::uint64_t lockout_minutes) {
  // Stops at the top of the range, because wrapping to 0 would drop the count below the limit
  // again.
  if (attempt.failed_count < UINT32_MAX) ++attempt.failed_count;
  if (attempt.failed_count >= max_attempts) {
    auto until = now.plus_minutes(lockout_minutes);
    attempt.locked_until = until ? *until : *UtcTime::from_unix(UtcTime::kMaxSeconds, 999'999'999);
    attempt.failed_count = 0;
  }
}

namespace {

// A secret of this process that every digest is keyed with, so that nobody can pick names whose
// digests fall into one bucket of the table's index.
const std::string& digest_salt() {
  // Set once, even when first calls race, and then fixed, so equal keys give equal digests until
  // the process ends.
  static const std::string salt = [] {
    std::array<std::uint8_t, 32> bytes;
    codec::random_bytes(bytes);
    return std::string(bytes.begin(), bytes.end());
  }();
  return salt;
}

}  // namespace

LockoutDigest lockout_digest(std::string_view key) {
  std::string keyed = digest_salt();
  keyed += key;
  return crypto::sha256(keyed);
}

boost::asio::awaitable<SignInTurns::Turn> sign_in_turn(AppState& state, const LockoutDigest& key) {
  co_return co_await state.sign_in_turns.wait(key);
}

boost::asio::awaitable<std::optional<std::uint64_t>> sign_in_locked(AppState& state,
                                                                    const LockoutDigest& key) {
  const UtcTime now = UtcTime::now();
  auto attempts = co_await state.login_attempts.read();
  if (const LoginAttempt* entry = attempts->find(key)) co_return lockout_minutes_left(*entry, now);
  if (attempts->has_room(key, now)) co_return std::nullopt;
  co_return lockout_minutes_left(LoginAttempt{0, attempts->earliest_lock_end()}, now);
}

boost::asio::awaitable<void> record_sign_in_failure(AppState& state, const LockoutDigest& key) {
  const auto& security = state.config.security;
  const UtcTime now = UtcTime::now();
  auto attempts = co_await state.login_attempts.write();
  (void)attempts->update(key, now, [&](LoginAttempt& attempt) {
    count_failed_sign_in(attempt, now, security.max_login_attempts, security.lockout_minutes);
  });
}

boost::asio::awaitable<void> clear_sign_in_failures(AppState& state, const LockoutDigest& key) {
  auto attempts = co_await state.login_attempts.write();
  attempts->erase(key);
}

}  // namespace qm::auth
