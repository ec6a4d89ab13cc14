/*
 * Implements the site commands: text-field checks, a rule that a site's account must belong to the
 * site's own service, cache reads and writes under the lock, and the scheme check a dashboard link
 * passes before it opens. Mutating functions take the cache lock in an inner block and call
 * refresh_tray or settings_changed->notify only after that block closes. open_in_provider loads
 * the site and its credential secrets under the lock, asks the provider for the link, runs
 * check_dashboard_link, which relies on url_scheme and curl's URL parser, and only then hands the
 * link to the handle. add_site_commands reads each command's arguments and refuses bad ones before
 * calling in.
 */
#include "commands/sites.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/app_handle.hpp"
#include "app/logging.hpp"
#include "providers/traits.hpp"
#include "models/json.hpp"
#include "models/values.hpp"
#include "app/state.hpp"

namespace qm {

namespace {

// Log target for the warning open_in_provider writes when a browser cannot be launched.
constexpr std::string_view kTarget = "quillmetric_lib::commands::sites";

// Text made only of Unicode whitespace counts as blank.
bool blank(std::string_view text) { return trim_unicode_ws(text).empty(); }

std::expected<void, AppError> require_text(std::string_view value, std::string_view label) {
  // The label begins the sentence, e.g. "Name cannot be empty."
  if (blank(value)) return std::unexpected(AppError::invalid_input(fmt::format("{} cannot be empty.", label)));
  return {};
}

// Pure ASCII tests, so the result does not depend on the C locale the way isalpha does.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }

// Whether curl reads `text` as an absolute URL (its host and port included).
bool curl_parses(const std::string& text) {
  // The unique_ptr frees the curl handle on every return; a null handle from curl_url makes the
  // function return false.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME lets schemes curl cannot fetch still parse, and CURLU_ALLOW_SPACE
  // accepts spaces, so the check is about syntax alone.
  return url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) ==
                    CURLUE_OK;
}

// The lower-cased scheme of `link` read as an absolute URL the way a browser reads it, or
// nothing when it is not one. Surrounding controls and spaces and any tab or newline are
// dropped first; a scheme such as mailto with no "//" after it has an opaque path that always
// reads; the special schemes tolerate any run of slashes before the host, which curl does not.
std::optional<std::string> url_scheme(std::string_view link) {
  // Every byte from 0x00 to 0x20 counts here; bytes above 0x7F are large once unsigned and are
  // kept.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!link.empty() && c0_or_space(link.front())) link.remove_prefix(1);
  while (!link.empty() && c0_or_space(link.back())) link.remove_suffix(1);
  std::string text;
  // Tabs and line breaks are removed wherever they sit, not only at the ends.
  for (char c : link) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  if (text.empty() || !ascii_alpha(text[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (ascii_alnum(text[colon]) || text[colon] == '+' || text[colon] == '-' ||
                                 text[colon] == '.')) {
    ++colon;
  }
  // Text with no colon after the scheme run is not absolute: "example.com/path" stops at '/' and
  // gives nullopt, while "localhost:8080" gives the scheme "localhost".
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;
  std::string scheme = text.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = std::string_view(text).substr(colon + 1);

  // Schemes whose host part is parsed with the loose slash rules below.
  constexpr std::string_view kSpecial[] = {"ftp", "http", "https", "ws", "wss"};
  const bool special = std::find(std::begin(kSpecial), std::end(kSpecial), scheme) != std::end(kSpecial);
  // A file URL is accepted without any further parsing.
  if (scheme == "file") return scheme;
  if (!special) {
    // An opaque path such as "mailto:a@b" needs no host, so the scheme alone decides.
    if (!rest.starts_with("//")) return scheme;
    // With "//" the authority must parse, so curl reads the whole text.
    return curl_parses(text) ? std::optional(scheme) : std::nullopt;
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // Before the query and the fragment a backslash separates like a slash.
  std::string normal = scheme + "://" + std::string(rest);
  for (auto& c : normal) {
    if (c == '?' || c == '#') break;
    if (c == '\\') c = '/';
  }
  return curl_parses(normal) ? std::optional(scheme) : std::nullopt;
}

}  // namespace

// The lock error is copied rather than moved, and the list comes straight from the cache.
std::expected<std::vector<Site>, AppError> list_sites(AppState& state) {
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(cache.error());
  return (*cache)->list_sites();
}

// The three text fields are checked before the lock is taken, in order name, domain, site ID; the
// first blank one is reported.
std::expected<Site, AppError> add_site(AppHandle& handle, AppState& state, const NewSiteInput& input) {
  if (auto r = require_text(input.name, "Name"); !r) return std::unexpected(r.error());
  if (auto r = require_text(input.domain, "Domain"); !r) return std::unexpected(r.error());
  if (auto r = require_text(input.providerSiteId, "Site ID"); !r) return std::unexpected(r.error());
  std::expected<Site, AppError> site;
  {
    auto cache = lock_cache(state);
    if (!cache) return std::unexpected(cache.error());
    // The account's owning service must equal the new site's service, otherwise the message names
    // both.
    auto owner = (*cache)->credential_provider(input.credentials);
    if (!owner) return std::unexpected(owner.error());
    if (*owner != input.provider) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "That account belongs to {}, but this site uses {}. Select a matching account or connect a new one.",
          provider_display(*owner), provider_display(input.provider))));
    }
    // The owner check and the insert happen under one hold of the lock.
    site = (*cache)->insert_site(input);
  }
  // A failed insert returns before the scheduler is woken or the tray redrawn.
  if (!site) return site;
  // Wakes whatever waits on settings_changed, as update_settings does when the refresh interval
  // changes.
  state.settings_changed->notify();
  handle.refresh_tray();
  return site;
}

