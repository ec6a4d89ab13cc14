/*
 * Serves Clicky reports: the catalogue, one page of a report, and a whole report written to a CSV
 * file. fetch_report and export_report_csv share one preamble: check_report_request validates a
 * custom range and looks up the report, then report_source loads the site and its credential
 * secrets from the locked cache and, for list reports, checks the span of days. fetch_rows asks
 * Clicky with the chosen paging. The export appends each page to a ReplacingFile as it arrives,
 * commits only after the last one, then asks the shell to reveal the file.
 */
#include "commands/reports.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/app_handle.hpp"
#include "app/logging.hpp"
#include "app/state.hpp"
#include "models/json.hpp"
#include "models/values.hpp"
#include "providers/clicky/clicky.hpp"
#include "providers/http.hpp"
#include "reports/catalogue.hpp"
#include "reports/csv_export.hpp"

namespace qm {
namespace fs = std::filesystem;

namespace {

// Log target for this module's warning and info lines.
constexpr std::string_view kTarget = "quillmetric_lib::commands::reports";
// One message both for a missing Downloads folder and for a path that is not a folder; the detail
// goes only to the log.
constexpr std::string_view kNoExportFolder =
    "Could not find a folder to export into. Check that your Downloads folder exists, then export again.";

// The checks that need neither the store nor the network: the custom range and the catalogue
// lookup.
std::expected<const ReportDef*, AppError> check_report_request(std::string_view report_id, const DateRange& range) {
  // Only custom ranges are validated here, against today's local date.
  const CalendarDate today = local_today();
  if (range.is_custom()) {
    if (auto ok = validate_date_range(range.start, range.end, today); !ok) return std::unexpected(ok.error());
  }
  // A null result means the id is not in the catalogue; the id is echoed back in the message.
  const ReportDef* def = find_report(report_id);
  if (!def) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("'{}' is not an available report. Return to Reports and choose from the list.", report_id)));
  }
  return def;
}

// Clicky lists visitors and actions for a limited span of days only. Checked once the site is
// known to be a Clicky site: for any other, the Clicky-only refusal is the one that applies.
std::expected<void, AppError> check_list_span(const ReportDef& def, const DateRange& range) {
  // Ranked reports and preset ranges pass without counting.
  if (!is_list_report(def) || !range.is_custom()) return {};
  // Both ends count: 1 March to 7 March is 6 days apart, plus one, so 7 days.
  const auto days = (std::chrono::sys_days(range.end) - std::chrono::sys_days(range.start)).count() + 1;
  if (days <= kClickyListMaxDays) return {};
  return std::unexpected(AppError::invalid_input(fmt::format(
      "Clicky lists {} for at most {} days at a time, and {} to {} covers {} days. Pick a range of {} days or "
      "fewer, then try again.",
      def.kind == ReportKind::Visitors ? "visitors" : "actions", kClickyListMaxDays, format_ymd(range.start),
      format_ymd(range.end), days, kClickyListMaxDays)));
}

// The preamble's store part: the site with its secrets, then the list span.
std::expected<ReportSource, AppError> report_source(AppState& state, std::string_view site_id, const ReportDef& def,
                                                   const DateRange& range) {
  auto source = ensure_report_provider(state, site_id);
  if (!source) return std::unexpected(source.error());
  if (auto span = check_list_span(def, range); !span) return std::unexpected(span.error());
  return source;
}

std::expected<ReportRows, AppError> fetch_rows(AppState& state, const ReportSource& source, const ReportDef& def,
                                               const DateRange& range, const ReportPaging& paging) {
  // Every fetch goes to Clicky; report_source has already refused any site that is not a Clicky
  // site.
  auto rows = fetch_clicky_report(state.http, state.providers.endpoints().clicky, source.site, source.secrets, def,
                                  range, paging);
  // Provider errors become app errors here, so callers handle a single error type.
  if (!rows) return std::unexpected(AppError::from(std::move(rows.error())));
  return std::move(*rows);
}


}  // namespace

// Copies the whole catalogue in its order.
std::vector<ReportDef> list_reports() { return {REPORT_CATALOGUE.begin(), REPORT_CATALOGUE.end()}; }

