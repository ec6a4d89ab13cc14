#pragma once
// The refresh engine: one bounded cycle over every site that is fair between services.
//
// A cycle reads the settings, the sites and every site's credential, then runs one job per
// site: at most n = max(refreshConcurrency, 1) jobs unfinished at a time, started in an order
// that alternates between the services, and at most max(1, min(n, the service's limit)) jobs of
// one service past its permit at a time. Each job fetches today, yesterday and the last 7 days
// one after another, stores what arrives, rebuilds the site's row and announces it with
// "site-refreshed".
#include <array>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/app_error.hpp"
#include "models/overview.hpp"
#include "models/site.hpp"
#include "providers/traits.hpp"

namespace qm {

class AppHandle;
struct AppState;

// The ranges every job fetches, in order, at overview detail.
inline const std::array<DateRange, 3> REFRESH_RANGES = {DateRange::today(), DateRange::yesterday(),
                                                             DateRange::last7()};

// Finds a service's implementation. The product looks in AppState::providers; tests and the
// benchmark hand in their own.
using ProviderLookup = std::function<std::expected<const AnalyticsProvider*, ProviderError>(Provider)>;
ProviderLookup table_lookup(const ProviderTable& table);

// A counting semaphore that hands its permits out in the order the waiters arrived.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::uint32_t permits) : available_(permits), initial_(permits) {}

  // Takes a place in the queue; the ticket then waits with acquire().
  std::uint64_t arrive();
  // Waits until every earlier ticket has been served and a permit is free, and takes it.
  void acquire(std::uint64_t ticket);
  void release();
  // The permits it was made with.
  std::uint32_t permits() const { return initial_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint32_t available_;
  const std::uint32_t initial_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// One semaphore per service that has an implementation and occurs among the sites.
using ProviderSemaphores = std::map<Provider, std::shared_ptr<FifoSemaphore>>;

// One site's work within a cycle. The secrets are wiped when the job goes.
struct RefreshJob {
  Site site;
  CredentialSecrets secrets;

  RefreshJob(Site s, CredentialSecrets c) : site(std::move(s)), secrets(std::move(c)) {}
  RefreshJob(RefreshJob&&) = default;
  RefreshJob& operator=(RefreshJob&&) = default;
  ~RefreshJob();
};

struct RangeRefreshOutcome {
  std::uint32_t stored = 0;
  std::optional<ProviderError> last_error;
};

// The plain forms use AppState::providers and are not overloaded, so callers may hold them as
// callables; the `_using` forms take the provider lookup (tests, the benchmark).

// One cycle; call only while holding state.refresh_permit.
std::expected<RefreshSummary, AppError> refresh_all(AppHandle& app, AppState& state);
std::expected<RefreshSummary, AppError> refresh_all_using(AppHandle& app, AppState& state, const ProviderLookup& lookup);
// Waits for the refresh permit, runs one cycle, gives the permit back.
std::expected<RefreshSummary, AppError> refresh_all_with_permit(AppHandle& app, AppState& state);
std::expected<RefreshSummary, AppError> refresh_all_with_permit_using(AppHandle& app, AppState& state,
                                                                      const ProviderLookup& lookup);
// Runs one cycle only when the permit is free at this moment; nothing when another cycle holds it.
std::optional<std::expected<RefreshSummary, AppError>> try_refresh_all(AppHandle& app, AppState& state);
std::optional<std::expected<RefreshSummary, AppError>> try_refresh_all_using(AppHandle& app, AppState& state,
                                                                             const ProviderLookup& lookup);

// The pieces of a cycle.
ProviderSemaphores provider_refresh_semaphores(const std::vector<Site>& sites, std::uint64_t n,
                                               const ProviderLookup& lookup);
// Round-robin across services in first-seen order; list order within a service.
std::vector<RefreshJob> interleave_by_provider(std::vector<RefreshJob> jobs);
// Runs the jobs on threads of their own, at most `n` unfinished at a time, starting them in list
// order. `on_finished` (may be empty) gets each job's index and flag as it finishes, one call at a
// time. Returns the flags in job order.
std::vector<bool> refresh_sites_stream(std::vector<RefreshJob> jobs, std::uint64_t n, const ProviderSemaphores& sems,
                                       AppHandle& app, AppState& state, std::uint64_t stale_after_secs,
                                       const ProviderLookup& lookup,
                                       const std::function<void(std::size_t, bool)>& on_finished = {});
// One site's job: its service's permit, the three ranges, the row and the event.
bool run_refresh_job(RefreshJob& job, FifoSemaphore* semaphore, std::optional<std::uint64_t> ticket, AppHandle& app,
                     AppState& state, std::uint64_t stale_after_secs, const ProviderLookup& lookup);
// Fetches and stores the three ranges of one site, one after another.
std::expected<RangeRefreshOutcome, AppError> refresh_site_ranges(AppState& state, const Site& site,
                                                                 const CredentialSecrets& secrets);
std::expected<RangeRefreshOutcome, AppError> refresh_site_ranges(AppState& state, const Site& site,
                                                                 const CredentialSecrets& secrets,
                                                                 const ProviderLookup& lookup);

// Wipes secret values in place before they are freed.
void wipe_secrets(CredentialSecrets& secrets);

}  // namespace qm
