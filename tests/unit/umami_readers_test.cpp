// The readers of Umami replies and figures, the daily series and the local-midnight windows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "providers/record_reader.hpp"
#include "providers/umami/umami_api.hpp"

namespace {

namespace chr = std::chrono;
using qm::Json;

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  // Saves the current TZ before overwriting it so the destructor can put it back; tzset makes the
  // C library reread the zone at once, which the local-time conversions under test depend on.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restores the saved value, or removes TZ when there was none, then calls tzset again so later
  // tests see the restored zone.
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Holds nothing when TZ was unset at construction, which tells the destructor to unset it again.
  std::optional<std::string> old_;
};

// Milliseconds of a UTC instant.
std::int64_t utc_ms(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
  // Builds the instant from a civil UTC date with no zone lookup; for example utc_ms(2024, 5, 1)
  // is midnight UTC at the start of that day, counted in milliseconds since the Unix epoch.
  const auto t = chr::sys_days(chr::year(y) / m / d) + chr::hours(h) + chr::minutes(min);
  return chr::duration_cast<chr::milliseconds>(t.time_since_epoch()).count();
}
// The same instant as utc_ms, as a clock time point for the now arguments of the window functions.
chr::system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
  return chr::system_clock::time_point(chr::milliseconds(utc_ms(y, m, d, h, min)));
}
qm::CalendarDate ymd(int y, unsigned m, unsigned d) { return qm::CalendarDate(chr::year(y) / m / d); }

Json parse(const std::string& text) { return Json::parse(text); }

// Marks the test failed when the reply is unreadable but returns an empty series, so the caller's
// later checks still run.
qm::UmamiPageviews series(const std::string& text) {
  auto r = qm::read_umami_pageviews(parse(text));
  EXPECT_TRUE(r) << r.error();
  return r ? *r : qm::UmamiPageviews{};
}

}  // namespace

