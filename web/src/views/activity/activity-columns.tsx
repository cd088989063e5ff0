// The table library's setup for the activity table: its features and the column definitions.
// Both live at module scope so the row models are rebuilt only when the rows or the state change.
import {
  columnFilteringFeature,
  columnVisibilityFeature,
  constructFilterFn,
  createColumnHelper,
  createFilteredRowModel,
  createSortedRowModel,
  type FilterFn,
  globalFilteringFeature,
  rowSortingFeature,
  sortFn_alphanumeric,
  sortFn_text,
  tableFeatures,
} from "@tanstack/react-table";

import type { ActionTone, ActivityRow } from "@/bridge/types";
import { PathText } from "@/components/path-text";
import { Badge } from "@/components/ui/badge";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { cn } from "@/lib/utils";
import { matchesSearch, NONE_TEXT, timesText } from "@/views/activity/activity-model";

export const activityFeatures = tableFeatures({
  columnFilteringFeature,
  globalFilteringFeature,
  rowSortingFeature,
  columnVisibilityFeature,
  filteredRowModel: createFilteredRowModel(),
  sortedRowModel: createSortedRowModel(),
  sortFns: { alphanumeric: sortFn_alphanumeric, text: sortFn_text },
});

/** A column filter's value is the list of accepted texts; an empty value matches "(none)". */
const acceptedValues = constructFilterFn({
  resolveFilterValue: (values: string[]) => new Set(values),
  filter: (value: string | null, accepted: Set<string>) => accepted.has(value ?? NONE_TEXT),
  autoRemove: (values: unknown) => !Array.isArray(values) || values.length === 0,
});

/** The search: the lower-cased text anywhere in the row (see `matchesSearch`). */
export const searchConnections: FilterFn<typeof activityFeatures, ActivityRow> = Object.assign(
  (row: { original: ActivityRow }, _columnId: string, query: string) => matchesSearch(row.original, query),
  {
    resolveFilterValue: (value: unknown) => String(value).toLowerCase(),
    autoRemove: (value: unknown) => value === undefined || value === null || value === "",
  },
);

const TONE_VARIANTS: Record<string, "success" | "warning" | "destructive"> = {
  good: "success",
  warn: "warning",
  danger: "destructive",
};

export function toneVariant(tone: ActionTone) {
  return TONE_VARIANTS[tone] ?? "secondary";
}

const MISSING = "-";
const mono = "font-mono text-xs";

// A long cell is cut with an ellipsis and shows its whole text on hover, so that the default
// columns fit the table at 1200 px.
function Cut({ text, className }: { text: string; className: string }) {
  return (
    <span className={cn("block truncate", className)} title={text}>
      {text}
    </span>
  );
}

function OutcomeBadge({ row }: { row: ActivityRow }) {
  const badge = <Badge variant={toneVariant(row.actionTone)}>{row.action}</Badge>;
  if (!row.actionDetail) return badge;
  return (
    <Tooltip>
      <TooltipTrigger asChild>{badge}</TooltipTrigger>
      <TooltipContent>{row.actionDetail}</TooltipContent>
    </Tooltip>
  );
}

const helper = createColumnHelper<typeof activityFeatures, ActivityRow>();

// The search reads every column of a row at once, hidden ones and those whose first rows are
// empty too ("Last seen" by its milliseconds), so the library need ask it only once per row:
// the first column alone carries the table's search. Every other column says so explicitly,
// since the library would otherwise look through the rows for a value to decide by.
export const activityColumns = helper.columns([
  helper.accessor("appLabel", {
    filterFn: acceptedValues,
    enableGlobalFilter: true,
    cell: (info) => <Cut text={info.row.original.appLabel} className={`max-w-[9ch] ${mono}`} />,
  }),
  helper.accessor("action", {
    filterFn: acceptedValues,
    enableGlobalFilter: false,
    cell: (info) => <OutcomeBadge row={info.row.original} />,
  }),
  helper.accessor("egress", {
    filterFn: acceptedValues,
    enableGlobalFilter: false,
    cell: (info) => {
      const { egress, egressMono } = info.row.original;
      return egress === null ? MISSING : <Cut text={egress} className={cn("max-w-[4.75rem]", egressMono && mono)} />;
    },
  }),
  helper.accessor("processDescription", {
    enableColumnFilter: false,
    enableGlobalFilter: false,
    cell: (info) => {
      const text = info.row.original.processDescription;
      return <Cut text={text ?? MISSING} className="max-w-[4.5rem] text-muted-foreground" />;
    },
  }),
  helper.accessor("folder", {
    filterFn: acceptedValues,
    enableGlobalFilter: false,
    cell: (info) => {
      const folder = info.row.original.folder;
      return folder === null ? MISSING : <PathText text={folder} className={`max-w-[20ch] ${mono}`} />;
    },
  }),
  helper.accessor("packagedAppName", {
    filterFn: acceptedValues,
    enableGlobalFilter: false,
    cell: (info) => {
      const name = info.row.original.packagedAppName;
      return name === null ? MISSING : <Cut text={name} className="max-w-[6rem]" />;
    },
  }),
  helper.accessor("destination", {
    filterFn: acceptedValues,
    enableGlobalFilter: false,
    cell: (info) => <Cut text={info.row.original.destination ?? MISSING} className={`max-w-[15ch] ${mono}`} />,
  }),
  helper.accessor("destinationPort", {
    enableColumnFilter: false,
    enableGlobalFilter: false,
    cell: (info) => <span className={`${mono} tabular-nums`}>{info.row.original.destinationPort ?? MISSING}</span>,
  }),
  helper.accessor("localPort", {
    enableColumnFilter: false,
    enableGlobalFilter: false,
    cell: (info) => <span className={`${mono} tabular-nums`}>{info.row.original.localPort ?? MISSING}</span>,
  }),
  helper.accessor("protocol", {
    enableColumnFilter: false,
    enableGlobalFilter: false,
    cell: (info) => <span className={mono}>{info.row.original.protocol}</span>,
  }),
  helper.accessor("ruleLabel", {
    enableColumnFilter: false,
    enableGlobalFilter: false,
    cell: (info) => <Cut text={info.row.original.ruleLabel} className="max-w-[3rem] text-muted-foreground" />,
  }),
  helper.accessor("count", {
    enableColumnFilter: false,
    enableGlobalFilter: false,
    cell: (info) => <span className="tabular-nums">{timesText(info.row.original.count)}</span>,
  }),
  helper.accessor((row) => row.atMillis, {
    id: "seen",
    enableColumnFilter: false,
    enableGlobalFilter: false,
    cell: (info) => {
      const { warning, seen } = info.row.original;
      return warning ? <Badge variant="destructive">{warning}</Badge> : seen;
    },
  }),
]);
