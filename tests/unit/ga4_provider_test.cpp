// The Google Analytics 4 provider against fake Google endpoints on loopback: the token endpoint,
// the Admin API and the Data API, with replies shaped as Google documents them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "providers/ga4/ga4.hpp"
#include "providers/record_reader.hpp"

using namespace std::chrono_literals;
using qm::ProviderError;
using qm::test::FakeService;
using qm::test::LogCapture;
using qm::test::RecordedRequest;
using qm::test::Reply;
using Kind = qm::ProviderError::Kind;

namespace {

// Logger targets that LogCapture listens on; the tests search this captured text both for warnings
// they expect and for secrets that must never show up.
const std::vector<std::string> kLogTargets = {"quillmetric_lib::providers::http", "quillmetric_lib::providers::traits",
                                              "quillmetric_lib::providers::ga4"};
// The slashes in this refresh token must come out as %2F in the form body, which the renewal test
// checks.
constexpr const char* kRefreshToken = "1//refresh-secret";
constexpr const char* kClientSecret = "client-secret-xyz";
constexpr const char* kAccessToken = "ya29.access-abc";
// The property number in these Data API paths matches site_.providerSiteId, so the fake data_
// service only answers requests made for the fixture's site.
constexpr const char* kBatch = "/v1beta/properties/123456:batchRunReports";
constexpr const char* kRealtime = "/v1beta/properties/123456:runRealtimeReport";
constexpr const char* kSummaries = "/v1beta/accountSummaries";

// Builds a token endpoint reply; expires_in is the lifetime in seconds that decides how long the
// provider may reuse the access token.
std::string token_reply(int expires_in, const std::string& token = kAccessToken) {
  return nlohmann::json{{"access_token", token}, {"expires_in", expires_in}, {"token_type", "Bearer"}}.dump();
}

// Builds a Data API report; each pair holds one row's dimension values and metric values, each
// wrapped as {"value": text}, and an empty list still gives an empty "rows" array.
std::string report(const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>& rows) {
  nlohmann::json r = nlohmann::json::object();
  r["rows"] = nlohmann::json::array();
  for (const auto& [dims, metrics] : rows) {
    nlohmann::json row;
    row["dimensionValues"] = nlohmann::json::array();
    for (const auto& d : dims) row["dimensionValues"].push_back({{"value", d}});
    row["metricValues"] = nlohmann::json::array();
    for (const auto& m : metrics) row["metricValues"].push_back({{"value", m}});
    r["rows"].push_back(row);
  }
  return r.dump();
}

// Joins reports that are already serialized into one batchRunReports reply, in the order given,
// with commas only between them; the snapshot code matches replies to requests by this order.
std::string batch(const std::vector<std::string>& reports) {
  std::string out = R"({"kind":"analyticsData#batchRunReports","reports":[)";
  for (std::size_t i = 0; i < reports.size(); ++i) out += (i ? "," : "") + reports[i];
  return out + "]}";
}

// Builds Google's error envelope, whose status and message the provider reads to choose a
// user-facing text.
std::string google_error(int code, const std::string& status, const std::string& message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}, {"status", status}}}}.dump();
}

// A fixture with three loopback fakes (token, Admin, Data), an HTTP client whose retry sleeps
// return at once, and a token cache on a clock the test moves by hand.
class ga4_provider : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, not in this list's order, so the fakes and now_
  // already exist when client_, cache_ and make_options() use them.
  ga4_provider()
      : client_(options()),
        cache_([this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now_.load())); }),
        provider_(make_options()) {
    site_.id = "site-uuid-1";
    site_.provider = qm::Provider::Ga4;
    site_.providerSiteId = "123456";
    secrets_ = {{"refresh_token", kRefreshToken}};
    // The default token reply lasts 3600 s, so every test starts with renewals that succeed unless
    // it overrides this route.
    google_.on("/token", Reply::json(token_reply(3600)));
  }

  static qm::HttpClientOptions options() {
    qm::HttpClientOptions o;
    o.timeout = 3s;
    // A no-op sleep lets the shared retry loop repeat a request at once; the retry counts below
    // still hold because only the waiting is removed.
    o.sleep = [](std::chrono::milliseconds) {};
    return o;
  }

  qm::Ga4Options make_options() {
    qm::Ga4Options o;
    o.data_base = data_.base_url();
    o.admin_base = admin_.base_url();
    o.web_base = "https://analytics.example";
    // The lambda returns oauth_ by value on each call, so a later change to oauth_, such as
    // clearing client_secret, takes effect on the next operation.
    o.oauth = [this] { return oauth_; };
    // The provider and the tests share this one cache, which is how the tests see whether a token
    // was reused.
    o.cache = &cache_;
    return o;
  }

  // Converts whole seconds to steady_clock ticks before adding them, because now_ stores raw
  // ticks.
  void advance(std::chrono::seconds s) { now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(s).count(); }

  // The online count as text, or the error's debug form.
  std::string online() {
    // The result is either an error, an empty value meaning no count, or a count; each becomes
    // text so one assertion can compare any outcome.
    auto r = provider_.visitors_online(client_, site_, secrets_);
    if (!r) return qm::provider_error_debug(r.error());
    return *r ? std::to_string(**r) : "none";
  }

  // Here google_ serves only /token, so its request count is the number of token renewals.
  std::size_t renewals() const { return google_.request_count(); }

  FakeService google_;
  FakeService admin_;
  FakeService data_;
  qm::HttpClient client_;
  // The clock starts 1000 hours after the epoch and counts in steady_clock ticks.
  std::atomic<std::chrono::steady_clock::rep> now_{std::chrono::steady_clock::duration(std::chrono::hours(1000)).count()};
  // The token URL points at the google_ fake, so every renewal in these tests is recorded there.
  qm::Ga4OAuthClient oauth_{google_.base_url() + "/token", "client-id-1", kClientSecret};
  qm::Ga4TokenCache cache_;
  qm::Ga4Provider provider_;
  qm::Site site_;
  qm::CredentialSecrets secrets_;
};

