/*
 * Serializes Site records and reads the command arguments for creating a site and for patching
 * one. Each reader accepts either a JSON array with the fields by position or an object with the
 * fields by name, and returns the first error it finds. In output, the provider appears as its id
 * text from provider_display.
 */
#include "models/site.hpp"

#include <fmt/format.h>

#include "models/json.hpp"
#include "models/values.hpp"

namespace qm {

// The provider is written as its id text, for example Provider::Ga4 becomes "ga4". Credentials are
// written as stored.
void write_site(JsonWriter& w, const Site& s) {
  w.begin_object()
      .key("id").str(s.id)
      .key("provider").str(provider_display(s.provider))
      .key("providerSiteId").str(s.providerSiteId)
      .key("name").str(s.name)
      .key("domain").str(s.domain)
      .key("credentials").str(s.credentials)
      .key("isFavorite").boolean(s.isFavorite)
      .key("lastFetched").opt_str(s.lastFetched)
      .end_object();
}

std::string site_to_json(const Site& s) {
  JsonWriter w;
  write_site(w, s);
  return w.take();
}

std::string sites_to_json(const std::vector<Site>& sites) {
  JsonWriter w;
  w.begin_array();
  for (const auto& s : sites) write_site(w, s);
  w.end_array();
  return w.take();
}

// Reads the provider through provider_command_arg and the other fields as strings, with isFavorite
// optional in both shapes.
std::expected<NewSiteInput, std::string> new_site_input_command_arg(const Json& v) {
  NewSiteInput in;
  if (v.is_array()) {
    // The array form is provider, providerSiteId, name, domain, credentials, with isFavorite as an
    // optional sixth element. A 5-element array leaves isFavorite at NewSiteInput's default.
    if (v.size() != 5 && v.size() != 6) {
      return std::unexpected(fmt::format("invalid length {}, expected struct NewSiteInput with 6 elements", v.size()));
    }
    auto p = provider_command_arg(v[0]);
    if (!p) return std::unexpected(p.error());
    in.provider = *p;
    // texts[i] and names[i] pair up with array element i+1, because element 0 holds the provider.
    std::string* texts[] = {&in.providerSiteId, &in.name, &in.domain, &in.credentials};
    constexpr std::string_view names[] = {"providerSiteId", "name", "domain", "credentials"};
    for (std::size_t i = 0; i < 4; ++i) {
      auto s = json::as_string(v[i + 1], names[i]);
      if (!s) return std::unexpected(s.error());
      *texts[i] = std::move(*s);
    }
    if (v.size() == 6) {
      auto b = json::as_bool(v[5], "isFavorite");
      if (!b) return std::unexpected(b.error());
      in.isFavorite = *b;
    }
    return in;
  }
  if (!v.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct NewSiteInput", json::describe(v)));
  }
  // has[0] tracks the provider and has[1] to has[4] track the four text fields by slot. isFavorite
  // is optional and is not tracked.
  bool has[5] = {};
  for (const auto& [k, val] : v.items()) {
    if (k == "provider") {
      auto p = provider_command_arg(val);
      if (!p) return std::unexpected(p.error());
      in.provider = *p;
      has[0] = true;
    } else if (k == "isFavorite") {
      auto b = json::as_bool(val, k);
      if (!b) return std::unexpected(b.error());
      in.isFavorite = *b;
    } else {
      std::string* dst = nullptr;
      int slot = 0;
      // The comma operator sets both dst and slot in one statement; an unknown key leaves dst null
      // and is skipped.
      if (k == "providerSiteId") dst = &in.providerSiteId, slot = 1;
      else if (k == "name") dst = &in.name, slot = 2;
      else if (k == "domain") dst = &in.domain, slot = 3;
      else if (k == "credentials") dst = &in.credentials, slot = 4;
      if (!dst) continue;
      auto s = json::as_string(val, k);
      if (!s) return std::unexpected(s.error());
      *dst = std::move(*s);
      has[slot] = true;
    }
  }
  // required[i] names the field that has[i] tracks. The first missing field in this order is
  // reported, so an object holding only provider reports providerSiteId.
  constexpr std::string_view required[] = {"provider", "providerSiteId", "name", "domain", "credentials"};
  for (std::size_t i = 0; i < 5; ++i) {
    if (!has[i]) return std::unexpected(json::missing_field(required[i]));
  }
  return in;
}

// Every field is optional. A null or absent field leaves the patch field unset, meaning no change.
std::expected<SitePatch, std::string> site_patch_command_arg(const Json& v) {
  SitePatch p;
  auto read_text = [](const Json& val, std::string_view key, std::optional<std::string>& dst)
      -> std::expected<void, std::string> {
    if (val.is_null()) return {};
    auto s = json::as_string(val, key);
    if (!s) return std::unexpected(s.error());
    dst = std::move(*s);
    return {};
  };
  auto read_flag = [](const Json& val, std::optional<bool>& dst) -> std::expected<void, std::string> {
    if (val.is_null()) return {};
    auto b = json::as_bool(val, "isFavorite");
    if (!b) return std::unexpected(b.error());
    dst = *b;
    return {};
  };
  if (v.is_array()) {
    // Exactly four elements are required, in order: name, domain, credentials, isFavorite.
    if (v.size() != 4) {
      return std::unexpected(fmt::format("invalid length {}, expected struct SitePatch with 4 elements", v.size()));
    }
    if (auto r = read_text(v[0], "name", p.name); !r) return std::unexpected(r.error());
    if (auto r = read_text(v[1], "domain", p.domain); !r) return std::unexpected(r.error());
    if (auto r = read_text(v[2], "credentials", p.credentials); !r) return std::unexpected(r.error());
    if (auto r = read_flag(v[3], p.isFavorite); !r) return std::unexpected(r.error());
    return p;
  }
  if (!v.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct SitePatch", json::describe(v)));
  }
  for (const auto& [k, val] : v.items()) {
    // A default-constructed expected<void> holds a value, so an unknown key passes the check below
    // and is ignored.
    std::expected<void, std::string> r;
    if (k == "name") r = read_text(val, k, p.name);
    else if (k == "domain") r = read_text(val, k, p.domain);
    else if (k == "credentials") r = read_text(val, k, p.credentials);
    else if (k == "isFavorite") r = read_flag(val, p.isFavorite);
    if (!r) return std::unexpected(r.error());
  }
  return p;
}

}  // namespace qm
