/*
 * SQL that creates the four tables of the first store format (sites, snapshots, credentials,
 * settings) and sets user_version to 1, so a test can leave an old file on disk and open it with
 * the current store, which then has schema steps to run.
 */
#pragma once
// The tables as the first released version of the store wrote them, at user_version 1.
namespace qm::test {

// Snapshots are keyed by site and date range, so at most one row per range per site, and deleting
// a site cascades to its snapshots.
inline constexpr const char* kVersion1Tables = R"sql(
CREATE TABLE sites (id TEXT PRIMARY KEY, provider TEXT NOT NULL, provider_site_id TEXT NOT NULL,
  name TEXT NOT NULL, domain TEXT NOT NULL, credential_ref TEXT NOT NULL,
  is_favorite INTEGER NOT NULL DEFAULT 0, last_fetched TEXT, created_at TEXT NOT NULL,
  UNIQUE (provider, provider_site_id));
CREATE TABLE snapshots (site_id TEXT NOT NULL REFERENCES sites (id) ON DELETE CASCADE,
  date_range TEXT NOT NULL, fetched_at TEXT NOT NULL, payload TEXT NOT NULL,
  PRIMARY KEY (site_id, date_range));
CREATE TABLE credentials (credential_ref TEXT PRIMARY KEY, provider TEXT NOT NULL, label TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
PRAGMA user_version = 1;
)sql";

}  // namespace qm::test
