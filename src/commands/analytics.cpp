/*
 * Runs the traffic commands. Each command reads the site, and the decrypted credential fields when
 * a provider is contacted, under a short hold of the store lock. It releases the lock for the
 * provider request, then takes it again to store or read results. refresh_site hands the work to
 * refresh_site_ranges and rebuilds the site's overview row; fetch_snapshot stores a fresh
 * full-detail snapshot or falls back to the cached one; fetch_visitors_online asks the provider
 * only when it reports that capability. Each function has an overload taking a ProviderLookup and
 * one that uses table_lookup over state.providers.
 */
#include "commands/analytics.hpp"

#include <spdlog/logger.h>

#include "app/logging.hpp"
#include "app/state.hpp"
#include "cache/secrets.hpp"
#include "models/json.hpp"
#include "models/values.hpp"
#include "monitoring/overview_rows.hpp"

namespace qm {

namespace {

// A site with its decrypted secret fields, which are wiped when it goes.
struct SiteWithSecrets {
  Site site;
  CredentialSecrets secrets;
  SiteWithSecrets(Site s, CredentialSecrets c) : site(std::move(s)), secrets(std::move(c)) {}
  // The defaulted move lets the value be returned inside std::expected; the moved-from object's
  // destructor still runs wipe_secrets on what it holds.
  SiteWithSecrets(SiteWithSecrets&&) = default;
  // The destructor wipes the fields on every exit path, including early error returns after the
  // struct is built.
  ~SiteWithSecrets() { wipe_secrets(secrets); }
};

// The site and its credential, under one short hold of the store lock.
std::expected<SiteWithSecrets, AppError> site_and_secrets(AppState& state, std::string_view site_id) {
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(cache.error());
  auto site = (*cache)->get_site(site_id);
  if (!site) return std::unexpected(std::move(site.error()));
  // Loads the fields of the credential that site->credentials refers to, using the app's
  // credential key; its error type differs from AppError and is converted with AppError::from.
  auto secrets = load_credential_secrets(state.credential_key, **cache, site->credentials);
  if (!secrets) return std::unexpected(AppError::from(std::move(secrets.error())));
  return SiteWithSecrets(std::move(*site), std::move(*secrets));
}

// A lookup error passes through AppError::from. A successful lookup that yields a null pointer is
// reported as ProviderError::not_implemented for kAnyRequest, so callers can always dereference
// the returned pointer.
std::expected<const AnalyticsProvider*, AppError> provider_for(const ProviderLookup& lookup, Provider p) {
  auto provider = lookup(p);
  if (!provider) return std::unexpected(AppError::from(std::move(provider.error())));
  if (*provider == nullptr) return std::unexpected(AppError::from(ProviderError::not_implemented(p, kAnyRequest)));
  return *provider;
}

}  // namespace

std::expected<std::vector<OverviewRow>, AppError> fetch_overview(AppState& state) { return build_overview_rows(state); }

std::expected<RefreshSummary, AppError> refresh_all_sites(AppHandle& app, AppState& state) {
  return refresh_all_with_permit(app, state);
}

// A refresh that stores nothing is still answered with the row when an earlier fetch left data
// (row->lastFetched set). For example, stored == 0 with lastFetched empty and last_error set gives
// the error, while stored == 0 with lastFetched set gives the row of cached figures.
std::expected<OverviewRow, AppError> refresh_site(AppState& state, std::string_view site_id,
                                                  const ProviderLookup& lookup) {
  auto job = site_and_secrets(state, site_id);
  if (!job) return std::unexpected(std::move(job.error()));
  auto outcome = refresh_site_ranges(state, job->site, job->secrets, lookup);
  // Wipes the fields as soon as the refresh returns, before the lock is taken again; the
  // destructor wipes them again when job goes out of scope.
  wipe_secrets(job->secrets);
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  // Declared outside the block so the lock guard is released at the block's end, before the result
  // and the refresh outcome are examined.
  std::expected<OverviewRow, AppError> row;
  {
    auto cache = lock_cache(state);
    if (!cache) return std::unexpected(cache.error());
    auto settings = (*cache)->load_settings();
    if (!settings) return std::unexpected(std::move(settings.error()));
    // The row needs the stored refresh interval, so settings are read in the same lock hold as the
    // row is built.
    row = build_site_row(**cache, job->site, settings->refreshIntervalSecs);
  }
  if (!row) return row;
  // Nothing fetched now and nothing cached from before: the failure is the answer.
  if (outcome->stored == 0 && !row->lastFetched && outcome->last_error) {
    return std::unexpected(AppError::from(std::move(*outcome->last_error)));
  }
  return row;
}

std::expected<OverviewRow, AppError> refresh_site(AppState& state, std::string_view site_id) {
  return refresh_site(state, site_id, table_lookup(state.providers));
}

// Reads the site first and checks the provider's capability before loading secrets in a second
// lock hold, so a site whose provider lacks visitors-online support never has its fields
// decrypted. Such a site gets an empty optional, which the command answers as null.
std::expected<std::optional<std::uint32_t>, AppError> fetch_visitors_online(AppState& state, std::string_view site_id,
                                                                            const ProviderLookup& lookup) {
  Site site;
  {
    auto cache = lock_cache(state);
    if (!cache) return std::unexpected(cache.error());
    auto found = (*cache)->get_site(site_id);
    if (!found) return std::unexpected(std::move(found.error()));
    site = std::move(*found);
  }
  auto provider = provider_for(lookup, site.provider);
  if (!provider) return std::unexpected(std::move(provider.error()));
  if (!(*provider)->capabilities().supportsVisitorsOnline) return std::optional<std::uint32_t>{};

  CredentialSecrets secrets;
  {
    auto cache = lock_cache(state);
    if (!cache) return std::unexpected(cache.error());
    auto loaded = load_credential_secrets(state.credential_key, **cache, site.credentials);
    if (!loaded) return std::unexpected(AppError::from(std::move(loaded.error())));
    secrets = std::move(*loaded);
  }
  // The request runs without the lock; the fields are wiped right after it returns, before its
  // result is checked.
  auto count = (*provider)->visitors_online(state.http, site, secrets);
  wipe_secrets(secrets);
  if (!count) return std::unexpected(AppError::from(std::move(count.error())));
  return *count;
}

std::expected<std::optional<std::uint32_t>, AppError> fetch_visitors_online(AppState& state,
                                                                            std::string_view site_id) {
  return fetch_visitors_online(state, site_id, table_lookup(state.providers));
}

// Rejects the range through validate_custom_range_today before any lock or request. A provider
// failure falls back to the cached full-detail snapshot of the same range, with a warning logged.
// The provider's error is returned only when nothing is cached.
std::expected<AnalyticsSnapshot, AppError> fetch_snapshot(AppState& state, std::string_view site_id,
                                                          const DateRange& range, const ProviderLookup& lookup) {
  if (auto valid = validate_custom_range_today(range); !valid) return std::unexpected(std::move(valid.error()));
  auto job = site_and_secrets(state, site_id);
  if (!job) return std::unexpected(std::move(job.error()));
  auto provider = provider_for(lookup, job->site.provider);
  if (!provider) return std::unexpected(std::move(provider.error()));

  auto snap = (*provider)->fetch_snapshot(state.http, job->site, job->secrets, range, SnapshotDetail::Full);
  wipe_secrets(job->secrets);
  // Taken after the request and held through either the store or the fallback read.
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(cache.error());
  if (snap) {
    // The two writes are separate calls. If set_last_fetched fails, the snapshot stays stored and
    // the error is returned.
    if (auto put = (*cache)->put_snapshot(*snap); !put) return std::unexpected(std::move(put.error()));
    if (auto at = (*cache)->set_last_fetched(job->site.id, snap->fetchedAt); !at) {
      return std::unexpected(std::move(at.error()));
    }
    return std::move(*snap);
  }
  auto cached = (*cache)->get_snapshot(job->site.id, range, SnapshotDetail::Full);
  if (!cached) return std::unexpected(std::move(cached.error()));
  // The read succeeded but found nothing, so the provider's failure becomes the answer.
  if (!*cached) return std::unexpected(AppError::from(std::move(snap.error())));
  log(kAnalyticsTarget)
      ->warn("serving cached {} snapshot for {}: {}", date_range_display(range), site_id,
             provider_error_message(snap.error()));
  return std::move(**cached);
}

std::expected<AnalyticsSnapshot, AppError> fetch_snapshot(AppState& state, std::string_view site_id,
                                                          const DateRange& range) {
  return fetch_snapshot(state, site_id, range, table_lookup(state.providers));
}

// fetch_overview runs in place, and every command that may contact a provider runs as a task. A
// missing or mistyped siteId or range is refused with the ArgError message before any work starts.
void add_analytics_commands(CommandTable& t) {
  add_command(t, "fetch_overview", RunMode::InPlace, [](CommandContext& c) {
    return respond(fetch_overview(c.state), [](const auto& rows) { return overview_rows_to_json(rows); });
  });
  add_command(t, "refresh_all_sites", RunMode::Task, [](CommandContext& c) {
    return respond(refresh_all_sites(c.handle, c.state), [](const auto& s) { return refresh_summary_to_json(s); });
  });
  add_command(t, "refresh_site", RunMode::Task, [](CommandContext& c) {
    auto id = c.args.text("siteId");
    if (!id) return refuse(id.error());
    return respond(refresh_site(c.state, *id), [](const auto& row) { return overview_row_to_json(row); });
  });
  add_command(t, "fetch_visitors_online", RunMode::Task, [](CommandContext& c) {
    auto id = c.args.text("siteId");
    if (!id) return refuse(id.error());
    return respond(fetch_visitors_online(c.state, *id), [](const std::optional<std::uint32_t>& n) {
      // The answer is a bare number, or JSON null when the provider does not support the count.
      return n ? std::to_string(*n) : std::string("null");
    });
  });
  add_command(t, "fetch_snapshot", RunMode::Task, [](CommandContext& c) {
    auto id = c.args.text("siteId");
    if (!id) return refuse(id.error());
    auto range = c.args.read("range", [](const Json& v) { return date_range_command_arg(v); });
    if (!range) return refuse(range.error());
    return respond(fetch_snapshot(c.state, *id, *range), [](const auto& s) { return snapshot_to_json(s); });
  });
}

}  // namespace qm
