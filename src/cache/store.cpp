#include "cache/store.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include <sqlite3.h>

#include "app/uuid.hpp"
#include "cache/schema.hpp"
#include "cache/site_summary.hpp"
#include "models/json.hpp"
#include "models/values.hpp"

namespace qm {
namespace {

// Looked up through log() on every call; used for the eviction debug line and the messages logged
// while opening.
std::shared_ptr<spdlog::logger> cache_log() { return log("quillmetric_lib::cache"); }

// All of AppSettings is kept as one JSON value in the settings row under this key, read by
// load_settings and upserted by save_settings.
constexpr std::string_view kSettingsKey = "app_settings";

// Every statement the store runs. Values are always bound, never spliced into the text.
enum Sql : std::size_t {
  kListSites,
  kGetSite,
  kInsertSite,
  kUpdateSite,
  kDeleteSite,
  kSetLastFetched,
  kCountSitesForCredential,
  kPutSnapshot,
  kTrimCustomSnapshots,
  kGetSnapshot,
  kLatestSnapshot,
  kLoadSettings,
  kSaveSettings,
  kListCredentials,
  kInsertCredential,
  kDeleteCredential,
  kCredentialProvider,
  kNotificationLastFired,
  kSetNotificationFired,
  kPruneNotificationState,
  kRecordObservation,
  kObservationsSince,
  kObservationsBetween,
  kPruneObservations,
  kBegin,
  kCommit,
  kSummaryPending,
  kSettleToday,
  kSettleYesterday,
  kSettleWeek,
  kOverviewInputs,
  kOverviewObservations,
  kSiteSummary,
  kSavepointSnapshot,
  kReleaseSnapshot,
  // Must stay last: its value sizes kSqlText and both Impl arrays, so every enumerator above is an
  // index into them.
  kSqlCount,
};

// Indexed by Sql, so the entries must follow the enum's order exactly. The ?N numbers in each text
// are the 1-based indices that the methods below pass to Stmt::text and Stmt::integer.
constexpr std::array<const char*, kSqlCount> kSqlText = {
    "SELECT id, provider, provider_site_id, name, domain, credential_ref, is_favorite, last_fetched FROM sites "
    "ORDER BY is_favorite DESC, name COLLATE NOCASE ASC",
    "SELECT id, provider, provider_site_id, name, domain, credential_ref, is_favorite, last_fetched FROM sites "
    "WHERE id = ?1",
    "INSERT INTO sites (id, provider, provider_site_id, name, domain, credential_ref, is_favorite, last_fetched, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8)",
    "UPDATE sites SET name = ?2, domain = ?3, credential_ref = ?4, is_favorite = ?5 WHERE id = ?1",
    "DELETE FROM sites WHERE id = ?1",
    "UPDATE sites SET last_fetched = ?2 WHERE id = ?1",
    "SELECT COUNT(*) FROM sites WHERE credential_ref = ?1",
    "INSERT INTO snapshots (site_id, date_range, detail, fetched_at, payload) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT (site_id, date_range, detail) DO UPDATE SET fetched_at = excluded.fetched_at, "
    "payload = excluded.payload",
    "DELETE FROM snapshots WHERE rowid IN ( SELECT rowid FROM snapshots WHERE site_id = ?1 AND date_range LIKE ?2 "
    "ORDER BY fetched_at DESC, rowid DESC LIMIT -1 OFFSET ?3 )",
    "SELECT payload FROM snapshots WHERE site_id = ?1 AND date_range = ?2 AND detail = ?3",
    kSqlLatestSnapshot,
    "SELECT value FROM settings WHERE key = ?1",
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
    "SELECT credential_ref, provider, label, created_at FROM credentials ORDER BY created_at ASC",
    "INSERT INTO credentials (credential_ref, provider, label, created_at) VALUES (?1, ?2, ?3, ?4)",
    "DELETE FROM credentials WHERE credential_ref = ?1",
    "SELECT provider FROM credentials WHERE credential_ref = ?1",
    "SELECT last_fired_at FROM notification_state WHERE site_id = ?1 AND kind = ?2",
    "INSERT INTO notification_state (site_id, kind, last_fired_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (site_id, kind) DO UPDATE SET last_fired_at = excluded.last_fired_at",
    "DELETE FROM notification_state WHERE site_id <> ?1 AND site_id NOT IN (SELECT id FROM sites)",
    "INSERT INTO notification_observations (site_id, observed_at, visitors_today) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (site_id, observed_at) DO UPDATE SET visitors_today = excluded.visitors_today",
    "SELECT observed_at, visitors_today FROM notification_observations WHERE site_id = ?1 AND observed_at >= ?2 "
    "ORDER BY observed_at ASC",
    "SELECT observed_at, visitors_today FROM notification_observations WHERE site_id = ?1 AND observed_at >= ?2 "
    "AND observed_at <= ?3 ORDER BY observed_at ASC",
    "DELETE FROM notification_observations WHERE observed_at < ?1",
    "BEGIN DEFERRED",
    "COMMIT",
    kSqlSummaryPending,
    kSqlSettleSummary[0],
    kSqlSettleSummary[1],
    kSqlSettleSummary[2],
    // The sites in the order of kListSites, each with its summary row.
    "SELECT s.id, s.provider, s.provider_site_id, s.name, s.domain, s.credential_ref, s.is_favorite, s.last_fetched, "
    "m.pending, m.today_fetched_at, m.today_visitors, m.today_online, m.yesterday_fetched_at, m.yesterday_visitors, "
    "m.week_fetched_at, m.week_series "
    "FROM sites AS s LEFT JOIN site_summaries AS m ON m.site_id = s.id "
    "ORDER BY s.is_favorite DESC, s.name COLLATE NOCASE ASC",
    // kObservationsBetween, kept apart so that the overview binds the bounds once for all sites.
    "SELECT observed_at, visitors_today FROM notification_observations WHERE site_id = ?1 AND observed_at >= ?2 "
    "AND observed_at <= ?3 ORDER BY observed_at ASC",
    "SELECT pending, today_fetched_at, today_visitors, today_online, yesterday_fetched_at, yesterday_visitors, "
    "week_fetched_at, week_series FROM site_summaries WHERE site_id = ?1",
    "SAVEPOINT put_snapshot",
    "RELEASE put_snapshot",
};

// Reads the connection's last error, so it must run before another call on the same connection
// replaces it. With extended result codes on (see open_cache), the code shown is the extended one.
AppError db_error(sqlite3* db, std::string_view what) {
  return AppError::database(
      fmt::format("{}: {} (code {})", what, sqlite3_errmsg(db), sqlite3_extended_errcode(db)));
}

// One use of a statement. A statement kept on the connection is reset and its bound values are
// dropped when the use ends, so nothing of the call (bound texts included) outlives it; a
// statement prepared for this use alone is finalised.
class Stmt {
 public:
  // Takes over s. A null in_use marks a statement prepared for this use alone.
  Stmt(sqlite3* db, sqlite3_stmt* s, bool* in_use) : db_(db), s_(s), in_use_(in_use) {}
  // Copying is refused because two destructors would then reset, or finalise, the same statement.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    // No flag means Impl does not keep this statement, so finalising it here is its only release.
    if (!in_use_) {
      sqlite3_finalize(s_);
      return;
    }
    // The reset lets a half-read query let go of its read and makes the statement runnable again.
    // Clearing the bindings drops the SQLITE_STATIC pointers into the caller's strings. Clearing
    // the flag hands the kept statement back to Impl::prepare.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    *in_use_ = false;
  }

