import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { MemoryRouter } from "react-router";
import { createQueryClient } from "../../queries/client";
import { queryKeys } from "../../queries/keys";
import { installFakeBridge, ok, type FakeBridge } from "../../test/fakeBridge";
import { row, site } from "../../test/fixtures";
import { OverviewPage } from "./OverviewPage";

const EMPTY_TEXT = /Connect your analytics account and every site it can see lands here/;

let bridge: FakeBridge;
let client: QueryClient;

beforeEach(() => {
  bridge = installFakeBridge();
  client = createQueryClient({ delayScale: 0.001 });
});
afterEach(() => {
  client.clear();
  bridge.restore();
});

function show() {
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={["/"]}>
        {/* The frame's main area is what scrolls the overview's list. */}
        <main>
          <OverviewPage />
        </main>
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

describe("overview empty state", () => {
  test("shows only while the site list holds no site either", async () => {
    bridge.answer("list_sites", ok([]));
    bridge.answer("fetch_overview", ok([]));
    show();
    expect(await screen.findByText(EMPTY_TEXT)).toBeTruthy();
  });

  test("rows read before sites were added do not bring it back while the new rows load", async () => {
    // As after the onboarding: the cache still holds the empty rows of the first visit.
    client.setQueryData(queryKeys.overview, []);
    let answerRows: (value: unknown) => void = () => {};
    bridge.answer("list_sites", ok([site()]));
    bridge.answer("fetch_overview", () => new Promise((resolve) => (answerRows = (value) => resolve(ok(value)))));
    void client.invalidateQueries({ queryKey: queryKeys.overview });
    show();
    await waitFor(() => expect(bridge.count("list_sites")).toBe(1));
    await waitFor(() => expect(client.getQueryData(queryKeys.sites)).toHaveLength(1));
    expect(screen.queryByText(EMPTY_TEXT)).toBeNull();
    answerRows([row()]);
    expect(await screen.findByRole("link", { name: "Open Example" })).toBeTruthy();
    expect(screen.queryByText(EMPTY_TEXT)).toBeNull();
  });
});
