// The notification rules, cool-downs and the test notification, on a real store with a clock
// the test sets.
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "models/dates.hpp"
#include "monitoring/notifications.hpp"

namespace qm {
namespace {

namespace chr = std::chrono;
using test::CoreFixture;
using test::LogFileCapture;
using test::ShownNotification;

// Log target that this module's records carry; every log count below filters on it together with a
// level and the exact message.
constexpr std::string_view kTarget = "quillmetric_lib::notifications";

// Throws on text that does not parse, so a mistyped test time fails the test instead of quietly
// producing some default instant.
Timestamp at(std::string_view text) {
  auto t = parse_timestamp(text);
  if (!t) throw std::runtime_error("bad test time " + std::string(text));
  return *t;
}

// Local dates and hours are those of UTC in these tests.
class UtcZone : public ::testing::Environment {
 public:
  // Setting TZ and then calling tzset makes the C local-time functions use UTC, so the daily
  // summary's local day and hour match the UTC timestamps written in the tests.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// Google Test takes ownership of the environment; the pointer is kept only so that the
// registration runs during static initialisation, before any test.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// Compares title and body only; the test-notification case uses it to check two shown
// notifications against one expected value.
bool operator==(const ShownNotification& a, const ShownNotification& b) {
  return a.title == b.title && a.body == b.body;
}

// Each test gets its own store and fake app handle, and a clock that the test moves by assigning
// `now`.
class Notifications : public ::testing::Test {
 protected:
  CoreFixture fx;
  Timestamp now = at("2026-03-10T12:00:00+00:00");
  std::string credential;

  void SetUp() override {
    // The lambda reads `now` each time it is called, so assigning `now` later in a test changes
    // what every following check sees.
    fx.state().clock = [this] { return now; };
    // Every site that add_site creates uses this one seeded credential.
    credential = fx.seed_credential(Provider::Clicky, {{"sitekey", "k"}});
  }

  // Returns the store's own id for the new site, which is what every other helper and cooldown row
  // is keyed by; it throws if the insert fails.
  std::string add_site(const std::string& name, bool favorite = false) {
    // The store lock is held only for this helper's scope, and each helper below takes it the same
    // way.
    auto cache = lock_cache(fx.state());
    auto site = (*cache)->insert_site(NewSiteInput{Provider::Clicky, name + "-id", name, name + ".example",
                                                   credential, favorite});
    if (!site) throw std::runtime_error("insert_site failed");
    return site->id;
  }

  // Stores a snapshot whose only metric is the visitor count; `fetched` decides freshness, and by
  // SnapshotFreshness anything within 600 s of the clock counts as fresh.
  void put(const std::string& site_id, DateRange range, std::uint64_t visitors, Timestamp fetched) {
    AnalyticsSnapshot s;
    s.siteId = site_id;
    s.fetchedAt = format_timestamp(fetched);
    s.dateRange = range;
    s.metrics.visitors = visitors;
    auto cache = lock_cache(fx.state());
    // ASSERT_TRUE inside a void helper returns from the helper only; the test keeps running after
    // the failure is recorded.
    ASSERT_TRUE((*cache)->put_snapshot(s));
  }
  // Thirty seconds old, well inside the 600 s freshness limit.
  void fresh_today(const std::string& id, std::uint64_t v) { put(id, DateRange::today(), v, now - chr::seconds(30)); }
  void fresh_yesterday(const std::string& id, std::uint64_t v) {
    put(id, DateRange::yesterday(), v, now - chr::seconds(30));
  }

