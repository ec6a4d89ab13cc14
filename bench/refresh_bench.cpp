// Refresh cycles of the real engine against fake services on loopback that answer after a set
// latency. Per scenario it prints the best measured cycle of several rounds against
//   (a) the lower bound max(max_p ceil(S_p/c_p)*d_p, sum_p S_p*d_p / n, max_p d_p), and
//   (b) the exact makespan of a simulation of the engine's own schedule: the interleaved order,
//       n places filled in order, and first-come-first-served service permits,
// where S_p is a service's sites, c_p its permits, d_p one site's three requests and n the
// cycle's concurrency. Target: at most 1.10x the simulated makespan.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "app/state.hpp"
#include "app/uuid.hpp"
#include "cache/secrets.hpp"
#include "fake_app_handle.hpp"
#include "fake_provider.hpp"
#include "fake_service.hpp"
#include "lib.hpp"
#include "monitoring/refresh.hpp"
#include "providers/http.hpp"

namespace {

using namespace std::chrono;
using qm::Provider;

constexpr int kRounds = 4;

struct Service {
  Provider provider;
  std::uint32_t limit;
  milliseconds request_latency;
  int sites;
  double request_ms = 0;  // one request as measured end to end, the fake's latency included
};

struct Scenario {
  const char* name;
  std::uint64_t n;
  std::vector<Service> services;
};

// One site's job: three requests one after another.
double job_ms(const Service& s) { return 3.0 * s.request_ms; }

double lower_bound_ms(const Scenario& sc) {
  double per_service = 0, work = 0, longest = 0;
  for (const auto& s : sc.services) {
    const double c = static_cast<double>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(sc.n, s.limit)));
    per_service = std::max(per_service, std::ceil(s.sites / c) * job_ms(s));
    work += s.sites * job_ms(s);
    longest = std::max(longest, job_ms(s));
  }
  return std::max({per_service, work / static_cast<double>(sc.n), longest});
}

// The engine's schedule, simulated exactly: jobs in `order` take the n places one after
// another; a job in a place queues for its service's permit; a finished job frees both.
double simulated_ms(const Scenario& sc, const std::vector<Provider>& order) {
  std::map<Provider, const Service*> by;
  std::map<Provider, std::uint64_t> free_permits;
  std::map<Provider, std::deque<int>> waiting;
  for (const auto& s : sc.services) {
    by[s.provider] = &s;
    free_permits[s.provider] = std::max<std::uint64_t>(1, std::min<std::uint64_t>(sc.n, s.limit));
  }
  using Event = std::pair<double, Provider>;  // finish time, service
  std::priority_queue<Event, std::vector<Event>, std::greater<>> running;
  std::size_t next = 0;
  std::uint64_t free_places = sc.n;
  double end = 0;
  auto fill = [&](double now) {
    while (free_places > 0 && next < order.size()) {
      const Provider p = order[next++];
      --free_places;
      if (waiting[p].empty() && free_permits[p] > 0) {
        --free_permits[p];
        running.push({now + job_ms(*by[p]), p});
      } else {
        waiting[p].push_back(0);
      }
    }
  };
  fill(0);
  while (!running.empty()) {
    const auto [t, p] = running.top();
    running.pop();
    end = t;
    ++free_permits[p];
    ++free_places;
    if (!waiting[p].empty()) {
      waiting[p].pop_front();
      --free_permits[p];
      running.push({t + job_ms(*by[p]), p});
    }
    fill(t);
  }
  return end;
}

