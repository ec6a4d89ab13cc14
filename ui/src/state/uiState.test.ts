import { describe, expect, test, vi } from "vitest";
import { createUiStateStore, UI_DEFAULTS, UI_STATE_KEY } from "./uiState";
import { SITE_SECTIONS } from "../lib/siteSections";
import { createRelativeTimeTick } from "../lib/tick";
import { applyTheme } from "../lib/theme";

const stored = () => JSON.parse(localStorage.getItem(UI_STATE_KEY) ?? "null");

describe("UiStateStore", () => {
  test("every change writes the whole record with version 0", () => {
    const store = createUiStateStore();
    store.getState().toggleSidebar();
    store.getState().setSearchQuery("  Shop ");
    expect(stored()).toEqual({
      state: { ...UI_DEFAULTS, sidebarCollapsed: true, searchQuery: "  Shop " },
      version: 0,
    });
  });

  test("stored fields replace their defaults whole; missing or mistyped ones keep them", () => {
    localStorage.setItem(
      UI_STATE_KEY,
      JSON.stringify({
        state: { overviewSort: "name", favoriteReports: ["pages"], siteSectionVisibility: { s1: { chart: false } }, overviewDensity: 7 },
        version: 0,
      }),
    );
    const state = createUiStateStore().getState();
    expect(state.overviewSort).toBe("name");
    expect(state.favoriteReports).toEqual(["pages"]);
    expect(state.siteSectionVisibility).toEqual({ s1: { chart: false } });
    expect(state.overviewDensity).toBe("cards");
    expect(state.sidebarCollapsed).toBe(false);
  });

  test("a record of another version is not used, and says so", () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    localStorage.setItem(UI_STATE_KEY, JSON.stringify({ state: { sidebarCollapsed: true }, version: 1 }));
    expect(createUiStateStore().getState().sidebarCollapsed).toBe(false);
    expect(logged).toHaveBeenCalled();
  });

  test("without storage the store works in memory and warns on each change", () => {
    const warned = vi.spyOn(console, "warn").mockImplementation(() => {});
    const store = createUiStateStore(() => {
      throw new DOMException("denied", "SecurityError");
    });
    store.getState().toggleSidebar();
    store.getState().toggleSidebar();
    expect(store.getState().sidebarCollapsed).toBe(false);
    expect(warned).toHaveBeenCalledTimes(2);
  });

  test("toggling a favourite report twice restores the list", () => {
    const store = createUiStateStore();
    store.getState().toggleFavoriteReport("a");
    store.getState().toggleFavoriteReport("b");
    store.getState().toggleFavoriteReport("c");
    store.getState().toggleFavoriteReport("b");
    expect(store.getState().favoriteReports).toEqual(["a", "c"]);
    store.getState().toggleFavoriteReport("b");
    store.getState().toggleFavoriteReport("b");
    expect(store.getState().favoriteReports).toEqual(["a", "c"]);
  });

  test("toggling a section stores the site's full merged map", () => {
    const store = createUiStateStore();
    store.getState().toggleSiteSection("s1", "topCountries");
    const defaults = Object.fromEntries(SITE_SECTIONS.map((s) => [s.id, s.defaultVisible]));
    expect(store.getState().siteSectionVisibility).toEqual({ s1: { ...defaults, topCountries: true } });
    store.getState().toggleSiteSection("s1", "metrics");
    store.getState().toggleSiteSection("s2", "chart");
    expect(store.getState().siteSectionVisibility.s1).toEqual({ ...defaults, topCountries: true, metrics: false });
    expect(store.getState().siteSectionVisibility.s2).toEqual({ ...defaults, chart: false });
  });
});

describe("RelativeTimeTick", () => {
  test("one timer while anyone listens", () => {
    vi.useFakeTimers();
    try {
      const tick = createRelativeTimeTick(1000);
      const a = vi.fn();
      const b = vi.fn();
      const stopA = tick.subscribe(a);
      const stopB = tick.subscribe(b);
      vi.advanceTimersByTime(2000);
      expect(tick.count()).toBe(2);
      expect(a).toHaveBeenCalledTimes(2);
      stopA();
      vi.advanceTimersByTime(1000);
      expect(b).toHaveBeenCalledTimes(3);
      expect(a).toHaveBeenCalledTimes(2);
      stopB();
      expect(tick.running()).toBe(false);
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("theme", () => {
  test.each([
    ["light", ["light"]],
    ["dark", ["dark"]],
    ["system", []],
  ] as const)("%s", (theme, classes) => {
    const root = document.createElement("html");
    root.classList.add("dark", "light", "other");
    applyTheme(theme, root);
    expect([...root.classList].filter((c) => c !== "other")).toEqual(classes);
  });
});
