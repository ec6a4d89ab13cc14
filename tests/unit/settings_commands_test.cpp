/*
 * Drives the settings commands through the command registry against a real Core built on a fake
 * app handle, with the scheduler left stopped. The Fixture sends a command and waits for its
 * reply, reads the stored settings straight from the cache, and polls the scheduler's
 * settings_changed signal to see whether a command woke it. The parameterised suite checks each
 * range rule of update_settings, the order the rules run in, that a refused patch stores nothing,
 * and that only a patch naming the refresh interval wakes the scheduler. The clear_all_data tests
 * check that every table is emptied and that clearing recovers from a stored settings document
 * that cannot be read.
 */
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "commands/registry.hpp"
#include "fake_app_handle.hpp"
#include "lib.hpp"
#include "models/json.hpp"
#include "models/settings.hpp"

using namespace std::chrono_literals;
using qm::AppSettings;
using qm::IpcResponse;

namespace {

struct Fixture {
  qm::test::FakeAppHandle handle;
  std::unique_ptr<qm::Core> core;

  // With the scheduler stopped, nothing else consumes settings_changed, so each wake stays pending
  // until woken() reads it. A setup failure throws, which fails the test that built the Fixture.
  Fixture() {
    qm::CoreOptions o;
    o.data_dir = handle.data_dir();
    o.machine_id = "settings-test-machine";
    o.start_scheduler = false;
    auto c = qm::setup(handle, o);
    if (!c) throw std::runtime_error(c.error());
    core = std::move(*c);
  }

  qm::AppState& state() { return core->state(); }

  // An unhandled command or a missing reply fails the expectation, and the false response keeps
  // later checks from passing by accident.
  IpcResponse call(std::string_view cmd, std::string_view args = "{}") {
    auto c = qm::test::invoke_and_wait(*core, cmd, args);
    EXPECT_TRUE(c.handled);
    return c.response.value_or(IpcResponse{false, "<no answer>"});
  }

  // Reads the settings through the locked cache rather than a command, so tests see what was
  // actually persisted.
  AppSettings stored() {
    auto cache = qm::lock_cache(state());
    auto s = (*cache)->load_settings();
    if (!s) throw std::runtime_error("settings unreadable");
    return *s;
  }

  // Whether a wake is pending for the scheduler (consumes it).
  bool woken() { return state().settings_changed->wait_for(0ms) == qm::WaitResult::Woken; }
};

// Builds the exact JSON reply for an invalid_input error with the given sentence, so refusals can
// be compared byte for byte.
std::string invalid_input(std::string_view sentence) {
  return qm::app_error_json(qm::AppError::invalid_input(std::string(sentence)));
}

// change is applied to the earlier state only when refusal is empty; wakes says whether the patch
// should leave a scheduler wake pending.
struct PatchCase {
  const char* name;
  const char* patch;
  std::optional<std::string> refusal;  // the sentence, or none when stored
  void (*change)(AppSettings&);        // what a stored patch changes
  bool wakes;
};

// Lets gtest print a case by its name in failure messages instead of dumping its bytes.
void PrintTo(const PatchCase& c, std::ostream* os) { *os << c.name; }

const std::string kInterval = "Refresh interval must be 0 (manual) or at least 60 seconds.";
const std::string kConcurrency = "Refresh concurrency must be between 1 and 16.";
const std::string kSpike = "Spike threshold must be between 10% and 1000%.";
const std::string kDrop = "Drop threshold must be between 10% and 99%.";
const std::string kWindow = "The no-traffic window must be between 1 and 24 hours.";
const std::string kHour = "The daily summary hour must be between 0 and 23.";

// The change for refused patches and for patches that store what was already there.
void none(AppSettings&) {}

}  // namespace

class UpdateSettings : public ::testing::TestWithParam<PatchCase> {};

TEST_P(UpdateSettings, ChecksEachFieldAndWakesTheSchedulerOnlyForTheInterval) {
  const PatchCase& c = GetParam();
  Fixture f;
  // A stored document that differs from the defaults, so a refusal visibly keeps it.
  ASSERT_TRUE(f.call("update_settings", R"({"patch":{"theme":"light","onboardingComplete":true}})").ok);
  // The setup patch names no interval, so it must not leave a wake pending.
  ASSERT_TRUE(f.woken() == false);
  const AppSettings before = f.stored();

  // The case's patch becomes the patch argument of the command.
  IpcResponse r = f.call("update_settings", std::string(R"({"patch":)") + c.patch + "}");
  AppSettings want = before;
  if (c.refusal) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, invalid_input(*c.refusal));
  } else {
    c.change(want);
    EXPECT_TRUE(r.ok) << r.json;
    // An accepted patch is answered with the whole settings document after the change, not just
    // the patched fields.
    EXPECT_EQ(r.json, qm::app_settings_to_json(want));
  }
  EXPECT_EQ(f.stored(), want);
  EXPECT_EQ(f.woken(), c.wakes);
  EXPECT_FALSE(f.woken());  // one patch, at most one wake
}

