/*
 * Exercises the SQLite cache with concurrent writers: two threads opening a version-1 file at the
 * same instant and writing side by side, a forked process killed with SIGKILL after chosen numbers
 * of rounds, and a second connection writing inside the window a trace hook opens in the middle of
 * put_snapshot. Each case then checks the file through raw queries for integrity, row counts,
 * foreign keys and that a snapshot and its site summary are stored together or not at all. Helpers
 * build snapshots, one-day custom ranges and a fixed credential key; BeforeStatement is attached
 * before the call it interrupts and detached afterwards.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "old_schema.hpp"
#include "app/app_error.hpp"
#include "fake_app_handle.hpp"
#include "cache/store.hpp"
#include "cache/secrets.hpp"
#include "app/uuid.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using TempDir = test::ScratchDir;

// Returns the first column of the first row as text, or an empty string when the statement fails
// to prepare or returns no row; an empty foreign_key_check therefore means no violations.
std::string query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  return out;
}

// A full-detail snapshot stamped now, with one top page "/" holding all visitors at 100 percent.
AnalyticsSnapshot snapshot_for(const std::string& site, DateRange range, std::uint64_t visitors) {
  AnalyticsSnapshot s;
  s.siteId = site;
  s.fetchedAt = now_timestamp();
  s.dateRange = range;
  s.detail = SnapshotDetail::Full;
  s.metrics.visitors = visitors;
  s.topPages = {{"/", visitors, 100.0}};
  return s;
}

// A one-day range i days after 2026-01-01, so custom(0) is 1 January and custom(31) is 1 February;
// distinct i gives distinct ranges.
DateRange custom(int i) {
  const year_month_day d = sys_days{year{2026} / January / 1} + days{i};
  return DateRange::custom(d, d);
}

// Derived once from a fixed 32-character string so both threads seal with the same key that the
// checks later open with.
const CredentialKey kKey = [] {
  auto k = derive_credential_key_from("0123456789abcdef0123456789abcdef");
  return k.value_or(CredentialKey{});
}();

// A file as the first released version left it, in WAL mode.
void write_version_one_file(const fs::path& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // WAL is switched on before the tables, so the file is in WAL mode, as the store left it.
  const std::string sql = std::string("PRAGMA journal_mode = WAL;") + qm::test::kVersion1Tables;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// Two connections to one file, as two running copies of the program would have. Both start
// at the same moment on a file an older version left behind (so both find schema steps to
// run), then each writes sites, snapshots, observations, settings and sealed credentials
// while the other does too.
TEST(cacheConcurrency, TwoConnectionsWritingAtOnceKeepEveryRow) {
  TempDir tmp;
  write_version_one_file(tmp.path() / "quillmetric.db");
  constexpr int kPerThread = 120;
  // Both threads pass the barrier before opening, so each finds the version-1 schema and the
  // upgrade runs on two connections at once.
  std::barrier start(2);
  // One list per thread, each written only by its own thread, so no lock is needed.
  std::vector<std::string> errors[2];

  auto worker = [&](int t) {
    start.arrive_and_wait();
    auto cache = open_cache(tmp.path());
    if (!cache) {
      errors[t].push_back("open: " + app_error_debug(cache.error()));
      return;
    }
    // Records a failed result under its label and carries on; only a failed site insert skips the
    // rest of that round.
    auto note = [&](const std::string& what, const auto& r) {
      if (!r) errors[t].push_back(what + ": " + app_error_debug(AppError(r.error())));
    };
    for (int i = 0; i < kPerThread; ++i) {
      // Each thread uses its own provider, so the provider site ids "0" to "119" of the two
      // threads never meet under UNIQUE (provider, provider_site_id).
      NewSiteInput in{t == 0 ? Provider::Clicky : Provider::Umami, std::to_string(i), "site " + std::to_string(i),
                      "d.example", "c", i % 3 == 0};
      auto site = cache->insert_site(in);
      note("insert", site);
      if (!site) continue;
      note("snapshot", cache->put_snapshot(snapshot_for(site->id, DateRange::today(), static_cast<std::uint64_t>(i))));
      note("custom", cache->put_snapshot(snapshot_for(site->id, custom(i), 1)));
      note("fetched", cache->set_last_fetched(site->id, now_timestamp()));
      note("observation", cache->record_observation(site->id, now_timestamp(), static_cast<std::uint64_t>(i)));
      AppSettings s;
      // Each thread writes its own value, so the final setting shows which write came last.
      s.refreshConcurrency = static_cast<std::uint64_t>(t + 1);
      note("settings", cache->save_settings(s));
      // Rounds 0, 10, …, 110: twelve per thread, each a credential row and its secrets in one
      // transaction.
      if (i % 10 == 0) {
        const std::string ref = new_uuid_v4();
        note("credential", cache->transaction([&]() -> std::expected<void, AppError> {
          if (auto c = cache->insert_credential(ref, Provider::Matomo, "L"); !c) return std::unexpected(c.error());
          if (auto r = store_credential_secrets(kKey, *cache, ref, {{"token", ref}}); !r)
            return std::unexpected(AppError::from(r.error()));
          return {};
        }));
      }
    }
  };
  {
    // The jthreads join at the end of this block, so the error lists are read only after both have
    // finished.
    std::jthread a(worker, 0);
    std::jthread b(worker, 1);
  }
  // The streamed message is evaluated only when the check fails, so front() is taken only on a
  // non-empty list.
  for (const auto& e : errors) EXPECT_TRUE(e.empty()) << e.front();

  auto cache = open_cache(tmp.path());
  ASSERT_TRUE(cache);
  EXPECT_EQ(query_text(cache->handle(), "PRAGMA integrity_check"), "ok");
  // 2 × 120 = 240 sites, one today snapshot and one observation each, and every site has a last
  // fetch time.
  EXPECT_EQ(query_text(cache->handle(), "SELECT COUNT(*) FROM sites"), std::to_string(2 * kPerThread));
  EXPECT_EQ(query_text(cache->handle(), "SELECT COUNT(*) FROM snapshots WHERE date_range = 'today'"),
            std::to_string(2 * kPerThread));
  EXPECT_EQ(query_text(cache->handle(), "SELECT COUNT(*) FROM notification_observations"),
            std::to_string(2 * kPerThread));
  EXPECT_EQ(query_text(cache->handle(), "SELECT COUNT(*) FROM sites WHERE last_fetched IS NULL"), "0");
  const auto settings = cache->load_settings();
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->refreshConcurrency == 1 || settings->refreshConcurrency == 2);
  const auto creds = cache->list_credentials();
  ASSERT_TRUE(creds);
  // 2 × 12 = 24 credentials, each opening with the same key to a token equal to its own ref.
  EXPECT_EQ(creds->size(), 2u * (kPerThread / 10));
  for (const auto& c : *creds) {
    auto secrets = load_credential_secrets(kKey, *cache, c.ref);
    ASSERT_TRUE(secrets) << secrets_error_debug(secrets.error());
    EXPECT_EQ(secrets->at("token"), c.ref);
  }
}

// A process killed in the middle of its writes leaves a sound file behind.
TEST(cacheConcurrency, AWriterKilledMidWriteLeavesASoundFile) {
  TempDir tmp;
  std::string site_id;
  {
    auto cache = open_cache(tmp.path());
    ASSERT_TRUE(cache);
    // The one Clicky site the child keeps rewriting custom snapshots for.
    site_id = cache->insert_site({Provider::Clicky, "1", "One", "one.example", "c", false})->id;
  }
  // Kill after this many completed rounds (0: as soon as it starts writing).
  for (int kill_after : {0, 3, 40}) {
    SCOPED_TRACE(kill_after);
    // The child writes one byte after each completed round; the parent reads kill_after + 1 bytes
    // before killing, so that many rounds are known to be complete.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child opens its own connection and writes until killed; it exits with _exit, skipping
    // destructors and atexit handlers, and uses codes 3 and 4 for the failures that are not the
    // expected signal.
    if (pid == 0) {
      ::close(pipefd[0]);
      auto cache = open_cache(tmp.path());
      if (!cache) ::_exit(3);
      for (int i = 0;; ++i) {
        (void)cache->put_snapshot(snapshot_for(site_id, custom(i % 50), static_cast<std::uint64_t>(i)));
        (void)cache->transaction([&]() -> std::expected<void, AppError> {
          for (int k = 0; k < 20; ++k) {
            // Twenty Umami sites per transaction, each with a last-30-days snapshot, so a kill
            // inside the transaction would leave sites without snapshots if it were not atomic.
            auto s = cache->insert_site({Provider::Umami, new_uuid_v4(), std::string(300, 'n'), "d", "c", false});
            if (!s) return std::unexpected(s.error());
            if (auto r = cache->put_snapshot(snapshot_for(s->id, DateRange::last30(), 7)); !r) return r;
          }
          return {};
        });
        const char tick = 1;
        if (::write(pipefd[1], &tick, 1) != 1) ::_exit(4);
      }
    }
    ::close(pipefd[1]);
    char buf;
    for (int seen = 0; seen < kill_after + 1; ++seen) ASSERT_EQ(::read(pipefd[0], &buf, 1), 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(pipefd[0]);
    // The child died from the signal, not from one of its own exits.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    auto cache = open_cache(tmp.path());
    ASSERT_TRUE(cache) << app_error_debug(cache.error());
    EXPECT_EQ(query_text(cache->handle(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_text(cache->handle(), "PRAGMA foreign_key_check"), "");
    // Whole transactions only: every inserted site has its snapshot.
    EXPECT_EQ(query_text(cache->handle(),
                         "SELECT COUNT(*) FROM sites WHERE provider = 'umami' AND id NOT IN "
                         "(SELECT site_id FROM snapshots)"),
              "0");
    // Each completed round added 20 Umami sites, plus the first site: at least 21 after one round,
    // 81 after four, 821 after forty-one.
    EXPECT_GE(std::stoi(query_text(cache->handle(), "SELECT COUNT(*) FROM sites")), 1 + 20 * (kill_after + 1));
    ASSERT_TRUE(cache->list_sites());
    // The upsert and the custom-range trim land together.
    const std::string custom_rows = "SELECT COUNT(*) FROM snapshots WHERE site_id = '" + site_id + "'";
    // Up to 50 custom ranges were written for this site, yet at most 12 rows remain, and one more
    // put keeps it at that bound.
    EXPECT_LE(std::stoi(query_text(cache->handle(), custom_rows.c_str())), 12);
    ASSERT_TRUE(cache->put_snapshot(snapshot_for(site_id, custom(99), 1)));
    EXPECT_LE(std::stoi(query_text(cache->handle(), custom_rows.c_str())), 12);
  }
}

// Runs `hook` once, just before the first statement whose text begins with `prefix` runs on
// the connection.
struct BeforeStatement {
  std::string prefix;
  std::function<void()> hook;
  // Makes the hook run once only, even when later statements also start with the prefix.
  bool fired = false;

  // The callback runs as each statement begins, with this object as its context, so the object
  // must outlive the attachment; it replaces any trace callback already set on that connection.
  void attach(sqlite3* db) {
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void* stmt, void*) -> int {
          auto* me = static_cast<BeforeStatement*>(self);
          const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          if (!me->fired && sql && std::string_view(sql).starts_with(me->prefix)) {
            me->fired = true;
            me->hook();
          }
          return 0;
        },
        this);
  }
};

// An overview Today snapshot at the given time with visitorsOnline a tenth of visitors: 500 gives
// 50 and 100 gives 10.
AnalyticsSnapshot today_at(const std::string& site, const std::string& fetched_at, std::uint64_t visitors) {
  AnalyticsSnapshot s = snapshot_for(site, DateRange::today(), visitors);
  s.detail = SnapshotDetail::Overview;
  s.fetchedAt = fetched_at;
  s.metrics.visitorsOnline = visitors / 10;
  return s;
}

// A second process stores a newer Today snapshot while this one is between reading its own
// snapshot back and writing the summary from it. The summary must end up with the newer
// figures: the other process either waits for this one, or its write fails and is made again.
TEST(cacheConcurrency, ASummaryIsNeverLeftBehindANewerSnapshotOfAnotherProcess) {
  TempDir tmp;
  auto mine = open_cache(tmp.path());
  ASSERT_TRUE(mine) << app_error_debug(mine.error());
  const std::string site = mine->insert_site({Provider::Clicky, "1", "One", "one.example", "c", false})->id;
  // A second connection to the same file, as another process would have.
  auto other = open_cache(tmp.path(), milliseconds(50));
  ASSERT_TRUE(other) << app_error_debug(other.error());

  std::optional<std::expected<void, AppError>> theirs;
  // Fires as mine starts clearing bit 1 of pending in its summary, after its snapshot is written
  // and read back; the newer 10:05 snapshot of 500 is stored synchronously on the other connection
  // right then.
  BeforeStatement between{"UPDATE site_summaries SET pending = pending & ~1", [&] {
                            theirs = other->put_snapshot(today_at(site, "2026-12-17T10:05:00Z", 500));
                          }};
  between.attach(mine->handle());
  ASSERT_TRUE(mine->put_snapshot(today_at(site, "2026-12-17T10:00:00Z", 100)));
  // Detached so later statements on this connection no longer call into the hook.
  sqlite3_trace_v2(mine->handle(), 0, nullptr, nullptr);
  ASSERT_TRUE(between.fired);
  ASSERT_TRUE(theirs.has_value());
  // If the other write could not get in, it failed with a Database error and is made again now
  // that mine is done.
  if (!*theirs) {
    EXPECT_EQ(theirs->error().kind, ErrorKind::Database) << app_error_debug(theirs->error());
    ASSERT_TRUE(other->put_snapshot(today_at(site, "2026-12-17T10:05:00Z", 500)));
  }
  const std::string summary = "SELECT pending || ' ' || today_fetched_at || ' ' || today_visitors || ' ' || "
                              "today_online FROM site_summaries WHERE site_id = '" + site + "'";
  // Pending cleared and the 10:05 figures in the summary: 500 visitors and 500 / 10 = 50 online.
  EXPECT_EQ(query_text(mine->handle(), summary.c_str()), "0 2026-12-17T10:05:00Z 500 50");
  EXPECT_EQ(query_text(mine->handle(), "SELECT fetched_at FROM snapshots WHERE date_range = 'today'"),
            "2026-12-17T10:05:00Z");
}

// When the summary cannot be written, the snapshot is not stored either and the failure is
// reported, on its own and inside a caller's transaction, which goes on with what came before.
TEST(cacheConcurrency, ASnapshotIsStoredWithItsSummaryOrNotAtAll) {
  // The same case on its own and inside a caller's transaction.
  for (const bool outer : {false, true}) {
    SCOPED_TRACE(outer ? "inside a transaction" : "on its own");
    TempDir tmp;
    auto cache = open_cache(tmp.path());
    ASSERT_TRUE(cache);
    const std::string kept = cache->insert_site({Provider::Clicky, "1", "One", "one.example", "c", false})->id;
    const std::string failing = cache->insert_site({Provider::Clicky, "2", "Two", "two.example", "c", false})->id;
    // Gives the failing site a 09:00 summary first, so the trigger below has a row to refuse an
    // update of.
    ASSERT_TRUE(cache->put_snapshot(today_at(failing, "2026-12-17T09:00:00Z", 7)));
    // Refuses only updates that change this site's today_fetched_at; other sites and other columns
    // are untouched.
    const std::string refuse = "CREATE TRIGGER refuse BEFORE UPDATE ON site_summaries WHEN NEW.site_id = '" + failing +
                               "' AND NEW.today_fetched_at IS NOT OLD.today_fetched_at "
                               "BEGIN SELECT RAISE(ABORT, 'summary refused'); END;";
    ASSERT_EQ(sqlite3_exec(cache->handle(), refuse.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);

    std::optional<std::expected<void, AppError>> result;
    // Returns success after storing the failing snapshot, keeping its result aside, so the outer
    // transaction still commits what came before.
    auto store_both = [&]() -> std::expected<void, AppError> {
      if (auto r = cache->put_snapshot(today_at(kept, "2026-12-17T10:00:00Z", 3)); !r) return r;
      result = cache->put_snapshot(today_at(failing, "2026-12-17T10:00:00Z", 9));
      return {};
    };
    if (outer)
      ASSERT_TRUE(cache->transaction(store_both));
    else
      ASSERT_TRUE(store_both());
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, ErrorKind::Database);
    // The failure leaves no transaction open on the connection.
    EXPECT_FALSE(cache->in_transaction());
    auto stored = cache->latest_snapshot(failing, DateRange::today());
    ASSERT_TRUE(stored && *stored);
    // The failing site still has its 09:00 snapshot: the 10:00 one was rolled back with its
    // summary.
    EXPECT_EQ((*stored)->fetchedAt, "2026-12-17T09:00:00Z");
    const std::string pending = "SELECT pending FROM site_summaries WHERE site_id = '" + failing + "'";
    // No pending bit is left behind on the refused summary.
    EXPECT_EQ(query_text(cache->handle(), pending.c_str()), "0");
    auto other = cache->latest_snapshot(kept, DateRange::today());
    ASSERT_TRUE(other && *other);
    // The kept site's snapshot, written before the failure, survives in both cases.
    EXPECT_EQ((*other)->metrics.visitors, 3u);
  }
}

}  // namespace
}  // namespace qm
