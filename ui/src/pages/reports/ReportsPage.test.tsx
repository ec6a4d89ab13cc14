import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { createQueryClient } from "../../queries/client";
import { useUiState } from "../../state/uiState";
import { installFakeBridge, ok, type FakeBridge } from "../../test/fakeBridge";
import { site } from "../../test/fixtures";
import { ReportsPage } from "./ReportsPage";

let bridge: FakeBridge;
let client: QueryClient;

const CATALOG = [
  { id: "visitors", label: "Visitors", group: "home", kind: "visitors" },
  { id: "pages", label: "Content", group: "popular", kind: "ranked" },
  { id: "searches", label: "Searches", group: "popular", kind: "ranked" },
  { id: "actions", label: "Actions", group: "misc", kind: "actions" },
];

function rankedPage(page: number, hasMore: boolean) {
  return {
    reportId: "pages",
    fetchedAt: new Date().toISOString(),
    page,
    hasMore,
    rows: { kind: "ranked", rows: [{ title: `Row of page ${page}`, value: page, percentage: 12, url: null }] },
  };
}

beforeEach(() => {
  bridge = installFakeBridge();
  client = createQueryClient({ delayScale: 0.001 });
  bridge.answer("list_sites", ok([site(), site({ id: "p1", name: "Blog", provider: "plausible" })]));
  bridge.answer("list_reports", ok(CATALOG));
  bridge.answer("fetch_report", (args) => ok(rankedPage(Number(args.page), Number(args.page) < 3)));
  useUiState.setState({ favoriteReports: [] });
});
afterEach(() => {
  client.clear();
  bridge.restore();
});

let location = "";
function Where() {
  location = useLocation().pathname;
  return null;
}

function show(path: string) {
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[path]}>
        <Where />
        <Routes>
          <Route path="/site/:id/reports" element={<ReportsPage />} />
          <Route path="/site/:id/reports/:reportId" element={<ReportsPage />} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

const reportCalls = () => bridge.calls.filter((c) => c.cmd === "fetch_report").map((c) => c.args);

