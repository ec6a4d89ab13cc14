// The background scheduler's timing, with its delays shortened: one interval second lasts
// 10 ms here. The refresh attempt is the test's own, so that it can be held up or refused.
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "models/dates.hpp"
#include "monitoring/notifications.hpp"
#include "monitoring/scheduler.hpp"

namespace qm {
namespace {

namespace chr = std::chrono;
using test::CoreFixture;
using test::LogFileCapture;
using SteadyTime = chr::steady_clock::time_point;

// The log target for every scheduler line counted below.
constexpr std::string_view kTarget = "quillmetric_lib::scheduler";
constexpr auto kStartDelay = chr::milliseconds(60);
// One interval second lasts 10 ms, so interval(8) waits 80 ms.
constexpr auto kSecond = chr::milliseconds(10);

// Records every refresh attempt; can hold an attempt until released, or answer a failure.
class Passes {
 public:
  // The attempt takes the shared refresh permit if it is free. It records the time and wakes
  // waiters before deciding anything, so skipped attempts are counted too. Without the permit it
  // returns nullopt. With the permit it blocks while hold is set, then fails or returns {3, 2, 1},
  // which the scheduler logs as "2/3 sites updated, 1 failed".
  TryRefresh attempt() {
    return [this](AppHandle&, AppState& state) -> std::optional<std::expected<RefreshSummary, AppError>> {
      auto permit = state.refresh_permit.try_acquire();
      std::unique_lock lock(m_);
      times_.push_back(chr::steady_clock::now());
      cv_.notify_all();
      if (!permit) return std::nullopt;
      cv_.wait(lock, [this] { return !hold_; });
      if (fail_) return std::unexpected(AppError::internal("The cycle broke."));
      return RefreshSummary{3, 2, 1};
    };
  }
  // Returns true as soon as at least n attempts are recorded, or false after the timeout.
  bool wait_for(std::size_t n, chr::milliseconds timeout = chr::seconds(5)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return times_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return times_.size();
  }
  SteadyTime at(std::size_t i) {
    std::lock_guard lock(m_);
    return times_.at(i);
  }
  // Notifies so that an attempt blocked in its wait rechecks `hold_` at once.
  void hold(bool on) {
    std::lock_guard lock(m_);
    hold_ = on;
    cv_.notify_all();
  }
  void fail(bool on) {
    std::lock_guard lock(m_);
    fail_ = on;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<SteadyTime> times_;
  bool hold_ = false;
  bool fail_ = false;
};

class Scheduler : public ::testing::Test {
 protected:
  CoreFixture fx;
  Passes passes;
  SteadyTime started;

  // Releases any held attempt so the scheduler thread is not left blocked while the fixture is
  // torn down.
  void TearDown() override { passes.hold(false); }

