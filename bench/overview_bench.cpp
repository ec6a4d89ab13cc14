// fetch_overview's row building for 500 sites with 30 days of snapshots and observations,
// against bare SQLite statements reading the same rows from the same file, and against the
// least-data floor: one prepared statement reading, per site, only what the rows show (the
// site, online, today, yesterday, the fetch times, the 7-day series and one observation near
// now - 24 h) from the summary rows. The sides take turns round by round and each keeps its
// best round. Targets: under 5 ms, at most 3x the bare reads and 1.5x the floor.
//
//   overview_bench [--write-db PATH]   also copies the 500-site store to the file PATH

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "app/state.hpp"
#include "app/uuid.hpp"
#include "cache/secrets.hpp"
#include "fake_app_handle.hpp"
#include "lib.hpp"
#include "monitoring/overview_rows.hpp"

namespace {

using namespace std::chrono;

// Seeds a store through the app's own core, then times three ways of reading what the overview
// needs: build_overview_rows on the app state; bare SQLite statements on a second read-only
// connection, which read the settings, the site list, each site's newest payload per range and its
// observations in a window around now - 24 h; and one statement over the summary rows on a third
// connection. Each round runs the three in turn, each keeps its minimum, and every value read is
// added to sink so the reads have a use. With --write-db the seeded store is then copied out.
constexpr int kSites = 500;
constexpr int kDays = 30;
constexpr int kRounds = 30;

// Only Full detail gets top lists, four of five entries each. The series has n_days points that
// start n_days days before the fetch day and end the day before it: n_days = 7 fetched on day D
// gives D-7 to D-1, with values 0, 3, ..., 18 and 0, 7, ..., 42.
qm::AnalyticsSnapshot make_snapshot(const std::string& site, qm::DateRange range, qm::SnapshotDetail detail,
                                    sys_time<nanoseconds> fetched, int n_days) {
  qm::AnalyticsSnapshot s;
  s.siteId = site;
  s.fetchedAt = qm::format_timestamp(fetched);
  s.dateRange = range;
  s.detail = detail;
  s.metrics = {120, 300, 42.5, 73.25, 3};
  if (detail == qm::SnapshotDetail::Full)
    for (auto* list : {&s.topPages, &s.topSources, &s.topCountries, &s.topBrowsers})
      for (int i = 0; i < 5; ++i) list->push_back({"/item/" + std::to_string(i), static_cast<std::uint64_t>(50 - i), 12.5});
  const sys_days first = floor<std::chrono::days>(fetched) - std::chrono::days{n_days};
  for (int d = 0; d < n_days; ++d)
    s.visitorsTimeseries.push_back({qm::format_ymd(year_month_day{first + std::chrono::days{d}}), static_cast<std::uint64_t>(d * 3),
                                    static_cast<std::uint64_t>(d * 7)});
  return s;
}

// Elapsed time on the monotonic clock, in milliseconds as a double, so sub-millisecond rounds
// still compare.
double ms_since(steady_clock::time_point t0) { return duration<double, std::milli>(steady_clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const char* write_db = nullptr;
  // Only --write-db followed by a path is accepted; any other argument, or --write-db as the last
  // one, prints the usage and exits with 2.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--write-db" && i + 1 < argc) {
      write_db = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--write-db PATH]\n", argv[0]);
      return 2;
    }
  }
  spdlog::set_level(spdlog::level::err);
  qm::test::FakeAppHandle handle;
  qm::CoreOptions options;
  options.data_dir = handle.data_dir();
  options.machine_id = "overview-bench";
  options.start_scheduler = false;
  auto core = qm::setup(handle, options);
  if (!core) return 1;
  qm::AppState& state = (*core)->state();
  // One instant for the whole run: seeding, the bare window and the floor's bound all count from
  // it, so the timed reads find the seeded observations.
  const auto now = time_point_cast<nanoseconds>(system_clock::now());

  // Every site: each fixed range at both detail levels, a full set of custom ranges over the
  // last 30 days, and an observation every 30 minutes over the last 30 days.
  {
    // The cache lock is held through the whole seeding, and all sites go in one transaction. Any
    // failed insert returns its error from the lambda, and the program then exits with 1.
    auto cache = qm::lock_cache(state);
    // Every site shares this one credential reference; the result of inserting it is not checked.
    const std::string ref = qm::new_uuid_v4();
    (void)(*cache)->insert_credential(ref, qm::Provider::Clicky, "bench");
    auto seeded = (*cache)->transaction([&]() -> std::expected<void, qm::AppError> {
      for (int i = 0; i < kSites; ++i) {
        auto site = (*cache)->insert_site({qm::Provider::Clicky, std::to_string(i), "Site " + std::to_string(i),
                                           "site.example", ref, i % 7 == 0});
        if (!site) return std::unexpected(site.error());
        // k gives the eight fixed snapshots distinct fetch times, 1 to 8 minutes ago in order:
        // today Overview 1, today Full 2, yesterday 3 and 4, last7 5 and 6, last30 7 and 8.
        int k = 0;
        for (auto [r, n] : {std::pair{qm::DateRange::today(), 1}, {qm::DateRange::yesterday(), 1},
                            {qm::DateRange::last7(), 7}, {qm::DateRange::last30(), 30}})
          for (auto d : {qm::SnapshotDetail::Overview, qm::SnapshotDetail::Full})
            if (auto p = (*cache)->put_snapshot(make_snapshot(site->id, r, d, now - minutes(++k), n)); !p) return p;
        // Custom range c ends c days ago and starts (c * 7) % 30 days before its end, fetched c
        // hours ago. For example c = 5 gives today-10 to today-5 and c = 0 gives today alone.
        for (int c = 0; c < static_cast<int>(qm::kCustomSnapshotsKept); ++c) {
          const sys_days end = floor<std::chrono::days>(now) - std::chrono::days{c};
          const year_month_day from{end - std::chrono::days{(c * 7) % kDays}}, to{end};
          if (auto p = (*cache)->put_snapshot(make_snapshot(site->id, qm::DateRange::custom(from, to),
                                                            qm::SnapshotDetail::Full, now - hours(c), 3));
              !p)
            return p;
        }
        // One observation every 30 minutes over 30 days is 1440 per site and 720,000 in all. Each
        // site is shifted back by i seconds, so no two sites share timestamps.
        for (int m = 0; m < kDays * 24 * 60; m += 30) {
          if (auto o = (*cache)->record_observation(site->id, qm::format_timestamp(now - minutes(m) - seconds(i)),
                                                    static_cast<std::uint64_t>(m % 97));
              !o)
            return o;
        }
      }
      return {};
    });
    if (!seeded) {
      std::fprintf(stderr, "seeding failed: %s\n", qm::app_error_debug(seeded.error()).c_str());
      return 1;
    }
  }

  // The bare side: the same rows from a second connection, statements prepared once, columns
  // read as text.
  sqlite3* db = nullptr;
  // The store's own file, opened read-only, so the bare side reads exactly the seeded rows; the
  // result of the open is not checked.
  sqlite3_open_v2((handle.data_dir() / "quillmetric.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *settings = nullptr, *list = nullptr, *latest = nullptr, *obs = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = 'app_settings'", -1, &settings, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT id, provider, provider_site_id, name, domain, credential_ref, is_favorite, last_fetched "
                     "FROM sites ORDER BY is_favorite DESC, name COLLATE NOCASE ASC",
                     -1, &list, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT payload FROM snapshots WHERE site_id = ?1 AND date_range = ?2 ORDER BY fetched_at DESC "
                     "LIMIT 1",
                     -1, &latest, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT observed_at, visitors_today FROM notification_observations WHERE site_id = ?1 AND "
                     "observed_at >= ?2 AND observed_at <= ?3 ORDER BY observed_at ASC",
                     -1, &obs, nullptr);
  // settings is left out of this check; bare() steps it only when it was prepared.
  if (!list || !latest || !obs) {
    std::fprintf(stderr, "cannot prepare the bare statements: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  // The floor: what the rows need and nothing more, in one statement, on a connection with the
  // same page cache as the store's.
  sqlite3* floor_db = nullptr;
  sqlite3_open_v2((handle.data_dir() / "quillmetric.db").c_str(), &floor_db, SQLITE_OPEN_READONLY, nullptr);
  // A negative cache_size is in KiB, so this is a 16 MiB page cache.
  sqlite3_exec(floor_db, "PRAGMA cache_size = -16384", nullptr, nullptr, nullptr);
  sqlite3_stmt* least = nullptr;
  // The statement returns 17 columns: the settings value, eight site columns, seven summary
  // columns and one observation. The LEFT JOIN keeps a site that has no summary row, with nulls in
  // those seven columns.
  sqlite3_prepare_v2(floor_db,
                     "SELECT (SELECT value FROM settings WHERE key = 'app_settings'), s.id, s.provider, "
                     "s.provider_site_id, s.name, s.domain, s.credential_ref, s.is_favorite, s.last_fetched, "
                     "m.today_online, m.today_visitors, m.yesterday_visitors, m.today_fetched_at, "
                     "m.yesterday_fetched_at, m.week_fetched_at, m.week_series, (SELECT visitors_today FROM "
                     "notification_observations AS o WHERE o.site_id = s.id AND o.observed_at >= ?1 LIMIT 1) "
                     "FROM sites AS s LEFT JOIN site_summaries AS m ON m.site_id = s.id "
                     "ORDER BY s.is_favorite DESC, s.name COLLATE NOCASE ASC",
                     -1, &least, nullptr);
  if (!least) {
    std::fprintf(stderr, "cannot prepare the floor statement: %s\n", sqlite3_errmsg(floor_db));
    return 1;
  }
  std::size_t sink = 0;
  // A null column becomes an empty string. Copying into std::string makes every byte actually be
  // read.
  auto text = [&](sqlite3_stmt* s, int c) {
    const unsigned char* t = sqlite3_column_text(s, c);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  // Per round this runs 2 list-level statements plus four per site, which is 2000 lookups for 500
  // sites. The ids are collected first because list must be reset before the per-site statements
  // run.
  auto bare = [&] {
    if (settings && sqlite3_step(settings) == SQLITE_ROW) sink += text(settings, 0).size();
    if (settings) sqlite3_reset(settings);
    std::vector<std::string> ids;
    while (sqlite3_step(list) == SQLITE_ROW) {
      for (int c = 0; c < 8; ++c) sink += text(list, c).size();
      ids.push_back(text(list, 0));
    }
    sqlite3_reset(list);
    // The window is now - 24 h plus or minus 45 minutes. With 30-minute steps and shifts of at
    // most 499 s, it holds the observations 23.5 h, 24 h and 24.5 h old, which is three per site.
    const std::string lower = qm::format_timestamp(now - hours(24) - seconds(2700));
    const std::string upper = qm::format_timestamp(now - hours(24) + seconds(2700));
    for (const auto& id : ids) {
      for (const char* r : {"today", "yesterday", "7d"}) {
        // SQLITE_STATIC is enough because id, the range literals and lower and upper all outlive
        // each step and reset.
        sqlite3_bind_text(latest, 1, id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(latest, 2, r, -1, SQLITE_STATIC);
        if (sqlite3_step(latest) == SQLITE_ROW) sink += text(latest, 0).size();
        sqlite3_reset(latest);
      }
      sqlite3_bind_text(obs, 1, id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(obs, 2, lower.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(obs, 3, upper.c_str(), -1, SQLITE_STATIC);
      while (sqlite3_step(obs) == SQLITE_ROW) sink += text(obs, 0).size() + static_cast<std::size_t>(sqlite3_column_int64(obs, 1));
      sqlite3_reset(obs);
    }
  };

  auto least_data = [&] {
    const std::string near = qm::format_timestamp(now - hours(24));
    sqlite3_bind_text(least, 1, near.c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(least) == SQLITE_ROW) {
      for (int c = 0; c < 17; ++c) {
        // Integers are summed by value, blobs are copied by length, and text, reals and nulls go
        // through text(), where null adds 0.
        const int type = sqlite3_column_type(least, c);
        if (type == SQLITE_INTEGER) {
          sink += static_cast<std::size_t>(sqlite3_column_int64(least, c));
        } else if (type == SQLITE_BLOB) {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(least, c));
          sink += std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(least, c))).size();
        } else {
          sink += text(least, c).size();
        }
      }
    }
    sqlite3_reset(least);
  };

  // 1e18 stands for no round yet, so the first round's time always becomes the minimum.
  double ours = 1e18, theirs = 1e18, floor_ms = 1e18;
  std::size_t rows = 0, trends = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = steady_clock::now();
    // Only the build itself is timed; its error check and the trend count come after t0's interval
    // ends.
    auto built = qm::build_overview_rows(state);
    ours = std::min(ours, ms_since(t0));
    if (!built) {
      std::fprintf(stderr, "fetch_overview failed: %s\n", qm::app_error_debug(built.error()).c_str());
      return 1;
    }
    rows = built->size();
    // The rows whose trend has the same-time-yesterday basis are counted and printed beside the
    // row count.
    trends = static_cast<std::size_t>(std::count_if(built->begin(), built->end(), [](const auto& row) {
      return row.trend && row.trend->basis == qm::TrendBasis::SameTimeYesterday;
    }));
    t0 = steady_clock::now();
    bare();
    theirs = std::min(theirs, ms_since(t0));
    t0 = steady_clock::now();
    least_data();
    floor_ms = std::min(floor_ms, ms_since(t0));
  }
  // sqlite3_finalize accepts a null statement, so settings needs no check here.
  for (auto* s : {settings, list, latest, obs}) sqlite3_finalize(s);
  sqlite3_close(db);
  sqlite3_finalize(least);
  sqlite3_close(floor_db);

  if (write_db) {
    // A copy of the whole store, page by page, in place of whatever the file held.
    sqlite3* src = nullptr;
    sqlite3* dst = nullptr;
    sqlite3_open_v2((handle.data_dir() / "quillmetric.db").c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
    // If this open fails, rc keeps its error and the message is reported from dst. dst is closed
    // on every path.
    int rc = sqlite3_open_v2(write_db, &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_backup* copy = sqlite3_backup_init(dst, "main", src, "main");
      if (copy) {
        // A page count of -1 copies every page in one step. sqlite3_backup_finish then returns the
        // step's outcome.
        sqlite3_backup_step(copy, -1);
        rc = sqlite3_backup_finish(copy);
      } else {
        rc = sqlite3_errcode(dst);
      }
    }
    if (rc != SQLITE_OK) {
      std::fprintf(stderr, "cannot write the store to %s: %s\n", write_db, sqlite3_errmsg(dst));
      sqlite3_close(src);
      sqlite3_close(dst);
      return 1;
    }
    sqlite3_close(src);
    sqlite3_close(dst);
    std::printf("wrote the %d-site store to %s\n", kSites, write_db);
  }

#ifdef __OPTIMIZE__
  // GCC and Clang define __OPTIMIZE__ only when optimising, so the label tells which kind of build
  // produced the figures.
  const char* build = "optimised";
#else
  const char* build = "unoptimised (configure with -DCMAKE_BUILD_TYPE=Release for real figures)";
#endif
  // Each ratio is the build's best round over the other side's best round. OK or OVER compares it
  // with the target printed beside it.
  const double ratio = ours / theirs;
  std::printf("fetch_overview, %s build: %zu rows (%zu with a same-time-yesterday trend), %d days of snapshots and "
              "observations; best of %d alternating rounds (checksum %zu)\n",
              build, rows, trends, kDays, kRounds, sink);
  std::printf("  build_overview_rows:               %8.3f ms (target < 5 ms) %s\n", ours, ours < 5.0 ? "OK" : "OVER");
  std::printf("  bare SQLite SELECT of the same rows: %6.3f ms\n", theirs);
  std::printf("  ratio: %.2fx (target <= 3x) %s\n", ratio, ratio <= 3.0 ? "OK" : "OVER");
  const double to_floor = ours / floor_ms;
  std::printf("  least-data floor (one statement over the summary rows): %6.3f ms\n", floor_ms);
  std::printf("  ratio to the floor: %.2fx (target <= 1.5x) %s\n", to_floor, to_floor <= 1.5 ? "OK" : "OVER");
  return 0;
}
