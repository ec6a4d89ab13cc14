#include "cache/schema.hpp"

#include <array>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include "cache/site_summary.hpp"
#include <sqlite3.h>

namespace qm {
namespace {

std::shared_ptr<spdlog::logger> schema_log() { return log("quillmetric_lib::cache::schema"); }

// Step n brings version n-1 to n. Steps 1 to 4 use plain CREATE TABLE on purpose: a file at
// version 0 that already holds one of these tables is not ours, and the step fails.
constexpr std::array<const char*, kSchemaVersion> kMigrations = {
    // 1
    R"sql(
CREATE TABLE sites (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  provider_site_id TEXT NOT NULL,
  name TEXT NOT NULL,
  domain TEXT NOT NULL,
  credential_ref TEXT NOT NULL,
  is_favorite INTEGER NOT NULL DEFAULT 0,
  last_fetched TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (provider, provider_site_id)
);
CREATE TABLE snapshots (
  site_id TEXT NOT NULL REFERENCES sites (id) ON DELETE CASCADE,
  date_range TEXT NOT NULL,
  fetched_at TEXT NOT NULL,
  payload TEXT NOT NULL,
  PRIMARY KEY (site_id, date_range)
);
CREATE TABLE credentials (
  credential_ref TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  label TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql",
    // 2
    R"sql(
CREATE TABLE snapshots_v2 (
  site_id TEXT NOT NULL REFERENCES sites (id) ON DELETE CASCADE,
  date_range TEXT NOT NULL,
  detail TEXT NOT NULL,
  fetched_at TEXT NOT NULL,
  payload TEXT NOT NULL,
  PRIMARY KEY (site_id, date_range, detail)
);
INSERT INTO snapshots_v2 (site_id, date_range, detail, fetched_at, payload)
  SELECT site_id, date_range, 'full', fetched_at, json_set(payload, '$.detail', 'full') FROM snapshots;
DROP TABLE snapshots;
ALTER TABLE snapshots_v2 RENAME TO snapshots;
)sql",
    // 3
    R"sql(
CREATE TABLE credential_secrets (
  credential_ref TEXT PRIMARY KEY REFERENCES credentials (credential_ref) ON DELETE CASCADE,
  envelope BLOB NOT NULL
);
)sql",
    // 4
    R"sql(
CREATE TABLE notification_observations (
  site_id TEXT NOT NULL REFERENCES sites (id) ON DELETE CASCADE,
  observed_at TEXT NOT NULL,
  visitors_today INTEGER NOT NULL,
  PRIMARY KEY (site_id, observed_at)
);
CREATE TABLE notification_state (
  site_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  last_fired_at TEXT NOT NULL,
  PRIMARY KEY (site_id, kind)
);
)sql",
    // 5
    "",
    // 6
    "",
};

// What the overview reads beside the numbered steps' tables: the observations clustered by site
// and time, and one summary row per site that triggers on `snapshots` mark whenever a snapshot
// of a summary range is written, changed or removed. They are not a numbered step: the file keeps
// the version every release of the store reads, and a build without them carries them along
// unchanged (its snapshot writes still mark the rows through the triggers).
constexpr const char* kSummaryTriggerNames = "('snapshots_summary_insert', 'snapshots_summary_update', "
                                             "'snapshots_summary_delete')";

constexpr const char* kClusterObservations = R"sql(
CREATE TABLE notification_observations_clustered (
  site_id TEXT NOT NULL REFERENCES sites (id) ON DELETE CASCADE,
  observed_at TEXT NOT NULL,
  visitors_today INTEGER NOT NULL,
  PRIMARY KEY (site_id, observed_at)
) WITHOUT ROWID;
INSERT INTO notification_observations_clustered (site_id, observed_at, visitors_today)
  SELECT site_id, observed_at, visitors_today FROM notification_observations;
DROP TABLE notification_observations;
ALTER TABLE notification_observations_clustered RENAME TO notification_observations;
)sql";

