import { lazy, Suspense } from "react";
import { BrowserRouter, Navigate, Route, Routes } from "react-router";
import { useApplyTheme } from "./lib/theme";
import { AppLayout } from "./layout/AppLayout";
import { OverviewPage } from "./pages/overview/OverviewPage";

// The overview and the frame come with the first screen; every other page, and the charts
// and report tables only they use, load when first visited.
const SiteDetailPage = lazy(() => import("./pages/site/SiteDetailPage").then((m) => ({ default: m.SiteDetailPage })));
const ReportsPage = lazy(() => import("./pages/reports/ReportsPage").then((m) => ({ default: m.ReportsPage })));
const SettingsPage = lazy(() => import("./pages/settings/SettingsPage").then((m) => ({ default: m.SettingsPage })));
const OnboardingPage = lazy(() => import("./pages/onboarding/OnboardingPage").then((m) => ({ default: m.OnboardingPage })));

export function AppRoutes() {
  return (
    <Suspense fallback={null}>
      <Routes>
        <Route path="/onboarding" element={<OnboardingPage />} />
        <Route element={<AppLayout />}>
          <Route index element={<OverviewPage />} />
          <Route path="site/:id" element={<SiteDetailPage />} />
          <Route path="site/:id/reports" element={<ReportsPage />} />
          <Route path="site/:id/reports/:reportId" element={<ReportsPage />} />
          <Route path="settings" element={<SettingsPage />} />
        </Route>
        <Route path="*" element={<Navigate to="/" replace />} />
      </Routes>
    </Suspense>
  );
}

export default function App() {
  useApplyTheme();
  return (
    <BrowserRouter>
      <AppRoutes />
    </BrowserRouter>
  );
}
