import type { HTMLAttributes } from "react";
import { cn } from "../../lib/cn";

export function Skeleton({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div data-skeleton="" className={cn("animate-pulse rounded-md bg-muted", className)} {...props} />;
}
