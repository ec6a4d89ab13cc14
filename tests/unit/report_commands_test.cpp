// The report commands through the dispatcher, against a scripted Clicky API on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/reports.hpp"
#include "core_fixture.hpp"
#include "fake_service.hpp"
#include "models/dates.hpp"
#include "reports/catalogue.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using qm::test::CoreFixture;
using qm::test::FakeService;
using qm::test::RecordedRequest;
using qm::test::Reply;

namespace {

// The one stats path the fake Clicky serves. Each fixture registers its handler here, and tests
// that need Clicky to fail re-register a different handler on the same path.
constexpr const char* kStats = "/api/stats/4";
// The UTF-8 byte order mark. Every export checked below must begin with these three bytes before
// the CSV header.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Builds the exact JSON text that a command returns for an invalid-input error, so whole responses
// can be compared as strings.
std::string invalid_input(std::string_view sentence) {
  return qm::app_error_json(qm::AppError::invalid_input(std::string(sentence)));
}

// Reads in binary mode so the byte order mark and every '\n' are counted exactly as written.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sorted so that comparisons do not depend on directory order. An export that left a temporary or
// partial file beside its result would show up as an extra name here.
std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Clicky's reply of one block of `type` holding the items first..last-1.
std::string block(std::string_view type, int first, int last, bool ranked) {
  // Ranked items get value 1000 - i % 1000, so item 0 reads "1000" and item 1 reads "999". List
  // items get time 1700000000 + i, time_pretty "visit i" and address 192.0.2.(i % 250), so item
  // 2499 ends in ".249".
  Json items = Json::array();
  for (int i = first; i < last; ++i) {
    if (ranked) {
      items.push_back({{"title", "Page " + std::to_string(i)}, {"value", std::to_string(1000 - i % 1000)},
                       {"value_percent", "1.5"}, {"url", "https://example.com/" + std::to_string(i)}});
    } else {
      items.push_back({{"time", std::to_string(1700000000 + i)}, {"time_pretty", "visit " + std::to_string(i)},
                       {"time_total", "65"}, {"ip_address", "192.0.2." + std::to_string(i % 250)},
                       {"action_type", "pageview"}, {"action_title", "Page " + std::to_string(i)}});
    }
  }
  // Wraps the items as one block holding one dates entry. When first >= last the items array is
  // empty, which is how a page past the end looks.
  return Json::array({{{"type", type}, {"dates", Json::array({{{"date", "2024-05-01"}, {"items", items}}})}}}).dump();
}

std::string today_text() { return qm::format_ymd(qm::local_today()); }
std::string days_ago(int n) {
  return qm::format_ymd(qm::CalendarDate{std::chrono::sys_days(qm::local_today()) - std::chrono::days(n)});
}

// A Clicky service holding `items` rows of whatever report is asked for, served in pages of the
// requested limit (Clicky's visitors and actions lists give at most 1,000 whatever is asked).
struct ClickyData {
  // Atomic because the fake service's handler reads this count while the test thread changes it
  // between exports.
  std::atomic<int> items{0};

  Reply answer(const RecordedRequest& r) const {
    const std::string type = r.query_value("type").value_or("");
    const std::string limit_text = r.query_value("limit").value_or("");
    const bool list = type == "visitors-list" || type == "actions-list";
    // "all" is capped at 1,000 for the two list types and means every item for ranked types. Any
    // other value is parsed as a number.
    int limit = limit_text == "all" ? (list ? 1000 : items.load()) : std::stoi(limit_text);
    if (list) limit = std::min(limit, 1000);
    const int page = std::stoi(r.query_value("page").value_or("1"));
    // Example: page 3 with limit 100 over 299 items gives first 200 and last 299, so 99 rows. Page
    // 4 over 300 items gives first = last = 300, so no rows.
    const int first = std::min(items.load(), (page - 1) * limit);
    const int last = std::min(items.load(), first + limit);
    // Only non-list types get ranked rows, which matches the row kind each report expects.
    return Reply::json(block(type, first, last, !list));
  }
};

// Members are built in declaration order. `clicky` must come before `f` because `f` is configured
// with `clicky.base_url()`.
struct ReportFixture {
  FakeService clicky;
  ClickyData data;
  CoreFixture f{{{"clicky", clicky.base_url()}}};
  std::string site_id;

