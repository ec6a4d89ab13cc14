// Readers of Clicky's replies and the small rules around them; no network.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "providers/clicky/clicky.hpp"
#include "providers/clicky/clicky_stats.hpp"

using qm::Json;
using qm::ProviderError;
using Kind = qm::ProviderError::Kind;
using namespace std::chrono;

namespace {

// Dereferences the parse result without checking it, so it is only for literals known to be valid
// JSON.
Json j(const char* text) { return *qm::json::parse(text); }

// The saturation ceiling that counts clamp to.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Matching ignores case: "Bad PASSWORD" and "No ACCESS" count, and the escaped letter in the
// sitekey row shows the folding is not ASCII-only. When an array holds several errors, the last
// one decides the result. "[]" gives InvalidResponse with empty text. A duplicate "error" key
// makes the body unreadable.
TEST(clicky_stats, ErrorRepliesMapToUnauthorizedOrInvalidResponse) {
  struct Row {
    const char* body;
    Kind kind;
    std::string text;  // InvalidResponse text; a trailing "*" means prefix
  };
  const std::vector<Row> rows = {
      {R"({"error":"Invalid sitekey for this site"})", Kind::Unauthorized, ""},
      {R"([{"error":"Invalid site ID"}])", Kind::Unauthorized, ""},
      {R"([{"error":"Invalid site ID"},{"error":"You have exceeded your Daily Limit"}])", Kind::InvalidResponse,
       "You have exceeded your Daily Limit"},
      {R"([{"error":"daily limit"},{"error":"Wrong Site Key"}])", Kind::Unauthorized, ""},
      {R"({"error":"Bad PASSWORD","code":7})", Kind::Unauthorized, ""},
      {R"({"error":"No ACCESS to this site"})", Kind::Unauthorized, ""},
      {R"({"error":"SITE\u212AEY missing"})", Kind::Unauthorized, ""},
      {R"({"error":"You have exceeded your Daily Limit"})", Kind::InvalidResponse,
       "You have exceeded your Daily Limit"},
      {"[]", Kind::InvalidResponse, ""},
      {"<html><body>502</body></html>", Kind::InvalidResponse, "could not read the Clicky response: *"},
      {R"([{"type":"visitors"},{"dates":[]}])", Kind::InvalidResponse,
       "could not read the Clicky response: missing field `error`"},
      {R"({"error":"a","error":"Invalid"})", Kind::InvalidResponse, "could not read the Clicky response: *"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    const ProviderError e = qm::clicky_map_error(r.body);
    EXPECT_EQ(e.kind, r.kind);
    // A trailing "*" means the expected text is a prefix. Requiring the actual text to be longer
    // also checks that some detail follows it.
    if (r.text.ends_with('*')) {
      EXPECT_TRUE(e.text.starts_with(r.text.substr(0, r.text.size() - 1))) << e.text;
      EXPECT_GT(e.text.size(), r.text.size());
    } else {
      EXPECT_EQ(e.text, r.text);
    }
  }
}

// Only string errors count as a refusal. A numeric error, an array element without an error, an
// empty array, a site list or HTML all give nullopt. Among several errors the last one decides:
// "Wrong password" gives unauthorized, while "Account suspended" passes its text through. Extra
// fields such as "code" or "sites" do not stop a refusal.
TEST(clicky_stats, AccountLoginRefusals) {
  qm::test::LogCapture logs;
  struct Row {
    const char* body;
    std::optional<ProviderError> error;  // nothing: not a refusal
    const char* logged;                  // the refusal text in the warning
  };
  const std::vector<Row> rows = {
      {R"({"error":"Invalid username or password"})", ProviderError::unauthorized(), "Invalid username or password"},
      {R"([{"error":"Daily limit"},{"error":"Wrong password","code":3}])", ProviderError::unauthorized(),
       "Wrong password"},
      {R"([{"error":"Wrong password"},{"error":"Account suspended"}])",
       ProviderError::invalid_response("Account suspended"), "Account suspended"},
      {R"({"error":"Too many requests","sites":[]})", ProviderError::invalid_response("Too many requests"),
       "Too many requests"},
      {R"({"error":5})", std::nullopt, nullptr},
      {R"([{"error":"Invalid"},{"site_id":2}])", std::nullopt, nullptr},
      {"[]", std::nullopt, nullptr},
      {R"([{"site_id":1,"sitekey":"k"}])", std::nullopt, nullptr},
      {R"({"sites":[]})", std::nullopt, nullptr},
      {"<html>login</html>", std::nullopt, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    // The capture keeps its lines across rows, so only the lines added by this call are measured.
    const auto before = logs.lines().size();
    EXPECT_EQ(qm::clicky_login_error(r.body), r.error);
    const auto lines = logs.lines();
    if (r.logged == nullptr) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), std::string("quillmetric_lib::providers::clicky warning Clicky refused the account login: ") +
                                  r.logged);
    }
  }
}

