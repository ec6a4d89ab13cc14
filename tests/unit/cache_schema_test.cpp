#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "old_schema.hpp"
#include "app/app_error.hpp"
#include "fake_app_handle.hpp"
#include "cache/schema.hpp"
#include "cache/store.hpp"
#include "app/logging.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = test::ScratchDir;

// A plain connection of the test's own, standing in for an older build or another process.
struct Db {
  // Opened by the constructor and closed by the destructor; sqlite3_close on a null handle does
  // nothing, so a failed open still tears down cleanly.
  sqlite3* db = nullptr;
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a void-returning function and
  // a constructor is not one.
  explicit Db(const fs::path& file) { EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK); }
  ~Db() { sqlite3_close(db); }
  // Returns SQLite's raw result code; a string of several statements runs in order and stops at
  // the first that fails.
  int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
  // Runs a query and collects the first column of each row as text, in row order.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    // The loop ends on SQLITE_DONE or on any error, so a query that fails partway yields the rows
    // read before the failure.
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(s, 0);
      // A NULL column becomes an empty string, so NULL and '' read the same here.
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(s);
    return out;
  }
  // An empty result and a NULL first value both give "", for example group_concat over no rows.
  // That is how tables with no foreign keys match an empty expectation below.
  std::string one(const std::string& sql) {
    auto c = column(sql);
    return c.empty() ? "" : c.front();
  }
};

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program's log file for the length of one test.
struct LogFile {
  // Each LogFile has its own folder, so counts only see what this test logged.
  TempDir dir;
  LogFile() { EXPECT_TRUE(init_logging(dir.path())); }
  // Pairs with init_logging in the constructor, so the next test sets up its own log.
  ~LogFile() { reset_logging(); }
  // Rereads the file on each call, so the text holds everything written up to that moment.
  std::string text() const { return file_bytes(dir.path() / kLogFileName); }
  std::size_t count(std::string_view needle) const {
    const std::string t = text();
    std::size_t n = 0;
    // The search restarts one character past each hit, so overlapping hits count separately: "aa"
    // in "aaa" counts 2.
    for (auto p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }
};

// Keeps only the permission bits. For a regular file whose st_mode is 0100600, this returns 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The schema as the first released version wrote it.
const std::string kVersion1Schema =
    std::string(qm::test::kVersion1Tables) +
    "INSERT INTO sites VALUES ('s1', 'clicky', '100', 'Blog', 'blog.example', 'c1', 1, NULL, "
    "'2025-01-01T00:00:00+00:00');";

// What an earlier build's seventh step added on top of the six steps' tables.
const std::string kSeventhStepTables =
    "CREATE TABLE site_summaries (site_id TEXT NOT NULL PRIMARY KEY REFERENCES sites (id) ON DELETE CASCADE, "
    "pending INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID; INSERT INTO site_summaries VALUES ('s1', 0);";

// A version-1 snapshot payload, which has no detail field; the migration test checks that this
// field is the only thing the upgrade adds.
constexpr const char* kOldPayload =
    R"({"siteId":"s1","fetchedAt":"2025-01-02T03:04:05+00:00","dateRange":"7d",)"
    R"("metrics":{"visitors":12,"pageviews":30,"bounceRate":50.0,"avgDuration":61.5,"visitorsOnline":null},)"
    R"("topPages":[{"name":"/","value":7,"percentage":58.3}],"topSources":[],"topCountries":[],"topBrowsers":[],)"
    R"("visitorsTimeseries":[{"date":"2025-01-01","visitors":12,"pageviews":30}]})";

// Every table a current file holds; compared as a set, so creation order does not matter.
const std::set<std::string> kTables = {"sites",       "snapshots",      "credentials",
                                       "settings",    "credential_secrets", "notification_observations",
                                       "notification_state", "site_summaries"};

// Only entries of type 'table' are listed; indexes and triggers are left out.
std::set<std::string> tables(Db& db) {
  auto v = db.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  return {v.begin(), v.end()};
}

// A brand-new nested folder ends up 0700 and the database with both WAL companions ends up 0600.
// The connection runs in WAL mode with foreign keys on, each of the six steps is logged once, and
// a second open applies none.
TEST(cacheOpen, CreatesAPrivateFolderAndFileWithTheWholeSchema) {
  TempDir tmp;
  LogFile log;
  const fs::path dir = tmp.path() / "data" / "com.quillmetric.app";
  {
    auto cache = open_cache(dir);
    ASSERT_TRUE(cache) << app_error_debug(cache.error());
    ASSERT_TRUE(cache->save_settings(AppSettings{}));  // a write brings the journal files
    for (const char* name : {"quillmetric.db", "quillmetric.db-wal", "quillmetric.db-shm"})
      EXPECT_EQ(mode_of(dir / name), 0600u) << name;
    EXPECT_EQ(mode_of(dir), 0700u);

    sqlite3_stmt* s = nullptr;
    // Checked on the cache's own handle, because foreign_keys is a per-connection setting that a
    // fresh Db connection would not show.
    for (auto [pragma, expected] : {std::pair{"PRAGMA journal_mode", "wal"}, std::pair{"PRAGMA foreign_keys", "1"}}) {
      sqlite3_prepare_v2(cache->handle(), pragma, -1, &s, nullptr);
      ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
      EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), expected) << pragma;
      sqlite3_finalize(s);
    }
  }
  // Each step from v1 to v6 must appear exactly once, matched with its logger prefix and trailing
  // newline.
  for (int n = 1; n <= 6; ++n)
    EXPECT_EQ(log.count("[quillmetric_lib::cache::schema][INFO] applied cache migration v" + std::to_string(n) + "\n"),
              1u)
        << log.text();
  EXPECT_EQ(log.count("[quillmetric_lib::cache][INFO] local cache ready at " + (dir / "quillmetric.db").string() + "\n"),
            1u);
  // Opened again: already current, no step runs.
  ASSERT_TRUE(open_cache(dir));
  // The total is still 6 after the second open, so that open ran no step, while the ready line
  // appears once per open.
  EXPECT_EQ(log.count("applied cache migration"), 6u);
  EXPECT_EQ(log.count("local cache ready at"), 2u);

  // Both cache handles are gone by now: the first left scope and the second was a temporary.
  Db db(dir / "quillmetric.db");
  EXPECT_EQ(db.one("PRAGMA user_version"), "6");
  EXPECT_EQ(tables(db), kTables);
  // The inner ORDER BY makes group_concat see trigger names sorted, so the comparison does not
  // depend on creation order.
  EXPECT_EQ(db.one("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name)"),
            "snapshots_summary_delete,snapshots_summary_insert,snapshots_summary_update");
}

