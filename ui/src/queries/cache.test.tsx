import { afterEach, beforeEach, describe, expect, test } from "vitest";
import type { ReactNode } from "react";
import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { MemoryRouter, useLocation } from "react-router";
import { createQueryClient, retryDelay } from "./client";
import { queryKeys } from "./keys";
import { useOverview, useRefreshAllSites, useSiteRefreshedPatch } from "./overview";
import { useAddSite, useSites } from "./sites";
import { useSettings, useUpdateSettings } from "./settings";
import { useBeginOAuth } from "./credentials";
import { useReportPage } from "./reports";
import { AppRoutes } from "../App";
import { useUiState } from "../state/uiState";
import { fail, installFakeBridge, ok, type FakeBridge } from "../test/fakeBridge";
import { row, SETTINGS, site } from "../test/fixtures";

// Retry waits at 1% of their real length: 10, 20, 40 ms.
const SCALE = 0.01;
let bridge: FakeBridge;
let client: QueryClient;

beforeEach(() => {
  bridge = installFakeBridge();
  client = createQueryClient({ delayScale: SCALE });
});
afterEach(() => {
  client.clear();
  bridge.restore();
});

function wrapper({ children }: { children: ReactNode }) {
  return <QueryClientProvider client={client}>{children}</QueryClientProvider>;
}

const refused = fail({ kind: "invalid_input", message: "This site is already added." });

describe("retries", () => {
  test.each([
    [0, 1000],
    [1, 2000],
    [2, 4000],
    [5, 30_000],
  ])("wait before retry %i is %i ms", (n, ms) => {
    expect(retryDelay(n)).toBe(ms);
  });

  test("a query that keeps failing is tried four times, its error kept only after the last", async () => {
    const times: number[] = [];
    bridge.answer("list_sites", () => {
      times.push(performance.now());
      return fail({ kind: "database", message: "The store is busy." });
    });
    const { result } = renderHook(() => useSites(), { wrapper });
    await waitFor(() => expect(result.current.isError).toBe(true));
    expect(bridge.count("list_sites")).toBe(4);
    expect(result.current.error).toEqual({ kind: "database", message: "The store is busy." });
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    gaps.forEach((gap, n) => expect(gap).toBeGreaterThanOrEqual(retryDelay(n) * SCALE - 2));
  });

  type AnyMutation = () => { mutate(variables: object): void; isError: boolean; error: unknown };
  test.each([
    ["a mutation is tried twice", useAddSite as AnyMutation, "add_site", 2],
    ["a sign-in is tried once", useBeginOAuth as AnyMutation, "begin_oauth", 1],
  ])("%s", async (_name, hook, cmd, attempts) => {
    bridge.answer(cmd, refused);
    const { result } = renderHook(hook, { wrapper });
    act(() => result.current.mutate({ provider: "ga4" }));
    await waitFor(() => expect(result.current.isError).toBe(true));
    expect(result.current.error).toEqual({ kind: "invalid_input", message: "This site is already added." });
    expect(bridge.count(cmd)).toBe(attempts);
  });

  test("a report page is tried twice", async () => {
    bridge.answer("fetch_report", refused);
    const { result } = renderHook(() => useReportPage("s1", "pages", "7d", 1), { wrapper });
    await waitFor(() => expect(result.current.isError).toBe(true));
    expect(bridge.count("fetch_report")).toBe(2);
  });
});

describe("the overview", () => {
  function liveOverview(rows: ReturnType<typeof row>[] | undefined) {
    if (rows) client.setQueryData(queryKeys.overview, rows);
    bridge.answer("fetch_overview", ok([row({ visitorsOnline: 99 })]));
    return renderHook(() => useSiteRefreshedPatch(), { wrapper });
  }

  test("a refreshed row replaces its site's row in place", async () => {
    const a = row({ site: site({ id: "a" }) });
    const b = row({ site: site({ id: "b" }) });
    liveOverview([a, b]);
    await waitFor(() => expect(bridge.listeners("site-refreshed")).toBe(1));
    const fresh = row({ site: site({ id: "a" }), visitorsOnline: 42 });
    act(() => bridge.emit("site-refreshed", { siteId: "ignored", row: fresh }));
    expect(client.getQueryData(queryKeys.overview)).toEqual([fresh, b]);
    expect(bridge.count("fetch_overview")).toBe(0);
  });

  test.each([
    ["a row of null", [row()], { siteId: "s1", row: null }],
    ["a site the list does not hold", [row()], { siteId: "zz", row: row({ site: site({ id: "zz" }) }) }],
  ])("%s has the list read once", async (_name, rows, event) => {
    liveOverview(rows);
    // A view showing the overview, so that an invalidation fetches at once.
    renderHook(() => useOverview(), { wrapper });
    await waitFor(() => expect(bridge.listeners("site-refreshed")).toBe(1));
    await waitFor(() => expect(client.isFetching()).toBe(0));
    const before = bridge.count("fetch_overview");
    act(() => bridge.emit("site-refreshed", event));
    await waitFor(() => expect(bridge.count("fetch_overview")).toBe(before + 1));
    await waitFor(() => expect(client.getQueryData(queryKeys.overview)).toEqual([row({ visitorsOnline: 99 })]));
  });

  test("an event while no list is cached has the list read, not an empty list stored", async () => {
    bridge.answer("fetch_overview", fail({ kind: "database", message: "busy" }));
    liveOverview(undefined);
    bridge.answer("fetch_overview", fail({ kind: "database", message: "busy" }));
    const { result } = renderHook(() => useOverview(), { wrapper });
    await waitFor(() => expect(result.current.isError).toBe(true));
    expect(client.getQueryData(queryKeys.overview)).toBeUndefined();
    bridge.answer("fetch_overview", ok([row()]));
    act(() => bridge.emit("site-refreshed", { siteId: "s1", row: row() }));
    await waitFor(() => expect(result.current.data).toEqual([row()]));
    expect(bridge.count("fetch_overview")).toBe(5);
  });

  test("the subscription ends with its view", async () => {
    const { unmount } = liveOverview([]);
    await waitFor(() => expect(bridge.listeners("site-refreshed")).toBe(1));
    unmount();
    expect(bridge.listeners("site-refreshed")).toBe(0);
  });

  test("a refresh that fails still has the overview read again", async () => {
    bridge.answer("fetch_overview", ok([row()]));
    bridge.answer("refresh_all_sites", fail({ kind: "internal", message: "x" }));
    renderHook(() => useOverview(), { wrapper });
    const { result } = renderHook(() => useRefreshAllSites(), { wrapper });
    await waitFor(() => expect(bridge.count("fetch_overview")).toBe(1));
    act(() => result.current.mutate());
    await waitFor(() => expect(result.current.isError).toBe(true));
    await waitFor(() => expect(bridge.count("fetch_overview")).toBe(2));
  });
});

