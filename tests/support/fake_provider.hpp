#pragma once
// An in-process provider for engine tests and benchmarks: every fetch takes a set time (a sleep,
// or a real request to a fake service that answers after its delay), may be scripted to fail,
// and is recorded together with how many fetches were running at once.
//
//   qm::test::FakeProviders fakes;
//   fakes.add(qm::Provider::Clicky, 4).latency = 30ms;
//   qm::refresh_all_using(handle, state, fakes.lookup());
//   EXPECT_EQ(fakes.peak(qm::Provider::Clicky), 4);
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "monitoring/refresh.hpp"
#include "providers/traits.hpp"

namespace qm::test {

class FakeProviders;

struct FetchRecord {
  std::string site_id;
  std::string range;  // the range's text form
  SnapshotDetail detail = SnapshotDetail::Overview;
  std::chrono::steady_clock::time_point started;
};

class FakeProvider final : public AnalyticsProvider {
 public:
  FakeProvider(FakeProviders& owner, Provider kind, std::uint32_t limit) : owner_(owner) {
    descriptor_.id = kind;
    descriptor_.displayName = "Fake";
    descriptor_.capabilities = {true, false};
    descriptor_.maxConcurrency = limit;
  }

  // How long each fetch takes (used when `url` is empty).
  std::chrono::milliseconds latency{0};
  // When set, each fetch is a real GET of this address through the HTTP layer instead of a sleep.
  std::string url;
  // Decides a fetch's failure by site id and range text; none means success.
  std::function<std::optional<ProviderError>(const Site&, const std::string& range)> fail;
  // Visitors of a successful fetch; default 100.
  std::function<std::uint64_t(const Site&, const std::string& range)> visitors;
  std::optional<std::uint32_t> online = 3;

  const ProviderDescriptor& descriptor() const override { return descriptor_; }
  std::expected<void, ProviderError> test_credentials(const HttpClient&, const CredentialSecrets&) const override {
    return {};
  }
  std::expected<SiteDiscovery, ProviderError> discover_sites(const HttpClient&, const CredentialSecrets&) const override {
    return SiteDiscovery{};
  }
  std::expected<AnalyticsSnapshot, ProviderError> fetch_snapshot(const HttpClient& http, const Site& site,
                                                                 const CredentialSecrets& secrets,
                                                                 const DateRange& range,
                                                                 SnapshotDetail detail) const override;
  std::expected<std::optional<std::uint32_t>, ProviderError> visitors_online(const HttpClient&, const Site&,
                                                                             const CredentialSecrets&) const override {
    return online;
  }
  std::string dashboard_url(const Site&) const override { return "https://example.com/"; }

 private:
  FakeProviders& owner_;
  ProviderDescriptor descriptor_;
};

class FakeProviders {
 public:
  // A fake for `p` with the given concurrency limit (replacing any earlier one).
  FakeProvider& add(Provider p, std::uint32_t limit);
  // Looks up the fakes; services without one fail with NotImplemented, like the real table.
  ProviderLookup lookup();

  std::vector<FetchRecord> fetches() const;
  // The site ids in the order of their first fetch.
  std::vector<std::string> start_order() const;
  // The most fetches of one service, and of all, that ran at the same moment.
  int peak(Provider p) const;
  int peak_overall() const;
  void reset_counts();

  // Called by the fakes.
  void begin(Provider p, FetchRecord record);
  void end(Provider p);

 private:
  mutable std::mutex mutex_;
  std::map<Provider, std::unique_ptr<FakeProvider>> fakes_;
  std::vector<FetchRecord> fetches_;
  std::map<Provider, int> running_, peak_;
  int running_all_ = 0, peak_all_ = 0;
};

}  // namespace qm::test