// Only fields present in the patch are checked; an absent name or domain is left as stored.
std::expected<Site, AppError> update_site(AppState& state, std::string_view id, const SitePatch& patch) {
  if (patch.name) {
    if (auto r = require_text(*patch.name, "Name"); !r) return std::unexpected(r.error());
  }
  if (patch.domain) {
    if (auto r = require_text(*patch.domain, "Domain"); !r) return std::unexpected(r.error());
  }
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(cache.error());
  // The site is looked up only when the patch moves it to another account, and its current service
  // is compared with the account's.
  if (patch.credentials) {
    auto owner = (*cache)->credential_provider(*patch.credentials);
    if (!owner) return std::unexpected(owner.error());
    // A site never moves to an account of another service: its secrets would go to the wrong peer.
    auto current = (*cache)->get_site(id);
    if (!current) return std::unexpected(current.error());
    if (*owner != current->provider) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "That account belongs to {}, but this site uses {}. Select a matching account or connect a new one.",
          provider_display(*owner), provider_display(current->provider))));
    }
  }
  // The lock is still held here, so the checks above and the update see the same stored site.
  return (*cache)->update_site(id, patch);
}

std::expected<void, AppError> delete_site(AppHandle& handle, AppState& state, std::string_view id) {
  {
    auto cache = lock_cache(state);
    if (!cache) return std::unexpected(cache.error());
    // A failed delete returns before the tray is redrawn.
    if (auto r = (*cache)->delete_site(id); !r) return r;
  }
  handle.refresh_tray();
  return {};
}

std::expected<Site, AppError> set_site_favorite(AppHandle& handle, AppState& state, std::string_view id,
                                                bool favorite) {
  std::expected<Site, AppError> site;
  {
    auto cache = lock_cache(state);
    if (!cache) return std::unexpected(cache.error());
    // A patch that carries only isFavorite, so no other field changes.
    SitePatch patch;
    patch.isFavorite = favorite;
    site = (*cache)->update_site(id, patch);
  }
  // The tray is redrawn only when the update succeeded.
  if (site) handle.refresh_tray();
  return site;
}

std::expected<void, AppError> check_dashboard_link(Provider provider, const std::string& link) {
  if (blank(link)) {
    return std::unexpected(AppError::invalid_input(fmt::format(
        "This {} site does not record which server it lives on, so its dashboard cannot be opened. Remove the "
        "site and add it again.",
        provider_display(provider))));
  }
  auto scheme = url_scheme(link);
  if (!scheme) {
    return std::unexpected(AppError::invalid_input(fmt::format(
        "{} produced an unreadable dashboard link. Remove the site and connect it again.", provider_display(provider))));
  }
  if (*scheme != "http" && *scheme != "https") {
    return std::unexpected(AppError::invalid_input(fmt::format(
        "This site's dashboard link is not a web address ('{}'), so it was not opened. Remove the site and add it "
        "again.",
        *scheme)));
  }
  return {};
}

