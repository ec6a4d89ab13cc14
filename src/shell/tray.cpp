/*
 * Puts the tray icon on the desktop and tracks the window theme. Each picture is written as a PNG
 * into the icon folder and handed to an AppIndicator by name. The indicator's GtkMenu is rebuilt
 * from TrayMenu entries, and every item passes its id to one handler that the indicator and all
 * its menus share. create fills the indicator pointer that set_menu, set_tooltip and set_icon use,
 * so those calls only follow a successful create. ThemeWatcher reads GTK's settings and calls its
 * handlers only when the resulting theme flips.
 */
#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

namespace qm::shell {
namespace fs = std::filesystem;

namespace {

// Per-item signal data. Holding the shared handler keeps it alive for as long as any menu item
// built from it exists.
struct ItemData {
  std::shared_ptr<TrayIndicator::MenuHandler> handler;
  std::string id;
};

// An empty handler is checked first, so clicks on a tray made with an empty function do nothing.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (*item->handler) (*item->handler)(item->id);
}

// Separators get neither a label nor a signal. Each other entry gets its own ItemData, which the
// destroy notify deletes when the signal is disconnected along with the item.
GtkWidget* build_menu(const TrayMenu& entries, const std::shared_ptr<TrayIndicator::MenuHandler>& handler) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : entries) {
    GtkWidget* item = nullptr;
    if (entry.kind == TrayMenuItem::Kind::Separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.label.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new ItemData{handler, entry.id},
                            [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
                            GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // GTK children stay hidden until shown, so the whole menu is shown before it is handed over.
  gtk_widget_show_all(menu);
  return menu;
}

// Case-insensitive suffix test. For example, "Adwaita-Dark" becomes "adwaita-dark" and matches,
// while "Darkness" does not match, and a null name counts as light.
bool name_says_dark(const gchar* name) {
  if (!name) return false;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.ends_with("-dark") || lower.ends_with(":dark") || lower.ends_with("_dark");
}

}  // namespace

// The handler is boxed once, so every menu built later points at the same function.
TrayIndicator::TrayIndicator(fs::path icon_folder, MenuHandler handler)
    : icon_folder_(std::move(icon_folder)), handler_(std::make_shared<MenuHandler>(std::move(handler))) {}

// indicator_ is still null when create fails before the indicator is made.
TrayIndicator::~TrayIndicator() {
  if (indicator_) g_object_unref(indicator_);
}

std::expected<std::unique_ptr<TrayIndicator>, std::string> TrayIndicator::create(fs::path icon_folder,
                                                                                 const TrayIconImage& icon,
                                                                                 const std::string& tooltip,
                                                                                 const TrayMenu& menu,
                                                                                 MenuHandler on_menu_item) {
  // On any failure below, the early return destroys this half-built tray.
  std::unique_ptr<TrayIndicator> tray(new TrayIndicator(std::move(icon_folder), std::move(on_menu_item)));
  // The picture is written before the indicator exists, so the first name it looks up already has
  // a file.
  auto name = tray->write_icon(icon);
  if (!name) return std::unexpected(name.error());
  tray->indicator_ = app_indicator_new_with_path(kIndicatorId, name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 tray->icon_folder_.c_str());
  if (!tray->indicator_) return std::unexpected("the desktop refused the tray icon");
  app_indicator_set_title(tray->indicator_, tooltip.c_str());
  tray->set_menu(menu);
  // The title and menu are set before the status goes active, so the icon does not appear without
  // them.
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

void TrayIndicator::set_menu(const TrayMenu& menu) {
  // The indicator takes the new menu's floating reference and lets go of the old menu.
  app_indicator_set_menu(indicator_, GTK_MENU(build_menu(menu, handler_)));
}

void TrayIndicator::set_tooltip(const std::optional<std::string>& tooltip) {
  // With no tooltip the title is cleared to an empty string.
  app_indicator_set_title(indicator_, tooltip ? tooltip->c_str() : "");
}

std::expected<void, std::string> TrayIndicator::set_icon(const TrayIconImage& icon) {
  auto name = write_icon(icon);
  if (!name) return std::unexpected(name.error());
  // The same name may be written again; the file is replaced and the indicator is told the name,
  // with a fixed description.
  app_indicator_set_icon_full(indicator_, name->c_str(), "Quillmetric");
  return {};
}

// Returns the name without ".png" because the indicator looks icons up by name inside the folder
// given to it. create_directories does nothing when the folder exists.
std::expected<std::string, std::string> TrayIndicator::write_icon(const TrayIconImage& icon) {
  std::error_code ec;
  fs::create_directories(icon_folder_, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", icon_folder_.string(), ec.message()));
  const fs::path file = icon_folder_ / (icon.name + ".png");
  GError* error = nullptr;
  // Written to a temporary file and renamed, so a reader never sees half a picture.
  if (!g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(icon.png.data()),
                           static_cast<gssize>(icon.png.size()), &error)) {
    // The GError is read only if set, then cleared so it is not leaked.
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), why));
  }
  return icon.name;
}

WindowTheme gtk_window_theme(GtkSettings* settings) {
  // Without settings (no display), the theme falls back to light.
  if (!settings) return WindowTheme::Light;
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  // Both properties are read in one call; the theme name comes back as an owned copy and is freed
  // below.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  const bool dark = prefer_dark || name_says_dark(theme_name);
  g_free(theme_name);
  return dark ? WindowTheme::Dark : WindowTheme::Light;
}

ThemeWatcher::ThemeWatcher() : settings_(gtk_settings_get_default()) {
  // The theme is computed even when there are no settings. The signals are only connected and the
  // reference only taken when settings exist.
  current_ = gtk_window_theme(settings_);
  if (!settings_) return;
  g_object_ref(settings_);
  g_signal_connect(settings_, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_notify), this);
  g_signal_connect(settings_, "notify::gtk-theme-name", G_CALLBACK(on_notify), this);
}

ThemeWatcher::~ThemeWatcher() {
  if (!settings_) return;
  // Disconnecting by this pointer removes both notify handlers, so no callback reaches a destroyed
  // watcher.
  g_signal_handlers_disconnect_by_data(settings_, this);
  g_object_unref(settings_);
}

// A handler added late is not called with the current theme, only on later changes.
void ThemeWatcher::add(std::function<void(WindowTheme)> handler) { handlers_.push_back(std::move(handler)); }

void ThemeWatcher::on_notify(void*, void*, void* data) {
  auto* self = static_cast<ThemeWatcher*>(data);
  const WindowTheme theme = gtk_window_theme(self->settings_);
  // exchange returns the previous theme, so handlers run only when the value actually changes. A
  // change of theme name that keeps the same darkness is ignored.
  if (self->current_.exchange(theme) == theme) return;
  // The handlers are iterated over a copy, so a handler that calls add does not invalidate the
  // loop.
  const auto handlers = self->handlers_;
  for (const auto& h : handlers) h(theme);
}

}  // namespace qm::shell
