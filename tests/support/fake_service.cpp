/*
 * A loopback HTTP or self-signed HTTPS server for tests. Each path gets either a list of replies
 * or a reply function. Every request is recorded before it is answered. A reply can be delayed and
 * shaped in several ways: a plain body, chunks, a generated stream, a length announced with
 * nothing sent, a short body, or a dropped connection. The constructor binds a port and runs the
 * accept loop on its own thread. The destructor wakes any delayed handlers before it stops the
 * server and joins that thread. LogCapture adds an in-memory spdlog sink to the named loggers, or
 * creates and registers loggers for the names that are missing.
 */
#include "fake_service.hpp"

// The packaged library is built with these; the header must see the same layout.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace qm::test {

namespace {

// Returns -1 for a non-hex character, so callers can test with >= 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: '+' becomes a space, and "%41" becomes "A". A '%' without two hex digits
// after it is kept as it is, so "%zz" stays "%zz".
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // Skips the two digits just consumed.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Pairs come out in request order, and duplicates are kept. For example, "a=1&&b" gives (a,1) and
// (b,""), because empty parts are skipped.
std::vector<std::pair<std::string, std::string>> split_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    // Once the last part is taken, q becomes empty and the loop ends.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(part), "");
    } else {
      out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
  }
  return out;
}

// Compares ASCII letters without regard to case. The unsigned char cast keeps tolower defined for
// bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Closes the server side of the connection that carries `req`, so the client sees the
// connection end without any answer.
void reset_connection(const httplib::Request& req, int server_port) {
  // Scans the process's descriptors past stdio for the IPv4 socket whose local port is the
  // server's and whose peer port is this request's client port.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (ntohs(local.sin_port) != server_port || ntohs(peer.sin_port) != req.remote_port) continue;
    // A zero linger makes the later close abort the connection instead of draining it. The
    // shutdown stops both directions at once, so nothing the handler writes reaches the client.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    shutdown(fd, SHUT_RDWR);
    return;
  }
}

// The library listens with a backlog of 5, so a burst of parallel connects loses SYNs and
// waits a second for the retransmission. Raise the backlog of our listening socket.
void widen_backlog(int server_port) {
  // SO_ACCEPTCONN is nonzero only on listening sockets, which tells the listener apart from
  // accepted connections on the same port.
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) continue;
    sockaddr_in local{};
    socklen_t ll = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) == server_port) {
      // Calling listen again on a socket that is already listening changes only its backlog.
      listen(fd, SOMAXCONN);
      return;
    }
  }
}

}  // namespace

std::vector<std::string> RecordedRequest::query_keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : query) keys.push_back(k);
  return keys;
}

// Returns the first match. std::nullopt keeps an absent key apart from a key with an empty value.
std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Matches case-insensitively and returns the first hit. An absent header and an empty one both
// give "".
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

// Keeps the default content type and the Plain mode.
Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

Reply Reply::status_only(int status) { return text("", status); }

Reply Reply::chunked(std::string body, std::size_t chunk_size) {
  Reply r = json(std::move(body));
  r.mode = Mode::Chunked;
  // A chunk size of at least 1 is needed because the chunk loops advance by it, and 0 would never
  // advance.
  r.chunk_size = std::max<std::size_t>(chunk_size, 1);
  return r;
}

// A stream has no stored body: the handler generates total_bytes of filler.
Reply Reply::stream(std::uint64_t total_bytes, std::size_t chunk_size) {
  Reply r;
  r.mode = Mode::Stream;
  r.stream_total = total_bytes;
  r.chunk_size = std::max<std::size_t>(chunk_size, 1);
  return r;
}

// Only the Content-Length is sent. The body never follows.
Reply Reply::announce_length(std::uint64_t length) {
  Reply r;
  r.mode = Mode::Announce;
  r.announced = length;
  return r;
}

// Meant for an announced_length larger than body, so the client gets fewer bytes than it was
// promised.
Reply Reply::truncated(std::string body, std::uint64_t announced_length) {
  Reply r = json(std::move(body));
  r.mode = Mode::Truncated;
  r.announced = announced_length;
  return r;
}

Reply Reply::reset() {
  Reply r;
  r.mode = Mode::Reset;
  return r;
}

