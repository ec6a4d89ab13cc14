#pragma once
// The loopback listener that receives the browser's redirect at the end of a Google sign-in:
// a tiny HTTP/1.1 server on 127.0.0.1 that reads one request line per connection and answers
// with one of three small pages.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "signin/oauth.hpp"

namespace qm {

// The limit for reading the request line of one connection, from its acceptance.
inline constexpr std::chrono::seconds CALLBACK_READ_TIMEOUT{10};
// The longest request line read; a longer one is dropped without a reply.
inline constexpr std::size_t kCallbackLineCap = 8192;
// The most read of one connection in all (request line, then the rest drained before closing).
inline constexpr std::size_t kCallbackReadCap = 16 * 1024;

inline constexpr std::string_view SIGN_IN_WAITING_PAGE =
    "<!doctype html><meta charset=utf-8><title>Quillmetric</title><body "
    "style=\"font:16px system-ui;padding:3rem;text-align:center\"><p>Quillmetric is waiting for a sign-in "
    "response.</p>";
inline constexpr std::string_view SIGN_IN_CONNECTED_PAGE =
    "<!doctype html><meta charset=utf-8><title>Quillmetric</title><body "
    "style=\"font:16px system-ui;padding:3rem;text-align:center\"><h1>You're connected</h1><p>You can close this "
    "tab and go back to Quillmetric.</p>";
inline constexpr std::string_view SIGN_IN_FAILED_PAGE =
    "<!doctype html><meta charset=utf-8><title>Quillmetric</title><body "
    "style=\"font:16px system-ui;padding:3rem;text-align:center\"><h1>Sign-in failed</h1><p>Go back to "
    "Quillmetric to see what happened.</p>";

// The whole reply: status line, the three headers, an empty line, the page.
std::string loopback_reply(std::string_view status, std::string_view page);

// A TCP listener on 127.0.0.1 at a port the system chose. Closed when destroyed.
class LoopbackListener {
 public:
  static std::expected<LoopbackListener, OAuthError> bind();

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string redirect_uri() const;
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// What one redirect request means.
struct CallbackOutcome {
  enum class Kind { KeepWaiting, Code, Error };
  Kind kind = Kind::KeepWaiting;
  std::string code;
  OAuthError error;

  static CallbackOutcome keep_waiting() { return {}; }
};

// Reads the request line of one redirect. The error of the consent screen and the code are
// both honoured only with the expected state; any other state is a StateMismatch.
CallbackOutcome parse_oauth_callback(std::string_view request_line, std::string_view expected_state);

struct ListenerOptions {
  std::chrono::milliseconds read_timeout = CALLBACK_READ_TIMEOUT;
  // The longest sleep between two looks at `interrupt`.
  std::chrono::milliseconds tick{50};
  // Asked at every wake-up; an error ends the listener at once with it (a connection being
  // served is closed without a reply).
  std::function<std::optional<OAuthError>()> interrupt;
};

// Serves connections one after the other until a request carries the code or an error.
std::expected<std::string, OAuthError> oauth_loopback_listener(LoopbackListener& listener,
                                                               std::string_view expected_state,
                                                               const ListenerOptions& options = {});

}  // namespace qm