std::expected<void, AppError> open_in_provider(AppHandle& handle, AppState& state, std::string_view site_id) {
  std::expected<Site, AppError> site;
  // Stays empty when the credential cannot be loaded, which selects the provider's plain
  // dashboard_url below.
  std::optional<CredentialSecrets> secrets;
  {
    auto cache = lock_cache(state);
    if (!cache) return std::unexpected(cache.error());
    site = (*cache)->get_site(site_id);
    // The link of a site on the user's own server is read from its credential.
    if (site) {
      auto loaded = load_credential_secrets(state.credential_key, **cache, site->credentials);
      // A load failure is not reported; the open continues without secrets.
      if (loaded) secrets = std::move(*loaded);
    }
  }
  // Checked only after the lock is released, so errors are returned without holding it.
  if (!site) return std::unexpected(site.error());
  auto provider = state.providers.get(site->provider);
  // A provider lookup failure is converted into an AppError for the caller.
  if (!provider) return std::unexpected(AppError::from(provider.error()));
  const std::string link =
      secrets ? (*provider)->dashboard_url_for(*site, *secrets) : (*provider)->dashboard_url(*site);
  // The link is opened only after passing the same check the public check_dashboard_link applies.
  if (auto r = check_dashboard_link(site->provider, link); !r) return r;
  // The link and the failure go to the log; the user sees only a hint about the default browser.
  if (auto opened = handle.open_url(link); !opened) {
    log(kTarget)->warn("could not open {}: {}", link, opened.error());
    return std::unexpected(
        AppError::internal("Could not open that link. Check that you have a default browser set, then try again."));
  }
  return {};
}

void add_site_commands(CommandTable& t) {
  auto site_json = [](const Site& s) { return site_to_json(s); };
  // list_sites takes no arguments and serializes the whole list at once.
  add_command(t, "list_sites", RunMode::InPlace,
      [](CommandContext& c) { return respond(list_sites(c.state), [](const auto& v) { return sites_to_json(v); }); });
  add_command(t, "add_site", RunMode::InPlace, [site_json](CommandContext& c) {
    // The "input" argument must convert to a NewSiteInput, else the command is refused before
    // add_site runs.
    auto input = c.args.read("input", [](const Json& v) { return new_site_input_command_arg(v); });
    if (!input) return refuse(input.error());
    return respond(add_site(c.handle, c.state, *input), site_json);
  });
  add_command(t, "update_site", RunMode::InPlace, [site_json](CommandContext& c) {
    // The id is read before the patch, so a missing id is the error reported when both are bad.
    auto id = c.args.text("id");
    if (!id) return refuse(id.error());
    auto patch = c.args.read("patch", [](const Json& v) { return site_patch_command_arg(v); });
    if (!patch) return refuse(patch.error());
    return respond(update_site(c.state, *id, *patch), site_json);
  });
  add_command(t, "delete_site", RunMode::InPlace, [](CommandContext& c) {
    auto id = c.args.text("id");
    if (!id) return refuse(id.error());
    return respond(delete_site(c.handle, c.state, *id));
  });
  add_command(t, "set_site_favorite", RunMode::InPlace, [site_json](CommandContext& c) {
    auto id = c.args.text("id");
    if (!id) return refuse(id.error());
    // The "favorite" argument must be a boolean.
    auto favorite = c.args.boolean("favorite");
    if (!favorite) return refuse(favorite.error());
    return respond(set_site_favorite(c.handle, c.state, *id, *favorite), site_json);
  });
  add_command(t, "open_in_provider", RunMode::InPlace, [](CommandContext& c) {
    // This command names its argument "siteId", while update, delete and favourite use "id".
    auto id = c.args.text("siteId");
    if (!id) return refuse(id.error());
    return respond(open_in_provider(c.handle, c.state, *id));
  });
}

}  // namespace qm
