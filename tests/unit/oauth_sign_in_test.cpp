// A whole Google sign-in: a recording opener plays the browser over real loopback
// connections, and a small token endpoint on 127.0.0.1 answers the code exchange.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/state.hpp"
#include "build_config.hpp"
#include "cache/secrets.hpp"
#include "commands/oauth.hpp"
#include "commands/registry.hpp"
#include "fake_app_handle.hpp"
#include "fake_service.hpp"
#include "models/json.hpp"
#include "providers/http.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// These texts must match the library's messages word for word, because the tests compare whole
// errors.
const std::string kSupport = build::kSupportEmail;
const std::string kReach =
    "Could not reach the provider to finish signing in. Check your internet connection, then try again.";
const std::string kSupportText =
    "Sign-in could not be completed. Try again, and write to " + kSupport + " if it keeps happening.";
const std::string kExpired =
    "The provider rejected this sign-in as expired or already used. Try signing in again. If it keeps happening, "
    "access expires after seven days while in testing.";
const std::string kNoRefresh =
    "The provider returned no refresh token, so this account could not be connected for background refresh. Remove "
    "the app's access in your provider account, then try again.";
const std::string kCancelled = "Sign-in was cancelled. Start it again when you are ready.";
const std::string kTimedOut = "Sign-in timed out after 5 minutes. Try again, and finish in the browser tab that opens.";
const std::string kMismatch = "The sign-in response did not match this request and was ignored. Try signing in again.";
const std::string kDeclined =
    "Sign-in was declined on the provider's consent screen. Try again and choose Allow to connect the account.";

// Reverses form encoding: '+' becomes a space and %XX becomes that byte, so "4%2F0A+b" gives "4/0A
// b"; a '%' with fewer than two characters after it is kept as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Splits on '&', then at the first '=' of each part, keeping order and duplicates; a part without
// '=' gets an empty value, so "a=1&b" gives {a,1} and {b,""}.
Pairs form_pairs(std::string_view query) {
  Pairs out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto part = query.substr(0, amp);
    const auto eq = part.find('=');
    out.emplace_back(form_decode(part.substr(0, eq)), eq == std::string_view::npos ? "" : form_decode(part.substr(eq + 1)));
    // After the last part the view becomes empty, which ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return out;
}

// Returns the first value for the key, or an empty string when it is absent, so an absent key and
// an empty value look the same.
std::string value_of(const Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return {};
}