  ReportFixture() {
    // The handler reads `data` on every request, so tests change `data.items` between calls
    // instead of re-registering.
    clicky.on(kStats, [this](const RecordedRequest& r) { return data.answer(r); });
    // The site is added under the stored credential. Its id is what `report` sends as siteId.
    site_id = add_site("clicky", store_credential_ref(), "My Blog!");
    // Created so that exports have an existing target folder. The folder tests remove it on
    // purpose.
    fs::create_directories(downloads());
  }

  // The site_id 101 and sitekey key-101 stored here are the first two query pairs expected in
  // every Clicky request.
  std::string store_credential_ref() { return f.store_credential("clicky", R"({"site_id":"101","sitekey":"key-101"})"); }

  // Uses EXPECT rather than ASSERT so the helper can return a value. A failed add then shows up as
  // a parse failure on the missing id.
  std::string add_site(std::string_view provider, const std::string& ref, std::string_view name) {
    Json input = {{"provider", provider}, {"providerSiteId", "101"}, {"name", name},
                  {"domain", "blog.example"}, {"credentials", ref}};
    auto r = f.call("add_site", Json{{"input", input}}.dump());
    EXPECT_TRUE(r.ok) << r.json;
    return Json::parse(r.json)["id"].get<std::string>();
  }

  // `page` is put in the arguments only when `with_page` is set. This lets tests tell an absent
  // page from an explicit null (`Json()` with `with_page` true) or any other value.
  qm::IpcResponse report(std::string_view cmd, std::string_view report_id, std::string_view range,
                         const Json& page = Json(), bool with_page = false) {
    Json args = {{"siteId", site_id}, {"reportId", report_id}, {"range", range}};
    if (with_page) args["page"] = page;
    // Exports of thousands of rows take a while in a sanitizer build on a busy machine.
    auto c = qm::test::invoke_and_wait(*f.core, cmd, args.dump(), std::chrono::seconds(60));
    // Each command must be handled and answered exactly once, whatever the outcome.
    EXPECT_TRUE(c.handled) << cmd;
    EXPECT_EQ(c.answers, 1) << cmd;
    // With no answer at all, a failing response stands in for it so later checks fail instead of
    // dereferencing an empty optional.
    return c.response.value_or(qm::IpcResponse{false, "<no answer>"});
  }
  // Ranges default to "7d", which the fetch test expects to be sent to Clicky as date=last-7-days.
  qm::IpcResponse fetch(std::string_view report_id, std::string_view range = "7d", const Json& page = Json(),
                        bool with_page = false) {
    return report("fetch_report", report_id, range, page, with_page);
  }
  qm::IpcResponse export_csv(std::string_view report_id, std::string_view range = "7d") {
    return report("export_report_csv", report_id, range);
  }

  fs::path downloads() const { return f.handle.download_dir(); }
  // Requests without a page pair are recorded as "-", so a ranked request shows up as distinct
  // from page 1.
  std::vector<std::string> pages_asked() const {
    std::vector<std::string> out;
    for (const auto& r : clicky.requests()) out.push_back(r.query_value("page").value_or("-"));
    return out;
  }
};

}  // namespace

