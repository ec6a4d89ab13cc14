/*
 * Runs the real core and the embedded front end behind a loopback HTTP server for browser-driven
 * tests. TestHost::start creates the data folder, builds the shell context, opens logging and sets
 * up the core over a HostHandle, and only then binds the server, whose pre-routing check refuses
 * any request not addressed to its own origin. POST /ipc goes through Impl::dispatch: dotted names
 * are shell requests checked against the window's permissions, and all other names go to the core,
 * with the HTTP worker blocking on a PendingAnswer until the core responds. Events the core emits,
 * and those a test posts to /test/emit, fan out through the EventHub to every /events stream as
 * server-sent events. Every other GET is answered from the embedded assets.
 */
#include "test_host.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/logging.hpp"
#include "assets/resolver.hpp"
#include "lib.hpp"
#include "shell/acl.hpp"
#include "shell/context.hpp"
#include "shell/requests.hpp"

namespace qm::testhost {
using shell::error_envelope;
using shell::error_text;
using shell::ok_envelope;
using shell::valid_event_name;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The server binds here, and the Host header and origin that same_origin compares against are
// built from this address and the bound port.
constexpr const char* kLoopback = "127.0.0.1";
// How long an idle event stream waits before it sends a comment line, which also notices
// clients that went away.
constexpr auto kKeepAlive = 10s;

// Flushed at once because exits go through _Exit, which skips flushing stdio buffers.
void note(const std::string& line) {
  std::fprintf(stderr, "quillmetric-test-host: %s\n", line.c_str());
  std::fflush(stderr);
}


// One connected /events client: the events not yet written to it.
struct StreamClient {
  // Guards pending and closed; publish and stop take it while holding the hub's mutex, and the
  // stream reader takes it alone.
  std::mutex mutex;
  std::condition_variable cv;
  // Complete SSE messages, written in order by the stream's content provider.
  std::deque<std::string> pending;
  // Once set, the stream's provider returns false at its next wait and the connection ends, even
  // if messages are still pending.
  bool closed = false;
};

// Every connected /events client.
class EventHub {
 public:
  // A client that joins after stop() starts out closed, so its stream ends at its first wait
  // instead of waiting for events that will never come.
  std::shared_ptr<StreamClient> connect() {
    auto client = std::make_shared<StreamClient>();
    std::lock_guard lock(mutex_);
    if (stopped_) client->closed = true;
    clients_.push_back(client);
    return client;
  }

  // Called from the stream's done callback; erasing by pointer does nothing when the client is
  // already gone.
  void disconnect(const std::shared_ptr<StreamClient>& client) {
    std::lock_guard lock(mutex_);
    std::erase(clients_, client);
  }

  // The name and the payload are checked here, so events from the core and from /test/emit pass
  // the same rules; an invalid one is logged and dropped rather than sent.
  void publish(std::string_view event, const std::string& payload_json) {
    if (!valid_event_name(event)) {
      note(fmt::format("dropped an event with the name {}", json(event).dump()));
      return;
    }
    json payload = json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) {
      note(fmt::format("dropped the event {}: its payload is not JSON", event));
      return;
    }
    // One line of data: dump() writes no line breaks.
    const std::string message = fmt::format("event: {}\ndata: {}\n\n", event, payload.dump());
    // Lock order is the hub's mutex, then each client's mutex, as in stop(); the stream reader
    // takes only its client's mutex, so no cycle can form.
    std::lock_guard lock(mutex_);
    for (auto& client : clients_) {
      std::lock_guard client_lock(client->mutex);
      client->pending.push_back(message);
      client->cv.notify_one();
    }
  }

  // Called first in ~Impl: it wakes every stream waiting in wait_for, so server.stop() is not held
  // up for up to kKeepAlive by open /events connections.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& client : clients_) {
      std::lock_guard client_lock(client->mutex);
      client->closed = true;
      client->cv.notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<StreamClient>> clients_;
  bool stopped_ = false;
};

// The host's side of the desktop: events go to the event streams, desktop requests are
// written to stderr, folders come from the command line.
class HostHandle final : public AppHandle {
 public:
  // The folders come from HostOptions; app_log_dir is always data_dir/logs.
  HostHandle(EventHub& hub, fs::path data_dir, fs::path downloads_dir)
      : hub_(hub), data_dir_(std::move(data_dir)), downloads_dir_(std::move(downloads_dir)) {}