// Returns *this so calls chain, as in Reply::json(b).header(n, v).after(d).
Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::after(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

namespace {

// A server with a throw-away certificate for 127.0.0.1 that no store trusts.
std::unique_ptr<httplib::Server> self_signed_server() {
  // Version value 2 means X.509 v3. The validity window opens an hour in the past, so small clock
  // differences cannot make the certificate not yet valid. Issuer and subject are the same name,
  // which makes the certificate self-signed.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("could not make a test certificate");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  // The TLS context keeps its own references to the certificate and key, so the local ones are
  // released here.
  auto server = std::make_unique<httplib::SSLServer>(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return server;
}

}  // namespace

// owned is declared before server, so the reference binds to an object that already exists. Plain
// and TLS servers are then used through one type.
struct FakeService::Impl {
  std::unique_ptr<httplib::Server> owned;
  httplib::Server& server;
  bool tls = false;

  explicit Impl(bool self_signed_tls)
      : owned(self_signed_tls ? self_signed_server() : std::make_unique<httplib::Server>()),
        server(*owned),
        tls(self_signed_tls) {}

  std::thread thread;
  int port = 0;

  // Guards scripts, requests and stopping. streamed is atomic so the stream writers can update it
  // without this lock.
  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  // A script holds either a reply list with a cursor or a function. When fn is set it wins.
  struct Script {
    std::vector<Reply> replies;
    std::size_t next = 0;
    ReplyFn fn;
  };
  std::map<std::string, Script> scripts;
  std::vector<RecordedRequest> requests;
  std::atomic<std::uint64_t> streamed{0};

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // req.path carries no query, so scripts match on the path alone and the query is kept apart as
    // raw text.
    if (auto q = req.target.find('?'); q != std::string::npos) rec.raw_query = req.target.substr(q + 1);
    rec.query = split_query(rec.raw_query);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    rec.client_port = req.remote_port;

    // A path with no script answers 404, but its request is still recorded.
    Reply reply = Reply::text("no script for this path", 404);
    ReplyFn fn;
    {
      std::lock_guard g(mutex);
      requests.push_back(rec);
      if (auto it = scripts.find(req.path); it != scripts.end()) {
        auto& s = it->second;
        if (s.fn) {
          // The function is copied out and called after the lock is released. It may then call
          // back into the service, for example requests(), without deadlocking on the
          // non-recursive mutex.
          fn = s.fn;
        } else if (!s.replies.empty()) {
          // Once the list runs out, the last reply repeats: with three replies, the fourth and
          // later requests get the third. next keeps counting past the end.
          reply = s.replies[std::min(s.next, s.replies.size() - 1)];
          ++s.next;
        }
      }
    }
    if (fn) reply = fn(rec);

    if (reply.delay.count() > 0) {
      std::unique_lock lk(mutex);
      // The wait releases the mutex and ends early once the destructor sets stopping, so a long
      // delay does not hold up teardown.
      stopping_cv.wait_for(lk, reply.delay, [&] { return stopping; });
    }

    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
    switch (reply.mode) {
      case Reply::Mode::Plain:
        res.set_content(reply.body, reply.content_type.c_str());
        break;
      case Reply::Mode::Chunked:
        res.set_chunked_content_provider(
            reply.content_type, [body = reply.body, size = reply.chunk_size](std::size_t, httplib::DataSink& sink) {
              for (std::size_t off = 0; off < body.size(); off += size) {
                auto piece = std::string_view(body).substr(off, size);
                if (!sink.write(piece.data(), piece.size())) return false;
              }
              sink.done();
              return true;
            });
        break;
      case Reply::Mode::Stream:
        res.set_chunked_content_provider(
            reply.content_type,
            [this, total = reply.stream_total, size = reply.chunk_size](std::size_t, httplib::DataSink& sink) {
              const std::string filler(size, 'x');
              std::uint64_t sent = 0;
              while (sent < total) {
                // The last piece is trimmed: a total of 10 with a size of 4 sends 4, 4 and 2.
                // streamed adds up across all stream replies.
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, total - sent));
                if (!sink.write(filler.data(), n)) return false;
                sent += n;
                streamed += n;
              }
              sink.done();
              return true;
            });
        break;
      case Reply::Mode::Announce:
        // The provider fails at once, so the headers promise the announced length and no body
        // bytes follow.
        res.set_content_provider(static_cast<std::size_t>(reply.announced), reply.content_type,
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        break;
      case Reply::Mode::Truncated:
        res.set_content_provider(static_cast<std::size_t>(reply.announced), reply.content_type,
                                 [body = reply.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   // The whole short body is written on the first call, and then
                                   // the provider fails, ending the transfer below the announced
                                   // length.
                                   if (offset == 0) sink.write(body.data(), body.size());
                                   return false;
                                 });
        break;
      case Reply::Mode::Reset:
        // Runs after the delay. The empty content written afterwards goes to a socket that is
        // already shut down.
        reset_connection(req, port);
        res.set_content("", "text/plain");
        break;
    }
  }
};