TEST(ReportCatalogue, ListsTheThirtyReportsInOrderWithoutClickyTypes) {
  CoreFixture f;
  auto r = f.call("list_reports");
  ASSERT_TRUE(r.ok) << r.json;
  const Json list = Json::parse(r.json);
  // The catalogue holds exactly 30 reports. The key check below requires every entry to have
  // exactly id, label, group and kind, in that order.
  ASSERT_EQ(list.size(), 30u);
  const std::vector<std::string> ids = {
      "visitors", "actions", "traffic-sources", "engagement-actions", "engagement-times", "referrers",
      "referring-domains", "outbound-links", "searches", "keywords", "search-engines", "pages", "entrance", "exit",
      "downloads", "events", "videos", "goals", "split-tests", "campaigns", "countries", "cities", "regions",
      "languages", "organizations", "hostnames", "web-browsers", "operating-systems", "hardware",
      "screen-resolutions"};
  std::vector<std::string> got;
  for (const auto& def : list) {
    got.push_back(def["id"]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : def.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "group", "kind"}));
  }
  EXPECT_EQ(got, ids);
  EXPECT_EQ(list[0].dump(), R"({"id":"visitors","label":"Visitors","group":"home","kind":"visitors"})");
  EXPECT_EQ(list[1].dump(), R"({"id":"actions","label":"Actions","group":"home","kind":"actions"})");
  EXPECT_EQ(list[8].dump(), R"({"id":"searches","label":"Searches","group":"popular","kind":"ranked"})");
  EXPECT_EQ(list[29].dump(),
            R"({"id":"screen-resolutions","label":"Screen resolutions","group":"misc","kind":"ranked"})");
  // For each catalogue entry, its Clicky type may appear in the listing only where it equals the
  // id. Otherwise the search must find nothing, so internal type names never reach the caller.
  for (const auto& def : qm::REPORT_CATALOGUE) {
    EXPECT_EQ(r.json.find("\"" + std::string(def.clickyType) + "\""),
              def.clickyType == def.id ? r.json.find("\"" + std::string(def.id) + "\"") : std::string::npos)
        << def.id;
  }
  // An entry whose Clicky type differs from its id, covered by the npos branch above.
  EXPECT_EQ(qm::find_report("videos")->clickyType, "video");
}

TEST(ReportCommands, PagesOfListsAndWholeRankedReports) {
  ReportFixture x;
  struct Case {
    const char* report;
    Json page;
    bool with_page;
    int items;               // what Clicky holds
    std::uint32_t answered;  // `page` in the answer
    std::vector<std::pair<std::string, std::string>> tail;  // query pairs after output=json
    std::size_t rows;
    bool has_more;
  };
  // An absent, null or zero page is all answered as page 1. A full page sets hasMore: actions page
  // 2 of 200 gives 100 rows and true even though nothing follows. A short or empty page clears it:
  // 99 rows on page 3 of 299, or 0 rows on page 4 of 300. Ranked reports send limit 1000 with no
  // page pair, yet echo the requested page back.
  const Case cases[] = {
      {"visitors", Json(), false, 250, 1, {{"limit", "100"}, {"page", "1"}}, 100, true},
      {"visitors", Json(), true, 250, 1, {{"limit", "100"}, {"page", "1"}}, 100, true},
      {"visitors", 0, true, 250, 1, {{"limit", "100"}, {"page", "1"}}, 100, true},
      {"visitors", 3, true, 299, 3, {{"limit", "100"}, {"page", "3"}}, 99, false},
      {"actions", 2, true, 200, 2, {{"limit", "100"}, {"page", "2"}}, 100, true},
      {"actions", 4, true, 300, 4, {{"limit", "100"}, {"page", "4"}}, 0, false},
      // A ranked report comes whole: every page number gives the same rows and no further page.
      {"pages", 3, true, 1000, 3, {{"limit", "1000"}}, 1000, false},
      {"referrers", Json(), false, 5, 1, {{"limit", "1000"}}, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.report) + " page " + c.page.dump());
    x.data.items = c.items;
    // Cleared per case so that request_count and requests()[0] refer to this fetch alone.
    x.clicky.clear_requests();
    auto r = x.fetch(c.report, "7d", c.page, c.with_page);
    ASSERT_TRUE(r.ok) << r.json;
    const Json page = Json::parse(r.json);
    std::vector<std::string> keys;
    for (const auto& [k, v] : page.items()) keys.push_back(k);
    // The response keys must appear in exactly this order, which the ordered_json parse preserves.
    EXPECT_EQ(keys, (std::vector<std::string>{"reportId", "rows", "page", "hasMore", "fetchedAt"}));
    EXPECT_EQ(page["reportId"], c.report);
    EXPECT_EQ(page["rows"]["kind"], qm::report_kind_str(qm::find_report(c.report)->kind));
    EXPECT_EQ(page["rows"]["rows"].size(), c.rows);
    EXPECT_EQ(page["page"], c.answered);
    EXPECT_EQ(page["hasMore"], c.has_more);
    // fetchedAt is written with an explicit +00:00 offset.
    EXPECT_TRUE(page["fetchedAt"].get<std::string>().ends_with("+00:00"));

    ASSERT_EQ(x.clicky.request_count(), 1u);
    const auto sent = x.clicky.requests()[0];
    // The query order is fixed: credentials first, then the report's Clicky type (not its id), the
    // translated range and output=json, then each case's paging pairs.
    decltype(c.tail) expected = {{"site_id", "101"}, {"sitekey", "key-101"},
                                 {"type", std::string(qm::find_report(c.report)->clickyType)},
                                 {"date", "last-7-days"}, {"output", "json"}};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(sent.query, expected);
  }

  // Rows keep every key, absent values as null.
  x.data.items = 1;
  // A single visitor row carries all 18 keys. A value Clicky did not send is null, and the string
  // "65" becomes the number 65.
  auto one = Json::parse(x.fetch("visitors").json)["rows"]["rows"][0];
  EXPECT_EQ(one.size(), 18u);
  EXPECT_TRUE(one["referrerUrl"].is_null());
  EXPECT_EQ(one["timeTotal"], 65);
}

