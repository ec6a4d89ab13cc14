import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";

// Waits end as soon as their condition holds; the bound only matters on a busy machine, where
// a first render can take several seconds.
configure({ asyncUtilTimeout: 30_000 });

afterEach(() => {
  cleanup();
  localStorage.clear();
});

// jsdom lays nothing out: give every element the window's box, so that the virtualised lists
// have a screen to fill. Lines still measure 0 high, so every line of a test's list is drawn.
Object.defineProperty(HTMLElement.prototype, "clientWidth", { configurable: true, get: () => 1280 });
Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => 860 });
