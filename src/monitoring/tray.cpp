/*
 * Ties the tray icon to the application handle and the state. setup_tray creates the icon from the
 * current overview rows, routes menu clicks to handle_tray_menu_event and follows theme changes.
 * It also feeds "site-refreshed" events through a TrayUpdateDebouncer, so a burst of refreshes
 * causes one menu rebuild on the worker pool. Every rebuild goes through refresh_tray, which logs
 * failures instead of returning them, and the menu's refresh is posted to the worker pool rather
 * than run in the handler.
 */
#include "monitoring/tray.hpp"

#include <spdlog/logger.h>

#include "app/app_handle.hpp"
#include "app/logging.hpp"
#include "app/state.hpp"
#include "models/json.hpp"
#include "monitoring/overview_rows.hpp"
#include "monitoring/refresh.hpp"

namespace qm {

namespace {

constexpr std::string_view kTarget = "quillmetric_lib::tray";

auto logger() { return log(kTarget); }

// Toolkit failures arrive as plain text and become internal errors.
AppError shell_error(std::string text) { return AppError::internal(std::move(text)); }

// Reads the rows before touching the tray, so a store failure is reported first. The menu is set
// before the tooltip, and the first failure stops the rest.
std::expected<void, AppError> rebuild(AppHandle& app, AppState& state) {
  auto rows = build_overview_rows(state);
  if (!rows) return std::unexpected(rows.error());
  if (!app.has_tray()) return std::unexpected(shell_error("the tray icon is not registered"));
  if (auto set = app.set_tray_menu(build_tray_menu(*rows)); !set) return std::unexpected(shell_error(set.error()));
  if (auto set = app.set_tray_tooltip(tray_tooltip(*rows)); !set) return std::unexpected(shell_error(set.error()));
  return {};
}

}  // namespace

std::expected<void, AppError> setup_tray(AppHandle& app, AppState& state, TrayOptions options) {
  auto rows = build_overview_rows(state);
  if (!rows) return std::unexpected(rows.error());
  // With no theme reported, the light picture is used.
  const WindowTheme theme = app.main_window_theme().value_or(WindowTheme::Light);
  auto image = load_tray_icon(theme);
  if (!image) return std::unexpected(image.error());

  // The handlers capture app and state by reference, so both must outlive the tray.
  auto on_menu_item = [&app, &state](const std::string& id) { handle_tray_menu_event(app, state, id); };
  if (auto created = app.create_tray(*image, std::string(kTrayInitialTooltip), build_tray_menu(*rows), on_menu_item);
      !created) {
    return std::unexpected(shell_error(created.error()));
  }

  app.on_main_window_theme_changed([&app](WindowTheme t) { update_tray_icon_for_theme(app, t); });

  TrayUpdateDebouncer::Sleep sleep = options.sleep;
  // The default sleep honours the worker pool's stop token, so a pending rebuild is dropped at
  // shutdown.
  if (!sleep) sleep = [](std::chrono::milliseconds d, std::stop_token st) { return sleep_for(d, st); };
  auto debouncer = std::make_shared<TrayUpdateDebouncer>(
      options.update_delay, std::move(sleep),
      [&state](std::function<void(std::stop_token)> task) { state.runtime.post(std::move(task)); });
  // The payload is ignored because every rebuild reads all rows anew.
  app.listen("site-refreshed", [&app, &state, debouncer](const std::string&) {
    // The delayed task keeps the debouncer alive until it has run.
    debouncer->trigger([&app, &state, keep = debouncer] { refresh_tray(app, state); });
  });

  // Replaces the initial tooltip with current values straight after creation.
  refresh_tray(app, state);
  logger()->info("tray icon registered");
  return {};
}

void refresh_tray(AppHandle& app, AppState& state) {
  if (auto done = rebuild(app, state); !done) {
    logger()->warn("could not update the tray: {}", app_error_message(done.error()));
  }
}

void handle_tray_menu_event(AppHandle& app, AppState& state, std::string_view id) {
  if (id == "refresh") {
    // Posted rather than run here, because the refresh waits for the permit.
    state.runtime.post([&app, &state] { tray_refresh_task(app, state); });
  } else if (id == "open") {
    show_main_window(app);
  } else if (id == "quit") {
    app.exit(0);
  } else if (id.starts_with(kSiteItemPrefix)) {
    const std::string site_id(id.substr(kSiteItemPrefix.size()));
    show_main_window(app);
    JsonWriter w;
    w.str(site_id);
    app.emit("tray-open-site", w.take());
  } else {
    logger()->warn("unrecognised tray menu item '{}'", id);
  }
}

void show_main_window(AppHandle& app) {
  if (!app.show_main_window()) logger()->warn("no main window to show");
}

void update_tray_icon_for_theme(AppHandle& app, WindowTheme theme) {
  auto image = load_tray_icon(theme);
  if (!image) {
    logger()->warn("could not build tray icon for {}: {}", window_theme_name(theme), app_error_message(image.error()));
    return;
  }
  // The picture is loaded first, so a bad picture is logged even when no tray exists; without a
  // tray the swap is skipped without a log line.
  if (!app.has_tray()) return;
  if (auto set = app.set_tray_icon(*image); !set) {
    logger()->warn("could not swap tray icon for {}: {}", window_theme_name(theme), set.error());
  }
}

void tray_refresh_task(AppHandle& app, AppState& state) {
  if (auto done = refresh_all_with_permit(app, state); !done) {
    logger()->warn("tray refresh failed: {}", app_error_message(done.error()));
  }
}

}  // namespace qm