// The top level must be an array of objects, each with a string "type". The fields dates, date and
// items may be left out but not set to null. A title or url of the wrong type rejects the body,
// while unknown fields may hold anything. Duplicate keys and trailing text are rejected, and
// surrounding whitespace is allowed.
TEST(clicky_stats, BlockListReader) {
  struct Row {
    const char* body;
    bool readable;
  };
  const std::vector<Row> rows = {
      {"[]", true},
      {" [ ] \r\n\t", true},
      {R"([{"type":"visitors"}])", true},
      {R"([{"type":"visitors","dates":[{"items":[]}],"extra":{"any":[1,{"x":null}]}}])", true},
      {R"([{"type":"visitors","dates":[{"date":"2024-05-01"}]}])", true},
      {R"([{"type":"pages","dates":[{"items":[{"title":null,"value":null,"url":null,"other":5}]}]}])", true},
      {R"([{"type":"visitors","dates":null}])", false},
      {R"([{"type":null}])", false},
      {R"([{"type":"visitors","dates":[{"date":null}]}])", false},
      {R"([{"type":"visitors","dates":[{"items":null}]}])", false},
      {R"([{"type":"pages","dates":[{"items":[{"title":5}]}]}])", false},
      {R"([{"type":"pages","dates":[{"items":[{"url":[]}]}]}])", false},
      {R"([{"type":"a","type":"b"}])", false},
      {R"([{"dates":[]}])", false},
      {R"({"type":"visitors"})", false},
      {"[] x", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(qm::read_stats_blocks(r.body).has_value(), r.readable);
  }
  // A missing date reads as an empty string. An item value is kept as raw Json. A block without
  // dates gets an empty list.
  auto blocks = qm::read_stats_blocks(R"([{"type":"visitors","dates":[{"items":[{"value":"3"}]}]},{"type":"x"}])");
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].dates[0].date, "");
  EXPECT_EQ((*blocks)[0].dates[0].items[0].value, Json("3"));
  EXPECT_TRUE((*blocks)[1].dates.empty());
}

// Strings are trimmed and their commas removed, so "1,5" is 15, not one and a half. A leading "+",
// a bare trailing or leading dot, an exponent and inf or infinity in any case are accepted.
// Percent signs, hex, double signs, a bare "e", empty text, booleans, objects, arrays and null are
// refused.
TEST(clicky_stats, LooseNumbersAndTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<const char*, std::optional<double>>> numbers = {
      {"\"1,234\"", 1234},  {"\" 56 \"", 56},   {"\"1,5\"", 15},       {"\"12%\"", std::nullopt},
      {"\"n/a\"", std::nullopt}, {"true", std::nullopt}, {"{}", std::nullopt}, {"[3]", std::nullopt},
      {"null", std::nullopt},   {"3", 3},         {"-2.5", -2.5},        {"\"-2.5e1\"", -25},
      {"\"+5\"", 5},            {"\"\"", std::nullopt}, {"\".\"", std::nullopt}, {"\"1.\"", 1},
      {"\".5\"", 0.5},          {"\"INF\"", inf},  {"\"-infinity\"", -inf}, {"\"1e400\"", inf},
      {"\"1e\"", std::nullopt}, {"\"0x10\"", std::nullopt}, {"\"+-1\"", std::nullopt}, {"1e20", 1e20},
  };
  for (const auto& [text, want] : numbers) {
    SCOPED_TRACE(text);
    const Json v = j(text);
    EXPECT_EQ(qm::clicky_number(&v), want);
  }
  // Beyond the range of a double: the first significant digit decides between 0 and infinity.
  const std::string tiny_fraction = "0." + std::string(400, '0') + "1";
  const std::vector<std::pair<std::string, double>> out_of_range = {
      {"1e-400", 0.0},  {tiny_fraction + "e5", 0.0}, {"-" + tiny_fraction + "e5", -0.0},
      {"0.0001e400", inf}, {"12e-330", 0.0},         {"1" + std::string(400, '0') + "e-50", inf},
  };
  // These are built as Json strings rather than parsed, so each one goes through the text reader.
  // "12e-330" is 1.2e-329, below every positive double, and gives 0. "0.0001e400" is 1e396 and
  // gives infinity.
  for (const auto& [text, want] : out_of_range) {
    SCOPED_TRACE(text.substr(0, 40));
    const Json v(text);
    EXPECT_EQ(qm::clicky_number(&v), want);
  }
  // The result is checked with isnan, because NaN never compares equal to itself.
  const Json nan_text("NaN");
  ASSERT_TRUE(qm::clicky_number(&nan_text));
  EXPECT_TRUE(std::isnan(*qm::clicky_number(&nan_text)));
  // A null pointer stands for an absent field and gives no number.
  EXPECT_EQ(qm::clicky_number(nullptr), std::nullopt);

  // Strings are trimmed, and blank ones give nothing. Numbers and booleans are rendered as text.
  // An array yields its first element, read the same way, so [["a"]] gives "a" while [] and [[]]
  // give nothing. Objects and null give nothing.
  const std::vector<std::pair<const char*, std::optional<std::string>>> texts = {
      {R"([["a"]])", "a"}, {"[]", std::nullopt}, {"3", "3"},          {"-3", "-3"},
      {"false", "false"},  {"\" x \"", "x"},    {"\"  \"", std::nullopt}, {"null", std::nullopt},
      {"{}", std::nullopt}, {"2.5", "2.5"},     {"[[]]", std::nullopt},
  };
  for (const auto& [text, want] : texts) {
    SCOPED_TRACE(text);
    const Json v = j(text);
    EXPECT_EQ(qm::clicky_text(&v), want);
  }
}

