import { CheckIcon } from "lucide-react";
import * as React from "react";

import type { RunningAppRow } from "@/bridge/types";
import { cn } from "@/lib/utils";
import { TARGET_ICONS } from "@/views/add-app/choice";

export function RunningAppItem({
  row,
  icon,
  chosen,
  onChoose,
}: {
  row: RunningAppRow;
  /** The loaded image address for the row's icon key, if any. */
  icon: string | undefined;
  chosen: boolean;
  onChoose: (key: string) => void;
}) {
  const id = React.useId();
  const Generic = TARGET_ICONS[row.target];
  const monoDetail = row.target === "service" && row.available && !row.closed;
  return (
    <button
      type="button"
      data-slot="running-app-item"
      disabled={!row.available}
      aria-pressed={chosen}
      aria-labelledby={`${id}-name`}
      aria-describedby={`${id}-detail`}
      onClick={() => onChoose(row.key)}
      className={cn(
        "flex w-full items-center gap-2.5 rounded-md px-2 py-1.5 text-left text-sm outline-none transition-colors",
        "hover:bg-accent focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50",
        chosen && "bg-primary/10 hover:bg-primary/15",
      )}
    >
      {row.iconKey && icon ? (
        <img src={icon} alt="" className={cn("size-5 shrink-0 object-contain", row.closed && "opacity-50")} />
      ) : (
        <Generic aria-hidden className="size-5 shrink-0 p-0.5 text-muted-foreground" />
      )}
      <span id={`${id}-name`} className={cn("min-w-0 flex-1 truncate", row.closed && "text-muted-foreground")}>
        {row.name}
      </span>
      <span
        id={`${id}-detail`}
        className={cn("max-w-[45%] shrink-0 truncate text-xs text-muted-foreground", monoDetail && "font-mono")}
        title={row.detail}
      >
        {row.detail}
      </span>
      <CheckIcon aria-hidden className={cn("size-4 shrink-0 text-primary", !chosen && "invisible")} />
    </button>
  );
}