// ---- access tokens ---------------------------------------------------------------------------

TEST_F(ga4_provider, RenewalCarriesTheRefreshGrantAndIsReusedUntilTheMarginBeforeExpiry) {
  data_.on(kRealtime, Reply::json(report({{{}, {"3"}}})));
  LogCapture logs(kLogTargets);
  // The first call has an empty cache, so it must renew before it reads the realtime count.
  ASSERT_EQ(online(), "3");
  const auto form = google_.requests().at(0);
  EXPECT_EQ(form.method, "POST");
  EXPECT_EQ(form.header("Content-Type"), "application/x-www-form-urlencoded");
  // The form fields follow a fixed order and are percent-encoded; "1//refresh-secret" is sent as
  // 1%2F%2Frefresh-secret.
  EXPECT_EQ(form.body, "grant_type=refresh_token&refresh_token=1%2F%2Frefresh-secret&client_id=client-id-1&"
                       "client_secret=client-secret-xyz");
  EXPECT_EQ(data_.requests().at(0).header("Authorization"), std::string("Bearer ") + kAccessToken);

  // With a 3600 s lifetime the token is reused until 60 s before expiry: 3539 s is one second
  // short of 3540, so this call still uses the cached token.
  advance(3539s);
  ASSERT_TRUE(provider_.visitors_online(client_, site_, secrets_));
  EXPECT_EQ(renewals(), 1u);
  advance(1s);  // the expiry instant itself: renewed
  ASSERT_TRUE(provider_.visitors_online(client_, site_, secrets_));
  EXPECT_EQ(renewals(), 2u);
  // After a renewal and a Data request, the log text must contain none of the refresh token, the
  // client secret or the access token.
  for (const char* secret : {kRefreshToken, kClientSecret, kAccessToken}) {
    EXPECT_EQ(logs.text().find(secret), std::string::npos) << secret;
  }
}

// A lifetime under 60 s, a missing one, a null one and exactly 60 s each leave nothing after the
// 60 s margin, so the token serves one call and the next call renews again.
TEST_F(ga4_provider, ShortLifetimesAreUsedButNotCached) {
  // An empty report reads as a count of 0, so each case shows "0" once the token step succeeds.
  data_.on(kRealtime, Reply::json("{}"));
  for (const std::string& reply : {token_reply(59), std::string(R"({"access_token":"t"})"),
                                   std::string(R"({"access_token":"t","expires_in":null})"), token_reply(60)}) {
    // Clearing the recorded requests starts renewals() at zero for each case, so two means one
    // renewal per call.
    google_.clear_requests();
    google_.on("/token", Reply::json(reply));
    ASSERT_EQ(online(), "0") << reply;
    ASSERT_TRUE(provider_.visitors_online(client_, site_, secrets_));
    EXPECT_EQ(renewals(), 2u) << reply;
  }
}

// The cache is built on a local clock instead of the fixture so lifetimes can be tested in
// isolation.
TEST(ga4_token_cache, HugeLifetimesAreClampedAndKeysAreDigests) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
  qm::Ga4TokenCache cache([&] { return now; });
  // The largest uint64 lifetime must not overflow the expiry time; the token stays valid a
  // simulated year later.
  cache.store("k", "tok", std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cache.cached("k"), "tok");
  now += std::chrono::hours(24 * 365);
  EXPECT_EQ(cache.cached("k"), "tok");
  // Evicting removes the entry at once, whatever lifetime it still had.
  cache.evict("k");
  EXPECT_EQ(cache.cached("k"), std::nullopt);

  // Cache keys are a 64-character lowercase hex digest of the input, so the raw credential is not
  // kept as the key.
  EXPECT_EQ(qm::ga4_token_cache_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Input is not trimmed before hashing, so a leading space gives a different key.
  EXPECT_NE(qm::ga4_token_cache_key(" abc"), qm::ga4_token_cache_key("abc"));
}

// A 400 from the token endpoint is sorted by its OAuth "error" code; the cases pin the kind, the
// user text and whether a warning is logged.
TEST_F(ga4_provider, RefusedRenewalsMapByOAuthErrorCode) {
  struct Case {
    std::string body;
    Kind kind;
    std::string text;
    std::string warning;  // empty: none
  };
  // invalid_grant and invalid_client have their own texts; "Invalid_Grant" does not match
  // invalid_grant, so the code is compared case-sensitively and falls to the generic reconnect
  // text plus a warning, with "(no detail)" when there is no description; a non-JSON body, an
  // empty object or an empty code gives InvalidResponse.
  const std::vector<Case> cases = {
      {R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       Kind::ReauthorizationRequired,
       "Google has expired or revoked this connection. Reconnect the Google account. (While this app's consent "
       "screen is in testing, Google expires access after seven days.)",
       ""},
      {R"({"error":"invalid_client","error_description":"The OAuth client was not found."})", Kind::PlanRequired,
       "Google rejected this app's OAuth client, so Google Analytics cannot refresh. Remove the account in Settings "
       "\u2192 Accounts and sign in with Google again.",
       ""},
      {R"({"error":"Invalid_Grant"})", Kind::ReauthorizationRequired,
       "Google refused to renew this connection. Remove the account in Settings \u2192 Accounts and sign in with "
       "Google again.",
       "Google refused to renew the connection: Invalid_Grant (no detail)"},
      {R"({"error":"unauthorized_client","error_description":"Unauthorized"})", Kind::ReauthorizationRequired,
       "Google refused to renew this connection. Remove the account in Settings \u2192 Accounts and sign in with "
       "Google again.",
       "Google refused to renew the connection: unauthorized_client (Unauthorized)"},
      {"<html>oops</html>", Kind::InvalidResponse, "Google refused to renew this connection and gave no reason", ""},
      {"{}", Kind::InvalidResponse, "Google refused to renew this connection and gave no reason", ""},
      {R"({"error":""})", Kind::InvalidResponse, "Google refused to renew this connection and gave no reason", ""},
  };
  for (const auto& c : cases) {
    google_.on("/token", Reply::json(c.body, 400));
    LogCapture logs(kLogTargets);
    // test_credentials only renews the token, which is enough to reach each refusal.
    auto r = provider_.test_credentials(client_, secrets_);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    EXPECT_EQ(r.error().text, c.text) << c.body;
    if (c.warning.empty()) {
      EXPECT_EQ(logs.count("Google refused to renew the connection"), 0u) << c.body;
    } else {
      EXPECT_EQ(logs.count(c.warning), 1u) << logs.text();
    }
  }
  // No case reached the Data API, because every failure happened during renewal.
  EXPECT_EQ(data_.request_count(), 0u);
}

