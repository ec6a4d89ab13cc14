import { afterEach, beforeEach, expect, test } from "vitest";
import { render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { MemoryRouter } from "react-router";
import { createQueryClient } from "../queries/client";
import { AppRoutes } from "../App";
import { installFakeBridge, ok, type FakeBridge } from "../test/fakeBridge";
import { row, site } from "../test/fixtures";
import { SITE_SEARCH_ID } from "./SitesSidebar";

const COUNT = 40;
const sites = Array.from({ length: COUNT }, (_, i) => site({ id: `s${i}`, name: `Site ${i}`, domain: `site${i}.example.com` }));

let bridge: FakeBridge;
let client: QueryClient;
let actEnvironment: unknown;

beforeEach(() => {
  bridge = installFakeBridge();
  client = createQueryClient({ delayScale: 0.01 });
  bridge.answer("list_sites", ok(sites));
  bridge.answer("fetch_overview", ok(sites.map((s) => row({ site: s }))));
  actEnvironment = (globalThis as { IS_REACT_ACT_ENVIRONMENT?: unknown }).IS_REACT_ACT_ENVIRONMENT;
});
afterEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: unknown }).IS_REACT_ACT_ENVIRONMENT = actEnvironment;
  client.clear();
  bridge.restore();
});

const sidebarRows = () => document.querySelectorAll("nav [data-site-id]").length;
const cards = () => document.querySelectorAll("main [data-site-id]").length;

// Types into a controlled box the way the browser does: the value changes, then "input" fires.
function typeInto(box: HTMLInputElement, text: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(box, text);
  box.dispatchEvent(new Event("input", { bubbles: true }));
}

test("a keystroke in the sidebar's search shows at once; both lists follow after it", async () => {
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={["/"]}>
        <AppRoutes />
      </MemoryRouter>
    </QueryClientProvider>,
  );
  await screen.findByRole("link", { name: "Open Site 39" });
  await waitFor(() => expect(sidebarRows()).toBeGreaterThan(11));
  const before = { rows: sidebarRows(), cards: cards() };
  expect(before.cards).toBeGreaterThan(11);

  // Outside act, so that React schedules the work as it would in the browser.
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: unknown }).IS_REACT_ACT_ENVIRONMENT = false;
  const box = document.getElementById(SITE_SEARCH_ID) as HTMLInputElement;
  typeInto(box, "site3");

  // The box's own update is drawn before the event returns; the lists are not redrawn yet.
  expect(box.value).toBe("site3");
  expect({ rows: sidebarRows(), cards: cards() }).toEqual(before);

  // Site 3 and Site 30 … Site 39.
  await waitFor(() => expect(sidebarRows()).toBe(11));
  await waitFor(() => expect(cards()).toBe(11));
  expect(screen.getByText(/^11 sites ·/)).toBeTruthy();
});
