#pragma once
// A small scripted HTTP server on 127.0.0.1 for provider tests, and a log capture.
//
//   qm::test::FakeService svc;
//   svc.on("/api/stats/4", {Reply::status(503), Reply::json("[]")});
//   ... point the provider at svc.base_url() ...
//   EXPECT_EQ(svc.requests()[0].query_keys(), (std::vector<std::string>{"site_id", ...}));
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::test {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string raw_query;  // exactly as sent, undecoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in sent order
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int client_port = 0;

  std::vector<std::string> query_keys() const;
  std::optional<std::string> query_value(std::string_view key) const;
  // First header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

// One scripted answer.
struct Reply {
  enum class Mode {
    Plain,        // status, headers and body
    Chunked,      // body sent with chunked transfer coding in pieces of `chunk_size`
    Stream,       // `stream_total` filler bytes in chunks, stopped when the client goes away
    Announce,     // Content-Length `announced` and no body; the connection is closed
    Truncated,    // Content-Length `announced`, then only `body`, then the connection closes
    Reset,        // the connection is closed without any answer
  };

  Mode mode = Mode::Plain;
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  std::size_t chunk_size = 64 * 1024;
  std::uint64_t stream_total = 0;
  std::uint64_t announced = 0;

  static Reply json(std::string body, int status = 200);
  static Reply text(std::string body, int status = 200);
  static Reply status_only(int status);
  static Reply chunked(std::string body, std::size_t chunk_size);
  static Reply stream(std::uint64_t total_bytes, std::size_t chunk_size = 64 * 1024);
  static Reply announce_length(std::uint64_t length);
  static Reply truncated(std::string body, std::uint64_t announced_length);
  static Reply reset();

  Reply& header(std::string name, std::string value);
  Reply& after(std::chrono::milliseconds d);
};

using ReplyFn = std::function<Reply(const RecordedRequest&)>;

class FakeService {
 public:
  enum class Scheme { Http, HttpsSelfSigned };

  explicit FakeService(Scheme scheme = Scheme::Http);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>" (or https with a certificate nobody trusts).
  std::string base_url() const;
  int port() const;

  // Replies for one path (any method), played in order; the last one repeats. Replaces any
  // earlier script of that path. Unscripted paths answer 404.
  void on(std::string path, std::vector<Reply> replies);
  void on(std::string path, Reply reply);
  void on(std::string path, ReplyFn fn);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // Distinct client ports seen: the connections the client used.
  std::size_t client_connections() const;
  // Bytes handed to the socket by Stream replies so far.
  std::uint64_t streamed_bytes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Places a redirect may point to that are not the origin of `from`: the same host on another
// port (a second server, `elsewhere`), and another host name for the same server.
struct ForeignRedirects {
  std::string other_port;  // http://127.0.0.1:<elsewhere's port>/stolen
  std::string other_host;  // http://localhost:<from's port>/stolen
};
ForeignRedirects foreign_redirects(const FakeService& from, const FakeService& elsewhere);

// The user's sentence when a redirect to `origin` ("scheme://host:port") was not followed.
std::string refused_redirect_text(std::string_view origin);
// The warning logged then: the request's address, the target's address without query.
std::string refused_redirect_warning(std::string_view from, std::string_view target);

// Collects the records logged under the given targets while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets = {"quillmetric_lib::providers::http",
                                                          "quillmetric_lib::providers::traits",
                                                          "quillmetric_lib::providers::clicky"});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // One entry per record: "<target> <LEVEL> <message>".
  std::vector<std::string> lines() const;
  // Every record's message joined by new lines.
  std::string text() const;
  // Records whose message contains `needle`.
  std::size_t count(std::string_view needle) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test