TEST(ReportCommands, RefusedRequestsNeverReachClicky) {
  ReportFixture x;
  // A Matomo site, so that the Clicky-only rule has a site to reject.
  const std::string matomo_site =
      x.add_site("matomo", x.f.seed_credential(qm::Provider::Matomo, {{"base_url", "https://m.example"}, {"token_auth", "t"}}),
                 "Shop");
  // A negative count of days ago gives tomorrow.
  const std::string tomorrow = days_ago(-1);
  // Both ends count, so 31 days ago through today covers 32 days, one more than lists allow.
  const std::string too_long = "custom:" + days_ago(31) + ":" + today_text();  // 32 days
  struct Case {
    std::string site;
    std::string report;
    std::string range;
    std::string error;
  };
  // Each row fails an earlier check while also breaking a later one. For example, no-such-site
  // with a future range reports the range. A too-long visitors range on no-such-site reports
  // not_found, so the site lookup comes before the length check. Report ids match exactly:
  // "Visitors" and " visitors" are refused. 2025-01-01 to 2025-03-01 counts 31 + 28 + 1 = 60 days.
  const std::vector<Case> cases = {
      // The range comes first, then the catalogue, then the site, then the list's length.
      {"no-such-site", "nope", "custom:" + today_text() + ":" + tomorrow,
       invalid_input("The end date " + tomorrow + " is in the future. Pick a date on or before " + today_text() + ".")},
      {x.site_id, "pages", "custom:" + tomorrow + ":" + tomorrow,
       invalid_input("The end date " + tomorrow + " is in the future. Pick a date on or before " + today_text() + ".")},
      {matomo_site, "nope", "7d",
       invalid_input("'nope' is not an available report. Return to Reports and choose from the list.")},
      {x.site_id, "Visitors", "7d",
       invalid_input("'Visitors' is not an available report. Return to Reports and choose from the list.")},
      {x.site_id, " visitors", "7d",
       invalid_input("' visitors' is not an available report. Return to Reports and choose from the list.")},
      {x.site_id, "visitors", too_long,
       invalid_input("Clicky lists visitors for at most 31 days at a time, and " + days_ago(31) + " to " +
                     today_text() + " covers 32 days. Pick a range of 31 days or fewer, then try again.")},
      {"no-such-site", "visitors", too_long, qm::app_error_json(qm::AppError::not_found("site", "no-such-site"))},
      {matomo_site, "visitors", "custom:" + days_ago(39) + ":" + today_text(),
       invalid_input("Reports are available for Clicky sites only; \u201cShop\u201d is a matomo site. Use \u201cOpen "
                     "in matomo\u201d on its page to reach its own reporting.")},
      {x.site_id, "actions", "custom:2025-01-01:2025-03-01",
       invalid_input("Clicky lists actions for at most 31 days at a time, and 2025-01-01 to 2025-03-01 covers 60 "
                     "days. Pick a range of 31 days or fewer, then try again.")},
      {"no-such-site", "visitors", "today", qm::app_error_json(qm::AppError::not_found("site", "no-such-site"))},
      {matomo_site, "visitors", "today",
       invalid_input("Reports are available for Clicky sites only; \u201cShop\u201d is a matomo site. Use \u201cOpen "
                     "in matomo\u201d on its page to reach its own reporting.")},
  };
  // Both commands share these checks and give identical error texts.
  for (const char* cmd : {"fetch_report", "export_report_csv"}) {
    for (const auto& c : cases) {
      auto r = x.f.call(cmd, Json{{"siteId", c.site}, {"reportId", c.report}, {"range", c.range}}.dump());
      EXPECT_FALSE(r.ok) << cmd << " " << c.report;
      EXPECT_EQ(r.json, c.error) << cmd << " " << c.report << " " << c.range;
    }
  }
  EXPECT_EQ(x.clicky.request_count(), 0u);
  // No refused request may open a file manager either.
  EXPECT_TRUE(x.f.handle.revealed_files().empty());

  // Arguments that cannot be read are refused with a plain text before the body runs.
  const std::pair<Json, std::string> bad_pages[] = {
      {-1, "invalid value: integer `-1`, expected u32"},
      {1.5, "invalid type: floating point `1.5`, expected u32"},
      {4294967296ll, "invalid value: integer `4294967296`, expected u32"},
      {"2", "invalid type: string \"2\", expected u32"},
  };
  for (const auto& [page, reason] : bad_pages) {
    auto r = x.fetch("visitors", "7d", page, true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Json::parse(r.json), "invalid args `page` for command `fetch_report`: " + reason) << page.dump();
  }
  // An unknown range name, or a start date after the end date, is refused as a bare string. This
  // holds even though "nope" is not a report, because arguments are read before any catalogue
  // check.
  for (const char* range : {"last-week", "custom:2025-02-01:2025-01-01"}) {
    auto bad_range = x.export_csv("nope", range);
    EXPECT_FALSE(bad_range.ok);
    EXPECT_TRUE(Json::parse(bad_range.json).is_string()) << bad_range.json;
  }
  EXPECT_EQ(x.clicky.request_count(), 0u);

  // The longest range a list allows, and any range of a ranked report, are asked for.
  x.data.items = 3;
  // 30 days ago through today is 31 days, the longest a list accepts.
  EXPECT_TRUE(x.fetch("visitors", "custom:" + days_ago(30) + ":" + today_text()).ok);
  // The 31-day limit applies only to lists: a ranked report over 32 days is still requested.
  EXPECT_TRUE(x.fetch("pages", too_long).ok);
  EXPECT_EQ(x.clicky.request_count(), 2u);
}

