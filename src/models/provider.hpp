#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// The id of an analytics service. The index is stable: it keys the provider table.
enum class Provider : std::uint8_t {
  Clicky = 0,
  Plausible = 1,
  Umami = 2,
  Ga4 = 3,
  Matomo = 4,
  Fathom = 5,
  SimpleAnalytics = 6,
  Cloudflare = 7,
};

inline constexpr std::size_t kProviderCount = 8;

inline constexpr std::array<std::string_view, kProviderCount> kProviderIds = {
    "clicky", "plausible", "umami", "ga4", "matomo", "fathom", "simple_analytics", "cloudflare"};

inline constexpr std::array<Provider, kProviderCount> kAllProviders = {
    Provider::Clicky, Provider::Plausible,       Provider::Umami,     Provider::Ga4,
    Provider::Matomo, Provider::Fathom,          Provider::SimpleAnalytics, Provider::Cloudflare};

// The id text ("clicky", "simple_analytics", ...): the only external form of a provider.
constexpr std::string_view provider_display(Provider p) {
  return kProviderIds[static_cast<std::size_t>(p)];
}

// Exact, case-sensitive lookup of an id text.
constexpr std::optional<Provider> provider_lookup(std::string_view text) {
  for (std::size_t i = 0; i < kProviderCount; ++i) {
    if (kProviderIds[i] == text) return kAllProviders[i];
  }
  return std::nullopt;
}

}  // namespace qm
