#pragma once
// The local store: one SQLite connection and one method per statement. Callers hold the
// store lock of AppState around every call; the connection is used by one thread at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_error.hpp"
#include "models/dates.hpp"
#include "models/provider.hpp"
#include "models/settings.hpp"
#include "models/site.hpp"
#include "models/snapshot.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qm {

inline constexpr std::string_view kDatabaseFileName = "quillmetric.db";
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
// Custom-range snapshots kept per site, both detail levels together.
inline constexpr std::size_t kCustomSnapshotsKept = 12;
// The notification_state site id of rows that belong to no site.
inline constexpr std::string_view kReservedNotificationSiteId = "*";

// What the front end may see of a stored credential.
struct CredentialSummary {
  std::string ref;
  Provider provider = Provider::Clicky;
  std::string label;
  std::string createdAt;

  bool operator==(const CredentialSummary&) const = default;
};
// {"ref":..,"provider":..,"label":..,"createdAt":..}
std::string credential_summary_to_json(const CredentialSummary& c);
std::string credential_summaries_to_json(const std::vector<CredentialSummary>& list);

// A visitor count seen by a refresh.
struct Observation {
  std::string observedAt;
  std::uint64_t visitorsToday = 0;

  bool operator==(const Observation&) const = default;
};

// What the overview shows of the newest snapshot of one fixed range.
struct RangeFigures {
  std::string fetchedAt;
  std::uint64_t visitors = 0;
  std::optional<std::uint32_t> visitorsOnline;
  std::vector<TimeseriesPoint> series;  // Last 7 days only

  bool operator==(const RangeFigures&) const = default;
};

// What the overview needs of one site: its newest Today, Yesterday and Last 7 days figures
// (at either detail level) and its observations between two times, both included, ascending,
// or the error that kept them from being read.
struct SiteOverviewInput {
  Site site;
  std::optional<RangeFigures> today;
  std::optional<RangeFigures> yesterday;
  std::optional<RangeFigures> week;
  std::expected<std::vector<Observation>, AppError> observations = std::vector<Observation>{};
};

class Cache;

// The error of an application data folder that cannot be resolved or created.
AppError data_folder_error();

// Opens (creating when missing) `quillmetric.db` in `data_dir`, sets the connection up and
// brings the schema to the current version. Tests may pass a shorter busy time-out.
std::expected<Cache, AppError> open_cache(const std::filesystem::path& data_dir,
                                          std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout);

class Cache {
 public:
  Cache(Cache&&) noexcept;
  Cache& operator=(Cache&&) noexcept;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache();

  // The raw connection, for the credential secrets module.
  sqlite3* handle() const;

  // Transactions ("BEGIN DEFERRED"). `transaction` commits when `body` succeeds and rolls
  // back otherwise; the body's error is returned unchanged.
  std::expected<void, AppError> begin();
  std::expected<void, AppError> commit();
  void rollback();
  std::expected<void, AppError> transaction(const std::function<std::expected<void, AppError>()>& body);
  bool in_transaction() const;

  // Sites.
  std::expected<std::vector<Site>, AppError> list_sites();
  std::expected<Site, AppError> get_site(std::string_view id);
  std::expected<Site, AppError> insert_site(const NewSiteInput& input);
  std::expected<Site, AppError> update_site(std::string_view id, const SitePatch& patch);
  std::expected<void, AppError> delete_site(std::string_view id);
  std::expected<void, AppError> set_last_fetched(std::string_view id, std::string_view time);
  std::expected<std::uint32_t, AppError> count_sites_for_credential(std::string_view credential_ref);

  // Cached snapshots.
  std::expected<void, AppError> put_snapshot(const AnalyticsSnapshot& snapshot);
  std::expected<std::optional<AnalyticsSnapshot>, AppError> get_snapshot(std::string_view site_id,
                                                                          const DateRange& range,
                                                                          SnapshotDetail detail);
  std::expected<std::optional<AnalyticsSnapshot>, AppError> latest_snapshot(std::string_view site_id,
                                                                             const DateRange& range);

  // Settings: the defaults when none are stored.
  std::expected<AppSettings, AppError> load_settings();
  std::expected<void, AppError> save_settings(const AppSettings& settings);

  // Credential rows (the sealed secret fields live in the secrets module).
  std::expected<std::vector<CredentialSummary>, AppError> list_credentials();
  std::expected<CredentialSummary, AppError> insert_credential(std::string_view credential_ref,
                                                               Provider provider, std::string_view label);
  std::expected<void, AppError> delete_credential(std::string_view credential_ref);
  std::expected<Provider, AppError> credential_provider(std::string_view credential_ref);

  // Notification state.
  std::expected<std::optional<std::string>, AppError> notification_last_fired(std::string_view site_id,
                                                                              std::string_view kind);
  std::expected<void, AppError> set_notification_fired(std::string_view site_id, std::string_view kind,
                                                       std::string_view time);
  std::expected<void, AppError> prune_notification_state();

  // Observations.
  std::expected<void, AppError> record_observation(std::string_view site_id, std::string_view observed_at,
                                                   std::uint64_t visitors_today);
  std::expected<std::vector<Observation>, AppError> observations_since(std::string_view site_id,
                                                                       std::string_view from);
  std::expected<std::vector<Observation>, AppError> observations_between(std::string_view site_id,
                                                                         std::string_view from,
                                                                         std::string_view to);
  std::expected<void, AppError> prune_observations(std::string_view cutoff);

  // The overview's input. `each` is called for every site, in the order of list_sites, with
  // its observations between `from` and `to`; the first error of a snapshot read or of `each`
  // ends the walk and is returned.
  std::expected<void, AppError> each_overview_input(
      std::string_view from, std::string_view to,
      const std::function<std::expected<void, AppError>(SiteOverviewInput&&)>& each);
  // The same for one site.
  std::expected<SiteOverviewInput, AppError> overview_input(const Site& site, std::string_view from,
                                                            std::string_view to);

 private:
  struct Impl;
  struct SummaryFigures;
  // The statements of put_snapshot, run inside its savepoint.
  std::expected<void, AppError> write_snapshot(const AnalyticsSnapshot& snapshot, std::string_view payload);
  // Fills the ranges of the site's summary row that its snapshots changed.
  std::expected<void, AppError> settle_summary(std::string_view site_id);
  // Fills an overview input's ranges from what its summary row held; those the row could not
  // give are read from the snapshots.
  std::expected<void, AppError> complete_overview_input(SiteOverviewInput& input, SummaryFigures& summary);
  explicit Cache(std::unique_ptr<Impl> impl);
  friend std::expected<Cache, AppError> open_cache(const std::filesystem::path&, std::chrono::milliseconds);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm
