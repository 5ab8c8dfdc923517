#pragma once
// A UTC instant with nanosecond precision, limited to 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59.999999999Z.
//
// Held as seconds since 1970-01-01T00:00:00Z (signed 64-bit) plus nanoseconds (0..999'999'999), so that
// expiries far beyond the year 2262 (where std::chrono::system_clock nanoseconds end) are computed exactly.
// Every arithmetic operation is checked: a result outside the range above, or an input whose product
// would overflow, gives std::nullopt instead of a wrapped value. Values are immutable and thread-safe.
#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

class UtcTime {
 public:
  static constexpr std::int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  static constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

  // The Unix epoch, 1970-01-01T00:00:00Z.
  constexpr UtcTime() = default;

  // The instant `seconds` after the epoch plus `nanos`; nullopt when outside the range or nanos >
  // 999'999'999.
  static std::optional<UtcTime> from_unix(std::int64_t seconds, std::uint32_t nanos = 0);

  // A calendar instant; nullopt when any component is out of its range (month 1..12, day valid for the
  // month and year, hour 0..23, minute 0..59, second 0..59, nanos 0..999'999'999, year 1..9999).
  static std::optional<UtcTime> from_civil(int year, unsigned month, unsigned day, unsigned hour = 0,
                                           unsigned minute = 0, unsigned second = 0, std::uint32_t nanos = 0);

  // The current time from the system clock.
  static UtcTime now();

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t nanoseconds() const { return nanos_; }

  // This instant moved by the given amount (negative moves back); nullopt when the result or an
  // intermediate product leaves the range. Any integer type is accepted (u64 counts from the
  // configuration included); values beyond int64 give nullopt.
  std::optional<UtcTime> plus_seconds(std::int64_t seconds) const;
  std::optional<UtcTime> plus_nanoseconds(std::int64_t nanos) const;
  template <std::integral I>
  std::optional<UtcTime> plus_minutes(I minutes) const {
    return plus_scaled(minutes, 60);
  }
  template <std::integral I>
  std::optional<UtcTime> plus_hours(I hours) const {
    return plus_scaled(hours, 3600);
  }
  template <std::integral I>
  std::optional<UtcTime> plus_days(I days) const {
    return plus_scaled(days, 86400);
  }

  // "2026-12-16T06:42:00.123456Z": six fraction digits (truncated), "Z".
  std::string log_form() const;

  // "2026-12-16T06:42:00.123+00:00": the fraction is absent when the nanoseconds are zero, else 3, 6 or
  // 9 digits, the fewest that represent the nanoseconds exactly; the offset is always "+00:00".
  // Stored forms of different instants compare as text in time order.
  std::string stored_form() const;

  // "YYYY-MM-DD HH:MM:SS" (SQLite's CURRENT_TIMESTAMP form), whole seconds.
  std::string sql_form() const;

  // Parses RFC 3339 text: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; 't', 'z' and a space in
  // place of 'T' are accepted; the fraction has 1..9 digits. The offset is applied, so the result is
  // the same instant in UTC. Leap second 60 is refused. nullopt on any deviation or when the instant
  // falls outside the range.
  static std::optional<UtcTime> parse_rfc3339(std::string_view text);

  // Parses SQLite's CURRENT_TIMESTAMP text "YYYY-MM-DD HH:MM:SS" (UTC). nullopt on any deviation.
  static std::optional<UtcTime> parse_sql_timestamp(std::string_view text);

  // Parses either of the two forms above.
  static std::optional<UtcTime> parse(std::string_view text);

  friend constexpr bool operator==(const UtcTime&, const UtcTime&) = default;
  friend constexpr std::strong_ordering operator<=>(const UtcTime&, const UtcTime&) = default;

 private:
  constexpr UtcTime(std::int64_t s, std::uint32_t n) : seconds_(s), nanos_(n) {}

  template <std::integral I>
  std::optional<UtcTime> plus_scaled(I count, std::int64_t unit) const {
    if (!std::in_range<std::int64_t>(count)) return std::nullopt;
    return plus_units(static_cast<std::int64_t>(count), unit);
  }
  std::optional<UtcTime> plus_units(std::int64_t count, std::int64_t unit) const;

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace qm