TEST(ReportExport, GathersEveryVisitorPageByPage) {
  ReportFixture x;
  // 2,500 visitors at 1,000 per page means pages 1 and 2 are full and page 3 holds 500. That short
  // page ends the export.
  x.data.items = 2500;
  auto r = x.export_csv("visitors");
  ASSERT_TRUE(r.ok) << r.json;
  // The file is named from the site name "My Blog!" reduced to "my-blog", then the report id and
  // the range.
  const fs::path path = x.downloads() / "my-blog-visitors-7d.csv";
  EXPECT_EQ(Json::parse(r.json), path.string());
  EXPECT_EQ(x.pages_asked(), (std::vector<std::string>{"1", "2", "3"}));
  for (const auto& req : x.clicky.requests()) EXPECT_EQ(req.query_value("limit"), "1000");

  const std::string text = read_file(path);
  ASSERT_TRUE(text.starts_with(kBom));
  // One header line plus 2,500 rows, each ending in '\n'.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2501);
  // The 65-second total is shown as "1m 5s" next to the raw 65. The address is the last column.
  EXPECT_NE(text.find("\nvisit 0,1m 5s,65,,,,,,,,,,,,192.0.2.0\n"), std::string::npos);
  EXPECT_NE(text.find("\nvisit 1999,"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nvisit 2499,1m 5s,65,,,,,,,,,,,,192.0.2.249\n"));
  // The finished file is revealed exactly once.
  EXPECT_EQ(x.f.handle.revealed_files(), std::vector<fs::path>{path});
  // Only the finished file remains, so no temporary file is left behind after paging.
  EXPECT_EQ(folder_entries(x.downloads()), std::vector<std::string>{"my-blog-visitors-7d.csv"});

  // A last full page is followed by one empty one; exactly 1,000 actions take two requests.
  x.clicky.clear_requests();
  x.data.items = 1000;
  ASSERT_TRUE(x.export_csv("actions", "yesterday").ok);
  EXPECT_EQ(x.pages_asked(), (std::vector<std::string>{"1", "2"}));
  const std::string actions = read_file(x.downloads() / "my-blog-actions-yesterday.csv");
  EXPECT_EQ(std::count(actions.begin(), actions.end(), '\n'), 1001);
  // Actions use their own header. Empty URL and referrer are written as empty fields.
  EXPECT_TRUE(actions.starts_with(std::string(kBom) + "Time,Type,Title,URL,Referrer\nvisit 0,pageview,Page 0,,\n"));
}

TEST(ReportExport, RankedReportsComeInOneRequestAndLargeOnesAreLogged) {
  qm::test::LogFileCapture log;
  ReportFixture x;
  // 5,000 rows is exactly the cap named in the log line. 4,999 below must not add another line.
  x.data.items = 5000;
  auto r = x.export_csv("pages", "30d");
  ASSERT_TRUE(r.ok) << r.json;
  ASSERT_EQ(x.clicky.request_count(), 1u);
  // Ranked exports ask once with limit=all and no page pair, unlike the paged lists.
  EXPECT_EQ(x.clicky.requests()[0].query_value("limit"), "all");
  EXPECT_EQ(x.clicky.requests()[0].query_value("page"), std::nullopt);
  const std::string text = read_file(x.downloads() / "my-blog-pages-30d.csv");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5001);
  // The percent field "1.5" is written as "1.5%".
  EXPECT_TRUE(text.starts_with(std::string(kBom) + "Title,Value,Percent,URL\nPage 0,1000,1.5%,https://example.com/0\n"));
  EXPECT_EQ(log.count("quillmetric_lib::commands::reports", "INFO", "report 'pages' hit Clicky's 5000 row export cap"),
            1u);

  x.data.items = 4999;
  ASSERT_TRUE(x.export_csv("pages", "30d").ok);
  EXPECT_EQ(log.count("quillmetric_lib::commands::reports", "INFO", "report 'pages' hit Clicky's 5000 row export cap"),
            1u);
}

TEST(ReportExport, TheCapLineMarksOnlyAWholeTableThatStoppedAtTheCap) {
  qm::test::LogFileCapture log;
  ReportFixture x;
  auto cap_lines = [&](std::string_view report) {
    return log.count("quillmetric_lib::commands::reports", "INFO",
                     "report '" + std::string(report) + "' hit Clicky's 5000 row export cap");
  };

  // A list read page by page to its end stopped at no cap, however long it is.
  x.data.items = 6000;
  ASSERT_TRUE(x.export_csv("visitors").ok);
  EXPECT_EQ(x.pages_asked().size(), 7u);
  EXPECT_EQ(cap_lines("visitors"), 0u) << log.text();

  // A whole table at the cap is noted as soon as it arrives, before the folder is looked for.
  x.data.items = 5000;
  // With no target folder the export fails, yet the cap line is already logged. This shows the row
  // count is checked as soon as the data arrives.
  fs::remove_all(x.downloads());
  EXPECT_FALSE(x.export_csv("pages").ok);
  EXPECT_EQ(cap_lines("pages"), 1u) << log.text();
}

TEST(ReportExport, ReplacesAnEarlierExportAndALinkAtItsName) {
  ReportFixture x;
  const fs::path path = x.downloads() / "my-blog-referrers-today.csv";
  const fs::path elsewhere = x.f.handle.root() / "elsewhere.txt";
  std::ofstream(elsewhere) << "keep me";
  // A symlink sits at the export's name, pointing at a file outside the downloads folder.
  fs::create_symlink(elsewhere, path);

  x.data.items = 2;
  auto first = x.export_csv("referrers", "today");
  ASSERT_TRUE(first.ok) << first.json;
  // The link itself is replaced by a regular file. Its target keeps "keep me", so the export never
  // writes through the link.
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_file(elsewhere), "keep me");

  x.data.items = 1;
  auto second = x.export_csv("referrers", "today");
  ASSERT_TRUE(second.ok) << second.json;
  // A second export to the same name returns the same path and overwrites the file, leaving only
  // one row.
  EXPECT_EQ(second.json, first.json);
  EXPECT_EQ(read_file(path), std::string(kBom) + "Title,Value,Percent,URL\nPage 0,1000,1.5%,https://example.com/0\n");
  EXPECT_EQ(folder_entries(x.downloads()), std::vector<std::string>{"my-blog-referrers-today.csv"});
}