// A missing, negative or NaN value counts 0, and fractions truncate (12.9 gives 12).
// 18446744073709551616.0 is exactly 2^64, one past the largest uint64, so it saturates at kMax.
// The online count keeps a missing value as nullopt and saturates at the 32-bit maximum.
TEST(clicky_stats, CountsAndOnlineCounts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(qm::clicky_count(std::nullopt), 0u);
  EXPECT_EQ(qm::clicky_count(-2.0), 0u);
  EXPECT_EQ(qm::clicky_count(nan), 0u);
  EXPECT_EQ(qm::clicky_count(12.9), 12u);
  EXPECT_EQ(qm::clicky_count(1e20), kMax);
  EXPECT_EQ(qm::clicky_count(18446744073709551616.0), kMax);
  EXPECT_EQ(qm::clicky_online_count(std::nullopt), std::nullopt);
  EXPECT_EQ(qm::clicky_online_count(-4.0), 0u);
  EXPECT_EQ(qm::clicky_online_count(5e9), 4294967295u);
  EXPECT_EQ(qm::clicky_online_count(12.9), 12u);
  EXPECT_EQ(qm::clicky_online_count(nan), 0u);
}

// A value that counts to 0 (-3 or "NaN") still makes an item but no row. A row also carries the
// trimmed url, and a blank url becomes nullopt. A negative percent is kept. A blank or missing
// title, or an unreadable or missing value, gives neither an item nor a row.
TEST(clicky_stats, ItemsBecomeRankedItemsAndRows) {
  struct Row {
    const char* item;
    std::optional<qm::RankedItem> as_item;
    std::optional<qm::RankedRow> as_row;
  };
  const std::vector<Row> rows = {
      {R"({"title":" /home ","value":"1,234","value_percent":"12.5","url":" https://e.x/ "})",
       qm::RankedItem{"/home", 1234, 12.5}, qm::RankedRow{"/home", 1234, 12.5, "https://e.x/"}},
      {R"({"title":"a","value":-3})", qm::RankedItem{"a", 0, std::nullopt}, std::nullopt},
      {R"({"title":"a","value":"NaN"})", qm::RankedItem{"a", 0, std::nullopt}, std::nullopt},
      {R"({"title":"a","value":2.9,"value_percent":-1,"url":"  "})", qm::RankedItem{"a", 2, -1.0},
       qm::RankedRow{"a", 2, -1.0, std::nullopt}},
      {R"({"title":"big","value":1e20})", qm::RankedItem{"big", kMax, std::nullopt},
       qm::RankedRow{"big", kMax, std::nullopt, std::nullopt}},
      {R"({"title":"   ","value":5})", std::nullopt, std::nullopt},
      {R"({"value":5})", std::nullopt, std::nullopt},
      {R"({"title":"a","value":"n/a"})", std::nullopt, std::nullopt},
      {R"({"title":"a"})", std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.item);
    // Each item is wrapped in a one-block body, so it reaches the converters in the form
    // read_stats_blocks gives.
    auto blocks = qm::read_stats_blocks(std::string(R"([{"type":"t","dates":[{"items":[)") + r.item + "]}]}]");
    ASSERT_TRUE(blocks) << blocks.error();
    const auto& item = (*blocks)[0].dates[0].items[0];
    EXPECT_EQ(qm::clicky_item_to_ranked_item(item), r.as_item);
    EXPECT_EQ(qm::clicky_item_to_ranked_row(item), r.as_row);
  }
}

