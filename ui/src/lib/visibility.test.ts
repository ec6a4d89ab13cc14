import { expect, test } from "vitest";
import { HIDDEN_ATTRIBUTE, trackWindowVisibility } from "./visibility";

test("the document is marked while the window is hidden, and unmarked once shown", () => {
  let state: DocumentVisibilityState = "hidden";
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  const root = document.documentElement;
  const stop = trackWindowVisibility();
  try {
    expect(root.hasAttribute(HIDDEN_ATTRIBUTE)).toBe(true);
    state = "visible";
    document.dispatchEvent(new Event("visibilitychange"));
    expect(root.hasAttribute(HIDDEN_ATTRIBUTE)).toBe(false);
    state = "hidden";
    document.dispatchEvent(new Event("visibilitychange"));
    expect(root.hasAttribute(HIDDEN_ATTRIBUTE)).toBe(true);
  } finally {
    stop();
    delete (document as { visibilityState?: unknown }).visibilityState;
    root.removeAttribute(HIDDEN_ATTRIBUTE);
  }
});