  // Saves straight to the cache rather than through update_settings. In the first test this change
  // takes effect only when the current wait ends, without waking the scheduler early.
  void interval(std::uint64_t secs) {
    auto cache = lock_cache(fx.state());
    auto s = *(*cache)->load_settings();
    s.refreshIntervalSecs = secs;
    ASSERT_TRUE((*cache)->save_settings(s));
  }
  void start() {
    SchedulerOptions o;
    o.start_delay = kStartDelay;
    o.second = kSecond;
    o.try_refresh = passes.attempt();
    // Taken just before the scheduler starts, so the start delay is measured from here.
    started = chr::steady_clock::now();
    start_scheduler(fx.handle, fx.state(), std::move(o));
  }
  // No further attempt comes within `d`.
  void expect_quiet(std::size_t count, chr::milliseconds d = chr::milliseconds(300)) {
    // Waiting for one attempt more than expected must time out.
    EXPECT_FALSE(passes.wait_for(count + 1, d)) << "an unexpected refresh attempt";
    EXPECT_EQ(passes.count(), count);
  }
};

TEST_F(Scheduler, FirstPassAfterTheStartDelayThenEveryIntervalReadAnew) {
  LogFileCapture logs;
  interval(8);  // 80 ms
  start();
  ASSERT_TRUE(passes.wait_for(1));
  EXPECT_GE(passes.at(0) - started, kStartDelay);
  EXPECT_EQ(logs.count(kTarget, "INFO", "background refresh scheduler started"), 1u);
  ASSERT_TRUE(passes.wait_for(3));
  EXPECT_GE(passes.at(1) - passes.at(0), chr::milliseconds(80));
  EXPECT_GE(passes.at(2) - passes.at(1), chr::milliseconds(80));

  // A longer interval governs the very next wait.
  interval(100000);
  const std::size_t n = passes.count();
  // A pass already waiting under the old 80 ms interval may still come; at most one is allowed
  // before quiet is checked.
  passes.wait_for(n + 1, chr::milliseconds(200));  // at most one pass that had already begun waiting
  expect_quiet(passes.count());
  // Each completed pass logs the summary of {3, 2, 1}.
  EXPECT_GE(logs.count(kTarget, "INFO", "scheduled refresh: 2/3 sites updated, 1 failed"), 3u);
}

TEST_F(Scheduler, ASettingsChangeEndsTheWaitAtOnce) {
  interval(3600);  // 36 s
  start();
  ASSERT_TRUE(passes.wait_for(1));
  expect_quiet(1, chr::milliseconds(150));
  const auto woken = chr::steady_clock::now();
  // update_settings ends the 36-second wait even though the interval is unchanged.
  ASSERT_TRUE(fx.call("update_settings", R"({"patch":{"refreshIntervalSecs":3600}})").ok);
  ASSERT_TRUE(passes.wait_for(2, chr::seconds(2)));
  EXPECT_LT(passes.at(1) - woken, chr::seconds(1));
  expect_quiet(2);
}

TEST_F(Scheduler, WakesGivenWhileBusyCountAsOneAndEndTheNextWait) {
  interval(3600);
  passes.hold(true);
  start();
  ASSERT_TRUE(passes.wait_for(1));
  // Three wakes during the refresh: one pending wake.
  for (int i = 0; i < 3; ++i) fx.state().settings_changed->notify();
  passes.hold(false);
  // The three wakes count as one: exactly one extra pass follows, then quiet.
  ASSERT_TRUE(passes.wait_for(2, chr::seconds(2)));
  expect_quiet(2);
}

TEST_F(Scheduler, AWakeDuringTheStartDelayIsKept) {
  interval(3600);
  // A wake given before start survives the start delay and causes one pass after the first.
  fx.state().settings_changed->notify();
  start();
  ASSERT_TRUE(passes.wait_for(2, chr::seconds(2)));
  expect_quiet(2);
}

TEST_F(Scheduler, IntervalZeroRefreshesOnlyAtStartAndAfterEachWake) {
  interval(0);
  start();
  ASSERT_TRUE(passes.wait_for(1));
  expect_quiet(1);
  ASSERT_TRUE(fx.call("update_settings", R"({"patch":{"refreshIntervalSecs":0}})").ok);
  ASSERT_TRUE(passes.wait_for(2, chr::seconds(2)));
  expect_quiet(2);
}

TEST_F(Scheduler, AHugeIntervalWaitsInsteadOfSpinning) {
  interval(UINT64_MAX);
  start();
  ASSERT_TRUE(passes.wait_for(1));
  expect_quiet(1);
  // The wait is the interval times one second, capped at kMaxSchedulerWaitSecs seconds. For
  // example, 5 × 10 ms gives 50 ms and 300 × 1 s gives 300 s.
  EXPECT_EQ(scheduler_wait(UINT64_MAX, chr::seconds(1)), chr::seconds(kMaxSchedulerWaitSecs));
  EXPECT_EQ(scheduler_wait(UINT64_MAX, chr::hours(24 * 365)), chr::seconds(kMaxSchedulerWaitSecs));
  EXPECT_EQ(scheduler_wait(5, kSecond), chr::milliseconds(50));
  EXPECT_EQ(scheduler_wait(300, chr::seconds(1)), chr::seconds(300));
}

// The notification step runs after a completed pass only: a fresh count is recorded then.
TEST_F(Scheduler, NotificationStepOnlyAfterACompletedPass) {
  LogFileCapture logs;
  const auto cred = fx.seed_credential(Provider::Clicky, {{"sitekey", "k"}});
  std::string site;
  auto fresh_snapshot = [&] {
    auto cache = lock_cache(fx.state());
    AnalyticsSnapshot s;
    s.siteId = site;
    s.fetchedAt = now_timestamp();
    s.metrics.visitors = 5;
    ASSERT_TRUE((*cache)->put_snapshot(s));
  };
  // Counts every observation recorded for the site since "0000".
  auto observed = [&] {
    auto cache = lock_cache(fx.state());
    return (*cache)->observations_since(site, "0000")->size();
  };
  {
    auto cache = lock_cache(fx.state());
    site = (*cache)->insert_site(NewSiteInput{Provider::Clicky, "1", "Shop", "shop.example", cred, false})->id;
  }
  fresh_snapshot();
  interval(0);

  // Skipped: another cycle holds the permit.
  auto held = fx.state().refresh_permit.try_acquire();
  ASSERT_TRUE(held);
  start();
  ASSERT_TRUE(passes.wait_for(1));
  expect_quiet(1, chr::milliseconds(100));
  EXPECT_EQ(observed(), 0u);
  EXPECT_EQ(logs.count(kTarget, "INFO", "scheduled refresh skipped: a refresh is already running"), 1u);
  held.reset();

  // Failed as a whole.
  passes.fail(true);
  // The interval is 0, so only a wake starts another pass.
  fx.state().settings_changed->notify();
  ASSERT_TRUE(passes.wait_for(2));
  expect_quiet(2, chr::milliseconds(100));
  EXPECT_EQ(observed(), 0u);
  EXPECT_EQ(logs.count(kTarget, "WARN", "scheduled refresh failed: The cycle broke."), 1u);

  // Completed: the notification step records the count.
  passes.fail(false);
  fx.state().settings_changed->notify();
  ASSERT_TRUE(passes.wait_for(3));
  // The notification step runs after the attempt returns, so this polls for up to a second.
  for (int i = 0; i < 100 && observed() == 0; ++i) std::this_thread::sleep_for(chr::milliseconds(10));
  EXPECT_EQ(observed(), 1u);
}

TEST_F(Scheduler, UnreadableSettingsFallBackToFiveMinutes) {
  LogFileCapture logs;
  {
    auto cache = lock_cache(fx.state());
    // '[' is not readable as settings, so the interval falls back to 300 seconds with a warning.
    ASSERT_EQ(sqlite3_exec((*cache)->handle(), "INSERT OR REPLACE INTO settings (key, value) VALUES ('app_settings', '[')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_EQ(refresh_interval_secs(fx.state()), 300u);
  const auto text = logs.text();
  EXPECT_NE(text.find("[quillmetric_lib::scheduler][WARN] cannot read refresh interval ("), std::string::npos) << text;
  EXPECT_NE(text.find("); using 300s"), std::string::npos) << text;
}

// Start-up starts the scheduler when asked to, with the real refresh engine.
TEST(SchedulerStartUp, SetupStartsItUnlessTold) {
  for (bool wanted : {true, false}) {
    LogFileCapture logs;
    test::FakeAppHandle handle;
    CoreOptions o;
    o.data_dir = handle.data_dir();
    o.machine_id = "scheduler-start-up";
    o.start_scheduler = wanted;
    o.scheduler.start_delay = chr::milliseconds(10);
    auto core = setup(handle, o);
    ASSERT_TRUE(core);
    bool ran = false;
    // Polls up to 3 s when the scheduler is wanted and 0.3 s otherwise. With no sites, the real
    // engine logs "0/0 sites updated".
    for (int i = 0; i < (wanted ? 300 : 30) && !ran; ++i) {
      std::this_thread::sleep_for(chr::milliseconds(10));
      ran = logs.count(kTarget, "INFO", "scheduled refresh: 0/0 sites updated, 0 failed") > 0;
    }
    EXPECT_EQ(ran, wanted);
    EXPECT_EQ(logs.count(kTarget, "INFO", "background refresh scheduler started"), wanted ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qm
