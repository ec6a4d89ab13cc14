// The reply of Clicky's account site list: a refused login, or the sites and their keys.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/clicky/clicky.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto found = qm::clicky_read_account_sites(body);
  if (found) {
    for (const auto& site : found->sites) {
      if (site.name.empty()) __builtin_trap();  // a site always gets a name
    }
    // Every key belongs to a listed site.
    for (const auto& [key, value] : found->credential_updates) {
      if (!key.starts_with("sitekey:") || std::ranges::none_of(found->sites, [&](const qm::ProviderSite& s) {
            return s.providerSiteId == std::string_view(key).substr(8);
          })) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
