import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { createQueryClient } from "../../queries/client";
import { installFakeBridge, ok, type FakeBridge } from "../../test/fakeBridge";
import { SETTINGS, site } from "../../test/fixtures";
import type { SettingsPatch } from "../../ipc/schemas";
import { SettingsPage, testNotificationFailure } from "./SettingsPage";

const REFUSED = "Could not show a notification. Allow notifications for Quillmetric in your system settings, then try again.";
const ALLOWED = "Check that notifications are allowed for Quillmetric in your system's notification settings.";

let bridge: FakeBridge;
let client: QueryClient;
let current = { ...SETTINGS, notifyTrafficSpike: false };

beforeEach(() => {
  bridge = installFakeBridge();
  client = createQueryClient({ delayScale: 0.001 });
  current = { ...SETTINGS, notifyTrafficSpike: false };
  bridge.answer("get_settings", () => ok(current));
  bridge.answer("update_settings", (args) => {
    current = { ...current, ...(args.patch as SettingsPatch) };
    return ok(current);
  });
  bridge.answer("list_sites", ok([site({ credentials: "c1" })]));
  bridge.answer("list_credentials", ok([
    { ref: "c1", provider: "clicky", label: "Main account", createdAt: "2026-01-01T00:00:00+00:00" },
    { ref: "c2", provider: "umami", label: "Spare", createdAt: "2026-01-01T00:00:00+00:00" },
  ]));
});
afterEach(() => {
  client.clear();
  bridge.restore();
});

let search = "";
function Where() {
  search = useLocation().search;
  return null;
}

function show(path = "/settings") {
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[path]}>
        <Where />
        <Routes>
          <Route path="/settings" element={<SettingsPage />} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

const patches = () => bridge.calls.filter((c) => c.cmd === "update_settings").map((c) => c.args.patch);

describe("settings page", () => {
  test.each([
    ["/settings?tab=data", "Danger zone"],
    ["/settings", "Accounts"],
    ["/settings?tab=nope", "Accounts"],
  ])("%s opens %s", async (path, title) => {
    show(path);
    expect(await screen.findByRole("heading", { name: title })).toBeTruthy();
  });

  test("choosing a tab rewrites the query", async () => {
    show("/settings?tab=data&x=1");
    fireEvent.click(screen.getByRole("tab", { name: /General/ }));
    expect(search).toBe("?tab=general");
  });

  test("a rule choice sends its flag with its threshold, Off only the flag", async () => {
    show("/settings?tab=notifications");
    fireEvent.click(await screen.findByRole("button", { name: "Alert when visitors rise by +50%" }));
    await screen.findByText("Preferences saved.");
    expect(patches()).toEqual([{ notifyTrafficSpike: true, spikeThresholdPct: 50 }]);
    await waitFor(() =>
      expect(screen.getByRole("button", { name: "Alert when visitors rise by +50%" }).getAttribute("aria-pressed")).toBe("true"),
    );
    fireEvent.click(screen.getByRole("button", { name: "Turn traffic spike alerts off" }));
    await waitFor(() => expect(patches()).toHaveLength(2));
    expect(patches()[1]).toEqual({ notifyTrafficSpike: false });
  });

  test("with notifications off the rules are hidden but the test stays", async () => {
    current = { ...current, notificationsEnabled: false };
    bridge.answer("send_test_notification", ok(null));
    show("/settings?tab=notifications");
    await screen.findByRole("button", { name: "Turn notifications on" });
    expect(screen.queryByRole("group", { name: "Traffic spike" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Send a test notification" }));
    expect(await screen.findByText(/^Sent\. Your system may file it/)).toBeTruthy();
  });

  test("a failed test notification says its error once, as an alert in the destructive colour", async () => {
    bridge.answer("send_test_notification", { ok: false, error: { kind: "internal", message: REFUSED } });
    show("/settings?tab=notifications");
    fireEvent.click(await screen.findByRole("button", { name: "Send a test notification" }));
    const line = await screen.findByRole("alert");
    expect(line.textContent).toBe(REFUSED);
    expect(line.className).toContain("text-destructive");
    expect(line.className).not.toContain("text-muted-foreground");
  });

  test.each([
    [REFUSED, REFUSED],
    ["D-Bus is not running.", `Could not show the notification: D-Bus is not running. ${ALLOWED}`],
    ["", `Could not show the notification: no reason given. ${ALLOWED}`],
  ])("the test notification's failure line for %j", (message, want) => {
    expect(testNotificationFailure({ kind: "internal", message })).toBe(want);
  });

  test("a refused change shows its reason", async () => {
    bridge.answer("update_settings", { ok: false, error: { kind: "invalid_input", message: "Pick an interval of at least a minute." } });
    show("/settings?tab=general");
    fireEvent.click(await screen.findByRole("button", { name: "Refresh every 1 minute" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Pick an interval of at least a minute.");
  });

  test("accounts show their site counts and removal rules", async () => {
    bridge.answer("delete_credential", ok(null));
    show();
    expect(await screen.findByText("1 site")).toBeTruthy();
    expect(screen.getByText("0 sites")).toBeTruthy();
    const blocked = screen.getByRole("button", { name: "Cannot remove Main account: 1 site still use it" });
    expect((blocked as HTMLButtonElement).disabled).toBe(true);
    expect(blocked.title).toBe("Remove this account's 1 site first.");
    fireEvent.click(screen.getByRole("button", { name: "Remove Spare" }));
    expect(screen.getByText("Remove account? Its saved login is deleted.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    expect(await screen.findByText("Account removed.")).toBeTruthy();
    expect(bridge.calls.find((c) => c.cmd === "delete_credential")!.args).toEqual({ credentialRef: "c2" });
  });

  test("the delete confirmation counts with singular and plural words", async () => {
    show("/settings?tab=data");
    await waitFor(() => expect(bridge.count("list_credentials")).toBe(1));
    await waitFor(() => expect(client.getQueryData(["credentials"])).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "Delete all data" }));
    expect(await screen.findByText("Permanently delete 1 site and 2 accounts?")).toBeTruthy();
  });

  test("the footer names the version once known", async () => {
    show();
    expect(await screen.findByText("Quillmetric 3.0.1")).toBeTruthy();
  });
});
