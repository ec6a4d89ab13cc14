// The loopback redirect listener: what a request line means, the exact replies, and the
// serving loop over real connections on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "fake_app_handle.hpp"
#include "signin/oauth_listener.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

// The state this sign-in expects; a code or error carrying any other state, or none, counts as a
// mismatch.
const std::string kState = "S1xYz-_0123456789abcdefghijklmnopqrstuvwxyz";  // 43 characters
// Shown when the consent screen returns access_denied with the right state.
const std::string kDeclined =
    "Sign-in was declined on the provider's consent screen. Try again and choose Allow to connect the account.";
// Shown for any other consent-screen error code.
const std::string kRefused = std::string("The provider refused this sign-in. Try again, and write to ") +
                             build::kSupportEmail + " if it keeps happening.";

// Traced: percent escapes and "+" are decoded in the code, and of repeated codes the last wins. An
// empty code is still a code, and the path does not matter. An error outranks a code but only with
// the matching state. A line with neither code nor error, or a target that does not parse, keeps
// the listener waiting.
TEST(OAuthCallback, RequestLineDecidesTheOutcome) {
  using K = CallbackOutcome::Kind;
  const struct {
    std::string line;
    K kind;
    std::string code;       // Code
    OAuthError error = {};  // Error
  } cases[] = {
      {"GET /?code=abc&state=" + kState + " HTTP/1.1\r\n", K::Code, "abc"},
      {"GET /any/path?state=" + kState + "&code=4%2F0A+x HTTP/1.1\r\n", K::Code, "4/0A x"},
      {"GET /?code=first&code=second&state=" + kState + " HTTP/1.1\r\n", K::Code, "second"},
      {"GET /?code=&state=" + kState + " HTTP/1.1\r\n", K::Code, ""},
      {"  GET \t /?code=c&state=" + kState + "\xE3\x80\x80HTTP/1.1", K::Code, "c"},
      {"GET /?code=c&state=" + kState + "x HTTP/1.1\r\n", K::Error, "", OAuthError::state_mismatch()},
      {"GET /?code=c HTTP/1.1\r\n", K::Error, "", OAuthError::state_mismatch()},
      {"GET /?error=access_denied&state=" + kState + " HTTP/1.1\r\n", K::Error, "", OAuthError::failed(kDeclined)},
      {"GET /?error=server_error&state=" + kState + " HTTP/1.1\r\n", K::Error, "", OAuthError::failed(kRefused)},
      {"GET /?error=access_denied&code=c&state=" + kState + " HTTP/1.1\r\n", K::Error, "",
       OAuthError::failed(kDeclined)},
      // A consent-screen error is honoured only for this sign-in's own request.
      {"GET /?error=access_denied&state=other HTTP/1.1\r\n", K::Error, "", OAuthError::state_mismatch()},
      {"GET /?error=access_denied HTTP/1.1\r\n", K::Error, "", OAuthError::state_mismatch()},
      {"GET /favicon.ico HTTP/1.1\r\n", K::KeepWaiting, ""},
      {"GET /?state=" + kState + " HTTP/1.1\r\n", K::KeepWaiting, ""},
      {"GET /? HTTP/1.1\r\n", K::KeepWaiting, ""},
      {"GET\r\n", K::KeepWaiting, ""},
      {"", K::KeepWaiting, ""},
      {"GET :99999/?code=c&state=" + kState + " HTTP/1.1\r\n", K::KeepWaiting, ""},
  };
  // The code is compared only for Code outcomes and the error only for Error outcomes; the other
  // field is not looked at.
  for (const auto& c : cases) {
    const CallbackOutcome out = parse_oauth_callback(c.line, kState);
    EXPECT_EQ(out.kind, c.kind) << c.line;
    if (c.kind == K::Code) {
      EXPECT_EQ(out.code, c.code) << c.line;
    }
    if (c.kind == K::Error) {
      EXPECT_EQ(out.error, c.error) << c.line;
    }
  }
}

