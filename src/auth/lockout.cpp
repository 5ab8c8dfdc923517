#include "auth/lockout.hpp"

namespace qm::auth {

std::optional<std::uint64_t> lockout_minutes_left(const LoginAttempt& attempt, UtcTime now) {
  if (!attempt.locked_until || !(*attempt.locked_until > now)) return std::nullopt;
  const UtcTime until = *attempt.locked_until;
  std::int64_t whole_seconds = until.unix_seconds() - now.unix_seconds();
  if (until.nanoseconds() < now.nanoseconds()) --whole_seconds;
  return static_cast<std::uint64_t>(whole_seconds) / 60 + 1;
}

void count_failed_sign_in(LoginAttempt& attempt, UtcTime now, std::uint32_t max_attempts,
                          std::uint64_t lockout_minutes) {
  if (attempt.failed_count < UINT32_MAX) ++attempt.failed_count;
  if (attempt.failed_count >= max_attempts) {
    auto until = now.plus_minutes(lockout_minutes);
    attempt.locked_until = until ? *until : *UtcTime::from_unix(UtcTime::kMaxSeconds, 999'999'999);
    attempt.failed_count = 0;
  }
}

boost::asio::awaitable<std::optional<std::uint64_t>> sign_in_locked(AppState& state, const std::string& key) {
  const UtcTime now = UtcTime::now();
  auto attempts = co_await state.login_attempts.read();
  auto it = attempts->find(key);
  if (it == attempts->end()) co_return std::nullopt;
  co_return lockout_minutes_left(it->second, now);
}

boost::asio::awaitable<void> record_sign_in_failure(AppState& state, const std::string& key) {
  const auto& security = state.config.security;
  auto attempts = co_await state.login_attempts.write();
  count_failed_sign_in((*attempts)[key], UtcTime::now(), security.max_login_attempts,
                       security.lockout_minutes);
}

boost::asio::awaitable<void> clear_sign_in_failures(AppState& state, const std::string& key) {
  auto attempts = co_await state.login_attempts.write();
  attempts->erase(key);
}

}  // namespace qm::auth
