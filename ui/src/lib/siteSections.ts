// The sections of a site's page, in the order they are drawn.
export interface SiteSection {
  id: string;
  label: string;
  defaultVisible: boolean;
  layout: "full" | "grid";
}

export const SITE_SECTIONS: readonly SiteSection[] = [
  { id: "metrics", label: "Metrics", defaultVisible: true, layout: "full" },
  { id: "chart", label: "Chart", defaultVisible: true, layout: "full" },
  { id: "topPages", label: "Top pages", defaultVisible: true, layout: "grid" },
  { id: "topSources", label: "Top sources", defaultVisible: true, layout: "grid" },
  { id: "topCountries", label: "Top countries", defaultVisible: false, layout: "grid" },
  { id: "topBrowsers", label: "Top browsers", defaultVisible: false, layout: "grid" },
];

export function defaultSectionVisibility(): Record<string, boolean> {
  return Object.fromEntries(SITE_SECTIONS.map((s) => [s.id, s.defaultVisible]));
}
