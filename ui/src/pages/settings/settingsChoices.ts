import type { AppSettings, SettingsPatch } from "../../ipc/schemas";

export const OFF_CHOICE = "off";
export type ChoiceValue = number | string;

export interface Choice<V extends ChoiceValue = ChoiceValue> {
  value: V;
  label: string;
}

export const REFRESH_INTERVAL_CHOICES: Choice<number>[] = [
  { value: 0, label: "Manual only" },
  { value: 60, label: "1 minute" },
  { value: 300, label: "5 minutes" },
  { value: 900, label: "15 minutes" },
  { value: 1800, label: "30 minutes" },
];

export const CONCURRENCY_CHOICES: Choice<number>[] = [
  { value: 1, label: "One at a time" },
  { value: 4, label: "4" },
  { value: 8, label: "8" },
];

export const THEME_CHOICES: Choice<string>[] = [
  { value: "system", label: "System" },
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
];

export const ON_OFF_CHOICES: Choice<string>[] = [
  { value: "on", label: "On" },
  { value: "off", label: "Off" },
];

type FlagKey = "notifyTrafficSpike" | "notifyTrafficDrop" | "notifyZeroTraffic" | "notifyDailySummary";
type ThresholdKey = "spikeThresholdPct" | "dropThresholdPct" | "zeroTrafficHours" | "dailySummaryHour";

export interface RuleControl {
  label: string;
  hint: string;
  flag: FlagKey;
  threshold: ThresholdKey;
  choices: Choice[];
  describeOff: string;
  describeValue: (label: string) => string;
}

const off: Choice = { value: OFF_CHOICE, label: "Off" };

export const RULE_CONTROLS: RuleControl[] = [
  {
    label: "Traffic spike",
    hint: "Compared against the same site at the same time yesterday.",
    flag: "notifyTrafficSpike",
    threshold: "spikeThresholdPct",
    choices: [off, { value: 25, label: "+25%" }, { value: 50, label: "+50%" }, { value: 100, label: "+100%" }],
    describeOff: "Turn traffic spike alerts off",
    describeValue: (label) => `Alert when visitors rise by ${label}`,
  },
  {
    label: "Traffic drop",
    hint: "Compared against the same site at the same time yesterday.",
    flag: "notifyTrafficDrop",
    threshold: "dropThresholdPct",
    choices: [off, { value: 25, label: "\u221225%" }, { value: 50, label: "\u221250%" }, { value: 75, label: "\u221275%" }],
    describeOff: "Turn traffic drop alerts off",
    describeValue: (label) => `Alert when visitors fall by ${label}`,
  },
  {
    label: "No traffic for",
    hint: "Only for sites that had visitors yesterday, so a quiet new site stays quiet.",
    flag: "notifyZeroTraffic",
    threshold: "zeroTrafficHours",
    choices: [
      off,
      { value: 1, label: "1 hour" },
      { value: 3, label: "3 hours" },
      { value: 6, label: "6 hours" },
      { value: 12, label: "12 hours" },
    ],
    describeOff: "Turn no-traffic alerts off",
    describeValue: (label) => `Alert after ${label} without a visitor`,
  },
  {
    label: "Daily summary",
    hint: "One notification covering all your sites, sent the next day.",
    flag: "notifyDailySummary",
    threshold: "dailySummaryHour",
    choices: [off, { value: 8, label: "8am" }, { value: 9, label: "9am" }, { value: 18, label: "6pm" }],
    describeOff: "Turn the daily summary off",
    describeValue: (label) => `Send the daily summary at ${label}`,
  },
];

export function ruleSelected(settings: AppSettings, rule: RuleControl): ChoiceValue {
  return settings[rule.flag] ? settings[rule.threshold] : OFF_CHOICE;
}

// Off sends only the flag; a value sends the flag and its threshold together.
export function rulePatch(rule: RuleControl, value: ChoiceValue): SettingsPatch {
  if (value === OFF_CHOICE) return { [rule.flag]: false };
  return { [rule.flag]: true, [rule.threshold]: Number(value) };
}

export function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

export const SETTINGS_TAB_IDS = ["accounts", "general", "notifications", "data"] as const;
export type SettingsTabId = (typeof SETTINGS_TAB_IDS)[number];

export function selectedTab(param: string | null): SettingsTabId {
  return (SETTINGS_TAB_IDS as readonly string[]).includes(param ?? "") ? (param as SettingsTabId) : "accounts";
}