// A throttled or failing token endpoint is a passing failure: asked again through the shared
// loop, then "try again", never "sign in again"; only an OAuth refusal code asks for that.
TEST_F(ga4_provider, TransientTokenEndpointFailuresAreRetriedAndTellTheUserToTryAgain) {
  struct Case {
    Reply reply;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {Reply::status_only(429), Kind::RateLimited},
      {Reply::json(R"({"error":"rate_limit_exceeded"})", 429), Kind::RateLimited},
      {Reply::status_only(500), Kind::Transport},
      {Reply::json(R"({"error":"internal_failure","error_description":"backend"})", 500), Kind::Transport},
      {Reply::json(R"({"error":"temporarily_unavailable"})", 503), Kind::Transport},
  };
  for (const auto& c : cases) {
    // Traces by HTTP status, since several cases share the same kind.
    SCOPED_TRACE(c.reply.status);
    google_.clear_requests();
    google_.on("/token", c.reply);
    auto r = provider_.visitors_online(client_, site_, secrets_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << qm::provider_error_debug(r.error());
    // Each transient failure is tried three times through the retry loop before the error is
    // returned.
    EXPECT_EQ(renewals(), 3u);
    // The user text for these failures asks for another refresh, never for a new sign-in.
    EXPECT_NE(qm::provider_error_message(r.error()).find("refresh again"), std::string::npos);
  }
  // A passing failure, then a renewal.
  google_.clear_requests();
  // A list of replies is served one per request: the first try gets 503 and the retry gets a
  // token.
  google_.on("/token", {Reply::status_only(503), Reply::json(token_reply(3600))});
  data_.on(kRealtime, Reply::json(report({{{}, {"4"}}})));
  EXPECT_EQ(online(), "4");
  // Two token requests, the failure and the success; the Data API is called once, only after the
  // token arrived.
  EXPECT_EQ(renewals(), 2u);
  EXPECT_EQ(data_.request_count(), 1u);
}

// The renewal's body holds the refresh token and the client secret: a redirect to another
// server receives none of it.
TEST_F(ga4_provider, TokenRedirectsElsewhereReceiveNoSecret) {
  FakeService elsewhere;
  // Gives two redirect targets on the other fake: one on a different port and one under a
  // different host name.
  const auto targets = qm::test::foreign_redirects(google_, elsewhere);
  for (const std::string& target : {targets.other_port, targets.other_host}) {
    for (int status : {307, 308}) {
      SCOPED_TRACE(std::to_string(status) + " to " + target);
      google_.clear_requests();
      google_.on("/token", Reply::status_only(status).header("Location", target));
      auto r = provider_.test_credentials(client_, secrets_);
      ASSERT_FALSE(r);
      // The expected origin is the target up to its last slash, which the refusal text names.
      const std::string origin = target.substr(0, target.rfind('/'));
      // A redirect off the token origin is refused as PlanRequired rather than followed, so the
      // form body is never re-sent.
      EXPECT_EQ(r.error(), ProviderError::plan_required(qm::test::refused_redirect_text(origin)));
      EXPECT_EQ(elsewhere.request_count(), 0u);
      // Exactly one request, the original POST to /token, reached the token server.
      ASSERT_EQ(renewals(), 1u);
      EXPECT_EQ(google_.requests()[0].path, "/token");
    }
  }
}

// A Data API that refuses the cached access token makes the next operation renew it.
TEST_F(ga4_provider, ARefusedAccessTokenIsDroppedFromTheCache) {
  data_.on(kRealtime, Reply::json(report({{{}, {"3"}}})));
  ASSERT_EQ(online(), "3");
  ASSERT_EQ(renewals(), 1u);
  // A 401 with UNAUTHENTICATED removes the cached token; the failing call itself does not renew
  // and retry, as the unchanged renewal count shows.
  data_.on(kRealtime, Reply::json(google_error(401, "UNAUTHENTICATED", "Request had invalid authentication credentials."),
                                  401));
  EXPECT_FALSE(provider_.visitors_online(client_, site_, secrets_));
  EXPECT_EQ(renewals(), 1u);
  data_.on(kRealtime, Reply::json(report({{{}, {"5"}}})));
  // The next operation finds no cached token, so it renews once and then succeeds.
  EXPECT_EQ(online(), "5");
  EXPECT_EQ(renewals(), 2u);
  // Other failures keep the token.
  data_.on(kRealtime, Reply::text("nope", 404));
  EXPECT_FALSE(provider_.visitors_online(client_, site_, secrets_));
  data_.on(kRealtime, Reply::json(report({{{}, {"6"}}})));
  EXPECT_EQ(online(), "6");
  EXPECT_EQ(renewals(), 2u);
}

TEST_F(ga4_provider, UnreadableTokenRepliesAndMissingClient) {
  // A reply with no access_token is unreadable, and the error text starts with a fixed prefix.
  google_.on("/token", Reply::json(R"({"token_type":"Bearer"})"));
  auto r = provider_.visitors_online(client_, site_, secrets_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::InvalidResponse);
  EXPECT_TRUE(r.error().text.starts_with("unreadable token response from Google: ")) << r.error().text;

  // A negative expires_in is rejected instead of being treated as a short lifetime.
  google_.on("/token", Reply::json(R"({"access_token":"t","expires_in":-5})"));
  EXPECT_EQ(provider_.visitors_online(client_, site_, secrets_).error().kind, Kind::InvalidResponse);

  // Bodies past the cap are not read whole.
  google_.on("/token", Reply::stream(9u * 1024 * 1024));
  r = provider_.visitors_online(client_, site_, secrets_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("exceeded the 8 MiB"), std::string::npos) << r.error().text;

  google_.clear_requests();
  // With no client secret, every renewal is refused locally, before any request is made.
  oauth_.client_secret.reset();
  r = provider_.visitors_online(client_, site_, secrets_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProviderError::plan_required("this build has no Google OAuth client compiled in, so Google "
                                                    "Analytics sites cannot refresh."));
  // Zero renewals because requests were cleared just above and this failure sends nothing.
  EXPECT_EQ(renewals(), 0u);
  EXPECT_EQ(data_.request_count(), 0u);
}

TEST_F(ga4_provider, MissingRefreshTokenFailsEveryOperationBeforeAnyRequest) {
  // Both an absent refresh token and a whitespace-only one count as missing.
  for (const qm::CredentialSecrets& secrets : {qm::CredentialSecrets{}, qm::CredentialSecrets{{"refresh_token", " "}}}) {
    const auto missing = ProviderError::missing_credential_field("refresh_token");
    EXPECT_EQ(provider_.test_credentials(client_, secrets).error(), missing);
    EXPECT_EQ(provider_.visitors_online(client_, site_, secrets).error(), missing);
    EXPECT_EQ(provider_.discover_sites(client_, secrets).error(), missing);
    // All four operations check the credential first and return the same missing-field error.
    EXPECT_EQ(provider_.fetch_snapshot(client_, site_, secrets, qm::DateRange::today(), qm::SnapshotDetail::Full).error(),
              missing);
  }
  // The check runs before any network use, so none of the three fakes received a request.
  EXPECT_EQ(renewals() + admin_.request_count() + data_.request_count(), 0u);
}

TEST_F(ga4_provider, CredentialTestRenewsEvenWithAFreshToken) {
  // An empty report is enough for a successful realtime call.
  data_.on(kRealtime, Reply::json("{}"));
  ASSERT_TRUE(provider_.visitors_online(client_, site_, secrets_));
  // test_credentials renews even with a token still cached, so a revoked refresh token is caught
  // right away.
  ASSERT_TRUE(provider_.test_credentials(client_, secrets_));
  ASSERT_TRUE(provider_.visitors_online(client_, site_, secrets_));
  // The first realtime call renews, the credential test renews again, and the last realtime call
  // reuses the newer token.
  EXPECT_EQ(renewals(), 2u);
  EXPECT_EQ(data_.request_count(), 2u);  // the test itself sends no Analytics request
}

// ---- Google's refusals -----------------------------------------------------------------------

TEST_F(ga4_provider, RefusalsMapByGoogleStatusAndMessage) {
  const std::string api_text =
      "The Google Analytics Data API is not enabled for this Google Cloud project. Enable it in the Google Cloud "
      "console, then refresh again.";
  const std::string reconnect =
      "Google no longer accepts this connection. Remove the account in Settings \u2192 Accounts and sign in with "
      "Google again.";
  const std::string no_access =
      "This Google account cannot read this property. Sign in with an account that has access to it, or ask its "
      "owner to grant you access.";
  struct Case {
    int http;
    std::string body;
    ProviderError expected;
    bool warned;
  };
  // "DISABLED" in capitals picks the same text as "disabled", so that message match ignores case;
  // "permission_denied" in lower case does not match the status, so it falls to invalid_response
  // with Google's message; a body that is not JSON, a null, blank or absent message, or a missing
  // envelope on 401/403 gives plain unauthorized with no warning; a 400 with no envelope gets a
  // text built from the HTTP status line.
  const std::vector<Case> cases = {
      {403,
       google_error(403, "PERMISSION_DENIED",
                    "Google Analytics Data API has not been used in project 42 before or it is disabled."),
       ProviderError::plan_required(api_text), true},
      {403, google_error(403, "PERMISSION_DENIED", "The API is DISABLED for this project."),
       ProviderError::plan_required(api_text), true},
      {403, google_error(403, "PERMISSION_DENIED", "Request had insufficient Credentials."),
       ProviderError::reauthorization_required(reconnect), true},
      {403, google_error(403, "PERMISSION_DENIED", "User does not have sufficient permissions for this property."),
       ProviderError::plan_required(no_access), true},
      {403, google_error(403, "permission_denied", "User does not have sufficient permissions."),
       ProviderError::invalid_response("User does not have sufficient permissions."), true},
      {401, google_error(401, "UNAUTHENTICATED", "Request is missing required authentication credential."),
       ProviderError::reauthorization_required(reconnect), true},
      {401, google_error(401, "UNAUTHENTICATED", "  Something else  "),
       ProviderError::reauthorization_required(reconnect), true},
      {400, google_error(400, "INVALID_ARGUMENT", "Field foo is not a valid dimension."),
       ProviderError::invalid_response("Field foo is not a valid dimension."), true},
      {403, "not json", ProviderError::unauthorized(), false},
      {401, R"({"error":{"status":"UNAUTHENTICATED","message":null}})", ProviderError::unauthorized(), false},
      {403, R"({"error":{"status":"PERMISSION_DENIED","message":"   "}})", ProviderError::unauthorized(), false},
      {403, R"({"message":"no envelope"})", ProviderError::unauthorized(), false},
      {400, "{}", ProviderError::invalid_response("provider returned HTTP 400 Bad Request"), false},
  };
  // Any token renewal succeeds; the realtime request carries the refusal.
  for (const auto& c : cases) {
    // Each refusal is served from the realtime route, so visitors_online surfaces it after a token
    // renewal that succeeds.
    data_.on(kRealtime, Reply::json(c.body, c.http));
    LogCapture logs(kLogTargets);
    auto r = provider_.visitors_online(client_, site_, secrets_);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.expected) << c.body;
    // The warning count is checked per case, so a case that logs twice fails as well.
    EXPECT_EQ(logs.count("Google refused the request with"), c.warned ? 1u : 0u) << c.body << "\n" << logs.text();
  }
  LogCapture logs(kLogTargets);
  (void)qm::ga4_map_error(403, google_error(403, "PERMISSION_DENIED", " No access. "));
  EXPECT_EQ(logs.count("Google refused the request with 403 Forbidden: No access."), 1u) << logs.text();
}

