/*
 * Runs a refresh cycle. refresh_all_using reads the settings, sites and credentials under the
 * store lock, makes one FifoSemaphore per service, orders the jobs with interleave_by_provider and
 * hands them to refresh_sites_stream. Its worker threads take jobs in list order, draw a ticket
 * from the job's service semaphore and call run_refresh_job. That function waits for the permit,
 * fetches and stores each range through refresh_site_ranges and store_range, rebuilds the row and
 * emits "site-refreshed". The per-job flags become the RefreshSummary, and the refresh_permit
 * wrappers keep cycles from overlapping.
 */
#include "monitoring/refresh.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include <sodium.h>
#include <spdlog/logger.h>

#include "app/app_handle.hpp"
#include "app/logging.hpp"
#include "app/state.hpp"
#include "cache/secrets.hpp"
#include "monitoring/overview_rows.hpp"

namespace qm {

namespace {

// Gives a service permit back however the job ends.
struct PermitRelease {
  FifoSemaphore* semaphore;
  // A null pointer, used for a service without a semaphore, releases nothing.
  ~PermitRelease() {
    if (semaphore) semaphore->release();
  }
};

// Stores a fetched range and the site's last fetch time with one commit. A snapshot stored
// before the time update failed stays stored, as it would without the transaction.
std::expected<void, AppError> store_range(Cache& cache, std::string_view site_id, const AnalyticsSnapshot& snap) {
  // Without a transaction both writes still happen, and the time is written only when the snapshot
  // was stored.
  if (auto begun = cache.begin(); !begun) {
    if (auto put = cache.put_snapshot(snap); !put) return put;
    return cache.set_last_fetched(site_id, snap.fetchedAt);
  }
  if (auto put = cache.put_snapshot(snap); !put) {
    cache.rollback();
    return put;
  }
  // The time update's result is held until the commit. If the update fails but the commit
  // succeeds, that error is returned while the snapshot stays committed.
  auto at = cache.set_last_fetched(site_id, snap.fetchedAt);
  if (auto committed = cache.commit(); !committed) {
    cache.rollback();
    return committed;
  }
  return at;
}

}  // namespace

ProviderLookup table_lookup(const ProviderTable& table) {
  return [&table](Provider p) { return table.get(p); };
}

// Tickets count up from 0 in arrival order. Every ticket must later go through acquire, since
// serving_ advances only there and an unused ticket would hold back all later ones.
std::uint64_t FifoSemaphore::arrive() {
  std::lock_guard lock(mutex_);
  return next_ticket_++;
}

void FifoSemaphore::acquire(std::uint64_t ticket) {
  {
    std::unique_lock lock(mutex_);
    // A ticket goes only when it is at the head of the queue and a permit is free, so a later
    // ticket never takes a permit ahead of an earlier one.
    cv_.wait(lock, [&] { return serving_ == ticket && available_ > 0; });
    ++serving_;
    --available_;
  }
  // The next ticket may be able to go too.
  cv_.notify_all();
}

void FifoSemaphore::release() {
  {
    std::lock_guard lock(mutex_);
    ++available_;
  }
  // All waiters are woken because each checks its own ticket, and only the head can proceed.
  cv_.notify_all();
}

void wipe_secrets(CredentialSecrets& secrets) {
  for (auto& [key, value] : secrets) {
    // Each value is zeroed with sodium_memzero before clear() frees it. Empty values are skipped.
    if (!value.empty()) sodium_memzero(value.data(), value.size());
  }
  secrets.clear();
}

RefreshJob::~RefreshJob() { wipe_secrets(secrets); }

ProviderSemaphores provider_refresh_semaphores(const std::vector<Site>& sites, std::uint64_t n,
                                               const ProviderLookup& lookup) {
  ProviderSemaphores sems;
  for (const auto& site : sites) {
    // The first site of each service decides its semaphore, and later sites of the same service
    // are skipped.
    if (sems.contains(site.provider)) continue;
    auto provider = lookup(site.provider);
    // A service whose lookup fails or yields no implementation gets no semaphore. Its jobs then
    // run without a service limit and end with an error in refresh_site_ranges.
    if (!provider || *provider == nullptr) continue;
    // Example: n 4 with a service limit of 2 gives 2 permits, n 3 with a limit of 10 gives 3, and
    // a limit of 0 still gives 1.
    const std::uint64_t permits = std::max<std::uint64_t>(1, std::min<std::uint64_t>(n, (*provider)->max_concurrency()));
    sems.emplace(site.provider, std::make_shared<FifoSemaphore>(static_cast<std::uint32_t>(permits)));
  }
  return sems;
}

std::vector<RefreshJob> interleave_by_provider(std::vector<RefreshJob> jobs) {
  std::vector<Provider> order;                      // services in first-seen order
  std::map<Provider, std::vector<std::size_t>> queues;  // job indexes per service, in list order
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto [it, fresh] = queues.try_emplace(jobs[i].site.provider);
    if (fresh) order.push_back(jobs[i].site.provider);
    it->second.push_back(i);
  }
  // Example: A1 A2 B1 A3 C1 becomes A1 B1 C1 A2 A3, and an exhausted queue is passed over. An
  // empty list never enters the loop, so order.size() is never used as a zero divisor.
  std::vector<std::size_t> heads(order.size(), 0);
  std::vector<RefreshJob> out;
  out.reserve(jobs.size());
  for (std::size_t i = 0; out.size() < jobs.size(); ++i) {
    const std::size_t q = i % order.size();
    const auto& queue = queues[order[q]];
    if (heads[q] < queue.size()) out.push_back(std::move(jobs[queue[heads[q]++]]));
  }
  return out;
}

