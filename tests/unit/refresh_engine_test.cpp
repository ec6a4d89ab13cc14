// The refresh engine against in-process fake services with set latencies and failures.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "cache/secrets.hpp"
#include "cache/store.hpp"
#include "core_fixture.hpp"
#include "fake_provider.hpp"
#include "monitoring/refresh.hpp"

using namespace std::chrono_literals;
using qm::Provider;
using qm::test::FakeProviders;

namespace {

// Each test gets a fresh store and app handle from CoreFixture, and FakeProviders stands in for
// the service implementations, recording start order, fetches and concurrency peaks.
class RefreshEngine : public ::testing::Test {
 protected:
  qm::test::CoreFixture core;
  FakeProviders fakes;

  qm::AppState& state() { return core.state(); }

  std::string credential(Provider p) { return core.seed_credential(p, {{"sitekey", "k"}}); }

  // Adds a site named `name` straight into the store; sites list by name.
  std::string site(Provider p, const std::string& name, const std::string& cred) {
    // Throws instead of asserting because gtest's ASSERT macros only work in functions returning
    // void; names_ maps the new id back to `name` for readable checks.
    auto cache = qm::lock_cache(state());
    auto s = (*cache)->insert_site({p, name, name, name + ".example", cred, false});
    if (!s) throw std::runtime_error("cannot add a site");
    names_[s->id] = name;
    return s->id;
  }

  void set_concurrency(std::uint64_t n) {
    auto cache = qm::lock_cache(state());
    auto settings = (*cache)->load_settings();
    settings->refreshConcurrency = n;
    ASSERT_TRUE((*cache)->save_settings(*settings));
  }

  std::vector<std::string> names(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(names_[id]);
    return out;
  }

  // The site ids of the "site-refreshed" events, and each event's payload by site.
  std::map<std::string, nlohmann::json> events() {
    std::map<std::string, nlohmann::json> out;
    for (const auto& e : core.handle.events()) {
      EXPECT_EQ(e.event, "site-refreshed");
      auto payload = nlohmann::json::parse(e.payload_json);
      EXPECT_FALSE(out.contains(payload["siteId"])) << "two events for one site";
      out[payload["siteId"]] = payload;
    }
    return out;
  }

  std::map<std::string, std::string> names_;
};

}  // namespace