// Each row feeds one member value to umami_count: numbers and numeric texts are read, fractions
// truncate (12.9 gives 12), an object is read through its value member, even nested, negatives and
// non-numbers give 0, and values beyond the range saturate at the uint64 maximum.
TEST(umami_readers, FiguresAndCounts) {
  struct Row {
    const char* json;  // the member's value; empty for a missing member
    std::uint64_t count;
  };
  const std::vector<Row> rows = {
      {"", 0},
      {"null", 0},
      {"12", 12},
      {R"({"value":"12","prev":3})", 12},
      {R"({"value":{"value":5}})", 5},
      {R"({"prev":3})", 0},
      {R"("-3")", 0},
      {"-3", 0},
      {"12.9", 12},
      {R"(" 7 ")", 7},
      {"1e3", 1000},
      {R"("1E3")", 1000},
      {"true", 0},
      {"[5]", 0},
      {R"("12 apples")", 0},
      {R"("NaN")", 0},
      {R"("inf")", std::numeric_limits<std::uint64_t>::max()},
      {"1e300", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {R"("1e999999999")", std::numeric_limits<std::uint64_t>::max()},
      {R"("1e-999999")", 0},
      {R"(".5")", 0},
      {R"("+8.")", 8},
      {R"("")", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    // A row with an empty json text is passed as nullopt, the case of a missing member.
    const std::optional<Json> value = *row.json ? std::optional<Json>(parse(row.json)) : std::nullopt;
    EXPECT_EQ(qm::umami_count(value), row.count);
  }
  // The list form of the record, by position, and what no record can be.
  auto by_position = qm::read_umami_stats(parse(R"([3, 2, 4, 1, 600])"));
  ASSERT_TRUE(by_position);
  EXPECT_EQ(qm::umami_count(by_position->visitors), 2u);
  EXPECT_EQ(qm::umami_number(by_position->totaltime), 600.0);
  EXPECT_FALSE(qm::read_umami_stats(parse(R"([1,2,3,4,5,6])")));
  EXPECT_FALSE(qm::read_umami_stats(parse(R"("stats")")));
}

// A stats reply without its figures is unreadable: it would otherwise read as a day of zeros.
TEST(umami_readers, StatsNeedEveryFigure) {
  // Accepted replies: figures may be nested value objects or numeric texts, zeros count as
  // present, and unknown extra members are ignored.
  for (const char* doc : {R"({"pageviews":40,"visitors":{"value":"12"},"visits":4,"bounces":1,"totaltime":600})",
                          R"({"pageviews":{"value":0},"visitors":0,"visits":0,"bounces":0,"totaltime":0,"x":[]})"}) {
    EXPECT_TRUE(qm::read_umami_stats(parse(doc))) << doc;
  }
  // An object of 80000 members named k0, k1 and so on, none of them a figure, expected to be
  // rejected like the other replies below.
  std::string wide = "{";
  for (int i = 0; i < 80000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  wide += "}";
  // Rejected: a missing member, a missing totaltime, and a figure that is null, non-numeric text
  // or a list; umami_count maps such values to 0, but the stats reader refuses them.
  for (const std::string& doc : {std::string("{}"), std::string(R"({"unexpected":{"a":1}})"), std::string("[1,2]"),
                                 std::string(R"({"pageviews":1,"visitors":2,"visits":3,"bounces":4})"),
                                 std::string(R"({"pageviews":1,"visitors":null,"visits":3,"bounces":4,"totaltime":5})"),
                                 std::string(R"({"pageviews":1,"visitors":"many","visits":3,"bounces":4,"totaltime":5})"),
                                 std::string(R"({"pageviews":[1],"visitors":2,"visits":3,"bounces":4,"totaltime":5})"),
                                 wide}) {
    auto r = qm::read_umami_stats(parse(doc));
    // Only the first 80 characters are printed so the wide document does not flood the failure
    // message.
    EXPECT_FALSE(r) << doc.substr(0, 80);
  }
}

TEST(umami_readers, MetricRows) {
  // Reads a metrics reply and turns it into ranked rows, failing the test when the reply is
  // unreadable.
  auto rows_of = [](const std::string& text) {
    auto points = qm::read_umami_metrics(parse(text));
    EXPECT_TRUE(points) << points.error();
    return points ? qm::umami_metric_rows(*points) : std::vector<qm::RankedItem>{};
  };
  using Items = std::vector<qm::RankedItem>;
  // A bare array and an object holding the array under data must give the same rows.
  EXPECT_EQ(rows_of(R"([{"x":"/a","y":1}])"), rows_of(R"({"data":[{"x":"/a","y":1}]})"));
  // Rows with a missing, null or blank x, or a null, negative or non-numeric y, are dropped;
  // non-text names are written out as text, names are trimmed, counts truncate, and a two-element
  // list reads as name then count.
  EXPECT_EQ(rows_of(R"([{"y":1},{"x":null,"y":1},{"x":"  ","y":1},{"x":"/n","y":null},{"x":"/neg","y":-1},
                        {"x":"/t","y":"n/a"},{"x":404,"y":"7"},{"x":true,"y":{"value":7}},{"x":" /p ","y":12.9},
                        ["/list", 2]])"),
            (Items{{"404", 7, std::nullopt}, {"true", 7, std::nullopt}, {"/p", 12, std::nullopt},
                   {"/list", 2, std::nullopt}}));
  // Seven rows with equal counts go in and the last one out is named 5, which fits keeping the
  // first five in input order.
  EXPECT_EQ(rows_of(R"([{"x":"1","y":1},{"x":"2","y":1},{"x":"3","y":1},{"x":"4","y":1},{"x":"5","y":1},
                        {"x":"6","y":1},{"x":"7","y":1}])")
                .back()
                .name,
            "5");
  // An object used as a name is written back as compact JSON text.
  EXPECT_EQ(rows_of(R"([{"x":{"a":[1,2]},"y":1}])"), (Items{{R"({"a":[1,2]})", 1, std::nullopt}}));
  auto no_data = qm::read_umami_metrics(parse(R"({"rows":[]})"));
  ASSERT_FALSE(no_data);
  // The exact message the reader reports when the reply fits neither the array shape nor the
  // object-with-data shape.
  EXPECT_EQ(no_data.error(), "data did not match any variant of untagged enum MetricsResponse");
  EXPECT_FALSE(qm::read_umami_metrics(parse(R"([1,2])")));
}

TEST(umami_readers, DailySeriesKeysPointsByDay) {
  // Pins the zone to UTC so text dates and epoch milliseconds fall on the same calendar days.
  ScopedTz tz("UTC");
  const auto* zone = qm::umami_local_zone();
  using Points = std::vector<qm::TimeseriesPoint>;
  const std::int64_t may1 = utc_ms(2024, 5, 1);
  const auto got = qm::umami_day_buckets(
      series(R"({"pageviews":[{"x":"2024-05-01 00:00:00","y":4},{"x":"2024-05-01T13:00:00Z","y":1},
                              {"x":)" + std::to_string(may1) + R"(,"y":2},{"x":)" + std::to_string(may1) + R"(.0,"y":50},
                              {"x":"05/01/2024","y":50},{"x":-1,"y":3},{"x":"2024-05-03","y":null},
                              {"x":9223372036854775808,"y":50},{"y":50},{"x":" 2024-04-30x","y":"2"}],
                 "sessions":[{"x":"2024-05-02","y":6},{"x":"2024-05-02","y":1}]})"),
      zone);
  // Days come out sorted, with the sessions total and then the pageviews total; 2024-05-01 sums
  // 4+1+2=7 while every 50 adds nothing (slash date, millisecond number written with .0, value
  // past int64, missing x), -1 ms lands on 1969-12-31, a null y still lists its day, and the
  // padded text keeps its leading date.
  EXPECT_EQ(got, (Points{{"1969-12-31", 0, 3},
                         {"2024-04-30", 0, 2},
                         {"2024-05-01", 0, 7},
                         {"2024-05-02", 7, 0},
                         {"2024-05-03", 0, 0}}));
  // Empty series give no days at all.
  EXPECT_TRUE(qm::umami_day_buckets(series(R"({"pageviews":[],"sessions":[]})"), zone).empty());
  // A sessions member that is not an array makes the whole reply unreadable.
  EXPECT_FALSE(qm::read_umami_pageviews(parse(R"({"sessions":{}})")));
  // Neither series: no reply of a page-view series at all.
  EXPECT_FALSE(qm::read_umami_pageviews(parse("{}")));
  EXPECT_FALSE(qm::read_umami_pageviews(parse(R"({"unexpected":{"a":1}})")));
}