describe("reports page", () => {
  test("lands on the visitors report for today", async () => {
    show("/site/s1/reports");
    await waitFor(() => expect(location).toBe("/site/s1/reports/visitors"));
    await waitFor(() => expect(reportCalls()[0]).toEqual({ siteId: "s1", reportId: "visitors", range: "today", page: 1 }));
  });

  test("a site of another service gets the notice and no report request", async () => {
    show("/site/p1/reports");
    expect(await screen.findByText("Reports are available for Clicky sites only.")).toBeTruthy();
    expect(screen.getByText("Blog is a Plausible site. Use “Open in Plausible” on its page to reach its own reporting.")).toBeTruthy();
    await new Promise((r) => setTimeout(r, 50));
    expect(bridge.count("fetch_report")).toBe(0);
  });

  test("nothing is fetched before the site list tells whether the site has reports", async () => {
    let answerSites: (value: unknown) => void = () => {};
    bridge.answer("list_sites", () => new Promise((resolve) => (answerSites = (value) => resolve(ok(value)))));
    show("/site/p1/reports/pages");
    await waitFor(() => expect(bridge.count("list_reports")).toBe(1));
    await screen.findByRole("link", { name: "Content" });
    expect(bridge.count("fetch_report")).toBe(0);
    answerSites([site(), site({ id: "p1", name: "Blog", provider: "plausible" })]);
    await screen.findByText("Reports are available for Clicky sites only.");
    expect(bridge.count("fetch_report")).toBe(0);
  });

  test("a failed page keeps the last page, its pager and Previous on screen", async () => {
    bridge.answer("fetch_report", (args) =>
      Number(args.page) === 3 ? { ok: false, error: { kind: "provider", message: "Clicky is down." } } : ok(rankedPage(Number(args.page), true)),
    );
    show("/site/s1/reports/pages");
    await screen.findByText("Row of page 1");
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    await screen.findByText("Row of page 2");
    await waitFor(() => expect((screen.getByRole("button", { name: "Next" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect((await screen.findByRole("alert")).textContent).toContain("Clicky is down.");
    expect(screen.getByText("Row of page 2")).toBeTruthy();
    expect(screen.getByText("Page 2")).toBeTruthy();
    const previous = screen.getByRole("button", { name: "Previous" }) as HTMLButtonElement;
    expect(previous.disabled).toBe(false);
    fireEvent.click(previous);
    await screen.findByText("Row of page 1");
    expect(screen.getByText("Page 1")).toBeTruthy();
  });

  // Only another page of the same report and range keeps the page shown; a failing report or
  // range of its own has no rows of the page before under its heading and nothing to export.
  test.each([
    ["another report", () => fireEvent.click(screen.getByRole("link", { name: "Actions" }))],
    ["another range", () => fireEvent.click(screen.getByRole("button", { name: "Show 7d" }))],
  ])("%s that fails shows the error with no rows and Export off", async (_, switchOver) => {
    bridge.answer("fetch_report", (args) =>
      args.reportId === "pages" && args.range === "today"
        ? ok(rankedPage(Number(args.page), true))
        : { ok: false, error: { kind: "provider", message: "Clicky is down." } },
    );
    show("/site/s1/reports/pages");
    await screen.findByText("Row of page 1");
    switchOver();
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("Clicky is down.");
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
    expect(screen.queryByText("Row of page 1")).toBeNull();
    expect(screen.queryByText("Page 1")).toBeNull();
    expect((screen.getByRole("button", { name: /Export CSV/ }) as HTMLButtonElement).disabled).toBe(true);
  });

  test("pages forward and back, and a new range starts again at page 1", async () => {
    show("/site/s1/reports/pages");
    await screen.findByText("Row of page 1");
    const previous = () => screen.getByRole("button", { name: "Previous" }) as HTMLButtonElement;
    const next = () => screen.getByRole("button", { name: "Next" }) as HTMLButtonElement;
    expect(previous().disabled).toBe(true);
    fireEvent.click(next());
    await screen.findByText("Row of page 2");
    await waitFor(() => expect(next().disabled).toBe(false));
    fireEvent.click(next());
    await screen.findByText("Row of page 3");
    await waitFor(() => expect(previous().disabled).toBe(false));
    expect(next().disabled).toBe(true);
    expect(screen.getByText("Page 3")).toBeTruthy();
    expect(screen.getByText("12.0%")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show 7d" }));
    await waitFor(() => expect(reportCalls().at(-1)).toEqual({ siteId: "s1", reportId: "pages", range: "7d", page: 1 }));
  });

  test("search narrows the list and hides the favourites heading", async () => {
    useUiState.setState({ favoriteReports: ["searches", "gone"] });
    show("/site/s1/reports/pages");
    await screen.findByRole("heading", { name: "Favourites" });
    expect(screen.getAllByRole("link", { name: "Searches" })).toHaveLength(2);
    fireEvent.change(screen.getByLabelText("Search reports"), { target: { value: "SEAR" } });
    expect(screen.queryByRole("heading", { name: "Favourites" })).toBeNull();
    expect(screen.getAllByRole("link", { name: "Searches" })).toHaveLength(1);
    expect(screen.queryByRole("link", { name: "Content" })).toBeNull();
    fireEvent.change(screen.getByLabelText("Search reports"), { target: { value: "zzz" } });
    expect(screen.getByText("No report matches “zzz”.")).toBeTruthy();
  });

  test("an export shows the written path and keeps it after another report is picked", async () => {
    bridge.answer("export_report_csv", ok("/home/u/Downloads/example-pages-today.csv"));
    show("/site/s1/reports/pages");
    await screen.findByText("Row of page 1");
    fireEvent.click(screen.getByRole("button", { name: /Export CSV/ }));
    expect(await screen.findByText("/home/u/Downloads/example-pages-today.csv")).toBeTruthy();
    expect(bridge.calls.find((c) => c.cmd === "export_report_csv")!.args).toEqual({ siteId: "s1", reportId: "pages", range: "today" });
    fireEvent.click(screen.getByRole("link", { name: "Searches" }));
    await waitFor(() => expect(location).toBe("/site/s1/reports/searches"));
    expect(screen.getByText("/home/u/Downloads/example-pages-today.csv")).toBeTruthy();
  });

  test("export is disabled on an empty page", async () => {
    bridge.answer("fetch_report", ok({ ...rankedPage(1, false), rows: { kind: "ranked", rows: [] } }));
    show("/site/s1/reports/pages");
    await screen.findByText("Nothing to show for this date range.");
    expect((screen.getByRole("button", { name: /Export CSV/ }) as HTMLButtonElement).disabled).toBe(true);
  });
});
