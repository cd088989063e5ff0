import { CopyIcon, FilterIcon, PlusIcon } from "lucide-react";
import * as React from "react";

import type { ActivityRow, GroupCard } from "@/bridge/types";
import { useChannel } from "@/bridge/use-channel";
import {
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuLabel,
  ContextMenuSeparator,
} from "@/components/ui/context-menu";
import { copyText } from "@/shell/links";
import { useUi } from "@/shell/ui-provider";
import { type ColumnId, type FilterColumnId, ruleActions } from "@/views/activity/activity-model";

const NO_GROUPS: GroupCard[] = [];

/** The column a right-click can filter by, given whether the "App" column is worth filtering. */
export function filterColumnFor(column: ColumnId, manyApps: boolean): FilterColumnId | null {
  switch (column) {
    case "appLabel":
      return manyApps ? column : null;
    case "folder":
    case "packagedAppName":
    case "destination":
    case "egress":
      return column;
    default:
      return null;
  }
}

/** The context menu of one row, drawn from the snapshot taken when it opened. */
export function ActivityRowMenu({
  row,
  column,
  manyApps,
  scopeGroup,
  onFilterBy,
}: {
  row: ActivityRow;
  column: ColumnId;
  manyApps: boolean;
  scopeGroup: { id: number; name: string } | null;
  onFilterBy: (column: FilterColumnId, value: string) => void;
}) {
  const groups = useChannel("rules")?.groups ?? NO_GROUPS;
  const { openAddApp, openRuleEditor } = useUi();
  const actions = React.useMemo(() => ruleActions(row, { groups, scopeGroup }), [row, groups, scopeGroup]);

  const destination = column === "destination" ? row.destination : null;
  const filterColumn = filterColumnFor(column, manyApps);
  const filterValue = filterColumn ? row[filterColumn] : null;

  return (
    <ContextMenuContent className="min-w-56">
      {destination ? (
        <ContextMenuItem onSelect={() => void copyText(destination)}>
          <CopyIcon />
          {`Copy ${destination}`}
        </ContextMenuItem>
      ) : null}
      {filterColumn && filterValue !== null ? (
        <ContextMenuItem onSelect={() => onFilterBy(filterColumn, filterValue)}>
          <FilterIcon />
          {`Filter by ${filterValue}`}
        </ContextMenuItem>
      ) : null}
      {destination || (filterColumn && filterValue !== null) ? <ContextMenuSeparator /> : null}
      <ContextMenuLabel>Create a rule for…</ContextMenuLabel>
      <ContextMenuSeparator />
      {actions.length === 0 ? (
        <ContextMenuItem disabled>No address to build a rule from</ContextMenuItem>
      ) : (
        actions.map((action) => (
          <ContextMenuItem
            key={action.kind}
            onSelect={() => ("seed" in action ? openAddApp(action.seed) : openRuleEditor(action.editor))}
          >
            <PlusIcon />
            {action.label}
          </ContextMenuItem>
        ))
      )}
    </ContextMenuContent>
  );
}