// Sends one raw request to 127.0.0.1:port and returns the whole answer ("" when none).
std::string http_get(int port, const std::string& target) {
  // Reading stops when the peer closes, on a receive error, or after 5 seconds without data, so a
  // listener that never answers cannot hang the test; a failed connect returns "".
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// What the browser saw of one consent URL.
struct Consent {
  // The full consent URL as opened.
  std::string url;
  // The URL's query pairs, decoded and in their original order.
  Pairs query;
  int port = 0;  // of the redirect URI
  // The state to echo back, so a redirect can match or deliberately miss the request.
  std::string state() const { return value_of(query, "state"); }
  // Plays the browser's return: a GET of "/?" plus the given query to the redirect port, returning
  // the listener's raw answer.
  std::string redirect(const std::string& query_text) const { return http_get(port, "/?" + query_text); }
};

// The opener: records each consent URL and plays the browser on a thread of its own.
class BrowserHandle : public test::FakeAppHandle {
 public:
  // Runs once per opened URL on its own thread; when unset, the browser never returns to the
  // listener.
  std::function<void(const Consent&)> browse;
  std::vector<std::string> answers;  // what the listener answered, in order

  // Joining here keeps any browser thread from outliving the handle it captures.
  ~BrowserHandle() override { join(); }

  // The base class is asked first, so a failure set with fail_open_url returns before anything is
  // recorded or browsed.
  std::expected<void, std::string> open_url(const std::string& url) override {
    auto r = FakeAppHandle::open_url(url);
    if (!r) return r;
    Consent c;
    c.url = url;
    const auto q = url.find('?');
    c.query = form_pairs(q == std::string::npos ? "" : std::string_view(url).substr(q + 1));
    const std::string redirect = value_of(c.query, "redirect_uri");
    c.port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
    std::lock_guard lock(mutex_);
    consents_.push_back(c);
    // The browser runs on its own thread because the sign-in blocks in its wait for the redirect;
    // the consent is captured by copy, since consents_ may reallocate.
    if (browse) threads_.emplace_back([this, c] { browse(c); });
    return {};
  }

  // Returns a copy under the lock, so callers can read while browser threads are still recording.
  std::vector<Consent> consents() const {
    std::lock_guard lock(mutex_);
    return consents_;
  }
  // Finished threads stay in the list; the joinable check keeps a second join call from joining
  // the same thread twice.
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Consent> consents_;
  std::vector<std::thread> threads_;
};

// One request as the token endpoint received it: two headers and the decoded form body.
struct TokenCall {
  std::string content_type;
  std::string user_agent;
  Pairs form;
};

// The token endpoint: answers every POST /token with the scripted reply and records the form.
class TokenEndpoint {
 public:
  // The port is bound before the server thread starts, so base() is valid as soon as the
  // constructor returns.
  TokenEndpoint() {
    server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      calls_.push_back({req.get_header_value("Content-Type"), req.get_header_value("User-Agent"), form_pairs(req.body)});
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() ends listen_after_bind, which lets the thread be joined.
  ~TokenEndpoint() {
    server_.stop();
    thread_.join();
  }
  // Sets the reply for later calls; until called, every POST gets 200 with an empty body.
  void reply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<TokenCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  // Status and body are read by the server thread under the same mutex that reply() takes.
  int status_ = 200;
  std::string body_;
  std::vector<TokenCall> calls_;
};

class OAuthSignInTest : public ::testing::Test {
 protected:
  // Short timeouts keep the waiting cases quick: 2 s for the whole sign-in and 300 ms per read,
  // with a wait that wakes every 10 ms.
  void SetUp() override {
    AppStateOptions o;
    o.data_dir = handle_.data_dir();
    o.machine_id = "0123456789abcdef0123456789abcdef";
    o.worker_threads = 2;
    auto s = AppState::create(handle_, o);
    ASSERT_TRUE(s.has_value()) << app_error_message(s.error());
    state_ = std::move(*s);
    // Both OAuth endpoints point at the local token endpoint, so the consent URL path and the code
    // exchange stay on 127.0.0.1.
    config_ = google_oauth_config(GoogleClient{"client-1.apps", "s3cret"}, token_.base());
    options_.timeout = 2s;
    options_.read_timeout = 300ms;
    options_.tick = 10ms;
  }

  std::expected<std::string, AppError> sign_in(const std::optional<std::string>& label = std::nullopt) {
    return begin_oauth(*state_, handle_, config_, Provider::Ga4, label, options_);
  }

  // True only when the slot can be locked and holds no signal; a slot whose lock fails also reads
  // as not empty.
  bool slot_empty() {
    auto g = state_->pending_sign_in.lock();
    return g && **g == nullptr;
  }

  // value() throws if listing fails, which fails the test.
  std::vector<CredentialSummary> credentials() {
    auto cache = lock_cache(*state_);
    return (*cache)->list_credentials().value();
  }

  // After every sign-in: nothing of it is left.
  void expect_nothing_left() {
    EXPECT_TRUE(slot_empty());
    // Every listener a sign-in opened must be closed again, not only the most recent one.
    for (const auto& c : handle_.consents()) EXPECT_FALSE(port_open(c.port)) << c.port;
  }

  // Members are destroyed in reverse order, so state_ goes before the handle it was created with,
  // and the handle joins its browser threads last.
  BrowserHandle handle_;
  TokenEndpoint token_;
  std::unique_ptr<AppState> state_;
  GoogleOAuthConfig config_;
  SignInOptions options_;
};

TEST_F(OAuthSignInTest, ConnectsAndStoresTheRefreshTokenSealed) {
  // The reply includes a refresh token, so the sign-in can store a credential.
  token_.reply(200, R"({"access_token":"ya29.a","expires_in":3599,"refresh_token":"1//refresh","token_type":"Bearer"})");
  // The browser echoes the state and returns a form-encoded code, and keeps the listener's answer.
  handle_.browse = [this](const Consent& c) {
    handle_.answers.push_back(c.redirect("code=4%2F0Acode&scope=x&state=" + c.state()));
  };

  // The label has spaces and a tab around it, to show that it is trimmed.
  auto ref = sign_in("  Work account \t");
  // Joining first makes sure the browser thread has stored its answer before it is read.
  handle_.join();
  ASSERT_TRUE(ref.has_value()) << app_error_message(ref.error());
  expect_nothing_left();

  // The consent URL: Google's nine parameters in order.
  const auto consents = handle_.consents();
  ASSERT_EQ(consents.size(), 1u);
  const Consent& c = consents[0];
  EXPECT_TRUE(c.url.starts_with(token_.base() + "/o/oauth2/v2/auth?client_id=client-1.apps&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << c.url;
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.query) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                            "code_challenge_method", "state", "access_type", "prompt"}));
  EXPECT_EQ(value_of(c.query, "redirect_uri"), "http://127.0.0.1:" + std::to_string(c.port));
  EXPECT_EQ(value_of(c.query, "response_type"), "code");
  EXPECT_EQ(value_of(c.query, "scope"), "https://www.googleapis.com/auth/analytics.readonly");
  EXPECT_EQ(value_of(c.query, "code_challenge_method"), "S256");
  EXPECT_EQ(value_of(c.query, "code_challenge").size(), 43u);
  EXPECT_EQ(c.state().size(), 43u);
  EXPECT_EQ(value_of(c.query, "access_type"), "offline");
  EXPECT_EQ(value_of(c.query, "prompt"), "consent");
  ASSERT_EQ(handle_.answers.size(), 1u);
  // The listener answered the browser with the success page.
  EXPECT_EQ(handle_.answers[0], loopback_reply("200 OK", SIGN_IN_CONNECTED_PAGE));

  // The code exchange: one form POST whose verifier answers the challenge.
  const auto calls = token_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(calls[0].user_agent, "Quillmetric/3.0.1");
  const Pairs& form = calls[0].form;
  // Six pairs in a fixed order; the code arrives decoded, as "4/0Acode".
  ASSERT_EQ(form.size(), 6u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"code", "4/0Acode"}));
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"client_id", "client-1.apps"}));
  EXPECT_EQ(form[3], (std::pair<std::string, std::string>{"client_secret", "s3cret"}));
  EXPECT_EQ(form[4], (std::pair<std::string, std::string>{"redirect_uri", value_of(c.query, "redirect_uri")}));
  EXPECT_EQ(form[5].first, "code_verifier");
  // The verifier is random, so it is checked by recomputing the challenge the consent URL carried.
  EXPECT_EQ(pkce_challenge(form[5].second), value_of(c.query, "code_challenge"));

  // The credential: a ga4 row with the trimmed label and the refresh token sealed.
  const auto creds = credentials();
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_EQ(creds[0].ref, *ref);
  EXPECT_EQ(creds[0].provider, Provider::Ga4);
  EXPECT_EQ(creds[0].label, "Work account");
  auto cache = lock_cache(*state_);
  // The secrets are opened with the credential key to show the refresh token was stored sealed,
  // not in the listing.
  auto secrets = load_credential_secrets(state_->credential_key, **cache, *ref);
  ASSERT_TRUE(secrets.has_value());
  EXPECT_EQ(*secrets, (CredentialSecrets{{"refresh_token", "1//refresh"}}));
}

