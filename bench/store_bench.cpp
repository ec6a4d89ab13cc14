// Reads the overview's store data (all sites and each site's latest snapshots) through the
// Cache and through bare SQLite statements on the same file, and prints the ratio. The two
// sides alternate round by round and each keeps its best round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "cache/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Five hundred sites are seeded. Every round lists them all and reads two ranges per site, so each
// side does 1 list query plus 1000 latest-snapshot lookups per round.
constexpr int kSites = 500;
constexpr int kDays = 30;
constexpr int kRounds = 25;
const qm::DateRange kReadRanges[] = {qm::DateRange::today(), qm::DateRange::last7()};

// Days a range's daily series covers.
int days_of(const qm::DateRange& r) {
  switch (r.tag) {
    case qm::DateRange::Tag::Today:
    case qm::DateRange::Tag::Yesterday: return 1;
    case qm::DateRange::Tag::Last7Days: return 7;
    case qm::DateRange::Tag::Last30Days: return 30;
    // Both ends count. For example, a range that ends six days after it starts gives 6 + 1 = 7
    // days.
    case qm::DateRange::Tag::Custom: return static_cast<int>((sys_days{r.end} - sys_days{r.start}).count()) + 1;
  }
  // This is reached only if the tag holds a value outside the listed cases.
  return 1;
}

qm::AnalyticsSnapshot make_snapshot(const std::string& site, qm::DateRange range, qm::SnapshotDetail detail,
                                    int seed) {
  qm::AnalyticsSnapshot s;
  s.siteId = site;
  // Each seed adds one minute to a fixed start time, so later puts for the same site and range
  // carry newer fetch times.
  s.fetchedAt = qm::format_timestamp(sys_time<nanoseconds>(sys_days{year{2026} / December / 1}) + minutes(seed));
  s.dateRange = range;
  s.detail = detail;
  s.metrics = {static_cast<std::uint64_t>(100 + seed), static_cast<std::uint64_t>(250 + seed), 42.5, 73.25, 3};
  // Only Full snapshots get the four ranked lists, with five items each, which makes their
  // payloads larger than Overview ones.
  if (detail == qm::SnapshotDetail::Full)
    for (auto* list : {&s.topPages, &s.topSources, &s.topCountries, &s.topBrowsers})
      for (int i = 0; i < 5; ++i)
        list->push_back({"/item/" + std::to_string(i), static_cast<std::uint64_t>(50 - i), 12.5});
  const int n = days_of(range);
  // The series ends on the day before the fixed start day. With n = 7, it covers that day and the
  // six days before it.
  const sys_days first = sys_days{year{2026} / December / 1} - days{n};
  for (int d = 0; d < n; ++d)
    s.visitorsTimeseries.push_back(
        {qm::format_ymd(year_month_day{first + days{d}}), static_cast<std::uint64_t>(d * 3), static_cast<std::uint64_t>(d * 7)});
  return s;
}