// Items of every date of every block whose type matches exactly are merged; the "twice" body gives
// a, b and c. A single block of another type is used with a warning, while several others give an
// empty list without a log line. clicky_ranked_rows here yields only "a", the first date of the
// first matching block.
TEST(clicky_stats, BlockSelectionForReports) {
  qm::test::LogCapture logs;
  const char* one_other = R"([{"type":"visitors","dates":[{"items":[1,2]}]}])";
  auto items = qm::clicky_select_block(one_other, "visitors-list");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 2u);
  EXPECT_EQ(logs.count("Clicky returned block 'visitors' for requested type 'visitors-list'; using it"), 1u);

  const char* two_others = R"([{"type":"pages","dates":[{"items":[1]}]},{"type":"countries","dates":[{"items":[2]}]}])";
  items = qm::clicky_select_block(two_others, "visitors-list");
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  EXPECT_EQ(logs.lines().size(), 1u);

  const char* twice =
      R"([{"type":"pages","dates":[{"items":[{"title":"a","value":1}]},{"items":[{"title":"b","value":2}]}]},)"
      R"({"type":"x"},{"type":"pages","dates":[{"items":[{"title":"c","value":3}]}]}])";
  items = qm::clicky_select_block(twice, "pages");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 3u);
  auto blocks = qm::clicky_check_response(twice);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(qm::clicky_ranked_rows(*blocks, "pages"),
            (std::vector<qm::RankedRow>{{"a", 1, std::nullopt, std::nullopt}}));
  EXPECT_TRUE(qm::clicky_ranked_rows(*blocks, "countries").empty());

  // An error body is mapped as clicky_map_error maps it, here to Unauthorized.
  auto bad = qm::clicky_select_block(R"({"error":"Invalid sitekey"})", "pages");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::Unauthorized);
}

// A repeated date keeps the later value (5, then 6). Dates come out sorted, and a date missing
// from one series, or with no items, counts 0. The second visitors block is not read, so
// 2024-05-09 does not appear.
TEST(clicky_stats, DailySeriesMergesAndSortsDates) {
  auto blocks = qm::read_stats_blocks(R"([
    {"type":"visitors","dates":[{"date":"2024-05-02","items":[{"value":"7"}]},{"date":"2024-05-01","items":[{"value":5}]},
                                {"date":"2024-05-01","items":[{"value":6}]}]},
    {"type":"actions-pageviews","dates":[{"date":"2024-05-01","items":[{"value":11}]},{"date":"2024-05-03","items":[]}]},
    {"type":"visitors","dates":[{"date":"2024-05-09","items":[{"value":1}]}]}])");
  ASSERT_TRUE(blocks);
  EXPECT_EQ(qm::clicky_daily_series(*blocks), (std::vector<qm::TimeseriesPoint>{
                                                  {"2024-05-01", 6, 11}, {"2024-05-02", 7, 0}, {"2024-05-03", 0, 0}}));
}

