import { Suspense } from "react";
import { Outlet } from "react-router";
import { useTrayNavigation } from "../queries/tray";
import { AppHeader } from "./AppHeader";
import { SitesSidebar } from "./SitesSidebar";

export function AppLayout() {
  useTrayNavigation();
  return (
    <div className="flex h-full flex-col overflow-hidden">
      <AppHeader />
      <div className="flex min-h-0 flex-1">
        <SitesSidebar />
        <main className="flex min-w-0 flex-1 flex-col overflow-y-auto">
          {/* A page that is still loading leaves the frame in place. */}
          <Suspense fallback={null}>
            <Outlet />
          </Suspense>
        </main>
      </div>
    </div>
  );
}
