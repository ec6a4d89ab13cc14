import { describe, expect, it } from "vitest";
import { SETTINGS } from "../../test/fixtures";
import { RULE_CONTROLS, plural, rulePatch, ruleSelected, selectedTab } from "./settingsChoices";

const rule = (label: string) => RULE_CONTROLS.find((r) => r.label === label)!;

describe("rule controls", () => {
  it.each([
    ["Traffic spike", 50, { notifyTrafficSpike: true, spikeThresholdPct: 50 }],
    ["Traffic spike", "off", { notifyTrafficSpike: false }],
    ["Traffic drop", 75, { notifyTrafficDrop: true, dropThresholdPct: 75 }],
    ["No traffic for", 12, { notifyZeroTraffic: true, zeroTrafficHours: 12 }],
    ["Daily summary", 18, { notifyDailySummary: true, dailySummaryHour: 18 }],
    ["Daily summary", "off", { notifyDailySummary: false }],
  ])("%s choosing %s", (label, value, patch) => expect(rulePatch(rule(label), value)).toEqual(patch));

  it.each([
    [{ notifyTrafficSpike: true, spikeThresholdPct: 50 }, 50],
    [{ notifyTrafficSpike: false, spikeThresholdPct: 50 }, "off"],
    [{ notifyTrafficSpike: true, spikeThresholdPct: 40 }, 40], // matches no choice: none pressed
  ])("spike shown as selected for %j", (over, selected) => {
    const r = rule("Traffic spike");
    expect(ruleSelected({ ...SETTINGS, ...over }, r)).toBe(selected);
    expect(r.choices.some((c) => c.value === selected)).toBe(selected !== 40);
  });

  it("writes the drop choices with the minus sign", () => {
    expect(rule("Traffic drop").choices.map((c) => c.label)).toEqual(["Off", "\u221225%", "\u221250%", "\u221275%"]);
  });
});

describe("words and tabs", () => {
  it.each([
    [0, "0 sites"],
    [1, "1 site"],
    [2, "2 sites"],
  ])("%i", (n, text) => expect(plural(n, "site")).toBe(text));
  it.each([
    ["data", "data"],
    ["general", "general"],
    [null, "accounts"],
    ["bogus", "accounts"],
    ["", "accounts"],
  ])("tab %j", (param, tab) => expect(selectedTab(param)).toBe(tab));
});