// The file format, table by table: columns as "name type notnull default pk", foreign keys as
// "from>table(to) on-delete", unique constraints by their columns. A fresh file and one an
// older version left behind must come out the same.
TEST(cacheOpen, FreshAndUpgradedFilesHaveTheSameExactTables) {
  struct Table {
    std::string name, columns, foreign_keys, unique;
  };
  // "is_favorite INTEGER 1 0 0" reads NOT NULL, default 0, not part of the key. The pk numbers 1,
  // 2 and 3 in snapshots give the key order site_id, date_range, detail.
  const Table expected[] = {
      {"sites",
       "id TEXT 0 - 1|provider TEXT 1 - 0|provider_site_id TEXT 1 - 0|name TEXT 1 - 0|domain TEXT 1 - 0|"
       "credential_ref TEXT 1 - 0|is_favorite INTEGER 1 0 0|last_fetched TEXT 0 - 0|created_at TEXT 1 - 0",
       "", "provider,provider_site_id"},
      {"snapshots",
       "site_id TEXT 1 - 1|date_range TEXT 1 - 2|detail TEXT 1 - 3|fetched_at TEXT 1 - 0|payload TEXT 1 - 0",
       "site_id>sites(id) CASCADE", ""},
      {"credentials", "credential_ref TEXT 0 - 1|provider TEXT 1 - 0|label TEXT 1 - 0|created_at TEXT 1 - 0", "", ""},
      {"settings", "key TEXT 0 - 1|value TEXT 1 - 0", "", ""},
      {"credential_secrets", "credential_ref TEXT 0 - 1|envelope BLOB 1 - 0",
       "credential_ref>credentials(credential_ref) CASCADE", ""},
      {"notification_observations", "site_id TEXT 1 - 1|observed_at TEXT 1 - 2|visitors_today INTEGER 1 - 0",
       "site_id>sites(id) CASCADE", ""},
      {"notification_state", "site_id TEXT 1 - 1|kind TEXT 1 - 2|last_fired_at TEXT 1 - 0", "", ""},
      {"site_summaries",
       "site_id TEXT 1 - 1|pending INTEGER 1 0 0|today_fetched_at TEXT 0 - 0|today_visitors INTEGER 0 - 0|"
       "today_online INTEGER 0 - 0|yesterday_fetched_at TEXT 0 - 0|yesterday_visitors INTEGER 0 - 0|"
       "week_fetched_at TEXT 0 - 0|week_series BLOB 0 - 0",
       "site_id>sites(id) CASCADE", ""},
  };
  // "fresh" starts from an empty folder and "upgraded" from a version-1 file, and both must then
  // match every row of expected.
  TempDir fresh, upgraded;
  {
    // The Db closes at the end of this block, before open_cache opens the file.
    Db db(upgraded.path() / "quillmetric.db");
    ASSERT_EQ(db.exec(kVersion1Schema), SQLITE_OK);
  }
  for (const fs::path& dir : {fresh.path(), upgraded.path()}) {
    SCOPED_TRACE(dir == fresh.path() ? "fresh" : "upgraded");
    ASSERT_TRUE(open_cache(dir));
    Db db(dir / "quillmetric.db");
    EXPECT_EQ(tables(db), kTables);
    for (const auto& t : expected) {
      SCOPED_TRACE(t.name);
      // coalesce turns a missing default into "-", so it cannot be mistaken for a default of ''.
      // "notnull" is quoted because it is an SQL keyword.
      EXPECT_EQ(db.one("SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                       "coalesce(dflt_value, '-') || ' ' || pk, '|') FROM (SELECT * FROM pragma_table_info('" +
                       t.name + "') ORDER BY cid)"),
                t.columns);
      // "from", "table" and "to" are SQL keywords and must be quoted as column names.
      EXPECT_EQ(db.one("SELECT group_concat(\"from\" || '>' || \"table\" || '(' || \"to\" || ') ' || on_delete, '|') "
                       "FROM pragma_foreign_key_list('" + t.name + "')"),
                t.foreign_keys);
      // origin 'u' keeps only indexes made by UNIQUE constraints, not those made by primary keys
      // or CREATE INDEX; each one's columns are listed in seqno order.
      EXPECT_EQ(db.one("SELECT group_concat(cols, '|') FROM (SELECT (SELECT group_concat(name) FROM "
                       "(SELECT name FROM pragma_index_info(l.name) ORDER BY seqno)) AS cols "
                       "FROM pragma_index_list('" + t.name + "') AS l WHERE l.origin = 'u')"),
                t.unique);
    }
  }
}

// Modes widened after the file was made are narrowed back on the next open, and the rows already
// stored are still there.
TEST(cacheOpen, NarrowsAnExistingFileAndKeepsItsData) {
  TempDir tmp;
  std::string site_id;
  {
    auto cache = open_cache(tmp.path());
    ASSERT_TRUE(cache);
    // The id is kept so the same row can be read back after reopening.
    site_id = cache->insert_site({Provider::Plausible, "p", "P", "p.example", "c", false})->id;
  }
  // Widen both modes the way another tool or a loose umask could leave them.
  fs::permissions(tmp.path() / "quillmetric.db", fs::perms(0644), fs::perm_options::replace);
  fs::permissions(tmp.path(), fs::perms(0755), fs::perm_options::replace);
  auto cache = open_cache(tmp.path());
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->get_site(site_id)->name, "P");
  EXPECT_EQ(mode_of(tmp.path() / "quillmetric.db"), 0600u);
  EXPECT_EQ(mode_of(tmp.path()), 0700u);
}