TEST_F(OAuthSignInTest, FailedExchangesStoreNothing) {
  test::LogFileCapture logs;
  // Each case gives the scripted reply, the text the user sees, and the start of the expected
  // warning; an empty log entry means no warning is checked.
  const struct {
    int status;
    std::string body, text, log;
  } cases[] = {
      {200, R"({"access_token":"ya29.a","expires_in":3599})", kNoRefresh, ""},
      {400, R"({"error":"invalid_grant","error_description":"Bad Request"})", kExpired,
       R"(the token endpoint returned 400 Bad Request: error=invalid_grant, description=Some("Bad Request"))"},
      {400, R"({"error":"invalid_client"})", kSupportText,
       "the token endpoint returned 400 Bad Request: error=invalid_client, description=None"},
      {200, "<html>not json</html>", kSupportText, "the token endpoint's response could not be parsed: "},
      {503, "", kSupportText, "the token endpoint returned 503 Service Unavailable with an unreadable body"},
      {200, std::string(8 * 1024 * 1024 + 1, ' '), kReach, "could not read the token endpoint's response: "},
  };
  // The browser completes every consent with the same code, so each failure comes from the token
  // reply alone.
  handle_.browse = [](const Consent& c) { c.redirect("code=c0de&state=" + c.state()); };
  for (const auto& c : cases) {
    token_.reply(c.status, c.body);
    auto r = sign_in();
    // Each round joins its browser thread before the next sign-in reuses the handle.
    handle_.join();
    ASSERT_FALSE(r.has_value()) << c.body.substr(0, 80);
    EXPECT_EQ(r.error(), AppError::invalid_input(c.text)) << c.body.substr(0, 80);
    if (!c.log.empty()) {
      EXPECT_NE(logs.text().find("[WARN] " + c.log), std::string::npos) << c.log;
    }
    expect_nothing_left();
  }
  EXPECT_TRUE(credentials().empty());
  // Neither the code nor the client secret reaches the log.
  EXPECT_EQ(logs.text().find("c0de"), std::string::npos);
  EXPECT_EQ(logs.text().find("s3cret"), std::string::npos);

  config_.token_endpoint = "http://127.0.0.1:1/token";
  auto unreachable = sign_in();
  handle_.join();
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), AppError::invalid_input(kReach));
  EXPECT_NE(logs.text().find("[WARN] could not reach the token endpoint: "), std::string::npos);
}