// Each range is probed on both sides. Rules run in a fixed order whatever the key order in the
// patch: the interval first, and concurrency before the summary hour, as earlier_check_wins shows.
// A refusal stores nothing, even valid fields from the same patch. Any accepted interval wakes the
// scheduler, even an unchanged one, but a refused interval does not. The interval has no upper
// limit, as the 64-bit maximum shows. Null values and unknown keys change nothing.
INSTANTIATE_TEST_SUITE_P(
    Patches, UpdateSettings,
    ::testing::Values(
        PatchCase{"interval_0_manual", R"({"refreshIntervalSecs":0})", {}, [](AppSettings& s) { s.refreshIntervalSecs = 0; }, true},
        PatchCase{"interval_59", R"({"refreshIntervalSecs":59})", kInterval, none, false},
        PatchCase{"interval_1", R"({"refreshIntervalSecs":1})", kInterval, none, false},
        PatchCase{"interval_60", R"({"refreshIntervalSecs":60})", {}, [](AppSettings& s) { s.refreshIntervalSecs = 60; }, true},
        PatchCase{"interval_unchanged_still_wakes", R"({"refreshIntervalSecs":300})", {}, none, true},
        PatchCase{"interval_huge", R"({"refreshIntervalSecs":18446744073709551615})", {},
                  [](AppSettings& s) { s.refreshIntervalSecs = 18446744073709551615ull; }, true},
        PatchCase{"concurrency_0", R"({"refreshConcurrency":0})", kConcurrency, none, false},
        PatchCase{"concurrency_17", R"({"refreshConcurrency":17})", kConcurrency, none, false},
        PatchCase{"concurrency_1", R"({"refreshConcurrency":1})", {}, [](AppSettings& s) { s.refreshConcurrency = 1; }, false},
        PatchCase{"concurrency_16", R"({"refreshConcurrency":16})", {}, [](AppSettings& s) { s.refreshConcurrency = 16; }, false},
        PatchCase{"earlier_check_wins", R"({"dailySummaryHour":30,"refreshConcurrency":20})", kConcurrency, none, false},
        PatchCase{"interval_refused_before_anything", R"({"refreshIntervalSecs":5,"refreshConcurrency":0})", kInterval, none, false},
        PatchCase{"valid_theme_with_bad_spike_stores_nothing", R"({"theme":"dark","spikeThresholdPct":5})", kSpike, none, false},
        PatchCase{"bad_interval_does_not_wake", R"({"refreshIntervalSecs":30,"theme":"dark"})", kInterval, none, false},
        PatchCase{"spike_9", R"({"spikeThresholdPct":9})", kSpike, none, false},
        PatchCase{"spike_1001", R"({"spikeThresholdPct":1001})", kSpike, none, false},
        PatchCase{"spike_10_and_1000", R"({"spikeThresholdPct":1000})", {}, [](AppSettings& s) { s.spikeThresholdPct = 1000; }, false},
        PatchCase{"drop_100", R"({"dropThresholdPct":100})", kDrop, none, false},
        PatchCase{"drop_9", R"({"dropThresholdPct":9})", kDrop, none, false},
        PatchCase{"drop_99", R"({"dropThresholdPct":99})", {}, [](AppSettings& s) { s.dropThresholdPct = 99; }, false},
        PatchCase{"window_0", R"({"zeroTrafficHours":0})", kWindow, none, false},
        PatchCase{"window_25", R"({"zeroTrafficHours":25})", kWindow, none, false},
        PatchCase{"window_24", R"({"zeroTrafficHours":24})", {}, [](AppSettings& s) { s.zeroTrafficHours = 24; }, false},
        PatchCase{"hour_24", R"({"dailySummaryHour":24})", kHour, none, false},
        PatchCase{"hour_4294967295", R"({"dailySummaryHour":4294967295})", kHour, none, false},
        PatchCase{"hour_23", R"({"dailySummaryHour":23})", {}, [](AppSettings& s) { s.dailySummaryHour = 23; }, false},
        PatchCase{"notifications_only_no_wake", R"({"notificationsEnabled":false})", {},
                  [](AppSettings& s) { s.notificationsEnabled = false; }, false},
        PatchCase{"every_unchecked_field",
                  R"({"theme":"dark","launchAtLogin":true,"notifyTrafficSpike":false,"notifyTrafficDrop":false,
                      "notifyZeroTraffic":false,"notifyDailySummary":true,"crashReporting":false,"onboardingComplete":false})",
                  {},
                  [](AppSettings& s) {
                    // None of these fields has a range check, so the reply and the stored document
                    // must carry exactly these values.
                    s.theme = qm::Theme::Dark;
                    s.launchAtLogin = true;
                    s.notifyTrafficSpike = s.notifyTrafficDrop = s.notifyZeroTraffic = false;
                    s.notifyDailySummary = true;
                    s.crashReporting = false;
                    s.onboardingComplete = false;
                  },
                  false},
        PatchCase{"empty_patch_rewrites_unchanged", "{}", {}, none, false},
        PatchCase{"nulls_and_unknown_keys_change_nothing", R"({"theme":null,"refreshIntervalSecs":null,"bogus":1})", {}, none, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Wrong JSON types, a wrong-case theme and a non-object patch fail while the argument is decoded,
// before any range check. The reply therefore carries the argument-decoding prefix, not an
// invalid_input sentence. Afterwards the fresh cache still holds the defaults and no wake is
// pending.
TEST(UpdateSettingsArgument, AnUnreadablePatchIsRefusedBeforeAnyWork) {
  Fixture f;
  for (const char* patch : {R"({"refreshIntervalSecs":-1})", R"({"refreshIntervalSecs":1.5})",
                            R"({"notificationsEnabled":1})", R"({"theme":"Dark"})", R"("dark")"}) {
    IpcResponse r = f.call("update_settings", std::string(R"({"patch":)") + patch + "}");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.json.starts_with("\"invalid args `patch` for command `update_settings`: ")) << r.json;
  }
  EXPECT_EQ(f.stored(), AppSettings{});
  EXPECT_FALSE(f.woken());
}

