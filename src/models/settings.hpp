/*
 * Settings records and the functions that read, write and merge them. AppSettings holds every
 * setting with its default. SettingsPatch mirrors it field for field with optionals, so an update
 * carries only the fields to change and merge_settings_patch copies those across.
 */
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qm {

enum class Theme { System, Light, Dark };
std::string_view theme_str(Theme t);

// These defaults are the values apply_all starts from, so any field a stored object omits takes
// them. For example, refreshIntervalSecs becomes 300 and dailySummaryHour becomes 9.
struct AppSettings {
  Theme theme = Theme::System;
  std::uint64_t refreshIntervalSecs = 300;
  std::uint64_t refreshConcurrency = 4;
  bool launchAtLogin = false;
  bool notificationsEnabled = true;
  bool notifyTrafficSpike = true;
  bool notifyTrafficDrop = true;
  bool notifyZeroTraffic = true;
  bool notifyDailySummary = false;
  std::uint32_t spikeThresholdPct = 50;
  std::uint32_t dropThresholdPct = 50;
  std::uint32_t zeroTrafficHours = 3;
  std::uint32_t dailySummaryHour = 9;
  bool crashReporting = true;
  bool onboardingComplete = false;

  bool operator==(const AppSettings&) const = default;
};

// The field order matches AppSettings and kKeys; an unset field means no change.
struct SettingsPatch {
  std::optional<Theme> theme;
  std::optional<std::uint64_t> refreshIntervalSecs;
  std::optional<std::uint64_t> refreshConcurrency;
  std::optional<bool> launchAtLogin;
  std::optional<bool> notificationsEnabled;
  std::optional<bool> notifyTrafficSpike;
  std::optional<bool> notifyTrafficDrop;
  std::optional<bool> notifyZeroTraffic;
  std::optional<bool> notifyDailySummary;
  std::optional<std::uint32_t> spikeThresholdPct;
  std::optional<std::uint32_t> dropThresholdPct;
  std::optional<std::uint32_t> zeroTrafficHours;
  std::optional<std::uint32_t> dailySummaryHour;
  std::optional<bool> crashReporting;
  std::optional<bool> onboardingComplete;

  bool operator==(const SettingsPatch&) const = default;
};

// Every field the patch carries replaces the setting; no range checks.
void merge_settings_patch(AppSettings& s, const SettingsPatch& p);

std::string app_settings_to_json(const AppSettings& s);
// Reader of the stored document; the error is the reader's description of the fault.
std::expected<AppSettings, std::string> app_settings_from_json(std::string_view text);
// Reader of the `patch` argument of update_settings.
std::expected<SettingsPatch, std::string> settings_patch_command_arg(const nlohmann::ordered_json& v);

}  // namespace qm
