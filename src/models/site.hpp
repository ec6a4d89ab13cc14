/*
 * Declares the stored site record, the input for adding a site (the same fields minus the id and
 * last-fetched time) and a patch whose four fields are each optional. Beside them sit the JSON
 * writers for sites and the readers that turn a command argument into an input or a patch, failing
 * with reason text.
 */
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/provider.hpp"

namespace qm {

class JsonWriter;

struct Site {
  std::string id;
  Provider provider = Provider::Clicky;
  std::string providerSiteId;
  std::string name;
  std::string domain;
  std::string credentials;
  bool isFavorite = false;
  std::optional<std::string> lastFetched;

  // Defaulted equality compares every member, the optional last-fetched time included.
  bool operator==(const Site&) const = default;
};

struct NewSiteInput {
  Provider provider = Provider::Clicky;
  std::string providerSiteId;
  std::string name;
  std::string domain;
  std::string credentials;
  bool isFavorite = false;

  bool operator==(const NewSiteInput&) const = default;
};

struct SitePatch {
  std::optional<std::string> name;
  std::optional<std::string> domain;
  std::optional<std::string> credentials;
  std::optional<bool> isFavorite;

  bool operator==(const SitePatch&) const = default;
};

std::string site_to_json(const Site& s);
void write_site(JsonWriter& w, const Site& s);
std::string sites_to_json(const std::vector<Site>& sites);

// Both readers report a bad argument as reason text in the error branch, never by throwing.
std::expected<NewSiteInput, std::string> new_site_input_command_arg(const nlohmann::ordered_json& v);
std::expected<SitePatch, std::string> site_patch_command_arg(const nlohmann::ordered_json& v);

}  // namespace qm
