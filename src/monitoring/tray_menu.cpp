/*
 * Builds the tray's menu, tooltip and picture as plain values, and checks the embedded PNG icons
 * by reading their header. It also implements the debouncer that collapses bursts of rebuild
 * requests into one. build_tray_menu and tray_tooltip share tray_site_line for each site's text.
 * load_tray_icon relies on png_rgba_size to check the format and a fixed square size before
 * handing the bytes on. The debouncer's only state is an atomic pending flag, set by trigger and
 * cleared by the task it spawns.
 */
#include "monitoring/tray_menu.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "app/app_error.hpp"
#include "app/logging.hpp"
#include "build_config.hpp"
#include "models/overview.hpp"

namespace qm {

namespace {

constexpr std::string_view kTarget = "quillmetric_lib::tray";
// Both picture variants must be exactly this many pixels wide and high.
constexpr std::uint32_t kTrayIconSize = 64;

TrayMenuItem text_item(std::string id, std::string label, bool enabled = true) {
  return TrayMenuItem{TrayMenuItem::Kind::Text, std::move(id), std::move(label), enabled};
}

TrayMenuItem separator() { return TrayMenuItem{TrayMenuItem::Kind::Separator, {}, {}, true}; }

// The caller must pass at least four bytes; they are read most significant first.
std::uint32_t read_be32(std::span<const unsigned char> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

}  // namespace

std::string_view window_theme_name(WindowTheme theme) { return theme == WindowTheme::Dark ? "Dark" : "Light"; }

std::string tray_site_line(const OverviewRow& row) {
  // A count of zero still reads "0 online"; only a missing count gives "no data".
  if (row.visitorsOnline) return fmt::format("{} \u00b7 {} online", row.site.name, *row.visitorsOnline);
  return fmt::format("{} \u00b7 no data", row.site.name);
}

TrayMenu build_tray_menu(const std::vector<OverviewRow>& rows) {
  TrayMenu menu;
  // Six extra slots: the possible placeholder, two separators and three actions.
  menu.reserve(rows.size() + 6);
  // The placeholder appears only when there are no rows, and is disabled so it cannot be chosen.
  if (rows.empty()) menu.push_back(text_item("empty", "No sites yet", false));
  for (const auto& row : rows) menu.push_back(text_item(std::string(kSiteItemPrefix) + row.site.id, tray_site_line(row)));
  menu.push_back(separator());
  menu.push_back(text_item("refresh", "Refresh now"));
  menu.push_back(text_item("open", "Open Quillmetric"));
  menu.push_back(separator());
  menu.push_back(text_item("quit", "Quit Quillmetric"));
  return menu;
}

std::optional<std::string> tray_tooltip(const std::vector<OverviewRow>& rows) {
  for (const auto& row : rows) {
    // The first favourite in row order wins; later favourites are ignored.
    if (row.site.isFavorite) return tray_site_line(row);
  }
  return std::nullopt;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> png_rgba_size(
    std::span<const unsigned char> png) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Signature, then the IHDR chunk: length 13, type, width, height, depth, colour type, ...
  if (png.size() < 8 + 8 + 13 + 4) return std::unexpected("the picture is too short to be a PNG");
  if (!std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) {
    return std::unexpected("the picture has no PNG signature");
  }
  const auto ihdr = png.subspan(8);
  // The first chunk must be the header, with length 13 and type IHDR; its fields follow 8 bytes
  // into the chunk.
  if (read_be32(ihdr) != 13 || std::string_view(reinterpret_cast<const char*>(ihdr.data() + 4), 4) != "IHDR") {
    return std::unexpected("the PNG does not begin with its header chunk");
  }
  // Width, height, bit depth and colour type sit at offsets 8, 12, 16 and 17 from the chunk start.
  const std::uint32_t width = read_be32(ihdr.subspan(8));
  const std::uint32_t height = read_be32(ihdr.subspan(12));
  const unsigned depth = ihdr[16];
  const unsigned colour = ihdr[17];
  if (width == 0 || height == 0) return std::unexpected("the PNG has no pixels");
  // In PNG, colour type 6 is RGBA; only 8 bits per channel is accepted.
  if (depth != 8 || colour != 6) {
    return std::unexpected(fmt::format("the PNG is not 8-bit RGBA (depth {}, colour type {})", depth, colour));
  }
  return std::pair{width, height};
}

std::expected<TrayIconImage, AppError> load_tray_icon(WindowTheme theme) {
  TrayIconImage image;
  image.name = theme == WindowTheme::Dark ? "quillmetric-tray-dark" : "quillmetric-tray-light";
  image.png = theme == WindowTheme::Dark ? tray_icon_dark_png() : tray_icon_light_png();
  auto size = png_rgba_size(image.png);
  // A readable picture of the wrong size becomes an error here, so both kinds of failure share the
  // one log line and returned error below.
  if (size && (size->first != kTrayIconSize || size->second != kTrayIconSize)) {
    size = std::unexpected(fmt::format("the picture is {} x {} pixels, not {} x {}", size->first, size->second,
                                       kTrayIconSize, kTrayIconSize));
  }
  if (!size) {
    // The detailed cause goes only to the log; the returned error carries a message for the user.
    log(kTarget)->warn("could not decode the tray icon: {}", size.error());
    return std::unexpected(AppError::internal(fmt::format(
        "Quillmetric could not load its tray icon. Reinstall the app, and write to {} if it keeps happening.",
        build::kSupportEmail)));
  }
  image.width = size->first;
  image.height = size->second;
  return image;
}

TrayUpdateDebouncer::TrayUpdateDebouncer(std::chrono::milliseconds delay, Sleep sleep, Spawn spawn)
    : delay_(delay), sleep_(std::move(sleep)), spawn_(std::move(spawn)) {}

bool TrayUpdateDebouncer::trigger(std::function<void()> rebuild) {
  // The exchange returns the old value, so only the call that flips false to true spawns a task.
  // Calls made while one is pending return false.
  if (pending_.exchange(true)) return false;
  // The task captures this, so the debouncer must outlive it; setup_tray keeps it alive through a
  // shared pointer held in the rebuild.
  spawn_([this, rebuild = std::move(rebuild)](std::stop_token st) {
    const bool slept = sleep_(delay_, st);
    // The flag is cleared even when the sleep was stopped, so later triggers still work. It is
    // cleared before the rebuild, so a trigger during the rebuild schedules another.
    pending_.exchange(false);
    if (slept) rebuild();
  });
  return true;
}

}  // namespace qm
