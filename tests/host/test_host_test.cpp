// The test host over real loopback HTTP: its origin gate, the IPC envelope and the event stream.
#include "test_host.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "assets/resolver.hpp"
#include "fake_app_handle.hpp"
#include "fake_service.hpp"

namespace qm::testhost {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each test in this fixture gets its own host on its own scratch folder. The scheduler is off so
// that no background refresh sends requests or events the tests do not expect.
class TestHostTest : public ::testing::Test {
 protected:
  // If the start fails, the fatal assertion leaves host_ null. Google Test then skips the test
  // body, so no test reaches a null host.
  void SetUp() override {
    HostOptions options;
    options.data_dir = scratch_.path() / "data";
    options.downloads_dir = scratch_.path() / "downloads";
    options.machine_id = "test-machine";
    options.start_scheduler = false;
    auto started = TestHost::start(options);
    ASSERT_TRUE(started) << started.error();
    host_ = std::move(*started);
  }

  // A new client is made on each call so that no connection or header state carries over between
  // requests. The 2 s connect bound and 5 s read bound make a host that stops answering fail the
  // request instead of hanging the test.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", host_->port());
    c.set_connection_timeout(2s);
    c.set_read_timeout(5s);
    return c;
  }

  // POST /ipc; the answer's status and parsed body.
  std::pair<int, json> ipc(const std::string& body) const {
    // Each call opens its own connection, so concurrent streams or earlier cases cannot affect it.
    auto c = client();
    auto res = c.Post("/ipc", body, "application/json");
    // A null result means the connection or read failed. Status 0 and a null body then fail any
    // comparison against an expected envelope, with readable output.
    if (!res) return {0, nullptr};
    // The parse uses no callback and no exceptions, so a body that is not JSON yields a discarded
    // value that equals no expected envelope, rather than throwing inside the test.
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Members are destroyed in reverse order, so host_ is released and the core lets go of its files
  // before scratch_ removes the folder they live in.
  test::ScratchDir scratch_;
  std::unique_ptr<TestHost> host_;
};

// Reads an event stream on its own thread and keeps what arrived.
class StreamReader {
 public:
  // The thread holds one GET /events open and appends each chunk under the mutex, then wakes every
  // waiter. The receiver returns !stop_, so httplib abandons the read at the next chunk once the
  // destructor has set stop_. The thread is created in the body, after every member it touches
  // exists.
  StreamReader(std::uint16_t port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(5s);
    thread_ = std::thread([this] {
      client_.Get("/events", [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        text_.append(data, size);
        cv_.notify_all();
        return !stop_;
      });
      // Get returns when the server closes the stream, on a read timeout, or after a stop. ended_
      // records that the stream is over so that wait_ended can observe the close.
      std::lock_guard lock(mutex_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // stop_ is set first so that a chunk arriving now cancels the read. client_.stop() then closes
  // the socket to wake a Get blocked in a read. The join must come before the members the thread
  // uses are destroyed.
  ~StreamReader() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    client_.stop();
    thread_.join();
  }
  // The predicate is checked against everything received so far, after every notify and every
  // spurious wakeup. A needle split across two chunks is still found. The result is false only
  // when the timeout passes without it.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  // This turns true only after the reader thread's Get has returned, that is, after the stream has
  // actually closed.
  bool wait_ended(std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  // A copy is returned under the lock, because the reader thread may still be appending.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  httplib::Client client_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
  // stop_ is written by the destructor and read by the receiver, always under mutex_.
  bool stop_ = false;
  bool ended_ = false;
  std::thread thread_;
};

TEST_F(TestHostTest, AnswersOnlyItsOwnOrigin) {
  const std::string port = std::to_string(host_->port());
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no Origin", {}, 200},
      {"its own origin", {{"Origin", "http://127.0.0.1:" + port}}, 200},
      {"another name for the host", {{"Host", "localhost:" + port}}, 403},
      {"another port", {{"Host", "127.0.0.1:1"}}, 403},
      {"a foreign page", {{"Origin", "http://attacker.test"}}, 403},
      {"an opaque origin", {{"Origin", "null"}}, 403},
      {"https on the same address", {{"Origin", "https://127.0.0.1:" + port}}, 403},
  };
  // A fresh client is used per case, so one case's Host or Origin header cannot leak into the
  // next.
  for (const auto& c : cases) {
    auto cli = client();
    auto res = cli.Post("/ipc", c.headers, R"({"cmd":"get_settings","args":{}})", "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    auto page = cli.Get("/", c.headers);
    ASSERT_TRUE(page) << c.what;
    EXPECT_EQ(page->status, c.status) << c.what;
  }
}

// For each file, the stored bytes go out unchanged with Content-Encoding br only when
// Accept-Encoding allows br. "br;q=0" forbids br, so that case gets the plain file from table.get.
// Every answer carries Vary: Accept-Encoding, a Content-Type chosen by the key, and a
// Content-Length equal to the bytes sent.
TEST_F(TestHostTest, ServesTheEmbeddedFilesAsStored) {
  // The largest file (the script bundle, once the front end is built) and the page.
  const auto& table = assets::embedded_assets();
  // front() needs a non-empty table. The strict comparison keeps the first of several entries with
  // equal size.
  const assets::Entry* largest = &table.entries().front();
  for (const auto& entry : table.entries()) {
    if (entry.size > largest->size) largest = &entry;
  }
  const std::string page = "/index.html";
  // The page must exist before the loop dereferences find on it.
  ASSERT_NE(table.find(page), nullptr);
  struct Case {
    const char* accept;
    bool brotli;  // whether the stored bytes go out as they are
  };
  const Case cases[] = {
      {"gzip, deflate, br, zstd", true},
      {"br", true},
      {"gzip, deflate", false},
      {"br;q=0, gzip", false},
      {"", false},
  };
  // If index.html is itself the largest entry, the same key is simply checked twice.
  for (const std::string& key : {std::string(largest->key), page}) {
    const assets::Entry& entry = *table.find(key);
    const std::string stored(reinterpret_cast<const char*>(entry.data), entry.size);
    const std::string raw = *table.get(key);
    for (const auto& c : cases) {
      SCOPED_TRACE(key + " with Accept-Encoding: " + c.accept);
      auto cli = client();
      // Without this setting httplib would decode a br body itself, hiding whether the stored or
      // the plain bytes were sent.
      cli.set_decompress(false);
      httplib::Headers headers;
      // An empty accept string means the header is left out altogether, not sent empty.
      if (*c.accept) headers.emplace("Accept-Encoding", c.accept);
      auto res = cli.Get(key, headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->get_header_value("Content-Type"), assets::content_type_for(key));
      EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
      if (c.brotli) {
        // Exactly one Content-Encoding header is required, so the stored bytes are never labelled
        // twice.
        EXPECT_EQ(res->get_header_value_count("Content-Encoding"), 1u);
        EXPECT_EQ(res->get_header_value("Content-Encoding"), "br");
        EXPECT_TRUE(res->body == stored) << "the stored bytes, " << stored.size() << " of them, not " << res->body.size();
      } else {
        EXPECT_FALSE(res->has_header("Content-Encoding"));
        EXPECT_TRUE(res->body == raw) << "the file, " << raw.size() << " bytes, not " << res->body.size();
      }
      // Content-Length is checked in both branches against the body actually received.
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
    }
  }
}

// Every answer is either {"ok":true,"value":…} or {"ok":false,"error":…}. A validation failure
// from the core gives an error object with kind and message. Unknown commands, bad arguments, ACL
// refusals and URL refusals give a plain string. Only a message that cannot be read as one gets
// status 400; a failed command still gets 200. Command names are case-sensitive.
TEST_F(TestHostTest, AnswersWithTheBridgeEnvelope) {
  struct Case {
    const char* body;
    int status;
    json expected;  // the whole envelope
  };
  const Case cases[] = {
      {R"({"cmd":"update_settings","args":{"patch":{"refreshIntervalSecs":30}}})", 200,
       {{"ok", false},
        {"error",
         {{"kind", "invalid_input"}, {"message", "Refresh interval must be 0 (manual) or at least 60 seconds."}}}}},
      {R"({"cmd":"Get_settings","args":{}})", 200, {{"ok", false}, {"error", "Command Get_settings not found"}}},
      {R"({"cmd":"update_settings","args":{}})", 200,
       {{"ok", false},
        {"error",
         "invalid args `patch` for command `update_settings`: command update_settings missing required key patch"}}},
      {R"({"cmd":"app.version","args":{}})", 200, {{"ok", true}, {"value", "3.0.1"}}},
      {R"({"cmd":"window.close","args":{}})", 200, {{"ok", false}, {"error", "Command window.close not allowed by ACL"}}},
      {R"({"cmd":"event.listen","args":{"event":"site-refreshed","target":{"kind":"Any"},"handler":3}})", 200,
       {{"ok", true}, {"value", 1}}},
      {R"({"cmd":"event.listen","args":{"event":"site refreshed","handler":3}})", 200,
       {{"ok", false},
        {"error",
         "invalid args `event` for command `listen`: event names may hold only letters, digits and the characters - / : _"}}},
      {R"({"cmd":"opener.open_url","args":{"url":"file:///etc/passwd"}})", 200,
       {{"ok", false}, {"error", "Not allowed to open url file:///etc/passwd"}}},
      {R"({"args":{}})", 400, {{"ok", false}, {"error", "malformed IPC message"}}},
      {"not json", 400, {{"ok", false}, {"error", "malformed IPC message"}}},
  };
  // A message nested far deeper than any outside input may be is refused before it is built.
  const std::string deep = R"({"cmd":"get_settings","args":{"x":)" + std::string(50'000, '[') +
                           std::string(50'000, ']') + "}}";
  // The deep message is sent before the table, so every later case also shows that the host still
  // answers normally after refusing it.
  auto [deep_status, deep_body] = ipc(deep);
  EXPECT_EQ(deep_status, 400);
  EXPECT_EQ(deep_body, (json{{"ok", false}, {"error", "malformed IPC message"}}));
  // Whole envelopes are compared, so an extra or missing key fails just like a wrong value.
  for (const auto& c : cases) {
    auto [status, body] = ipc(c.body);
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(body, c.expected) << c.body;
  }

  // The desktop's part is written to stderr instead of being carried out.
  ::testing::internal::CaptureStderr();
  // Only the one call sits between capture and read. The host's reply comes before the client
  // returns, so its stderr line is already written when the capture is collected.
  auto [open_status, opened] = ipc(R"({"cmd":"opener.open_url","args":{"url":"https://example.com/a"}})");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(opened, (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_NE(log.find("open_url https://example.com/a"), std::string::npos) << log;

  // A written setting is what the next read answers.
  auto [status, updated] = ipc(R"({"cmd":"update_settings","args":{"patch":{"theme":"dark"},"extra":1}})");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(updated["ok"], true) << updated.dump();
  // "args" is left out here, and the read still succeeds.
  auto [read_status, read] = ipc(R"({"cmd":"get_settings"})");
  // The value update_settings answers is the full settings, equal to what the next read returns.
  EXPECT_EQ(read["value"], updated["value"]);
  EXPECT_EQ(read["value"]["theme"], "dark");
}

// Each reader first waits for the ": connected" comment, so that both are known to be subscribed
// before anything is emitted; an event emitted earlier would reach neither.
TEST_F(TestHostTest, StreamsEveryEventToEveryClient) {
  StreamReader first(host_->port());
  StreamReader second(host_->port());
  ASSERT_TRUE(first.wait_for(": connected\n\n"));
  ASSERT_TRUE(second.wait_for(": connected\n\n"));

  // A payload that is not JSON is dropped; a payload written across lines arrives on one.
  host_->handle().emit("site-refreshed", "{not json");
  // In the expected text, keys come out sorted and without whitespace. The payload is therefore
  // parsed and written again rather than passed through, which keeps it on a single data line.
  host_->handle().emit("site-refreshed", "{\n  \"siteId\": \"s1\",\n  \"row\": null\n}");
  host_->handle().emit("tray-open-site", R"("s1")");
  const std::string expected =
      "event: site-refreshed\ndata: {\"row\":null,\"siteId\":\"s1\"}\n\n"
      "event: tray-open-site\ndata: \"s1\"\n\n";
  // The exact comparison shows that the payload that is not JSON produced nothing, not even an
  // empty event, and that order is kept for each client.
  for (auto* reader : {&first, &second}) {
    ASSERT_TRUE(reader->wait_for(expected)) << reader->text();
    EXPECT_EQ(reader->text(), ": connected\n\n" + expected);
  }

  // Stopping the host ends open streams instead of waiting for them.
  const auto before = std::chrono::steady_clock::now();
  host_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_TRUE(first.wait_ended());
}

// The fake service stands in for Clicky through endpoints. The downloads folder is nested
// somewhere other than the data folder, so the file can only land there if the host uses the
// folder it was given.
TEST(TestHostExport, AnExportLandsInTheDownloadsFolderItWasGiven) {
  test::FakeService clicky;
  clicky.on("/api/stats/4", test::Reply::json(
      R"([{"type":"pages","dates":[{"date":"2024-05-01","items":[{"title":"/","value":"7","value_percent":"70"}]}]}])"));
  test::ScratchDir scratch;
  HostOptions options;
  options.data_dir = scratch.path() / "data";
  options.downloads_dir = scratch.path() / "elsewhere" / "Downloads";
  options.machine_id = "test-machine";
  options.start_scheduler = false;
  options.endpoints = {{"clicky", clicky.base_url()}};
  std::filesystem::create_directories(options.downloads_dir);
  auto host = TestHost::start(options);
  ASSERT_TRUE(host) << host.error();

  httplib::Client c("127.0.0.1", (*host)->port());
  c.set_read_timeout(5s);
  // On a failed connection the lambda yields null JSON, so the following ["ok"] checks fail
  // instead of throwing.
  auto ipc = [&](const json& message) {
    auto res = c.Post("/ipc", message.dump(), "application/json");
    return res ? json::parse(res->body, nullptr, false) : json();
  };
  // store_credential answers with a reference in value. add_site receives that reference as
  // credentials instead of the secrets themselves.
  auto ref = ipc({{"cmd", "store_credential"},
                  {"args", {{"provider", "clicky"}, {"secrets", {{"site_id", "9"}, {"sitekey", "k"}}}}}});
  ASSERT_EQ(ref["ok"], true) << ref.dump();
  auto site = ipc({{"cmd", "add_site"},
                   {"args", {{"input", {{"provider", "clicky"}, {"providerSiteId", "9"}, {"name", "Host Shop"},
                                        {"domain", "shop.example"}, {"credentials", ref["value"]}}}}}});
  ASSERT_EQ(site["ok"], true) << site.dump();

  auto exported = ipc({{"cmd", "export_report_csv"},
                       {"args", {{"siteId", site["value"]["id"]}, {"reportId", "pages"}, {"range", "today"}}}});
  // The file name is built from the site name "Host Shop" as host-shop, then the report id pages
  // and the range today.
  const auto file = options.downloads_dir / "host-shop-pages-today.csv";
  EXPECT_EQ(exported, (json{{"ok", true}, {"value", file.string()}}));
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The fake's value_percent "70" comes out as 70.0%, and the URL column stays empty because the
  // item has none.
  EXPECT_EQ(text.str(), "\xEF\xBB\xBFTitle,Value,Percent,URL\n/,7,70.0%,\n");

  auto reports = ipc({{"cmd", "list_reports"}, {"args", json::object()}});
  // Only the count of the report catalogue is checked here, not its contents.
  EXPECT_EQ(reports["value"].size(), 30u);
}

// /test/emit answers 204 only when there is a valid event name and a payload. A name with a space
// or "!", a missing payload, a missing event or a body that is not JSON all get 400.
TEST_F(TestHostTest, TestsCanRaiseEventsThroughTheHost) {
  StreamReader reader(host_->port());
  ASSERT_TRUE(reader.wait_for(": connected\n\n"));
  struct Case {
    const char* body;
    int status;
  };
  const Case cases[] = {
      {R"({"event":"tray-open-site","payload":"site-1"})", 204},
      {R"({"event":"bad name!","payload":1})", 400},
      {R"({"event":"tray-open-site"})", 400},
      {R"({"payload":"x"})", 400},
      {"not json", 400},
  };
  for (const auto& c : cases) {
    auto cli = client();
    auto res = cli.Post("/test/emit", c.body, "application/json");
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
  }
  // The exact text afterwards shows that only the accepted case reached the stream; refused
  // requests emitted nothing.
  ASSERT_TRUE(reader.wait_for("event: tray-open-site\ndata: \"site-1\"\n\n")) << reader.text();
  EXPECT_EQ(reader.text(), ": connected\n\nevent: tray-open-site\ndata: \"site-1\"\n\n");

  // Like every other request, only from the host's own origin.
  auto cli = client();
  // The same origin gate guards /test/emit.
  auto foreign = cli.Post("/test/emit", {{"Origin", "http://attacker.test"}}, R"({"event":"tray-open-site","payload":"x"})",
                          "application/json");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
}

// Hosts one after another in one process, each used the way a page uses it (the page, a
// command and an event stream) and then let go.
TEST(TestHostLifetime, HostsStartedOneAfterAnotherEachServeAndStop) {
  // Each round uses its own data folder and no downloads folder, so the three hosts share no
  // stored state.
  test::ScratchDir scratch;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HostOptions options;
    options.data_dir = scratch.path() / ("data-" + std::to_string(round));
    options.machine_id = "test-machine";
    options.start_scheduler = false;
    // Started and stopped on another thread, so that a hang fails the test instead of ending
    // it at CTest's time-out.
    auto started = std::make_shared<std::promise<std::unique_ptr<TestHost>>>();
    auto host_future = started->get_future();
    // The promise is held through a shared_ptr and options is copied into the lambda. The detached
    // thread therefore owns everything it touches even if the test gives up waiting and returns.
    std::thread([started, options] {
      auto host = TestHost::start(options);
      // On failure only a null pointer is passed on, so the assertion below reports the failure
      // without the host's error text.
      started->set_value(host ? std::move(*host) : nullptr);
    }).detach();
    ASSERT_EQ(host_future.wait_for(60s), std::future_status::ready) << "the host did not start";
    auto host = host_future.get();
    ASSERT_TRUE(host);

    httplib::Client cli("127.0.0.1", host->port());
    cli.set_read_timeout(10s);
    auto page = cli.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto settings = cli.Post("/ipc", R"({"cmd":"get_settings","args":{}})", "application/json");
    ASSERT_TRUE(settings);
    EXPECT_EQ(json::parse(settings->body)["ok"], true) << settings->body;
    // The stream is left open on purpose, so the stop must also end a live /events connection.
    StreamReader reader(host->port());
    ASSERT_TRUE(reader.wait_for(": connected\n\n"));

    auto done = std::make_shared<std::promise<void>>();
    auto stopped = done->get_future();
    // The host is moved into the detached thread, so its destructor runs there. The test thread
    // only waits on the future, with a bound.
    std::thread([done, stopping = std::shared_ptr<TestHost>(std::move(host))]() mutable {
      stopping.reset();
      done->set_value();
    }).detach();
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the host did not stop";
    // After the round the reader is destroyed with its stream already ended, so its join returns
    // at once.
    EXPECT_TRUE(reader.wait_ended());
  }
}

// A host let go at once after it started, before its listening thread got going, still stops.
TEST(TestHostLifetime, AHostStoppedRightAfterItStartedStops) {
  // Two hundred hosts are started and released at once, each at the end of its own iteration. They
  // all reuse one data folder, so each opens what the one before left.
  test::ScratchDir scratch;
  auto done = std::make_shared<std::promise<void>>();
  auto stopped = done->get_future();
  // The path is copied into the thread, and ADD_FAILURE records a failed start without ending the
  // remaining rounds.
  std::thread([done, dir = scratch.path()] {
    for (int round = 0; round < 200; ++round) {
      HostOptions options;
      options.data_dir = dir / "data";
      options.machine_id = "test-machine";
      options.start_scheduler = false;
      auto host = TestHost::start(options);
      if (!host) ADD_FAILURE() << host.error();
    }
    done->set_value();
  }).detach();
  ASSERT_EQ(stopped.wait_for(300s), std::future_status::ready) << "a host did not stop";
}

// A Clicky site from adding to its figures, through the host as the page reaches it.
TEST(TestHostTraffic, AddRefreshOverviewSnapshotAndTheRefreshEvent) {
  test::FakeService clicky;
  // A request with the daily query gets a two-day series. Every other request gets the same
  // totals, whatever range it asks for: visitors as the string "1,234" and visitors-online as 9.
  clicky.on("/api/stats/4", [](const test::RecordedRequest& r) {
    if (r.query_value("daily")) {
      return test::Reply::json(
          R"([{"type":"visitors","dates":[{"date":"2026-12-01","items":[{"value":5}]},{"date":"2026-12-02","items":[{"value":6}]}]}])");
    }
    return test::Reply::json(
        R"([{"type":"visitors","dates":[{"items":[{"value":"1,234"}]}]},{"type":"visitors-online","dates":[{"items":[{"value":9}]}]}])");
  });
  test::ScratchDir scratch;
  HostOptions options;
  options.data_dir = scratch.path() / "data";
  options.downloads_dir = scratch.path() / "downloads";
  options.machine_id = "test-machine";
  options.start_scheduler = false;
  options.endpoints = {{"clicky", clicky.base_url()}};
  auto host = TestHost::start(options);
  ASSERT_TRUE(host) << host.error();
  auto ipc = [&](const json& message) {
    httplib::Client c("127.0.0.1", (*host)->port());
    c.set_read_timeout(10s);
    auto res = c.Post("/ipc", message.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return json();
    auto body = json::parse(res->body);
    EXPECT_EQ(body["ok"], true) << message.dump() << " -> " << res->body;
    return body["value"];
  };

  // Unlike the export test, the secrets here hold only a sitekey; the provider's site id comes
  // from providerSiteId.
  const auto ref = ipc({{"cmd", "store_credential"}, {"args", {{"provider", "clicky"}, {"secrets", {{"sitekey", "k"}}}}}});
  const auto site = ipc({{"cmd", "add_site"},
                         {"args",
                          {{"input",
                            {{"provider", "clicky"}, {"providerSiteId", "101"}, {"name", "Blog"},
                             {"domain", "blog.example"}, {"credentials", ref}}}}}});
  const std::string id = site["id"];

  const auto row = ipc({{"cmd", "refresh_site"}, {"args", {{"siteId", id}}}});
  // The string "1,234" is read as the number 1234.
  EXPECT_EQ(row["visitorsToday"], 1234);
  EXPECT_EQ(row["visitorsOnline"], 9);
  const auto overview = ipc({{"cmd", "fetch_overview"}, {"args", json::object()}});
  ASSERT_EQ(overview.size(), 1u);
  EXPECT_EQ(overview[0]["site"]["id"], id);
  // Yesterday's figure is 1234 because the fake answers every request without the daily query with
  // the same totals.
  EXPECT_EQ(overview[0]["visitorsYesterday"], 1234);
  // The two points come from the two dates in the daily series.
  EXPECT_EQ(overview[0]["sparkline"].size(), 2u);
  const auto snapshot = ipc({{"cmd", "fetch_snapshot"}, {"args", {{"siteId", id}, {"range", "30d"}}}});
  EXPECT_EQ(snapshot["detail"], "full");
  EXPECT_EQ(snapshot["metrics"]["visitors"], 1234);
  EXPECT_EQ(snapshot["visitorsTimeseries"].size(), 2u);

  // The stream is opened after the earlier refresh, so the event found below comes from
  // refresh_all_sites and carries the site's id.
  StreamReader events((*host)->port());
  ASSERT_TRUE(events.wait_for(": connected\n\n"));
  const auto summary = ipc({{"cmd", "refresh_all_sites"}, {"args", json::object()}});
  EXPECT_EQ(summary, (json{{"failed", 0}, {"refreshed", 1}, {"total", 1}}));
  ASSERT_TRUE(events.wait_for("event: site-refreshed\ndata: ")) << events.text();
  EXPECT_NE(events.text().find(id), std::string::npos);
}

TEST(TestHostArguments, ReadsTheOptionsAndRefusesTheRest) {
  auto parsed = parse_arguments({"--data-dir", "/tmp/d", "--endpoint", "clicky=http://127.0.0.1:7",
                                 "--endpoint", "ga4-data=http://[::1]:8/v1", "--endpoint",
                                 "plausible=http://localhost:6", "--machine-id", "m", "--no-scheduler",
                                 "--google-client-secret", "s3", "--google-client-id", "id-1"});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->data_dir, "/tmp/d");
  EXPECT_EQ(parsed->downloads_dir, "/tmp/d/downloads");
  EXPECT_EQ(parsed->machine_id, "m");
  EXPECT_FALSE(parsed->start_scheduler);
  EXPECT_EQ(parsed->google_client, (GoogleClient{"id-1", "s3"}));
  auto without_client = parse_arguments({"--data-dir", "/tmp/d"});
  ASSERT_TRUE(without_client);
  EXPECT_EQ(without_client->google_client, std::nullopt);
  // Services not named go to a closed loopback port, never to the real ones.
  EXPECT_EQ(parsed->endpoints, (std::map<std::string, std::string>{{"clicky", "http://127.0.0.1:7"},
                                                                    {"ga4-admin", kUnreachableEndpoint},
                                                                    {"ga4-data", "http://[::1]:8/v1"},
                                                                    {"google-oauth", kUnreachableEndpoint},
                                                                    {"plausible", "http://localhost:6"},
                                                                    {"umami", kUnreachableEndpoint}}));

  const std::vector<std::vector<std::string>> refused = {
      {},                                                   // no data folder
      {"--data-dir"},                                       // no value
      {"--data-dir", "/tmp/d", "--endpoint", "matomo=http://127.0.0.1:1"},
      {"--data-dir", "/tmp/d", "--endpoint", "clicky"},
      {"--data-dir", "/tmp/d", "--endpoint", "clicky=https://api.example.com"},
      {"--data-dir", "/tmp/d", "--endpoint", "clicky=http://127.0.0.1.example.com:80"},
      {"--data-dir", "/tmp/d", "--endpoint", "umami=http://localhost@example.com"},
      {"--data-dir", "/tmp/d", "--endpoint", "umami=http://127.0.0.1:80@example.com/"},
      {"--data-dir", "/tmp/d", "--verbose"},
      {"--data-dir", "/tmp/d", "--google-client-id", "id-1"},  // a client id without its secret
      {"--data-dir", "/tmp/d", "--google-client-secret"},
  };
  // PrintToString writes out the refused argument list, so a failure names the case.
  for (const auto& args : refused) EXPECT_FALSE(parse_arguments(args)) << ::testing::PrintToString(args);
}

}  // namespace
}  // namespace qm::testhost
