import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";

// Waits end as soon as their condition holds; the bound only matters on a busy machine.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  localStorage.clear();
});
