/*
 * Tests the date and time helpers: reading and showing date-range texts, checking a chosen range
 * against a given today, taking the local calendar date of an instant, writing and reading
 * timestamps, and reading provider ids. Refusals are compared by their exact user sentence through
 * app_error_message, and range refusals are all of kind InvalidInput.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "models/dates.hpp"
#include "models/values.hpp"

using namespace qm;
using namespace std::chrono;

namespace {
// Builds a CalendarDate from plain numbers. sys_days accepts the result, so tests can add hours
// and minutes to it.
CalendarDate d(int y, unsigned m, unsigned dd) { return CalendarDate{year{y}, month{m}, day{dd}}; }
}  // namespace

TEST(DateRangeParse, FixedRangesAndDisplayRoundTrip) {
  struct Case {
    const char* text;
    DateRange::Tag tag;
  };
  // Each of the four fixed range texts parses to its tag and displays back as the same text.
  for (const auto& c : {Case{"today", DateRange::Tag::Today}, Case{"yesterday", DateRange::Tag::Yesterday},
                        Case{"7d", DateRange::Tag::Last7Days}, Case{"30d", DateRange::Tag::Last30Days}}) {
    auto r = date_range_parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->tag, c.tag);
    EXPECT_EQ(date_range_display(*r), c.text);
  }
  auto custom = date_range_parse("custom:2024-01-01:2024-01-31");
  ASSERT_TRUE(custom);
  EXPECT_EQ(*custom, DateRange::custom(d(2024, 1, 1), d(2024, 1, 31)));
  EXPECT_EQ(date_range_display(*custom), "custom:2024-01-01:2024-01-31");
  // A range whose start and end fall on the same day is accepted.
  auto one_day = date_range_parse("custom:2024-01-01:2024-01-01");
  ASSERT_TRUE(one_day);
}

TEST(DateRangeParse, RefusalsCarryTheExactSentence) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Matching is exact, with no case folding or trimming, and only the lowercase "custom:" prefix
  // opens a custom range, so "custom" alone is an unknown range. After the prefix, text without
  // two date parts gets the format sentence. A date that is not a real calendar day, is empty or
  // has extra text gets the could-not-read sentence. A start after the end is refused, naming both
  // dates.
  const Case cases[] = {
      {"Today", "Unknown date range 'Today'."},
      {" today", "Unknown date range ' today'."},
      {"7d ", "Unknown date range '7d '."},
      {"7D", "Unknown date range '7D'."},
      {"custom", "Unknown date range 'custom'."},
      {"Custom:2024-01-01:2024-01-02", "Unknown date range 'Custom:2024-01-01:2024-01-02'."},
      {"custom2024-01-01:2024-01-02", "Unknown date range 'custom2024-01-01:2024-01-02'."},
      {"", "Unknown date range ''."},
      {"custom:", "Custom date range 'custom:' must be in the format 'custom:YYYY-MM-DD:YYYY-MM-DD'."},
      {"custom:2024-01-31", "Custom date range 'custom:2024-01-31' must be in the format 'custom:YYYY-MM-DD:YYYY-MM-DD'."},
      {"custom:2024-02-30:2024-03-01", "That date could not be read. Choose the dates again."},
      {"custom:2023-02-29:2023-03-01", "That date could not be read. Choose the dates again."},
      {"custom:2024-13-01:2024-12-01", "That date could not be read. Choose the dates again."},
      {"custom:2024-01-01:", "That date could not be read. Choose the dates again."},
      {"custom:2024-01-01:2024-01-31:x", "That date could not be read. Choose the dates again."},
      {"custom:2024-03-01:2024-02-01", "The start date 2024-03-01 cannot be after the end date 2024-02-01."},
  };
  for (const auto& c : cases) {
    auto r = date_range_parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput) << c.text;
    EXPECT_EQ(app_error_message(r.error()), c.message) << c.text;
  }
}

TEST(ValidateDateRange, ChecksAgainstTodayInOrder) {
  // Today is passed in rather than read from the clock, so the future checks give fixed results.
  const auto today = d(2024, 6, 10);
  EXPECT_TRUE(validate_date_range(d(2024, 6, 1), d(2024, 6, 10), today));
  struct Case {
    CalendarDate start, end;
    const char* message;
  };
  // Checks run in this order: end in the future, then start in the future, then start after end.
  // The second case has both dates in the future but names only the end, and the third has a
  // future start after the end and names the start.
  const Case cases[] = {
      {d(2024, 6, 1), d(2024, 6, 11), "The end date 2024-06-11 is in the future. Pick a date on or before 2024-06-10."},
      {d(2024, 6, 11), d(2024, 6, 12), "The end date 2024-06-12 is in the future. Pick a date on or before 2024-06-10."},
      {d(2024, 6, 11), d(2024, 6, 10), "The start date 2024-06-11 is in the future. Pick a date on or before 2024-06-10."},
      {d(2024, 6, 5), d(2024, 6, 4), "The start date 2024-06-05 cannot be after the end date 2024-06-04."},
  };
  for (const auto& c : cases) {
    auto r = validate_date_range(c.start, c.end, today);
    ASSERT_FALSE(r);
    EXPECT_EQ(app_error_message(r.error()), c.message);
  }
}

TEST(LocalDate, FollowsTheLocalTimeZoneAcrossMidnight) {
  // 2024-03-09T23:30:00Z is already 2024-03-10 in UTC+01:00 and still 2024-03-09 in UTC-05:00.
  const auto t = sys_days{d(2024, 3, 9)} + hours{23} + minutes{30};
  // TZ is saved first and restored at the end, with tzset after each change, so later tests see
  // the process's original zone.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(local_date_of(t), d(2024, 3, 10));
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(local_date_of(t), d(2024, 3, 9));
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(Timestamps, FewestExactFractionDigitsAndNumericOffset) {
  const auto base = sys_days{d(2024, 1, 2)} + hours{3} + minutes{4} + seconds{5};
  struct Case {
    nanoseconds extra;
    const char* text;
  };
  // Fraction digits come in groups of three, as few as keep the value exact: 120 ms prints ".120",
  // not ".12", and one nanosecond needs all nine. Whole seconds have no fraction, and the offset
  // is always +00:00.
  const Case cases[] = {
      {nanoseconds{0}, "2024-01-02T03:04:05+00:00"},
      {milliseconds{120}, "2024-01-02T03:04:05.120+00:00"},
      {microseconds{123456}, "2024-01-02T03:04:05.123456+00:00"},
      {nanoseconds{1}, "2024-01-02T03:04:05.000000001+00:00"},
  };
  for (const auto& c : cases) {
    const auto t = time_point_cast<nanoseconds>(base) + c.extra;
    EXPECT_EQ(format_timestamp(t), c.text);
    auto back = parse_timestamp(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
  // Reading accepts other offsets and Z and converts to UTC: 04:04:05 at +01:00 is 03:04:05 UTC.
  EXPECT_EQ(parse_timestamp("2024-01-02T04:04:05+01:00"), time_point_cast<nanoseconds>(base));
  EXPECT_EQ(parse_timestamp("2024-01-02T03:04:05Z"), time_point_cast<nanoseconds>(base));
  EXPECT_FALSE(parse_timestamp("2024-01-02 garbage"));
  EXPECT_EQ(now_timestamp().substr(now_timestamp().size() - 6), "+00:00");
}

TEST(ProviderIds, ParseExactlyAndRefuseTheRest) {
  // kProviderIds lists ids in the same order as the Provider values, so each id parses to the
  // value at its index and displays back unchanged.
  for (std::size_t i = 0; i < kProviderCount; ++i) {
    auto p = provider_from_str(kProviderIds[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(static_cast<std::size_t>(*p), i);
    EXPECT_EQ(provider_display(*p), kProviderIds[i]);
  }
  // Ids must match exactly, with no case folding or trimming.
  for (const char* bad : {"Clicky", "GA4", " umami", ""}) {
    auto p = provider_from_str(bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(app_error_message(p.error()), std::string("unknown provider '") + bad + "'");
  }
}
