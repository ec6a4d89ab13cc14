import { describe, expect, test } from "vitest";
import type { CredentialMode, ProviderInfo } from "../../ipc/schemas";
import { activeMode, autoCompleteFor, isComplete } from "./ConnectAccountForm";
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
