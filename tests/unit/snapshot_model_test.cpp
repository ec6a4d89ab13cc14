/*
 * Round-trips the analytics snapshot through snapshot_to_json and snapshot_from_json against
 * kSampleJson, the expected byte-exact stored form of sample(). The with helper edits one key of
 * that text, so each case differs from a valid snapshot in just one place. Tests cover which
 * deviations the reader tolerates, which it refuses, how sanitize_snapshot keeps non-finite
 * numbers out of the stored form, and the fixed shape of the overview, trend and report records,
 * where absent values are written as null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "models/overview.hpp"
#include "models/report.hpp"
#include "models/snapshot.hpp"

using namespace qm;
using Json = nlohmann::ordered_json;

namespace {

// Fills every kind of field, including a page without a percentage and a non-ASCII source name, so
// one comparison covers optional and Unicode output.
AnalyticsSnapshot sample() {
  AnalyticsSnapshot s;
  s.siteId = "site-1";
  s.fetchedAt = "2024-02-01T10:00:00.5+00:00";
  s.dateRange = *date_range_parse("custom:2024-01-01:2024-01-31");
  s.detail = SnapshotDetail::Full;
  s.metrics = {120, 300, 40.0, 61.25, 7};
  s.topPages = {{"/", 80, 66.5}, {"/about", 10, std::nullopt}};
  s.topSources = {{"search \u00e9", 5, 0.1}};
  s.visitorsTimeseries = {{"2024-01-01", 4, 9}};
  return s;
}

// An empty optional percentage is left out rather than written as null (see /about), doubles keep
// a fractional part (40.0), and the source name's non-ASCII character appears as raw UTF-8 bytes
// rather than an escape.
constexpr const char* kSampleJson =
    R"({"siteId":"site-1","fetchedAt":"2024-02-01T10:00:00.5+00:00","dateRange":"custom:2024-01-01:2024-01-31",)"
    R"("detail":"full","metrics":{"visitors":120,"pageviews":300,"bounceRate":40.0,"avgDuration":61.25,)"
    R"("visitorsOnline":7},"topPages":[{"name":"/","value":80,"percentage":66.5},{"name":"/about","value":10}],)"
    R"("topSources":[{"name":"search )"
    "\xC3\xA9"
    R"(","value":5,"percentage":0.1}],"topCountries":[],"topBrowsers":[],)"
    R"("visitorsTimeseries":[{"date":"2024-01-01","visitors":4,"pageviews":9}]})";

// Splits at the first dot only: "metrics.visitors" sets visitors inside metrics, and a key without
// a dot is set at the top level.
std::string with(const std::string& path_key, Json value) {
  Json doc = Json::parse(kSampleJson);
  auto dot = path_key.find('.');
  if (dot == std::string::npos) {
    doc[path_key] = std::move(value);
  } else {
    doc[path_key.substr(0, dot)][path_key.substr(dot + 1)] = std::move(value);
  }
  return doc.dump();
}

}  // namespace

TEST(SnapshotModel, WritesExactlyAndReadsBack) {
  const auto text = snapshot_to_json(sample());
  EXPECT_EQ(text, kSampleJson);
  // Writing the same snapshot twice must give identical bytes.
  EXPECT_EQ(snapshot_to_json(sample()), text);  // byte-identical
  auto back = snapshot_from_json(text);
  ASSERT_TRUE(back) << back.error();
  // The read-back snapshot compares equal field for field with the one written.
  EXPECT_EQ(*back, sample());
}

TEST(SnapshotModel, LenientWhereTheFormAllows) {
  Json doc = Json::parse(kSampleJson);
  // Tolerated here: a missing optional count, an integer where a double is stored, unknown keys at
  // every level, a null percentage, an unchecked timeseries date and trailing whitespace.
  doc["metrics"].erase("visitorsOnline");
  doc["metrics"]["bounceRate"] = 40;
  doc["extra"] = Json::array({nullptr});
  doc["metrics"]["extra"] = Json::object();
  doc["topPages"][0]["percentage"] = nullptr;
  doc["topPages"][0]["extra"] = 1;
  doc["visitorsTimeseries"][0]["date"] = "not a date";
  auto s = snapshot_from_json(doc.dump() + " \n");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->metrics.visitorsOnline);
  EXPECT_FALSE(s->topPages[0].percentage);
  EXPECT_EQ(s->metrics.bounceRate, 40.0);
  // An integral bounceRate read back is written again with its .0, as a double.
  EXPECT_NE(snapshot_to_json(*s).find("\"bounceRate\":40.0"), std::string::npos);
  // The largest 32-bit unsigned count is still accepted.
  auto max_online = snapshot_from_json(with("metrics.visitorsOnline", 4294967295u));
  ASSERT_TRUE(max_online);
  EXPECT_EQ(max_online->metrics.visitorsOnline, 4294967295u);
}

TEST(SnapshotModel, RefusesMalformedPayloads) {
  Json no_browsers = Json::parse(kSampleJson);
  no_browsers.erase("topBrowsers");
  // Refused: a count past 32 bits, integral values written as floats (12.0, 1e3), a negative
  // count, a numeric string, a null required double, a differently cased detail, a custom range
  // that ends before it starts, a null or missing list, a duplicate key and trailing text.
  const std::string cases[] = {
      with("metrics.visitorsOnline", 4294967296ull),
      with("metrics.visitors", 12.0),
      with("metrics.visitors", 1e3),
      with("metrics.visitors", -1),
      with("metrics.visitors", "12"),
      with("metrics.bounceRate", nullptr),
      with("detail", "Full"),
      with("dateRange", "custom:2024-02-01:2024-01-01"),
      with("topPages", nullptr),
      no_browsers.dump(),
      std::string(kSampleJson).insert(1, R"("siteId":"dup",)"),
      std::string(kSampleJson) + " x",
  };
  for (const auto& text : cases) EXPECT_FALSE(snapshot_from_json(text)) << text;
}

TEST(SnapshotModel, NonFiniteFiguresNeverReachTheStoredForm) {
  auto s = sample();
  s.metrics.bounceRate = std::numeric_limits<double>::quiet_NaN();
  s.metrics.avgDuration = std::numeric_limits<double>::infinity();
  s.topPages[0].percentage = -std::numeric_limits<double>::infinity();
  // Unsanitised, the writer has to emit null, which no reader takes back.
  EXPECT_FALSE(snapshot_from_json(snapshot_to_json(s)));
  // Sanitising turns the non-finite doubles into 0 and drops the non-finite optional percentage.
  sanitize_snapshot(s);
  auto back = snapshot_from_json(snapshot_to_json(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->metrics.bounceRate, 0.0);
  EXPECT_EQ(back->metrics.avgDuration, 0.0);
  EXPECT_FALSE(back->topPages[0].percentage);
}

// A default row writes every optional as null, the sparkline as an empty list and isStale as
// false.
TEST(OverviewRecords, AbsentValuesAreNull) {
  OverviewRow row;
  row.site = Site{"s", Provider::Clicky, "1", "n", "d", "c", false, std::nullopt};
  EXPECT_EQ(overview_row_to_json(row),
            R"({"site":{"id":"s","provider":"clicky","providerSiteId":"1","name":"n","domain":"d","credentials":"c",)"
            R"("isFavorite":false,"lastFetched":null},"visitorsOnline":null,"visitorsToday":null,)"
            R"("visitorsYesterday":null,"sparkline":[],"isStale":false,"lastFetched":null,"trend":null})");
  // The trend basis is written by its camelCase name, and an empty changePct becomes null.
  EXPECT_EQ(trend_to_json({std::nullopt, -5, 30, TrendBasis::SameTimeYesterday}),
            R"({"changePct":null,"changeAbsolute":-5,"baselineVisitors":30,"basis":"sameTimeYesterday"})");
  EXPECT_EQ(trend_to_json({25.0, 5, 20, TrendBasis::SevenDayMedian}),
            R"({"changePct":25.0,"changeAbsolute":5,"baselineVisitors":20,"basis":"sevenDayMedian"})");
  EXPECT_EQ(site_refreshed_event_to_json({"s", std::nullopt}), R"({"siteId":"s","row":null})");
  EXPECT_EQ(refresh_summary_to_json({}), R"({"total":0,"refreshed":0,"failed":0})");
  EXPECT_EQ(overview_rows_to_json({}), "[]");
}

TEST(ReportRecords, EveryRowKeyIsWritten) {
  VisitorRow visitor;
  // A negative time passes through unchanged.
  visitor.time = -3;
  ReportPage page{"visitors-list", std::vector<VisitorRow>{visitor}, 1, false, "2024-01-01T00:00:00+00:00"};
  const auto text = report_page_to_json(page);
  const auto doc = Json::parse(text);
  EXPECT_EQ(doc["rows"]["kind"], "visitors");
  ASSERT_EQ(doc["rows"]["rows"].size(), 1u);
  // All 18 keys of a visitor row are written even when only time is set.
  EXPECT_EQ(doc["rows"]["rows"][0].size(), 18u);
  EXPECT_EQ(doc["rows"]["rows"][0]["time"], -3);
  EXPECT_NE(text.find(R"("page":1,"hasMore":false,"fetchedAt")"), std::string::npos);

  // The kind tag inside rows follows the row type held in the page.
  EXPECT_EQ(report_page_to_json({"a", std::vector<ActionRow>{ActionRow{}}, 2, true, "t"}),
            R"({"reportId":"a","rows":{"kind":"actions","rows":[{"time":null,"timePretty":null,"actionType":null,)"
            R"("actionTitle":null,"actionUrl":null,"referrerUrl":null,"ipAddress":null,"sessionId":null,)"
            R"("statsUrl":null}]},"page":2,"hasMore":true,"fetchedAt":"t"})");
  EXPECT_EQ(report_page_to_json({"p", std::vector<RankedRow>{}, 1, false, "t"}),
            R"({"reportId":"p","rows":{"kind":"ranked","rows":[]},"page":1,"hasMore":false,"fetchedAt":"t"})");
  EXPECT_EQ(report_page_to_json({"p", std::vector<RankedRow>{{"x", 2, 50.0, std::nullopt}}, 1, false, "t"}),
            R"({"reportId":"p","rows":{"kind":"ranked","rows":[{"title":"x","value":2,"percentage":50.0,"url":null}]},)"
            R"("page":1,"hasMore":false,"fetchedAt":"t"})");
  EXPECT_EQ(report_def_to_json({"pages", "Pages", "pages", ReportGroup::Popular, ReportKind::Ranked}),
            R"({"id":"pages","label":"Pages","group":"popular","kind":"ranked"})");
}

TEST(SnapshotModel, HostilePayloadsFailCleanly) {
  // 5000 levels of nesting in an ignored key must fail without a crash.
  const std::string deep = std::string(kSampleJson).insert(1, "\"junk\":" + std::string(5000, '[') + std::string(5000, ']') + ",");
  EXPECT_FALSE(snapshot_from_json(deep));
  EXPECT_FALSE(snapshot_from_json(std::string(kSampleJson).insert(1, R"("x":1,"x":2,)")));
  std::string huge = kSampleJson;
  // 17 is the length of "bounceRate":40.0 with its quotes, so exactly that pair is swapped for a
  // value too large for a double.
  huge.replace(huge.find("\"bounceRate\":40.0"), 17, "\"bounceRate\":1e999");
  EXPECT_FALSE(snapshot_from_json(huge));
  // Text cut after 200 characters and an empty string are both refused.
  EXPECT_FALSE(snapshot_from_json(std::string(kSampleJson).substr(0, 200)));
  EXPECT_FALSE(snapshot_from_json(""));
}