  // Core events reach the page only through the hub; nothing is delivered to native listeners.
  void emit(std::string_view event, std::string payload_json) override { hub_.publish(event, payload_json); }
  // The desktop requests below only write a line to stderr and report success, so a test can read
  // what the page asked for.
  std::expected<void, std::string> open_url(const std::string& url) override {
    note(fmt::format("open_url {}", url));
    return {};
  }
  std::expected<void, std::string> reveal_file(const fs::path& file) override {
    note(fmt::format("reveal_file {}", file.string()));
    return {};
  }
  std::expected<void, std::string> show_notification(const std::string& title, const std::string& body) override {
    note(fmt::format("show_notification {} {}", json(title).dump(), json(body).dump()));
    return {};
  }
  void listen(std::string_view, std::function<void(const std::string&)>) override {}
  void refresh_tray() override {}
  bool show_main_window() override {
    note("show_main_window");
    return true;
  }
  // The host has no window and no tray: the tray's calls succeed and draw nothing.
  std::optional<WindowTheme> main_window_theme() override { return std::nullopt; }
  bool on_main_window_theme_changed(std::function<void(WindowTheme)>) override { return false; }
  std::expected<void, std::string> create_tray(const TrayIconImage&, const std::string&, TrayMenu,
                                               std::function<void(const std::string&)>) override {
    return {};
  }
  bool has_tray() override { return true; }
  std::expected<void, std::string> set_tray_menu(TrayMenu) override { return {}; }
  std::expected<void, std::string> set_tray_tooltip(std::optional<std::string>) override { return {}; }
  std::expected<void, std::string> set_tray_icon(const TrayIconImage&) override { return {}; }
  // Flushes every stdio stream, then ends without running destructors, the same way main ends.
  void exit(int code) override {
    note(fmt::format("exit {}", code));
    std::fflush(nullptr);
    std::_Exit(code);
  }
  std::expected<fs::path, std::string> app_data_dir() override { return data_dir_; }
  std::expected<fs::path, std::string> app_log_dir() override { return data_dir_ / "logs"; }
  std::expected<fs::path, std::string> downloads_dir() override { return downloads_dir_; }

 private:
  // The hub is declared before handle in Impl, so it is constructed first and destroyed after it.
  EventHub& hub_;
  fs::path data_dir_;
  fs::path downloads_dir_;
};

// One IPC message's answer, given exactly once: the first answer wins, and a message whose
// handler let go of its responder without answering is answered with an error.
class PendingAnswer {
 public:
  // Dropping the last owner without answering resolves the future with an error, so dispatch's
  // get() never waits forever on a responder the core let go of; after a real answer this call
  // does nothing.
  ~PendingAnswer() { answer(error_text("The command ended without an answer.")); }
  void answer(std::string envelope) {
    // exchange makes the first caller the only one to reach set_value, which would throw on a
    // second call.
    if (answered_.exchange(true)) return;
    promise_.set_value(std::move(envelope));
  }
  // Called once per message, in dispatch; a second get_future would throw.
  std::future<std::string> future() { return promise_.get_future(); }

 private:
  std::promise<std::string> promise_;
  std::atomic<bool> answered_{false};
};

// Whether `url` is an http(s) address of this machine's loopback interface.
bool is_loopback_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    // Cuts the authority off before any path, query or fragment.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos) return false;  // user info hides the real host
    std::string_view host = rest;
    if (rest.starts_with("[")) {
      // With no closing bracket, find returns npos, npos + 1 wraps to 0 and host is empty, so the
      // check below fails.
      host = rest.substr(0, rest.find(']') + 1);
    } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  }
  return false;
}

// Whether an Accept-Encoding header takes brotli ("br", with no q=0).
bool accepts_brotli(std::string_view header) {
  // Example: "gzip, br;q=0.5" gives the item " br;q=0.5", trimmed to "br" with q "0.5", which has
  // a '5' and so is accepted; "br;q=0" is refused; a bare "br" or "br;x=1" is accepted.
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    // The last item empties header, which ends the loop; when "br" is listed twice, the first
    // entry decides.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semicolon = item.find(';');
    if (trim(item.substr(0, semicolon)) != "br") continue;
    if (semicolon == std::string_view::npos) return true;
    std::string_view q = trim(item.substr(semicolon + 1));
    if (!q.starts_with("q=")) return true;
    q.remove_prefix(2);
    return q.find_first_not_of("0.") != std::string_view::npos;  // q=0, q=0.0, q=0.000 refuse it
  }
  return false;
}

}  // namespace

// The only names --endpoint accepts; parse_arguments gives each of them an address.
const std::vector<std::string>& endpoint_names() {
  static const std::vector<std::string> names{"clicky", "plausible", "umami", "google-oauth", "ga4-admin", "ga4-data"};
  return names;
}