// Jobs are grouped by provider in order of first appearance and taken one from each group per
// round, keeping each group's own order: A1 A2 A3 B1 C1 C2 yields A1 B1 C1 A2 C2 A3, and once a
// group runs dry the others continue, so B1 A1 B2 B3 stays as it is.
TEST(RefreshOrder, InterleavesServicesRoundRobinInFirstSeenOrder) {
  auto job = [](Provider p, const std::string& id) {
    qm::Site s;
    s.id = id;
    s.provider = p;
    return qm::RefreshJob(s, {{"k", "v"}});
  };
  struct Case {
    std::vector<std::pair<Provider, std::string>> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{{Provider::Clicky, "A1"}, {Provider::Clicky, "A2"}, {Provider::Clicky, "A3"}, {Provider::Umami, "B1"},
        {Provider::Matomo, "C1"}, {Provider::Matomo, "C2"}},
       {"A1", "B1", "C1", "A2", "C2", "A3"}},
      {{{Provider::Umami, "B1"}, {Provider::Clicky, "A1"}, {Provider::Umami, "B2"}, {Provider::Umami, "B3"}},
       {"B1", "A1", "B2", "B3"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<qm::RefreshJob> jobs;
    for (const auto& [p, id] : c.in) jobs.push_back(job(p, id));
    std::vector<std::string> got;
    for (const auto& j : qm::interleave_by_provider(std::move(jobs))) got.push_back(j.site.id);
    EXPECT_EQ(got, c.out);
  }
}

// The main thread takes the only permit with its own ticket, then issues tickets 0 to 3; waiters
// start in reverse, and each releases after recording itself, so the permit passes strictly in
// ticket order.
TEST(RefreshOrder, ServicePermitsGoToWaitersInArrivalOrder) {
  qm::FifoSemaphore sem(1);
  sem.acquire(sem.arrive());
  std::mutex m;
  std::vector<int> served;
  std::vector<std::uint64_t> tickets;
  for (int i = 0; i < 4; ++i) tickets.push_back(sem.arrive());
  {
    // Started last-first, so that arrival order and thread start order disagree.
    std::vector<std::jthread> waiters;
    for (int i = 3; i >= 0; --i) {
      waiters.emplace_back([&, i] {
        sem.acquire(tickets[i]);
        {
          std::lock_guard lock(m);
          served.push_back(i);
        }
        sem.release();
      });
    }
    // Gives every waiter time to block in acquire before the permit frees, so start order would
    // show up if it decided the order.
    std::this_thread::sleep_for(50ms);
    sem.release();
  }
  // The jthreads are joined at the end of the block above, so served is complete here.
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
}

// With a concurrency of one, sites start one at a time in round-robin order, and each runs its
// three ranges in turn at Overview detail, giving 6 × 3 = 18 fetches.
TEST_F(RefreshEngine, StartsSitesInRoundRobinOrderAcrossServices) {
  fakes.add(Provider::Clicky, 4);
  fakes.add(Provider::Umami, 2);
  const auto a = credential(Provider::Clicky), b = credential(Provider::Umami);
  for (const char* n : {"a1", "a2", "a3", "a4", "a5"}) site(Provider::Clicky, n, a);
  site(Provider::Umami, "b1", b);
  set_concurrency(1);

  auto summary = qm::refresh_all_using(core.handle, state(), fakes.lookup());
  ASSERT_TRUE(summary) << qm::app_error_debug(summary.error());
  EXPECT_EQ(*summary, (qm::RefreshSummary{6, 6, 0}));
  EXPECT_EQ(names(fakes.start_order()), (std::vector<std::string>{"a1", "b1", "a2", "a3", "a4", "a5"}));
  // One site's three ranges, one after another.
  const auto fetches = fakes.fetches();
  ASSERT_EQ(fetches.size(), 18u);
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    // Ranges repeat today, yesterday, 7d for each site, so index i % 3 picks the expected one.
    EXPECT_EQ(fetches[i].range, (std::array<const char*, 3>{"today", "yesterday", "7d"}[i % 3]));
    EXPECT_EQ(fetches[i].detail, qm::SnapshotDetail::Overview);
  }
}

// Each row: the stored concurrency, the services' limits and sites; the peaks that must be
// reached and never exceeded.
TEST_F(RefreshEngine, ReachesTheLimitsAndNeverExceedsThem) {
  struct Row {
    std::uint64_t concurrency;
    std::uint32_t clicky_limit, umami_limit;
    int clicky_sites, umami_sites;
    int clicky_peak, umami_peak, overall_peak;
  };
  const Row rows[] = {
      {16, 4, 2, 10, 10, 4, 2, 6},  // every service at its own limit
      {3, 4, 2, 8, 0, 3, 0, 3},     // the cycle's limit below the service's
      {0, 4, 2, 4, 4, 1, 1, 1},     // a stored 0 runs one job at a time
      {4, 4, 2, 2, 12, 2, 2, 4},    // two places held by waiters for the slower service
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.concurrency);
    // A fresh fixture and fakes per row, so stored sites, settings and peaks do not carry over.
    qm::test::CoreFixture fresh;
    FakeProviders f;
    // The latency keeps jobs overlapping long enough for the peaks to be reached.
    f.add(Provider::Clicky, row.clicky_limit).latency = 40ms;
    f.add(Provider::Umami, row.umami_limit).latency = 40ms;
    const auto a = fresh.seed_credential(Provider::Clicky, {{"k", "v"}});
    const auto b = fresh.seed_credential(Provider::Umami, {{"k", "v"}});
    {
      auto cache = qm::lock_cache(fresh.state());
      for (int i = 0; i < row.clicky_sites; ++i) (*cache)->insert_site({Provider::Clicky, "c" + std::to_string(i), "c" + std::to_string(i), "c.example", a, false});
      for (int i = 0; i < row.umami_sites; ++i) (*cache)->insert_site({Provider::Umami, "u" + std::to_string(i), "u" + std::to_string(i), "u.example", b, false});
      auto settings = (*cache)->load_settings();
      settings->refreshConcurrency = row.concurrency;
      ASSERT_TRUE((*cache)->save_settings(*settings));
    }
    auto summary = qm::refresh_all_using(fresh.handle, fresh.state(), f.lookup());
    ASSERT_TRUE(summary);
    const auto total = static_cast<std::uint64_t>(row.clicky_sites + row.umami_sites);
    EXPECT_EQ(*summary, (qm::RefreshSummary{total, total, 0}));
    EXPECT_EQ(f.peak(Provider::Clicky), row.clicky_peak);
    EXPECT_EQ(f.peak(Provider::Umami), row.umami_peak);
    EXPECT_EQ(f.peak_overall(), row.overall_peak);
    EXPECT_EQ(fresh.handle.events().size(), total);
  }
}