  // Writes an observation row directly, bypassing the check, so tests can lay down any history
  // they need.
  void observe(const std::string& id, Timestamp t, std::uint64_t v) {
    auto cache = lock_cache(fx.state());
    ASSERT_TRUE((*cache)->record_observation(id, format_timestamp(t), v));
  }
  // The bound "0000" is earlier than any stored time text, so every row of the site comes back,
  // oldest first.
  std::vector<Observation> observations(const std::string& id) {
    auto cache = lock_cache(fx.state());
    return *(*cache)->observations_since(id, "0000");
  }
  // Returns the stored last-fired text for a site and kind, or nothing when no row exists.
  std::optional<std::string> fired(std::string_view id, std::string_view kind) {
    auto cache = lock_cache(fx.state());
    return *(*cache)->notification_last_fired(id, kind);
  }
  // Writes the cooldown row directly; the text need not be a valid time, which the
  // unparseable-time tests depend on.
  void set_fired(std::string_view id, std::string_view kind, std::string_view text) {
    auto cache = lock_cache(fx.state());
    ASSERT_TRUE((*cache)->set_notification_fired(id, kind, text));
  }
  // Load, change, save: the other settings keep whatever values they already had.
  void settings(const std::function<void(AppSettings&)>& change) {
    auto cache = lock_cache(fx.state());
    auto s = *(*cache)->load_settings();
    change(s);
    ASSERT_TRUE((*cache)->save_settings(s));
  }
  // Runs raw SQL for setups the store API does not offer, such as deleting a site or corrupting
  // snapshot payloads.
  void sql(const std::string& statement) {
    auto cache = lock_cache(fx.state());
    ASSERT_EQ(sqlite3_exec((*cache)->handle(), statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statement;
  }

  // One full notification pass against the fixture's fake handle and state, at the current `now`.
  void check() { check_notifications(fx.handle, fx.state()); }
  // Everything the fake handle has shown so far; the list only grows, so tests compare sizes
  // before and after a step.
  std::vector<ShownNotification> shown() { return fx.handle.notifications(); }
};

// Age is taken in whole seconds: 600.9 s truncates to 600 and is fresh, while 601 s is not. Up to
// a second in the future still counts, but a whole second ahead does not. Text that does not parse
// is never fresh.
TEST(SnapshotFreshness, CountsWholeSecondsUpToTenMinutes) {
  const Timestamp now = at("2026-03-10T12:00:00+00:00");
  struct Case {
    std::string fetched;
    bool fresh;
  } cases[] = {
      {"2026-03-10T11:50:00+00:00", true},         // 600 s
      {"2026-03-10T11:49:59.100+00:00", true},     // 600.9 s, truncated to 600
      {"2026-03-10T11:49:59+00:00", false},        // 601 s
      {"2026-03-10T12:00:00.500+00:00", true},     // half a second ahead
      {"2026-03-10T12:00:01+00:00", false},        // a second ahead
      {"2026-03-10T13:00:00+01:00", true},         // another offset, same instant
      {"yesterday noon", false},
      {"", false},
      {"9999-12-31T23:59:59+00:00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_is_fresh(c.fetched, now), c.fresh) << c.fetched;
}

// With notifications off, the check still records the fresh count and prunes both old observations
// and cooldown rows of sites that no longer exist, while the site-less "*" summary row survives.
TEST_F(Notifications, RecordsFreshCountsAndPrunesEvenWithNotificationsOff) {
  settings([](AppSettings& s) { s.notificationsEnabled = false; });
  const auto a = add_site("alpha");
  const auto b = add_site("beta");
  const auto gone = add_site("gone");
  fresh_today(a, 1000);                                          // a spike, were notifications on
  put(b, DateRange::today(), 7, now - chr::seconds(601));        // stale: not recorded
  observe(a, now - chr::hours(24), 20);
  observe(a, now - kObservationRetention, 5);                    // exactly 50 h: kept
  observe(a, now - kObservationRetention - chr::milliseconds(1), 6);  // older: pruned
  set_fired(gone, "traffic_spike", "2026-03-01T00:00:00+00:00");
  set_fired("*", "daily_summary", "2026-03-01T00:00:00+00:00");
  // Deleting through SQL leaves the site's cooldown rows behind, and one more is written
  // afterwards, so only the check's own pruning can remove them.
  sql("DELETE FROM sites WHERE id = '" + gone + "'");
  set_fired(gone, "traffic_drop", "2026-03-01T00:00:00+00:00");  // state outlives its site

  check();

  // Oldest first; the row added by the check carries the clock's own reading as its time text.
  const std::vector<Observation> expected{{format_timestamp(now - kObservationRetention), 5},
                                          {format_timestamp(now - chr::hours(24)), 20},
                                          {"2026-03-10T12:00:00+00:00", 1000}};
  EXPECT_EQ(observations(a), expected);
  EXPECT_TRUE(observations(b).empty());
  EXPECT_FALSE(fired(gone, "traffic_drop"));
  EXPECT_EQ(fired("*", "daily_summary"), "2026-03-01T00:00:00+00:00");
  // Against 20 visitors yesterday, 1000 would be a spike; nothing appears because notifications
  // are off.
  EXPECT_TRUE(shown().empty());
}

// A stored observation time that does not parse is skipped when observations are loaded, with
// exactly one WARN record; the readable row still comes back.
TEST_F(Notifications, UnreadableObservationTimesAreDroppedUnderThisModulesTarget) {
  LogFileCapture logs;
  const auto a = add_site("alpha");
  observe(a, now - chr::hours(2), 7);
  {
    auto cache = lock_cache(fx.state());
    // The raw text goes in unformatted, which is the only way an unreadable time can reach the
    // store.
    ASSERT_TRUE((*cache)->record_observation(a, "2026-03-10T11:00 noonish", 8));
  }
  auto cache = lock_cache(fx.state());
  // Loads only rows from the last three hours, with their times parsed into Timestamps.
  const auto loaded = load_observations(**cache, a, now - chr::hours(3));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (std::vector<TimedObservation>{{now - chr::hours(2), 7}}));
  EXPECT_EQ(logs.count(kTarget, "WARN",
                       "dropping observation with timestamp '2026-03-10T11:00 noonish': not an RFC 3339 date and time"),
            1u)
      << logs.text();
}

// Both sites are recorded under one clock reading; a second check at the very same reading
// overwrites alpha's 10 with 12 instead of adding a row, and the milliseconds stay in the text.
TEST_F(Notifications, OneCheckWritesOneTimeTextAndReplacesARepeatedCount) {
  const auto a = add_site("alpha");
  const auto b = add_site("beta");
  now = at("2026-03-10T12:00:00.250+00:00");
  fresh_today(a, 10);
  fresh_today(b, 11);
  check();
  fresh_today(a, 12);
  check();  // the same clock reading: the row is replaced, not added
  EXPECT_EQ(observations(a), (std::vector<Observation>{{"2026-03-10T12:00:00.250+00:00", 12}}));
  EXPECT_EQ(observations(b), (std::vector<Observation>{{"2026-03-10T12:00:00.250+00:00", 11}}));
}

// Each case gets a fresh store so that one case's cooldown cannot suppress the next. Traced: 20 to
// 30 is +50%, a spike; 100 to 51 is only -49%; 300 to 1 is -99.7%, shown as 100. A baseline of 19
// gives nothing however large today's count is, while 20 already does.
TEST_F(Notifications, SpikeAndDropAgainstThisTimeYesterdayOnARealStore) {
  struct Case {
    std::uint64_t baseline, today;
    std::optional<ShownNotification> expected;
  } cases[] = {
      {19, 100000, std::nullopt},
      {20, 30, ShownNotification{"Shop: traffic spike", "30 visitors so far today, up 50% on this time yesterday."}},
      {250, 374, std::nullopt},  // 49.6 %: no spike, though it would read 50
      {100, 50, ShownNotification{"Shop: traffic drop", "50 visitors so far today, down 50% on this time yesterday."}},
      {100, 51, std::nullopt},
      {300, 1, ShownNotification{"Shop: traffic drop", "1 visitors so far today, down 100% on this time yesterday."}},
      {40, 100, ShownNotification{"Shop: traffic spike", "100 visitors so far today, up 150% on this time yesterday."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.baseline << " -> " << c.today);
    CoreFixture local;
    // The local fixture reads the same `now` as the test fixture, so a single clock drives every
    // case.
    local.state().clock = [this] { return now; };
    const auto cred = local.seed_credential(Provider::Clicky, {{"sitekey", "k"}});
    std::string id;
    {
      auto cache = lock_cache(local.state());
      id = (*cache)->insert_site(NewSiteInput{Provider::Clicky, "1", "Shop", "shop.example", cred, false})->id;
      // The baseline sits five minutes after this time yesterday, well inside the 2,700 s window
      // tested below.
      ASSERT_TRUE((*cache)->record_observation(id, format_timestamp(now - chr::hours(24) + chr::minutes(5)), c.baseline));
      AnalyticsSnapshot s;
      s.siteId = id;
      // One second old, so today's figure counts as fresh.
      s.fetchedAt = format_timestamp(now - chr::seconds(1));
      s.metrics.visitors = c.today;
      ASSERT_TRUE((*cache)->put_snapshot(s));
    }
    check_notifications(local.handle, local.state());
    const auto notes = local.handle.notifications();
    if (c.expected) {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].title, c.expected->title);
      EXPECT_EQ(notes[0].body, c.expected->body);
    } else {
      EXPECT_TRUE(notes.empty());
    }
  }
}

// The baseline is the observation nearest to exactly 24 h ago, within 2,700 whole seconds.
// Fractions are truncated, so 2,700.9 s still counts. On a tie the earlier observation wins.
TEST(SpikeOrDrop, BaselineIsTheNearestObservationWithinTheWindowEarlierOnATie) {
  const Timestamp now = at("2026-03-10T12:00:00+00:00");
  const Timestamp target = now - chr::hours(24);
  // Today fresh with 100 visitors; no fresh figure for yesterday.
  const SiteCounts site{"s", "Shop", true, 100, false, 0};
  auto alert = [&](std::vector<TimedObservation> obs) { return detect_spike_or_drop(site, obs, now, 50, 50); };
  // 2,700 s and 2,700.9 s away still count; 2,701 s does not.
  EXPECT_TRUE(alert({{target - chr::seconds(2700), 20}}));
  EXPECT_TRUE(alert({{target + chr::milliseconds(2'700'900), 20}}));
  EXPECT_FALSE(alert({{target - chr::seconds(2701), 20}}));
  // Equally far: the earlier one (against 20 today's 100 is a spike, against 1,000 a drop).
  auto kind = [&](std::vector<TimedObservation> obs) { return alert(std::move(obs)).value().kind; };
  // Both candidates are 10 s from the target; 100 against the earlier 20 is a spike, and against
  // the earlier 1000 a drop.
  EXPECT_EQ(kind({{target - chr::seconds(10), 20}, {target + chr::seconds(10), 1000}}), NotificationKind::TrafficSpike);
  EXPECT_EQ(kind({{target - chr::seconds(10), 1000}, {target + chr::seconds(10), 20}}), NotificationKind::TrafficDrop);
  // A nearer later one wins.
  EXPECT_EQ(kind({{target - chr::seconds(20), 20}, {target + chr::seconds(10), 1000}}), NotificationKind::TrafficDrop);
  // No fresh figure today: nothing, whatever the history.
  EXPECT_FALSE(detect_spike_or_drop({"s", "Shop", false, 100, false, 0}, {{target, 20}}, now, 50, 50));
  // A huge count saturates the shown percentage.
  auto huge = detect_spike_or_drop({"s", "Shop", true, UINT64_MAX, false, 0}, {{target, 20}}, now, 50, 50);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->body, "18446744073709551615 visitors so far today, up 9223372036854775807% on this time yesterday.");
}

// Zero traffic needs a fresh count today and a fresh non-zero count for yesterday. The
// observations must reach back to the stretch's start and have no gap over the given limit, and
// the newest must lie within that limit of now. Every count in the stretch must be equal.
TEST(ZeroTraffic, NeedsAnUnbrokenFlatHistoryOverTheWholeStretch) {
  const Timestamp now = at("2026-03-10T12:00:00+00:00");
  const SiteCounts site{"s", "Shop", true, 42, true, 17};
  // Every 5 minutes over the last 3 h 5 min, all the same count.
  auto flat = [&](chr::minutes span, std::uint64_t count = 42) {
    std::vector<TimedObservation> obs;
    for (auto t = now - span; t <= now; t += chr::minutes(5)) obs.push_back({t, count});
    return obs;
  };
  const Alert expected{"s", "Shop: no traffic", "No visitors recorded in the last 3 hours.", NotificationKind::ZeroTraffic};
  EXPECT_EQ(detect_zero_traffic(site, flat(chr::minutes(185)), now, 3, 900), expected);
  EXPECT_EQ(detect_zero_traffic(site, flat(chr::minutes(65)), now, 1, 900)->body,
            "No visitors recorded in the last 1 hour.");
  // An observation exactly at the start is enough.
  EXPECT_TRUE(detect_zero_traffic(site, flat(chr::minutes(180)), now, 3, 900));
  // Only 2 of the 3 hours covered.
  EXPECT_FALSE(detect_zero_traffic(site, flat(chr::minutes(120)), now, 3, 900));
  EXPECT_FALSE(detect_zero_traffic(site, {}, now, 3, 900));
  // A gap longer than the window (the computer slept).
  auto gap = flat(chr::minutes(185));
  // Removes the points from 135 to 120 minutes ago, leaving a 1,500 s gap; that fails with a 900 s
  // limit and passes with exactly 1,500 s.
  gap.erase(gap.begin() + 10, gap.begin() + 14);
  EXPECT_FALSE(detect_zero_traffic(site, gap, now, 3, 900));
  EXPECT_TRUE(detect_zero_traffic(site, gap, now, 3, 1500));
  // The count moved inside the stretch; a change before it does not matter.
  auto moved = flat(chr::minutes(185));
  // Index 20 is 85 minutes ago, inside the three-hour stretch.
  moved[20].visitors_today = 43;
  EXPECT_FALSE(detect_zero_traffic(site, moved, now, 3, 900));
  auto before = flat(chr::minutes(300));
  // Index 0 is 300 minutes ago, before the stretch starts 180 minutes ago, so its different count
  // is ignored.
  before[0].visitors_today = 1;
  EXPECT_TRUE(detect_zero_traffic(site, before, now, 3, 900));
  // The newest observation older than the window.
  auto old = flat(chr::minutes(185));
  // After four pops the newest point is 1,200 s old, more than the 900 s limit.
  old.pop_back();
  old.pop_back();
  old.pop_back();
  old.pop_back();
  EXPECT_FALSE(detect_zero_traffic(site, old, now, 3, 900));
  // Yesterday without traffic, stale yesterday, stale today.
  EXPECT_FALSE(detect_zero_traffic({"s", "Shop", true, 42, true, 0}, flat(chr::minutes(185)), now, 3, 900));
  EXPECT_FALSE(detect_zero_traffic({"s", "Shop", true, 42, false, 17}, flat(chr::minutes(185)), now, 3, 900));
  EXPECT_FALSE(detect_zero_traffic({"s", "Shop", false, 42, true, 17}, flat(chr::minutes(185)), now, 3, 900));
}

// Observations are 1,200 s apart. With a 300 s interval the limit stays at the 900 s floor and
// nothing fires; with 900 s it becomes 1,800 s. No observation lies near this time yesterday, so
// no spike or drop can fire either.
TEST_F(Notifications, ZeroTrafficOnARealStoreUsesTwiceTheIntervalAsItsWindow) {
  const auto id = add_site("Blog");
  fresh_today(id, 8);
  fresh_yesterday(id, 300);
  // Observations 20 minutes apart: too far for the 900 s floor, close enough for 2 × 900 s.
  for (auto t = now - chr::minutes(200); t < now; t += chr::minutes(20)) observe(id, t, 8);
  settings([](AppSettings& s) { s.refreshIntervalSecs = 300; });
  check();
  EXPECT_TRUE(shown().empty());

  settings([](AppSettings& s) { s.refreshIntervalSecs = 900; });
  // The snapshot is then 31 s old and still fresh; the check records today's 8 again at the new
  // reading.
  now += chr::seconds(1);
  check();
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].title, "Blog: no traffic");
  EXPECT_EQ(shown()[0].body, "No visitors recorded in the last 3 hours.");
}

// 100 against 20 yesterday is a spike, but with that kind switched off nothing is shown and no
// cooldown row is written.
TEST_F(Notifications, SwitchedOffKindsAreEvaluatedButNotDelivered) {
  const auto id = add_site("Shop");
  fresh_today(id, 100);
  observe(id, now - chr::hours(24), 20);
  settings([](AppSettings& s) { s.notifyTrafficSpike = false; });
  check();
  EXPECT_TRUE(shown().empty());
  EXPECT_FALSE(fired(id, "traffic_spike"));
}

// notify_with_cooldown returns true whether it shows or suppresses. Cooldowns are kept per site
// and per kind: a spike waits 21,600 s, no traffic 43,200 s, and the daily summary 72,000 s.
TEST_F(Notifications, CooldownsPerKindAndSite) {
  LogFileCapture logs;
  const Alert spike{"a", "A: traffic spike", "x", NotificationKind::TrafficSpike};
  ASSERT_TRUE(notify_with_cooldown(fx.handle, fx.state(), spike, now));
  EXPECT_EQ(fired("a", "traffic_spike"), "2026-03-10T12:00:00+00:00");
  // A shown alert is logged at INFO as its title and body joined by " - ".
  EXPECT_EQ(logs.count(kTarget, "INFO", "notified: A: traffic spike - x"), 1u);

  // 21,599.9 s later: suppressed; exactly 21,600 s: shown again.
  ASSERT_TRUE(notify_with_cooldown(fx.handle, fx.state(), spike, now + chr::milliseconds(21'599'900)));
  EXPECT_EQ(shown().size(), 1u);
  // A suppressed call leaves the stored time alone, so the cooldown still runs from the first
  // show.
  EXPECT_EQ(fired("a", "traffic_spike"), "2026-03-10T12:00:00+00:00");
  // A drop of the same site and no-traffic alerts of two sites have their own rows.
  ASSERT_TRUE(notify_with_cooldown(fx.handle, fx.state(), {"a", "A: traffic drop", "y", NotificationKind::TrafficDrop},
                                   now + chr::seconds(1)));
  ASSERT_TRUE(notify_with_cooldown(fx.handle, fx.state(), {"a", "A: no traffic", "z", NotificationKind::ZeroTraffic},
                                   now + chr::seconds(2)));
  ASSERT_TRUE(notify_with_cooldown(fx.handle, fx.state(), {"b", "B: no traffic", "z", NotificationKind::ZeroTraffic},
                                   now + chr::seconds(3)));
  EXPECT_EQ(shown().size(), 4u);
  ASSERT_TRUE(notify_with_cooldown(fx.handle, fx.state(), spike, now + chr::seconds(21'600)));
  EXPECT_EQ(shown().size(), 5u);
  // The stored time moves to the second show, six hours after the first.
  EXPECT_EQ(fired("a", "traffic_spike"), "2026-03-10T18:00:00+00:00");

  // Each kind's own length.
  for (auto [kind, secs] : {std::pair{NotificationKind::ZeroTraffic, 43'200}, {NotificationKind::DailySummary, 72'000}}) {
    const Alert alert{"c", "t", "b", kind};
    ASSERT_TRUE(notify_with_cooldown(fx.handle, fx.state(), alert, now));
    const auto before = shown().size();
    ASSERT_TRUE(notify_with_cooldown(fx.handle, fx.state(), alert, now + chr::seconds(secs - 1)));
    EXPECT_EQ(shown().size(), before);
    ASSERT_TRUE(notify_with_cooldown(fx.handle, fx.state(), alert, now + chr::seconds(secs)));
    EXPECT_EQ(shown().size(), before + 1);
  }
}

// A stored time a day ahead is still honoured: the drop stays quiet until 21,600 s after that
// future time. A stored text that does not parse counts as never fired; the alert shows and the
// row is overwritten.
TEST_F(Notifications, StoredTimesThatLieInTheFutureOrDoNotParse) {
  const Alert drop{"a", "A: traffic drop", "x", NotificationKind::TrafficDrop};
  set_fired("a", "traffic_drop", "2026-03-11T12:00:00+00:00");  // a day ahead
  ASSERT_TRUE(notify_with_cooldown(fx.handle, fx.state(), drop, now));
  ASSERT_TRUE(notify_with_cooldown(fx.handle, fx.state(), drop, now + chr::hours(24) + chr::seconds(21'599)));
  EXPECT_TRUE(shown().empty());
  ASSERT_TRUE(notify_with_cooldown(fx.handle, fx.state(), drop, now + chr::hours(24) + chr::seconds(21'600)));
  EXPECT_EQ(shown().size(), 1u);

  set_fired("b", "traffic_drop", "last tuesday");
  ASSERT_TRUE(notify_with_cooldown(fx.handle, fx.state(), {"b", "B", "y", NotificationKind::TrafficDrop}, now));
  EXPECT_EQ(shown().size(), 2u);
  EXPECT_EQ(fired("b", "traffic_drop"), "2026-03-10T12:00:00+00:00");
}

// When showing fails, the call still returns true and stores the time. The handle's reason goes to
// WARN and the user-facing message to ERROR. An hour later the alert is still cooling down, so
// nothing shows even though showing works again.
TEST_F(Notifications, AFailedShowStillStartsTheCooldown) {
  LogFileCapture logs;
  fx.handle.fail_show_notification("no notification daemon");
  const Alert spike{"a", "A: traffic spike", "x", NotificationKind::TrafficSpike};
  EXPECT_TRUE(notify_with_cooldown(fx.handle, fx.state(), spike, now));
  EXPECT_EQ(fired("a", "traffic_spike"), "2026-03-10T12:00:00+00:00");
  EXPECT_EQ(logs.count(kTarget, "WARN", "cannot show notification: no notification daemon"), 1u);
  EXPECT_EQ(logs.count(kTarget, "ERROR",
                       "could not show the traffic_spike notification: Could not show a notification. Allow "
                       "notifications for Quillmetric in your system settings, then try again."),
            1u);
  fx.handle.fail_show_notification(std::nullopt);
  EXPECT_TRUE(notify_with_cooldown(fx.handle, fx.state(), spike, now + chr::hours(1)));
  EXPECT_TRUE(shown().empty());
}

// With no stored time, the first evaluation only stores one. After that a summary needs the local
// hour at or after 9, a local day other than the last one's, and at least 20 h since it. Traced:
// 08:59:59 is too early, 09:00 is only 12 h later, and 17:00 is 20 h later and shows.
TEST_F(Notifications, DailySummaryOncePerLocalDayAfterItsHourAndTwentyHoursApart) {
  settings([](AppSettings& s) {
    s.notifyDailySummary = true;
    s.dailySummaryHour = 9;
  });
  const auto a = add_site("alpha");
  now = at("2026-03-10T21:00:00+00:00");
  // Re-stored before each check so that yesterday's figure stays 30 s old relative to the new
  // `now`.
  fresh_yesterday(a, 1234);
  check();  // the first evaluation only starts the clock
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(fired("*", "daily_summary"), "2026-03-10T21:00:00+00:00");

  now = at("2026-03-11T08:59:59+00:00");  // next day, before the hour
  fresh_yesterday(a, 1234);
  check();
  now = at("2026-03-11T09:00:00+00:00");  // at the hour, but 12 h after the last one
  fresh_yesterday(a, 1234);
  check();
  EXPECT_TRUE(shown().empty());
  now = at("2026-03-11T17:00:00+00:00");  // 20 h later
  fresh_yesterday(a, 1);
  check();
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].title, "Yesterday on your sites");
  // One visitor and one site take the singular.
  EXPECT_EQ(shown()[0].body, "1 visitor across 1 site.");
  EXPECT_EQ(fired("*", "daily_summary"), "2026-03-11T17:00:00+00:00");

  now = at("2026-03-11T23:00:00+00:00");  // the same local day: nothing
  fresh_yesterday(a, 1);
  check();
  EXPECT_EQ(shown().size(), 1u);
}

// The body sums yesterday's visitors over sites with a fresh figure and counts the rest as having
// no data. A stored time 24 h before the first case makes that case show at once, and each later
// case comes another 24 h on.
TEST_F(Notifications, DailySummaryBodiesAndSkips) {
  LogFileCapture logs;
  settings([](AppSettings& s) { s.notifyDailySummary = true; });
  struct Case {
    std::vector<std::optional<std::uint64_t>> yesterday;  // per site; none: no fresh figure
    std::string body;
  } cases[] = {
      {{1}, "1 visitor across 1 site."},
      {{1000, std::nullopt, 234}, "1234 visitors across 2 sites. 1 site had no data to report."},
      {{0, 0}, "0 visitors across 2 sites."},
      {{5, std::nullopt, std::nullopt}, "5 visitors across 1 site. 2 sites had no data to report."},
  };
  Timestamp day = at("2026-03-10T10:00:00+00:00");
  set_fired("*", "daily_summary", format_timestamp(day - chr::hours(24)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Sites are cleared between cases, so only this case's sites count; reusing their names works
    // because the old rows are gone.
    sql("DELETE FROM sites");
    for (std::size_t k = 0; k < c.yesterday.size(); ++k) {
      const auto id = add_site("site" + std::to_string(k));
      // Five seconds before the check, so the figure is fresh.
      if (c.yesterday[k]) put(id, DateRange::yesterday(), *c.yesterday[k], day - chr::seconds(5));
    }
    now = day;
    check();
    ASSERT_EQ(shown().size(), i + 1);
    EXPECT_EQ(shown()[i].body, c.body);
    day += chr::hours(24);
  }

  // No site with fresh figures, or no site at all: skipped, nothing stored, tried again.
  const auto stored = fired("*", "daily_summary");
  sql("DELETE FROM sites");
  now = day;
  check();
  add_site("quiet");
  check();
  EXPECT_EQ(fired("*", "daily_summary"), stored);
  EXPECT_EQ(logs.count(kTarget, "INFO", "daily summary skipped: no site reported yesterday's traffic"), 2u);
  const auto id = add_site("back");
  fresh_yesterday(id, 3);
  check();
  EXPECT_EQ(shown().back().body, "3 visitors across 1 site. 1 site had no data to report.");
}

// A stored summary time that does not parse is handled like the first evaluation: nothing shown,
// and the current time stored.
TEST_F(Notifications, DailySummaryStoredTimeThatDoesNotParseRestartsTheClock) {
  settings([](AppSettings& s) { s.notifyDailySummary = true; });
  const auto id = add_site("alpha");
  fresh_yesterday(id, 3);
  set_fired("*", "daily_summary", "not a time");
  check();
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(fired("*", "daily_summary"), "2026-03-10T12:00:00+00:00");
}

// A store error ends the whole check: today's count is not recorded, and one WARN record starts
// with the fixed prefix.
TEST_F(Notifications, AStoreFailureEndsTheCheckWithAWarning) {
  LogFileCapture logs;
  const auto a = add_site("alpha");
  fresh_today(a, 10);
  // Every stored snapshot becomes text that is not JSON, so reading snapshots fails during the
  // check.
  sql("UPDATE snapshots SET payload = 'not json'");
  check();
  EXPECT_TRUE(observations(a).empty());
  const auto text = logs.text();
  EXPECT_NE(text.find("[quillmetric_lib::notifications][WARN] notification check failed: "), std::string::npos) << text;
}

// The command shows the fixed notification even with every switch off, twice in a row with no
// cooldown, and writes no cooldown row. When showing fails, the call fails with an "internal"
// error carrying the user-facing message, and the handle's reason is logged at WARN.
TEST_F(Notifications, TestNotificationIgnoresSwitchesAndCooldowns) {
  settings([](AppSettings& s) {
    s.notificationsEnabled = false;
    s.notifyTrafficSpike = s.notifyTrafficDrop = s.notifyZeroTraffic = s.notifyDailySummary = false;
  });
  for (int i = 0; i < 2; ++i) {
    auto r = fx.call("send_test_notification");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, "null");
  }
  const ShownNotification expected{"Test notification from Quillmetric",
                                   "This is a test. Real alerts arrive here when your traffic spikes, drops, or goes quiet."};
  ASSERT_EQ(shown().size(), 2u);
  EXPECT_TRUE(shown()[0] == expected && shown()[1] == expected);
  for (auto kind : {"traffic_spike", "traffic_drop", "zero_traffic", "daily_summary"}) EXPECT_FALSE(fired("*", kind));

  LogFileCapture logs;
  fx.handle.fail_show_notification("org.freedesktop.Notifications is not on the bus");
  auto r = fx.call("send_test_notification");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json,
            R"({"kind":"internal","message":"Could not show a notification. Allow notifications for Quillmetric in your system settings, then try again."})");
  EXPECT_EQ(logs.count(kTarget, "WARN", "cannot show notification: org.freedesktop.Notifications is not on the bus"), 1u);
}

}  // namespace
}  // namespace qm