// Negative time truncates toward zero (-12.5 gives -12). A negative timeTotal becomes nullopt,
// unlike clicky_count, and 1e30 saturates. Arrays yield their first element, and an empty landing
// page becomes nullopt. A numeric session id becomes text. A non-object item gives a default row.
TEST(clicky_stats, VisitorAndActionRows) {
  const std::vector<Json> items = {
      j(R"({"time":"1234","time_total":-5,"actions":2.7,"total_visits":[4],"web_browser":["Firefox"],
            "ip_address":" 10.0.0.1 ","landing_page":"","session_id":991,"geolocation":null})"),
      j("17"),
      j(R"({"time":-12.5,"time_total":1e30,"actions":"n/a","time_pretty":[]})"),
  };
  auto v = qm::clicky_visitor_rows(items);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].time, 1234);
  EXPECT_EQ(v[0].timeTotal, std::nullopt);
  EXPECT_EQ(v[0].actions, 2u);
  EXPECT_EQ(v[0].totalVisits, 4u);
  EXPECT_EQ(v[0].webBrowser, "Firefox");
  EXPECT_EQ(v[0].ipAddress, "10.0.0.1");
  EXPECT_EQ(v[0].landingPage, std::nullopt);
  EXPECT_EQ(v[0].sessionId, "991");
  EXPECT_EQ(v[0].geolocation, std::nullopt);
  EXPECT_EQ(v[1], qm::VisitorRow{});
  EXPECT_EQ(v[2].time, -12);
  EXPECT_EQ(v[2].timeTotal, kMax);
  EXPECT_EQ(v[2].actions, std::nullopt);
  EXPECT_EQ(v[2].timePretty, std::nullopt);

  // Commas are removed from the time string before it is read, so "1,700,000,000" gives
  // 1700000000.
  auto a = qm::clicky_action_rows({j(R"({"action_type":"click","action_url":[" /a "],"time":"1,700,000,000"})"), j("{}")});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].actionType, "click");
  EXPECT_EQ(a[0].actionUrl, "/a");
  EXPECT_EQ(a[0].time, 1700000000);
  EXPECT_EQ(a[1], qm::ActionRow{});
}

// Named ranges become keywords. A custom range is sent as "start,end" in the given order, even
// when reversed. A start too far back is refused with the plan_required text shown.
TEST(clicky_stats, DateParameterAndHistoryLimit) {
  const qm::CalendarDate today = 2025y / 3 / 1;
  EXPECT_EQ(qm::clicky_date_param(qm::DateRange::today(), today), "today");
  EXPECT_EQ(qm::clicky_date_param(qm::DateRange::yesterday(), today), "yesterday");
  EXPECT_EQ(qm::clicky_date_param(qm::DateRange::last7(), today), "last-7-days");
  EXPECT_EQ(qm::clicky_date_param(qm::DateRange::last30(), today), "last-30-days");
  EXPECT_EQ(qm::clicky_date_param(qm::DateRange::custom(2024y / 3 / 1, 2024y / 3 / 31), today),
            "2024-03-01,2024-03-31");
  EXPECT_EQ(qm::clicky_date_param(qm::DateRange::custom(2025y / 4 / 1, 2025y / 3 / 2), today),
            "2025-04-01,2025-03-02");
  auto old = qm::clicky_date_param(qm::DateRange::custom(2024y / 2 / 29, 2024y / 3 / 5), today);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), ProviderError::plan_required(
                             "Clicky keeps at most 366 days of history (31 days on a free plan), and 2024-02-29 is 367 "
                             "days ago. Pick a later start date."));
}

// A non-blank sitekey picks SiteKey even when a username is present. With a blank sitekey, a
// username and a password give Account. A username without a password is missing "password".
// Without a usable username, the missing field is "sitekey".
TEST(clicky_stats, CredentialModeAndSiteKey) {
  using M = qm::ClickyCredentialMode;
  struct Row {
    qm::CredentialSecrets secrets;
    std::expected<M, ProviderError> mode;
  };
  const std::vector<Row> rows = {
      {{{"sitekey", "k"}, {"username", "u"}}, M::SiteKey},
      {{{"sitekey", "  "}, {"username", "u"}, {"password", "p"}}, M::Account},
      {{{"sitekey", "  "}, {"username", "u"}}, std::unexpected(ProviderError::missing_credential_field("password"))},
      {{{"username", " "}, {"password", "p"}}, std::unexpected(ProviderError::missing_credential_field("sitekey"))},
      {{}, std::unexpected(ProviderError::missing_credential_field("sitekey"))},
  };
  for (const auto& r : rows) EXPECT_EQ(qm::clicky_credential_mode(r.secrets), r.mode);

  qm::Site site;
  site.providerSiteId = "42";
  const auto missing = std::unexpected(ProviderError::missing_credential_field("sitekey"));
  // A non-blank per-site key wins and is returned untrimmed. A blank one gives missing, with no
  // fallback. With no per-site entry, the plain key is used, also untrimmed. An empty plain key
  // counts as missing.
  EXPECT_EQ(qm::clicky_site_key_for({{"sitekey:42", " "}, {"sitekey", "plain"}}, site), missing);
  EXPECT_EQ(qm::clicky_site_key_for({{"sitekey:42", " own "}, {"sitekey", "plain"}}, site), " own ");
  EXPECT_EQ(qm::clicky_site_key_for({{"sitekey:7", "other"}, {"sitekey", " plain"}}, site), " plain");
  EXPECT_EQ(qm::clicky_site_key_for({{"sitekey", ""}}, site), missing);
}
