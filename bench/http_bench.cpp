// 200 sequential small requests to one loopback host through the provider HTTP layer and
// through a bare curl easy handle that keeps its connection; prints both times and the ratio.
// Each side runs fifteen rounds of 200 and keeps its fastest, which damps noise from other work
// on the machine.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "fake_service.hpp"
#include "providers/http.hpp"

namespace {

constexpr int kRequests = 200;
constexpr int kRounds = 15;
using Clock = std::chrono::steady_clock;

std::size_t discard(char*, std::size_t size, std::size_t n, void* out) {
  *static_cast<std::size_t*>(out) += size * n;
  return size * n;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  qm::test::FakeService svc;
  svc.on("/api/stats/4",
         qm::test::Reply::json(R"([{"type":"visitors","dates":[{"date":"today","items":[{"value":"42"}]}]}])"));
  const std::string url = svc.base_url() + "/api/stats/4";

  qm::HttpClient client;
  qm::ProviderRequest req;
  req.client = &client;
  req.url = url;
  req.query = {{"site_id", "1"}, {"sitekey", "k"}, {"type", "visitors"}, {"date", "today"}, {"output", "json"}};

  CURL* h = curl_easy_init();
  std::size_t bytes = 0;
  const std::string full = url + "?site_id=1&sitekey=k&type=visitors&date=today&output=json";
  curl_easy_setopt(h, CURLOPT_URL, full.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

  // Connect both once before timing.
  if (!qm::send_with_retry(req) || curl_easy_perform(h) != CURLE_OK) return 1;

  double layer_ms = 1e18, bare_ms = 1e18;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      if (!qm::send_with_retry(req)) {
        std::fprintf(stderr, "request %d failed\n", i);
        return 1;
      }
    }
    layer_ms = std::min(layer_ms, ms_since(t0));

    t0 = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      if (curl_easy_perform(h) != CURLE_OK) return 1;
    }
    bare_ms = std::min(bare_ms, ms_since(t0));
  }
  curl_easy_cleanup(h);

  std::printf("provider layer: %d requests in %.1f ms (%llu connection(s) opened)\n", kRequests, layer_ms,
              static_cast<unsigned long long>(client.connections_opened()));
  std::printf("bare curl:      %d requests in %.1f ms\n", kRequests, bare_ms);
  std::printf("ratio: %.2f\n", layer_ms / bare_ms);
  return 0;
}