// ---- realtime --------------------------------------------------------------------------------

TEST_F(ga4_provider, RealtimeRequestAndCount) {
  // Only the first row's first metric counts, with spaces trimmed, so " 17 " gives 17 and the
  // second row is ignored.
  data_.on(kRealtime, Reply::json(report({{{}, {" 17 "}}, {{}, {"99"}}})));
  ASSERT_EQ(online(), "17");
  const auto req = data_.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body,
            R"({"metrics":[{"name":"activeUsers"}],"minuteRanges":[{"endMinutesAgo":0,"startMinutesAgo":5}]})");

  struct Case {
    std::string body;
    std::uint32_t count;
  };
  // A fraction is truncated (12.9 gives 12); negative, non-numeric, NaN, null and missing values
  // give 0; 5e9 and inf clamp to the uint32 maximum 4294967295; a row given as a positional array
  // [dimensions, metrics] is also read.
  const std::vector<Case> cases = {
      {"{}", 0},
      {R"({"rows":[]})", 0},
      {report({{{}, {"12.9"}}}), 12},
      {report({{{}, {"-3"}}}), 0},
      {report({{{}, {"many"}}}), 0},
      {report({{{}, {"5e9"}}}), 4294967295u},
      {report({{{}, {"inf"}}}), 4294967295u},
      {report({{{}, {"NaN"}}}), 0},
      {R"({"rows":[{"metricValues":[{"value":null}]}]})", 0},
      {R"({"rows":[{"metricValues":[]}]})", 0},
      {R"({"rows":[[[], [{"value":"8"}]]]})", 8},
  };
  for (const auto& c : cases) {
    auto doc = qm::records::parse_reply(c.body);
    ASSERT_TRUE(doc) << c.body;
    auto r = qm::read_ga4_report(*doc);
    ASSERT_TRUE(r) << c.body << ": " << r.error();
    EXPECT_EQ(qm::ga4_realtime_count(*r), c.count) << c.body;
  }
  // A null rows field, a metric value that is a number instead of a string, and a duplicated rows
  // key are each rejected, either when parsing or when reading the report.
  for (const char* bad : {R"({"rows":null})", R"({"rows":[{"metricValues":[{"value":5}]}]})",
                          R"({"rows":[],"rows":[]})"}) {
    auto doc = qm::records::parse_reply(bad);
    EXPECT_TRUE(!doc || !qm::read_ga4_report(*doc)) << bad;
  }
}