std::expected<HostOptions, std::string> parse_arguments(const std::vector<std::string>& args) {
  HostOptions out;
  std::optional<fs::path> data_dir, downloads_dir;
  std::optional<std::string> google_client_id, google_client_secret;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Consumes the value by advancing i, so the loop's own ++i moves on to the next flag; a flag
    // in last place has no value and fails.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", flag));
      return args[++i];
    };
    if (flag == "--no-scheduler") {
      out.start_scheduler = false;
    } else if (flag == "--google-client-id" || flag == "--google-client-secret") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      (flag == "--google-client-id" ? google_client_id : google_client_secret) = *v;
    } else if (flag == "--data-dir" || flag == "--downloads-dir" || flag == "--machine-id" || flag == "--endpoint") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (flag == "--data-dir") {
        data_dir = fs::path(*v);
      } else if (flag == "--downloads-dir") {
        downloads_dir = fs::path(*v);
      } else if (flag == "--machine-id") {
        out.machine_id = *v;
      } else {
        // Without '=' the name is the whole argument, but the check below rejects it first; "=URL"
        // passes that check and fails as an unknown endpoint with an empty name.
        const auto eq = v->find('=');
        const std::string name = v->substr(0, eq);
        if (eq == std::string::npos || eq + 1 == v->size())
          return std::unexpected(fmt::format("--endpoint takes NAME=URL, not {}", *v));
        if (std::ranges::find(endpoint_names(), name) == endpoint_names().end())
          return std::unexpected(fmt::format("unknown endpoint {}", name));
        if (!is_loopback_url(v->substr(eq + 1)))
          return std::unexpected(fmt::format("--endpoint {}: the host talks to loopback addresses only", name));
        // A repeated --endpoint for the same name overwrites the earlier one; try_emplace below
        // fills only names left unset.
        out.endpoints[name] = v->substr(eq + 1);
      }
    } else {
      return std::unexpected(fmt::format("unknown option {}", flag));
    }
  }
  // The test's own Google OAuth client: both halves or neither.
  if (google_client_id.has_value() != google_client_secret.has_value())
    return std::unexpected("--google-client-id and --google-client-secret go together");
  if (google_client_id) out.google_client = GoogleClient{*google_client_id, *google_client_secret};
  // The host never reaches a real service: an address not given is a closed loopback port.
  for (const auto& name : endpoint_names()) out.endpoints.try_emplace(name, kUnreachableEndpoint);
  // The host never falls back to the user's own data folder.
  if (!data_dir || data_dir->empty()) return std::unexpected("--data-dir is required");
  out.data_dir = *data_dir;
  // Without --downloads-dir, downloads go into the data folder.
  out.downloads_dir = downloads_dir ? *downloads_dir : *data_dir / "downloads";
  return out;
}

// Member order matters: options precedes handle, which the constructor builds from its folders,
// and hub precedes handle, which keeps a reference to it.
struct TestHost::Impl {
  HostOptions options;
  shell::ShellContext context;
  EventHub hub;
  HostHandle handle;
  std::unique_ptr<Core> core;
  httplib::Server server;
  std::thread listener;
  std::uint16_t port = 0;
  std::string host_header;
  std::string origin;
  // Incremented from the server's worker threads, hence atomic; ids start at 1.
  std::atomic<std::int64_t> next_listener_id{1};
  // Lets listen() stop waiting when listen_after_bind returns without the loop ever running.
  std::atomic<bool> listener_ended{false};

  explicit Impl(HostOptions o)
      : options(std::move(o)), handle(hub, options.data_dir, options.downloads_dir) {}

  // Explicit order: end the event streams, stop the server and join its thread so no handler is
  // running, then drop the core while handle and hub still exist.
  ~Impl() {
    hub.stop();
    server.stop();
    if (listener.joinable()) listener.join();
    core.reset();
  }

