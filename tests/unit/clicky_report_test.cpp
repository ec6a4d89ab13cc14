// The Clicky report fetch against a scripted Clicky API on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "providers/clicky/clicky.hpp"

using namespace std::chrono_literals;
using qm::ProviderError;
using qm::ReportPaging;
using qm::test::FakeService;
using qm::test::LogCapture;
using qm::test::Reply;
using Kind = qm::ProviderError::Kind;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// Every report in these tests is fetched from this one path. Each test scripts its replies here,
// so reports differ only by the type pair in the query.
constexpr const char* kStats = "/api/stats/4";
// The third value is the type sent as the `type` query pair and looked for as the block type. The
// last value is the kind that picks the row vector: visitors and actions are paged, and pages is
// ranked.
const qm::ReportDef kVisitors{"visitors", "Visitors", "visitors-list", qm::ReportGroup::Home, qm::ReportKind::Visitors};
const qm::ReportDef kActions{"actions", "Actions", "actions-list", qm::ReportGroup::Home, qm::ReportKind::Actions};
const qm::ReportDef kPages{"pages", "Pages", "pages", qm::ReportGroup::Popular, qm::ReportKind::Ranked};

std::string visitor_page(std::string_view type, int rows) {
  std::string items;
  for (int i = 0; i < rows; ++i) {
    // The comma goes only between items, so the array stays valid JSON for any count, including
    // zero.
    if (i > 0) items += ',';
    items += R"({"time":")" + std::to_string(1700000000 + i) + R"(","ip_address":"10.0.0.)" + std::to_string(i % 250) +
             R"(","actions":"3","session_id":)" + std::to_string(i) + "}";
  }
  // Wraps the items as [{type, dates:[{date, items}]}], the shape the report reader expects.
  return std::string(R"([{"type":")") + std::string(type) + R"(","dates":[{"date":"2024-05-01","items":[)" + items +
         "]}]}]";
}

// Each test gets a fresh fake service, client and site. The site's provider id 101 matches the
// "sitekey:101" secret, so the fetch sends "key-101".
class clicky_report : public ::testing::Test {
 protected:
  clicky_report() : client_(options()) {
    site_.id = "5f0c8a5e-0000-4000-8000-000000000002";
    site_.providerSiteId = "101";
  }
  static qm::HttpClientOptions options() {
    qm::HttpClientOptions o;
    o.timeout = 20s;
    // Retry waits return at once. The three 503 attempts in FailuresEndTheFetch therefore take no
    // real time.
    o.sleep = [](std::chrono::milliseconds) {};
    return o;
  }
  // Defaults to the last seven days, which the query carries as date=last-7-days.
  std::expected<qm::ReportRows, ProviderError> fetch(const qm::ReportDef& def, ReportPaging paging,
                                                     qm::DateRange range = qm::DateRange::last7()) {
    return qm::fetch_clicky_report(client_, svc_.base_url(), site_, secrets_, def, range, paging);
  }

  FakeService svc_;
  qm::HttpClient client_;
  qm::Site site_;
  qm::CredentialSecrets secrets_ = {{"sitekey:101", "key-101"}};
};

}  // namespace

// Page(0) and Page(1) both ask for page 1. Ranked reports ignore the page number and ask for 1000
// rows. All() asks for every row whatever the kind.
TEST(clicky_report_paging, PairsByKindAndPaging) {
  using qm::ReportKind;
  EXPECT_EQ(qm::clicky_report_paging_params(ReportKind::Visitors, ReportPaging::Page(0)),
            (Pairs{{"limit", "100"}, {"page", "1"}}));
  EXPECT_EQ(qm::clicky_report_paging_params(ReportKind::Actions, ReportPaging::Page(2)),
            (Pairs{{"limit", "100"}, {"page", "2"}}));
  EXPECT_EQ(qm::clicky_report_paging_params(ReportKind::Ranked, ReportPaging::Page(3)), (Pairs{{"limit", "1000"}}));
  for (auto kind : {ReportKind::Ranked, ReportKind::Visitors, ReportKind::Actions}) {
    EXPECT_EQ(qm::clicky_report_paging_params(kind, ReportPaging::All()), (Pairs{{"limit", "all"}}));
  }
}

// The query is compared as an ordered vector, so both the pair order and the values are fixed:
// site_id, sitekey, type, date and output, then the paging pairs.
TEST_F(clicky_report, QueryKeysAndPagingPerReportAndPage) {
  struct Row {
    const qm::ReportDef* def;
    ReportPaging paging;
    Pairs tail;  // the pairs after output=json
  };
  const std::vector<Row> rows = {
      {&kVisitors, ReportPaging::Page(0), {{"limit", "100"}, {"page", "1"}}},
      {&kVisitors, ReportPaging::Page(1), {{"limit", "100"}, {"page", "1"}}},
      {&kVisitors, ReportPaging::Page(2), {{"limit", "100"}, {"page", "2"}}},
      {&kActions, ReportPaging::Page(7), {{"limit", "100"}, {"page", "7"}}},
      {&kPages, ReportPaging::Page(3), {{"limit", "1000"}}},
      {&kPages, ReportPaging::All(), {{"limit", "all"}}},
      {&kVisitors, ReportPaging::All(), {{"limit", "all"}}},
  };
  // An empty array gives zero rows, but the result still carries the report's own kind.
  svc_.on(kStats, Reply::json("[]"));
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.def->id) + " page " + std::to_string(row.paging.page));
    // Clearing before each fetch makes requests()[0] belong to this row.
    svc_.clear_requests();
    auto r = fetch(*row.def, row.paging);
    ASSERT_TRUE(r) << qm::provider_error_debug(r.error());
    EXPECT_EQ(qm::report_rows_kind(*r), row.def->kind);
    EXPECT_EQ(qm::report_rows_size(*r), 0u);
    ASSERT_EQ(svc_.request_count(), 1u);
    Pairs want = {{"site_id", "101"},
                  {"sitekey", "key-101"},
                  {"type", std::string(row.def->clickyType)},
                  {"date", "last-7-days"},
                  {"output", "json"}};
    want.insert(want.end(), row.tail.begin(), row.tail.end());
    EXPECT_EQ(svc_.requests()[0].query, want);
  }
}

