#pragma once
// The traffic commands: the overview, refreshing all sites or one, a site's snapshot for any
// range and its visitors online.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "app/app_error.hpp"
#include "commands/registry.hpp"
#include "models/overview.hpp"
#include "models/snapshot.hpp"
#include "monitoring/refresh.hpp"

namespace qm {

class AppHandle;
struct AppState;

std::expected<std::vector<OverviewRow>, AppError> fetch_overview(AppState& state);
std::expected<RefreshSummary, AppError> refresh_all_sites(AppHandle& app, AppState& state);
// Refreshes one site outside any cycle: no permit, no service limit, no event.
std::expected<OverviewRow, AppError> refresh_site(AppState& state, std::string_view site_id);
std::expected<OverviewRow, AppError> refresh_site(AppState& state, std::string_view site_id,
                                                  const ProviderLookup& lookup);
std::expected<std::optional<std::uint32_t>, AppError> fetch_visitors_online(AppState& state, std::string_view site_id);
std::expected<std::optional<std::uint32_t>, AppError> fetch_visitors_online(AppState& state, std::string_view site_id,
                                                                            const ProviderLookup& lookup);
// One range at full detail, stored; the cached full snapshot of that range when the provider fails.
std::expected<AnalyticsSnapshot, AppError> fetch_snapshot(AppState& state, std::string_view site_id,
                                                          const DateRange& range);
std::expected<AnalyticsSnapshot, AppError> fetch_snapshot(AppState& state, std::string_view site_id,
                                                          const DateRange& range, const ProviderLookup& lookup);

// Adds this module's commands to the command table.
void add_analytics_commands(CommandTable& table);

}  // namespace qm