  // Same rules as the shell's bridge: module requests pass the capability check, the
  // application's own commands go to the core.
  std::string dispatch(const std::string& cmd, const json& args) {
    // A dotted name is a shell request; the last argument to check_command is true for these
    // calls.
    if (cmd.find('.') != std::string::npos) {
      if (auto allowed = shell::acl::check_command(context.permissions, cmd, context.config.window.label, true);
          !allowed) {
        return error_text(allowed.error());
      }
      return shell_request(cmd, args);
    }
    // Shared because the core may answer on another thread after invoke has returned.
    auto pending = std::make_shared<PendingAnswer>();
    auto answer = pending->future();
    {
      IpcResponder respond = [pending](IpcResponse response) {
        pending->answer(response.ok ? ok_envelope(response.json) : error_envelope(response.json));
      };
      // When invoke refuses the command, this answer comes first, and any later call of the
      // responder is ignored.
      if (!core->invoke(cmd, args.dump(), std::move(respond))) {
        pending->answer(error_text(fmt::format("Command {} not found", cmd)));
      }
      pending.reset();  // the core holds the only other owner until it answers
    }
    // Blocks this HTTP worker until the core answers or drops its responder.
    return answer.get();
  }

  std::string shell_request(const std::string& cmd, const json& args) {
    // Listeners live in the page's transport: every event goes to every stream, and the
    // transport hands it to the callbacks it registered for that name.
    shell::ShellRequestHooks hooks;
    // Each listen gets a fresh id; unlisten has nothing to remove, because events are filtered in
    // the page.
    hooks.listen = [this](const std::string&, std::int32_t) { return next_listener_id++; };
    hooks.unlisten = [](const std::string&, std::int64_t) {};
    hooks.open_url = [this](const std::string& url) -> std::expected<void, std::string> {
      if (auto opened = handle.open_url(url); !opened) {
        return std::unexpected(fmt::format("Failed to open url {}: {}", url, opened.error()));
      }
      return {};
    };
    hooks.toggle_maximize = [] {};
    return shell::answer_shell_request(context, cmd, args, hooks);
  }

  // Only the host's own origin: the Host header names it, and an Origin header, when the
  // client sends one, is that origin.
  bool same_origin(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host_header) return false;
    const auto origins = req.get_header_value_count("Origin");
    if (origins > 1) return false;
    // A request with no Origin header, such as the tests' httplib client sends, is accepted.
    return origins == 0 || req.get_header_value("Origin") == origin;
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    // The raw target, still percent-encoded: the resolver decodes it itself.
    std::string_view raw = req.target;
    // Drops the query and fragment before the path is resolved.
    raw = raw.substr(0, raw.find_first_of("?#"));
    auto asset = assets::resolve_asset(*context.assets, raw, context.config.csp);
    // The entry holds the stored brotli bytes; asset->bytes holds the decompressed ones.
    const assets::Entry* entry = asset ? context.assets->find(asset->key) : nullptr;
    if (!asset || !entry) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (asset->csp) res.set_header("Content-Security-Policy", *asset->csp);
    res.set_header("Vary", "Accept-Encoding");
    // The files are stored brotli-compressed: a client that takes brotli gets them as stored,
    // others get them decompressed. A body given through a provider of known length is sent as
    // it is; the library would compress a plain body again on every request.
    std::shared_ptr<const std::string> body;
    if (accepts_brotli(req.get_header_value("Accept-Encoding"))) {
      res.set_header("Content-Encoding", "br");
      body = std::make_shared<const std::string>(reinterpret_cast<const char*>(entry->data), entry->size);
    } else {
      body = std::make_shared<const std::string>(std::move(asset->bytes));
    }
    // A zero-length body is set as plain content instead of through a provider.
    if (body->empty()) {
      res.set_content("", std::string(asset->content_type));
      return;
    }
    // The provider's capture keeps the body alive until the response is done; offset and length
    // stay within body->size().
    res.set_content_provider(body->size(), std::string(asset->content_type),
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  }