// A token endpoint that fails mid-way: the sign-in's own warning is the only record written.
TEST(OAuthTokenExchange, BrokenRepliesLogOnlyTheSignInWarning) {
  using test::Reply;
  // A truncated body and a reset connection, each with the start of the single warning it should
  // leave.
  const struct {
    Reply reply;
    std::string log_start;
  } cases[] = {
      {Reply::truncated(R"({"refresh_token":)", 200),
       "quillmetric_lib::oauth warning could not read the token endpoint's response: request or response body error: "},
      {Reply::reset(), "quillmetric_lib::oauth warning could not reach the token endpoint: error sending request: "},
  };
  HttpClientOptions o;
  o.timeout = 20s;
  const HttpClient client(o);
  const auto config = google_oauth_config(GoogleClient{"id", "s3cret"});
  for (const auto& c : cases) {
    test::FakeService svc;
    svc.on("/token", c.reply);
    // The HTTP layers' log targets are captured too, so a single captured line shows they wrote
    // nothing of their own.
    test::LogCapture logs({std::string(kOAuthTarget), "quillmetric_lib::providers::traits",
                           "quillmetric_lib::providers::http"});
    auto cfg = config;
    cfg.token_endpoint = svc.base_url() + "/token";
    // The exchange is called directly with a fixed code, redirect URI and verifier, without any
    // listener or browser.
    auto r = exchange_authorization_code(default_token_post(client), cfg, "c0de", "http://127.0.0.1:1", "v");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), OAuthError::token_exchange(kReach));
    // Exactly one request: the exchange does not retry after either failure.
    EXPECT_EQ(svc.request_count(), 1u);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << logs.text();
    EXPECT_TRUE(lines[0].starts_with(c.log_start)) << lines[0];
  }
}

