/*
 * Exercises AppState::create, which makes the database in the data folder, derives the credential
 * key from the machine id and sets up the shared HTTP client, provider endpoints, refresh permit,
 * sign-in slot and settings signal. A parameterised suite breaks one start-up step at a time and
 * checks that create and qm::setup report that step's error, setup adding its own opening
 * sentence. Further tests cover the cache lock staying poisoned once an exception leaves a holder,
 * and the state stopping its runtime's tasks when destroyed.
 */
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/app_error.hpp"
#include "app/state.hpp"
#include "cache/secrets.hpp"
#include "fake_app_handle.hpp"
#include "fake_service.hpp"
#include "lib.hpp"

using namespace std::chrono_literals;
using qm::AppError;
using qm::AppState;
using qm::ErrorKind;

namespace {

// A fixed machine id lets the test recompute the expected credential key.
constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";

// Two worker threads and one clicky endpoint override; the endpoint is only read back as text,
// never contacted.
qm::AppStateOptions options_for(qm::test::FakeAppHandle& handle) {
  qm::AppStateOptions o;
  o.data_dir = handle.data_dir();
  o.machine_id = kMachineId;
  o.worker_threads = 2;
  o.endpoints = {{"clicky", "http://127.0.0.1:9/"}};
  return o;
}

// Writes a schema version into the database file before create runs, so create finds an existing
// store and must judge its version.
void set_user_version(const std::filesystem::path& dir, int version) {
  std::filesystem::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "quillmetric.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(version)).c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closing releases the file before create opens it.
  sqlite3_close(db);
}

}  // namespace

TEST(AppStateCreate, BuildsEveryFieldFresh) {
  qm::test::FakeAppHandle handle;
  auto state = AppState::create(handle, options_for(handle));
  ASSERT_TRUE(state) << qm::app_error_debug(state.error());
  AppState& s = **state;

  EXPECT_TRUE(std::filesystem::exists(handle.data_dir() / "quillmetric.db"));
  auto expected_key = qm::derive_credential_key_from(kMachineId);
  ASSERT_TRUE(expected_key);
  EXPECT_EQ(s.credential_key, *expected_key);
  // A zero wait only polls; Timeout means no settings change is pending.
  EXPECT_EQ(s.settings_changed->wait_for(0ms), qm::WaitResult::Timeout);  // no wake pending
  // The refresh permit starts free.
  EXPECT_TRUE(s.refresh_permit.try_acquire());
  // The sign-in slot starts empty; the guard is dropped so the slot is not held for the rest of
  // the test.
  auto slot = s.pending_sign_in.lock();
  ASSERT_TRUE(slot);
  EXPECT_EQ(**slot, nullptr);
  slot.reset();

  // The one client speaks as this build, with the 20-second limit on a whole request.
  qm::test::FakeService service;
  service.on("/ping", qm::test::Reply::text("pong"));
  // The request goes through the state's own client to the fake service, which records the headers
  // the client adds.
  auto reply = s.http.execute({qm::HttpMethod::Get, service.base_url() + "/ping", {}, {}, {}, {}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("User-Agent"), "Quillmetric/3.0.1");
  EXPECT_EQ(s.http.options().timeout, std::chrono::seconds(20));
  // The stored clicky endpoint loses its trailing slash; umami keeps its default.
  EXPECT_EQ(s.providers.endpoints().clicky, "http://127.0.0.1:9");
  EXPECT_EQ(s.providers.endpoints().umami, qm::ProviderEndpoints{}.umami);

  auto cache = qm::lock_cache(s);
  ASSERT_TRUE(cache);
  auto settings = (*cache)->load_settings();
  ASSERT_TRUE(settings);
  // A fresh store loads default settings.
  EXPECT_EQ(*settings, qm::AppSettings{});
}

TEST(AppStateCreate, ResolvesTheDataFolderThroughTheHandle) {
  qm::test::FakeAppHandle handle;
  auto o = options_for(handle);
  // Without a data_dir option the folder comes from the handle.
  o.data_dir.reset();
  auto state = AppState::create(handle, o);
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::filesystem::exists(handle.data_dir() / "quillmetric.db"));
}

// Each case arranges one broken step and gives the error kind, user message and optional log line
// it must cause.
struct CreateFailure {
  const char* name;
  void (*arrange)(qm::test::FakeAppHandle&, qm::AppStateOptions&);
  ErrorKind kind;
  std::string message;
  const char* log_line;  // "[target][LEVEL] message" expected in the log, or null
};

// Gives gtest the case name for its output instead of a byte dump of the struct.
void PrintTo(const CreateFailure& c, std::ostream* os) { *os << c.name; }

class AppStateCreateFails : public ::testing::TestWithParam<CreateFailure> {};

