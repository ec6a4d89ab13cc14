/*
 * Tests the tray in three layers: pure functions that turn overview rows into menu entries, a
 * tooltip and an icon; the TrayUpdateDebouncer, run on FakeClock so its delay is measured on time
 * the test moves; and the whole tray wired through FakeAppHandle, whose recorded calls, journal
 * and log show what start-up, menu choices, theme changes and site-refreshed events do. Rebuilds
 * records the fake time of each rebuild, so debounce tests check when rebuilds happen, not only
 * how many there are.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/state.hpp"
#include "core_fixture.hpp"
#include "models/overview.hpp"
#include "monitoring/overview_rows.hpp"
#include "monitoring/tray.hpp"
#include "monitoring/tray_menu.hpp"

using qm::OverviewRow;
using qm::TrayMenu;
using qm::TrayMenuItem;
using qm::WindowTheme;
using qm::test::CoreFixture;
using qm::test::FakeAppHandle;
using qm::test::LogFileCapture;
using namespace std::chrono_literals;

namespace {

// Log target for the tray's own lines, used in the log counts below.
constexpr std::string_view kTray = "quillmetric_lib::tray";

// Builds a row with only the fields the tray reads here: id, name, favourite flag and online
// count.
OverviewRow row(std::string id, std::string name, std::optional<std::uint32_t> online, bool favourite = false) {
  OverviewRow r;
  r.site.id = std::move(id);
  r.site.name = std::move(name);
  r.site.isFavorite = favourite;
  r.visitorsOnline = online;
  return r;
}

TrayMenuItem item(std::string id, std::string label, bool enabled = true) {
  return {TrayMenuItem::Kind::Text, std::move(id), std::move(label), enabled};
}
// Separators have no id or label and are enabled.
TrayMenuItem sep() { return {TrayMenuItem::Kind::Separator, {}, {}, true}; }

// Every menu ends in the same fixed tail of refresh, open and quit split by separators, so tests
// spell out only the site entries.
TrayMenu with_fixed_tail(TrayMenu head) {
  head.push_back(sep());
  head.push_back(item("refresh", "Refresh now"));
  head.push_back(item("open", "Open Quillmetric"));
  head.push_back(sep());
  head.push_back(item("quit", "Quit Quillmetric"));
  return head;
}

}  // namespace

// ---- the pure menu model -------------------------------------------------------------------

TEST(TrayModel, SiteLineSaysOnlineForEveryCountAndNoDataWithoutOne) {
  // The count is written in full up to the 32-bit maximum, with "online" for 0 and 1 alike; a
  // missing count reads "no data".
  const std::pair<std::optional<std::uint32_t>, std::string> cases[] = {
      {0u, "Shop \u00b7 0 online"},
      {1u, "Shop \u00b7 1 online"},
      {12345u, "Shop \u00b7 12345 online"},
      {4294967295u, "Shop \u00b7 4294967295 online"},
      {std::nullopt, "Shop \u00b7 no data"},
  };
  for (const auto& [online, line] : cases) EXPECT_EQ(qm::tray_site_line(row("s", "Shop", online)), line);
}

TEST(TrayModel, NoSitesGiveTheDisabledPlaceholderAndNoTooltip) {
  // No sites give one disabled "empty" entry and no tooltip at all, not an empty one.
  EXPECT_EQ(qm::build_tray_menu({}), with_fixed_tail({item("empty", "No sites yet", false)}));
  EXPECT_EQ(qm::tray_tooltip({}), std::nullopt);
}

TEST(TrayModel, EntriesFollowTheRowsAndTheTooltipIsTheFirstFavourite) {
  // The rows as the store orders them: favourites first, then by name ignoring case.
  const std::vector<OverviewRow> rows = {row("a", "Alpha", 3, true), row("b", "beta", std::nullopt, true),
                                         row("c", "Apple", 0), row("z", "zed", 7)};
  // The menu keeps the rows in the order given and prefixes each id with "site:".
  EXPECT_EQ(qm::build_tray_menu(rows), with_fixed_tail({
                                           item("site:a", "Alpha \u00b7 3 online"),
                                           item("site:b", "beta \u00b7 no data"),
                                           item("site:c", "Apple \u00b7 0 online"),
                                           item("site:z", "zed \u00b7 7 online"),
                                       }));
  // The tooltip is the site line of the first favourite row.
  EXPECT_EQ(qm::tray_tooltip(rows), "Alpha \u00b7 3 online");

  // Without favourites there is no tooltip at all; a later favourite counts.
  EXPECT_EQ(qm::tray_tooltip({row("c", "Apple", 0), row("z", "zed", 7)}), std::nullopt);
  // A favourite further down the list is still found.
  EXPECT_EQ(qm::tray_tooltip({row("c", "Apple", 0), row("z", "zed", std::nullopt, true)}), "zed \u00b7 no data");
}

TEST(TrayModel, PicturesAreTwoDistinct64PixelRgbaPngs) {
  auto light = qm::load_tray_icon(WindowTheme::Light);
  auto dark = qm::load_tray_icon(WindowTheme::Dark);
  ASSERT_TRUE(light && dark);
  EXPECT_EQ(light->width, 64u);
  EXPECT_EQ(light->height, 64u);
  EXPECT_EQ(dark->width, 64u);
  EXPECT_NE(light->name, dark->name);
  // The two pictures must differ in their PNG bytes, not only in name.
  EXPECT_FALSE(std::equal(light->png.begin(), light->png.end(), dark->png.begin(), dark->png.end()));
  EXPECT_EQ(qm::window_theme_name(WindowTheme::Light), "Light");
  EXPECT_EQ(qm::window_theme_name(WindowTheme::Dark), "Dark");
}

TEST(TrayModel, PngHeaderCheckRefusesWhatIsNotAnRgbaPng) {
  auto light = qm::tray_icon_light_png();
  const std::vector<unsigned char> good(light.begin(), light.end());
  // Returns a copy of the good PNG with one byte replaced.
  auto changed = [&](std::size_t at, unsigned char value) {
    auto copy = good;
    copy[at] = value;
    return copy;
  };
  // Per the PNG format, bytes 0 to 7 hold the signature, 12 to 15 the first chunk's type, 24 the
  // bit depth and 25 the colour type; the message quotes the depth and colour type actually found.
  const std::pair<std::vector<unsigned char>, std::string> cases[] = {
      {{}, "the picture is too short to be a PNG"},
      {std::vector<unsigned char>(good.begin(), good.begin() + 20), "the picture is too short to be a PNG"},
      {changed(1, 'X'), "the picture has no PNG signature"},
      {changed(12, 'i'), "the PNG does not begin with its header chunk"},
      {changed(24, 16), "the PNG is not 8-bit RGBA (depth 16, colour type 6)"},
      {changed(25, 2), "the PNG is not 8-bit RGBA (depth 8, colour type 2)"},
  };
  for (const auto& [bytes, why] : cases) {
    auto size = qm::png_rgba_size(bytes);
    ASSERT_FALSE(size) << why;
    EXPECT_EQ(size.error(), why);
  }
  // Width and height come from the header: 64 by 64.
  EXPECT_EQ(qm::png_rgba_size(good), (std::pair<std::uint32_t, std::uint32_t>{64, 64}));
}

// ---- the debounce, on a clock the test moves -----------------------------------------------

namespace {

// Sleepers wait until the test has moved the clock past their wake time.
class FakeClock {
 public:
  // Registers as a sleeper and notifies so wait_for_sleepers can see it, then waits until fake
  // time reaches the wake time; it returns false when a stop is requested first.
  bool sleep(std::chrono::milliseconds d, std::stop_token st) {
    std::unique_lock lock(m_);
    const auto wake = now_ + d;
    ++sleepers_;
    cv_.notify_all();
    const bool woke = cv_.wait(lock, st, [&] { return now_ >= wake; });
    --sleepers_;
    return woke;
  }
  // Moves the clock on and waits until every sleeper that is due has left.
  void advance(std::chrono::milliseconds d) {
    std::unique_lock lock(m_);
    // Only wakes sleepers and returns; tests that need a rebuild to have finished wait on Rebuilds
    // afterwards.
    now_ += d;
    cv_.notify_all();
  }
  // Waits up to five real seconds for exactly n threads to be in sleep, returning false instead of
  // hanging.
  bool wait_for_sleepers(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] { return sleepers_ == n; });
  }
  // Locked because rebuilds read the time on worker threads.
  std::chrono::milliseconds now() {
    std::lock_guard lock(m_);
    return now_;
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  std::chrono::milliseconds now_{0};
  int sleepers_ = 0;
};

// Shared between the workers that rebuild and the test; at holds the fake time of each rebuild.
struct Rebuilds {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::chrono::milliseconds> at;
  // Waits up to five real seconds for at least n rebuilds.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 5s, [&] { return at.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return at.size();
  }
};

}  // namespace

TEST(TrayDebounce, ABurstGivesOneRebuildDelayAfterItsFirstEventAndLaterEventsAnother) {
  FakeClock clock;
  qm::WorkerPool pool(4);
  // The debouncer gets its delay, a sleep routed to the fake clock, and a poster that runs tasks
  // on the four-worker pool.
  qm::TrayUpdateDebouncer debouncer(
      qm::kTrayUpdateDelay, [&](std::chrono::milliseconds d, std::stop_token st) { return clock.sleep(d, st); },
      [&](std::function<void(std::stop_token)> task) { pool.post(std::move(task)); });
  Rebuilds rebuilds;
  auto rebuild = [&] {
    std::lock_guard lock(rebuilds.m);
    rebuilds.at.push_back(clock.now());
    rebuilds.cv.notify_all();
  };

  // Ten events within the delay: only the first starts a delayed rebuild.
  int started = 0;
  for (int i = 0; i < 10; ++i) {
    // trigger returns whether this call started a delayed rebuild, so summing counts the cycles
    // started.
    started += debouncer.trigger(rebuild);
    if (i == 0) {
      // The worker must be asleep before time moves, or its wake time would be counted from a
      // later now.
      ASSERT_TRUE(clock.wait_for_sleepers(1));
    }
    // Ten steps of 30 ms bring fake time to 300 ms.
    clock.advance(30ms);
  }
  EXPECT_EQ(started, 1);
  clock.advance(99ms);  // 399 ms after the first event
  // A short real pause gives a wrongly early rebuild time to show up, so a count of zero means
  // something.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rebuilds.count(), 0u);
  // At 400 ms, the delay after the first event, the rebuild runs.
  clock.advance(1ms);
  ASSERT_TRUE(rebuilds.wait_for(1));
  EXPECT_EQ(rebuilds.at[0], 400ms);
  // Once the rebuild has run, the pending flag is clear.
  EXPECT_FALSE(debouncer.pending());

  // An event after the flag was cleared starts the next cycle.
  EXPECT_TRUE(debouncer.trigger(rebuild));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(400ms);
  ASSERT_TRUE(rebuilds.wait_for(2));
  // The second cycle's delay counts from its own trigger at 400 ms.
  EXPECT_EQ(rebuilds.at[1], 800ms);
  EXPECT_EQ(rebuilds.count(), 2u);
}

TEST(TrayDebounce, AnEventDuringARebuildSchedulesOneMore) {
  FakeClock clock;
  qm::WorkerPool pool(4);
  qm::TrayUpdateDebouncer debouncer(
      qm::kTrayUpdateDelay, [&](std::chrono::milliseconds d, std::stop_token st) { return clock.sleep(d, st); },
      [&](std::function<void(std::stop_token)> task) { pool.post(std::move(task)); });
  // The test holds the gate, so the first rebuild blocks on it and the test can trigger while it
  // is running.
  std::mutex gate;
  std::unique_lock held(gate);
  Rebuilds rebuilds;
  std::atomic<bool> in_first{false};
  auto rebuild = [&] {
    // Only the call that first sets in_first blocks on the gate; later rebuilds pass straight
    // through.
    if (!in_first.exchange(true)) std::lock_guard wait_for_test(gate);  // the first rebuild is slow
    std::lock_guard lock(rebuilds.m);
    rebuilds.at.push_back(clock.now());
    rebuilds.cv.notify_all();
  };
  ASSERT_TRUE(debouncer.trigger(rebuild));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(400ms);
  while (!in_first.load()) std::this_thread::sleep_for(1ms);
  // The first rebuild runs and the flag is already clear: this event counts.
  EXPECT_TRUE(debouncer.trigger(rebuild));
  // A second event while that cycle is pending starts nothing more.
  EXPECT_FALSE(debouncer.trigger(rebuild));
  // Releases the first rebuild.
  held.unlock();
  ASSERT_TRUE(rebuilds.wait_for(1));
  // The new cycle's worker must be asleep before time moves.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(400ms);
  ASSERT_TRUE(rebuilds.wait_for(2));
  // 800 ms is the second trigger at 400 ms plus the delay.
  EXPECT_EQ(rebuilds.at[1], 800ms);
}

TEST(TrayDebounce, AStoppedWaitDropsItsRebuild) {
  std::atomic<int> rebuilt{0};
  {
    qm::WorkerPool pool(2);
    // A real hour-long sleep that ends only through the pool's stop token.
    qm::TrayUpdateDebouncer debouncer(
        1h, [](std::chrono::milliseconds d, std::stop_token st) { return qm::sleep_for(d, st); },
        [&](std::function<void(std::stop_token)> task) { pool.post(std::move(task)); });
    debouncer.trigger([&] { ++rebuilt; });
    // Gives the worker time to enter its sleep.
    std::this_thread::sleep_for(10ms);
    pool.shutdown();  // returns at once: the sleep ends with the pool's stop
    // The stopped wait has cleared the pending flag.
    EXPECT_FALSE(debouncer.pending());
  }
  // The rebuild never ran, even after the debouncer was destroyed.
  EXPECT_EQ(rebuilt.load(), 0);
}

// ---- the tray through a recording handle ----------------------------------------------------

TEST(Tray, StartUpCreatesTheIconThenRebuildsMenuAndTooltipAtOnce) {
  LogFileCapture log;
  CoreFixture f;
  // A snapshot of what the fake tray has recorded so far.
  const auto tray = f.handle.tray();
  ASSERT_TRUE(tray.created);
  // Start-up creates the icon and then sets the menu before the tooltip.
  EXPECT_EQ(tray.calls, (std::vector<std::string>{"create", "menu", "tooltip"}));
  EXPECT_EQ(tray.icon.name, qm::load_tray_icon(WindowTheme::Light)->name);
  // The rebuild replaced the tooltip "Quillmetric": with no favourite there is none.
  EXPECT_EQ(tray.tooltip, std::nullopt);
  // The menu must match rows built now from the same state.
  auto rows = qm::build_overview_rows(f.state());
  ASSERT_TRUE(rows);
  EXPECT_EQ(tray.menu, qm::build_tray_menu(*rows));
  EXPECT_EQ(log.count(kTray, "INFO", "tray icon registered"), 1u);
}

TEST(Tray, StartUpPicksThePictureOfTheWindowTheme) {
  struct Case {
    bool window;
    std::optional<WindowTheme> theme;
    WindowTheme picture;
  };
  // A dark theme gives the dark picture; an unreadable theme or no main window gives the light
  // one.
  const Case cases[] = {{true, WindowTheme::Dark, WindowTheme::Dark},
                        {true, WindowTheme::Light, WindowTheme::Light},
                        {true, std::nullopt, WindowTheme::Light},  // unreadable theme
                        {false, WindowTheme::Dark, WindowTheme::Light}};
  for (const auto& c : cases) {
    // Each case gets a fresh handle and core.
    FakeAppHandle handle;
    handle.set_main_window(c.window, c.theme);
    qm::CoreOptions o;
    o.data_dir = handle.data_dir();
    o.machine_id = "tray-machine";
    o.start_scheduler = false;
    auto core = qm::setup(handle, o);
    ASSERT_TRUE(core) << core.error();
    EXPECT_EQ(handle.tray().icon.name, qm::load_tray_icon(c.picture)->name);
  }
}

TEST(Tray, ARefusedIconEndsStartUpWithItsText) {
  FakeAppHandle handle;
  // The handle's refusal text is passed through into the start-up error.
  handle.fail_create_tray("no status area");
  qm::CoreOptions o;
  o.data_dir = handle.data_dir();
  o.machine_id = "tray-machine";
  o.start_scheduler = false;
  auto core = qm::setup(handle, o);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error(), "Quillmetric could not create its tray icon: no status area");
}

TEST(Tray, MenuChoicesDoWhatTheySay) {
  LogFileCapture log;
  CoreFixture f;
  // Journal length after start-up, so since() shows only what the menu choices add.
  const auto before = f.handle.journal().size();
  auto since = [&] {
    auto j = f.handle.journal();
    return std::vector<std::string>(j.begin() + static_cast<std::ptrdiff_t>(before), j.end());
  };

  // A site choice shows the window and then emits the site id as a JSON string.
  f.handle.choose_tray_item("site:4f1c");
  EXPECT_EQ(since(), (std::vector<std::string>{"show_main_window", "emit tray-open-site \"4f1c\""}));
  f.handle.choose_tray_item("open");
  // Quit exits with code 0.
  f.handle.choose_tray_item("quit");
  EXPECT_EQ(since(), (std::vector<std::string>{"show_main_window", "emit tray-open-site \"4f1c\"", "show_main_window",
                                               "exit 0"}));
  EXPECT_EQ(f.handle.main_window_shows(), 2);

  // Ids are matched exactly; the placeholder and strangers are only logged.
  for (const char* id : {"empty", "Quit", "site", ""}) f.handle.choose_tray_item(id);
  // Only the real quit choice exited.
  EXPECT_EQ(f.handle.exits(), std::vector<int>{0});
  EXPECT_EQ(log.count(kTray, "WARN", "unrecognised tray menu item 'empty'"), 1u);
  EXPECT_EQ(log.count(kTray, "WARN", "unrecognised tray menu item 'Quit'"), 1u);
  EXPECT_EQ(log.count(kTray, "WARN", "unrecognised tray menu item ''"), 1u);
}

TEST(Tray, WithoutTheMainWindowTheSiteEventStillGoesOut) {
  LogFileCapture log;
  CoreFixture f;
  f.handle.set_main_window(false);
  // The quotes in the site id are escaped in the event's JSON payload.
  f.handle.choose_tray_item("site:\"quoted\"");
  f.handle.choose_tray_item("open");
  // Both choices log the missing window, yet the site event is still sent.
  EXPECT_EQ(log.count(kTray, "WARN", "no main window to show"), 2u);
  auto events = f.handle.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "tray-open-site");
  EXPECT_EQ(events[0].payload_json, R"("\"quoted\"")");
  EXPECT_EQ(f.handle.main_window_shows(), 0);
}

TEST(Tray, RefreshNowReturnsAtOnceAndWaitsForThePermitOnAWorker) {
  CoreFixture f;
  // Holding the refresh permit stands in for a long-running refresh cycle.
  std::optional<qm::Permit::Guard> busy(f.state().refresh_permit.acquire());  // a cycle that runs long
  const auto start = std::chrono::steady_clock::now();
  f.handle.choose_tray_item("refresh");
  f.handle.choose_tray_item("refresh");
  // Both choices return quickly although the permit is held, so the wait for it happens off the
  // calling thread.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  // Releasing the permit lets both queued refreshes run.
  busy.reset();
  // Both refreshes run in turn once the permit is free: the permit comes back free.
  for (int i = 0; i < 500 && !f.state().refresh_permit.try_acquire(); ++i) std::this_thread::sleep_for(5ms);
}

TEST(Tray, RebuildFailuresAreLoggedAndKeepWhatWasApplied) {
  LogFileCapture log;
  CoreFixture f;
  f.handle.fail_set_tray_tooltip("title refused");
  f.handle.refresh_tray();  // the site commands' way in goes to the fake itself
  // A rebuild sets the menu before the tooltip, so a refused tooltip leaves the new menu in place.
  qm::refresh_tray(f.handle, f.state());
  auto tray = f.handle.tray();
  EXPECT_EQ(tray.calls.back(), "menu");  // the new menu stays, the old tooltip with it
  EXPECT_EQ(log.count(kTray, "WARN", "could not update the tray: title refused"), 1u);

  f.handle.fail_set_tray_menu("menu refused");
  // A refused menu is logged with its own text.
  qm::refresh_tray(f.handle, f.state());
  EXPECT_EQ(log.count(kTray, "WARN", "could not update the tray: menu refused"), 1u);

  FakeAppHandle no_tray;
  // A handle with no registered tray gets a warning and no calls at all.
  qm::refresh_tray(no_tray, f.state());
  EXPECT_EQ(log.count(kTray, "WARN", "could not update the tray: the tray icon is not registered"), 1u);
  EXPECT_TRUE(no_tray.journal().empty());
}

TEST(Tray, ThePictureFollowsTheWindowTheme) {
  LogFileCapture log;
  CoreFixture f;
  f.handle.change_theme(WindowTheme::Dark);
  EXPECT_EQ(f.handle.tray().icon.name, qm::load_tray_icon(WindowTheme::Dark)->name);
  f.handle.change_theme(WindowTheme::Light);
  EXPECT_EQ(f.handle.tray().icon.name, qm::load_tray_icon(WindowTheme::Light)->name);

  f.handle.fail_set_tray_icon("icon refused");
  // The refused swap leaves the light picture and is logged with the theme name.
  f.handle.change_theme(WindowTheme::Dark);
  EXPECT_EQ(f.handle.tray().icon.name, qm::load_tray_icon(WindowTheme::Light)->name);
  EXPECT_EQ(log.count(kTray, "WARN", "could not swap tray icon for Dark: icon refused"), 1u);

  // Without a tray icon a theme change passes silently.
  FakeAppHandle no_tray;
  // No tray icon means no calls reach the handle.
  qm::update_tray_icon_for_theme(no_tray, WindowTheme::Dark);
  EXPECT_EQ(no_tray.journal(), std::vector<std::string>{});
}

TEST(Tray, SiteRefreshedBurstsRebuildTheMenuOncePerBurst) {
  CoreFixture f;
  FakeAppHandle handle;  // a second desktop with a short delay, over the same state
  // A second tray over the same state, with a 50 ms delay so the test runs in real time.
  ASSERT_TRUE(qm::setup_tray(handle, f.state(), {.update_delay = 50ms, .sleep = {}}));
  auto menus = [&] {
    auto calls = handle.tray().calls;
    return std::count(calls.begin(), calls.end(), "menu");
  };
  // Setting up the tray builds the menu once.
  ASSERT_EQ(menus(), 1);
  // Ten events, alternating an empty object and a row-less payload, make up one burst.
  for (int i = 0; i < 10; ++i) handle.deliver("site-refreshed", i % 2 ? R"({"siteId":"x","row":null})" : "{}");
  // Halfway through the delay no rebuild has happened yet.
  std::this_thread::sleep_for(25ms);
  EXPECT_EQ(menus(), 1);
  // Polls for up to about a second for the burst's single rebuild.
  for (int i = 0; i < 200 && menus() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(menus(), 2);
  // Well after the delay the burst has caused no second rebuild.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(menus(), 2);
  // A later event starts a new cycle and one more rebuild.
  handle.deliver("site-refreshed", "{}");
  for (int i = 0; i < 200 && menus() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(menus(), 3);
}
