import { bridge } from "./bridge";

export type Theme = "system" | "light" | "dark";

export interface AppSettings {
  theme: Theme;
  refreshIntervalSecs: number;
  refreshConcurrency: number;
  [key: string]: unknown;
}

export function getSettings(): Promise<AppSettings> {
  return bridge.invoke<AppSettings>("get_settings");
}