// A version-1 file with a snapshot from before detail levels existed comes up to version 6. The
// old row is marked full in its column and in its payload, and it still reads through
// get_snapshot.
TEST(cacheOpen, BringsAVersionOneFileUpAndMarksOldSnapshotsFull) {
  TempDir tmp;
  {
    Db db(tmp.path() / "quillmetric.db");
    ASSERT_EQ(db.exec(kVersion1Schema), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db.db, "INSERT INTO snapshots VALUES ('s1', '7d', '2025-01-02T03:04:05+00:00', ?1)", -1, &s,
                       nullptr);
    // SQLITE_STATIC is enough because kOldPayload is a string literal that outlives the statement.
    sqlite3_bind_text(s, 1, kOldPayload, -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }
  auto cache = open_cache(tmp.path());
  ASSERT_TRUE(cache) << app_error_debug(cache.error());
  auto snap = cache->get_snapshot("s1", DateRange::last7(), SnapshotDetail::Full);
  // The result has two layers, an error or an optional snapshot, and both must hold a value. The
  // message says "absent" when the read worked but found nothing.
  ASSERT_TRUE(snap && *snap) << (snap ? "absent" : app_error_debug(snap.error()));
  EXPECT_EQ((*snap)->metrics.visitors, 12u);
  // An exact double comparison holds because 58.3 parses back to the same double it was written
  // from.
  EXPECT_EQ((*snap)->topPages.at(0).percentage, 58.3);

  Db db(tmp.path() / "quillmetric.db");
  EXPECT_EQ(db.one("PRAGMA user_version"), "6");
  EXPECT_EQ(tables(db), kTables);
  EXPECT_EQ(db.one("SELECT detail FROM snapshots"), "full");
  // Erasing detail and comparing the rest shows that the upgrade added that one key and left every
  // other value untouched.
  auto before = nlohmann::json::parse(kOldPayload);
  auto after = nlohmann::json::parse(db.one("SELECT payload FROM snapshots"));
  EXPECT_EQ(after["detail"], "full");
  after.erase("detail");
  EXPECT_EQ(after, before);
  EXPECT_EQ(cache->get_site("s1")->name, "Blog");
}

// Files the store must refuse; each is left as it was.
TEST(cacheOpen, RefusesFilesItCannotUseAndLeavesThemAsTheyWere) {
  // Each case sets up a file, names the error open_cache must return, and lists what must be the
  // same afterwards.
  struct Case {
    std::string name;
    std::string setup;
    ErrorKind kind;
    std::optional<std::string> message;  // exact user text where it matters
    std::string log_line;                // a line the log must hold, if any
    // The user_version the file must still report, showing that no step ran and the version was
    // not raised.
    std::string version_after;
    std::string probe;  // a query whose answer must be the same before and after
  };
  const std::string newer =
      "This copy of Quillmetric is older than the data it saved. Update Quillmetric to the latest version, then open "
      "it again.";
  // The three newer-version cases expect the exact user sentence and a WARN line. The other three
  // only need a Database error with the file's version and probe answer unchanged.
  const Case cases[] = {
      {"written by a newer version",
       "PRAGMA journal_mode = WAL; CREATE TABLE sites (x); CREATE TABLE future (y); INSERT INTO future VALUES (42);"
       "PRAGMA user_version = 8;",
       ErrorKind::Internal, newer,
       "[quillmetric_lib::cache::schema][WARN] local cache is at schema version 8, newer than this build's 6\n", "8",
       "SELECT y FROM future"},
      // No release wrote version 7: a file at 7 is as foreign as any newer one.
      {"version 7 with summary rows",
       "PRAGMA journal_mode = WAL;" + kVersion1Schema + kSeventhStepTables + "PRAGMA user_version = 7;",
       ErrorKind::Internal, newer,
       "[quillmetric_lib::cache::schema][WARN] local cache is at schema version 7, newer than this build's 6\n", "7",
       "SELECT group_concat(name) FROM sqlite_master"},
      {"far newer version", "PRAGMA journal_mode = WAL; CREATE TABLE t (x); PRAGMA user_version = 2147483647;",
       ErrorKind::Internal, newer, "newer than this build's 6", "2147483647", "SELECT name FROM sqlite_master"},
      {"version 1 with a snapshot payload that is not JSON",
       kVersion1Schema + "INSERT INTO snapshots VALUES ('s1', 'today', 't', 'not json');",
       ErrorKind::Database, std::nullopt, "", "1", "SELECT group_concat(name) FROM pragma_table_info('snapshots')"},
      {"version 0 holding a foreign table named sites", "CREATE TABLE sites (x); INSERT INTO sites VALUES (1);",
       ErrorKind::Database, std::nullopt, "", "0", "SELECT group_concat(name) FROM sqlite_master"},
      {"negative version", "CREATE TABLE t (x); PRAGMA user_version = -1;", ErrorKind::Database, std::nullopt, "", "-1",
       "SELECT group_concat(name) FROM sqlite_master"},
  };
  // Each case gets its own folder, so one case's leftovers cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp.path() / "quillmetric.db";
    std::string probe_before;
    {
      Db db(file);
      // The setup connection is closed before the bytes are read and before open_cache runs.
      ASSERT_EQ(db.exec(c.setup), SQLITE_OK) << sqlite3_errmsg(db.db);
      probe_before = db.one(c.probe);
    }
    const std::string bytes_before = file_bytes(file);
    LogFile log;
    auto cache = open_cache(tmp.path());
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().kind, c.kind) << app_error_debug(cache.error());
    if (c.message) {
      EXPECT_EQ(app_error_message(cache.error()), *c.message);
    }
    Db db(file);
    EXPECT_EQ(db.one("PRAGMA user_version"), c.version_after);
    EXPECT_EQ(db.one(c.probe), probe_before);
    // No table named snapshots_v2 exists after any refusal.
    EXPECT_TRUE(db.column("SELECT name FROM sqlite_master WHERE name = 'snapshots_v2'").empty());
    if (!c.log_line.empty()) {
      EXPECT_EQ(log.count(c.log_line), 1u) << log.text();
    }
    // In every case, no migration step is logged.
    EXPECT_EQ(log.count("applied cache migration"), 0u);
    // Byte-for-byte identity is required only for the newer-version refusals; the Database cases
    // are checked through their version and probe answer.
    if (c.kind == ErrorKind::Internal) {
      EXPECT_EQ(file_bytes(file), bytes_before);
    }
  }
}

