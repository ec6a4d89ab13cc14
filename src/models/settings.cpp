/*
 * Reads and writes the app settings. app_settings_to_json writes all fifteen fields.
 * app_settings_from_json accepts the stored document either as an object keyed by field name or as
 * a 15-element array in record order; it fills a SettingsPatch and then applies it over the
 * defaults. settings_patch_command_arg reads the same two shapes into a patch, where nulls and
 * unknown keys leave a field unset. Both readers share kKeys and read_into, so position i in
 * kKeys, case i in read_into's switch and array element i must stay in step.
 */
#include "models/settings.hpp"

#include <array>
#include <fmt/format.h>

#include "models/json.hpp"

namespace qm {

// The switch covers every enumerator; the final return only runs for a value outside the enum.
std::string_view theme_str(Theme t) {
  switch (t) {
    case Theme::System: return "system";
    case Theme::Light: return "light";
    case Theme::Dark: return "dark";
  }
  return "system";
}

std::string app_settings_to_json(const AppSettings& s) {
  JsonWriter w;
  w.begin_object()
      .key("theme").str(theme_str(s.theme))
      .key("refreshIntervalSecs").u64(s.refreshIntervalSecs)
      .key("refreshConcurrency").u64(s.refreshConcurrency)
      .key("launchAtLogin").boolean(s.launchAtLogin)
      .key("notificationsEnabled").boolean(s.notificationsEnabled)
      .key("notifyTrafficSpike").boolean(s.notifyTrafficSpike)
      .key("notifyTrafficDrop").boolean(s.notifyTrafficDrop)
      .key("notifyZeroTraffic").boolean(s.notifyZeroTraffic)
      .key("notifyDailySummary").boolean(s.notifyDailySummary)
      .key("spikeThresholdPct").u64(s.spikeThresholdPct)
      .key("dropThresholdPct").u64(s.dropThresholdPct)
      .key("zeroTrafficHours").u64(s.zeroTrafficHours)
      .key("dailySummaryHour").u64(s.dailySummaryHour)
      .key("crashReporting").boolean(s.crashReporting)
      .key("onboardingComplete").boolean(s.onboardingComplete)
      .end_object();
  return w.take();
}

namespace {

// Matching is exact and case-sensitive, so "Dark" produces the unknown-variant error. A non-string
// value produces the type error instead.
std::expected<Theme, std::string> read_theme(const Json& v) {
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a theme", json::describe(v)));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "system") return Theme::System;
  if (s == "light") return Theme::Light;
  if (s == "dark") return Theme::Dark;
  return std::unexpected(
      fmt::format("unknown variant {}, expected one of `system`, `light`, `dark`", json_quote(s)));
}

// The fifteen keys in record order.
constexpr std::array<std::string_view, 15> kKeys = {
    "theme",           "refreshIntervalSecs", "refreshConcurrency", "launchAtLogin",     "notificationsEnabled",
    "notifyTrafficSpike", "notifyTrafficDrop", "notifyZeroTraffic", "notifyDailySummary", "spikeThresholdPct",
    "dropThresholdPct", "zeroTrafficHours",   "dailySummaryHour",   "crashReporting",    "onboardingComplete"};

// Reads one present, non-null value into the patch; the error names the key.
std::expected<void, std::string> read_into(SettingsPatch& p, std::size_t index, const Json& v) {
  // Callers pass an index from 0 to 14, taken either from a loop bound or from key_index.
  const auto key = kKeys[index];
  auto fail = [&](const std::string& e) { return std::unexpected(e); };
  // The three setters differ only in type. Each passes the key to the json::as_* reader so that
  // the error names the field.
  auto set_bool = [&](std::optional<bool>& dst) -> std::expected<void, std::string> {
    auto b = json::as_bool(v, key);
    if (!b) return fail(b.error());
    dst = *b;
    return {};
  };
  auto set_u64 = [&](std::optional<std::uint64_t>& dst) -> std::expected<void, std::string> {
    auto n = json::as_u64(v, key);
    if (!n) return fail(n.error());
    dst = *n;
    return {};
  };
  auto set_u32 = [&](std::optional<std::uint32_t>& dst) -> std::expected<void, std::string> {
    auto n = json::as_u32(v, key);
    if (!n) return fail(n.error());
    dst = *n;
    return {};
  };
  switch (index) {
    // The theme needs its own enum reader; the other fields use the setters.
    case 0: {
      auto t = read_theme(v);
      if (!t) return fail(t.error());
      p.theme = *t;
      return {};
    }
    case 1: return set_u64(p.refreshIntervalSecs);
    case 2: return set_u64(p.refreshConcurrency);
    case 3: return set_bool(p.launchAtLogin);
    case 4: return set_bool(p.notificationsEnabled);
    case 5: return set_bool(p.notifyTrafficSpike);
    case 6: return set_bool(p.notifyTrafficDrop);
    case 7: return set_bool(p.notifyZeroTraffic);
    case 8: return set_bool(p.notifyDailySummary);
    // The thresholds and hours are read as 32-bit values and the interval and concurrency as
    // 64-bit values, matching the widths of the AppSettings fields.
    case 9: return set_u32(p.spikeThresholdPct);
    case 10: return set_u32(p.dropThresholdPct);
    case 11: return set_u32(p.zeroTrafficHours);
    case 12: return set_u32(p.dailySummaryHour);
    case 13: return set_bool(p.crashReporting);
    case 14: return set_bool(p.onboardingComplete);
  }
  // Reached only for an index of 15 or more, and leaves the patch unchanged.
  return {};
}

// A linear, exact-match search over the fifteen keys; an unknown key gives nullopt.
std::optional<std::size_t> key_index(std::string_view k) {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == k) return i;
  return std::nullopt;
}

// Starts from the AppSettings defaults, so any field the patch lacks keeps its default. For
// example, a document without refreshConcurrency yields 4.
AppSettings apply_all(const SettingsPatch& p) {
  AppSettings s;
  merge_settings_patch(s, p);
  return s;
}

}  // namespace

