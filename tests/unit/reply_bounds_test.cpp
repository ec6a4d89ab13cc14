// Replies and stored documents of any shape are read in bounded stack, near-linear time and
// memory in proportion to what was asked for.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/credentials.hpp"
#include "core_fixture.hpp"
#include "fake_service.hpp"
#include "models/dates.hpp"
#include "models/json.hpp"
#include "models/settings.hpp"
#include "models/snapshot.hpp"
#include "providers/clicky/clicky.hpp"
#include "providers/clicky/clicky_stats.hpp"
#include "providers/http.hpp"
#include "providers/matomo/matomo_reply.hpp"
#include "providers/record_reader.hpp"

// Counts the bytes held through operator new, and the most held at once since the last reset.
namespace {
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_held.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void counted_free(void* p) {
  if (p == nullptr) return;
  g_held.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
// Bytes held at the peak since the call, above what was held at the call.
struct PeakMeter {
  std::size_t base = g_held.load();
  PeakMeter() { g_peak.store(base); }
  std::size_t extra() const { return g_peak.load() - base; }
};
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using qm::test::CoreFixture;
using qm::test::Reply;

namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string many_keys(std::size_t n, std::string_view repeat_at_end = "") {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) out += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  if (!repeat_at_end.empty()) out += "\"" + std::string(repeat_at_end) + "\":0,";
  out.back() = '}';
  return out;
}

template <class F>
std::chrono::milliseconds time_of(F&& f) {
  // The processor time of this thread, which the readers run on: other work on a busy machine
  // does not count against them.
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto start = cpu_now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(cpu_now() - start);
}

std::string invalid_response_json() {
  return qm::app_error_json(qm::AppError::from(qm::ProviderError::invalid_response("")));
}

}  // namespace

TEST(ReplyNesting, StrictAndLenientReadersStopAtTheDepthLimit) {
  const std::size_t limit = qm::json::kMaxNestingDepth;
  EXPECT_TRUE(qm::json::parse_strict(nested_arrays(limit)));
  EXPECT_TRUE(qm::json::parse(nested_arrays(limit)));
  for (const std::string& deep :
       {nested_arrays(limit + 1), nested_arrays(50'000), std::string(50'000, '['),
        "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}",
        std::string(200, '[') + std::string(100, '{') + std::string("\"a\":1")}) {
    auto strict = qm::json::parse_strict(deep);
    ASSERT_FALSE(strict);
    EXPECT_FALSE(qm::json::parse_strict_outer(deep));
    EXPECT_FALSE(qm::json::parse(deep));
  }
  EXPECT_EQ(qm::json::parse_strict(nested_arrays(limit + 1)).error(), "nesting deeper than 256 levels");
}

