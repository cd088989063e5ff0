import { ChevronRightIcon } from "lucide-react";
import * as React from "react";

import type { RunningAppRow } from "@/bridge/types";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "@/components/ui/collapsible";
import { cn } from "@/lib/utils";
import { filterRunningRows, SECTIONS } from "@/views/add-app/choice";
import { EmptyText, ListFrame } from "@/views/add-app/list-frame";
import { RunningAppItem } from "@/views/add-app/running-app-item";

export function RunningAppList({
  rows,
  icons,
  chosenKey,
  onChoose,
  search,
  onSearch,
  windowsOpen,
  onWindowsOpenChange,
  error,
}: {
  /** None until the first answer. */
  rows: RunningAppRow[] | null;
  icons: Record<string, string>;
  chosenKey: string | null;
  onChoose: (key: string) => void;
  search: string;
  onSearch: (text: string) => void;
  /** Whether the user opened "Part of Windows". */
  windowsOpen: boolean;
  onWindowsOpenChange: (open: boolean) => void;
  error: string | null;
}) {
  const shown = React.useMemo(() => filterRunningRows(rows ?? [], search), [rows, search]);
  const searching = search !== "";

  let body: React.ReactNode;
  if (shown.length === 0) {
    body = (
      <EmptyText>
        {rows === null
          ? "Finding running apps..."
          : rows.length === 0
            ? "No running apps could be read."
            : "No running app matches that search."}
      </EmptyText>
    );
  } else {
    body = SECTIONS.map(({ section, title }) => {
      const inSection = shown.filter((r) => r.section === section);
      if (inSection.length === 0) return null;
      const items = inSection.map((row) => (
        <RunningAppItem
          key={row.key}
          row={row}
          icon={row.iconKey ? icons[row.iconKey] : undefined}
          chosen={row.key === chosenKey}
          onChoose={onChoose}
        />
      ));
      if (section !== "partOfWindows") {
        return (
          <Section key={section} title={title}>
            {items}
          </Section>
        );
      }
      return (
        <Collapsible
          key={section}
          open={windowsOpen || searching}
          onOpenChange={onWindowsOpenChange}
          disabled={searching}
          className="mt-1"
        >
          <CollapsibleTrigger
            className={cn(
              "group flex w-full items-center gap-1 rounded-sm px-2 py-1.5 text-xs font-medium text-muted-foreground outline-none",
              "hover:text-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none",
            )}
          >
            <ChevronRightIcon aria-hidden className="size-3.5 transition-transform group-data-[state=open]:rotate-90" />
            <span>{title}</span>
            <span>({inSection.length})</span>
          </CollapsibleTrigger>
          <CollapsibleContent role="group" aria-label={title}>
            {items}
          </CollapsibleContent>
        </Collapsible>
      );
    });
  }

  return (
    <ListFrame search={search} onSearch={onSearch} placeholder="Search running apps" error={error} className="flex-1">
      {body}
    </ListFrame>
  );
}

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  const id = React.useId();
  return (
    <div role="group" aria-labelledby={id} className="mt-1 first:mt-0">
      <div id={id} className="px-2 py-1.5 text-xs font-medium text-muted-foreground">
        {title}
      </div>
      {children}
    </div>
  );
}