// Copies each field the patch carries, one by one; fields the patch does not carry keep their
// current value in s.
void merge_settings_patch(AppSettings& s, const SettingsPatch& p) {
  if (p.theme) s.theme = *p.theme;
  if (p.refreshIntervalSecs) s.refreshIntervalSecs = *p.refreshIntervalSecs;
  if (p.refreshConcurrency) s.refreshConcurrency = *p.refreshConcurrency;
  if (p.launchAtLogin) s.launchAtLogin = *p.launchAtLogin;
  if (p.notificationsEnabled) s.notificationsEnabled = *p.notificationsEnabled;
  if (p.notifyTrafficSpike) s.notifyTrafficSpike = *p.notifyTrafficSpike;
  if (p.notifyTrafficDrop) s.notifyTrafficDrop = *p.notifyTrafficDrop;
  if (p.notifyZeroTraffic) s.notifyZeroTraffic = *p.notifyZeroTraffic;
  if (p.notifyDailySummary) s.notifyDailySummary = *p.notifyDailySummary;
  if (p.spikeThresholdPct) s.spikeThresholdPct = *p.spikeThresholdPct;
  if (p.dropThresholdPct) s.dropThresholdPct = *p.dropThresholdPct;
  if (p.zeroTrafficHours) s.zeroTrafficHours = *p.zeroTrafficHours;
  if (p.dailySummaryHour) s.dailySummaryHour = *p.dailySummaryHour;
  if (p.crashReporting) s.crashReporting = *p.crashReporting;
  if (p.onboardingComplete) s.onboardingComplete = *p.onboardingComplete;
}

// The text must first pass parse_strict_outer. The reader then takes either of two shapes and
// returns the first error it meets.
std::expected<AppSettings, std::string> app_settings_from_json(std::string_view text) {
  auto doc = json::parse_strict_outer(text);
  if (!doc) return std::unexpected(doc.error());
  SettingsPatch p;
  // The array form needs all fifteen positions. Nulls are not skipped here: each element goes to
  // read_into like any other value.
  if (doc->is_array()) {
    if (doc->size() != kKeys.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct AppSettings with 15 elements", doc->size()));
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (auto r = read_into(p, i, (*doc)[i]); !r) return std::unexpected(r.error());
    }
    return apply_all(p);
  }
  if (!doc->is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct AppSettings", json::describe(*doc)));
  }
  // Keys are read in document order. Unknown keys are skipped, and the first bad value ends the
  // read.
  for (const auto& [k, v] : doc->items()) {
    auto idx = key_index(k);
    if (!idx) continue;
    if (auto r = read_into(p, *idx, v); !r) return std::unexpected(r.error());
  }
  // Six fields are required in object form; the other nine, such as refreshConcurrency and
  // spikeThresholdPct, fall back to the defaults in apply_all. They are checked in this order, so
  // only the first missing field is reported.
  if (!p.theme) return std::unexpected(json::missing_field("theme"));
  if (!p.refreshIntervalSecs) return std::unexpected(json::missing_field("refreshIntervalSecs"));
  if (!p.launchAtLogin) return std::unexpected(json::missing_field("launchAtLogin"));
  if (!p.notificationsEnabled) return std::unexpected(json::missing_field("notificationsEnabled"));
  if (!p.crashReporting) return std::unexpected(json::missing_field("crashReporting"));
  if (!p.onboardingComplete) return std::unexpected(json::missing_field("onboardingComplete"));
  return apply_all(p);
}

// Builds a patch without applying it, so the caller decides what to merge.
std::expected<SettingsPatch, std::string> settings_patch_command_arg(const Json& v) {
  SettingsPatch p;
  if (v.is_array()) {
    if (v.size() != kKeys.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct SettingsPatch with 15 elements", v.size()));
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      // A null means leave the setting unchanged, so an array of fifteen nulls yields an empty
      // patch.
      if (v[i].is_null()) continue;
      if (auto r = read_into(p, i, v[i]); !r) return std::unexpected(r.error());
    }
    return p;
  }
  if (!v.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct SettingsPatch", json::describe(v)));
  }
  for (const auto& [k, val] : v.items()) {
    auto idx = key_index(k);
    // Unknown keys and null values are skipped, and no field is required, so {} yields an empty
    // patch.
    if (!idx || val.is_null()) continue;
    if (auto r = read_into(p, *idx, val); !r) return std::unexpected(r.error());
  }
  return p;
}

}  // namespace qm
