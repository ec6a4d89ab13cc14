/*
 * Checks the JSON reader and writer for the stored settings document and the reader for the
 * update_settings patch argument. The stored form writes keys in a fixed order, requires six keys,
 * fills the rest with defaults, skips unknown keys and leaves range checks to the commands. It
 * also accepts a positional array of fifteen values. The patch reader treats absent and null keys
 * alike and refuses wrong types, matching the command's argument decoding.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/settings.hpp"

using namespace qm;
using Json = nlohmann::ordered_json;

namespace {
constexpr const char* kDefaults =
    R"({"theme":"system","refreshIntervalSecs":300,"refreshConcurrency":4,"launchAtLogin":false,)"
    R"("notificationsEnabled":true,"notifyTrafficSpike":true,"notifyTrafficDrop":true,"notifyZeroTraffic":true,)"
    R"("notifyDailySummary":false,"spikeThresholdPct":50,"dropThresholdPct":50,"zeroTrafficHours":3,)"
    R"("dailySummaryHour":9,"crashReporting":true,"onboardingComplete":false})";
// The six keys the reader requires; every other field must come back at its default.
constexpr const char* kRequiredOnly =
    R"({"onboardingComplete":true,"theme":"dark","refreshIntervalSecs":60,"launchAtLogin":false,)"
    R"("notificationsEnabled":false,"crashReporting":false})";
}  // namespace

TEST(SettingsModel, DefaultsWriteInKeyOrder) { EXPECT_EQ(app_settings_to_json(AppSettings{}), kDefaults); }

TEST(SettingsModel, StoredDocumentRoundTripsAndFillsOptionalDefaults) {
  AppSettings s;
  s.theme = Theme::Dark;
  // The largest 32-bit value, showing that the stored form keeps the full range.
  s.spikeThresholdPct = 4294967295u;
  s.refreshIntervalSecs = 0;
  auto back = app_settings_from_json(app_settings_to_json(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);

  auto required = app_settings_from_json(kRequiredOnly);
  ASSERT_TRUE(required) << required.error();
  EXPECT_EQ(required->theme, Theme::Dark);
  EXPECT_EQ(required->refreshConcurrency, 4u);
  EXPECT_TRUE(required->notifyTrafficSpike);
  EXPECT_FALSE(required->notifyDailySummary);
  EXPECT_EQ(required->dailySummaryHour, 9u);

  // Unknown keys of any shape are skipped; values are not range-checked here.
  Json doc = Json::parse(kDefaults);
  doc["extra"] = Json::object({{"nested", Json::array({1, 2})}});
  doc["skipped"] = Json::object({{"twice", 1}});
  doc["other"] = nullptr;
  // Both values are outside the command's allowed ranges, yet the reader accepts them.
  doc["refreshConcurrency"] = 0;
  doc["dailySummaryHour"] = 99;
  // A skipped value is not looked into, so a key repeated inside it does not matter.
  std::string text = doc.dump();
  // The 9 replaced characters are exactly "twice":1, so the edit keeps the text valid JSON while
  // repeating the key.
  text.replace(text.find(R"("twice":1)"), 9, R"("twice":1,"twice":2)");
  auto lenient = app_settings_from_json("  \n" + text + " \t\r\n");
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_EQ(lenient->refreshConcurrency, 0u);
  EXPECT_EQ(lenient->dailySummaryHour, 99u);

  // The positional form of fifteen values.
  auto array = app_settings_from_json(
      R"(["light",120,2,true,false,false,false,false,true,10,20,4,7,false,true])");
  // Positions follow kDefaults' key order, so the first value is theme and the thirteenth is the
  // summary hour.
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->theme, Theme::Light);
  EXPECT_EQ(array->dailySummaryHour, 7u);
}

TEST(SettingsModel, StoredDocumentRefusals) {
  auto with = [](const char* key, Json value) {
    Json doc = Json::parse(kDefaults);
    doc[key] = std::move(value);
    return doc.dump();
  };
  auto without = [](std::initializer_list<const char*> keys) {
    Json doc = Json::parse(kDefaults);
    for (auto k : keys) doc.erase(k);
    return doc.dump();
  };
  struct Case {
    std::string text;
    std::string fragment;  // part of the reader's description
  };
  // Each refusal must mention its fragment: the missing key, the duplicate, or the bad value as
  // written. When two required keys are missing, theme is the one named. 4294967296 is one past
  // the 32-bit maximum, and the fourteen-element array is refused by its length.
  const Case cases[] = {
      {without({"crashReporting"}), "crashReporting"},
      {without({"onboardingComplete", "theme"}), "theme"},
      {R"({"theme":"system","theme":"dark","refreshIntervalSecs":300,"launchAtLogin":false,"notificationsEnabled":true,"crashReporting":true,"onboardingComplete":false})",
       "theme"},
      {with("refreshConcurrency", nullptr), "null"},
      {with("spikeThresholdPct", 4294967296ull), "4294967296"},
      {with("refreshIntervalSecs", 300.0), "300.0"},
      {with("refreshIntervalSecs", -1), "-1"},
      {with("refreshIntervalSecs", "300"), "string"},
      {with("theme", "Dark"), "Dark"},
      {with("launchAtLogin", 1), "integer"},
      {std::string(kDefaults) + "x", ""},
      {"", ""},
      {"[]", ""},
      {R"(["light",120,2,true,false,false,false,false,true,10,20,4,7,false])", "14"},
  };
  for (const auto& c : cases) {
    auto r = app_settings_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.fragment), std::string::npos) << c.text << " -> " << r.error();
  }
  // An integer written with an exponent is refused as well, though its value is a whole 300.
  EXPECT_FALSE(app_settings_from_json(R"({"theme":"system","refreshIntervalSecs":3e2,"launchAtLogin":false,"notificationsEnabled":true,"crashReporting":true,"onboardingComplete":false})"));
}

TEST(SettingsModel, PatchReader) {
  auto ok = [](const char* text) {
    auto p = settings_patch_command_arg(Json::parse(text));
    EXPECT_TRUE(p) << text;
    return p.value_or(SettingsPatch{});
  };
  EXPECT_EQ(ok("{}"), SettingsPatch{});
  EXPECT_EQ(ok(R"({"theme":null})"), SettingsPatch{});
  EXPECT_EQ(ok(R"({"unknown":[1,2,{}]})"), SettingsPatch{});
  // The reader does no range check, so an hour of 24 passes here and is left for the command to
  // refuse.
  auto p = ok(R"({"dailySummaryHour":24,"theme":"light","notificationsEnabled":false})");
  EXPECT_EQ(p.dailySummaryHour, 24u);
  EXPECT_EQ(p.theme, Theme::Light);
  EXPECT_EQ(p.notificationsEnabled, false);
  EXPECT_FALSE(p.refreshIntervalSecs);
  // The positional form uses the stored document's fifteen-slot order with null for untouched
  // fields; index 1 is the interval and index 14 is onboardingComplete.
  auto arr = ok(R"([null,60,null,null,null,null,null,null,null,null,null,null,null,null,true])");
  EXPECT_EQ(arr.refreshIntervalSecs, 60u);
  EXPECT_EQ(arr.onboardingComplete, true);

  // Besides the type errors the command test also sends, a short positional array, a bare string,
  // a bare number and a value past the 32-bit range are refused.
  for (const char* bad : {R"({"refreshIntervalSecs":-1})", R"({"refreshIntervalSecs":1.5})",
                          R"({"notificationsEnabled":1})", R"({"theme":"Dark"})", R"({"zeroTrafficHours":4294967296})",
                          R"([null,60])", "\"text\"", "42"}) {
    EXPECT_FALSE(settings_patch_command_arg(Json::parse(bad))) << bad;
  }
}