TEST_P(AppStateCreateFails, WithTheFirstFailingStepsError) {
  const CreateFailure& c = GetParam();
  qm::test::LogFileCapture log;
  qm::test::FakeAppHandle handle;
  auto o = options_for(handle);
  // The arranger changes the handle or options before create sees them.
  c.arrange(handle, o);

  auto state = AppState::create(handle, o);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, c.kind);
  EXPECT_EQ(qm::app_error_message(state.error()), c.message);
  if (c.log_line) {
    EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
  }

  // Start-up reports the same user text.
  qm::CoreOptions core;
  // Only the folder and machine id are copied; the scheduler is off so setup starts no background
  // refreshes.
  core.data_dir = o.data_dir;
  core.machine_id = o.machine_id;
  core.start_scheduler = false;
  auto started = qm::setup(handle, core);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Quillmetric could not start: " + c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AppStateCreateFails,
    ::testing::Values(
        CreateFailure{"unresolvable_data_folder",
                      [](qm::test::FakeAppHandle& h, qm::AppStateOptions& o) {
                        // With no folder given and the handle failing, the handle's text reaches
                        // the log but not the user message.
                        o.data_dir.reset();
                        h.fail_app_data_dir("no home folder");
                      },
                      ErrorKind::Internal,
                      qm::restart_and_write_sentence("Quillmetric could not open its data folder."),
                      "[quillmetric_lib::cache][WARN] cannot resolve app data directory: no home folder"},
        CreateFailure{"data_folder_is_a_file",
                      [](qm::test::FakeAppHandle& h, qm::AppStateOptions& o) {
                        // A path below a regular file cannot be made into a folder.
                        std::filesystem::create_directories(h.root());
                        std::ofstream(h.root() / "plain-file") << "x";
                        o.data_dir = h.root() / "plain-file" / "data";
                      },
                      ErrorKind::Internal,
                      qm::restart_and_write_sentence("Quillmetric could not open its data folder."), nullptr},
        CreateFailure{"database_from_a_newer_version",
                      [](qm::test::FakeAppHandle& h, qm::AppStateOptions&) { set_user_version(h.data_dir(), 8); },
                      ErrorKind::Internal,
                      "This copy of Quillmetric is older than the data it saved. Update Quillmetric to the latest "
                      "version, then open it again.",
                      nullptr},
        CreateFailure{"blank_machine_id",
                      [](qm::test::FakeAppHandle&, qm::AppStateOptions& o) { o.machine_id = " \n\t"; },
                      ErrorKind::Secrets,
                      qm::restart_and_write_sentence(
                          "Quillmetric could not identify this computer, so stored logins cannot be unlocked."),
                      nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LockCache, IsPoisonedForGoodWhenAHolderFails) {
  qm::test::LogFileCapture log;
  qm::test::FakeAppHandle handle;
  auto state = AppState::create(handle, options_for(handle));
  ASSERT_TRUE(state);
  AppState& s = **state;

  // A holder that lets go normally, even after catching an exception of its own, poisons nothing.
  {
    // Catching an exception inside the holder's scope leaves the lock usable.
    auto cache = qm::lock_cache(s);
    ASSERT_TRUE(cache);
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(qm::lock_cache(s));
  // An exception that leaves a scope holding the lock does.
  try {
    // This exception unwinds through the live lock handle, which marks the cache poisoned.
    auto cache = qm::lock_cache(s);
    ASSERT_TRUE(cache);
    throw std::runtime_error("fault while holding the store");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(s.cache.poisoned());

  // Three later attempts each fail with the same internal error and each log one warning, so the
  // poison never clears.
  for (int i = 0; i < 3; ++i) {
    auto cache = qm::lock_cache(s);
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error(), AppError::internal_error());
    EXPECT_EQ(qm::app_error_message(cache.error()),
              qm::restart_and_write_sentence("Quillmetric ran into an internal error."));
  }
  EXPECT_EQ(log.count("quillmetric_lib::state", "WARN", "the local cache lock was poisoned"), 3u);
}

TEST(AppStateLifetime, StopsItsTasksBeforeItGoes) {
  qm::test::FakeAppHandle handle;
  auto state = AppState::create(handle, options_for(handle));
  ASSERT_TRUE(state);
  std::atomic<bool> stopped = false;
  std::latch started(1);
  (*state)->runtime.post([&, signal = (*state)->settings_changed](std::stop_token st) {
    started.count_down();
    stopped = signal->wait(st) == qm::WaitResult::Stopped;
  });
  // Waiting until the task runs ensures reset meets a task blocked in wait rather than one not yet
  // started.
  started.wait();
  // Destroying the state must stop the task and wait for it, since stopped is read straight after.
  state->reset();
  EXPECT_TRUE(stopped);
}
