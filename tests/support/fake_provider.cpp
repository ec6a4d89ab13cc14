/*
 * FakeProvider stands in for an analytics service, and FakeProviders owns the fakes and counts
 * their fetches. Each fetch calls the owner's begin, then either sends a real request through the
 * retrying HTTP layer or sleeps for the latency, applies the scripted failure, calls end, and only
 * then builds a snapshot. Every fetch pairs begin with end before it returns, on failure as well
 * as success. All counters share one mutex, so the peaks hold across fetches on any thread.
 */
#include "fake_provider.hpp"

#include <algorithm>
#include <thread>

#include "providers/http.hpp"

namespace qm::test {

std::expected<AnalyticsSnapshot, ProviderError> FakeProvider::fetch_snapshot(const HttpClient& http, const Site& site,
                                                                             const CredentialSecrets&,
                                                                             const DateRange& range,
                                                                             SnapshotDetail detail) const {
  const std::string text = date_range_display(range);
  // Counting starts before the wait, so fetches that overlap in their sleep or request raise the
  // running count together.
  owner_.begin(kind(), {site.id, text, detail, std::chrono::steady_clock::now()});
  std::optional<ProviderError> failure;
  if (!url.empty()) {
    ProviderRequest request;
    request.client = &http;
    request.url = url;
    request.query = {{"site", site.providerSiteId}, {"range", text}};
    auto body = send_with_retry(request);
    if (!body) failure = std::move(body.error());
  } else if (latency.count() > 0) {
    std::this_thread::sleep_for(latency);
  }
  // The script is asked only when the request itself succeeded, so a transport error takes
  // precedence over the scripted one.
  if (!failure && fail) failure = fail(site, text);
  // Ending before the early return keeps the running counts balanced on the failure path too.
  owner_.end(kind());
  if (failure) return std::unexpected(std::move(*failure));

  AnalyticsSnapshot s;
  s.siteId = site.id;
  s.fetchedAt = now_timestamp();
  s.dateRange = range;
  s.detail = detail;
  // Pageviews are always twice the visitors, so the default 100 gives 200.
  s.metrics.visitors = visitors ? visitors(site, text) : 100;
  s.metrics.pageviews = 2 * s.metrics.visitors;
  if (range.tag == DateRange::Tag::Today) s.metrics.visitorsOnline = online;
  if (range.tag == DateRange::Tag::Last7Days) {
    // Seven points, where day d has 10*d visitors and 20*d pageviews: the third point has 30 and
    // 60.
    for (int d = 1; d <= 7; ++d) s.visitorsTimeseries.push_back({"2026-12-0" + std::to_string(d), 10u * d, 20u * d});
  }
  return s;
}

FakeProvider& FakeProviders::add(Provider p, std::uint32_t limit) {
  std::lock_guard lock(mutex_);
  auto& slot = fakes_[p];
  slot = std::make_unique<FakeProvider>(*this, p, limit);
  return *slot;
}

ProviderLookup FakeProviders::lookup() {
  // The lambda captures this, so the FakeProviders must outlive every lookup it hands out.
  return [this](Provider p) -> std::expected<const AnalyticsProvider*, ProviderError> {
    std::lock_guard lock(mutex_);
    if (auto it = fakes_.find(p); it != fakes_.end()) return it->second.get();
    return std::unexpected(ProviderError::not_implemented(p, kAnyRequest));
  };
}

std::vector<FetchRecord> FakeProviders::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

std::vector<std::string> FakeProviders::start_order() const {
  std::vector<std::string> out;
  // fetches() returns a copy taken under the lock, so this loop runs without holding it; the first
  // fetch of each site fixes that site's position.
  for (const auto& f : fetches()) {
    if (std::find(out.begin(), out.end(), f.site_id) == out.end()) out.push_back(f.site_id);
  }
  return out;
}

int FakeProviders::peak(Provider p) const {
  std::lock_guard lock(mutex_);
  auto it = peak_.find(p);
  return it == peak_.end() ? 0 : it->second;
}

int FakeProviders::peak_overall() const {
  std::lock_guard lock(mutex_);
  return peak_all_;
}

// The running counts are left as they are, so fetches still in flight stay counted and end() keeps
// them balanced.
void FakeProviders::reset_counts() {
  std::lock_guard lock(mutex_);
  fetches_.clear();
  peak_.clear();
  peak_all_ = 0;
}

void FakeProviders::begin(Provider p, FetchRecord record) {
  std::lock_guard lock(mutex_);
  fetches_.push_back(std::move(record));
  // Counts rise before they are compared: with three fetches already running, a fourth makes
  // running and peak 4. A missing entry starts at 0.
  peak_[p] = std::max(peak_[p], ++running_[p]);
  peak_all_ = std::max(peak_all_, ++running_all_);
}

void FakeProviders::end(Provider p) {
  std::lock_guard lock(mutex_);
  --running_[p];
  --running_all_;
}

}  // namespace qm::test