  void serve_ipc(const httplib::Request& req, httplib::Response& res) {
    // A body that does not parse becomes null, which fails the object check and gets a 400.
    json message = shell::parse_page_json(req.body).value_or(json());
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      res.status = 400;
      res.set_content(error_text("malformed IPC message"), "application/json");
      return;
    }
    // args is optional and defaults to an empty object.
    json args = message.value("args", json::object());
    res.set_content(dispatch(message["cmd"].get<std::string>(), args), "application/json");
  }

  // Test-only: raises a native event as the core would, so that a test can play the tray or
  // the refresh engine. Body: {"event": NAME, "payload": JSON}.
  void serve_emit(const httplib::Request& req, httplib::Response& res) {
    json message = shell::parse_page_json(req.body).value_or(json());
    if (!message.is_object() || !message.contains("event") ||
        !message["event"].is_string() || !message.contains("payload") ||
        !valid_event_name(message["event"].get<std::string>())) {
      res.status = 400;
      res.set_content("expected {\"event\": NAME, \"payload\": JSON}", "text/plain");
      return;
    }
    // Goes through handle.emit, so a test's event takes the same path as one from the core.
    handle.emit(message["event"].get<std::string>(), message["payload"].dump());
    res.status = 204;
  }

  void serve_events(const httplib::Request&, httplib::Response& res) {
    // Connecting before the stream starts means events published from this point on are queued for
    // this client.
    auto client = hub.connect();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [client, first = true](std::size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            static constexpr std::string_view hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::deque<std::string> batch;
          {
            std::unique_lock lock(client->mutex);
            // Wakes when an event is queued or the stream is closed, or after kKeepAlive.
            client->cv.wait_for(lock, kKeepAlive, [&] { return client->closed || !client->pending.empty(); });
            // Closing wins over pending messages: they are dropped with the connection.
            if (client->closed) return false;
            // Takes every queued message under the lock and writes them after releasing it, so a
            // slow socket never blocks publish.
            batch.swap(client->pending);
          }
          // A timeout with nothing queued sends a comment; writing it fails once the client has
          // gone, which ends the stream.
          if (batch.empty()) batch.emplace_back(": keep-alive\n\n");
          for (const auto& chunk : batch) {
            if (!sink.write(chunk.data(), chunk.size())) return false;
          }
          return true;
        },
        [this, client](bool) { hub.disconnect(client); });
  }

  std::expected<void, std::string> listen() {
    // Each open /events stream occupies a pool thread for as long as it lasts.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Runs before every route, so assets, IPC, events and emit all need the same origin.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (same_origin(req)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    server.Post("/ipc", [this](const httplib::Request& req, httplib::Response& res) { serve_ipc(req, res); });
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { serve_events(req, res); });
    server.Post("/test/emit", [this](const httplib::Request& req, httplib::Response& res) { serve_emit(req, res); });
    // Registered last: the more specific routes above match first.
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve_asset(req, res); });

    // Returns the port the system picked, or a value of zero or less on failure.
    const int bound = server.bind_to_any_port(kLoopback);
    if (bound <= 0) return std::unexpected(fmt::format("cannot listen on {}", kLoopback));
    port = static_cast<std::uint16_t>(bound);
    host_header = fmt::format("{}:{}", kLoopback, port);
    origin = fmt::format("http://{}", host_header);
    listener = std::thread([this] {
      server.listen_after_bind();
      listener_ended = true;
    });
    // The server's stop() does nothing until its loop runs: a host let go before then would
    // wait for that loop forever.
    while (!server.is_running() && !listener_ended) std::this_thread::sleep_for(1ms);
    if (!server.is_running()) return std::unexpected(fmt::format("cannot serve on {}", origin));
    return {};
  }
};

TestHost::TestHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestHost::~TestHost() = default;

std::expected<std::unique_ptr<TestHost>, std::string> TestHost::start(HostOptions options) {
  std::error_code ec;
  // Created before Impl takes the options, so a folder that cannot be created stops start before
  // anything else is built.
  fs::create_directories(options.data_dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", options.data_dir.string(), ec.message()));
  auto impl = std::make_unique<Impl>(std::move(options));
  try {
    // Construction may throw; the exception becomes an error result, and impl is destroyed on
    // return.
    impl->context = shell::build_shell_context(assets::embedded_assets());
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the shell context failed during its creation: {}", e.what()));
  }
  // A log file that cannot be opened is only reported; the host starts without it.
  if (auto logs = impl->handle.app_log_dir(); logs) {
    if (auto opened = init_logging(*logs); !opened) note(fmt::format("cannot open the log file: {}", opened.error()));
  }

  CoreOptions core_options;
  core_options.data_dir = impl->options.data_dir;
  core_options.machine_id = impl->options.machine_id;
  core_options.endpoints = impl->options.endpoints;
  core_options.google_client = impl->options.google_client;
  core_options.start_scheduler = impl->options.start_scheduler;
  // The core receives handle by reference; impl owns both, and ~Impl drops the core first.
  auto core = setup(impl->handle, std::move(core_options));
  if (!core) return std::unexpected(core.error());
  impl->core = std::move(*core);

  // Listening comes last, so no request reaches a core that is not yet set up; on failure ~Impl
  // stops whatever did start.
  if (auto listening = impl->listen(); !listening) return std::unexpected(listening.error());
  return std::unique_ptr<TestHost>(new TestHost(std::move(impl)));
}

std::uint16_t TestHost::port() const { return impl_->port; }
std::string TestHost::origin() const { return impl_->origin; }
AppHandle& TestHost::handle() { return impl_->handle; }

}  // namespace qm::testhost
