#pragma once
// The site commands: list, add, edit, favourite, remove and open a site at its service.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_error.hpp"
#include "commands/registry.hpp"
#include "models/site.hpp"

namespace qm {

class AppHandle;
struct AppState;

std::expected<std::vector<Site>, AppError> list_sites(AppState& state);
std::expected<Site, AppError> add_site(AppHandle& handle, AppState& state, const NewSiteInput& input);
std::expected<Site, AppError> update_site(AppState& state, std::string_view id, const SitePatch& patch);
std::expected<void, AppError> delete_site(AppHandle& handle, AppState& state, std::string_view id);
std::expected<Site, AppError> set_site_favorite(AppHandle& handle, AppState& state, std::string_view id,
                                                bool favorite);
std::expected<void, AppError> open_in_provider(AppHandle& handle, AppState& state, std::string_view site_id);

// Checks a dashboard link as open_in_provider does before it is opened.
std::expected<void, AppError> check_dashboard_link(Provider provider, const std::string& link);

// Adds this module's commands to the command table.
void add_site_commands(CommandTable& table);

}  // namespace qm