TEST(umami_readers, ServerMidnightsFallOnTheirLocalDate) {
  // A server bucketing by the zone sent writes each day as the UTC instant of its local midnight.
  struct Row {
    const char* tz;
    const char* x;
    const char* day;
  };
  const std::vector<Row> rows = {
      {"America/Los_Angeles", "2025-10-19T07:00:00Z", "2025-10-19"},
      {"America/Los_Angeles", "2025-10-19T07:00:00.000Z", "2025-10-19"},
      {"Asia/Tokyo", "2025-10-18T15:00:00Z", "2025-10-19"},
      {"Asia/Tokyo", "2025-10-19T00:00:00+09:00", "2025-10-19"},
      {"Pacific/Kiritimati", "2025-10-18T10:00:00Z", "2025-10-19"},
      {"Asia/Tokyo", "2025-10-19 00:00:00", "2025-10-19"},  // no offset: the date as written
  };
  // Each row sets the zone and reads a single sessions point: an instant with Z or an offset is
  // converted to the local calendar date, while text without an offset keeps the date as written.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.tz) + " " + row.x);
    ScopedTz tz(row.tz);
    const auto got = qm::umami_day_buckets(
        series(std::string(R"({"sessions":[{"x":")") + row.x + R"(","y":5}]})"), qm::umami_local_zone());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].date, row.day);
    // The reported zone name must be the TZ value set for the row.
    EXPECT_EQ(qm::umami_time_zone_name(), row.tz);
  }
}

