import { activeBridge } from "./invoke";
import { describeValidation } from "./errors";
import { SiteRefreshedEventSchema, type SiteRefreshedEvent } from "./schemas";
import type { EventMessage, Unlisten } from "./bridge";

export type { Unlisten };

// Listens to "site-refreshed"; payloads that do not match their schema never reach `handler`.
export function onSiteRefreshed(handler: (event: SiteRefreshedEvent) => void): Promise<Unlisten> {
  return activeBridge().listen<unknown>("site-refreshed", (message) => {
    const checked = SiteRefreshedEventSchema.safeParse(message.payload);
    if (!checked.success) {
      console.error("ignoring a malformed site-refreshed event", describeValidation(checked.error));
      return;
    }
    handler(checked.data);
  });
}

// Listens to "tray-open-site"; the payload is the chosen site's id, passed on as it arrives.
export function onTrayOpenSite(handler: (siteId: string) => void): Promise<Unlisten> {
  return activeBridge().listen<string>("tray-open-site", (message) => handler(message.payload));
}

// Listens to any native event by name; the raw message goes to `handler`.
export function listenEvent<T>(event: string, handler: (message: EventMessage<T>) => void): Promise<Unlisten> {
  return activeBridge().listen<T>(event, handler);
}

export function openUrl(url: string): Promise<void> {
  return activeBridge().openUrl(url);
}

export function getAppVersion(): Promise<string> {
  return activeBridge().getAppVersion();
}
export { DRAG_REGION_ATTRIBUTE } from "./bridge";
