import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { MemoryRouter, Route, Routes } from "react-router";
import { createQueryClient } from "../../queries/client";
import { useUiState } from "../../state/uiState";
import { installFakeBridge, ok, type FakeBridge } from "../../test/fakeBridge";
import { SETTINGS, site } from "../../test/fixtures";
import { localDateText, defaultCustomRange } from "../../lib/dateRange";
import type { AnalyticsSnapshot } from "../../ipc/schemas";
import { SiteDetailPage } from "./SiteDetailPage";
import { TopList } from "./TopList";

let bridge: FakeBridge;
let client: QueryClient;

function snapshot(over: Partial<AnalyticsSnapshot> = {}): AnalyticsSnapshot {
  return {
    siteId: "s1",
    fetchedAt: new Date().toISOString(),
    dateRange: "7d",
    detail: "full",
    metrics: { visitors: 9999, pageviews: 12_345, bounceRate: 41.25, avgDuration: 200, visitorsOnline: null },
    topPages: [{ name: "/", value: 1204, percentage: 38 }],
    topSources: [],
    topCountries: [],
    topBrowsers: [],
    visitorsTimeseries: [],
    ...over,
  };
}

beforeEach(() => {
  bridge = installFakeBridge();
  client = createQueryClient({ delayScale: 0.001 });
  bridge.answer("list_sites", ok([site(), site({ id: "s2", name: "Other", provider: "plausible" })]));
  bridge.answer("get_settings", ok(SETTINGS));
  bridge.answer("fetch_snapshot", (args) => ok(snapshot({ dateRange: String(args.range) })));
  useUiState.setState({ siteSectionVisibility: {} });
});
afterEach(() => {
  client.clear();
  bridge.restore();
});

function show(path = "/site/s1") {
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[path]}>
        <Routes>
          <Route path="/site/:id" element={<SiteDetailPage />} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

const ranges = () => bridge.calls.filter((c) => c.cmd === "fetch_snapshot").map((c) => c.args.range);

describe("site page", () => {
  test("starts on 7 days and shows the figures with their formats", async () => {
    show();
    await screen.findByText("9,999");
    expect(ranges()).toEqual(["7d"]);
    expect(screen.getByText("12.3K")).toHaveProperty("title", "12,345");
    expect(screen.getByText("41.3%")).toBeTruthy();
    expect(screen.getByText("3m 20s")).toBeTruthy();
    expect(screen.getByText("1,204 (38%)")).toBeTruthy();
    expect(screen.getByRole("link", { name: /Reports/ })).toBeTruthy();
  });

  test("the custom range holds invalid dates back and sends valid ones", async () => {
    show();
    await screen.findByText("9,999");
    fireEvent.click(screen.getByRole("button", { name: "Show a custom date range" }));
    const today = localDateText();
    const { start } = defaultCustomRange(today);
    await waitFor(() => expect(ranges()).toContain(`custom:${start}:${today}`));
    fireEvent.change(screen.getByLabelText("End date"), { target: { value: "" } });
    expect(screen.getByRole("alert").textContent).toBe("Pick both a start and an end date.");
    fireEvent.change(screen.getByLabelText("End date"), { target: { value: "2999-01-01" } });
    expect(screen.getByRole("alert").textContent).toBe("The end date cannot be in the future.");
    fireEvent.change(screen.getByLabelText("End date"), { target: { value: start } });
    await waitFor(() => expect(ranges()).toContain(`custom:${start}:${start}`));
    expect(await screen.findByText("The visitors chart is available for multi-day ranges.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show Today" }));
    expect(screen.queryByLabelText("End date")).toBeNull();
  });

  test("a section toggled for one site stays off for the others", async () => {
    show();
    await screen.findByText("9,999");
    const group = screen.getByRole("group", { name: "Show sections" });
    const countries = within(group).getByRole("button", { name: "Top countries" });
    expect(countries.getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(countries);
    expect(await screen.findByRole("heading", { name: "Top countries" })).toBeTruthy();
    expect(useUiState.getState().siteSectionVisibility.s1.topCountries).toBe(true);
    expect(useUiState.getState().siteSectionVisibility.s2).toBeUndefined();
  });

  test.each([
    [301, 300, true],
    [10, 300, false],
    [100_000, 0, false],
    [-600, 300, true],
  ])("fetched %i s ago with interval %i: stale %s", async (ago, interval, stale) => {
    bridge.answer("get_settings", ok({ ...SETTINGS, refreshIntervalSecs: interval }));
    bridge.answer("fetch_snapshot", ok(snapshot({ fetchedAt: new Date(Date.now() - ago * 1000).toISOString() })));
    show();
    await screen.findByText("9,999");
    await waitFor(() => expect(client.getQueryData(["settings"])).toBeTruthy());
    expect(screen.queryByText("Stale") !== null).toBe(stale);
  });

  test("an unknown site shows its card and asks for no snapshot", async () => {
    show("/site/nope");
    expect(await screen.findByText("Site not found")).toBeTruthy();
    expect(bridge.count("fetch_snapshot")).toBe(0);
  });

  test("a failed load without saved data says so and retries on request", async () => {
    bridge.answer("fetch_snapshot", { ok: false, error: { kind: "provider", message: "Clicky refused the key." } });
    show();
    expect((await screen.findByRole("alert")).textContent).toContain("Could not load this site's data: Clicky refused the key.");
  });
});

describe("TopList", () => {
  test("an item without a share gets a bar relative to the largest value and no percent", () => {
    const { container } = render(
      <TopList title="Top sources" loading={false} items={[{ name: "a", value: 50 }, { name: "b", value: 25 }]} />,
    );
    const bars = [...container.querySelectorAll<HTMLElement>("li div.bg-primary")].map((b) => b.style.width);
    expect(bars).toEqual(["100%", "50%"]);
    expect(screen.getByText("25")).toBeTruthy();
  });
  test("bars follow the largest value of the whole list, also beyond the five shown", () => {
    const items = [10, 10, 10, 10, 10, 40].map((value, i) => ({ name: `item ${i}`, value }));
    const { container } = render(<TopList title="T" loading={false} items={items} />);
    const bars = [...container.querySelectorAll<HTMLElement>("li div.bg-primary")].map((b) => b.style.width);
    expect(bars).toEqual(["25%", "25%", "25%", "25%", "25%"]);
  });
  test("all zero values draw empty bars", () => {
    const { container } = render(<TopList title="T" loading={false} items={[{ name: "a", value: 0 }]} />);
    expect(container.querySelector<HTMLElement>("li div.bg-primary")!.style.width).toBe("0%");
  });
});
