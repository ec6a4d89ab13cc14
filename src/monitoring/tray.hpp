#pragma once
// The tray icon: its set-up, menu rebuilds (at once and debounced after refreshes), the menu's
// choices and the picture that follows the main window's theme. The desktop side is reached
// through the application handle, which performs the toolkit calls on its main thread.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "app/app_error.hpp"
#include "monitoring/tray_menu.hpp"

namespace qm {

class AppHandle;
struct AppState;

struct TrayOptions {
  std::chrono::milliseconds update_delay = kTrayUpdateDelay;
  // Empty: sleep on the clock, cut short when the worker pool stops.
  TrayUpdateDebouncer::Sleep sleep;
};

// Creates the tray icon with its menu and the tooltip "Quillmetric", follows the main window's
// theme and the "site-refreshed" events, then rebuilds menu and tooltip from the store. Called
// once at start-up; the store lock must not be held.
std::expected<void, AppError> setup_tray(AppHandle& app, AppState& state, TrayOptions options = {});

// Rebuilds menu and tooltip from the current overview rows. Takes the store lock itself. A
// failure is logged ("could not update the tray: ...") and never reaches the caller.
void refresh_tray(AppHandle& app, AppState& state);

// The menu's handler: "refresh", "open", "quit" or "site:{id}".
void handle_tray_menu_event(AppHandle& app, AppState& state, std::string_view id);

// Unminimises, shows and focuses the main window; logs when there is none.
void show_main_window(AppHandle& app);

// Swaps the tray picture to the variant of `theme`.
void update_tray_icon_for_theme(AppHandle& app, WindowTheme theme);

// "Refresh now": waits for the refresh permit, refreshes every site, logs a failure.
void tray_refresh_task(AppHandle& app, AppState& state);

}  // namespace qm