  // Binds with SQLITE_STATIC, so SQLite reads the caller's buffer without copying it. The string
  // must therefore outlive this Stmt. Each method below declares such strings before its
  // QM_PREPARE, so they are destroyed after the Stmt.
  bool text(int i, std::string_view v) {
    // A null pointer would bind NULL; an empty text must stay an empty text.
    const char* p = v.data() ? v.data() : "";
    return sqlite3_bind_text64(s_, i, p, v.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
  }
  bool integer(int i, std::int64_t v) { return sqlite3_bind_int64(s_, i, v) == SQLITE_OK; }

  // SQLITE_ROW or SQLITE_DONE, anything else is an error code.
  int step() { return sqlite3_step(s_); }

  // The raw handle, for sqlite3_column_* reads; it is valid only while this Stmt exists.
  sqlite3_stmt* get() const { return s_; }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
  // Null for a one-off statement; otherwise Impl's busy flag for this statement's slot, cleared by
  // the destructor.
  bool* in_use_;
};

// Strict: NULL, integer or blob in the column is an error that names the column, not an empty
// string. The length is read after sqlite3_column_text and taken from sqlite3_column_bytes, so
// embedded NULs are kept.
std::expected<std::string, AppError> column_text(sqlite3_stmt* s, int col, std::string_view name) {
  if (sqlite3_column_type(s, col) != SQLITE_TEXT)
    return std::unexpected(AppError::database(fmt::format("column {} is not text", name)));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

// Expects the column order of kListSites and kGetSite, which is also the first eight columns of
// kOverviewInputs: 0 id, 1 provider, 2 to 5 texts, 6 is_favorite, 7 last_fetched.
std::expected<Site, AppError> site_from_row(sqlite3_stmt* s) {
  Site site;
  auto provider_text = column_text(s, 1, "provider");
  if (!provider_text) return std::unexpected(provider_text.error());
  // Sites store the provider's display text (see insert_site), which is mapped back here. An
  // unmatched text becomes a database error naming it, and provider_from_str's own error is
  // dropped.
  auto provider = provider_from_str(*provider_text);
  if (!provider) return std::unexpected(AppError::database(fmt::format("unknown provider '{}'", *provider_text)));
  site.provider = *provider;
  // Pairs each required text column with the Site member it fills, through a pointer-to-member, so
  // the five texts share one read-and-check loop.
  struct Field {
    int col;
    std::string_view name;
    std::string Site::*member;
  };
  static constexpr Field kFields[] = {{0, "id", &Site::id},
                                      {2, "provider_site_id", &Site::providerSiteId},
                                      {3, "name", &Site::name},
                                      {4, "domain", &Site::domain},
                                      {5, "credential_ref", &Site::credentials}};
  for (const auto& f : kFields) {
    auto v = column_text(s, f.col, f.name);
    if (!v) return std::unexpected(v.error());
    site.*(f.member) = std::move(*v);
  }
  // Must be stored as an integer; any non-zero value reads as a favourite.
  if (sqlite3_column_type(s, 6) != SQLITE_INTEGER)
    return std::unexpected(AppError::database("column is_favorite is not an integer"));
  site.isFavorite = sqlite3_column_int64(s, 6) != 0;
  // Optional: NULL leaves lastFetched default-constructed, while any type other than text is an
  // error.
  if (sqlite3_column_type(s, 7) != SQLITE_NULL) {
    auto v = column_text(s, 7, "last_fetched");
    if (!v) return std::unexpected(v.error());
    site.lastFetched = std::move(*v);
  }
  return site;
}

// Column 0 is observed_at and column 1 is visitors_today. Negative counts are refused because
// Observation holds an unsigned count. record_observation refuses values above the int64 maximum,
// so both directions of the conversion are checked.
std::expected<Observation, AppError> observation_from_row(sqlite3_stmt* s) {
  auto at = column_text(s, 0, "observed_at");
  if (!at) return std::unexpected(at.error());
  if (sqlite3_column_type(s, 1) != SQLITE_INTEGER)
    return std::unexpected(AppError::database("column visitors_today is not an integer"));
  const sqlite3_int64 v = sqlite3_column_int64(s, 1);
  if (v < 0) return std::unexpected(AppError::database(fmt::format("visitors_today {} is negative", v)));
  return Observation{std::move(*at), static_cast<std::uint64_t>(v)};
}

// Reads the first row only. No row is an empty optional, not an error. The caller's Stmt resets
// the statement once the caller's scope ends.
std::expected<std::optional<AnalyticsSnapshot>, AppError> read_payload(Stmt& st) {
  const int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<AnalyticsSnapshot>{};
  if (rc != SQLITE_ROW) return std::unexpected(db_error(st.db(), "cannot read snapshot"));
  if (sqlite3_column_type(st.get(), 0) != SQLITE_TEXT)
    return std::unexpected(AppError::database("column payload is not text"));
  // Decoded straight from SQLite's buffer, which stays valid until the statement moves on.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
  // This view points into SQLite's row buffer, so it must not outlive this call;
  // snapshot_from_json gets it directly, without a copy.
  const std::string_view payload(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 0)));
  auto snap = snapshot_from_json(payload);
  if (!snap) return std::unexpected(AppError::serialization(snap.error()));
  return std::optional<AnalyticsSnapshot>{std::move(*snap)};
}

// Masks an extended code down to its primary byte. For example, SQLITE_CONSTRAINT_UNIQUE is 2067,
// which is 19 plus 8 shifted left by 8, and masks to 19, SQLITE_CONSTRAINT.
bool is_constraint(int rc) { return (rc & 0xFF) == SQLITE_CONSTRAINT; }

// Creates the database file owner-only when it is missing and narrows an existing one, so
// the journal files that SQLite derives from it are owner-only too.
void restrict_file(const std::filesystem::path& file, bool create) {
  // O_NOFOLLOW refuses a symlink at the path. Mode 0600 applies only when O_CREAT actually creates
  // the file, and the fchmod narrows both a created file and an existing one. With create false, a
  // missing file simply makes open fail.
  const int fd = ::open(file.c_str(), (create ? O_CREAT : 0) | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // SQLite reports its own error on open
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

// Cache holds only a pointer to this, which lets it be moved without touching the connection or
// its statements.
struct Cache::Impl {
  sqlite3* db = nullptr;
  // Each statement is prepared on its first use and kept for the life of the connection.
  std::array<sqlite3_stmt*, kSqlCount> stmts{};
  // True while a Stmt holds the kept statement. A call made while a method further up the stack
  // still holds the same statement then gets a separate one-off statement instead.
  std::array<bool, kSqlCount> in_use{};

  // Kept statements are finalised before the close; finalising an unprepared slot is a no-op
  // because that slot is still null.
  ~Impl() {
    for (auto* s : stmts) sqlite3_finalize(s);
    if (db) sqlite3_close_v2(db);
  }

  // The kept statement, or, while a caller further up still uses it, one prepared for this use.
  std::expected<std::pair<sqlite3_stmt*, bool*>, AppError> prepare(Sql which) {
    if (stmts[which] && !in_use[which]) {
      in_use[which] = true;
      return std::pair{stmts[which], &in_use[which]};
    }
    sqlite3_stmt* s = nullptr;
    // A length of -1 makes SQLite read the text up to its NUL terminator.
    if (sqlite3_prepare_v3(db, kSqlText[which], -1, stmts[which] ? 0 : SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
      // On failure SQLite leaves s null, so this finalise does nothing.
      sqlite3_finalize(s);
      return std::unexpected(db_error(db, "cannot prepare statement"));
    }
    if (stmts[which]) return std::pair{s, static_cast<bool*>(nullptr)};
    stmts[which] = s;
    in_use[which] = true;
    return std::pair{s, &in_use[which]};
  }
};

Cache::Cache(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from Cache has a null impl_. handle(), in_transaction() and rollback() check for that,
// while every other method dereferences impl_ directly.
Cache::Cache(Cache&&) noexcept = default;
Cache& Cache::operator=(Cache&&) noexcept = default;
Cache::~Cache() = default;

sqlite3* Cache::handle() const { return impl_ ? impl_->db : nullptr; }

// Prepares statement `which` as `name`, finalised at the end of the enclosing scope.
#define QM_PREPARE(name, which)                                \
  auto name##_raw = impl_->prepare(which);                     \
  if (!name##_raw) return std::unexpected(name##_raw.error()); \
  Stmt name(impl_->db, name##_raw->first, name##_raw->second)

namespace {
// For statements without result rows: any result other than SQLITE_DONE, a returned row included,
// becomes a database error with the connection's message.
std::expected<void, AppError> run_done(Stmt& st, std::string_view what) {
  if (st.step() != SQLITE_DONE) return std::unexpected(db_error(st.db(), what));
  return {};
}
// Bind failures, such as an index out of range or a value too large, are reported with the
// connection's current message.
AppError bind_error(sqlite3* db) { return db_error(db, "cannot bind value"); }
}  // namespace

// BEGIN DEFERRED takes no lock until the first read or write. SQLite has no nested BEGIN, so
// calling this inside an open transaction fails.
std::expected<void, AppError> Cache::begin() {
  QM_PREPARE(st, kBegin);
  return run_done(st, "cannot begin transaction");
}

std::expected<void, AppError> Cache::commit() {
  QM_PREPARE(st, kCommit);
  return run_done(st, "cannot commit transaction");
}

// Autocommit is off exactly while a transaction is open, including one opened by a savepoint
// outside any transaction.
bool Cache::in_transaction() const { return impl_ && !sqlite3_get_autocommit(impl_->db); }

void Cache::rollback() {
  // Does nothing outside a transaction or on a moved-from Cache; the result of the ROLLBACK is
  // dropped.
  if (impl_ && !sqlite3_get_autocommit(impl_->db)) sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Runs body between begin() and commit(). If begin fails, body never runs. If body fails, its
// writes are rolled back and its error is returned.
std::expected<void, AppError> Cache::transaction(const std::function<std::expected<void, AppError>()>& body) {
  if (auto r = begin(); !r) return r;
  auto result = body();
  if (!result) {
    rollback();
    return result;
  }
  // A failed COMMIT, for instance on SQLITE_BUSY, leaves the transaction open, so it is rolled
  // back here before the error is returned.
  if (auto r = commit(); !r) {
    rollback();
    return r;
  }
  return {};
}

// ---- sites ----

std::expected<std::vector<Site>, AppError> Cache::list_sites() {
  // Favourites come first, then names in NOCASE order, which folds ASCII letters only. One
  // unreadable row fails the whole list.
  QM_PREPARE(st, kListSites);
  std::vector<Site> out;
  for (;;) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(db_error(impl_->db, "cannot list sites"));
    auto site = site_from_row(st.get());
    if (!site) return std::unexpected(site.error());
    out.push_back(std::move(*site));
  }
  return out;
}

std::expected<Site, AppError> Cache::get_site(std::string_view id) {
  QM_PREPARE(st, kGetSite);
  if (!st.text(1, id)) return std::unexpected(bind_error(impl_->db));
  const int rc = st.step();
  // No row means the id is unknown, which is reported as not_found with that id.
  if (rc == SQLITE_DONE) return std::unexpected(AppError::not_found("site", std::string(id)));
  if (rc != SQLITE_ROW) return std::unexpected(db_error(impl_->db, "cannot read site"));
  return site_from_row(st.get());
}

std::expected<Site, AppError> Cache::insert_site(const NewSiteInput& input) {
  // The id is generated here rather than by the database, so the new row can be read back by it.
  const std::string id = new_uuid_v4();
  const std::string now = now_timestamp();
  {
    QM_PREPARE(st, kInsertSite);
    if (!st.text(1, id) || !st.text(2, provider_display(input.provider)) || !st.text(3, input.providerSiteId) ||
        !st.text(4, input.name) || !st.text(5, input.domain) || !st.text(6, input.credentials) ||
        !st.integer(7, input.isFavorite ? 1 : 0) || !st.text(8, now))
      return std::unexpected(bind_error(impl_->db));
    const int rc = st.step();
    if (rc != SQLITE_DONE) {
      // Every constraint failure is reported as the site already being added for that provider;
      // other failures carry SQLite's message.
      if (is_constraint(rc)) return std::unexpected(AppError::invalid_input("this site is already added for that provider"));
      return std::unexpected(db_error(impl_->db, "cannot insert site"));
    }
  }
  // The result is read back through site_from_row, so the caller gets the row exactly as it is
  // stored.
  return get_site(id);
}

std::expected<Site, AppError> Cache::update_site(std::string_view id, const SitePatch& patch) {
  // An unknown id returns get_site's not_found error before anything is written.
  auto current = get_site(id);
  if (!current) return current;
  Site merged = std::move(*current);
  // Fields the patch leaves unset keep their stored values. Provider and providerSiteId are never
  // changed by an update.
  if (patch.name) merged.name = *patch.name;
  if (patch.domain) merged.domain = *patch.domain;
  if (patch.credentials) merged.credentials = *patch.credentials;
  if (patch.isFavorite) merged.isFavorite = *patch.isFavorite;
  {
    QM_PREPARE(st, kUpdateSite);
    if (!st.text(1, id) || !st.text(2, merged.name) || !st.text(3, merged.domain) ||
        !st.text(4, merged.credentials) || !st.integer(5, merged.isFavorite ? 1 : 0))
      return std::unexpected(bind_error(impl_->db));
    if (auto r = run_done(st, "cannot update site"); !r) return std::unexpected(r.error());
  }
  return get_site(id);
}

std::expected<void, AppError> Cache::delete_site(std::string_view id) {
  QM_PREPARE(st, kDeleteSite);
  if (!st.text(1, id)) return std::unexpected(bind_error(impl_->db));
  if (auto r = run_done(st, "cannot delete site"); !r) return r;
  // sqlite3_changes64 counts the rows changed by the connection's most recent statement, so it is
  // read right after the delete. Zero rows means the id did not exist.
  if (sqlite3_changes64(impl_->db) == 0) return std::unexpected(AppError::not_found("site", std::string(id)));
  return {};
}

// Does not check that a row changed, so an unknown id succeeds silently.
std::expected<void, AppError> Cache::set_last_fetched(std::string_view id, std::string_view time) {
  QM_PREPARE(st, kSetLastFetched);
  if (!st.text(1, id) || !st.text(2, time)) return std::unexpected(bind_error(impl_->db));
  return run_done(st, "cannot set last fetched time");
}

std::expected<std::uint32_t, AppError> Cache::count_sites_for_credential(std::string_view credential_ref) {
  QM_PREPARE(st, kCountSitesForCredential);
  if (!st.text(1, credential_ref)) return std::unexpected(bind_error(impl_->db));
  // COUNT(*) always yields exactly one row, so anything other than SQLITE_ROW is a failure.
  if (st.step() != SQLITE_ROW) return std::unexpected(db_error(impl_->db, "cannot count sites"));
  const sqlite3_int64 n = sqlite3_column_int64(st.get(), 0);
  // Guards the narrowing to uint32 below.
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(AppError::database(fmt::format("site count {} out of range", n)));
  return static_cast<std::uint32_t>(n);
}

// ---- snapshots ----

// The snapshot, its summary row and the trimming of custom ranges land together or not at all,
// inside a caller's transaction as well as without one. Without one, the savepoint is the
// transaction: the write lock taken by the first statement keeps another process from storing a
// newer snapshot between this one and the summary settled from it.
std::expected<void, AppError> Cache::put_snapshot(const AnalyticsSnapshot& snapshot) {
  std::string payload;
  try {
    // Serialisation happens before anything is written, so a throwing encoder leaves the database
    // untouched.
    payload = snapshot_to_json(snapshot);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::serialization(e.what()));
  }
  {
    // A savepoint nests inside a caller's open transaction; with none open, it begins one.
    QM_PREPARE(st, kSavepointSnapshot);
    if (auto r = run_done(st, "cannot begin storing the snapshot"); !r) return r;
  }
  auto result = write_snapshot(snapshot, payload);
  if (result) {
    QM_PREPARE(st, kReleaseSnapshot);
    result = run_done(st, "cannot commit the snapshot");
    if (result) return result;
  }
  // Undo everything since the savepoint, then end it; a failure here leaves nothing better to do.
  sqlite3_exec(impl_->db, "ROLLBACK TO put_snapshot; RELEASE put_snapshot", nullptr, nullptr, nullptr);
  return result;
}

std::expected<void, AppError> Cache::write_snapshot(const AnalyticsSnapshot& snapshot, std::string_view payload) {
  // The range's display text is part of the upsert key, together with the site and the detail, so
  // storing a range again replaces its payload and fetch time.
  const std::string range = date_range_display(snapshot.dateRange);
  {
    QM_PREPARE(st, kPutSnapshot);
    if (!st.text(1, snapshot.siteId) || !st.text(2, range) || !st.text(3, snapshot_detail_str(snapshot.detail)) ||
        !st.text(4, snapshot.fetchedAt) || !st.text(5, payload))
      return std::unexpected(bind_error(impl_->db));
    if (auto r = run_done(st, "cannot store snapshot"); !r) return r;
  }
  // Snapshots of the three summary ranges re-settle the summary row and return here, so the
  // trimming below only ever sees other ranges.
  if (snapshot.dateRange == DateRange::today() || snapshot.dateRange == DateRange::yesterday() ||
      snapshot.dateRange == DateRange::last7())
    return settle_summary(snapshot.siteId);
  // Other fixed ranges are stored as they are, with no summary and no trim.
  if (!snapshot.dateRange.is_custom()) return {};
  // Deletes every snapshot of the site whose range text begins with custom:, whatever its detail,
  // except the newest kCustomSnapshotsKept, ordered by fetched_at and then rowid. LIMIT -1 OFFSET
  // n skips the first n and takes the rest. For example, with n = 5 and seven such rows, the two
  // oldest are deleted.
  QM_PREPARE(st, kTrimCustomSnapshots);
  if (!st.text(1, snapshot.siteId) || !st.text(2, "custom:%") ||
      !st.integer(3, static_cast<std::int64_t>(kCustomSnapshotsKept)))
    return std::unexpected(bind_error(impl_->db));
  if (auto r = run_done(st, "cannot trim custom-range snapshots"); !r) return r;
  // Read right after the trim, so the count is that statement's own.
  if (const auto evicted = sqlite3_changes64(impl_->db); evicted > 0)
    cache_log()->debug("evicted {} stale custom-range snapshot(s) for site {}", evicted, snapshot.siteId);
  return {};
}

// The five statements stay held until this returns, and their Stmts then reset them. If a caller
// further up already holds one of them, prepare hands out a one-off copy of it.
std::expected<void, AppError> Cache::settle_summary(std::string_view site_id) {
  QM_PREPARE(pending, kSummaryPending);
  QM_PREPARE(latest, kLatestSnapshot);
  QM_PREPARE(today, kSettleToday);
  QM_PREPARE(yesterday, kSettleYesterday);
  QM_PREPARE(week, kSettleWeek);
  return settle_site_summary(impl_->db, {pending.get(), latest.get(), {today.get(), yesterday.get(), week.get()}},
                             site_id);
}

std::expected<std::optional<AnalyticsSnapshot>, AppError> Cache::get_snapshot(std::string_view site_id,
                                                                                const DateRange& range,
                                                                                SnapshotDetail detail) {
  // Declared before the Stmt, so it is destroyed after the Stmt has cleared its binding.
  const std::string range_text = date_range_display(range);
  QM_PREPARE(st, kGetSnapshot);
  if (!st.text(1, site_id) || !st.text(2, range_text) || !st.text(3, snapshot_detail_str(detail)))
    return std::unexpected(bind_error(impl_->db));
  return read_payload(st);
}

std::expected<std::optional<AnalyticsSnapshot>, AppError> Cache::latest_snapshot(std::string_view site_id,
                                                                                   const DateRange& range) {
  const std::string range_text = date_range_display(range);
  // kLatestSnapshot binds only the site and the range text, so the detail is not part of this
  // lookup.
  QM_PREPARE(st, kLatestSnapshot);
  if (!st.text(1, site_id) || !st.text(2, range_text)) return std::unexpected(bind_error(impl_->db));
  return read_payload(st);
}

// ---- settings ----

std::expected<AppSettings, AppError> Cache::load_settings() {
  QM_PREPARE(st, kLoadSettings);
  if (!st.text(1, kSettingsKey)) return std::unexpected(bind_error(impl_->db));
  const int rc = st.step();
  // No row yet gives default settings, so a fresh database loads without an error. An existing but
  // undecodable row is a serialization error instead.
  if (rc == SQLITE_DONE) return AppSettings{};
  if (rc != SQLITE_ROW) return std::unexpected(db_error(impl_->db, "cannot read settings"));
  auto text = column_text(st.get(), 0, "value");
  if (!text) return std::unexpected(text.error());
  auto settings = app_settings_from_json(*text);
  if (!settings) return std::unexpected(AppError::serialization(settings.error()));
  return *settings;
}

std::expected<void, AppError> Cache::save_settings(const AppSettings& settings) {
  std::string text;
  try {
    text = app_settings_to_json(settings);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::serialization(e.what()));
  }
  QM_PREPARE(st, kSaveSettings);
  // The upsert on key replaces the single settings row.
  if (!st.text(1, kSettingsKey) || !st.text(2, text)) return std::unexpected(bind_error(impl_->db));
  return run_done(st, "cannot save settings");
}

// ---- credentials ----

std::expected<std::vector<CredentialSummary>, AppError> Cache::list_credentials() {
  QM_PREPARE(st, kListCredentials);
  std::vector<CredentialSummary> out;
  for (;;) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(db_error(impl_->db, "cannot list credentials"));
    CredentialSummary c;
    auto ref = column_text(st.get(), 0, "credential_ref");
    auto provider = column_text(st.get(), 1, "provider");
    auto label = column_text(st.get(), 2, "label");
    auto created = column_text(st.get(), 3, "created_at");
    // All four columns are read first. The first failure in the order ref, provider, label,
    // created is the one returned.
    for (auto* v : {&ref, &provider, &label, &created})
      if (!*v) return std::unexpected(v->error());
    // Unlike site_from_row, this passes provider_from_str's own error on unchanged.
    auto p = provider_from_str(*provider);
    if (!p) return std::unexpected(p.error());
    out.push_back(CredentialSummary{std::move(*ref), *p, std::move(*label), std::move(*created)});
  }
  return out;
}

std::expected<CredentialSummary, AppError> Cache::insert_credential(std::string_view credential_ref,
                                                                    Provider provider, std::string_view label) {
  // The summary is built here with the current time and returned as-is, without reading the row
  // back.
  CredentialSummary c{std::string(credential_ref), provider, std::string(label), now_timestamp()};
  QM_PREPARE(st, kInsertCredential);
  if (!st.text(1, c.ref) || !st.text(2, provider_display(provider)) || !st.text(3, c.label) ||
      !st.text(4, c.createdAt))
    return std::unexpected(bind_error(impl_->db));
  // A failed insert, a duplicate ref included, comes back as the generic database error.
  if (auto r = run_done(st, "cannot insert credential"); !r) return std::unexpected(r.error());
  return c;
}

std::expected<void, AppError> Cache::delete_credential(std::string_view credential_ref) {
  // Succeeds even when no row matched the ref.
  QM_PREPARE(st, kDeleteCredential);
  if (!st.text(1, credential_ref)) return std::unexpected(bind_error(impl_->db));
  return run_done(st, "cannot delete credential");
}

std::expected<Provider, AppError> Cache::credential_provider(std::string_view credential_ref) {
  QM_PREPARE(st, kCredentialProvider);
  if (!st.text(1, credential_ref)) return std::unexpected(bind_error(impl_->db));
  const int rc = st.step();
  // A missing ref is not_found. An unknown provider text returns provider_from_str's own error.
  if (rc == SQLITE_DONE) return std::unexpected(AppError::not_found("credential", std::string(credential_ref)));
  if (rc != SQLITE_ROW) return std::unexpected(db_error(impl_->db, "cannot read credential"));
  auto text = column_text(st.get(), 0, "provider");
  if (!text) return std::unexpected(text.error());
  return provider_from_str(*text);
}

// ---- notification state ----

std::expected<std::optional<std::string>, AppError> Cache::notification_last_fired(std::string_view site_id,
                                                                                    std::string_view kind) {
  QM_PREPARE(st, kNotificationLastFired);
  if (!st.text(1, site_id) || !st.text(2, kind)) return std::unexpected(bind_error(impl_->db));
  const int rc = st.step();
  // Never fired for this site and kind gives an empty optional.
  if (rc == SQLITE_DONE) return std::optional<std::string>{};
  if (rc != SQLITE_ROW) return std::unexpected(db_error(impl_->db, "cannot read notification state"));
  auto text = column_text(st.get(), 0, "last_fired_at");
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>{std::move(*text)};
}

std::expected<void, AppError> Cache::set_notification_fired(std::string_view site_id, std::string_view kind,
                                                             std::string_view time) {
  // The upsert on site and kind replaces the previous firing time.
  QM_PREPARE(st, kSetNotificationFired);
  if (!st.text(1, site_id) || !st.text(2, kind) || !st.text(3, time)) return std::unexpected(bind_error(impl_->db));
  return run_done(st, "cannot record notification");
}

std::expected<void, AppError> Cache::prune_notification_state() {
  QM_PREPARE(st, kPruneNotificationState);
  // Removes state for sites that no longer exist, but rows under kReservedNotificationSiteId are
  // kept even though they match no site.
  if (!st.text(1, kReservedNotificationSiteId)) return std::unexpected(bind_error(impl_->db));
  return run_done(st, "cannot prune notification state");
}

// ---- observations ----

std::expected<void, AppError> Cache::record_observation(std::string_view site_id, std::string_view observed_at,
                                                         std::uint64_t visitors_today) {
  // Checked before binding because the value is stored as a signed 64-bit integer.
  if (visitors_today > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(AppError::database(fmt::format("visitor count {} is too large to store", visitors_today)));
  QM_PREPARE(st, kRecordObservation);
  // The upsert on site and observed_at means a second count for the same moment replaces the
  // first.
  if (!st.text(1, site_id) || !st.text(2, observed_at) || !st.integer(3, static_cast<std::int64_t>(visitors_today)))
    return std::unexpected(bind_error(impl_->db));
  return run_done(st, "cannot record observation");
}

namespace {
// Does not reset the statement. The caller's Stmt does that at scope end, or the caller resets it
// explicitly, as each_overview_input does. One bad row fails the whole read.
std::expected<std::vector<Observation>, AppError> read_observations(Stmt& st) {
  std::vector<Observation> out;
  for (;;) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(db_error(st.db(), "cannot read observations"));
    auto o = observation_from_row(st.get());
    if (!o) return std::unexpected(o.error());
    out.push_back(std::move(*o));
  }
  return out;
}
}  // namespace

// Both values are bound as text and compared as text, so from must use observed_at's format. The
// bound is inclusive, and rows come back oldest first.
std::expected<std::vector<Observation>, AppError> Cache::observations_since(std::string_view site_id,
                                                                             std::string_view from) {
  QM_PREPARE(st, kObservationsSince);
  if (!st.text(1, site_id) || !st.text(2, from)) return std::unexpected(bind_error(impl_->db));
  return read_observations(st);
}

// Both bounds are inclusive.
std::expected<std::vector<Observation>, AppError> Cache::observations_between(std::string_view site_id,
                                                                               std::string_view from,
                                                                               std::string_view to) {
  QM_PREPARE(st, kObservationsBetween);
  if (!st.text(1, site_id) || !st.text(2, from) || !st.text(3, to)) return std::unexpected(bind_error(impl_->db));
  return read_observations(st);
}

// Deletes only rows strictly older than the cutoff, across all sites.
std::expected<void, AppError> Cache::prune_observations(std::string_view cutoff) {
  QM_PREPARE(st, kPruneObservations);
  if (!st.text(1, cutoff)) return std::unexpected(bind_error(impl_->db));
  return run_done(st, "cannot prune observations");
}

// ---- the overview's input ----

// A summary row as read: per range, the figures (nothing when the site has no snapshot of the
// range), or no answer when the range must be read from the snapshots.
struct Cache::SummaryFigures {
  // Indexed by the SummaryRange value, in the same order as dst in complete_overview_input.
  std::array<std::optional<std::optional<RangeFigures>>, 3> ranges;
};

namespace {

// Lenient counterpart of column_text: a wrong type gives nullopt, not an error.
std::optional<std::string> text_at(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

// The summary columns starting at `col` (pending, then the ranges' columns in table order);
// a NULL pending means the site has no summary row.
std::optional<std::optional<RangeFigures>> summary_range(sqlite3_stmt* s, int col, SummaryRange r) {
  using Out = std::optional<std::optional<RangeFigures>>;
  // A NULL pending means the LEFT JOIN found no summary row, so the range is taken from the
  // snapshots.
  if (sqlite3_column_type(s, col) != SQLITE_INTEGER) return std::nullopt;
  // The range's pending bit is set, so the stored figures for it are not used.
  if ((sqlite3_column_int64(s, col) & summary_bit(r)) != 0) return std::nullopt;
  // Offsets from pending: today's fetched_at is at +1, visitors at +2 and online at +3;
  // yesterday's fetched_at is at +4 and visitors at +5; the week's fetched_at is at +6 and its
  // series at +7. With col = 8, as in kOverviewInputs, yesterday's fetched_at is column 12.
  static constexpr int kFirst[] = {1, 4, 6};  // each range's fetch time, after pending
  const int at = col + kFirst[static_cast<int>(r)];
  // A NULL fetch time means the summary knows there is no snapshot of this range, so nothing is
  // read from the snapshots either.
  if (sqlite3_column_type(s, at) == SQLITE_NULL) return Out{std::optional<RangeFigures>{}};
  auto fetched = text_at(s, at);
  // Every malformed column in this function gives nullopt, which sends the range to the snapshots
  // instead of failing the overview.
  if (!fetched) return std::nullopt;
  RangeFigures f;
  f.fetchedAt = std::move(*fetched);
  if (r == SummaryRange::Week) {
    // The week's series is stored as a blob and decoded by decode_series; an undecodable blob
    // falls back like any other bad column.
    if (sqlite3_column_type(s, at + 1) != SQLITE_BLOB) return std::nullopt;
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, at + 1));
    auto series = decode_series(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, at + 1))));
    if (!series) return std::nullopt;
    f.series = std::move(*series);
    return Out{std::move(f)};
  }
  if (sqlite3_column_type(s, at + 1) != SQLITE_INTEGER) return std::nullopt;
  f.visitors = static_cast<std::uint64_t>(sqlite3_column_int64(s, at + 1));
  // The online count is optional and belongs to today only. A value outside uint32 falls back to
  // the snapshots.
  if (r == SummaryRange::Today && sqlite3_column_type(s, at + 2) != SQLITE_NULL) {
    if (sqlite3_column_type(s, at + 2) != SQLITE_INTEGER) return std::nullopt;
    const sqlite3_int64 online = sqlite3_column_int64(s, at + 2);
    if (online < 0 || online > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    f.visitorsOnline = static_cast<std::uint32_t>(online);
  }
  return Out{std::move(f)};
}

}  // namespace

// For each range, uses the summary's answer when it has one; otherwise the latest stored snapshot
// of that range. With no snapshot, the target is left as it was.
std::expected<void, AppError> Cache::complete_overview_input(SiteOverviewInput& input, SummaryFigures& summary) {
  for (const SummaryRange r : kSummaryRanges) {
    const auto i = static_cast<std::size_t>(r);
    std::optional<RangeFigures>* dst[] = {&input.today, &input.yesterday, &input.week};
    if (summary.ranges[i]) {
      *dst[i] = std::move(*summary.ranges[i]);
      continue;
    }
    auto snap = latest_snapshot(input.site.id, summary_date_range(r));
    if (!snap) return std::unexpected(std::move(snap.error()));
    if (!*snap) continue;
    // Figures from a snapshot take its fetch time, visitors and online count, with an empty
    // series. Only the week range takes the snapshot's visitor timeseries.
    RangeFigures f{std::move((*snap)->fetchedAt), (*snap)->metrics.visitors, (*snap)->metrics.visitorsOnline, {}};
    if (r == SummaryRange::Week) f.series = std::move((*snap)->visitorsTimeseries);
    *dst[i] = std::move(f);
  }
  return {};
}



// One pass over the sites joined with their summary rows, in kListSites order, calling each once
// per site. Observations for every site use the same from/to bounds, bound once on a separate
// statement.
std::expected<void, AppError> Cache::each_overview_input(
    std::string_view from, std::string_view to,
    const std::function<std::expected<void, AppError>(SiteOverviewInput&&)>& each) {
  QM_PREPARE(st, kOverviewInputs);
  QM_PREPARE(obs, kOverviewObservations);
  // A failed bounds bind does not stop the pass; it is recorded as each site's observations error.
  const bool bounds = obs.text(2, from) && obs.text(3, to);
  // The first error from completing an input or from the callback; once set, later sites are read
  // but no longer passed to each.
  std::optional<AppError> failed;
  for (;;) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(db_error(impl_->db, "cannot list sites"));
    auto site = site_from_row(st.get());
    if (!site) return std::unexpected(site.error());
    // After a failure, the remaining sites are only read: a site row that does not read is
    // the error that counts, as listing the sites would have reported it first.
    if (failed) continue;
    SiteOverviewInput input;
    input.site = std::move(*site);
    SummaryFigures summary;
    for (const SummaryRange r : kSummaryRanges)
      summary.ranges[static_cast<std::size_t>(r)] = summary_range(st.get(), 8, r);
    auto done = complete_overview_input(input, summary);
    if (done) {
      // The bounds stay bound across sites because sqlite3_reset keeps bindings, so only the site
      // id is rebound here.
      if (!bounds || !obs.text(1, input.site.id)) {
        input.observations = std::unexpected(bind_error(impl_->db));
      } else {
        input.observations = read_observations(obs);
        // Reset so that the next site's step restarts the query instead of continuing the finished
        // one.
        sqlite3_reset(obs.get());
      }
    }
    // A failure to read observations is carried inside the input rather than returned, so each
    // still sees the site.
    if (done) done = each(std::move(input));
    if (!done) failed = std::move(done.error());
  }
  // Every row was read, so a bad site row later in the list would have been returned above
  // instead.
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

std::expected<SiteOverviewInput, AppError> Cache::overview_input(const Site& site, std::string_view from,
                                                                 std::string_view to) {
  // The single-site form of each_overview_input.
  SiteOverviewInput input;
  input.site = site;
  SummaryFigures summary;
  {
    QM_PREPARE(st, kSiteSummary);
    if (!st.text(1, site.id)) return std::unexpected(bind_error(impl_->db));
    const int rc = st.step();
    if (rc == SQLITE_ROW) {
      for (const SummaryRange r : kSummaryRanges)
        summary.ranges[static_cast<std::size_t>(r)] = summary_range(st.get(), 0, r);
    } else if (rc != SQLITE_DONE) {
      return std::unexpected(db_error(impl_->db, "cannot read the site summary"));
    }
  }
  if (auto r = complete_overview_input(input, summary); !r) return std::unexpected(std::move(r.error()));
  // As in each_overview_input, an observations error goes into the input and this call still
  // succeeds.
  input.observations = observations_between(input.site.id, from, to);
  return input;
}

#undef QM_PREPARE

// ---- JSON of credential summaries ----

namespace {
// The provider is written as its display text, the same form the credentials table stores.
void write_summary(JsonWriter& w, const CredentialSummary& c) {
  w.begin_object();
  w.key("ref").str(c.ref);
  w.key("provider").str(provider_display(c.provider));
  w.key("label").str(c.label);
  w.key("createdAt").str(c.createdAt);
  w.end_object();
}
}  // namespace

// The same object layout as each element of credential_summaries_to_json.
std::string credential_summary_to_json(const CredentialSummary& c) {
  JsonWriter w;
  write_summary(w, c);
  return w.take();
}

std::string credential_summaries_to_json(const std::vector<CredentialSummary>& list) {
  JsonWriter w;
  w.begin_array();
  for (const auto& c : list) write_summary(w, c);
  w.end_array();
  return w.take();
}

// ---- opening ----

AppError data_folder_error() {
  // The user-facing message is built by restart_and_write_sentence; open_cache returns this when
  // the data folder cannot be created.
  return AppError::internal(restart_and_write_sentence("Quillmetric could not open its data folder."));
}

std::expected<Cache, AppError> open_cache(const std::filesystem::path& data_dir, std::chrono::milliseconds busy_timeout) {
  std::error_code ec;
  // Succeeds when the folder already exists; only a real failure reaches the error.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    cache_log()->warn("cannot create app data directory {}: {}", data_dir.string(), ec.message());
    return std::unexpected(data_folder_error());
  }
  // The folder holds the sealed credentials and the user's data: owner only.
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) cache_log()->warn("cannot restrict app data directory {}: {}", data_dir.string(), ec.message());

  const std::filesystem::path file = data_dir / kDatabaseFileName;
  restrict_file(file, true);

  auto impl = std::make_unique<Cache::Impl>();
  // With SQLITE_OPEN_NOMUTEX SQLite adds no locking of its own to this connection, so it must not
  // be used from two threads at once.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // On a failed open, SQLite may still hand back a handle. The Impl's destructor closes it when
  // impl goes out of scope on this return.
  if (sqlite3_open_v2(file.c_str(), &impl->db, flags, nullptr) != SQLITE_OK) {
    // The handle is null only when SQLite could not allocate one.
    const std::string why = impl->db ? sqlite3_errmsg(impl->db) : "out of memory";
    return std::unexpected(AppError::internal(fmt::format("cannot open local cache at {}: {}", file.string(), why)));
  }
  // Enables extended result codes, which is why is_constraint masks the low byte.
  sqlite3_extended_result_codes(impl->db, 1);
  // Makes SQLite wait up to this many milliseconds on a locked database before returning
  // SQLITE_BUSY.
  sqlite3_busy_timeout(impl->db, static_cast<int>(busy_timeout.count()));

  // WAL mode is stored in the database file and lets readers and the single writer run without
  // blocking each other.
  if (sqlite3_exec(impl->db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(impl->db, "cannot set journal mode"));
  if (sqlite3_exec(impl->db, "PRAGMA foreign_keys = 1", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(impl->db, "cannot enable foreign keys"));
  // With WAL a commit need not wait for the disk: the file stays consistent, and only the last
  // commits before a power loss can go (never on a crash of the program). A refresh commits
  // each fetched range while the store lock is held, so a flush per commit would stall every job.
  if (sqlite3_exec(impl->db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(impl->db, "cannot set the synchronous mode"));

  // Room for what the overview reads at once (every site's row, summary and observation pages)
  // with a wide margin; the default 2 MB is outgrown at a few hundred sites.
  if (sqlite3_exec(impl->db, "PRAGMA cache_size = -16384", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(impl->db, "cannot size the page cache"));

  // Migrations run before ensure_cache_structures.
  if (auto r = migrate_schema(impl->db); !r) return std::unexpected(r.error());
  if (auto r = ensure_cache_structures(impl->db); !r) return std::unexpected(r.error());

  // Side files left by SQLite are narrowed too; missing ones are skipped, since restrict_file is
  // called with create false.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path side = file;
    side += suffix;
    if (std::filesystem::exists(side, ec)) restrict_file(side, false);
  }

  cache_log()->info("local cache ready at {}", file.string());
  // The connection is live, configured and migrated, and the Cache takes ownership of it.
  return Cache(std::move(impl));
}

}  // namespace qm