TEST_F(RefreshEngine, OneSiteFailingNeverFailsTheCycle) {
  auto& clicky = fakes.add(Provider::Clicky, 4);
  // Fails every range of all-fail, and every range but yesterday of only-yesterday.
  clicky.fail = [this](const qm::Site& s, const std::string& range) -> std::optional<qm::ProviderError> {
    if (names_[s.id] == "all-fail") return qm::ProviderError::unauthorized();
    if (names_[s.id] == "only-yesterday" && range != "yesterday") return qm::ProviderError::rate_limited();
    return std::nullopt;
  };
  const auto cred = credential(Provider::Clicky);
  // A second credential whose secrets are deleted below, so its site is skipped.
  const auto gone = credential(Provider::Clicky);
  // Fathom gets a credential and a site but no fake, so its lookup fails as not implemented.
  const auto fathom = credential(Provider::Fathom);
  const auto ok = site(Provider::Clicky, "a-ok", cred);
  const auto fail = site(Provider::Clicky, "all-fail", cred);
  const auto partial = site(Provider::Clicky, "only-yesterday", cred);
  const auto skipped = site(Provider::Clicky, "no-credential", gone);
  const auto unbuilt = site(Provider::Fathom, "unbuilt-service", fathom);
  {
    auto cache = qm::lock_cache(state());
    ASSERT_TRUE(qm::delete_credential_secrets(**cache, gone));
  }
  qm::test::LogFileCapture logs;

  auto summary = qm::refresh_all_using(core.handle, state(), fakes.lookup());
  ASSERT_TRUE(summary);
  // Five sites: a-ok and only-yesterday count as refreshed because each stored at least one range,
  // and all-fail, no-credential and unbuilt-service as failed.
  EXPECT_EQ(*summary, (qm::RefreshSummary{5, 2, 3}));

  // One event per site that had a credential; none for the one skipped.
  auto ev = events();
  EXPECT_EQ(ev.size(), 4u);
  EXPECT_FALSE(ev.contains(skipped));
  EXPECT_EQ(ev[ok]["row"]["visitorsToday"], 100);
  // all-fail still gets a row, but with no visitor count and no last fetch since nothing was
  // stored.
  EXPECT_TRUE(ev[fail]["row"]["visitorsToday"].is_null());
  EXPECT_TRUE(ev[fail]["row"]["lastFetched"].is_null());
  EXPECT_EQ(ev[partial]["row"]["visitorsYesterday"], 100);
  EXPECT_FALSE(ev[unbuilt]["row"].is_null());

  std::size_t skip_lines = 0;
  // The skipped site is logged exactly once, with the reason.
  for (const auto& l : logs.lines()) skip_lines += l.find("skipping " + skipped + ": credential unavailable: ") != std::string::npos;
  EXPECT_EQ(skip_lines, 1u) << logs.text();
  // Each of all-fail's three ranges logs its own failure line.
  for (const char* r : {"today", "yesterday", "7d"}) {
    EXPECT_NE(logs.text().find(std::string("refresh of ") + r + " for " + fail + " failed: "), std::string::npos) << r;
  }
  EXPECT_NE(logs.text().find("refresh of " + unbuilt + " failed: fathom does not support 'any request'"),
            std::string::npos)
      << logs.text();

  // The partly refreshed site's last fetch is its one stored snapshot's.
  auto cache = qm::lock_cache(state());
  auto stored = (*cache)->get_snapshot(partial, qm::DateRange::yesterday(), qm::SnapshotDetail::Overview);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*cache)->get_site(partial)->lastFetched, (*stored)->fetchedAt);
  EXPECT_EQ(fakes.fetches().size(), 9u);  // nothing for the skipped site or the unbuilt service
}