std::expected<RangeRefreshOutcome, AppError> refresh_site_ranges(AppState& state, const Site& site,
                                                                 const CredentialSecrets& secrets,
                                                                 const ProviderLookup& lookup) {
  auto provider = lookup(site.provider);
  if (!provider) return std::unexpected(AppError::from(std::move(provider.error())));
  if (*provider == nullptr) return std::unexpected(AppError::from(ProviderError::not_implemented(site.provider, kAnyRequest)));
  RangeRefreshOutcome outcome;
  // A failed fetch is logged and remembered as last_error, and the next range is still tried. A
  // store failure ends the remaining ranges with an error.
  for (const auto& range : REFRESH_RANGES) {
    auto snap = (*provider)->fetch_snapshot(state.http, site, secrets, range, SnapshotDetail::Overview);
    if (!snap) {
      log(kAnalyticsTarget)
          ->warn("refresh of {} for {} failed: {}", date_range_display(range), site.id,
                 provider_error_message(snap.error()));
      outcome.last_error = std::move(snap.error());
      continue;
    }
    // The store lock is taken only after the fetch and freed at the end of each iteration, so
    // network waits never hold the store.
    auto cache = lock_cache(state);
    if (!cache) return std::unexpected(cache.error());
    if (auto stored = store_range(**cache, site.id, *snap); !stored) return std::unexpected(std::move(stored.error()));
    ++outcome.stored;
  }
  return outcome;
}

std::expected<RangeRefreshOutcome, AppError> refresh_site_ranges(AppState& state, const Site& site,
                                                                 const CredentialSecrets& secrets) {
  return refresh_site_ranges(state, site, secrets, table_lookup(state.providers));
}

bool run_refresh_job(RefreshJob& job, FifoSemaphore* semaphore, std::optional<std::uint64_t> ticket, AppHandle& app,
                     AppState& state, std::uint64_t stale_after_secs, const ProviderLookup& lookup) {
  // A ticket drawn by the caller keeps the service queue in the caller's order. Without one, the
  // job joins the queue now.
  if (semaphore) semaphore->acquire(ticket ? *ticket : semaphore->arrive());
  // The permit is given back when the function returns, so it is held through the row rebuild and
  // the event as well as the fetches.
  PermitRelease release{semaphore};
  const Site& site = job.site;

  bool refreshed = false;
  auto outcome = refresh_site_ranges(state, site, job.secrets, lookup);
  if (!outcome) {
    log(kAnalyticsTarget)->warn("refresh of {} failed: {}", site.id, app_error_message(outcome.error()));
  } else {
    // A job counts as refreshed when at least one range was stored, even if the others failed.
    refreshed = outcome->stored > 0;
  }

  SiteRefreshedEvent event{site.id, std::nullopt};
  auto row = rebuild_site_row(state, site.id, stale_after_secs);
  if (row) {
    event.row = std::move(*row);
  } else {
    log(kAnalyticsTarget)->warn("could not rebuild the row for {}: {}", site.id, app_error_message(row.error()));
  }
  // The event goes out even when the refresh or the rebuild failed, and its row is then empty.
  app.emit("site-refreshed", site_refreshed_event_to_json(event));
  return refreshed;
}