test("a settings change is written from the answer, without another read", async () => {
  bridge.answer("get_settings", ok(SETTINGS));
  bridge.answer("update_settings", (args) => ok({ ...SETTINGS, ...(args.patch as object) }));
  const { result } = renderHook(() => ({ settings: useSettings(), update: useUpdateSettings() }), { wrapper });
  await waitFor(() => expect(result.current.settings.data).toEqual(SETTINGS));
  await act(() => result.current.update.mutateAsync({ theme: "dark" }));
  expect(client.getQueryData(queryKeys.settings)).toEqual({ ...SETTINGS, theme: "dark" });
  await waitFor(() => expect(result.current.settings.data).toEqual({ ...SETTINGS, theme: "dark" }));
  expect(bridge.count("get_settings")).toBe(1);
});

test("the previous report page stays shown while the next loads", async () => {
  let release: (() => void) | undefined;
  bridge.answer("fetch_report", (args) => {
    const answer = ok({ reportId: "pages", fetchedAt: "t", rows: { kind: "ranked", rows: [] }, page: args.page, hasMore: true });
    if (args.page === 1) return answer;
    return new Promise((resolve) => (release = () => resolve(answer)));
  });
  const { result, rerender } = renderHook(({ page }) => useReportPage("s1", "pages", "7d", page), {
    wrapper,
    initialProps: { page: 1 },
  });
  await waitFor(() => expect(result.current.data?.page).toBe(1));
  rerender({ page: 2 });
  await waitFor(() => expect(release).toBeDefined());
  expect(result.current.data?.page).toBe(1);
  expect(result.current.isPlaceholderData).toBe(true);
  act(() => release!());
  await waitFor(() => expect(result.current.data?.page).toBe(2));
});

describe("the frame", () => {
  function Where() {
    const { pathname } = useLocation();
    return <output data-testid="where">{pathname}</output>;
  }

  function renderApp(path: string) {
    bridge.answer("list_sites", ok([site({ id: "a", name: "Alpha" }), site({ id: "b", name: "Beta", provider: "umami" })]));
    bridge.answer("fetch_overview", ok([row({ site: site({ id: "a", name: "Alpha" }), visitorsOnline: 1 })]));
    return render(
      <QueryClientProvider client={client}>
        <MemoryRouter initialEntries={[path]}>
          <AppRoutes />
          <Where />
        </MemoryRouter>
      </QueryClientProvider>,
    );
  }

  test("a tray event opens the site's page inside the frame, not on the onboarding", async () => {
    renderApp("/settings");
    await screen.findByRole("link", { name: "Alpha" });
    await waitFor(() => expect(bridge.listeners("tray-open-site")).toBe(1));
    act(() => bridge.emit("tray-open-site", "b"));
    await waitFor(() => expect(screen.getByTestId("where").textContent).toBe("/site/b"));
    expect(await screen.findByRole("heading", { level: 1, name: "Beta" })).toBeTruthy();
  });

  test("no tray navigation on the onboarding page", async () => {
    renderApp("/onboarding");
    await screen.findByRole("heading", { name: "Connect an analytics provider" });
    expect(bridge.listeners("tray-open-site")).toBe(0);
  });

  test("a collapsed sidebar is hidden but keeps the overview in use", async () => {
    useUiState.setState({ sidebarCollapsed: true });
    try {
      renderApp("/");
      await waitFor(() => expect(bridge.count("fetch_overview")).toBeGreaterThan(0));
      expect(screen.queryByRole("navigation", { name: "Sites" })).toBeNull();
      expect(client.getQueryCache().find({ queryKey: queryKeys.overview })?.getObserversCount()).toBeGreaterThan(0);
    } finally {
      useUiState.setState({ sidebarCollapsed: false });
    }
  });
});