TEST_F(RefreshEngine, NoSitesMeansNoWork) {
  fakes.add(Provider::Clicky, 4);
  auto summary = qm::refresh_all_using(core.handle, state(), fakes.lookup());
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (qm::RefreshSummary{0, 0, 0}));
  EXPECT_TRUE(core.handle.events().empty());
  EXPECT_TRUE(fakes.fetches().empty());
}

// With each request taking 400ms, the store lock must be free while fetches wait: taking it and
// listing sites has to finish within 200ms, and all three sites run at once.
TEST_F(RefreshEngine, TheStoreStaysFreeWhileRequestsWait) {
  fakes.add(Provider::Clicky, 4).latency = 400ms;
  const auto cred = credential(Provider::Clicky);
  for (const char* n : {"a", "b", "c"}) site(Provider::Clicky, n, cred);
  auto cycle = std::async(std::launch::async, [&] { return qm::refresh_all_using(core.handle, state(), fakes.lookup()); });
  while (fakes.fetches().empty()) std::this_thread::sleep_for(1ms);
  // Timed from after the first fetch has begun, so the cycle is already mid-request.
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto cache = qm::lock_cache(state());
    ASSERT_TRUE(cache);
    EXPECT_TRUE((*cache)->list_sites());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  ASSERT_TRUE(cycle.get());
  EXPECT_EQ(fakes.peak_overall(), 3);
}