std::vector<bool> refresh_sites_stream(std::vector<RefreshJob> jobs, std::uint64_t n, const ProviderSemaphores& sems,
                                       AppHandle& app, AppState& state, std::uint64_t stale_after_secs,
                                       const ProviderLookup& lookup,
                                       const std::function<void(std::size_t, bool)>& on_finished) {
  const std::size_t count = jobs.size();
  std::vector<char> flags(count, 0);
  std::mutex start_mutex;  // hands out the next job and its place in its service's queue
  std::mutex done_mutex;   // delivers results one at a time
  std::size_t next = 0;

  auto place = [&] {
    for (;;) {
      std::size_t i;
      FifoSemaphore* sem = nullptr;
      std::optional<std::uint64_t> ticket;
      {
        std::lock_guard lock(start_mutex);
        if (next == count) return;
        i = next++;
        // The ticket is drawn under start_mutex together with the index, so each service's queue
        // follows list order.
        if (auto it = sems.find(jobs[i].site.provider); it != sems.end()) {
          sem = it->second.get();
          ticket = sem->arrive();
        }
      }
      bool ok = false;
      try {
        ok = run_refresh_job(jobs[i], sem, ticket, app, state, stale_after_secs, lookup);
      } catch (const std::exception& e) {
        log(kAnalyticsTarget)->warn("refresh of {} failed: {}", jobs[i].site.id, e.what());
      } catch (...) {
        log(kAnalyticsTarget)->warn("refresh of {} failed", jobs[i].site.id);
      }
      // The secrets are wiped as soon as the job finishes, instead of waiting for the job list to
      // go.
      wipe_secrets(jobs[i].secrets);
      std::lock_guard lock(done_mutex);
      flags[i] = ok ? 1 : 0;
      if (on_finished) on_finished(i, ok);
    }
  };

  // n places, each a thread of the cycle's own, filled from the list in order.
  const std::size_t places = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(n, 1), count));
  {
    // `places` is n clamped to the range 1 to count. Example: n 0 with 5 jobs gives 1 place, and n
    // 8 with 3 jobs gives 3. No jobs gives 0, so no thread starts.
    std::vector<std::jthread> threads;
    threads.reserve(places);
    for (std::size_t p = 0; p < places; ++p) {
      try {
        threads.emplace_back(place);
      } catch (const std::system_error& e) {
        // A thread that cannot be started ends creation, and the cycle runs with the threads
        // already started.
        log(kAnalyticsTarget)->warn("refresh runs with {} of {} places: {}", threads.size(), places, e.what());
        break;
      }
    }
    // With no thread at all, the calling thread runs every job itself. With no jobs, it returns at
    // once.
    if (threads.empty()) place();
  }  // joins
  return std::vector<bool>(flags.begin(), flags.end());
}

std::expected<RefreshSummary, AppError> refresh_all_using(AppHandle& app, AppState& state, const ProviderLookup& lookup) {
  AppSettings settings;
  std::vector<Site> sites;
  {
    auto cache = lock_cache(state);
    if (!cache) return std::unexpected(cache.error());
    auto s = (*cache)->load_settings();
    if (!s) return std::unexpected(std::move(s.error()));
    settings = std::move(*s);
    auto listed = (*cache)->list_sites();
    if (!listed) return std::unexpected(std::move(listed.error()));
    sites = std::move(*listed);
  }
  const std::uint64_t n = std::max<std::uint64_t>(settings.refreshConcurrency, 1);
  RefreshSummary summary;
  summary.total = sites.size();
  const ProviderSemaphores sems = provider_refresh_semaphores(sites, n, lookup);

  std::vector<RefreshJob> jobs;
  jobs.reserve(sites.size());
  {
    auto cache = lock_cache(state);
    if (!cache) return std::unexpected(cache.error());
    for (auto& site : sites) {
      // A site whose credential cannot be loaded is skipped with a warning but stays in
      // summary.total.
      auto secrets = load_credential_secrets(state.credential_key, **cache, site.credentials);
      if (!secrets) {
        log(kAnalyticsTarget)
            ->warn("skipping {}: credential unavailable: {}", site.id, secrets_error_message(secrets.error()));
        continue;
      }
      jobs.emplace_back(std::move(site), std::move(*secrets));
    }
  }

  const auto flags = refresh_sites_stream(interleave_by_provider(std::move(jobs)), n, sems, app, state,
                                          settings.refreshIntervalSecs, lookup);
  summary.refreshed = static_cast<std::uint64_t>(std::count(flags.begin(), flags.end(), true));
  // Skipped and unrefreshed sites both count as failed. Example: 5 sites with 1 skipped and 3
  // storing a range give refreshed 3 and failed 2.
  summary.failed = summary.total - summary.refreshed;
  return summary;
}

std::expected<RefreshSummary, AppError> refresh_all(AppHandle& app, AppState& state) {
  return refresh_all_using(app, state, table_lookup(state.providers));
}

std::expected<RefreshSummary, AppError> refresh_all_with_permit_using(AppHandle& app, AppState& state,
                                                                const ProviderLookup& lookup) {
  // The permit lives until the cycle returns, so a cycle already running makes this call wait.
  auto permit = state.refresh_permit.acquire();
  return refresh_all_using(app, state, lookup);
}

std::expected<RefreshSummary, AppError> refresh_all_with_permit(AppHandle& app, AppState& state) {
  return refresh_all_with_permit_using(app, state, table_lookup(state.providers));
}

std::optional<std::expected<RefreshSummary, AppError>> try_refresh_all_using(AppHandle& app, AppState& state,
                                                                       const ProviderLookup& lookup) {
  auto permit = state.refresh_permit.try_acquire();
  // When another cycle holds the permit, the result is nothing rather than an error.
  if (!permit) return std::nullopt;
  return refresh_all_using(app, state, lookup);
}

std::optional<std::expected<RefreshSummary, AppError>> try_refresh_all(AppHandle& app, AppState& state) {
  return try_refresh_all_using(app, state, table_lookup(state.providers));
}

}  // namespace qm
