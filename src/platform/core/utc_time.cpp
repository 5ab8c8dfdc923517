/*
 * Converts between calendar dates and seconds since 1970, and shifts, prints and parses instants
 * on that basis. Text goes through a Reader cursor into six components, which days_from_civil
 * turns into seconds; printing runs the other way through civil_from_seconds. Parsed and shifted
 * instants pass from_unix or from_civil, which enforce the supported range. The private
 * constructor checks nothing, so its callers must hand it normalised values.
 */
#include "platform/core/utc_time.hpp"

#include <fmt/format.h>

#include <chrono>

namespace qm {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (valid for the whole supported range).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day is the last day of its year: January and
  // February belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year; (153 * months + 2) / 5 gives the days before each month.
  // 1970-01-01 becomes y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

constexpr Civil civil_from_seconds(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 need a floor: -1 gives day 0, rest -1,
  // corrected to day -1, rest 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. The last term matters on the final
  // day of an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return {y,
          m,
          d,
          static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem % 3600 / 60),
          static_cast<unsigned>(rem % 60)};
}

// Ties the range constants to the calendar arithmetic at compile time: changing one without the
// other stops the build.
static_assert(days_from_civil(1, 1, 1) * 86400 == UtcTime::kMinSeconds);
static_assert(days_from_civil(9999, 12, 31) * 86400 + 86399 == UtcTime::kMaxSeconds);

constexpr bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1..12, since it indexes the table; callers test the month first and rely on
// short-circuit evaluation.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::string date_time(std::int64_t secs, char sep) {
  const Civil c = civil_from_seconds(secs);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day, sep, c.hour, c.minute,
                     c.second);
}

// A small cursor over ASCII digits and separators.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

  // Reads exactly `n` digits. On failure neither the position nor `out` changes.
  bool digits(std::size_t n, unsigned& out) {
    if (s.size() - i < n) return false;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool at_end() const { return i == s.size(); }
  char peek() const { return i < s.size() ? s[i] : '\0'; }
};

// Reads "YYYY-MM-DD<sep>HH:MM:SS" where sep is one of `seps`; fills the components.
bool read_date_time(Reader& r, std::string_view seps, unsigned& y, unsigned& mo, unsigned& d, unsigned& h,
                    unsigned& mi, unsigned& s) {
  // The components are all set only when this function returns true; after a failure some may
  // still be uninitialised, so callers must not read them.
  if (!r.digits(4, y) || !r.lit('-') || !r.digits(2, mo) || !r.lit('-') || !r.digits(2, d)) return false;
  if (r.at_end() || seps.find(r.peek()) == std::string_view::npos) return false;
  ++r.i;
  return r.digits(2, h) && r.lit(':') && r.digits(2, mi) && r.lit(':') && r.digits(2, s);
}

}  // namespace

std::optional<UtcTime> UtcTime::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos >= kNanosPerSecond) return std::nullopt;
  return UtcTime(seconds, nanos);
}

std::optional<UtcTime> UtcTime::from_civil(int year, unsigned month, unsigned day, unsigned hour,
                                           unsigned minute, unsigned second, std::uint32_t nanos) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 59 || nanos >= kNanosPerSecond)
    return std::nullopt;
  const std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return UtcTime(secs, nanos);
}

UtcTime UtcTime::now() {
  // Split the clock's count into seconds and sub-second part in its own period: no nanosecond
  // conversion of the whole count, so no overflow whatever the clock's range.
  using Clock = std::chrono::system_clock;
  const auto since = Clock::now().time_since_epoch();
  // Floor, not truncation, keeps the sub-second part within 0..999'999'999 even for a clock set
  // before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  auto t = from_unix(secs.count(), static_cast<std::uint32_t>(sub.count()));
  // A clock outside the supported range yields the epoch.
  return t ? *t : UtcTime();
}

std::optional<UtcTime> UtcTime::plus_seconds(std::int64_t seconds) const {
  // |seconds_| < 2^38, so the sum cannot overflow unless `seconds` itself is near the int64 limits.
  if (seconds > kMaxSeconds - kMinSeconds || seconds < kMinSeconds - kMaxSeconds) return std::nullopt;
  return from_unix(seconds_ + seconds, nanos_);
}

