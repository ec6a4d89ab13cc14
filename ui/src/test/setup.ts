import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";

// Waits end as soon as their condition holds; the bound only matters on a busy machine, where
// a first render can take several seconds.
configure({ asyncUtilTimeout: 30_000 });

afterEach(() => {
  cleanup();
  localStorage.clear();
});