// The refresh permit lets one cycle run at a time: the try form returns an empty optional at once
// while it is held, and the with_permit form waits and then runs.
TEST_F(RefreshEngine, ThePermitSerialisesWholeCycles) {
  fakes.add(Provider::Clicky, 4).latency = 20ms;
  site(Provider::Clicky, "a", credential(Provider::Clicky));
  {
    auto held = state().refresh_permit.acquire();
    // A scheduler tick skips at once while a cycle runs.
    EXPECT_FALSE(qm::try_refresh_all_using(core.handle, state(), fakes.lookup()).has_value());
    auto waiting = std::async(std::launch::async,
                              [&] { return qm::refresh_all_with_permit_using(core.handle, state(), fakes.lookup()); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(fakes.fetches().empty());
    // Moving the guard into an optional and resetting it releases the permit inside this scope,
    // which lets the waiting cycle run.
    std::optional<qm::Permit::Guard> release(std::move(held));
    release.reset();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(*waiting.get(), (qm::RefreshSummary{1, 1, 0}));
  }
  // Free again afterwards: a tick runs its own cycle. (The plain form can be held as a callable,
  // as the scheduler holds it.)
  std::function<std::optional<std::expected<qm::RefreshSummary, qm::AppError>>(qm::AppHandle&, qm::AppState&)>
      plain = qm::try_refresh_all;
  // A compile-time check that try_refresh_all fits the scheduler's std::function signature; the
  // tick below uses the injectable form.
  EXPECT_TRUE(plain);
  auto tick = qm::try_refresh_all_using(core.handle, state(), fakes.lookup());
  ASSERT_TRUE(tick.has_value());
  EXPECT_EQ(**tick, (qm::RefreshSummary{1, 1, 0}));
  // One event from the waited cycle and one from the tick.
  EXPECT_EQ(core.handle.events().size(), 2u);
}

TEST_F(RefreshEngine, ASiteDeletedDuringItsJobIsAnnouncedWithoutARow) {
  auto& clicky = fakes.add(Provider::Clicky, 4);
  const auto cred = credential(Provider::Clicky);
  const auto kept = site(Provider::Clicky, "kept", cred);
  const auto doomed = site(Provider::Clicky, "doomed", cred);
  // The site goes while its last range is on the way; that range then fails.
  clicky.fail = [&](const qm::Site& s, const std::string& range) -> std::optional<qm::ProviderError> {
    // Only the doomed site's 7d fetch deletes the site, locking the store from inside a request,
    // which works only because the cycle does not hold the lock while fetching.
    if (s.id != doomed || range != "7d") return std::nullopt;
    auto cache = qm::lock_cache(state());
    EXPECT_TRUE(cache && (*cache)->delete_site(doomed));
    return qm::ProviderError::rate_limited();
  };
  qm::test::LogFileCapture logs;

  auto summary = qm::refresh_all_using(core.handle, state(), fakes.lookup());
  ASSERT_TRUE(summary) << qm::app_error_debug(summary.error());
  EXPECT_EQ(*summary, (qm::RefreshSummary{2, 2, 0}));  // two of its ranges were stored before it went
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  // The event for a deleted site carries a null row and its id, nothing else.
  EXPECT_EQ(ev[doomed].dump(), nlohmann::json({{"row", nullptr}, {"siteId", doomed}}).dump());
  EXPECT_EQ(ev[kept]["row"]["visitorsToday"], 100);
  // The failed row rebuild is logged once as a warning, and only for the deleted site.
  EXPECT_EQ(logs.count("quillmetric_lib::commands::analytics", "WARN",
                       "could not rebuild the row for " + doomed + ": That site is no longer available. Go back and try again."),
            1u)
      << logs.text();
  EXPECT_EQ(logs.text().find("could not rebuild the row for " + kept), std::string::npos);
}

TEST_F(RefreshEngine, AStoreFailureEndsTheSitesRangesAndKeepsWhatWasStored) {
  fakes.add(Provider::Clicky, 4);
  const auto cred = credential(Provider::Clicky);
  const auto healthy = site(Provider::Clicky, "healthy", cred);
  const auto broken = site(Provider::Clicky, "broken", cred);
  // The store refuses the broken site's last-fetched time: its first snapshot is written, then
  // the timestamp after it fails.
  {
    sqlite3* db = nullptr;
    // A separate connection to the app's database file; the trigger aborts only last_fetched
    // updates for the broken id.
    ASSERT_EQ(sqlite3_open((core.handle.data_dir() / "quillmetric.db").c_str(), &db), SQLITE_OK);
    const std::string trigger = "CREATE TRIGGER refuse_broken BEFORE UPDATE OF last_fetched ON sites WHEN NEW.id = '" +
                                broken + "' BEGIN SELECT RAISE(ABORT, 'the disk refused'); END;";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, trigger.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  qm::test::LogFileCapture logs;

  auto summary = qm::refresh_all_using(core.handle, state(), fakes.lookup());
  ASSERT_TRUE(summary) << qm::app_error_debug(summary.error());
  // Two sites, one refreshed and one failed: a store failure counts against the site, not the
  // cycle.
  EXPECT_EQ(*summary, (qm::RefreshSummary{2, 1, 1}));

  // Only today was asked for the broken site, and today's snapshot stays stored.
  std::vector<std::string> broken_ranges;
  for (const auto& f : fakes.fetches()) {
    if (f.site_id == broken) broken_ranges.push_back(f.range);
  }
  // The failure stops the site's remaining ranges, so yesterday and 7d are never asked for.
  EXPECT_EQ(broken_ranges, std::vector<std::string>{"today"});
  {
    auto cache = qm::lock_cache(state());
    auto today = (*cache)->get_snapshot(broken, qm::DateRange::today(), qm::SnapshotDetail::Overview);
    ASSERT_TRUE(today);
    EXPECT_TRUE(*today);
    auto yesterday = (*cache)->get_snapshot(broken, qm::DateRange::yesterday(), qm::SnapshotDetail::Overview);
    ASSERT_TRUE(yesterday);
    EXPECT_FALSE(*yesterday);
    // The aborted update leaves lastFetched unset even though today's snapshot exists.
    EXPECT_FALSE((*cache)->get_site(broken)->lastFetched);
    EXPECT_TRUE((*cache)->get_site(healthy)->lastFetched);
  }
  std::size_t failures = 0;
  for (const auto& l : logs.lines()) {
    failures += l.find("[WARN] refresh of " + broken + " failed: ") != std::string::npos;
  }
  // One warning for the site, not one per range.
  EXPECT_EQ(failures, 1u) << logs.text();

  // Its row is still rebuilt and announced, with the snapshot that was stored.
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[broken]["row"]["visitorsToday"], 100);
  EXPECT_EQ(ev[healthy]["row"]["visitorsToday"], 100);
}