FakeService::FakeService(Scheme scheme) : impl_(std::make_unique<Impl>(scheme == Scheme::HttpsSelfSigned)) {
  auto& s = impl_->server;
  // A very high per-connection request limit keeps connections reused, which client_connections
  // relies on when it counts distinct client ports.
  s.set_keep_alive_max_count(1'000'000);
  s.set_tcp_nodelay(true);
  // Each open keep-alive connection holds a worker, so keep plenty.
  s.new_task_queue = [] { return new httplib::ThreadPool(16); };
  s.set_payload_max_length(64 * 1024 * 1024);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  // The ".*" pattern routes every path to handle, for these four methods only.
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Delete(".*", handler);
  // The operating system picks a free port on the loopback address only.
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("the fake service could not bind a loopback port");
  // The backlog is widened before the accept thread starts, so no burst of connects meets the
  // small backlog.
  widen_backlog(impl_->port);
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so wait for it.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Order matters here. stopping is set under the lock and the waiters are woken first, so delayed
// handlers let go of their worker threads. Only then are the server stopped and the thread joined.
FakeService::~FakeService() {
  {
    std::lock_guard g(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::base_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

int FakeService::port() const { return impl_->port; }

ForeignRedirects foreign_redirects(const FakeService& from, const FakeService& elsewhere) {
  // The first address keeps the host but changes the port, and the second keeps the port but names
  // the host as localhost. Both therefore differ in origin from the service's own base URL.
  return {"http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/stolen",
          "http://localhost:" + std::to_string(from.port()) + "/stolen"};
}

// Builds the exact user-facing text expected when a redirect to origin is refused.
std::string refused_redirect_text(std::string_view origin) {
  return "The server sent this request on to another address (" + std::string(origin) +
         "), which Quillmetric does not follow. If the server has moved, remove the account in Settings \u2192 "
         "Accounts and connect it again with its new address.";
}

// Uses the "logger level message" form that LogCapture::lines produces, so a test can compare
// lines directly.
std::string refused_redirect_warning(std::string_view from, std::string_view target) {
  return "quillmetric_lib::providers::http warning " + std::string(from) + ": the server redirected the request to " +
         std::string(target) + ", another server or an unencrypted address, so it was not followed";
}

// Replaces any earlier script for the path, and the new list starts from its first reply. Paths
// match exactly, without the query.
void FakeService::on(std::string path, std::vector<Reply> replies) {
  std::lock_guard g(impl_->mutex);
  impl_->scripts[std::move(path)] = Impl::Script{std::move(replies), 0, {}};
}

void FakeService::on(std::string path, Reply reply) { on(std::move(path), std::vector<Reply>{std::move(reply)}); }

void FakeService::on(std::string path, ReplyFn fn) {
  std::lock_guard g(impl_->mutex);
  impl_->scripts[std::move(path)] = Impl::Script{{}, 0, std::move(fn)};
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard g(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeService::request_count() const {
  std::lock_guard g(impl_->mutex);
  return impl_->requests.size();
}

// Script cursors are left alone, so reply lists continue where they stopped.
void FakeService::clear_requests() {
  std::lock_guard g(impl_->mutex);
  impl_->requests.clear();
}

// Counts distinct client ports. A port that the system reuses for a later connection counts only
// once.
std::size_t FakeService::client_connections() const {
  std::lock_guard g(impl_->mutex);
  std::set<int> ports;
  for (const auto& r : impl_->requests) ports.insert(r.client_port);
  return ports.size();
}

std::uint64_t FakeService::streamed_bytes() const { return impl_->streamed.load(); }

// ---------------------------------------------------------------------------------------

namespace {

// base_sink takes its protected mutex_ around sink_it_, and lines() and messages() take the same
// mutex, so reads never see a half-added entry.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard g(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() {
    std::lock_guard g(mutex_);
    return messages_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // payload is the bare message without spdlog's formatting. lines_ stores it as "logger level
    // message", while messages_ keeps it bare.
    std::string message(msg.payload.data(), msg.payload.size());
    auto level = spdlog::level::to_string_view(msg.level);
    lines_.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                     std::string(level.data(), level.size()) + " " + message);
    messages_.push_back(std::move(message));
  }
  // There is nothing to flush, because everything is kept in memory.
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::vector<std::string> messages_;
};

}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::vector<std::shared_ptr<spdlog::logger>> attached;  // existing loggers we added the sink to
  std::vector<std::string> registered;                    // loggers we created
};

// An existing logger keeps its own sinks and also feeds the capture. A missing logger is created
// with this sink alone at info level, so debug and trace messages to it are not captured.
LogCapture::LogCapture(std::vector<std::string> targets) : impl_(std::make_unique<Impl>()) {
  for (const auto& t : targets) {
    if (auto existing = spdlog::get(t)) {
      existing->sinks().push_back(impl_->sink);
      impl_->attached.push_back(existing);
    } else {
      auto logger = std::make_shared<spdlog::logger>(t, impl_->sink);
      logger->set_level(spdlog::level::info);
      spdlog::register_logger(logger);
      impl_->registered.push_back(t);
    }
  }
}

// Removes only this capture's sink from the loggers it joined, and drops only the loggers it
// created itself.
LogCapture::~LogCapture() {
  for (auto& l : impl_->attached) {
    auto& sinks = l->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), impl_->sink), sinks.end());
  }
  for (const auto& name : impl_->registered) spdlog::drop(name);
}

std::vector<std::string> LogCapture::lines() const { return impl_->sink->lines(); }

// Messages only, without logger names or levels, each followed by '\n'. The result is "" when
// nothing was captured.
std::string LogCapture::text() const {
  std::string out;
  for (const auto& m : impl_->sink->messages()) {
    out += m;
    out += '\n';
  }
  return out;
}

// Counts messages rather than occurrences: a message that contains the needle twice counts once,
// and an empty needle matches every message.
std::size_t LogCapture::count(std::string_view needle) const {
  std::size_t n = 0;
  for (const auto& m : impl_->sink->messages()) {
    if (m.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace qm::test