// Each consent-screen error is logged once at WARN with its code and description, or "(no
// description)". A line break in the code is written as the two characters \n.
TEST(OAuthCallback, ConsentScreenErrorIsLogged) {
  test::LogFileCapture logs;
  parse_oauth_callback("GET /?error=access_denied&state=" + kState + " HTTP/1.1", kState);
  parse_oauth_callback("GET /?error=server_error&error_description=Try%2Blater+now&state=" + kState, kState);
  parse_oauth_callback("GET /?error=x%0Ay&state=" + kState, kState);
  EXPECT_EQ(logs.count(kOAuthTarget, "WARN", "the consent screen returned an error: access_denied (no description)"), 1u);
  EXPECT_EQ(logs.count(kOAuthTarget, "WARN", "the consent screen returned an error: server_error (Try later now)"), 1u);
  // A line break from the redirect cannot start a record of its own.
  EXPECT_EQ(logs.count(kOAuthTarget, "WARN", "the consent screen returned an error: x\\ny (no description)"), 1u);
  // Exactly three records: the calls log nothing else.
  EXPECT_EQ(logs.lines().size(), 3u) << logs.text();
}

// The three pages share a 126-byte head. The reply's Content-Length equals the page size, and the
// connection is marked to close after it.
TEST(OAuthCallback, PagesAndRepliesAreExact) {
  const std::string head =
      "<!doctype html><meta charset=utf-8><title>Quillmetric</title><body style=\"font:16px "
      "system-ui;padding:3rem;text-align:center\">";
  EXPECT_EQ(head.size(), 126u);
  EXPECT_EQ(SIGN_IN_WAITING_PAGE, head + "<p>Quillmetric is waiting for a sign-in response.</p>");
  EXPECT_EQ(SIGN_IN_CONNECTED_PAGE,
            head + "<h1>You're connected</h1><p>You can close this tab and go back to Quillmetric.</p>");
  EXPECT_EQ(SIGN_IN_FAILED_PAGE, head + "<h1>Sign-in failed</h1><p>Go back to Quillmetric to see what happened.</p>");
  EXPECT_EQ(SIGN_IN_WAITING_PAGE.size(), 179u);
  EXPECT_EQ(SIGN_IN_CONNECTED_PAGE.size(), 208u);
  EXPECT_EQ(SIGN_IN_FAILED_PAGE.size(), 200u);
  EXPECT_EQ(loopback_reply("200 OK", SIGN_IN_CONNECTED_PAGE),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 208\r\nConnection: "
            "close\r\n\r\n" +
                std::string(SIGN_IN_CONNECTED_PAGE));
}

// A raw client: connects to the port, sends `request`, and returns everything the listener
// wrote before closing ("" when it closed without a reply).
class Client {
 public:
  // `connected()` is false when connect fails, which is how a closed listener is detected.
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the test process.
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Polls in 50 ms steps until the peer closes or the deadline passes; running out of time is a
  // test failure, since every reply ends with a close.
  std::string read_all(std::chrono::milliseconds limit = 5s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error; either ends the read with what
      // arrived so far.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "the listener kept the connection open";
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// One connection, one request, the full reply.
std::string round_trip(std::uint16_t port, std::string_view request) {
  Client c(port);
  EXPECT_TRUE(c.connected());
  c.send(request);
  return c.read_all();
}

// Ends with a blank line, so a request built with it is complete.
const std::string kBrowserHeaders = "Host: 127.0.0.1\r\nUser-Agent: test\r\nAccept: text/html\r\n\r\n";

TEST(OAuthLoopbackListener, BindsLoopbackAtAChosenPort) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.has_value()) << listener.error().detail;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(listener->fd(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(listener->port(), 0);
  EXPECT_EQ(ntohs(bound.sin_port), listener->port());
  EXPECT_EQ(listener->redirect_uri(), "http://127.0.0.1:" + std::to_string(listener->port()));

  const auto port = listener->port();
  listener->close();
  EXPECT_FALSE(Client(port).connected());
}

// The loop runs on another thread; a 300 ms read timeout ends silent connections quickly. A stray
// request gets 400 with the waiting page and the loop goes on; a code with the right state gets
// 200 with the connected page and ends the loop.
TEST(OAuthLoopbackListener, ServesStrayRequestsThenEndsWithTheCode) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.has_value());
  ListenerOptions options;
  options.read_timeout = 300ms;
  auto result = std::async(std::launch::async, [&] { return oauth_loopback_listener(*listener, kState, options); });
  const auto port = listener->port();

