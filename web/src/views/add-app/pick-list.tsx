import { CheckIcon } from "lucide-react";
import * as React from "react";

import { cn } from "@/lib/utils";
import { EmptyText, ListFrame } from "@/views/add-app/list-frame";

export interface PickEntry {
  key: string;
  title: string;
  detail: string;
  disabled: boolean;
}

export function PickList({
  entries,
  chosenKey,
  onChoose,
  search,
  onSearch,
  placeholder,
  emptyText,
  monoDetails = false,
  error,
}: {
  /** The entries left after the search. */
  entries: PickEntry[];
  chosenKey: string;
  onChoose: (key: string) => void;
  search: string;
  onSearch: (text: string) => void;
  placeholder: string;
  /** Shown when no entry is left. */
  emptyText: string;
  monoDetails?: boolean;
  error: string | null;
}) {
  return (
    <ListFrame search={search} onSearch={onSearch} placeholder={placeholder} error={error} className="flex-1">
      {entries.length === 0 ? (
        <EmptyText>{emptyText}</EmptyText>
      ) : (
        entries.map((entry) => (
          <PickItem
            key={entry.key}
            entry={entry}
            chosen={entry.key === chosenKey}
            mono={monoDetails}
            onChoose={onChoose}
          />
        ))
      )}
    </ListFrame>
  );
}

function PickItem({
  entry,
  chosen,
  mono,
  onChoose,
}: {
  entry: PickEntry;
  chosen: boolean;
  mono: boolean;
  onChoose: (key: string) => void;
}) {
  const id = React.useId();
  return (
    <button
      type="button"
      data-slot="pick-item"
      disabled={entry.disabled}
      aria-pressed={chosen}
      aria-labelledby={`${id}-title`}
      aria-describedby={`${id}-detail`}
      onClick={() => onChoose(entry.key)}
      className={cn(
        "flex w-full items-center gap-2.5 rounded-md px-2 py-1.5 text-left text-sm outline-none transition-colors",
        "hover:bg-accent focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50",
        chosen && "bg-primary/10 hover:bg-primary/15",
      )}
    >
      <span id={`${id}-title`} className="min-w-0 flex-1 truncate">
        {entry.title}
      </span>
      <span
        id={`${id}-detail`}
        title={entry.detail}
        className={cn("max-w-[45%] shrink-0 truncate text-xs text-muted-foreground", mono && "font-mono")}
      >
        {entry.detail}
      </span>
      <CheckIcon aria-hidden className={cn("size-4 shrink-0 text-primary", !chosen && "invisible")} />
    </button>
  );
}
