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
    // 7: observations clustered by site and time, and the per-site summary row of the
    // overview, kept up to date by triggers and filled from the stored snapshots below.
    R"sql(
CREATE TABLE notification_observations_v7 (
  site_id TEXT NOT NULL REFERENCES sites (id) ON DELETE CASCADE,
  observed_at TEXT NOT NULL,
  visitors_today INTEGER NOT NULL,
  PRIMARY KEY (site_id, observed_at)
) WITHOUT ROWID;
INSERT INTO notification_observations_v7 (site_id, observed_at, visitors_today)
  SELECT site_id, observed_at, visitors_today FROM notification_observations;
DROP TABLE notification_observations;
ALTER TABLE notification_observations_v7 RENAME TO notification_observations;
CREATE TABLE site_summaries (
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
CREATE TRIGGER snapshots_summary_insert AFTER INSERT ON snapshots
WHEN NEW.date_range IN ('today', 'yesterday', '7d') BEGIN
  INSERT INTO site_summaries (site_id, pending)
    SELECT NEW.site_id, CASE NEW.date_range WHEN 'today' THEN 1 WHEN 'yesterday' THEN 2 ELSE 4 END WHERE 1
    ON CONFLICT (site_id) DO UPDATE SET pending = pending | excluded.pending;
END;
CREATE TRIGGER snapshots_summary_update AFTER UPDATE ON snapshots BEGIN
  UPDATE site_summaries SET pending = pending | CASE OLD.date_range WHEN 'today' THEN 1 WHEN 'yesterday' THEN 2 ELSE 4 END
    WHERE site_id = OLD.site_id AND OLD.date_range IN ('today', 'yesterday', '7d');
  INSERT INTO site_summaries (site_id, pending)
    SELECT NEW.site_id, CASE NEW.date_range WHEN 'today' THEN 1 WHEN 'yesterday' THEN 2 ELSE 4 END
    WHERE NEW.date_range IN ('today', 'yesterday', '7d')
    ON CONFLICT (site_id) DO UPDATE SET pending = pending | excluded.pending;
END;
CREATE TRIGGER snapshots_summary_delete AFTER DELETE ON snapshots
WHEN OLD.date_range IN ('today', 'yesterday', '7d') BEGIN
  UPDATE site_summaries SET pending = pending | CASE OLD.date_range WHEN 'today' THEN 1 WHEN 'yesterday' THEN 2 ELSE 4 END
    WHERE site_id = OLD.site_id;
END;
INSERT INTO site_summaries (site_id, pending)
  SELECT site_id, max(date_range = 'today') | (max(date_range = 'yesterday') << 1) | (max(date_range = '7d') << 2)
  FROM snapshots WHERE date_range IN ('today', 'yesterday', '7d') GROUP BY site_id;
)sql",
};

// Work of a step that SQL alone cannot do, run inside the step's transaction after its script.
std::expected<void, AppError> after_step(sqlite3* db, std::uint32_t n) {
  if (n == 7) return settle_all_site_summaries(db);
  return {};
}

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
  if (auto r = after_step(db, n); !r) return fail(r.error());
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

}  // namespace qm
