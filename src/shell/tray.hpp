#pragma once
// The tray icon on this desktop: an Ayatana AppIndicator with a GtkMenu, and the watch on
// GTK's dark-theme settings that picks the icon's variant. Main thread only.
//
// AppIndicator shows no tooltip and reports no clicks on the icon itself: the tooltip text
// goes to the indicator's title, which the desktop may show or read out instead.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitoring/tray_menu.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkSettings GtkSettings;

namespace qm::shell {

// The AppIndicator's id; it also names its objects on the session bus.
inline constexpr const char* kIndicatorId = "quillmetric";

class TrayIndicator {
 public:
  using MenuHandler = std::function<void(const std::string& id)>;

  // Pictures are written as PNG files into `icon_folder` (created when missing), where the
  // desktop reads them by name.
  static std::expected<std::unique_ptr<TrayIndicator>, std::string> create(
      std::filesystem::path icon_folder, const TrayIconImage& icon, const std::string& tooltip, const TrayMenu& menu,
      MenuHandler on_menu_item);
  ~TrayIndicator();
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  void set_menu(const TrayMenu& menu);
  void set_tooltip(const std::optional<std::string>& tooltip);
  std::expected<void, std::string> set_icon(const TrayIconImage& icon);

  AppIndicator* indicator() const { return indicator_; }

 private:
  TrayIndicator(std::filesystem::path icon_folder, MenuHandler handler);
  std::expected<std::string, std::string> write_icon(const TrayIconImage& icon);

  std::filesystem::path icon_folder_;
  std::shared_ptr<MenuHandler> handler_;
  AppIndicator* indicator_ = nullptr;
};

// The theme that GTK's settings give the application's windows: dark when the application
// prefers a dark theme or the theme's name says dark.
WindowTheme gtk_window_theme(GtkSettings* settings);

// Calls its handlers whenever the theme from GTK's settings changes. Main thread only.
class ThemeWatcher {
 public:
  ThemeWatcher();
  ~ThemeWatcher();
  ThemeWatcher(const ThemeWatcher&) = delete;
  ThemeWatcher& operator=(const ThemeWatcher&) = delete;

  // Readable from any thread.
  WindowTheme current() const { return current_.load(); }
  void add(std::function<void(WindowTheme)> handler);

 private:
  static void on_notify(void* settings, void* pspec, void* self);
  GtkSettings* settings_ = nullptr;
  std::atomic<WindowTheme> current_{WindowTheme::Light};
  std::vector<std::function<void(WindowTheme)>> handlers_;
};

}  // namespace qm::shell
