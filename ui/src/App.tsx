import { BrowserRouter, Navigate, Route, Routes } from "react-router";
import { useApplyTheme } from "./lib/theme";
import { AppLayout } from "./layout/AppLayout";
import { ReportsPage } from "./pages/reports/ReportsPage";
import { SettingsPage } from "./pages/settings/SettingsPage";
import { SiteDetailPage } from "./pages/site/SiteDetailPage";
import { OnboardingPage } from "./pages/onboarding/OnboardingPage";
import { OverviewPage } from "./pages/overview/OverviewPage";

export function AppRoutes() {
  return (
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
