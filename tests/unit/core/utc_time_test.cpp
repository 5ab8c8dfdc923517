/*
 * Pins down the time type at its edges: the years 1 to 9999, nanosecond steps, the text forms it
 * writes and the texts it reads. Times are made from Unix seconds or civil fields, moved by
 * checked arithmetic and compared mostly through stored_form, which shows all nine digits when
 * needed. Whatever falls outside the range comes back empty instead of wrapped or clamped.
 */
#include "platform/core/utc_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using qm::UtcTime;

namespace {
// Dereferences without a check, so pass only seconds and nanoseconds known to be in range.
UtcTime at(std::int64_t s, std::uint32_t n = 0) {
  return *UtcTime::from_unix(s, n);
}
}  // namespace

TEST(UtcTime, RangeEndsAreExactAndNothingOutsideExists) {
  EXPECT_EQ(at(UtcTime::kMaxSeconds, 999'999'999).stored_form(), "9999-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(at(UtcTime::kMinSeconds).stored_form(), "0001-01-01T00:00:00+00:00");
  EXPECT_FALSE(UtcTime::from_unix(UtcTime::kMaxSeconds + 1));
  EXPECT_FALSE(UtcTime::from_unix(UtcTime::kMinSeconds - 1));
  EXPECT_FALSE(UtcTime::from_unix(0, 1'000'000'000));
  EXPECT_FALSE(UtcTime::from_civil(10000, 1, 1));
  EXPECT_FALSE(UtcTime::from_civil(2023, 2, 29));
  EXPECT_TRUE(UtcTime::from_civil(2024, 2, 29));
  // A signed 64-bit count of nanoseconds since 1970 ends on 2262-04-11, so this date shows that
  // the type is not bound by one.
  EXPECT_EQ(UtcTime::from_civil(2262, 4, 12, 0, 0, 0)->sql_form(), "2262-04-12 00:00:00");
}

TEST(UtcTime, CheckedArithmeticNeverOverflows) {
  const UtcTime last = at(UtcTime::kMaxSeconds, 999'999'999);
  EXPECT_FALSE(last.plus_nanoseconds(1));
  EXPECT_FALSE(last.plus_seconds(1));
  EXPECT_EQ(last.plus_seconds(-1)->stored_form(), "9999-12-31T23:59:58.999999999+00:00");
  EXPECT_FALSE(at(UtcTime::kMinSeconds).plus_nanoseconds(-1));

  const UtcTime t = at(1'781'000'000, 5);
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(t.plus_seconds(i64max));
  EXPECT_FALSE(t.plus_seconds(i64min));
  EXPECT_FALSE(t.plus_hours(i64max));
  // Turned into a signed number, u64max would be -1 and give a valid time one hour earlier; it
  // must be refused instead. For the other large amounts, the multiplication into seconds would
  // already overflow.
  EXPECT_FALSE(t.plus_hours(u64max));
  EXPECT_FALSE(t.plus_minutes(i64min));
  EXPECT_FALSE(t.plus_days(u64max / 2));
  EXPECT_TRUE(t.plus_nanoseconds(i64min));  // about 292 years back
  EXPECT_TRUE(t.plus_nanoseconds(i64max));  // about 292 years

  // Far beyond 2262: exact.
  EXPECT_EQ(at(0).plus_hours(std::uint64_t{8})->stored_form(), "1970-01-01T08:00:00+00:00");
  // 9999-12-31 is day 2'932'896 after 1970-01-01, so one day more leaves the range.
  EXPECT_EQ(at(0).plus_days(2'932'896)->stored_form(), "9999-12-31T00:00:00+00:00");
  EXPECT_FALSE(at(0).plus_days(2'932'897));
  EXPECT_EQ(at(0).plus_minutes(-1)->stored_form(), "1969-12-31T23:59:00+00:00");
  // The nanoseconds carry into the seconds here, and the next line borrows: 10 s less 1 ns is 9 s
  // and 999'999'999 ns.
  EXPECT_EQ(at(10, 999'999'999).plus_nanoseconds(1)->stored_form(), "1970-01-01T00:00:11+00:00");
  EXPECT_EQ(at(10, 0).plus_nanoseconds(-1)->stored_form(), "1970-01-01T00:00:09.999999999+00:00");
}

TEST(UtcTime, FormsAndFractionDigits) {
  struct Case {
    std::uint32_t nanos;
    const char* stored;
    const char* log;
  };
  // The stored form takes 0, 3, 6 or 9 fraction digits, the fewest that lose nothing: 100'000'000
  // gives .100, while 123'456'700 needs all nine. The log form has six digits and cuts off the
  // rest, so 1 ns shows as .000000.
  const Case cases[] = {
      {0, "2026-12-16T06:42:00+00:00", "2026-12-16T06:42:00.000000Z"},
      {123'000'000, "2026-12-16T06:42:00.123+00:00", "2026-12-16T06:42:00.123000Z"},
      {100'000'000, "2026-12-16T06:42:00.100+00:00", "2026-12-16T06:42:00.100000Z"},
      {123'456'000, "2026-12-16T06:42:00.123456+00:00", "2026-12-16T06:42:00.123456Z"},
      {123'456'700, "2026-12-16T06:42:00.123456700+00:00", "2026-12-16T06:42:00.123456Z"},
      {1, "2026-12-16T06:42:00.000000001+00:00", "2026-12-16T06:42:00.000000Z"},
      {1000, "2026-12-16T06:42:00.000001+00:00", "2026-12-16T06:42:00.000001Z"},
  };
  const UtcTime base = *UtcTime::from_civil(2026, 12, 16, 6, 42, 0);
  for (const auto& c : cases) {
    const UtcTime t = *base.plus_nanoseconds(c.nanos);
    EXPECT_EQ(t.stored_form(), c.stored);
    EXPECT_EQ(t.log_form(), c.log);
    EXPECT_EQ(UtcTime::parse(c.stored), t) << c.stored;
  }
  EXPECT_EQ(at(-1).stored_form(), "1969-12-31T23:59:59+00:00");
  // Holds because '+' sorts before '.' in ASCII: a whole second comes before the same second with
  // a fraction.
  EXPECT_LT(at(5).stored_form(), at(5, 1'000'000).stored_form());  // text order is time order
}

TEST(UtcTime, Parsing) {
  struct Case {
    const char* text;
    const char* stored;  // nullptr: refused
  };
  // The offset is subtracted to reach UTC: 09:15:02+02:30 becomes 06:45:02, and 23:15:02-01:00
  // moves into the next day. The range applies to the result, so a last-second time with -00:01 is
  // refused. With a 'T' the offset is required; the form with a space has none and is read as UTC.
  const Case cases[] = {
      {"2026-03-01T09:15:02.123456700+00:00", "2026-03-01T09:15:02.123456700+00:00"},
      {"2026-03-01T09:15:02Z", "2026-03-01T09:15:02+00:00"},
      {"2026-03-01t09:15:02.5z", "2026-03-01T09:15:02.500+00:00"},
      {"2026-03-01T09:15:02+02:30", "2026-03-01T06:45:02+00:00"},
      {"2026-03-01T23:15:02-01:00", "2026-03-02T00:15:02+00:00"},
      {"2026-03-01 09:15:02", "2026-03-01T09:15:02+00:00"},  // CURRENT_TIMESTAMP
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
      {"9999-12-31T23:59:59-00:01", nullptr},  // beyond the range in UTC
      {"0001-01-01T00:00:00+00:01", nullptr},
      {"0000-12-31T23:00:00Z", nullptr},
      {"2026-02-29T00:00:00Z", nullptr},
      {"2026-03-01T24:00:00Z", nullptr},
      {"2026-03-01T09:15:60Z", nullptr},
      {"2026-03-01T09:15:02", nullptr},  // no offset
      {"2026-03-01T09:15:02.Z", nullptr},
      {"2026-03-01T09:15:02.1234567891Z", nullptr},
      {"2026-03-01T09:15:02+0200", nullptr},
      {"2026-3-01T09:15:02Z", nullptr},
      {"2026-03-01T09:15:02Z ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto t = UtcTime::parse(c.text);
    if (c.stored) {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(t->stored_form(), c.stored) << c.text;
    } else {
      EXPECT_FALSE(t) << c.text;
    }
  }
  EXPECT_FALSE(UtcTime::parse_sql_timestamp("2026-03-01T09:15:02"));
  EXPECT_FALSE(UtcTime::parse_sql_timestamp("2026-03-01 09:15:02Z"));
}

TEST(UtcTime, NowIsWithinRangeAndOrdered) {
  const UtcTime a = UtcTime::now();
  const UtcTime b = UtcTime::now();
  // Two reads may give the same clock value, so equality is allowed.
  EXPECT_LE(a, b);
  EXPECT_GT(a, *UtcTime::from_civil(2020, 1, 1));
}
