import { describe, expect, test } from "vitest";
import type { CredentialMode, ProviderInfo } from "../../ipc/schemas";
import { STORED_ACCOUNT_REFUSAL, SERVER_ADDRESS_HINT, activeMode, autoCompleteFor, fieldProblem, isComplete, refusalMessage } from "./ConnectAccountForm";
import { sitesToAdd } from "./OnboardingPage";

const field = (key: string) => ({ key, label: key, help: "", secret: false });
const mode = (over: Partial<CredentialMode> = {}): CredentialMode => ({
  id: "sitekey",
  label: "Site key",
  description: "",
  fields: [field("site_id"), field("sitekey")],
  auth: "fields",
  discoversSites: false,
  ...over,
});

describe("connect form", () => {
  test.each<[string, CredentialMode | undefined, Record<string, string>, boolean]>([
    ["no mode", undefined, {}, false],
    ["every field filled", mode(), { site_id: "1", sitekey: " k " }, true],
    ["one field blanks only", mode(), { site_id: "1", sitekey: "   " }, false],
    ["a field missing", mode(), { site_id: "1" }, false],
    ["no fields", mode({ fields: [] }), {}, false],
    ["sign-in needs no field", mode({ auth: "oauth", fields: [] }), {}, true],
  ])("complete: %s", (_, m, values, want) => {
    expect(isComplete(m, values)).toBe(want);
  });

  test.each([
    ["password", "current-password"],
    ["api_PASSWORD", "current-password"],
    ["Username", "username"],
    ["domain", "url"],
    ["server_domain", "off"],
    ["sitekey", "off"],
  ])("auto-completion of %s", (key, want) => {
    expect(autoCompleteFor(key)).toBe(want);
  });

  test("the first mode stands in until a valid one is chosen", () => {
    const provider = { credentialModes: [mode(), mode({ id: "account" })] } as ProviderInfo;
    expect(activeMode(provider, null)?.id).toBe("sitekey");
    expect(activeMode(provider, "gone")?.id).toBe("sitekey");
    expect(activeMode(provider, "account")?.id).toBe("account");
    expect(activeMode(undefined, "account")).toBeUndefined();
  });
});

test("finishing adds only the selected sites that are neither tracked nor added, in discovery order", () => {
  const site = (id: string) => ({ providerSiteId: id, name: id, domain: "" });
  const found = [site("3"), site("1"), site("2"), site("4")];
  const picked = sitesToAdd(found, new Set(["1", "2", "3", "4"]), new Set(["1"]), new Set(["4"]));
  expect(picked.map((s) => s.providerSiteId)).toEqual(["3", "2"]);
});

describe("connect form messages", () => {
  test.each<[string, string, string | null]>([
    ["base_url", "https://matomo.example.com", null],
    ["base_url", "http://localhost:8080", null],
    ["base_url", "  https://umami.example.com  ", null],
    ["base_url", "", null],
    ["base_url", "ftp://matomo.example.com", SERVER_ADDRESS_HINT],
    ["base_url", "javascript:alert(1)", SERVER_ADDRESS_HINT],
    ["base_url", "matomo.example.com", SERVER_ADDRESS_HINT],
    ["sitekey", "not an address", null],
  ])("%s = %j", (key, value, want) => {
    expect(fieldProblem(key, value)).toBe(want);
  });

  test("a refused credential says what to check and nothing about removing an account", () => {
    const m = mode({ fields: [{ ...field("site_id"), label: "Site ID" }, { ...field("sitekey"), label: "Site key" }] });
    const text = refusalMessage(STORED_ACCOUNT_REFUSAL, "Clicky", m);
    expect(text).toBe(
      "Clicky did not accept these credentials. Check the Site ID and Site key for typing mistakes and stray blanks, and that they belong to the same account, then connect again.",
    );
    expect(text).not.toMatch(/remove|Settings/);
    expect(refusalMessage(STORED_ACCOUNT_REFUSAL, "GA4", mode({ auth: "oauth", fields: [] }))).toBe(
      "GA4 did not accept these credentials. Check that you signed in with the account that can see your sites, then try again.",
    );
    expect(refusalMessage("Could not reach the provider.", "Clicky", m)).toBe("Could not reach the provider.");
  });
});