// Windows start at a local midnight and end at now when the range reaches today, otherwise one
// millisecond before the midnight after the last day; Berlin is UTC+2 in summer, so the midnight
// of 12 June is 22:00 UTC on 11 June.
TEST(umami_windows, RangesFromLocalMidnights) {
  ScopedTz tz("Europe/Berlin");
  struct Row {
    const char* name;
    qm::DateRange range;
    chr::system_clock::time_point now;
    qm::UmamiWindow want;
  };
  const auto now = utc(2024, 6, 12, 8, 30);  // 10:30 in Berlin
  // last30 from 12 June starts at the midnight of 13 May and last7 on Sunday 16 June at the
  // midnight of 10 June, both counting today; March starts at 23:00 UTC on 29 February under UTC+1
  // and ends just before 22:00 UTC on 31 March, after the change to UTC+2.
  const std::vector<Row> rows = {
      {"today", qm::DateRange::today(), now, {utc_ms(2024, 6, 11, 22), utc_ms(2024, 6, 12, 8, 30)}},
      {"yesterday", qm::DateRange::yesterday(), now, {utc_ms(2024, 6, 10, 22), utc_ms(2024, 6, 11, 22) - 1}},
      {"7 days on a Sunday", qm::DateRange::last7(), utc(2024, 6, 16, 10),
       {utc_ms(2024, 6, 9, 22), utc_ms(2024, 6, 16, 10)}},
      {"30 days", qm::DateRange::last30(), now, {utc_ms(2024, 5, 13, 22), utc_ms(2024, 6, 12, 8, 30)}},
      {"March, asked in June", qm::DateRange::custom(ymd(2024, 3, 1), ymd(2024, 3, 31)), now,
       {utc_ms(2024, 2, 29, 23), utc_ms(2024, 3, 31, 22) - 1}},
      {"custom ending today", qm::DateRange::custom(ymd(2024, 6, 1), ymd(2024, 6, 12)), now,
       {utc_ms(2024, 5, 31, 22), utc_ms(2024, 6, 12, 8, 30)}},
      {"start after end, sent as it is", qm::DateRange::custom(ymd(2024, 6, 5), ymd(2024, 6, 1)), now,
       {utc_ms(2024, 6, 4, 22), utc_ms(2024, 6, 1, 22) - 1}},
      // The day the clocks went forward has 23 hours.
      {"yesterday across the change", qm::DateRange::yesterday(), utc(2024, 4, 1, 8),
       {utc_ms(2024, 3, 30, 23), utc_ms(2024, 3, 31, 22) - 1}},
      {"just after local midnight", qm::DateRange::today(), utc(2024, 6, 11, 22, 1),
       {utc_ms(2024, 6, 11, 22), utc_ms(2024, 6, 11, 22, 1)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = qm::umami_time_window(row.range, row.now);
    // On failure the debug text of the provider error is printed.
    ASSERT_TRUE(w) << qm::provider_error_debug(w.error());
    EXPECT_EQ(w->start_at, row.want.start_at);
    EXPECT_EQ(w->end_at, row.want.end_at);
  }
  // The pairs carry the millisecond values as decimal text, negatives included, with startAt
  // before endAt.
  EXPECT_EQ(qm::umami_time_window_query(-5, 0),
            (qm::QueryPairs{{"startAt", "-5"}, {"endAt", "0"}}));
}

TEST(umami_windows, MidnightsThatDoNotExistOrOccurTwice) {
  {
    // Clocks jumped from 23:59:59 to 01:00 on 2018-11-04 in Sao Paulo.
    ScopedTz tz("America/Sao_Paulo");
    const auto noon = utc(2018, 11, 4, 15);
    const auto unsupported = qm::ProviderError::unsupported(qm::Provider::Umami, "this calendar date");
    // Each range needs the missing midnight of 4 November: today and a range starting that day
    // begin there, and a range ending on the 3rd ends one millisecond before it.
    for (const auto& range : {qm::DateRange::today(), qm::DateRange::custom(ymd(2018, 11, 4), ymd(2018, 11, 6)),
                              qm::DateRange::custom(ymd(2018, 11, 3), ymd(2018, 11, 3))}) {
      auto w = qm::umami_time_window(range, noon);
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error(), unsupported);
      EXPECT_EQ(qm::provider_error_message(w.error()), "umami does not offer 'this calendar date'");
    }
    // Yesterday asked on the 5th needs the same midnight; last7 asked a day later starts on an
    // earlier midnight and ends at now, so no boundary falls on that date.
    EXPECT_FALSE(qm::umami_time_window(qm::DateRange::yesterday(), utc(2018, 11, 5, 15)));
    EXPECT_TRUE(qm::umami_time_window(qm::DateRange::last7(), noon + std::chrono::days(1)));
    // The day after still starts at its own midnight.
    auto next = qm::umami_time_window(qm::DateRange::today(), utc(2018, 11, 5, 15));
    ASSERT_TRUE(next);
    // The zone runs at UTC-2 after the change, so the midnight of 5 November is 02:00 UTC.
    EXPECT_EQ(next->start_at, utc_ms(2018, 11, 5, 2));

    // The fetch fails before it logs in or asks anything (nothing listens at that address).
    qm::HttpClient client;
    qm::UmamiProvider provider("http://127.0.0.1:9");
    qm::Site site;
    site.providerSiteId = "x";
    auto snap = provider.fetch_snapshot(client, site,
                                        {{"base_url", "http://127.0.0.1:9"}, {"username", "u"}, {"password", "p"}},
                                        qm::DateRange::custom(ymd(2018, 11, 4), ymd(2018, 11, 5)),
                                        qm::SnapshotDetail::Overview);
    ASSERT_FALSE(snap);
    // The result equals the unsupported error rather than a connection failure, so the date check
    // runs before any request.
    EXPECT_EQ(snap.error(), unsupported);
  }
  {
    // Havana turned its clocks back from 01:00 to 00:00 on 2023-11-05: the earlier midnight counts.
    ScopedTz tz("America/Havana");
    auto w = qm::umami_time_window(qm::DateRange::custom(ymd(2023, 11, 5), ymd(2023, 11, 5)), utc(2024, 1, 1));
    ASSERT_TRUE(w);
    // The earlier midnight is at UTC-4, 04:00 UTC; the next midnight is at UTC-5, 05:00 UTC,
    // giving a day of 25 hours.
    EXPECT_EQ(w->start_at, utc_ms(2023, 11, 5, 4));
    EXPECT_EQ(w->end_at, utc_ms(2023, 11, 6, 5) - 1);
  }
  {
    ScopedTz tz("UTC");
    // An end date in year 32767 cannot be turned into a window and is reported as Unsupported.
    auto w = qm::umami_time_window(qm::DateRange::custom(ymd(2024, 1, 1), ymd(32767, 12, 31)), utc(2024, 1, 2));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, qm::ProviderError::Kind::Unsupported);
  }
}