std::optional<UtcTime> UtcTime::plus_nanoseconds(std::int64_t nanos) const {
  std::int64_t secs = nanos / kNanosPerSecond;
  // The sum lies between -999'999'999 and 1'999'999'998, so one carry or borrow is enough. Moving
  // a whole second by -1 ns gives rem = -1, which becomes 999'999'999 with secs = -1.
  std::int64_t rem = nanos % kNanosPerSecond + nanos_;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  } else if (rem >= kNanosPerSecond) {
    rem -= kNanosPerSecond;
    ++secs;
  }
  auto t = UtcTime(seconds_, static_cast<std::uint32_t>(rem)).plus_seconds(secs);
  return t;
}

std::optional<UtcTime> UtcTime::plus_units(std::int64_t count, std::int64_t unit) const {
  constexpr std::int64_t kSpan = kMaxSeconds - kMinSeconds;
  // Bounding the count first keeps the product within the span, so it cannot overflow. For days
  // (unit 86400) the largest count is 3652058. `unit` must be positive.
  if (count > kSpan / unit || count < -(kSpan / unit)) return std::nullopt;
  return plus_seconds(count * unit);
}

std::string UtcTime::log_form() const {
  return fmt::format("{}.{:06}Z", date_time(seconds_, 'T'), nanos_ / 1000);
}

std::string UtcTime::stored_form() const {
  std::string out = date_time(seconds_, 'T');
  // The coarsest exact precision is tried first: 120'000'000 ns prints .120, 1000 ns prints
  // .000001, and 1500 ns needs .000001500.
  if (nanos_ == 0) {
  } else if (nanos_ % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos_ / 1'000'000);
  } else if (nanos_ % 1000 == 0) {
    out += fmt::format(".{:06}", nanos_ / 1000);
  } else {
    out += fmt::format(".{:09}", nanos_);
  }
  // Text order relies on "+" sorting before both "." and the digits: a whole second comes before
  // its fractions, and .123+00:00 before .123456+00:00.
  out += "+00:00";
  return out;
}

std::string UtcTime::sql_form() const {
  return date_time(seconds_, ' ');
}

std::optional<UtcTime> UtcTime::parse_rfc3339(std::string_view text) {
  Reader r{text};
  unsigned y, mo, d, h, mi, s;
  if (!read_date_time(r, "Tt ", y, mo, d, h, mi, s)) return std::nullopt;
  std::uint32_t nanos = 0;
  if (r.lit('.')) {
    std::size_t n = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      // A tenth digit is refused rather than rounded, which also keeps the value within 32 bits.
      if (n == 9) return std::nullopt;
      nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
      ++n;
      ++r.i;
    }
    if (n == 0) return std::nullopt;
    // Scales the digits read to nanoseconds: ".5" gives 5 with n = 1, then eight multiplications
    // make 500'000'000.
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (r.lit('Z') || r.lit('z')) {
  } else if (r.peek() == '+' || r.peek() == '-') {
    const bool neg = r.peek() == '-';
    ++r.i;
    unsigned oh, om;
    if (!r.digits(2, oh) || !r.lit(':') || !r.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (neg ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (!r.at_end()) return std::nullopt;
  // Validate the local date and time first (it may lie one day outside the range before the offset).
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 59)
    return std::nullopt;
  const std::int64_t local = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  // Local time is ahead of UTC for a positive offset, hence the subtraction: 01:00 at +02:00 is
  // 23:00Z the day before. from_unix checks the range again, so 0001-01-01T00:00:00+01:00 is
  // refused.
  return from_unix(local - offset, nanos);
}

std::optional<UtcTime> UtcTime::parse_sql_timestamp(std::string_view text) {
  Reader r{text};
  unsigned y, mo, d, h, mi, s;
  if (!read_date_time(r, " ", y, mo, d, h, mi, s) || !r.at_end()) return std::nullopt;
  return from_civil(static_cast<int>(y), mo, d, h, mi, s);
}

std::optional<UtcTime> UtcTime::parse(std::string_view text) {
  // The order does not affect the result: this form must end after the seconds, while RFC 3339
  // text must go on with an offset or "Z".
  if (auto t = parse_sql_timestamp(text)) return t;
  return parse_rfc3339(text);
}

}  // namespace qm