std::expected<ReportSource, AppError> ensure_report_provider(AppState& state, std::string_view site_id) {
  // Taking the cache lock can itself fail; that error is passed through.
  auto cache = lock_cache(state);
  if (!cache) return std::unexpected(cache.error());
  auto site = (*cache)->get_site(site_id);
  if (!site) return std::unexpected(site.error());
  // Any other provider is refused with a message naming the site and its provider.
  if (site->provider != Provider::Clicky) {
    const auto provider = provider_display(site->provider);
    return std::unexpected(AppError::invalid_input(fmt::format(
        "Reports are available for Clicky sites only; \u201c{}\u201d is a {} site. Use \u201cOpen in {}\u201d on its "
        "page to reach its own reporting.",
        site->name, provider, provider)));
  }
  // The secrets are read with the app's credential key for the site's credential; a failure comes
  // back as an app error.
  auto secrets = load_credential_secrets(state.credential_key, **cache, site->credentials);
  if (!secrets) return std::unexpected(AppError::from(secrets.error()));
  return ReportSource{std::move(*site), std::move(*secrets)};
}

std::expected<ReportPage, AppError> fetch_report(AppState& state, std::string_view site_id,
                                                 std::string_view report_id, const DateRange& range,
                                                 std::optional<std::uint32_t> page) {
  auto def = check_report_request(report_id, range);
  if (!def) return std::unexpected(def.error());
  // An absent page and page 0 are both lifted to 1, so both fetch the first page.
  const std::uint32_t number = std::max<std::uint32_t>(page.value_or(1), 1);
  auto source = report_source(state, site_id, **def, range);
  if (!source) return std::unexpected(source.error());
  auto rows = fetch_rows(state, *source, **def, range, ReportPaging::Page(number));
  if (!rows) return std::unexpected(rows.error());

  ReportPage out;
  out.reportId = std::string(report_id);
  // Ranked reports never page; a list page that comes back full sets hasMore, so the caller asks
  // for the next one, which may be empty.
  out.hasMore = is_list_report(**def) && report_rows_size(*rows) >= REPORT_PAGE_SIZE;
  out.rows = std::move(*rows);
  out.page = number;
  out.fetchedAt = now_timestamp();
  return out;
}

std::expected<fs::path, AppError> resolve_export_folder(AppHandle& handle) {
  // A failure from the shell is logged with its cause, while the user sees only kNoExportFolder.
  auto folder = handle.downloads_dir();
  if (!folder) {
    log(kTarget)->warn("could not locate a folder to export into: {}", folder.error());
    return std::unexpected(AppError::internal(std::string(kNoExportFolder)));
  }
  std::error_code ec;
  // With an error_code, is_directory does not throw; an error and a path that is not a folder both
  // count as no folder.
  if (!fs::is_directory(*folder, ec)) {
    log(kTarget)->warn("the export target is not a folder: {}", utf8_lossy(folder->string()));
    return std::unexpected(AppError::internal(std::string(kNoExportFolder)));
  }
  return *folder;
}

