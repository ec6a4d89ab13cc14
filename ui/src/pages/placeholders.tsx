// The frame's pages as their routes' headings; each view fills its own in.
import type { ReactNode } from "react";
import { Link } from "react-router";
import { ArrowLeft } from "lucide-react";
import { useOverviewLive } from "../queries/overview";

function Page({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="motion-enter flex flex-col gap-4 p-6">
      <h1 className="text-lg font-semibold">{title}</h1>
      {children}
    </div>
  );
}

export function OverviewPage() {
  useOverviewLive();
  return <Page title="Sites" />;
}

export { SiteDetailPage } from "./site/SiteDetailPage";
export { ReportsPage } from "./reports/ReportsPage";
export { SettingsPage } from "./settings/SettingsPage";

export function OnboardingPage() {
  return (
    <div className="mx-auto flex max-w-2xl flex-col gap-4 p-6">
      <Link to="/" className="inline-flex items-center gap-1 text-sm text-muted-foreground hover:text-foreground">
        <ArrowLeft aria-hidden="true" className="size-3.5" />
        Back to overview
      </Link>
      <h1 className="text-lg font-semibold">Connect an analytics provider</h1>
    </div>
  );
}
