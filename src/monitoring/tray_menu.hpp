#pragma once
// The tray icon's menu, tooltip and pictures as plain values: what the shell draws, built from
// the overview rows. No toolkit here; the shell turns these into its own menu and icon.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

struct AppError;
struct OverviewRow;

// The id under which the one tray icon is known.
inline constexpr std::string_view kTrayId = "main";
// A site entry's id is this prefix followed by the site's id.
inline constexpr std::string_view kSiteItemPrefix = "site:";
// The delay between the first "site-refreshed" of a burst and the menu rebuild it causes.
inline constexpr std::chrono::milliseconds kTrayUpdateDelay{400};
// The tooltip from the icon's creation until its first rebuild.
inline constexpr std::string_view kTrayInitialTooltip = "Quillmetric";

struct TrayMenuItem {
  enum class Kind { Text, Separator };
  Kind kind = Kind::Text;
  std::string id;     // empty for a separator
  std::string label;  // empty for a separator
  bool enabled = true;

  bool operator==(const TrayMenuItem&) const = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

// The theme of the main window, which picks the tray picture.
enum class WindowTheme { Light, Dark };
// "Light" or "Dark", as log lines write it.
std::string_view window_theme_name(WindowTheme theme);

// A tray picture: a name that tells the variants apart, and its PNG bytes (64 x 64 RGBA).
struct TrayIconImage {
  std::string name;
  std::span<const unsigned char> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// "{name} · {n} online", or "{name} · no data" without a count.
std::string tray_site_line(const OverviewRow& row);
// One enabled entry per row in the rows' order (or the disabled "No sites yet"), a separator,
// "Refresh now", "Open Quillmetric", a separator, "Quit Quillmetric".
TrayMenu build_tray_menu(const std::vector<OverviewRow>& rows);
// The site line of the first favourite row; none when no row is a favourite.
std::optional<std::string> tray_tooltip(const std::vector<OverviewRow>& rows);

// The picture for a window theme: light for Light, white for Dark. Checks that the embedded
// bytes are a PNG of the expected size; a failure is logged and is an internal error.
std::expected<TrayIconImage, AppError> load_tray_icon(WindowTheme theme);
// Reads the width and height of a PNG picture of 8-bit RGBA pixels from its header; the error
// says what is wrong with it.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> png_rgba_size(
    std::span<const unsigned char> png);

// The embedded pictures (generated from icons/tray-*.png).
std::span<const unsigned char> tray_icon_light_png();
std::span<const unsigned char> tray_icon_dark_png();

// Turns a burst of triggers into one rebuild, `delay` after the first trigger of the burst.
// The pending flag is cleared before the rebuild starts, so a trigger during a rebuild starts
// another delayed rebuild and no change is left out.
class TrayUpdateDebouncer {
 public:
  // Sleeps for the delay; false when stopped (the rebuild is then dropped).
  using Sleep = std::function<bool(std::chrono::milliseconds, std::stop_token)>;
  // Runs a task detached (on the worker pool in the program).
  using Spawn = std::function<void(std::function<void(std::stop_token)>)>;

  TrayUpdateDebouncer(std::chrono::milliseconds delay, Sleep sleep, Spawn spawn);

  // Starts one delayed `rebuild` unless one is pending. True when this call started it.
  bool trigger(std::function<void()> rebuild);
  bool pending() const { return pending_.load(); }

 private:
  std::chrono::milliseconds delay_;
  Sleep sleep_;
  Spawn spawn_;
  std::atomic<bool> pending_{false};
};

}  // namespace qm
