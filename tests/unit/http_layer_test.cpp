/*
 * Runs qm::send_with_retry and its helpers against a local FakeService that plays scripted
 * replies, and checks how statuses, transport faults, redirects, size caps and malformed bodies
 * end up as a ProviderError kind and text. Each test builds its own service and a client from
 * test_client, whose sleep hook records retry waits instead of sleeping. Requests come from get,
 * which puts kSecret in the query. Assertions compare the result with the server's request count,
 * the recorded waits and the lines captured by LogCapture. They also check that neither the secret
 * nor the service's loopback address leaks into error text or logs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <thread>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "models/json.hpp"
#include "providers/http.hpp"

using namespace std::chrono_literals;
using qm::ProviderError;
using qm::test::FakeService;
using qm::test::LogCapture;
using qm::test::Reply;
using Kind = qm::ProviderError::Kind;

namespace {

// Marker planted in queries, headers, bodies and redirect targets; tests search error texts and
// logs for it to show it is never echoed.
constexpr const char* kSecret = "s3cr3t-Value";

// Collects the delays the client passes to its sleep hook; the mutex guards the list because
// several threads may retry through one client at once.
struct Waits {
  std::mutex m;
  std::vector<std::chrono::milliseconds> list;
};

// The sleep hook appends each requested delay to waits and returns at once, so retry tests run
// without pausing yet can assert the exact back-off sequence; waits is captured by reference and
// must outlive the client.
qm::HttpClient test_client(Waits& waits, std::chrono::milliseconds timeout = 20s) {
  qm::HttpClientOptions o;
  o.timeout = timeout;
  o.sleep = [&waits](std::chrono::milliseconds d) {
    std::lock_guard g(waits.m);
    waits.list.push_back(d);
  };
  return qm::HttpClient(o);
}

// The client is stored by pointer, so c must outlive the request; the password entry carries
// kSecret, so every test using this helper also checks redaction.
qm::ProviderRequest get(const qm::HttpClient& c, const FakeService& svc, std::string path) {
  qm::ProviderRequest r;
  r.client = &c;
  r.url = svc.base_url() + path;
  r.query = {{"user", "ann"}, {"password", kSecret}};
  return r;
}

// Building block for bodies that sit exactly at the 8 MiB cap.
std::string big_body(std::size_t n) { return std::string(n, 'a'); }

}  // namespace

// Each row: what the server plays, what send_with_retry answers, how often it asked.
TEST(http_layer, StatusesAndFaultsEndAsTheirErrors) {
  // One scripted scenario; when replies holds a single reply it is served for every attempt, as
  // the rows with one reply and three attempts show.
  struct Row {
    const char* name;
    std::vector<Reply> replies;
    std::optional<std::string> body;  // expected success body
    Kind kind = Kind::Transport;      // else expected error
    std::string text;                 // expected error text (prefix when it ends with "*")
    // Requests the server must see: three for retried statuses and faults, one for final answers.
    std::size_t attempts;
    // Delays handed to the sleep hook, doubling from 500ms: two waits for three attempts.
    std::vector<std::chrono::milliseconds> waits;
    // Generous, so that a loaded machine or a sanitizer build never turns a slow answer into a time-out.
    std::chrono::milliseconds timeout = 20s;
    std::size_t failure_warnings = 0;  // "provider request failed" records
  };
  // Worked examples: the first row answers 503, 503, then 200, giving three requests with waits of
  // 500ms and 1000ms. The redirect loop sees 11 requests, the first plus ten followed redirects,
  // before the last 302 is reported. 8'388'608 bytes is 8 MiB, so an announced 8'388'609 is
  // refused from the header alone. The time-out row delays 2s against a 150ms limit, so all three
  // attempts time out.
  const std::vector<Row> rows = {
      {"503 twice then 200", {Reply::status_only(503), Reply::status_only(503), Reply::json("{\"ok\":1}")},
       "{\"ok\":1}", {}, "", 3, {500ms, 1000ms}},
      {"429 three times, Retry-After ignored",
       {Reply::status_only(429).header("Retry-After", "120")}, std::nullopt, Kind::RateLimited, "", 3,
       {500ms, 1000ms}},
      {"5xx three times", {Reply::text("down", 500)}, std::nullopt, Kind::Transport,
       "provider returned HTTP 500 Internal Server Error", 3, {500ms, 1000ms}},
      {"401", {Reply::status_only(401)}, std::nullopt, Kind::Unauthorized, "", 1, {}},
      {"403", {Reply::status_only(403)}, std::nullopt, Kind::Unauthorized, "", 1, {}},
      {"404", {Reply::text("nope", 404)}, std::nullopt, Kind::InvalidResponse, "provider returned HTTP 404 Not Found",
       1, {}},
      {"302 without a location", {Reply::status_only(302)}, std::nullopt, Kind::InvalidResponse,
       "provider returned HTTP 302 Found", 1, {}},
      {"redirect loop past the limit", {Reply::status_only(302).header("Location", "/api/x")}, std::nullopt,
       Kind::InvalidResponse, "provider returned HTTP 302 Found", 11, {}},
      {"redirect to another scheme", {Reply::status_only(301).header("Location", "ftp://files.example/x?k=1")},
       std::nullopt, Kind::PlanRequired, qm::test::refused_redirect_text("ftp://files.example"), 1, {}},
      {"redirect to a file", {Reply::status_only(307).header("Location", "file:///etc/passwd")}, std::nullopt,
       Kind::PlanRequired, qm::test::refused_redirect_text("file:///etc/passwd"), 1, {}},
      {"redirect to another host",
       {Reply::status_only(302).header("Location",
                                       std::string("https://ann:") + kSecret + "@Mirror.example/new?k=1#f")},
       std::nullopt, Kind::PlanRequired, qm::test::refused_redirect_text("https://Mirror.example:443"), 1, {}},
      {"announced length over the cap", {Reply::announce_length(8'388'609)}, std::nullopt, Kind::InvalidResponse,
       "the provider's response exceeded the 8 MiB this app will read (at least 8388609 bytes)", 1, {}},
      {"body of exactly the cap", {Reply::json(big_body(8'388'608))}, big_body(8'388'608), {}, "", 1, {}},
      {"chunked body of exactly the cap", {Reply::chunked(big_body(8'388'608), 100'000)}, big_body(8'388'608), {},
       "", 1, {}},
      {"invalid UTF-8", {Reply::text("a\xFF" "b\xE2\x82")}, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", {}, "", 1, {}},
      {"truncated body", {Reply::truncated("[1,2", 100)}, std::nullopt, Kind::Transport,
       "request or response body error: *", 1, {}, 20s, 1},
      {"connection reset", {Reply::reset()}, std::nullopt, Kind::Transport, "error sending request: *", 3,
       {500ms, 1000ms}, 20s, 3},
      {"time-out", {Reply::json("[]").after(2s)}, std::nullopt, Kind::Transport, "the request timed out", 3,
       {500ms, 1000ms}, 150ms, 3},
  };
  // Each row gets a fresh service, log capture and waits so that counts never carry over between
  // rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeService svc;
    LogCapture logs;
    Waits waits;
    auto client = test_client(waits, row.timeout);
    svc.on("/api/x", row.replies);

    auto r = qm::send_with_retry(get(client, svc, "/api/x"));

    if (row.body) {
      ASSERT_TRUE(r.has_value()) << qm::provider_error_debug(r.error());
      EXPECT_EQ(*r, *row.body);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, row.kind) << qm::provider_error_debug(r.error());
      // A trailing asterisk marks a prefix match, since the text after the prefix is not fixed by
      // this test.
      if (row.text.ends_with('*')) {
        EXPECT_TRUE(r.error().text.starts_with(row.text.substr(0, row.text.size() - 1))) << r.error().text;
      } else {
        EXPECT_EQ(r.error().text, row.text);
      }
      // The error text must name neither the secret nor the loopback address the fake service
      // listens on.
      EXPECT_EQ(r.error().text.find(kSecret), std::string::npos);
      EXPECT_EQ(r.error().text.find("127.0.0.1"), std::string::npos);
    }
    EXPECT_EQ(svc.request_count(), row.attempts);
    EXPECT_EQ(waits.list, row.waits);
    // One "retrying in" log per recorded wait ties the log lines to the sleeps actually requested.
    EXPECT_EQ(logs.count("retrying in"), row.waits.size());
    EXPECT_EQ(logs.count("provider request failed: "), row.failure_warnings) << logs.text();
    EXPECT_EQ(logs.text().find(kSecret), std::string::npos) << logs.text();
    // No question mark anywhere in the logs shows that URLs are logged without their query string.
    EXPECT_EQ(logs.text().find("?"), std::string::npos) << logs.text();
  }
}

TEST(http_layer, RetryWarningsNameAddressErrorWaitAndAttempt) {
  FakeService svc;
  LogCapture logs;
  Waits waits;
  auto client = test_client(waits);
  svc.on("/api/x", {Reply::status_only(503), Reply::status_only(503), Reply::json("[]")});
  ASSERT_TRUE(qm::send_with_retry(get(client, svc, "/api/x")));
  const std::string user_text = "Could not reach the provider. Check your internet connection, then refresh again.";
  // Each warning carries the URL without its query, the user-facing sentence, the wait formatted
  // by format_wait (1000ms prints as 1s) and the 1-based attempt number.
  const std::vector<std::string> want = {
      "quillmetric_lib::providers::http warning " + svc.base_url() + "/api/x: " + user_text +
          "; retrying in 500ms (attempt 1)",
      "quillmetric_lib::providers::http warning " + svc.base_url() + "/api/x: " + user_text +
          "; retrying in 1s (attempt 2)",
  };
  EXPECT_EQ(logs.lines(), want);
}

// Streams 64 MiB in 64 KiB chunks with no announced length, so only counting bytes while reading
// can stop it.
TEST(http_layer, ChunkedBodyIsStoppedAtTheCap) {
  FakeService svc;
  Waits waits;
  auto client = test_client(waits);
  const std::uint64_t total = 64ull << 20;
  svc.on("/big", Reply::stream(total, 64 * 1024));
  auto r = qm::send_with_retry(get(client, svc, "/big"));
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind, Kind::InvalidResponse);
  const std::string prefix = "the provider's response exceeded the 8 MiB this app will read (at least ";
  ASSERT_TRUE(r.error().text.starts_with(prefix)) << r.error().text;
  std::uint64_t n = 0;
  const std::string digits = r.error().text.substr(prefix.size());
  // from_chars stops at the closing parenthesis, leaving n as the byte count read when the cap was
  // crossed.
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The count must pass the cap by at most one chunk, which shows the check runs as chunks arrive
  // rather than after the whole body.
  EXPECT_GT(n, qm::MAX_RESPONSE_BYTES);
  EXPECT_LE(n, qm::MAX_RESPONSE_BYTES + 64 * 1024);
  EXPECT_EQ(svc.request_count(), 1u);
  EXPECT_LT(svc.streamed_bytes(), total / 2);  // the client hung up early
}

// error_mapper is consulted only for final statuses: it sees 402 and 401 but never the retried 429
// and 500. Returning nullopt for 401 still yields the built-in Unauthorized.
TEST(http_layer, MapperSeesFinalStatusesOutsideTheRetriedOnes) {
  FakeService svc;
  Waits waits;
  auto client = test_client(waits);
  std::vector<std::pair<std::uint16_t, std::string>> seen;
  auto req = get(client, svc, "/m");
  req.error_mapper = [&](std::uint16_t status, std::string_view body) -> std::optional<ProviderError> {
    seen.emplace_back(status, std::string(body));
    if (status == 402) return ProviderError::plan_required("Upgrade first.");
    return std::nullopt;
  };

  svc.on("/m", Reply::text("pay up", 402));
  auto r = qm::send_with_retry(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProviderError::plan_required("Upgrade first."));

  svc.on("/m", Reply::text("who?", 401));
  r = qm::send_with_retry(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Unauthorized);

  svc.on("/m", {Reply::status_only(429), Reply::status_only(500), Reply::json("[]")});
  EXPECT_TRUE(qm::send_with_retry(req));

  // The mapper also receives each body as text, in call order.
  const std::vector<std::pair<std::uint16_t, std::string>> want = {{402, "pay up"}, {401, "who?"}};
  EXPECT_EQ(seen, want);
}

TEST(http_layer, RequestCarriesQueryInOrderHeadersBodyAndUserAgent) {
  FakeService svc;
  Waits waits;
  auto client = test_client(waits);
  svc.on("/q", Reply::json("{}"));
  qm::ProviderRequest req;
  req.client = &client;
  req.method = qm::HttpMethod::Post;
  req.url = svc.base_url() + "/q";
  req.query = {{"b", "1 2"}, {"a", "x&y=z"}, {"\xC3\xBC", "\xC3\xA4/~"}, {"empty", ""}};
  req.headers = {{"X-Api-Key", "k1"}, {"Accept", "application/json"}};
  req.json_body = "{\"n\":1}";
  ASSERT_TRUE(qm::send_with_retry(req));

  const auto recs = svc.requests();
  ASSERT_EQ(recs.size(), 1u);
  const auto& rec = recs[0];
  EXPECT_EQ(rec.method, "POST");
  // Spaces become '+', reserved characters, '~' and non-ASCII bytes are percent-encoded, and an
  // empty value keeps its '='. Pairs keep the order given rather than being sorted.
  EXPECT_EQ(rec.raw_query, "b=1+2&a=x%26y%3Dz&%C3%BC=%C3%A4%2F%7E&empty=");
  EXPECT_EQ(rec.query_keys(), (std::vector<std::string>{"b", "a", "\xC3\xBC", "empty"}));
  EXPECT_EQ(rec.query_value("a"), "x&y=z");
  EXPECT_EQ(rec.header("X-Api-Key"), "k1");
  EXPECT_EQ(rec.header("Accept"), "application/json");
  // Content-Type follows from json_body without being set in headers, and the client adds its own
  // fixed User-Agent.
  EXPECT_EQ(rec.header("Content-Type"), "application/json");
  EXPECT_EQ(rec.header("User-Agent"), "Quillmetric/3.0.1");
  EXPECT_EQ(rec.body, "{\"n\":1}");
}

// Copies of a client share its connections, so 200 sequential requests alternating between client
// and copy reuse one keep-alive connection, counted both by the server and by the client.
TEST(http_layer, ConsecutiveRequestsAndClientCopiesShareOneConnection) {
  FakeService svc;
  Waits waits;
  auto client = test_client(waits);
  auto copy = client;
  svc.on("/ping", Reply::json("1"));
  for (int i = 0; i < 200; ++i) {
    const auto& c = i % 2 == 0 ? client : copy;
    ASSERT_TRUE(qm::send_with_retry(get(c, svc, "/ping")));
  }
  EXPECT_EQ(svc.request_count(), 200u);
  EXPECT_EQ(svc.client_connections(), 1u);
  EXPECT_EQ(client.connections_opened(), 1u);
}

// The inner scope destroys the service, leaving a URL whose port no longer listens. Each of the
// three attempts is logged as a failed send.
TEST(http_layer, UnreachableServerIsATransportFailureWithoutTheAddress) {
  Waits waits;
  auto client = test_client(waits);
  LogCapture logs;
  std::string url;
  {
    FakeService gone;
    url = gone.base_url() + "/x";
  }
  qm::ProviderRequest req;
  req.client = &client;
  req.url = url;
  req.query = {{"token", kSecret}};
  auto r = qm::send_with_retry(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Transport);
  EXPECT_TRUE(r.error().text.starts_with("error sending request: ")) << r.error().text;
  EXPECT_EQ(logs.count("provider request failed: error sending request: "), 3u);
  EXPECT_EQ(logs.text().find(kSecret), std::string::npos);
}

// parse_provider_json reads strictly: trailing whitespace passes, while trailing text and repeated
// keys are refused. The mapper's own error is put in front of the body excerpt, and every failure
// is logged once with its full text.
TEST(http_layer, ProviderJsonReading) {
  struct Row {
    std::string body;
    bool ok;
    std::string text_end;  // for failures: the end of the error text
  };
  // The excerpt is cut by characters, not bytes: 2 opening characters, 60 x, 2 é and 56 y make 120
  // characters, though that is 122 bytes.
  const std::string long_body = "[\"" + std::string(60, 'x') + "\u00e9\u00e9" + std::string(100, 'y') + "\"] z";
  const std::vector<Row> rows = {
      {"{\"n\": 3} \r\n\t", true, ""},
      {"{\"n\": 3} x", false, " (body starts: {\"n\": 3} x)"},
      {"{\"n\": 3, \"n\": 4}", false, " (body starts: {\"n\": 3, \"n\": 4})"},
      {"{\"m\": 3}", false, "no n (body starts: {\"m\": 3})"},
      {"<html>", false, " (body starts: <html>)"},
      {long_body, false,
       " (body starts: [\"" + std::string(60, 'x') + "\u00e9\u00e9" + std::string(56, 'y') + ")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    LogCapture logs;
    auto r = qm::parse_provider_json<int>(row.body, [](const qm::Json& v) -> std::expected<int, std::string> {
      if (!v.is_object() || !v.contains("n")) return std::unexpected(std::string("no n"));
      return v["n"].get<int>();
    });
    if (row.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 3);
      EXPECT_TRUE(logs.lines().empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Kind::InvalidResponse);
      EXPECT_TRUE(r.error().text.ends_with(row.text_end)) << r.error().text;
      EXPECT_EQ(logs.count("could not read a provider response: " + r.error().text), 1u);
    }
  }
}

// Timeouts and send failures map to Transport and decode failures to InvalidResponse. Each keeps
// its text and is logged under the traits module in call order.
TEST(http_layer, ClientFailuresBecomeProviderErrors) {
  LogCapture logs;
  using F = qm::HttpFailure::Kind;
  EXPECT_EQ(qm::provider_error_from_http({F::Timeout, "the request timed out"}),
            ProviderError::transport("the request timed out"));
  EXPECT_EQ(qm::provider_error_from_http({F::Decode, "error decoding response body: bad"}),
            ProviderError::invalid_response("error decoding response body: bad"));
  EXPECT_EQ(qm::provider_error_from_http({F::Send, "error sending request: refused"}),
            ProviderError::transport("error sending request: refused"));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "quillmetric_lib::providers::traits warning provider request failed: the request timed out",
                              "quillmetric_lib::providers::traits warning provider request failed: error decoding "
                              "response body: bad",
                              "quillmetric_lib::providers::traits warning provider request failed: error sending "
                              "request: refused",
                          }));
}

// In the lossy cases, each byte of an overlong or surrogate form gets its own U+FFFD, while a
// sequence cut off at the end collapses into a single one.
TEST(http_layer, TextHelpers) {
  const std::vector<std::pair<std::string, std::string>> lossy = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                          // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},          // surrogate
      {"x\xF0\x9F\x98", "x\xEF\xBF\xBD"},                                // cut-off sequence
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const auto& [in, out] : lossy) EXPECT_EQ(qm::utf8_lossy(in), out);

  // redact_url drops user information, the query and the fragment but keeps an explicit port.
  // format_wait prints whole seconds as "1s" and fractions as "1.5s".
  EXPECT_EQ(qm::redact_url("https://user:pw@api.example.com:8443/a/b?x=1#f"), "https://api.example.com:8443/a/b");
  EXPECT_EQ(qm::redact_url("http://127.0.0.1:9/p"), "http://127.0.0.1:9/p");
  EXPECT_EQ(qm::format_wait(500ms), "500ms");
  EXPECT_EQ(qm::format_wait(1000ms), "1s");
  EXPECT_EQ(qm::format_wait(1500ms), "1.5s");
}

// Eight threads each send 25 requests through one client; the server must see all 200 over no more
// connections than there are threads.
TEST(http_layer, OneClientServesManyThreadsAtOnce) {
  FakeService svc;
  Waits waits;
  auto client = test_client(waits);
  svc.on("/ping", Reply::json("1"));
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          if (qm::send_with_retry(get(client, svc, "/ping"))) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(svc.request_count(), 200u);
  EXPECT_LE(svc.client_connections(), 8u);
}

// A same-origin 301 with a relative Location is followed, costing one extra request.
TEST(http_layer, RedirectsAreFollowed) {
  FakeService svc;
  Waits waits;
  auto client = test_client(waits);
  svc.on("/old", Reply::status_only(301).header("Location", "/new"));
  svc.on("/new", Reply::json("{\"moved\":true}"));
  auto r = qm::send_with_retry(get(client, svc, "/old"));
  ASSERT_TRUE(r) << qm::provider_error_debug(r.error());
  EXPECT_EQ(*r, "{\"moved\":true}");
  EXPECT_EQ(svc.request_count(), 2u);
}

// A redirect keeps the request's headers and body, so it is followed only within the origin.
TEST(http_layer, RedirectsLeaveNeitherTheHostNorThePort) {
  FakeService svc;
  FakeService other;
  other.on("/x", Reply::json("{}"));
  svc.on("/x", Reply::json("{}"));
  // Both targets reach a real listener (other for the port change, svc itself through localhost),
  // so a redirect that was wrongly followed would appear in a request count.
  const std::string same_host_other_port = "http://127.0.0.1:" + std::to_string(other.port()) + "/x";
  const std::string other_host_same_port = "http://localhost:" + std::to_string(svc.port()) + "/x";
  const std::string https_same_port = "https://127.0.0.1:" + std::to_string(svc.port()) + "/x";
  Waits waits;
  auto client = test_client(waits);
  for (int status : {301, 302, 303, 307, 308}) {
    for (const std::string& target : {same_host_other_port, other_host_same_port}) {
      for (bool post : {false, true}) {
        SCOPED_TRACE(std::to_string(status) + " to " + target + (post ? " after a POST" : ""));
        svc.clear_requests();
        other.clear_requests();
        // User information and the query stay out of both the log and the user's sentence.
        const std::string with_user = "http://ann:" + std::string(kSecret) + "@" + target.substr(7);
        svc.on("/start", Reply::status_only(status).header("Location", with_user + "?from=start&key=" + kSecret));
        qm::ProviderRequest r = get(client, svc, "/start");
        r.headers = {{"x-api-key", kSecret}};
        if (post) {
          r.method = qm::HttpMethod::Post;
          r.form_body = std::string("token_auth=") + kSecret;
        }
        LogCapture logs;
        auto answer = qm::send_with_retry(r);
        ASSERT_FALSE(answer);
        // Target minus "/x" is the origin named in the refusal; user information and the query
        // never reach it.
        const std::string origin = target.substr(0, target.size() - 2);  // without "/x"
        EXPECT_EQ(answer.error(), ProviderError::plan_required(qm::test::refused_redirect_text(origin)));
        EXPECT_EQ(qm::provider_error_message(answer.error()), qm::test::refused_redirect_text(origin));
        // Exactly one warning, naming the start URL and the refused target without user
        // information or query.
        EXPECT_EQ(logs.lines(),
                  std::vector<std::string>{qm::test::refused_redirect_warning(svc.base_url() + "/start", target)});
        EXPECT_EQ(other.request_count(), 0u);
        ASSERT_EQ(svc.request_count(), 1u);  // only the first request, never the redirected one
        EXPECT_EQ(svc.requests()[0].path, "/start");
      }
    }
  }

  // Within the origin the redirect is followed with the same headers; a POST stays a POST on
  // 307 and 308 and continues as a GET on 303.
  for (int status : {303, 307, 308}) {
    SCOPED_TRACE(status);
    svc.clear_requests();
    // An absolute Location with the same scheme, host and port counts as the same origin.
    svc.on("/start", Reply::status_only(status).header("Location", "http://127.0.0.1:" + std::to_string(svc.port()) + "/x"));
    qm::ProviderRequest r = get(client, svc, "/start");
    r.headers = {{"x-api-key", kSecret}};
    r.method = qm::HttpMethod::Post;
    r.json_body = "{}";
    ASSERT_TRUE(qm::send_with_retry(r));
    ASSERT_EQ(svc.request_count(), 2u);
    const auto second = svc.requests()[1];
    EXPECT_EQ(second.path, "/x");
    // The API key header goes with the redirect, which is why cross-origin targets are refused
    // above.
    EXPECT_EQ(second.header("x-api-key"), kSecret);
    EXPECT_EQ(second.method, status == 303 ? "GET" : "POST");
  }

}

// Hosts must match case-insensitively. An upgrade from http to https is allowed when the port
// stays the same or both sides use their scheme defaults. Any downgrade, other host, other port,
// other scheme or unparsable target is refused.
TEST(http_layer, RedirectTargetsThatMayBeFollowed) {
  const std::vector<std::tuple<const char*, const char*, bool>> rows = {
      {"http://a.example:8080/x", "http://a.example:8080/y?z=1", true},
      {"https://a.example/x", "https://A.EXAMPLE:443/y", true},
      {"http://a.example/x", "https://a.example/x", true},             // the default ports of both
      {"http://a.example:8080/x", "https://a.example:8080/x", true},   // same port
      {"http://a.example:8080/x", "https://a.example/x", false},
      {"https://a.example/x", "http://a.example/x", false},            // never down to http
      {"https://a.example/x", "https://b.example/x", false},
      {"https://a.example/x", "https://a.example.evil.example/x", false},
      {"http://127.0.0.1:80/x", "http://localhost:80/x", false},
      {"https://a.example/x", "https://a.example:8443/x", false},
      {"https://a.example/x", "ftp://a.example/x", false},
      {"https://a.example/x", "file:///etc/passwd", false},
      {"https://a.example/x", "not an address", false},
  };
  for (const auto& [from, to, allowed] : rows) EXPECT_EQ(qm::redirect_stays_in_origin(from, to), allowed) << from << " -> " << to;
}

// A self-signed certificate fails the handshake, so no request reaches the handler. The failure is
// a Transport send error that is retried, hence two recorded waits.
TEST(http_layer, UntrustedCertificateIsRefused) {
  FakeService svc(FakeService::Scheme::HttpsSelfSigned);
  svc.on("/x", Reply::json("[]"));
  LogCapture logs;
  Waits waits;
  auto client = test_client(waits);
  auto r = qm::send_with_retry(get(client, svc, "/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Transport);
  EXPECT_TRUE(r.error().text.starts_with("error sending request: ")) << r.error().text;
  EXPECT_NE(r.error().text.find("certificate"), std::string::npos) << r.error().text;
  EXPECT_EQ(svc.request_count(), 0u);
  EXPECT_EQ(waits.list.size(), 2u);
  EXPECT_EQ(logs.text().find(kSecret), std::string::npos);
}