constexpr const char* kSummaryTableAndTriggers = R"sql(
CREATE TABLE IF NOT EXISTS site_summaries (
  site_id TEXT NOT NULL PRIMARY KEY REFERENCES sites (id) ON DELETE CASCADE,
  pending INTEGER NOT NULL DEFAULT 0,
  today_fetched_at TEXT,
  today_visitors INTEGER,
  today_online INTEGER,
  yesterday_fetched_at TEXT,
  yesterday_visitors INTEGER,
  week_fetched_at TEXT,
  week_series BLOB
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS snapshots_summary_insert AFTER INSERT ON snapshots
WHEN NEW.date_range IN ('today', 'yesterday', '7d') BEGIN
  INSERT INTO site_summaries (site_id, pending)
    SELECT NEW.site_id, CASE NEW.date_range WHEN 'today' THEN 1 WHEN 'yesterday' THEN 2 ELSE 4 END WHERE 1
    ON CONFLICT (site_id) DO UPDATE SET pending = pending | excluded.pending;
END;
CREATE TRIGGER IF NOT EXISTS snapshots_summary_update AFTER UPDATE ON snapshots BEGIN
  UPDATE site_summaries SET pending = pending | CASE OLD.date_range WHEN 'today' THEN 1 WHEN 'yesterday' THEN 2 ELSE 4 END
    WHERE site_id = OLD.site_id AND OLD.date_range IN ('today', 'yesterday', '7d');
  INSERT INTO site_summaries (site_id, pending)
    SELECT NEW.site_id, CASE NEW.date_range WHEN 'today' THEN 1 WHEN 'yesterday' THEN 2 ELSE 4 END
    WHERE NEW.date_range IN ('today', 'yesterday', '7d')
    ON CONFLICT (site_id) DO UPDATE SET pending = pending | excluded.pending;
END;
CREATE TRIGGER IF NOT EXISTS snapshots_summary_delete AFTER DELETE ON snapshots
WHEN OLD.date_range IN ('today', 'yesterday', '7d') BEGIN
  UPDATE site_summaries SET pending = pending | CASE OLD.date_range WHEN 'today' THEN 1 WHEN 'yesterday' THEN 2 ELSE 4 END
    WHERE site_id = OLD.site_id;
END;
)sql";

// Written while the triggers were missing, a row may be behind its snapshots: every range that
// has a snapshot is settled again. Rows of sites that no longer exist are left out.
constexpr const char* kMarkSummariesPending = R"sql(
INSERT INTO site_summaries (site_id, pending)
  SELECT site_id, max(date_range = 'today') | (max(date_range = 'yesterday') << 1) | (max(date_range = '7d') << 2)
  FROM snapshots WHERE date_range IN ('today', 'yesterday', '7d') AND site_id IN (SELECT id FROM sites)
  GROUP BY site_id
  ON CONFLICT (site_id) DO UPDATE SET pending = pending | excluded.pending;
)sql";

AppError db_error(sqlite3* db, std::string_view what) {
  return AppError::database(fmt::format("{}: {} (code {})", what, sqlite3_errmsg(db), sqlite3_extended_errcode(db)));
}

std::expected<void, AppError> exec(sqlite3* db, const char* sql, std::string_view what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(db_error(db, what));
  return {};
}

// A file written by a newer build is left exactly as it is.
AppError newer_version_error(std::uint32_t version) {
  schema_log()->warn("local cache is at schema version {}, newer than this build's {}", version, kSchemaVersion);
  return AppError::internal(
      "This copy of Quillmetric is older than the data it saved. Update Quillmetric to the latest version, "
      "then open it again.");
}

std::expected<std::uint32_t, AppError> read_user_version(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db, "cannot read the schema version"));
  std::expected<std::uint32_t, AppError> out = std::unexpected(AppError::database("no schema version row"));
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const sqlite3_int64 v = sqlite3_column_int64(stmt, 0);
    if (v < 0 || v > static_cast<sqlite3_int64>(UINT32_MAX))
      out = std::unexpected(AppError::database(fmt::format("schema version {} is out of range", v)));
    else
      out = static_cast<std::uint32_t>(v);
  } else {
    out = std::unexpected(db_error(db, "cannot read the schema version"));
  }
  sqlite3_finalize(stmt);
  return out;
}

