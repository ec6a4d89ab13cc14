/*
 * Holds the fixed provider catalogue: each provider's capabilities and credential modes with their
 * fields. Alongside it is the ProviderTable, which owns one provider object per kind, indexed by
 * the enum's value and built once behind PROVIDER_TABLE. provider_endpoints_from applies named
 * endpoint overrides with trailing slashes removed, and the table passes these endpoints to the
 * providers it builds. The JSON writers emit catalogue entries and sites. The credential readers
 * look keys up in the secrets map and treat a value made only of Unicode white space as missing.
 */
#include "providers/traits.hpp"

#include <utility>

#include "models/json.hpp"
#include "providers/http.hpp"
#include "providers/clicky/clicky.hpp"
#include "providers/matomo/matomo.hpp"
#include "providers/plausible/plausible.hpp"
#include "providers/ga4/ga4.hpp"
#include "providers/umami/umami.hpp"

namespace qm {
namespace {

constexpr ProviderCapabilities kOnlineOnly{true, false};
constexpr ProviderCapabilities kOnlineSelfHosted{true, true};

// Field lists are referred to by the mode tables below. A field's place in its array is its place
// in the emitted "fields" list.
constexpr CredentialField kClickySiteKeyFields[] = {
    {"site_id", "Site ID", "Clicky \u2192 Preferences \u2192 Site, shown next to the site key.", false},
    {"sitekey", "Site key", "The same page as the site ID. Each site has its own key.", true},
    {"domain", "Domain", "e.g. example.com. Used as the site's name.", false},
};
constexpr CredentialField kClickyAccountFields[] = {
    {"username", "Username or email", "Your Clicky account login.", false},
    {"password", "Password",
     "Used once to list your sites and fetch each site's key. Stored encrypted on this computer. Unavailable if "
     "you sign in to Clicky with Google.",
     true},
};
constexpr CredentialMode kClickyModes[] = {
    {"sitekey", "Site key",
     "Add one site with its own key (no password needed). Adding several sites? \u201c"
     "Account login\u201d imports them all at once.",
     kClickySiteKeyFields, CredentialAuth::Fields, false},
    {"account", "Account login",
     "Lists every site on your account and fetches each site key for you. Not available if you sign in to "
     "Clicky with Google.",
     kClickyAccountFields, CredentialAuth::Fields, true},
};

constexpr CredentialField kPlausibleFields[] = {
    {"api_key", "API key",
     "Plausible \u2192 Settings \u2192 API keys \u2192 New API key. Needs a Business plan or above.", true},
    {"site_id", "Domain",
     "The domain exactly as Plausible lists it, e.g. example.com (the name shown at the top of the site's "
     "dashboard). Plausible identifies sites by domain.",
     false},
};
constexpr CredentialMode kPlausibleModes[] = {
    {"api_key", "API key",
     "Plausible cannot list your sites outside Enterprise, so add one site at a time with its domain. The Stats "
     "API requires a Business plan or above.",
     kPlausibleFields, CredentialAuth::Fields, false},
};

constexpr CredentialField kUmamiFields[] = {
    {"base_url", "Server URL", "e.g. https://umami.example.com", false},
    {"username", "Username", "Your login on that Umami instance.", false},
    {"password", "Password", "Exchanged for a token on each session. Stored encrypted on this computer.", true},
};
constexpr CredentialMode kUmamiModes[] = {
    {"self_hosted", "Self-hosted", "Connect your own Umami instance with its server URL and login.", kUmamiFields,
     CredentialAuth::Fields, true},
};

// An empty field list together with CredentialAuth::OAuth emits this mode with "auth": "oauth" and
// an empty "fields" array.
constexpr CredentialMode kGa4Modes[] = {
    {"google", "Google",
     "Sign in with Google to list the GA4 properties you can read. Quillmetric stores the connection locally and "
     "asks for read-only access.",
     {}, CredentialAuth::OAuth, true},
};

constexpr CredentialField kMatomoFields[] = {
    {"base_url", "Matomo URL", "e.g. https://matomo.example.com or https://example.matomo.cloud", false},
    {"token_auth", "API token",
     "Matomo \u2192 Administration \u2192 Personal \u2192 Security \u2192 Auth tokens.", true},
};
constexpr CredentialMode kMatomoModes[] = {
    {"instance", "Matomo", "Connect any Matomo instance with its URL and an API token.", kMatomoFields,
     CredentialAuth::Fields, true},
};

// provider_descriptor finds entries by id, so a kind left out of this table has no descriptor and
// no catalogue entry.
constexpr ProviderDescriptor kDescriptors[] = {
    {Provider::Clicky, "Clicky", kOnlineOnly, 4, kClickyModes},
    {Provider::Plausible, "Plausible", kOnlineOnly, 2, kPlausibleModes},
    {Provider::Umami, "Umami", kOnlineSelfHosted, 2, kUmamiModes},
    {Provider::Ga4, "Google Analytics 4", kOnlineOnly, 4, kGa4Modes},
    {Provider::Matomo, "Matomo", kOnlineSelfHosted, 2, kMatomoModes},
};

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`, or returns
// nothing (without advancing) when the bytes there are not a valid sequence.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  // Callers must pass `i` below s.size(), since the first byte is read unchecked.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // A continuation byte (0x80 to 0xBF) in lead position gives length 0 and is refused. A sequence
  // cut short by the end of the text is refused as well.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  // The mask keeps the lead byte's payload bits. For a length of 2 it is 0x1F, so C3 A9 gives
  // (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

bool is_unicode_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string_view credential_auth_str(CredentialAuth a) {
  return a == CredentialAuth::OAuth ? "oauth" : "fields";
}

const ProviderDescriptor* provider_descriptor(Provider p) {
  for (const auto& d : kDescriptors) {
    if (d.id == p) return &d;
  }
  return nullptr;
}

ProviderEndpoints provider_endpoints_from(const std::map<std::string, std::string>& overrides) {
  ProviderEndpoints e;
  // Only these names are applied, and any other key in `overrides` is ignored. Matomo has no slot
  // and is built without an endpoint.
  const std::pair<std::string_view, std::string ProviderEndpoints::*> slots[] = {
      {"clicky", &ProviderEndpoints::clicky},
      {"plausible", &ProviderEndpoints::plausible},
      {"umami", &ProviderEndpoints::umami},
      {"google-oauth", &ProviderEndpoints::google_oauth},
      {"ga4-admin", &ProviderEndpoints::ga4_admin},
      {"ga4-data", &ProviderEndpoints::ga4_data},
  };
  for (const auto& [name, member] : slots) {
    if (auto it = overrides.find(std::string(name)); it != overrides.end()) {
      e.*member = without_trailing_slash(it->second);
    }
  }
  return e;
}

ProviderTable::ProviderTable(ProviderEndpoints endpoints, std::optional<GoogleClient> google_client)
    : endpoints_(std::move(endpoints)), google_client_(std::move(google_client)) {
  entries_[static_cast<std::size_t>(Provider::Clicky)] = std::make_unique<ClickyProvider>(endpoints_.clicky);
  entries_[static_cast<std::size_t>(Provider::Umami)] = std::make_unique<UmamiProvider>(endpoints_.umami);
  entries_[static_cast<std::size_t>(Provider::Plausible)] = std::make_unique<PlausibleProvider>(endpoints_.plausible);
  entries_[static_cast<std::size_t>(Provider::Matomo)] = std::make_unique<MatomoProvider>();
  // The Ga4 options are built from the members rather than the constructor's parameters, because
  // the initializer list has already moved the parameters out.
  entries_[static_cast<std::size_t>(Provider::Ga4)] = std::make_unique<Ga4Provider>(ga4_options_for(endpoints_, google_client_));
}

ProviderTable::~ProviderTable() = default;

const AnalyticsProvider* ProviderTable::find(Provider p) const {
  const auto i = static_cast<std::size_t>(p);
  // An index past the array, or a slot left unfilled, gives null.
  return i < entries_.size() ? entries_[i].get() : nullptr;
}

std::expected<const AnalyticsProvider*, ProviderError> ProviderTable::get(Provider p) const {
  if (const auto* impl = find(p)) return impl;
  return std::unexpected(ProviderError::not_implemented(p, kAnyRequest));
}

const ProviderTable& PROVIDER_TABLE() {
  // Built on first use with default endpoints and no Google client. The language guarantees a
  // single initialisation even under concurrent first calls.
  static const ProviderTable table;
  return table;
}

std::optional<ProviderInfo> provider_info_from_kind(Provider p) {
  const auto* d = provider_descriptor(p);
  if (d == nullptr) return std::nullopt;
  return ProviderInfo{d->id, d->displayName, d->capabilities, d->credentialModes};
}

std::vector<ProviderInfo> list_providers() {
  std::vector<ProviderInfo> out;
  // Order follows PROVIDER_CATALOGUE_KINDS, and kinds without a descriptor are left out.
  for (Provider p : PROVIDER_CATALOGUE_KINDS) {
    if (auto info = provider_info_from_kind(p)) out.push_back(*info);
  }
  return out;
}

std::string list_providers_json() {
  JsonWriter w;
  w.begin_array();
  for (const auto& info : list_providers()) write_provider_info(w, info);
  w.end_array();
  return w.take();
}

void write_provider_info(JsonWriter& w, const ProviderInfo& info) {
  w.begin_object();
  w.key("id").str(provider_display(info.id));
  w.key("displayName").str(info.displayName);
  w.key("capabilities").begin_object();
  w.key("supportsVisitorsOnline").boolean(info.capabilities.supportsVisitorsOnline);
  w.key("needsSelfHostedUrl").boolean(info.capabilities.needsSelfHostedUrl);
  w.end_object();
  w.key("credentialModes").begin_array();
  // Modes and their fields are written in array order, which gives the caller the order of the
  // catalogue tables above.
  for (const auto& m : info.credentialModes) {
    w.begin_object();
    w.key("id").str(m.id);
    w.key("label").str(m.label);
    w.key("description").str(m.description);
    w.key("fields").begin_array();
    for (const auto& f : m.fields) {
      w.begin_object();
      w.key("key").str(f.key);
      w.key("label").str(f.label);
      w.key("secret").boolean(f.secret);
      w.key("help").str(f.help);
      w.end_object();
    }
    w.end_array();
    w.key("auth").str(credential_auth_str(m.auth));
    w.key("discoversSites").boolean(m.discoversSites);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

std::string provider_info_to_json(const ProviderInfo& info) {
  JsonWriter w;
  write_provider_info(w, info);
  return w.take();
}

void write_provider_site(JsonWriter& w, const ProviderSite& s) {
  w.begin_object();
  w.key("providerSiteId").str(s.providerSiteId);
  w.key("name").str(s.name);
  w.key("domain").str(s.domain);
  w.end_object();
}

std::string provider_site_to_json(const ProviderSite& s) {
  JsonWriter w;
  write_provider_site(w, s);
  return w.take();
}

std::string provider_sites_to_json(const std::vector<ProviderSite>& sites) {
  JsonWriter w;
  w.begin_array();
  for (const auto& s : sites) write_provider_site(w, s);
  w.end_array();
  return w.take();
}

std::string_view trim_unicode_ws(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    auto cp = decode_utf8(text, i);
    if (!cp || !is_unicode_ws(*cp)) break;
    begin = i;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t i = start;
    auto cp = decode_utf8(text, i);
    // If decoding from `start` stops short of `end`, or fails, the trailing bytes are not one
    // valid sequence, and trimming stops there.
    if (!cp || i != end || !is_unicode_ws(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool has_http_scheme(std::string_view address) {
  return starts_with_nocase(address, "http://") || starts_with_nocase(address, "https://");
}

std::expected<std::string, ProviderError> credential_required_field(const CredentialSecrets& secrets,
                                                                    std::string_view key) {
  auto it = secrets.find(std::string(key));
  // Trimming is used only for the emptiness test. The value returned is the stored text unchanged.
  if (it == secrets.end() || trim_unicode_ws(it->second).empty()) {
    return std::unexpected(ProviderError::missing_credential_field(key));
  }
  return it->second;
}

std::optional<std::string> credential_optional_field(const CredentialSecrets& secrets, std::string_view key) {
  auto it = secrets.find(std::string(key));
  // A present but empty or blank value is returned as it is. Only a missing key gives nothing.
  if (it == secrets.end()) return std::nullopt;
  return it->second;
}

}  // namespace qm