TEST_F(ga4_provider, DashboardLink) {
  // The link is web_base plus "/analytics/web/#/p", the property id and a fixed report path.
  EXPECT_EQ(provider_.dashboard_url(site_), "https://analytics.example/analytics/web/#/p123456/reports/intelligenthome");
  site_.providerSiteId.clear();
  // An empty property id is not checked; it only leaves "p" with nothing after it.
  EXPECT_EQ(provider_.dashboard_url(site_), "https://analytics.example/analytics/web/#/p/reports/intelligenthome");
}

// ---- snapshot --------------------------------------------------------------------------------

TEST_F(ga4_provider, OverviewOfYesterdayIsOneBatchWithoutRealtime) {
  // Two reports, the totals and the daily series; the daily rows come out of date order on
  // purpose.
  data_.on(kBatch, Reply::json(batch({report({{{}, {"120", "300", "0.25", "83.5"}}}),
                                      report({{{"20251202"}, {"5", "9"}}, {{"20251201"}, {"7", "11"}}})})));
  auto s = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::yesterday(), qm::SnapshotDetail::Overview);
  ASSERT_TRUE(s) << qm::provider_error_debug(s.error());
  // A range that is not today sends no realtime request, so this single batch is every Data
  // request.
  ASSERT_EQ(data_.request_count(), 1u);
  // limit is sent as a string ("1", "400"), and the totals request has no dimensions, so it yields
  // one row.
  EXPECT_EQ(
      data_.requests()[0].body,
      R"({"requests":[{"dateRanges":[{"endDate":"yesterday","startDate":"yesterday"}],"keepEmptyRows":false,"limit":"1",)"
      R"("metrics":[{"name":"activeUsers"},{"name":"screenPageViews"},{"name":"bounceRate"},{"name":"averageSessionDuration"}]},)"
      R"({"dateRanges":[{"endDate":"yesterday","startDate":"yesterday"}],"dimensions":[{"name":"date"}],"keepEmptyRows":false,)"
      R"("limit":"400","metrics":[{"name":"activeUsers"},{"name":"screenPageViews"}],)"
      R"("orderBys":[{"desc":false,"dimension":{"dimensionName":"date"}}]}]})");
  EXPECT_EQ(s->siteId, "site-uuid-1");
  EXPECT_EQ(s->metrics.visitors, 120u);
  EXPECT_EQ(s->metrics.pageviews, 300u);
  // bounceRate arrives as a fraction and is scaled to a percentage: 0.25 becomes 25.0; avgDuration
  // passes through unchanged.
  EXPECT_DOUBLE_EQ(s->metrics.bounceRate, 25.0);
  EXPECT_DOUBLE_EQ(s->metrics.avgDuration, 83.5);
  EXPECT_EQ(s->metrics.visitorsOnline, std::nullopt);
  EXPECT_TRUE(s->topPages.empty() && s->topSources.empty() && s->topCountries.empty() && s->topBrowsers.empty());
  // YYYYMMDD dates become YYYY-MM-DD, and the points are in ascending date order even though the
  // reply listed 20251202 first.
  EXPECT_EQ(s->visitorsTimeseries,
            (std::vector<qm::TimeseriesPoint>{{"2025-12-01", 7, 11}, {"2025-12-02", 5, 9}}));
  EXPECT_EQ(s->detail, qm::SnapshotDetail::Overview);
  EXPECT_EQ(s->dateRange, qm::DateRange::yesterday());
}