std::expected<std::string, AppError> export_report_csv(AppHandle& handle, AppState& state, std::string_view site_id,
                                                       std::string_view report_id, const DateRange& range) {
  // The same preamble as fetch_report, without a page number.
  auto def = check_report_request(report_id, range);
  if (!def) return std::unexpected(def.error());
  auto source = report_source(state, site_id, **def, range);
  if (!source) return std::unexpected(source.error());

  // Clicky gives a ranked table whole, but its visitors and actions lists only a page of at
  // most 1,000 items per request, whatever the limit asked for: those are gathered page by
  // page until one comes back short, each written out as it arrives.
  const ReportDef& report = **def;
  const bool paged = is_list_report(report);
  // Every list page asks for kClickyListPageLimit items.
  auto paging = [](std::uint32_t page) { return ReportPaging::Page(page, kClickyListPageLimit); };
  // Ranked reports are fetched whole with ReportPaging::All; list reports start at page 1.
  auto rows = fetch_rows(state, *source, report, range, paged ? paging(1) : ReportPaging::All());
  if (!rows) return std::unexpected(rows.error());
  // A whole table comes in one request, which Clicky stops at its cap; the lists are read page
  // by page to their end and so never stop at it.
  if (!paged && report_rows_size(*rows) >= CLICKY_EXPORT_ROW_CAP) {
    // Only logged: the export still writes the rows it got.
    log(kTarget)->info("report '{}' hit Clicky's {} row export cap", report_id, CLICKY_EXPORT_ROW_CAP);
  }

  auto folder = resolve_export_folder(handle);
  if (!folder) return std::unexpected(folder.error());
  // The file name comes from the site name, the report id and the range as displayed.
  const fs::path path = *folder / export_file_name(source->site.name, report.id, date_range_display(range));
  // The lossy UTF-8 text of the path, used both in error messages and as the answer.
  const std::string shown = utf8_lossy(path.string());
  auto write_failed = [&](const std::string& why) {
    return std::unexpected(AppError::internal(fmt::format("could not write the export to {}: {}", shown, why)));
  };

  // Nothing is committed until every page has been written; each early return below skips
  // commit().
  auto file = ReplacingFile::create(path);
  if (!file) return write_failed(file.error());
  // The header row depends only on the report kind, so it is written once, before any page.
  if (auto w = file->append(csv_head(report.kind)); !w) return write_failed(w.error());
  std::size_t total = 0;
  // The first page is already in rows; each pass writes the page it holds, then decides whether to
  // fetch the next.
  for (std::uint32_t page = 1;; ++page) {
    const std::size_t n = report_rows_size(*rows);
    total += n;
    if (auto w = file->append(csv_lines(*rows)); !w) return write_failed(w.error());
    // A short page is the last: with a limit of 1000, pages of 1000, 1000 and 437 make three
    // passes and 2437 rows. A ranked report stops after one pass.
    if (!paged || n < kClickyListPageLimit) break;
    // A list whose page kExportMaxListPages is still full is refused instead of being read
    // further; total counts the rows already written.
    if (page >= kExportMaxListPages) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "This report holds more than {} rows for that range, more than one export can take. Pick a shorter "
          "range, then export again.",
          total)));
    }
    // Assigning to rows drops the previous page, so one page at a time is held.
    rows = fetch_rows(state, *source, report, range, paging(page + 1));
    if (!rows) return std::unexpected(rows.error());
  }
  // Reached only after every page has been written.
  if (auto done = file->commit(); !done) return write_failed(done.error());

  // Revealing is best effort: a failure is logged and the export still answers with the path.
  if (auto shown_in_folder = handle.reveal_file(path); !shown_in_folder) {
    log(kTarget)->warn("exported {} but could not reveal it: {}", shown, shown_in_folder.error());
  }
  return shown;
}

void add_report_commands(CommandTable& t) {
  // Runs in place, because it reads only the built-in catalogue.
  add_command(t, "list_reports", RunMode::InPlace,
              [](CommandContext&) { return ok_json(report_defs_to_json(list_reports())); });
  // Runs as a task, because it reaches the store and the network.
  add_command(t, "fetch_report", RunMode::Task, [](CommandContext& c) {
    auto site_id = c.args.text("siteId");
    if (!site_id) return refuse(site_id.error());
    auto report_id = c.args.text("reportId");
    if (!report_id) return refuse(report_id.error());
    auto range = c.args.read("range", [](const Json& v) { return date_range_command_arg(v); });
    if (!range) return refuse(range.error());
    std::optional<std::uint32_t> page;
    // A missing or null page means the default; any other value must read as a u32, or the command
    // is refused naming page.
    if (const Json* v = c.args.find("page"); v && !v->is_null()) {
      auto n = json::as_u32(*v, "");
      if (!n) return refuse(c.args.invalid("page", n.error()));
      page = *n;
    }
    return respond(fetch_report(c.state, *site_id, *report_id, *range, page),
                   [](const ReportPage& p) { return report_page_to_json(p); });
  });
  add_command(t, "export_report_csv", RunMode::Task, [](CommandContext& c) {
    auto site_id = c.args.text("siteId");
    if (!site_id) return refuse(site_id.error());
    auto report_id = c.args.text("reportId");
    if (!report_id) return refuse(report_id.error());
    auto range = c.args.read("range", [](const Json& v) { return date_range_command_arg(v); });
    if (!range) return refuse(range.error());
    return respond(export_report_csv(c.handle, c.state, *site_id, *report_id, *range),
                   [](const std::string& path) { return json_quote(path); });
  });
}

}  // namespace qm