// A newer copy of the program upgrades the file while this one waits for the write lock:
// this one must not carry on with a file it cannot read.
TEST(cacheOpen, AFileANewerBuildUpgradesWhileThisOneWaitsIsRefused) {
  TempDir tmp;
  const fs::path file = tmp.path() / "quillmetric.db";
  Db other(file);
  // BEGIN IMMEDIATE takes the write lock and holds it, while WAL mode still lets other connections
  // read the file.
  ASSERT_EQ(other.exec("PRAGMA journal_mode = WAL; CREATE TABLE unrelated (x); BEGIN IMMEDIATE;"), SQLITE_OK);
  // After 200 ms, the thread raises the version to 7 and commits while open_cache is still waiting
  // for the lock; the main thread does not touch other until the join.
  std::thread newer([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(other.exec("CREATE TABLE future (y); PRAGMA user_version = 7; COMMIT;"), SQLITE_OK);
  });
  LogFile log;
  // A 5 s busy time-out is far longer than the 200 ms hold, so the open waits for the commit
  // instead of timing out.
  auto cache = open_cache(tmp.path(), 5s);
  newer.join();
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().kind, ErrorKind::Internal) << app_error_debug(cache.error());
  EXPECT_EQ(log.count("local cache is at schema version 7, newer than this build's 6"), 1u) << log.text();
  EXPECT_EQ(log.count("applied cache migration"), 0u);
  // The file keeps version 7 and only its own future table; open_cache created no sites table in
  // it.
  EXPECT_EQ(other.one("PRAGMA user_version"), "7");
  EXPECT_EQ(other.column("SELECT name FROM sqlite_master WHERE name IN ('sites', 'future')"),
            std::vector<std::string>{"future"});
}