  // A stray visit gets the waiting page and the listener carries on.
  EXPECT_EQ(round_trip(port, "GET /favicon.ico HTTP/1.1\r\n" + kBrowserHeaders),
            loopback_reply("400 Bad Request", SIGN_IN_WAITING_PAGE));
  // Connections that send nothing, too much, or no text are closed without a reply.
  {
    Client silent(port);
    EXPECT_EQ(silent.read_all(), "");
  }
  // 9,000 bytes with no line end: more than the listener takes for one request line.
  EXPECT_EQ(round_trip(port, "GET /?code=" + std::string(9000, 'a')), "");
  EXPECT_EQ(round_trip(port, "GET /\xFF\xFE HTTP/1.1\r\n" + kBrowserHeaders), "");
  { Client closed_at_once(port); }
  // The redirect with the code ends it; the line may arrive in pieces.
  Client browser(port);
  browser.send("GET /callback?code=4%2F0Ab");
  // The pause lets the first piece arrive on its own, so the line is read in two parts.
  std::this_thread::sleep_for(20ms);
  browser.send("&state=" + kState + " HTTP/1.1\r\n" + kBrowserHeaders);
  EXPECT_EQ(browser.read_all(), loopback_reply("200 OK", SIGN_IN_CONNECTED_PAGE));

  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto code = result.get();
  ASSERT_TRUE(code.has_value()) << code.error().detail;
  EXPECT_EQ(*code, "4/0Ab");
}

// An error or a wrong state gets 400 with the failed page and ends the loop with that error
// instead of a code.
TEST(OAuthLoopbackListener, EndsWithTheFailedPageOnErrorsAndWrongStates) {
  const struct {
    std::string target;
    OAuthError error;
  } cases[] = {
      {"/?error=access_denied&state=" + kState, OAuthError::failed(kDeclined)},
      {"/?code=abc&state=not-this-one", OAuthError::state_mismatch()},
  };
  for (const auto& c : cases) {
    auto listener = LoopbackListener::bind();
    ASSERT_TRUE(listener.has_value());
    auto result = std::async(std::launch::async, [&] { return oauth_loopback_listener(*listener, kState); });
    EXPECT_EQ(round_trip(listener->port(), "GET " + c.target + " HTTP/1.1\r\n" + kBrowserHeaders),
              loopback_reply("400 Bad Request", SIGN_IN_FAILED_PAGE));
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    auto out = result.get();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
  }
}

// The interrupt callback is consulted while a request line is still being read; once it returns an
// error, the loop ends with it and closes the connection without a reply.
TEST(OAuthLoopbackListener, InterruptDropsTheConnectionBeingServed) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.has_value());
  std::atomic<bool> stop = false;
  ListenerOptions options;
  options.interrupt = [&]() -> std::optional<OAuthError> {
    // `stop` is atomic because the listener thread reads it while the test thread sets it.
    if (stop) return OAuthError::cancelled();
    return std::nullopt;
  };
  auto result = std::async(std::launch::async, [&] { return oauth_loopback_listener(*listener, kState, options); });
  Client waiting(listener->port());
  waiting.send("GET /?code=abc");  // no line end yet: the listener is reading it
  std::this_thread::sleep_for(50ms);
  stop = true;
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto out = result.get();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), OAuthError::cancelled());
  EXPECT_EQ(waiting.read_all(), "");
}

}  // namespace
}  // namespace qm
