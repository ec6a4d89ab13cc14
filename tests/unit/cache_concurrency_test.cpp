#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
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

std::string query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  return out;
}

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

DateRange custom(int i) {
  const year_month_day d = sys_days{year{2026} / January / 1} + days{i};
  return DateRange::custom(d, d);
}

const CredentialKey kKey = [] {
  auto k = derive_credential_key_from("0123456789abcdef0123456789abcdef");
  return k.value_or(CredentialKey{});
}();

// A file as the first released version left it, in WAL mode.
void write_version_one_file(const fs::path& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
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
  std::barrier start(2);
  std::vector<std::string> errors[2];

  auto worker = [&](int t) {
    start.arrive_and_wait();
    auto cache = open_cache(tmp.path());
    if (!cache) {
      errors[t].push_back("open: " + app_error_debug(cache.error()));
      return;
    }
    auto note = [&](const std::string& what, const auto& r) {
      if (!r) errors[t].push_back(what + ": " + app_error_debug(AppError(r.error())));
    };
    for (int i = 0; i < kPerThread; ++i) {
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
      s.refreshConcurrency = static_cast<std::uint64_t>(t + 1);
      note("settings", cache->save_settings(s));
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
    std::jthread a(worker, 0);
    std::jthread b(worker, 1);
  }
  for (const auto& e : errors) EXPECT_TRUE(e.empty()) << e.front();

  auto cache = open_cache(tmp.path());
  ASSERT_TRUE(cache);
  EXPECT_EQ(query_text(cache->handle(), "PRAGMA integrity_check"), "ok");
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
    site_id = cache->insert_site({Provider::Clicky, "1", "One", "one.example", "c", false})->id;
  }
  // Kill after this many completed rounds (0: as soon as it starts writing).
  for (int kill_after : {0, 3, 40}) {
    SCOPED_TRACE(kill_after);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      auto cache = open_cache(tmp.path());
      if (!cache) ::_exit(3);
      for (int i = 0;; ++i) {
        (void)cache->put_snapshot(snapshot_for(site_id, custom(i % 50), static_cast<std::uint64_t>(i)));
        (void)cache->transaction([&]() -> std::expected<void, AppError> {
          for (int k = 0; k < 20; ++k) {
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
    EXPECT_GE(std::stoi(query_text(cache->handle(), "SELECT COUNT(*) FROM sites")), 1 + 20 * (kill_after + 1));
    ASSERT_TRUE(cache->list_sites());
    // The upsert and the custom-range trim are separate statements: a kill between them leaves
    // at most one row over the cap, which the next store trims away.
    const std::string custom_rows = "SELECT COUNT(*) FROM snapshots WHERE site_id = '" + site_id + "'";
    EXPECT_LE(std::stoi(query_text(cache->handle(), custom_rows.c_str())), 13);
    ASSERT_TRUE(cache->put_snapshot(snapshot_for(site_id, custom(99), 1)));
    EXPECT_LE(std::stoi(query_text(cache->handle(), custom_rows.c_str())), 12);
  }
}

}  // namespace
}  // namespace qm