TEST(ReplyNesting, DeepClickyRepliesEndAsInvalidResponsesThroughTheDispatcher) {
  qm::test::FakeService clicky;
  CoreFixture f({{"clicky", clicky.base_url()}});
  const auto site_key = f.store_credential("clicky", R"({"sitekey":"k","site_id":"1"})");
  const auto account = f.store_credential("clicky", R"({"username":"ann","password":"pw"})");
  const std::string deep = nested_arrays(50'000);
  clicky.on("/api/stats/4",
            Reply::json(R"([{"type":"visitors-online","dates":[{"date":"today","items":[{"value":)" + deep + "}]}]}]"));
  clicky.on("/api/account/sites", Reply::json(R"([{"site_id":)" + deep + R"(,"sitekey":"k"}])"));

  const auto unreadable = qm::credential_test_result_to_json(
      {false, qm::provider_error_message(qm::ProviderError::invalid_response(""))});
  for (const auto& ref : {site_key, account}) {
    const std::string args = Json{{"provider", "clicky"}, {"credentialRef", ref}}.dump();
    EXPECT_EQ(f.call("test_credential", args).json, unreadable);
    EXPECT_EQ(f.call("discover_provider_sites", args).json, invalid_response_json());
  }
  // Still up and answering.
  EXPECT_EQ(f.call("list_sites").json, "[]");
}

// One read of an 80,000-key object: a pairwise check of repeated keys took half a minute in an
// optimised build, and takes minutes in the unoptimised sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kOneRead = 10'000ms;
#else
constexpr auto kOneRead = 1000ms;
#endif

TEST(ReplyKeys, ManyKeysAreReadOrRefusedQuickly) {
  const std::string plain = many_keys(80'000);
  const std::string repeated = many_keys(80'000, "k0");
  const std::string unknown = plain.substr(0, plain.size() - 1) + ",";
  ASSERT_GT(plain.size(), 800'000u);
  auto quick = [](auto&& read) { EXPECT_LT(time_of(read), kOneRead); };

  quick([&] {
    auto doc = qm::json::parse_strict(plain);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->size(), 80'000u);
  });
  quick([&] { EXPECT_EQ(qm::json::parse_strict(repeated).error(), "duplicate field `k0`"); });
  // Only the outermost object refuses a repeat there; deeper down the later value wins.
  quick([&] { EXPECT_FALSE(qm::json::parse_strict_outer(repeated)); });
  quick([&] {
    auto inner = qm::json::parse_strict_outer("{\"x\":" + repeated + "}");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->at("x").size(), 80'000u);
    EXPECT_EQ(inner->at("x").at("k0"), 0);
  });
  // Command arguments: the later value wins, in the first key's place.
  quick([&] {
    auto lenient = qm::json::parse(many_keys(80'000, "k5"));
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->size(), 80'000u);
    EXPECT_EQ(lenient->at("k5"), 0);
    EXPECT_EQ(lenient->begin().key(), "k0");
  });
  auto args = qm::json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->dump(), R"({"a":3,"b":2})");
  // Unknown keys of stored documents.
  quick([&] {
    EXPECT_NE(qm::snapshot_from_json(unknown + R"("k1":1})").error().find("duplicate field `k1`"), std::string::npos);
  });
  quick([&] { EXPECT_NE(qm::snapshot_from_json(plain).error().find("missing field"), std::string::npos); });
  EXPECT_NE(qm::snapshot_from_json(R"({"siteId":"s","siteId":"t"})").error().find("duplicate field `siteId`"),
            std::string::npos);
  quick([&] { EXPECT_EQ(qm::app_settings_from_json(plain).error(), "missing field `theme`"); });
  quick([&] { EXPECT_EQ(qm::app_settings_from_json(repeated).error(), "duplicate field `k0`"); });
}

TEST(ReplyKeys, RepeatsAreNamedByTheirFirstRepetition) {
  EXPECT_EQ(qm::json::parse_strict(R"({"b":1,"a":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"a":2,"b":2})").error(),
            "duplicate field `a`");
  EXPECT_EQ(qm::json::parse_strict(R"({"b":1,"a":1,"b":2,"a":2})").error(), "duplicate field `b`");
  EXPECT_EQ(qm::json::parse_strict(R"([{"x":1},{"y":{"z":1,"z":2}}])").error(), "duplicate field `z`");
}

TEST(ReplyText, NothingMayFollowTheValueNotEvenAfterANulByte) {
  using namespace std::string_literals;
  for (const std::string& text : {"[]\0{{{"s, "[]\0"s, "{}\0 "s, "\"a\0\""s, "1\0"s, "\0[]"s}) {
    EXPECT_FALSE(qm::json::parse_strict(text)) << text;
    EXPECT_FALSE(qm::json::parse_strict_outer(text)) << text;
  }
  EXPECT_TRUE(qm::json::parse_strict("[] \n"));
  EXPECT_FALSE(qm::clicky_check_response("[]\0{{{"s));
}

// Replies of tiny values (empty objects, bare numbers) are refused before they swell in memory
// far past their own size; ordinary replies of the same size read whole.
TEST(ReplyValues, TinyValuesCannotSwellPastASmallMultipleOfTheReply) {
  constexpr std::size_t kReply = 2u << 20;
  auto repeated = [](std::string_view item, std::size_t bytes) {
    std::string out = "[";
    while (out.size() + item.size() + 1 < bytes) (out += item) += ',';
    out.back() = ']';
    return out;
  };
  for (const std::string& tiny : {repeated("{}", kReply), repeated("[]", kReply), repeated("1", kReply),
                                  "{\"dates\":" + repeated("{}", kReply) + "}"}) {
    PeakMeter meter;
    auto read = qm::json::parse_strict(tiny);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the document holds more values than its size allows");
    EXPECT_LT(meter.extra(), 32 * tiny.size()) << "bytes held at the peak";
    EXPECT_FALSE(qm::json::parse(tiny));
  }
  // A report-like reply of the same size: every value is built.
  const std::string rows = repeated(R"({"title":"/a","value":"12","value_percent":"3.5"})", kReply);
  PeakMeter meter;
  auto read = qm::json::parse_strict(rows);
  ASSERT_TRUE(read) << read.error();
  EXPECT_GT(read->size(), 40'000u);
}

// Whatever a reply near the size cap is made of, the values built from it stay within the
// reply limit: with the body, a reply takes at most about three times its size.
TEST(ReplyValues, ServiceRepliesBuildAtMostTheReplyLimit) {
  const std::size_t size = qm::MAX_RESPONSE_BYTES - 4096;
  auto filled = [&](std::string_view item, std::string_view head = "", std::string_view tail = "") {
    std::string out(head);
    out += '[';
    while (out.size() + item.size() + tail.size() + 3 < size) (out += item) += ',';
    (out += item) += ']';
    return out + std::string(tail);
  };
  std::string keys = "{";
  for (std::size_t i = 0; keys.size() + 24 < size; ++i) keys += "\"" + std::to_string(i) + "\":0,";
  keys.back() = '}';
  for (const std::string& body : {filled("0"), filled("{}"), filled("\"\""), filled("[]", R"({"reports":)", "}"),
                                  filled(R"({"x":1,"y":2})"), keys}) {
    SCOPED_TRACE(body.substr(0, 40));
    {
      PeakMeter meter;
      EXPECT_FALSE(qm::records::parse_reply(body));
      EXPECT_LT(meter.extra(), 2 * body.size());
    }
    {
      PeakMeter meter;
      EXPECT_FALSE(qm::clicky_check_response(body, qm::kClickyItemsPerDateCap));
      EXPECT_LT(meter.extra(), 2 * body.size());
    }
  }
  // The site lists, read one record at a time. A Clicky site without an id is left out.
  for (const std::string& body : {filled("0"), filled("{}"), keys}) {
    SCOPED_TRACE(body.substr(0, 40));
    {
      PeakMeter meter;
      EXPECT_FALSE(qm::matomo_site_list_reply(body, "https://m.example"));
      EXPECT_LT(meter.extra(), 2 * body.size());
    }
    {
      PeakMeter meter;
      auto sites = qm::clicky_read_account_sites(body);
      EXPECT_TRUE(!sites || sites->sites.empty());
      EXPECT_LT(meter.extra(), 2 * body.size());
    }
  }
  // Lists of the smallest records would keep several times their size: they are refused at the limit.
  const std::string too_many = "the document holds more values than its size allows";
  {
    const std::string body = filled(R"({"idsite":1})");
    PeakMeter meter;
    auto sites = qm::matomo_site_list_reply(body, "https://matomo.example.com/analytics");
    ASSERT_FALSE(sites);
    EXPECT_EQ(sites.error().text, "could not read the Matomo site list: " + too_many);
    EXPECT_LT(meter.extra(), 2 * body.size());
  }
  {
    std::string body = "[";
    for (std::size_t i = 0; body.size() + 32 < size; ++i) body += R"({"site_id":)" + std::to_string(i) + R"(,"sitekey":"k"},)";
    body.back() = ']';
    PeakMeter meter;
    auto sites = qm::clicky_read_account_sites(body);
    ASSERT_FALSE(sites);
    EXPECT_EQ(sites.error().text, "could not read the Clicky site list: " + too_many);
    EXPECT_LT(meter.extra(), 2 * body.size());
  }
  // An ordinary page of dense records, several times its size in memory, still reads whole.
  std::string page = "[";
  for (int i = 0; i < 1000; ++i) {
    page += R"({"time":"1700000000","ip_address":"192.0.2.1","geolocation":"Berlin, Germany","landing_page":)"
            R"("https://example.com/a/long/path","referrer_url":"https://search.example/?q=x","session_id":")" +
            std::to_string(i) + R"(","actions":"3","time_total":"65"},)";
  }
  page.back() = ']';
  auto read = qm::records::parse_reply(page);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 1000u);
}

TEST(ReportRows, LargeRepliesYieldNoMoreRowsThanTheLimitAndStaySmall) {
  // About 8 MiB of bare numbers: over four million items.
  std::string items;
  items.reserve(qm::MAX_RESPONSE_BYTES);
  while (items.size() + 64 < qm::MAX_RESPONSE_BYTES - 100) items += "1,";
  items += "1";
  const std::string visitors = R"([{"type":"visitors-list","dates":[{"date":"d","items":[)" + items + "]}]}]";
  std::string ranked_items;
  while (ranked_items.size() + 64 < qm::MAX_RESPONSE_BYTES - 100) ranked_items += R"({"title":"a","value":1},)";
  ranked_items += "{}";
  const std::string pages = R"([{"type":"pages","dates":[{"date":"d","items":[)" + ranked_items + "]}]}]";

  {
    PeakMeter meter;
    auto picked = qm::clicky_select_block(visitors, "visitors-list", qm::REPORT_PAGE_SIZE);
    ASSERT_TRUE(picked);
    auto rows = qm::clicky_visitor_rows(*picked);
    EXPECT_EQ(rows.size(), qm::REPORT_PAGE_SIZE);
    EXPECT_FALSE(rows.front().time);
    EXPECT_LT(meter.extra(), 1u << 20) << "bytes held at the peak";
  }
  {
    PeakMeter meter;
    auto blocks = qm::clicky_check_response(pages, qm::kClickyRankedReportLimit);
    ASSERT_TRUE(blocks);
    auto rows = qm::clicky_ranked_rows(*blocks, "pages");
    EXPECT_EQ(rows.size(), qm::kClickyRankedReportLimit);
    EXPECT_LT(meter.extra(), 2u << 20) << "bytes held at the peak";
  }
  {
    // An export reads at most its cap and refuses a reply that holds more.
    PeakMeter meter;
    auto picked = qm::clicky_select_block(visitors, "visitors-list", qm::kClickyExportRowLimit + 1);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->size(), qm::kClickyExportRowLimit + 1);
    EXPECT_LT(meter.extra(), visitors.size() / 2) << "bytes held at the peak";
  }
  {
    // A stats reply: each date keeps as many items as any request asks for.
    std::string empty_items;
    while (empty_items.size() + 64 < qm::MAX_RESPONSE_BYTES - 100) empty_items += "{},";
    empty_items += "{}";
    const std::string stats = R"([{"type":"visitors","dates":[{"date":"d","items":[)" + empty_items + "]}]}]";
    PeakMeter meter;
    auto blocks = qm::clicky_check_response(stats, qm::kClickyItemsPerDateCap);
    ASSERT_TRUE(blocks);
    EXPECT_EQ(blocks->front().dates.front().items.size(), qm::kClickyItemsPerDateCap);
    // The JSON library keeps the punctuation read since the last scalar for its messages: a
    // reply of nothing but brackets costs it up to three times its size while growing.
    EXPECT_LT(meter.extra(), 3 * stats.size() + (2u << 20)) << "bytes held at the peak";
  }
  // Items past the limit are still checked: a broken one refuses the reply.
  EXPECT_FALSE(qm::clicky_select_block(R"([{"type":"t","dates":[{"items":[1,2,{"a":1,"a":2}]}]}])", "t", 1));
  EXPECT_FALSE(qm::clicky_select_block(R"([{"type":"t","dates":[{"items":[1,2,)" + nested_arrays(300) + "]}]}]", "t", 1));
}

TEST(ReportRows, FetchesKeepToTheirLimitAndExportsRefuseWhatTheyCannotHold) {
  qm::test::FakeService svc;
  qm::HttpClientOptions o;
  o.timeout = 5s;
  o.sleep = [](std::chrono::milliseconds) {};
  qm::HttpClient client(o);
  qm::Site site;
  site.id = "5f0c8a5e-0000-4000-8000-000000000002";
  site.providerSiteId = "101";
  const qm::CredentialSecrets secrets = {{"sitekey:101", "key-101"}};
  const qm::ReportDef visitors{"visitors", "Visitors", "visitors-list", qm::ReportGroup::Home, qm::ReportKind::Visitors};
  const qm::ReportDef pages{"pages", "Pages", "pages", qm::ReportGroup::Popular, qm::ReportKind::Ranked};
  auto reply = [](std::string_view type, std::size_t n, std::string_view item) {
    std::string items;
    for (std::size_t i = 0; i < n; ++i) items += std::string(item) + ",";
    items.pop_back();
    return R"([{"type":")" + std::string(type) + R"(","dates":[{"date":"d","items":[)" + items + "]}]}]";
  };
  auto fetch = [&](const qm::ReportDef& def, qm::ReportPaging paging) {
    return qm::fetch_clicky_report(client, svc.base_url(), site, secrets, def, qm::DateRange::last7(), paging);
  };
  svc.on("/api/stats/4", {Reply::json(reply("visitors-list", 150, R"({"time":1})")),
                          Reply::json(reply("pages", 1500, R"({"title":"a","value":1})")),
                          Reply::json(reply("visitors-list", qm::kClickyExportRowLimit, R"({"time":"1700000000"})")),
                          Reply::json(reply("visitors-list", qm::kClickyExportRowLimit + 1, R"({"time":"1700000000"})")),
                          Reply::json(reply("pages", qm::kClickyExportRowLimit + 1, R"({"title":"a","value":1})"))});
  auto page = fetch(visitors, qm::ReportPaging::Page(1));
  ASSERT_TRUE(page);
  EXPECT_EQ(qm::report_rows_size(*page), qm::REPORT_PAGE_SIZE);
  auto ranked = fetch(pages, qm::ReportPaging::Page(1));
  ASSERT_TRUE(ranked);
  EXPECT_EQ(qm::report_rows_size(*ranked), qm::kClickyRankedReportLimit);
  auto whole = fetch(visitors, qm::ReportPaging::All());
  ASSERT_TRUE(whole);
  EXPECT_EQ(qm::report_rows_size(*whole), qm::kClickyExportRowLimit);
  for (const auto* def : {&visitors, &pages}) {
    auto too_many = fetch(*def, qm::ReportPaging::All());
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind, qm::ProviderError::Kind::InvalidResponse);
  }
}

TEST(Timestamps, TimesTheClockCannotHoldAreUnreadable) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: unreadable
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00+00:00"},
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807+00:00"},
      {"2262-04-11T23:47:16.854775808Z", nullptr},
      {"2262-04-12T00:30:00+01:00", "2262-04-11T23:30:00+00:00"},
      {"2262-04-11T23:30:00-01:00", nullptr},
      {"2263-01-01T00:00:00Z", nullptr},
      {"9999-12-31T23:59:60.999999999-23:59", nullptr},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192+00:00"},
      {"1677-09-21T00:12:43.145224191Z", nullptr},
      {"1677-09-21T00:12:43Z", nullptr},
      {"1677-09-20T23:30:00-01:00", "1677-09-21T00:30:00+00:00"},
      {"1677-01-01T00:00:00Z", nullptr},
      {"0000-01-01T00:00:00+23:59", nullptr},
  };
  for (const auto& c : cases) {
    auto t = qm::parse_timestamp(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(t) << c.text;
    } else {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(qm::format_timestamp(*t), c.written) << c.text;
    }
  }
}
