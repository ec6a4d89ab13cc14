import { Link, useLocation } from "react-router";
import { ArrowLeft, PanelLeft, Settings } from "lucide-react";
import { DRAG_REGION_ATTRIBUTE } from "../ipc/events";
import { useUiState } from "../state/uiState";
import { Button, buttonClasses } from "../components/ui/button";

export function AppHeader() {
  const { pathname } = useLocation();
  const toggleSidebar = useUiState((s) => s.toggleSidebar);
  const drag = { [DRAG_REGION_ATTRIBUTE]: "" };
  return (
    <header {...drag} className="flex h-9 shrink-0 items-center gap-1 border-b px-1.5">
      <Button variant="ghost" size="icon" aria-label="Toggle sites sidebar" onClick={toggleSidebar}>
        <PanelLeft aria-hidden="true" className="size-4" />
      </Button>
      {pathname !== "/" && (
        <Link to="/" title="Back to all sites" className={buttonClasses("ghost", "sm")}>
          <ArrowLeft aria-hidden="true" className="size-3.5" />
          All sites
        </Link>
      )}
      <div className="flex-1" />
      <Link to="/settings" aria-label="Settings" className={buttonClasses("ghost", "icon")}>
        <Settings aria-hidden="true" className="size-4" />
      </Link>
    </header>
  );
}