TEST(ReportExport, AFailedExportLeavesTheEarlierFileWhole) {
  ReportFixture x;
  // 1,500 visitors take two pages, so the handler below can fail the second one.
  x.data.items = 1500;
  ASSERT_TRUE(x.export_csv("visitors").ok);
  const fs::path path = x.downloads() / "my-blog-visitors-7d.csv";
  const std::string earlier = read_file(path);

  // Clicky fails on the second page.
  x.clicky.on(kStats, [&](const RecordedRequest& r) {
    // Page 1 still answers. The 404 on page 2 must abort the export after some rows have already
    // been fetched.
    return r.query_value("page") == "2" ? Reply::status_only(404) : x.data.answer(r);
  });
  auto refused = x.export_csv("visitors");
  EXPECT_EQ(refused.json, qm::app_error_json(qm::AppError::from(qm::ProviderError::invalid_response(
                              "provider returned HTTP 404"))));
  // The earlier file is unchanged and nothing else remains, so a failed export never touches the
  // existing file.
  EXPECT_EQ(read_file(path), earlier);
  EXPECT_EQ(folder_entries(x.downloads()), std::vector<std::string>{"my-blog-visitors-7d.csv"});

  // The disk refuses more than 8 KiB half-way through the file.
  x.clicky.on(kStats, [&](const RecordedRequest& r) { return x.data.answer(r); });
  x.data.items = 500;
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // Writes stop at 8,192 bytes. 500 visitor rows exceed that, so the write fails part-way through.
  small.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = x.export_csv("visitors");
  ::setrlimit(RLIMIT_FSIZE, &before);
  EXPECT_EQ(failed.json, qm::app_error_json(qm::AppError::internal("could not write the export to " + path.string() +
                                                                   ": File too large")));
  EXPECT_EQ(read_file(path), earlier);
  EXPECT_EQ(folder_entries(x.downloads()), std::vector<std::string>{"my-blog-visitors-7d.csv"});
  // Only the first export revealed a file. Neither failure did.
  EXPECT_EQ(x.f.handle.revealed_files().size(), 1u);  // only the first export
}

