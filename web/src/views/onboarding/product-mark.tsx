import { WaypointsIcon } from "lucide-react";

import { cn } from "@/lib/utils";

/** The product's mark: a waypoints icon on a primary square. */
export function ProductMark({ className }: { className?: string }) {
  return (
    <span
      aria-hidden
      className={cn(
        "flex size-9 shrink-0 items-center justify-center rounded-lg bg-primary text-primary-foreground shadow-xs",
        className,
      )}
    >
      <WaypointsIcon className="size-5" />
    </span>
  );
}