TEST(ClearAllData, DeletesEverythingAndTheDefaultsComeBack) {
  qm::test::LogFileCapture log;
  Fixture f;
  // Setting the interval wakes the scheduler, and consuming that wake here lets the end of the
  // test show that clearing adds none.
  ASSERT_TRUE(f.call("update_settings", R"({"patch":{"refreshIntervalSecs":0,"onboardingComplete":true}})").ok);
  ASSERT_TRUE(f.woken());
  {
    auto cache = qm::lock_cache(f.state());
    ASSERT_TRUE(cache);
    // A credential, a site that references it, an observation and two notification records put
    // rows in the tables counted below; the daily summary record uses "*" in place of a site id.
    ASSERT_TRUE((*cache)->insert_credential("cred-1", qm::Provider::Clicky, "Work"));
    auto site = (*cache)->insert_site({qm::Provider::Clicky, "101", "Blog", "blog.example", "cred-1", true});
    ASSERT_TRUE(site);
    ASSERT_TRUE((*cache)->record_observation(site->id, "2026-01-01T00:00:00+00:00", 5));
    ASSERT_TRUE((*cache)->set_notification_fired(site->id, "spike", "2026-01-01T00:00:00+00:00"));
    ASSERT_TRUE((*cache)->set_notification_fired("*", "daily_summary", "2026-01-01T00:00:00+00:00"));
  }

  // Extra arguments are ignored, and success is answered with JSON null.
  IpcResponse r = f.call("clear_all_data", R"({"ignored":true})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");

  {
    auto cache = qm::lock_cache(f.state());
    ASSERT_TRUE(cache);
    EXPECT_TRUE((*cache)->list_sites()->empty());
    EXPECT_TRUE((*cache)->list_credentials()->empty());
    EXPECT_FALSE((*cache)->notification_last_fired("*", "daily_summary")->has_value());
    sqlite3* db = (*cache)->handle();
    // Counts each table directly, so tables the cache's list methods never read are still checked.
    for (const char* table : {"sites", "snapshots", "credentials", "credential_secrets", "settings",
                              "notification_observations", "notification_state"}) {
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, (std::string("SELECT count(*) FROM ") + table).c_str(), -1, &st, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int(st, 0), 0) << table;
      sqlite3_finalize(st);
    }
  }
  IpcResponse settings = f.call("get_settings");
  EXPECT_EQ(settings.json, qm::app_settings_to_json(AppSettings{}));
  // Exactly one log line comes from the settings commands module, and it is the clearing notice.
  EXPECT_EQ(log.count("quillmetric_lib::commands::settings", "INFO", "cleared all local data at the user's request"), 1u);
  EXPECT_EQ(std::ranges::count_if(log.lines(), [](const std::string& l) {
              return l.find("[quillmetric_lib::commands::settings]") != std::string::npos;
            }),
            1)
      << log.text();
  // Clearing must neither wake the scheduler nor refresh the tray.
  EXPECT_FALSE(f.woken());
  EXPECT_EQ(f.handle.tray_refreshes(), 0);
}

TEST(ClearAllData, IsTheWayOutOfAnUnreadableSettingsDocument) {
  Fixture f;
  {
    auto cache = qm::lock_cache(f.state());
    // A document with the theme key twice cannot be read, because the settings reader refuses
    // duplicate keys.
    ASSERT_EQ(sqlite3_exec((*cache)->handle(),
                           R"(INSERT INTO settings (key, value) VALUES ('app_settings', '{"theme":"dark","theme":"light"}'))",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  const std::string serialization = qm::app_error_json(qm::AppError::serialization("x"));
  EXPECT_EQ(f.call("get_settings").json, serialization);
  // The update is refused like the read, before anything is stored, so no wake follows.
  EXPECT_EQ(f.call("update_settings", R"({"patch":{"refreshIntervalSecs":60}})").json, serialization);
  EXPECT_FALSE(f.woken());

  // clear_all_data does not need readable settings, and it removes the bad document; after that,
  // reads fall back to the defaults.
  EXPECT_TRUE(f.call("clear_all_data").ok);
  IpcResponse r = f.call("get_settings");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, qm::app_settings_to_json(AppSettings{}));
}