TEST(ReportExport, FolderAndRevealFailures) {
  qm::test::LogFileCapture log;
  ReportFixture x;
  x.data.items = 3;
  const std::string no_folder = qm::app_error_json(qm::AppError::internal(
      "Could not find a folder to export into. Check that your Downloads folder exists, then export again."));
  const std::string target = "quillmetric_lib::commands::reports";

  // The folder is never created.
  fs::remove(x.downloads());
  auto missing = x.export_csv("pages");
  EXPECT_EQ(missing.json, no_folder);
  EXPECT_FALSE(fs::exists(x.downloads()));
  EXPECT_EQ(log.count(target, "WARN", "the export target is not a folder: " + x.downloads().string()), 1u);

  // A regular file at the folder's path gives the same user-facing error and a second identical
  // warning.
  std::ofstream(x.downloads()) << "a file, not a folder";
  EXPECT_EQ(x.export_csv("pages").json, no_folder);
  EXPECT_EQ(log.count(target, "WARN", "the export target is not a folder: " + x.downloads().string()), 2u);
  fs::remove(x.downloads());

  // A failed lookup of the downloads folder maps to the same message, with the lookup's reason in
  // the log.
  x.f.handle.fail_downloads_dir("no Downloads or home folder");
  EXPECT_EQ(x.export_csv("pages").json, no_folder);
  EXPECT_EQ(log.count(target, "WARN", "could not locate a folder to export into: no Downloads or home folder"), 1u);
  x.f.handle.fail_downloads_dir(std::nullopt);

  // A file manager that cannot show the file does not undo the export.
  fs::create_directories(x.downloads());
  // A failed reveal does not undo the export: the command still succeeds and the file stays, with
  // only a warning logged.
  x.f.handle.fail_reveal_file("no file manager");
  auto r = x.export_csv("pages");
  ASSERT_TRUE(r.ok) << r.json;
  const fs::path path = x.downloads() / "my-blog-pages-7d.csv";
  EXPECT_EQ(Json::parse(r.json), path.string());
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(log.count(target, "WARN", "exported " + path.string() + " but could not reveal it: no file manager"), 1u);
}