TEST_F(ga4_provider, FullOfTodaySplitsTheBatchAndAsksForRealtime) {
  // One ranked report reused for pages, sources and countries: " (Other) " and a blank dimension
  // are dropped, while "(not set)" is kept.
  const std::string top = report({{{"/"}, {"60"}}, {{" (Other) "}, {"3"}}, {{"  "}, {"2"}}, {{"(not set)"}, {"1"}}});
  // The Full plan has six reports; the first batch answers five and the second answers the browser
  // report alone.
  data_.on(kBatch, std::vector<Reply>{Reply::json(batch({report({{{}, {"40", "0", "inf", "nan"}}}),
                                                         report({}), top, top, top})),
                                      Reply::json(batch({report({{{"Firefox"}, {"10"}}})}))});
  data_.on(kRealtime, Reply::json(report({{{}, {"4"}}})));
  auto s = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::today(), qm::SnapshotDetail::Full);
  ASSERT_TRUE(s) << qm::provider_error_debug(s.error());
  const auto reqs = data_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The six-report plan is split five plus one, the browser report going in a second batch.
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["requests"].size(), 5u);
  const auto second = nlohmann::json::parse(reqs[1].body)["requests"];
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].dump(),
            R"({"dateRanges":[{"endDate":"today","startDate":"today"}],"dimensions":[{"name":"browser"}],)"
            R"("keepEmptyRows":false,"limit":"5","metrics":[{"name":"activeUsers"}],)"
            R"("orderBys":[{"desc":true,"metric":{"metricName":"activeUsers"}}]})");
  // For today a third request reads the realtime count.
  EXPECT_EQ(reqs[2].path, kRealtime);
  EXPECT_EQ(s->metrics.visitorsOnline, 4u);
  // Non-finite figures never reach a snapshot.
  EXPECT_EQ(s->metrics.bounceRate, 0.0);
  EXPECT_EQ(s->metrics.avgDuration, 0.0);
  // No pageviews: pages carry no percentage; visitor-based lists do.
  EXPECT_EQ(s->topPages, (std::vector<qm::RankedItem>{{"/", 60, std::nullopt}, {"(not set)", 1, std::nullopt}}));
  // Visitor-based shares are computed against the 40 visitors: 60/40 gives 150.0 and 1/40 gives
  // 2.5, with no cap at 100.
  EXPECT_EQ(s->topSources, (std::vector<qm::RankedItem>{{"/", 60, 150.0}, {"(not set)", 1, 2.5}}));
  // 10 of 40 visitors gives 25.0 for Firefox.
  EXPECT_EQ(s->topBrowsers, (std::vector<qm::RankedItem>{{"Firefox", 10, 25.0}}));
}

TEST_F(ga4_provider, SnapshotFailures) {
  struct Case {
    std::vector<Reply> batches;
    qm::SnapshotDetail detail;
    std::string text;
  };
  // Five empty reports: a correct first batch, so only the second batch's count is under test.
  const std::string five = batch({report({}), report({}), report({}), report({}), report({})});
  // A reply with fewer or more reports than asked fails the whole snapshot with the two counts;
  // "{}" counts as zero reports.
  const std::vector<Case> cases = {
      {{Reply::json(batch({report({}), report({}), report({}), report({})}))}, qm::SnapshotDetail::Full,
       "asked Google for 5 reports and got 4"},
      {{Reply::json(five), Reply::json(batch({report({}), report({})}))}, qm::SnapshotDetail::Full,
       "asked Google for 1 reports and got 2"},
      {{Reply::json("{}")}, qm::SnapshotDetail::Overview, "asked Google for 2 reports and got 0"},
  };
  for (const auto& c : cases) {
    data_.on(kBatch, c.batches);
    // last7 does not include today's realtime count, so only the batch replies decide these cases.
    auto s = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::last7(), c.detail);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error(), ProviderError::invalid_response(c.text));
  }
  // Realtime failing on today fails the snapshot.
  data_.on(kBatch, Reply::json(batch({report({}), report({})})));
  data_.on(kRealtime, Reply::status_only(500));
  // With today's range, a realtime call that fails makes the whole snapshot fail, even though the
  // batch succeeded.
  auto s = provider_.fetch_snapshot(client_, site_, secrets_, qm::DateRange::today(), qm::SnapshotDetail::Overview);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, Kind::Transport);
}

TEST(ga4_mapping, DatesAndCountsFromCells) {
  auto rows = [](const std::string& body) {
    // Assumes both the parse and the read succeed; every body here comes from report(), so they
    // do.
    return qm::read_ga4_report(*qm::records::parse_reply(body))->rows;
  };
  // Only eight-digit dates after trimming are kept, so dashed, seven-digit and non-digit dates are
  // dropped; the month and day are not range-checked, so "20251399" becomes "2025-13-99"; 12.9
  // truncates to 12 and 1e30 clamps to the uint64 maximum.
  EXPECT_EQ(qm::ga4_rows_to_timeseries(rows(report({{{"20250131"}, {"1", "2"}},
                                                     {{"2025-01-31"}, {"1", "2"}},
                                                     {{"2025013"}, {"1", "2"}},
                                                     {{"2025013a"}, {"1", "2"}},
                                                     {{" 20251399 "}, {"12.9", "1e30"}}}))),
            (std::vector<qm::TimeseriesPoint>{{"2025-01-31", 1, 2},
                                              {"2025-13-99", 12, std::numeric_limits<std::uint64_t>::max()}}));
  auto r = rows(report({{{}, {" 42 ", "-3", "", "word"}}}));
  // Counts are trimmed, and a negative, empty, non-numeric or out-of-range index gives 0 (index 4
  // is past the four cells).
  EXPECT_EQ(qm::ga4_metric_count(r[0], 0), 42u);
  for (std::size_t i : {1u, 2u, 3u, 4u}) EXPECT_EQ(qm::ga4_metric_count(r[0], i), 0u) << i;
  // metric_number keeps the sign that metric_count clamps away.
  EXPECT_EQ(qm::ga4_metric_number(r[0], 1), -3.0);
}

