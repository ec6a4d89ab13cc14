import { useNavigate } from "react-router";
import { onTrayOpenSite } from "../ipc/events";
import { useSubscription } from "./overview";

// Moves to the site chosen in the tray menu, as a new history entry.
export function useTrayNavigation(): void {
  const navigate = useNavigate();
  useSubscription(() => onTrayOpenSite((siteId) => navigate(`/site/${encodeURIComponent(String(siteId))}`)));
}
