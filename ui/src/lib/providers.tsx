import {
  Activity,
  ChartColumn,
  ChartLine,
  Cloud,
  Compass,
  MousePointerClick,
  PawPrint,
  WavesHorizontal,
  type LucideIcon,
} from "lucide-react";
import type { Provider } from "../ipc/schemas";

const NAMES: Record<Provider, string> = {
  clicky: "Clicky",
  plausible: "Plausible",
  umami: "Umami",
  ga4: "GA4",
  matomo: "Matomo",
  fathom: "Fathom",
  simple_analytics: "Simple Analytics",
  cloudflare: "Cloudflare",
};

const ICONS: Record<Provider, LucideIcon> = {
  clicky: MousePointerClick,
  plausible: ChartLine,
  umami: WavesHorizontal,
  ga4: ChartColumn,
  matomo: PawPrint,
  fathom: Compass,
  simple_analytics: Activity,
  cloudflare: Cloud,
};

export function providerDisplayName(provider: Provider): string {
  return NAMES[provider] ?? provider;
}

export function ProviderIcon({ provider, className = "size-4" }: { provider: Provider; className?: string }) {
  const Icon = ICONS[provider] ?? Activity;
  return <Icon aria-hidden="true" className={className} data-provider-icon={provider} />;
}