TEST(ga4_requests, CustomRangesAndTheFullPlan) {
  // A custom range is sent as two ISO dates rather than Google's relative names.
  const auto range = qm::DateRange::custom(qm::CalendarDate(std::chrono::year(2025) / 3 / 1),
                                           qm::CalendarDate(std::chrono::year(2025) / 3 / 31));
  const auto plan = qm::ga4_report_plan(range, qm::SnapshotDetail::Full);
  // The Full plan has six report requests, every one with the same date range.
  ASSERT_EQ(plan.size(), 6u);
  for (const auto& r : plan) {
    EXPECT_EQ(nlohmann::json::parse(r)["dateRanges"].dump(), R"([{"endDate":"2025-03-31","startDate":"2025-03-01"}])");
  }
  // The third report ranks the top five pages by screenPageViews, highest first.
  EXPECT_EQ(plan[2],
            R"({"dateRanges":[{"endDate":"2025-03-31","startDate":"2025-03-01"}],"dimensions":[{"name":"pagePath"}],)"
            R"("keepEmptyRows":false,"limit":"5","metrics":[{"name":"screenPageViews"}],)"
            R"("orderBys":[{"desc":true,"metric":{"metricName":"screenPageViews"}}]})");
  std::vector<std::string> dims;
  for (std::size_t i = 3; i < 6; ++i) dims.push_back(nlohmann::json::parse(plan[i])["dimensions"][0]["name"]);
  EXPECT_EQ(dims, (std::vector<std::string>{"sessionSource", "country", "browser"}));
  // last30 starts at "29daysAgo" because today counts as the thirtieth day.
  EXPECT_EQ(nlohmann::json::parse(qm::ga4_report_plan(qm::DateRange::last30(), qm::SnapshotDetail::Overview)[0])
                ["dateRanges"][0]["startDate"],
            "29daysAgo");
}

// ---- discovery -------------------------------------------------------------------------------

std::string summaries(const std::vector<std::vector<std::pair<std::string, std::string>>>& accounts,
                      const std::string& next = "") {
  // Builds one account-summaries page: each inner list is one account, a blank name leaves out
  // displayName, and nextPageToken is set only when given.
  nlohmann::json page = nlohmann::json::object();
  page["accountSummaries"] = nlohmann::json::array();
  for (const auto& props : accounts) {
    nlohmann::json a{{"account", "accounts/1"}, {"propertySummaries", nlohmann::json::array()}};
    for (const auto& [property, name] : props) {
      nlohmann::json p{{"property", property}, {"propertyType", "PROPERTY_TYPE_ORDINARY"}};
      if (!name.empty()) p["displayName"] = name;
      a["propertySummaries"].push_back(p);
    }
    page["accountSummaries"].push_back(a);
  }
  if (!next.empty()) page["nextPageToken"] = next;
  return page.dump();
}

std::string streams(const std::vector<std::string>& uris) {
  // Each streams page starts with an app stream that has no webStreamData, so domain lookup must
  // skip streams without a web URI.
  nlohmann::json page{{"dataStreams", {{{"name", "app"}, {"type", "ANDROID_APP_DATA_STREAM"}}}}};
  for (const auto& u : uris) page["dataStreams"].push_back({{"webStreamData", {{"defaultUri", u}}}});
  return page.dump();
}

TEST_F(ga4_provider, DiscoveryPagesAccountsAndResolvesDomains) {
  // Serves three pages: the first has two accounts (the second empty) and token p2, p2's page
  // holds only token p3, and the last page has no token.
  admin_.on(kSummaries, [](const RecordedRequest& r) {
    if (!r.query_value("pageToken")) {
      return Reply::json(summaries({{{"properties/1", "  Blog  "}, {"properties/2", ""}}, {}}, "p2"));
    }
    if (*r.query_value("pageToken") == "p2") return Reply::json(R"({"nextPageToken":"p3"})");
    // "a/b/3" yields property id 3, its last path part, while a bare "4" is taken as is.
    return Reply::json(summaries({{{"a/b/3", "   "}, {"4", "Shop"}}}, ""));
  });
  admin_.on("/v1beta/properties/1/dataStreams", Reply::json(streams({"https://www.blog.example/shop/"})));
  admin_.on("/v1beta/properties/2/dataStreams", Reply::json(streams({"https://", "http://two.example/news"})));
  admin_.on("/v1beta/properties/3/dataStreams", Reply::json("not json"));
  admin_.on("/v1beta/properties/4/dataStreams", Reply::json(google_error(403, "PERMISSION_DENIED", "no"), 403));

  auto d = provider_.discover_sites(client_, secrets_);
  ASSERT_TRUE(d) << qm::provider_error_debug(d.error());
  EXPECT_EQ(d->sites, (std::vector<qm::ProviderSite>{{"1", "Blog", "blog.example"},
                                                     {"2", "GA4 property 2", "two.example"},
                                                     {"3", "GA4 property 3", "GA4 property 3"},
                                                     {"4", "Shop", "Shop"}}));
  EXPECT_TRUE(d->credential_updates.empty());
  std::vector<std::string> pages;
  for (const auto& r : admin_.requests()) {
    if (r.path != kSummaries) {
      // Stream listings ask for 50 per page.
      EXPECT_EQ(r.query_value("pageSize"), "50");
      continue;
    }
    // pageSize is the first query key on each summaries page, then any pageToken.
    EXPECT_EQ(r.query_keys().at(0), "pageSize");
    EXPECT_EQ(r.query_value("pageSize"), "200");
    pages.push_back(r.query_value("pageToken").value_or("-"));
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kAccessToken);
  }
  // "-" stands for the first page, which carries no token; the page with no accounts still leads
  // on to p3.
  EXPECT_EQ(pages, (std::vector<std::string>{"-", "p2", "p3"}));
  // One renewal serves every Admin request, because the token is cached across them.
  EXPECT_EQ(renewals(), 1u);
}