// Each case gives the browser's redirect query, the error text, and the listener's answer to that
// redirect.
TEST_F(OAuthSignInTest, RedirectsThatEndTheWaitWithoutAToken) {
  using Query = std::function<std::string(const Consent&)>;
  // The "wrong state" case prefixes an 'x', so the state differs by one character; an error with a
  // matching state is a decline, while one with a foreign state is a mismatch.
  const struct {
    std::string name;
    Query query;  // of the browser's redirect; none: the browser never comes back
    std::string text;
    std::string answer;
  } cases[] = {
      {"wrong state", [](const Consent& c) { return "code=abc&state=x" + c.state(); }, kMismatch,
       loopback_reply("400 Bad Request", SIGN_IN_FAILED_PAGE)},
      {"declined", [](const Consent& c) { return "error=access_denied&state=" + c.state(); }, kDeclined,
       loopback_reply("400 Bad Request", SIGN_IN_FAILED_PAGE)},
      {"error for another request", [](const Consent&) { return std::string("error=access_denied&state=forged"); },
       kMismatch, loopback_reply("400 Bad Request", SIGN_IN_FAILED_PAGE)},
      {"no code", [](const Consent& c) { return "state=" + c.state(); }, kTimedOut,
       loopback_reply("400 Bad Request", SIGN_IN_WAITING_PAGE)},
      {"nothing", nullptr, kTimedOut, ""},
  };
  // The timeout is shortened for the cases that end by waiting out the clock.
  options_.timeout = 400ms;
  for (const auto& c : cases) {
    std::string answer;
    // A redirect without a code gets the waiting page, and the sign-in keeps waiting until its
    // timeout.
    handle_.browse = [&](const Consent& consent) {
      if (c.query) answer = consent.redirect(c.query(consent));
    };
    auto r = sign_in();
    handle_.join();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), AppError::invalid_input(c.text)) << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
    expect_nothing_left();
  }
  // None of these redirects reaches the code exchange, so the token endpoint is never called and
  // nothing is stored.
  EXPECT_TRUE(token_.calls().empty());
  EXPECT_TRUE(credentials().empty());
}

// The same checks run for a cancel during the wait and for one that lands before it.
TEST_F(OAuthSignInTest, CancellationEndsTheWaitingSignIn) {
  // Cancelled while the browser is open, and cancelled before the wait began (the stored
  // notification ends it as soon as it starts waiting).
  for (const bool before_wait : {false, true}) {
    // Reset at the start of each round so the first round's browser does nothing.
    handle_.browse = nullptr;
    if (before_wait) {
      // Occupies the slot first; the new sign-in replaces this signal with its own.
      ASSERT_TRUE(begin_sign_in(state_->pending_sign_in).has_value());  // someone else's sign-in
    }
    std::future<std::expected<std::string, AppError>> running;
    if (before_wait) {
      // The cancel runs from open_url's browser thread, which can reach the slot before the
      // sign-in starts waiting.
      handle_.browse = [this](const Consent&) { ASSERT_TRUE(cancel_oauth(*state_).has_value()); };
      running = std::async(std::launch::async, [this] { return sign_in(); });
    } else {
      running = std::async(std::launch::async, [this] { return sign_in(); });
      while (handle_.consents().empty()) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(cancel_oauth(*state_).has_value());
    }
    // The wait must end well before the sign-in's own timeout, so the result is the cancel and not
    // a timeout.
    ASSERT_EQ(running.wait_for(2s), std::future_status::ready);
    auto r = running.get();
    handle_.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AppError::invalid_input(kCancelled));
    expect_nothing_left();
  }
  // Nothing running: a cancel changes nothing.
  EXPECT_TRUE(cancel_oauth(*state_).has_value());
  EXPECT_TRUE(slot_empty());
}