TEST(cacheOpen, AFileLockedByAnotherConnectionWaitsThenFails) {
  TempDir tmp;
  const fs::path file = tmp.path() / "quillmetric.db";
  constexpr auto kBusy = 150ms;

  // Another program holds the whole file: opening waits out the busy time-out, then fails.
  {
    Db other(file);
    // Without WAL, an EXCLUSIVE transaction that has written blocks readers as well as writers, so
    // the cache cannot even read the version.
    ASSERT_EQ(other.exec("CREATE TABLE unrelated (x); BEGIN EXCLUSIVE; INSERT INTO unrelated VALUES (1);"), SQLITE_OK);
    const auto t0 = std::chrono::steady_clock::now();
    auto cache = open_cache(tmp.path(), kBusy);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().kind, ErrorKind::Database);
    // Waiting at least kBusy shows the open retried for the whole time-out instead of failing at
    // once.
    EXPECT_GE(waited, kBusy);
    // Committing frees the file so the second half can open it.
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  }

  // Once open, a write waits while another connection writes, then fails; reads go on.
  auto cache = open_cache(tmp.path(), kBusy);
  ASSERT_TRUE(cache) << app_error_debug(cache.error());
  ASSERT_TRUE(cache->insert_site({Provider::Clicky, "1", "One", "one.example", "c", false}));
  Db other(file);
  // The other connection now holds the write lock with a pending row, so the cache's next insert
  // has to wait.
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE; INSERT INTO settings VALUES ('other', 'x');"), SQLITE_OK);
  const auto t0 = std::chrono::steady_clock::now();
  auto blocked = cache->insert_site({Provider::Clicky, "2", "Two", "two.example", "c", false});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kBusy);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::Database);
  // Reads still work during the other write, and the count of 1 shows the blocked insert left no
  // row.
  EXPECT_EQ(cache->list_sites()->size(), 1u);
  ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  // The same insert succeeds once the lock is gone, so the failed attempt left nothing behind on
  // the connection.
  ASSERT_TRUE(cache->insert_site({Provider::Clicky, "2", "Two", "two.example", "c", false}));
  EXPECT_EQ(cache->list_sites()->size(), 2u);
}

// A folder cannot be made under a regular file. The failure is logged with the path and returns
// the shared data-folder error, whose user text starts with a fixed sentence.
TEST(cacheOpen, AFolderThatCannotBeCreatedGivesTheDataFolderSentence) {
  TempDir tmp;
  // The temporary stream writes one byte and closes at the end of the statement, so "file" exists
  // as a regular file.
  std::ofstream(tmp.path() / "file") << "x";
  LogFile log;
  auto cache = open_cache(tmp.path() / "file" / "sub");
  EXPECT_EQ(log.count("[quillmetric_lib::cache][WARN] cannot create app data directory " +
                      (tmp.path() / "file" / "sub").string() + ": "),
            1u)
      << log.text();
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error(), data_folder_error());
  // rfind with position 0 is a starts-with check: it returns 0 only when the message begins with
  // that prefix.
  EXPECT_EQ(app_error_message(cache.error()).rfind("Quillmetric could not open its data folder. Restart the app", 0),
            0u);
}

}  // namespace
}  // namespace qm