TEST_F(ga4_provider, DiscoveryFailsWholeOnABrokenPageOrARepeatedToken) {
  admin_.on(kSummaries, [](const RecordedRequest& r) {
    // The first page succeeds and every later page fails with 500.
    if (!r.query_value("pageToken")) return Reply::json(summaries({{{"properties/1", "A"}}}, "again"));
    return Reply::status_only(500);
  });
  auto d = provider_.discover_sites(client_, secrets_);
  ASSERT_FALSE(d);
  // One broken page fails the whole discovery, dropping the properties already read.
  EXPECT_EQ(d.error().kind, Kind::Transport);

  // Every page now returns the same token "again", so the second page repeats the token it was
  // asked with.
  admin_.on(kSummaries, Reply::json(summaries({{{"properties/1", "A"}}}, "again")));
  admin_.clear_requests();
  d = provider_.discover_sites(client_, secrets_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, Kind::InvalidResponse);
  // Discovery stops at the repeated token after two requests, rather than looping.
  EXPECT_EQ(admin_.request_count(), 2u);

  // A null summary list, a property entry with no "property" field, and a null one are each
  // rejected.
  for (const char* bad : {R"({"accountSummaries":null})", R"({"accountSummaries":[{"propertySummaries":[{}]}]})",
                          R"({"accountSummaries":[{"propertySummaries":[{"property":null}]}]})"}) {
    admin_.on(kSummaries, Reply::json(bad));
    d = provider_.discover_sites(client_, secrets_);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().kind, Kind::InvalidResponse) << bad;
  }

  // An empty propertySummaries and an account without that key both give an empty list, not an
  // error.
  admin_.on(kSummaries, Reply::json(R"({"accountSummaries":[{"propertySummaries":[]},{}]})"));
  d = provider_.discover_sites(client_, secrets_);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->sites.empty());
}

// A server that hands out a fresh page token every time ends after a bounded number of pages.
TEST_F(ga4_provider, AccountSummaryPagingEndsAfterItsBound) {
  std::atomic<int> served{0};
  admin_.on(kSummaries, [&](const RecordedRequest&) {
    // Each reply names a new token, so only the page bound can stop the paging.
    return Reply::json(summaries({{{"properties/1", "A"}}}, "page-" + std::to_string(++served)));
  });
  auto d = provider_.discover_sites(client_, secrets_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), ProviderError::invalid_response(
                           "Google listed more than 100 pages of account summaries; stopped there"));
  // The request count equals the bound, so the page that went past it was never requested.
  EXPECT_EQ(admin_.request_count(), qm::kGa4MaxSummaryPages);
}

TEST_F(ga4_provider, DiscoveryWindowKeepsSixInFlightAndTheListOrder) {
  std::vector<std::pair<std::string, std::string>> props;
  for (int i = 1; i <= 7; ++i) props.emplace_back("properties/" + std::to_string(i), "P" + std::to_string(i));
  admin_.on(kSummaries, Reply::json(summaries({props})));
  std::mutex m;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> starts;
  for (int i = 1; i <= 7; ++i) {
    // Records when each property's streams request starts; the mutex guards starts because the
    // requests run concurrently.
    admin_.on("/v1beta/properties/" + std::to_string(i) + "/dataStreams", [&, i](const RecordedRequest&) {
      {
        std::lock_guard lock(m);
        starts.emplace_back(i, std::chrono::steady_clock::now());
      }
      // The first property answers last; the others at once, in reverse order.
      Reply r = Reply::json(streams({"https://p" + std::to_string(i) + ".example"}));
      // Property 1 answers after 400 ms; property i of 2 to 6 after 10*(7-i) ms, from 50 ms down
      // to 10 ms.
      return i == 1 ? r.after(400ms) : r.after(std::chrono::milliseconds(10 * (7 - i)));
    });
  }
  auto d = provider_.discover_sites(client_, secrets_);
  ASSERT_TRUE(d) << qm::provider_error_debug(d.error());
  ASSERT_EQ(d->sites.size(), 7u);
  // Results keep the list's order, even though the replies finished in reverse.
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(d->sites[i - 1].domain, "p" + std::to_string(i) + ".example");
  ASSERT_EQ(starts.size(), 7u);
  std::chrono::steady_clock::time_point first{}, seventh{};
  // Binds t to first for property 1, to seventh for property 7, and for the rest assigns t to
  // itself, changing nothing.
  for (auto [i, t] : starts) (i == 1 ? first : i == 7 ? seventh : t) = t;
  EXPECT_EQ(starts.back().first, 7);
  // Properties 2 to 6 finish within 50 ms, yet the seventh starts only about 400 ms in, after
  // property 1 ends; the window frees slots in list order, and 350 ms allows for timing slack.
  EXPECT_GE(seventh - first, 350ms);
}

TEST(ga4_stream_domain, Hosts) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://www.shop.example/shop/", "shop.example"}, {"http://H.example/news", "H.example"},
      {"https://h.example:8443", "h.example:8443"},       {" www.h.example ", "h.example"},
      {"https://", std::nullopt},                          {"https://https://http://x.example//", "x.example"},
      {"HTTPS://x.example", "HTTPS:"},                     {"x.example?q=1", "x.example?q=1"},
      {"", std::nullopt},
  };
  for (const auto& [uri, host] : cases) EXPECT_EQ(qm::ga4_stream_domain(uri), host) << uri;
}

}  // namespace