// Applies step n in a transaction of its own. The transaction takes the write lock at once
// and reads the version again under it, so that two processes opening the same file at the
// same moment do not both run a step: the later one finds it done and moves on.
std::expected<bool, AppError> apply_step(sqlite3* db, std::uint32_t n) {
  if (auto r = exec(db, "BEGIN IMMEDIATE", "cannot begin the schema step"); !r) return std::unexpected(r.error());
  auto fail = [&](AppError err) -> std::expected<bool, AppError> {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(err));
  };
  auto current = read_user_version(db);
  if (!current) return fail(current.error());
  // A newer build may have moved the file on while this one waited for the lock.
  if (*current > kSchemaVersion) return fail(newer_version_error(*current));
  if (*current >= n) {
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return false;
  }
  if (sqlite3_exec(db, kMigrations[n - 1], nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(db_error(db, fmt::format("schema step {} failed", n)));
  // The version is a number of ours, never outside input.
  const std::string pragma = fmt::format("PRAGMA user_version = {}", n);
  if (sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(db_error(db, fmt::format("cannot record schema version {}", n)));
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(db_error(db, fmt::format("cannot commit schema step {}", n)));
  schema_log()->info("applied cache migration v{}", n);
  return true;
}

}  // namespace

std::expected<void, AppError> migrate_schema(sqlite3* db) {
  auto version = read_user_version(db);
  if (!version) return std::unexpected(version.error());
  if (*version > kSchemaVersion) return std::unexpected(newer_version_error(*version));
  for (std::uint32_t n = *version + 1; n <= kSchemaVersion; ++n) {
    if (auto r = apply_step(db, n); !r) return std::unexpected(r.error());
  }
  return {};
}

namespace {

struct MissingStructures {
  bool clustered_observations = false;
  bool summaries = false;  // the table or any of its triggers
  bool any() const { return clustered_observations || summaries; }
};

std::expected<MissingStructures, AppError> missing_structures(sqlite3* db) {
  const std::string sql = fmt::format(
      "SELECT (SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'site_summaries'), "
      "(SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = 'snapshots' AND name IN {}), "
      "(SELECT coalesce(max(wr), 0) FROM pragma_table_list WHERE schema = 'main' AND "
      "name = 'notification_observations')",
      kSummaryTriggerNames);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(db_error(db, "cannot read the schema"));
  }
  std::expected<MissingStructures, AppError> out = std::unexpected(db_error(db, "cannot read the schema"));
  if (sqlite3_step(stmt) == SQLITE_ROW)
    out = MissingStructures{sqlite3_column_int64(stmt, 2) == 0,
                            sqlite3_column_int64(stmt, 0) != 1 || sqlite3_column_int64(stmt, 1) != 3};
  sqlite3_finalize(stmt);
  return out;
}

// Under the write lock: a second process that opened the file at the same moment may have
// done the work already.
std::expected<void, AppError> build_missing_structures(sqlite3* db) {
  auto missing = missing_structures(db);
  if (!missing) return std::unexpected(missing.error());
  if (missing->clustered_observations)
    if (auto r = exec(db, kClusterObservations, "cannot cluster the observations"); !r) return r;
  if (missing->summaries) {
    if (auto r = exec(db, kSummaryTableAndTriggers, "cannot create the site summaries"); !r) return r;
    if (auto r = exec(db, kMarkSummariesPending, "cannot fill the site summaries"); !r) return r;
  }
  return settle_all_site_summaries(db);
}

}  // namespace

std::expected<void, AppError> ensure_cache_structures(sqlite3* db) {
  auto missing = missing_structures(db);
  if (!missing) return std::unexpected(missing.error());
  if (!missing->any()) return {};

  // The rows are copied as the numbered steps accepted them: an observation whose site is gone
  // (written while foreign keys were off) must not stop every later start. Foreign keys can
  // only be switched outside a transaction.
  if (auto r = exec(db, "PRAGMA foreign_keys = 0", "cannot pause foreign keys"); !r) return r;
  std::expected<void, AppError> result = exec(db, "BEGIN IMMEDIATE", "cannot begin preparing the summaries");
  if (result) {
    result = build_missing_structures(db);
    if (result) result = exec(db, "COMMIT", "cannot commit the site summaries");
    if (!result && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (auto r = exec(db, "PRAGMA foreign_keys = 1", "cannot enable foreign keys"); !r && result) result = r;
  if (result) schema_log()->debug("prepared the overview's summary rows and clustered observations");
  return result;
}

}  // namespace qm
