#pragma once
// The Clicky report commands: the catalogue, one page of a report, and the CSV export.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_error.hpp"
#include "cache/secrets.hpp"
#include "commands/registry.hpp"
#include "models/dates.hpp"
#include "models/report.hpp"
#include "models/site.hpp"

namespace qm {

class AppHandle;
struct AppState;

// Rows at which Clicky stops an export request of a ranked report; reaching it is logged.
inline constexpr std::size_t CLICKY_EXPORT_ROW_CAP = 5000;
// Pages of a visitors or actions export at which the export gives up rather than run on.
inline constexpr std::uint32_t kExportMaxListPages = 2000;

struct ReportSource {
  Site site;
  CredentialSecrets secrets;
};

std::vector<ReportDef> list_reports();
// The site, which must be a Clicky site, with its credential's secret fields.
std::expected<ReportSource, AppError> ensure_report_provider(AppState& state, std::string_view site_id);
// One page of a report; `page` absent means 1.
std::expected<ReportPage, AppError> fetch_report(AppState& state, std::string_view site_id,
                                                 std::string_view report_id, const DateRange& range,
                                                 std::optional<std::uint32_t> page);
// Every row of a report as a CSV file in the export folder, shown in the file manager; the
// answer is the file's path.
std::expected<std::string, AppError> export_report_csv(AppHandle& handle, AppState& state, std::string_view site_id,
                                                       std::string_view report_id, const DateRange& range);
// The Downloads folder (the shell falls back to the home folder); it must exist.
std::expected<std::filesystem::path, AppError> resolve_export_folder(AppHandle& handle);

// Adds this module's commands to the command table.
void add_report_commands(CommandTable& table);

}  // namespace qm
