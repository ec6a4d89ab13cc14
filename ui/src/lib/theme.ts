import { useEffect } from "react";
import type { Theme } from "../ipc/schemas";
import { useSettings } from "../queries/settings";

// Puts the theme's class on the root element; "system" leaves it to the style sheet, which
// follows the system's light or dark mode.
export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  root.classList.remove("light", "dark");
  if (theme !== "system") root.classList.add(theme);
}

export function useApplyTheme(): void {
  const theme = useSettings().data?.theme ?? "system";
  useEffect(() => applyTheme(theme), [theme]);
}
