import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { z } from "../ipc/zod";
import { defaultSectionVisibility } from "../lib/siteSections";

export const UI_STATE_KEY = "quillmetric-ui-state";
export const UI_STATE_VERSION = 0;

export type OverviewSort = "name" | "online" | "today" | "favorites";
export type OverviewDensity = "cards" | "rows";

export interface UiPreferences {
  sidebarCollapsed: boolean;
  searchQuery: string;
  overviewSort: OverviewSort;
  overviewDensity: OverviewDensity;
  favoriteReports: string[];
  siteSectionVisibility: Record<string, Record<string, boolean>>;
}

export interface UiActions {
  toggleSidebar(): void;
  setSearchQuery(text: string): void;
  setOverviewSort(key: OverviewSort): void;
  setOverviewDensity(value: OverviewDensity): void;
  toggleFavoriteReport(id: string): void;
  toggleSiteSection(siteId: string, sectionId: string): void;
}

export type UiState = UiPreferences & UiActions;

export const UI_DEFAULTS: UiPreferences = {
  sidebarCollapsed: false,
  searchQuery: "",
  overviewSort: "today",
  overviewDensity: "cards",
  favoriteReports: [],
  siteSectionVisibility: {},
};

// What a stored record may hold, field by field: a field of the wrong type is left out and
// keeps its default.
const storedFields = {
  sidebarCollapsed: z.boolean(),
  searchQuery: z.string(),
  overviewSort: z.enum(["name", "online", "today", "favorites"]),
  overviewDensity: z.enum(["cards", "rows"]),
  favoriteReports: z.array(z.string()),
  siteSectionVisibility: z.record(z.string(), z.record(z.string(), z.boolean())),
} as const;

function readStored(persisted: unknown): Partial<UiPreferences> {
  if (persisted === null || typeof persisted !== "object") return {};
  const out: Record<string, unknown> = {};
  for (const [key, schema] of Object.entries(storedFields)) {
    if (!(key in persisted)) continue;
    const checked = schema.safeParse((persisted as Record<string, unknown>)[key]);
    if (checked.success) out[key] = checked.data;
  }
  return out as Partial<UiPreferences>;
}

function preferences(state: UiState): UiPreferences {
  return {
    sidebarCollapsed: state.sidebarCollapsed,
    searchQuery: state.searchQuery,
    overviewSort: state.overviewSort,
    overviewDensity: state.overviewDensity,
    favoriteReports: state.favoriteReports,
    siteSectionVisibility: state.siteSectionVisibility,
  };
}

// `storage` gives the web view's local storage; when it cannot be reached the store keeps its
// state in memory and warns on every change.
export function createUiStateStore(storage: () => Storage = () => localStorage) {
  return create<UiState>()(
    persist(
      (set) => ({
        ...UI_DEFAULTS,
        toggleSidebar: () => set((s) => ({ sidebarCollapsed: !s.sidebarCollapsed })),
        setSearchQuery: (text) => set({ searchQuery: text }),
        setOverviewSort: (key) => set({ overviewSort: key }),
        setOverviewDensity: (value) => set({ overviewDensity: value }),
        toggleFavoriteReport: (id) =>
          set((s) => ({
            favoriteReports: s.favoriteReports.includes(id)
              ? s.favoriteReports.filter((r) => r !== id)
              : [...s.favoriteReports, id],
          })),
        toggleSiteSection: (siteId, sectionId) =>
          set((s) => {
            const merged = { ...defaultSectionVisibility(), ...s.siteSectionVisibility[siteId] };
            merged[sectionId] = !merged[sectionId];
            return { siteSectionVisibility: { ...s.siteSectionVisibility, [siteId]: merged } };
          }),
      }),
      {
        name: UI_STATE_KEY,
        version: UI_STATE_VERSION,
        storage: createJSONStorage<UiPreferences>(storage),
        partialize: preferences,
        merge: (persisted, current) => ({ ...current, ...readStored(persisted) }),
      },
    ),
  );
}

// The page's one store, filled from local storage as the page starts.
export const useUiState = createUiStateStore();