// The first sign-in has no browser and waits; the second starts once its consent URL is seen.
TEST_F(OAuthSignInTest, ASecondSignInEndsTheFirst) {
  token_.reply(200, R"({"refresh_token":"1//second"})");
  auto first = std::async(std::launch::async, [this] { return sign_in(); });
  while (handle_.consents().empty()) std::this_thread::sleep_for(5ms);

  // Runs during the second sign-in, when the second's signal already sits in the slot.
  handle_.browse = [&](const Consent& c) {
    // The first sign-in ends, and leaves the second's signal in the slot.
    ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(slot_empty());
    // Only the second sign-in's consent is answered, so any stored credential must be the
    // second's.
    c.redirect("code=c&state=" + c.state());
  };
  auto second = sign_in("Second");
  handle_.join();
  auto r1 = first.get();
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error(), AppError::invalid_input(kCancelled));
  ASSERT_TRUE(second.has_value()) << app_error_message(second.error());
  expect_nothing_left();
  ASSERT_EQ(credentials().size(), 1u);
  // The single credential carries the second label, so the cancelled first sign-in stored nothing.
  EXPECT_EQ(credentials()[0].label, "Second");
}

TEST_F(OAuthSignInTest, RefusalsBeforeAnyPortOpens) {
  // Suffix of the refusal for providers that are connected with entered credentials.
  const std::string other = " is not connected by signing in; it takes credentials you enter.";
  auto clicky = begin_oauth(*state_, handle_, config_, Provider::Clicky, std::nullopt, options_);
  ASSERT_FALSE(clicky.has_value());
  EXPECT_EQ(clicky.error(), AppError::invalid_input("clicky" + other));
  auto fathom = begin_oauth(*state_, handle_, config_, Provider::Fathom, std::nullopt, options_);
  ASSERT_FALSE(fathom.has_value());
  EXPECT_EQ(fathom.error(), AppError::from(ProviderError::not_implemented(Provider::Fathom, "any request")));

  // Without a client id or secret (absent or empty) the sign-in ends at once.
  const std::string no_client = "This copy of Quillmetric cannot connect Google Analytics. Write to " + kSupport +
                                " and mention Google sign-in.";
  // An absent or empty id or secret each end the sign-in with the no-client text.
  for (auto [id, secret] : {std::pair<std::optional<std::string>, std::optional<std::string>>{std::nullopt, "s"},
                            {"id", std::nullopt}, {"", "s"}, {"id", ""}}) {
    auto config = config_;
    config.client_id = id;
    config.client_secret = secret;
    auto r = begin_oauth(*state_, handle_, config, Provider::Ga4, std::nullopt, options_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AppError::invalid_input(no_client));
  }
  // None of these refusals opened a browser or touched the slot.
  EXPECT_TRUE(handle_.consents().empty());
  EXPECT_TRUE(slot_empty());

  // The browser cannot open; the sign-in then fails with the browser text and clears its signal
  // from the slot.
  handle_.fail_open_url("no browser");
  auto r = sign_in();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError::invalid_input(
                           "Quillmetric could not open your browser to sign in. Open your browser, then try again."));
  EXPECT_TRUE(slot_empty());
}

TEST_F(OAuthSignInTest, APoisonedSlotFailsBothCommands) {
  // Throwing while the guard is held leaves the slot's lock poisoned, which both commands must
  // report.
  try {
    auto g = state_->pending_sign_in.lock();
    throw std::runtime_error("fault while holding the slot");
  } catch (const std::runtime_error&) {
  }
  const AppError local_port = AppError::invalid_input(
      "Quillmetric could not open a local port to receive the sign-in response. Close any other copy of Quillmetric, "
      "then try again.");
  // Both commands report the local-port text, and no consent URL is opened.
  EXPECT_EQ(cancel_oauth(*state_).error(), local_port);
  EXPECT_EQ(sign_in().error(), local_port);
  EXPECT_TRUE(handle_.consents().empty());
}