TEST(umami_readers, RepliesNestDeepAtMostSixtyFourLevels) {
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const std::string fine = std::string(64, '[') + std::string(64, ']');
  // Sixty-five nested lists are refused and sixty-four accepted, so the limit counts levels
  // inclusively.
  EXPECT_FALSE(qm::records::parse_reply(deep));
  EXPECT_TRUE(qm::records::parse_reply(fine));
  // Brackets inside texts are no nesting.
  EXPECT_TRUE(qm::records::parse_reply(R"({"x":")" + std::string(500, '[') + R"(\"[["})"));
  // A member name repeated in one object makes the reply unreadable.
  EXPECT_FALSE(qm::records::parse_reply(R"({"a":1,"a":2})"));
}

TEST(umami_readers, WebsitesAndLogin) {
  // A paged reply gives websites as lists of id, name and domain; the conversion trims the name, a
  // four-element list is refused, and so is an object without an id.
  auto page = qm::read_umami_websites(parse(R"({"data":[["id-1"," Name ","d.example"]],"count":1})"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->paged);
  EXPECT_EQ(page->count, 1.0);
  EXPECT_EQ(qm::umami_websites_to_sites(page->websites),
            (std::vector<qm::ProviderSite>{{"id-1", "Name", "d.example"}}));
  EXPECT_FALSE(qm::read_umami_websites(parse(R"([{"name":"no id"}])")));
  EXPECT_FALSE(qm::read_umami_websites(parse(R"([["a","b","c","d"]])")));

  // A one-element list holds the token; an object without the token member reports the exact text
  // below.
  auto token = qm::read_umami_login(parse(R"(["t"])"));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "t");
  auto missing = qm::read_umami_login(parse("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `token`");
}

TEST(umami_readers, PathSegments) {
  EXPECT_EQ(qm::umami_path_segment("4fb7fb5c-4c1b-4a2e-9d7f-1a2b3c4d5e6f"), "4fb7fb5c-4c1b-4a2e-9d7f-1a2b3c4d5e6f");
  // Letters, digits and hyphens pass unchanged, while dot, slash, question mark, hash and space
  // become upper-case percent escapes.
  EXPECT_EQ(qm::umami_path_segment("../x?y#z w"), "%2E%2E%2Fx%3Fy%23z%20w");
}

TEST(records, WholeNumbersOnlineCountsAndSearchCase) {
  using qm::records::parse_unsigned_decimal;
  EXPECT_EQ(parse_unsigned_decimal("42"), 42u);
  EXPECT_EQ(parse_unsigned_decimal("+7"), 7u);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // Only digits with at most one leading plus are read; empty text, a lone plus, a minus, a point,
  // a leading space and values above the uint64 maximum give nullopt.
  for (const char* bad : {"", "+", "-1", "1.0", " 1", "18446744073709551616", "++1"}) {
    EXPECT_EQ(parse_unsigned_decimal(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(qm::records::online_count_from_u64(4'294'967'295u), 4'294'967'295u);
  // Values above the uint32 maximum clamp to 4294967295 instead of wrapping.
  EXPECT_EQ(qm::records::online_count_from_u64(4'294'967'296u), 4'294'967'295u);
  // The Kelvin sign folds to "k"; other bytes stay as they are.
  EXPECT_EQ(qm::records::lower_for_search("Invalid \xE2\x84\xAA" "EY \xC3\x89t\xC3\xA9"), "invalid key \xC3\x89t\xC3\xA9");
}