int run(Scenario sc) {
  qm::test::FakeAppHandle handle;
  qm::CoreOptions options;
  options.data_dir = handle.data_dir();
  options.machine_id = "refresh-bench";
  options.start_scheduler = false;
  auto core = qm::setup(handle, options);
  if (!core) {
    std::fprintf(stderr, "cannot start the core: %s\n", core.error().c_str());
    return 1;
  }
  qm::AppState& state = (*core)->state();

  if (std::getenv("QM_BENCH_SYNC_FULL")) {
    // For comparison only: every commit waits for the disk.
    auto cache = qm::lock_cache(state);
    sqlite3_exec((*cache)->handle(), "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  }
  qm::test::FakeProviders fakes;
  std::vector<std::unique_ptr<qm::test::FakeService>> services;
  {
    auto cache = qm::lock_cache(state);
    auto settings = (*cache)->load_settings();
    settings->refreshConcurrency = sc.n;
    (void)(*cache)->save_settings(*settings);
    for (const auto& s : sc.services) {
      auto& svc = *services.emplace_back(std::make_unique<qm::test::FakeService>());
      svc.on("/stats", qm::test::Reply::json("{}").after(s.request_latency));
      fakes.add(s.provider, s.limit).url = svc.base_url() + "/stats";
      const std::string ref = qm::new_uuid_v4();
      (void)(*cache)->insert_credential(ref, s.provider, "bench");
      (void)qm::store_credential_secrets(state.credential_key, **cache, ref, {{"sitekey", "k"}});
      for (int i = 0; i < s.sites; ++i) {
        const std::string name = std::string(qm::provider_display(s.provider)) + "-" + std::to_string(1000 + i);
        (void)(*cache)->insert_site({s.provider, std::to_string(i), name, name + ".example", ref, false});
      }
    }
  }

  // The order the engine will use, from the real interleaving of the listed sites.
  std::vector<Provider> order;
  {
    std::vector<qm::RefreshJob> jobs;
    auto cache = qm::lock_cache(state);
    auto sites = (*cache)->list_sites();
    if (!sites) return 1;
    for (auto& site : *sites) jobs.emplace_back(site, qm::CredentialSecrets{});
    for (const auto& j : qm::interleave_by_provider(std::move(jobs))) order.push_back(j.site.provider);
  }

  if (std::getenv("QM_BENCH_PARTS")) {
    // Where a cycle's time goes beyond the services' latency: one request, one stored range.
    qm::ProviderRequest req;
    req.client = &state.http;
    req.url = services[0]->base_url() + "/stats";
    auto t0 = steady_clock::now();
    for (int i = 0; i < 20; ++i) (void)qm::send_with_retry(req);
    const double request_ms = duration<double, std::milli>(steady_clock::now() - t0).count() / 20;
    qm::AnalyticsSnapshot snap;
    {
      auto cache = qm::lock_cache(state);
      snap.siteId = (*cache)->list_sites()->front().id;
    }
    t0 = steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      auto cache = qm::lock_cache(state);
      snap.fetchedAt = qm::now_timestamp();
      (void)(*cache)->begin();
      (void)(*cache)->put_snapshot(snap);
      (void)(*cache)->set_last_fetched(snap.siteId, snap.fetchedAt);
      (void)(*cache)->commit();
    }
    const double store_ms = duration<double, std::milli>(steady_clock::now() - t0).count() / 20;
    std::printf("  one request %.2f ms (latency %lld ms); one stored range %.2f ms\n", request_ms,
                static_cast<long long>(sc.services[0].request_latency.count()), store_ms);
  }

  // One cycle first to open the connections, then the timed rounds. Each round times the
  // services' bare requests (the same client, one after another) and then one cycle; each
  // side keeps its best round.
  const auto lookup = fakes.lookup();
  if (!qm::refresh_all_using(handle, state, lookup)) return 1;
  double best = 1e18;
  for (auto& s : sc.services) s.request_ms = 1e18;
  for (int r = 0; r < kRounds; ++r) {
    for (std::size_t i = 0; i < sc.services.size(); ++i) {
      qm::ProviderRequest req;
      req.client = &state.http;
      req.url = services[i]->base_url() + "/stats";
      constexpr int kSamples = 8;
      const auto t0 = steady_clock::now();
      for (int k = 0; k < kSamples; ++k) (void)qm::send_with_retry(req);
      sc.services[i].request_ms =
          std::min(sc.services[i].request_ms, duration<double, std::milli>(steady_clock::now() - t0).count() / kSamples);
    }
    const auto t0 = steady_clock::now();
    auto summary = qm::refresh_all_using(handle, state, lookup);
    const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    if (!summary || summary->failed != 0) {
      std::fprintf(stderr, "%s: the cycle failed\n", sc.name);
      return 1;
    }
    best = std::min(best, ms);
  }
  const double bound = lower_bound_ms(sc), sim = simulated_ms(sc, order);
  std::string requests;
  for (const auto& s : sc.services) {
    requests += (requests.empty() ? "" : "/") + std::to_string(static_cast<int>(s.request_ms * 10 + 0.5) / 10.0).substr(0, 4);
  }
  std::printf("%-30s n=%-2llu request %-14s ms | measured %7.1f ms | bound %7.1f ms (%.2fx) | simulated %7.1f ms (%.3fx) %s\n",
              sc.name, static_cast<unsigned long long>(sc.n), requests.c_str(), best, bound, best / bound, sim,
              best / sim, best / sim <= 1.10 ? "OK" : "OVER");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  // One request's latency (ms), 40 unless given; real services answer in hundreds.
  const milliseconds kLatency{argc > 1 ? std::atoi(argv[1]) : 40};
  const std::vector<Scenario> scenarios = {
      {"one service", 1, {{Provider::Clicky, 4, kLatency, 12}}},
      {"one service", 3, {{Provider::Clicky, 4, kLatency, 8}}},  // places, not permits, bind
      {"one service", 4, {{Provider::Clicky, 4, kLatency, 24}}},
      {"one service", 16, {{Provider::Clicky, 4, kLatency, 24}}},
      {"two services mixed", 4, {{Provider::Clicky, 4, kLatency, 12}, {Provider::Umami, 2, 2 * kLatency, 12}}},
      {"two services mixed", 16, {{Provider::Clicky, 4, kLatency, 20}, {Provider::Umami, 2, 2 * kLatency, 6}}},
      {"200 sites over four services",
       8,
       {{Provider::Clicky, 4, kLatency, 50},
        {Provider::Plausible, 2, kLatency, 50},
        {Provider::Umami, 2, kLatency * 3 / 2, 50},
        {Provider::Matomo, 2, kLatency / 2, 50}}},
  };
#ifndef __OPTIMIZE__
  std::printf("unoptimised build (configure with -DCMAKE_BUILD_TYPE=Release for real figures)\n");
#endif
  std::printf("refresh cycles, best of %d rounds; d = three requests of about %lld ms per site\n", kRounds,
              static_cast<long long>(kLatency.count()));
  for (const auto& sc : scenarios) {
    if (int rc = run(sc); rc != 0) return rc;
  }
  return 0;
}