// Traces the slot directly: each begin wakes the previous signal, finish clears only the signal
// currently held, and cancel wakes and clears.
TEST(OAuthSignInSlot, TransitionsAndSignals) {
  PendingSignIn slot;
  auto a = begin_sign_in(slot);
  ASSERT_TRUE(a.has_value());
  auto b = begin_sign_in(slot);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*a)->wait_for(0s), WaitResult::Woken);   // the first was told to end
  EXPECT_EQ((*b)->wait_for(0s), WaitResult::Timeout);  // the second was not
  // a was replaced by b, so finishing a leaves b in the slot.
  finish_sign_in(slot, *a);                             // not the slot's signal: no change
  EXPECT_EQ(**slot.lock(), *b);
  // Cancel wakes b and empties the slot; finishing b afterwards changes nothing, and cancelling an
  // empty slot still succeeds.
  ASSERT_TRUE(cancel_sign_in(slot).has_value());
  EXPECT_EQ(**slot.lock(), nullptr);
  EXPECT_EQ((*b)->wait_for(0s), WaitResult::Woken);
  finish_sign_in(slot, *b);
  EXPECT_EQ(**slot.lock(), nullptr);
  ASSERT_TRUE(cancel_sign_in(slot).has_value());
}

TEST(OAuthCommands, RegisteredAsTaskAndInPlace) {
  CommandTable table;
  add_oauth_commands(table);
  ASSERT_TRUE(table.contains("begin_oauth"));
  ASSERT_TRUE(table.contains("cancel_oauth"));
  // begin_oauth runs as a task because it blocks for the whole sign-in; cancel_oauth runs in place
  // so it can reach a sign-in that is waiting.
  EXPECT_EQ(table.find("begin_oauth")->second.mode, RunMode::Task);
  EXPECT_EQ(table.find("cancel_oauth")->second.mode, RunMode::InPlace);

  test::FakeAppHandle handle;
  AppStateOptions o;
  o.data_dir = handle.data_dir();
  o.machine_id = "0123456789abcdef0123456789abcdef";
  o.worker_threads = 2;
  auto state = AppState::create(handle, o);
  ASSERT_TRUE(state.has_value());
  auto core = make_core(handle, std::move(*state), std::move(table));

  // Sends one command through the core and waits up to 5 s for the response callback.
  const auto call = [&](std::string_view cmd, std::string_view args) {
    std::promise<IpcResponse> answer;
    EXPECT_TRUE(core->invoke(cmd, args, [&](IpcResponse r) { answer.set_value(std::move(r)); }));
    auto f = answer.get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  };
  const IpcResponse cancel = call("cancel_oauth", "{}");
  EXPECT_TRUE(cancel.ok);
  // A successful cancel answers with JSON null.
  EXPECT_EQ(cancel.json, "null");
  const IpcResponse umami = call("begin_oauth", R"({"provider":"umami","label":null})");
  EXPECT_FALSE(umami.ok);
  EXPECT_EQ(umami.json, R"({"kind":"invalid_input","message":"umami is not connected by signing in; it takes credentials you enter."})");
  // Checked only without an installed client file, since an installed one would start a real
  // sign-in and open a browser.
  if (!installed_google_client()) {
    const IpcResponse ga4 = call("begin_oauth", R"({"provider":"ga4"})");
    EXPECT_FALSE(ga4.ok);
    EXPECT_EQ(ga4.json, R"({"kind":"invalid_input","message":"This copy of Quillmetric cannot connect Google Analytics. Write to )" +
                            kSupport + R"( and mention Google sign-in."})");
    EXPECT_TRUE(handle.opened_urls().empty());
  }
}

}  // namespace
}  // namespace qm