// Times the two sides in turn, round by round, and keeps each side's best round, so that a
// busy spell on the machine cannot fall on one side only.
template <typename A, typename B>
std::pair<double, double> best_alternating_ms(A&& a, B&& b) {
  // The huge starting value makes sure the first round's time always replaces it.
  double best_a = 1e18, best_b = 1e18;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = steady_clock::now();
    a();
    best_a = std::min(best_a, duration<double, std::milli>(steady_clock::now() - t0).count());
    t0 = steady_clock::now();
    b();
    best_b = std::min(best_b, duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  return {best_a, best_b};
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  std::string tmpl = (fs::temp_directory_path() / "qm-store-bench-XXXXXX").string();
  // mkdtemp writes the unique name into tmpl's own buffer, which is why the template is a
  // modifiable string.
  const fs::path dir = ::mkdtemp(tmpl.data());

  auto cache = qm::open_cache(dir);
  if (!cache) {
    std::fprintf(stderr, "cannot open the store\n");
    return 1;
  }
  // 500 sites, each with every fixed range at both detail levels and a full set of custom
  // ranges spread over the last 30 days; every snapshot carries the daily figures of its range.
  std::vector<std::string> ids;
  (void)cache->transaction([&]() -> std::expected<void, qm::AppError> {
    for (int i = 0; i < kSites; ++i) {
      auto site = cache->insert_site({qm::Provider::Clicky, std::to_string(i), "Site " + std::to_string(i),
                                      "site" + std::to_string(i) + ".example", "cred", i % 7 == 0});
      if (!site) return std::unexpected(site.error());
      ids.push_back(site->id);
      int seed = 0;
      for (auto r : {qm::DateRange::today(), qm::DateRange::yesterday(), qm::DateRange::last7(), qm::DateRange::last30()})
        for (auto d : {qm::SnapshotDetail::Overview, qm::SnapshotDetail::Full})
          if (auto p = cache->put_snapshot(make_snapshot(site->id, r, d, seed++)); !p) return p;
      // Each custom range ends one day earlier than the last. Its length is (c*7) % 30 days back:
      // c = 0 covers one day, and c = 5 covers 35 % 30 = 5 days back, so 6 days in all.
      for (int c = 0; c < static_cast<int>(qm::kCustomSnapshotsKept); ++c) {
        const sys_days end = sys_days{year{2026} / December / 1} - days{c};
        const year_month_day from{end - days{(c * 7) % kDays}}, to{end};
        if (auto p = cache->put_snapshot(make_snapshot(site->id, qm::DateRange::custom(from, to),
                                                       qm::SnapshotDetail::Full, seed++));
            !p)
          return p;
      }
    }
    return {};
  });
  // The transaction's result is dropped, so the number of collected ids is the check that seeding
  // went through.
  if (ids.size() != kSites) {
    std::fprintf(stderr, "seeding failed\n");
    return 1;
  }

  // Every read adds a size to this total and the total is printed, so the reads' results are used.
  std::size_t sink = 0;
  auto via_cache_round = [&] {
    auto sites = cache->list_sites();
    for (const auto& s : *sites) {
      sink += s.name.size();
      for (const auto& r : kReadRanges) {
        auto snap = cache->latest_snapshot(s.id, r);
        // Both layers must hold: the outer one is a successful read, the inner one is that a
        // snapshot was found.
        if (snap && *snap) sink += (*snap)->visitorsTimeseries.size();
      }
    }
  };

  // The same rows with bare statements, prepared once, reading the columns as text.
  sqlite3* db = nullptr;
  // The store's own file is opened read-only, so the bare side cannot change what the Cache reads.
  sqlite3_open_v2((dir / "quillmetric.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* list = nullptr;
  sqlite3_stmt* latest = nullptr;
  // This uses the same ordering as the site list: favourites first, then names without regard to
  // case.
  sqlite3_prepare_v2(db,
                     "SELECT id, provider, provider_site_id, name, domain, credential_ref, is_favorite, last_fetched "
                     "FROM sites ORDER BY is_favorite DESC, name COLLATE NOCASE ASC",
                     -1, &list, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT payload FROM snapshots WHERE site_id = ?1 AND date_range = ?2 ORDER BY fetched_at DESC "
                     "LIMIT 1",
                     -1, &latest, nullptr);
  // These match the two entries of kReadRanges, in the text form the query compares date_range
  // against.
  const char* range_texts[] = {"today", "7d"};
  auto bare_round = [&] {
    std::vector<std::string> site_ids;
    while (sqlite3_step(list) == SQLITE_ROW) {
      for (int c = 0; c < 6; ++c) sink += std::string(reinterpret_cast<const char*>(sqlite3_column_text(list, c))).size();
      site_ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
    }
    // The reset rewinds the list statement so that the next round steps through all rows again.
    sqlite3_reset(list);
    for (const auto& id : site_ids) {
      for (const char* r : range_texts) {
        // SQLITE_STATIC is enough here because id and r stay alive until the reset below.
        sqlite3_bind_text(latest, 1, id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(latest, 2, r, -1, SQLITE_STATIC);
        if (sqlite3_step(latest) == SQLITE_ROW)
          sink += std::string(reinterpret_cast<const char*>(sqlite3_column_text(latest, 0))).size();
        // The reset after each lookup lets the statement be bound and stepped again for the next
        // site and range.
        sqlite3_reset(latest);
      }
    }
  };
  // Each round runs the Cache side first, then the bare side.
  const auto [via_cache, bare] = best_alternating_ms(via_cache_round, bare_round);
  sqlite3_finalize(list);
  sqlite3_finalize(latest);
  sqlite3_close(db);

  // A result above 1 means the Cache is slower. For example, 6 ms against 2 ms gives 3.00x, which
  // still counts as OK.
  const double ratio = via_cache / bare;
#ifdef __OPTIMIZE__
  const char* build = "optimised";
#else
  const char* build = "unoptimised (configure with -DCMAKE_BUILD_TYPE=Release for real figures)";
#endif
  std::printf("store read, %s build: %d sites, %zu snapshot rows each over %d days (checksum %zu)\n", build, kSites,
              std::size_t{8} + qm::kCustomSnapshotsKept, kDays, sink);
  std::printf("  through the Cache (rows and decoded snapshots): %8.3f ms\n", via_cache);
  std::printf("  bare SQLite SELECT of the same rows (text):      %8.3f ms\n", bare);
  std::printf("  ratio: %.2fx (target <= 3x) %s\n", ratio, ratio <= 3.0 ? "OK" : "OVER");

  // Replacing the held store with an error destroys it before its folder is removed.
  cache = std::unexpected(qm::AppError::internal("closed"));
  std::error_code ec;
  // The error_code overload reports a removal failure instead of throwing.
  fs::remove_all(dir, ec);
  return 0;
}