// The two replies are served in order: a full page of REPORT_PAGE_SIZE (100) rows, then a short
// page of 3.
TEST_F(clicky_report, VisitorPagesFullAndShort) {
  svc_.on(kStats, {Reply::json(visitor_page("visitors-list", 100)), Reply::json(visitor_page("visitors-list", 3))});
  auto full = fetch(kVisitors, ReportPaging::Page(1));
  ASSERT_TRUE(full);
  const auto& rows = std::get<std::vector<qm::VisitorRow>>(*full);
  ASSERT_EQ(rows.size(), qm::REPORT_PAGE_SIZE);
  EXPECT_EQ(rows[99].time, 1700000099);
  EXPECT_EQ(rows[99].ipAddress, "10.0.0.99");
  EXPECT_EQ(rows[99].actions, 3u);
  EXPECT_EQ(rows[99].sessionId, "99");

  auto short_page = fetch(kVisitors, ReportPaging::Page(2));
  ASSERT_TRUE(short_page);
  EXPECT_EQ(qm::report_rows_size(*short_page), 3u);
}

// Only the first date's items are used, so "/other-date" never appears. "/neg" (value -3) and the
// blank title " " are dropped, "1,200" reads as 1200 and "60" as 60.0. Page 3 gives the same rows
// because ranked requests carry no page.
TEST_F(clicky_report, RankedReportComesWholeFromTheFirstDate) {
  svc_.on(kStats, Reply::json(R"([{"type":"pages","dates":[
      {"items":[{"title":"/a","value":"1,200","value_percent":"60","url":"https://e.x/a"},{"title":"/neg","value":-3},
                {"title":" ","value":3},{"title":"/b","value":800}]},
      {"items":[{"title":"/other-date","value":5}]}]}])"));
  auto page1 = fetch(kPages, ReportPaging::Page(1));
  auto page3 = fetch(kPages, ReportPaging::Page(3));
  ASSERT_TRUE(page1);
  ASSERT_TRUE(page3);
  const std::vector<qm::RankedRow> want = {{"/a", 1200, 60.0, "https://e.x/a"}, {"/b", 800, std::nullopt, std::nullopt}};
  EXPECT_EQ(std::get<std::vector<qm::RankedRow>>(*page1), want);
  EXPECT_EQ(std::get<std::vector<qm::RankedRow>>(*page3), want);
}

// The only block has type "visitors", not the requested "visitors-list". It is still used, and one
// warning is logged.
TEST_F(clicky_report, OnlyBlockOfAnotherTypeIsUsedWithAWarning) {
  LogCapture logs;
  svc_.on(kStats, Reply::json(visitor_page("visitors", 2)));
  auto r = fetch(kVisitors, ReportPaging::Page(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(qm::report_rows_size(*r), 2u);
  EXPECT_EQ(logs.count("Clicky returned block 'visitors' for requested type 'visitors-list'; using it"), 1u);
}

// Each failure ends the fetch with a single error. A 503 is retried to three requests and then
// reported as Transport. A 404 and a 403 are not retried. An error object in a successful reply
// becomes InvalidResponse carrying its text. An announced length over 8 MiB is refused.
TEST_F(clicky_report, FailuresEndTheFetch) {
  struct Row {
    const char* name;
    std::vector<Reply> replies;
    Kind kind;
    std::string text;
    std::size_t requests;
  };
  const std::vector<Row> rows = {
      {"404", {Reply::text("no", 404)}, Kind::InvalidResponse, "provider returned HTTP 404 Not Found", 1},
      {"503 three times", {Reply::status_only(503)}, Kind::Transport,
       "provider returned HTTP 503 Service Unavailable", 3},
      {"403", {Reply::status_only(403)}, Kind::Unauthorized, "", 1},
      {"error object", {Reply::json(R"([{"error":"Daily limit reached"}])")}, Kind::InvalidResponse,
       "Daily limit reached", 1},
      {"too large", {Reply::announce_length(9'000'000)}, Kind::InvalidResponse,
       "the provider's response exceeded the 8 MiB this app will read (at least 9000000 bytes)", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_.clear_requests();
    svc_.on(kStats, row.replies);
    auto r = fetch(kActions, ReportPaging::All());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
    EXPECT_EQ(r.error().text, row.text);
    EXPECT_EQ(svc_.request_count(), row.requests);
  }

  // From here the request count stays 0. Both the out-of-range start and the missing key are
  // refused before anything is sent.
  svc_.clear_requests();
  const auto today = std::chrono::sys_days(qm::local_today());
  auto old = fetch(kPages, ReportPaging::Page(1),
                   qm::DateRange::custom(qm::CalendarDate(today - std::chrono::days(400)), qm::local_today()));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind, Kind::PlanRequired);
  // A site-specific key that is present but blank is not replaced by the plain "sitekey", so the
  // fetch reports the field as missing.
  secrets_ = {{"sitekey:101", "  "}, {"sitekey", "plain"}};
  auto no_key = fetch(kPages, ReportPaging::Page(1));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), ProviderError::missing_credential_field("sitekey"));
  EXPECT_EQ(svc_.request_count(), 0u);
}
