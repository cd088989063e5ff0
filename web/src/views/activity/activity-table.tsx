import { type ColumnFiltersState, FlexRender, type Row, type SortingState, useTable } from "@tanstack/react-table";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowUpDownIcon, Columns3Icon, FilterIcon, SearchIcon, XIcon } from "lucide-react";
import * as React from "react";

import { setActivityColumns } from "@/bridge/messages";
import type { ActivityRow } from "@/bridge/types";
import { useChannel } from "@/bridge/use-channel";
import { StickyScrollbar } from "@/components/sticky-scrollbar";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { ContextMenu, ContextMenuTrigger } from "@/components/ui/context-menu";
import {
  DropdownMenu,
  DropdownMenuCheckboxItem,
  DropdownMenuContent,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Switch } from "@/components/ui/switch";
import { TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table";
import { cn } from "@/lib/utils";
import { activityColumns, activityFeatures, searchConnections } from "@/views/activity/activity-columns";
import {
  COLUMN_BY_ID,
  type ColumnId,
  type FilterColumnId,
  filterOptions,
  hasManyApps,
  hasStoreApps,
  isColumnId,
  offeredColumns,
  shownColumns,
  type Visibility,
  visibilityDiff,
  visibilityFrom,
  widestRows,
} from "@/views/activity/activity-model";
import { ActivityRowMenu } from "@/views/activity/activity-row-menu";
import { ColumnFilter } from "@/views/activity/column-filter";

export const NO_MATCHES_TEXT = "No connections match your search and filters.";

type ActivityTableRow = Row<typeof activityFeatures, ActivityRow>;
type ActivityTableInstance = ReturnType<typeof useTable<typeof activityFeatures, ActivityRow>>;

interface MenuTarget {
  key: string;
  row: ActivityRow;
  column: ColumnId;
  open: boolean;
}

const NO_VALUES: string[] = [];
// A row is one line of small text with padding and a border; rows are measured once drawn.
const ROW_HEIGHT = 37;

export function ActivityTable({
  collapsed,
  raw,
  empty = "No traffic recorded yet.",
  scopeGroup = null,
}: {
  collapsed: ActivityRow[];
  raw: ActivityRow[];
  empty?: React.ReactNode;
  scopeGroup?: { id: number; name: string } | null;
}) {
  const pushedColumns = useChannel("activityColumns");
  const [search, setSearch] = React.useState("");
  // Filtering many rows takes a moment; the field keeps up with typing meanwhile.
  const activeSearch = React.useDeferredValue(search);
  const [columnFilters, setColumnFilters] = React.useState<ColumnFiltersState>([]);
  const [sorting, setSorting] = React.useState<SortingState>([]);
  const [collapse, setCollapse] = React.useState(true);
  const [userVisibility, setUserVisibility] = React.useState<Visibility | null>(null);
  const [menu, setMenu] = React.useState<MenuTarget | null>(null);

  const rows = collapse ? collapsed : raw;
  const visibility = React.useMemo(
    () => userVisibility ?? visibilityFrom(pushedColumns),
    [userVisibility, pushedColumns],
  );
  const storeApps = React.useMemo(() => hasStoreApps(rows), [rows]);
  const manyApps = React.useMemo(() => hasManyApps(rows), [rows]);
  const widest = React.useMemo(() => widestRows(rows), [rows]);
  const columnVisibility = React.useMemo(() => shownColumns(visibility, storeApps), [visibility, storeApps]);
  const options = React.useMemo(
    () => ({
      appLabel: () => filterOptions(rows, "appLabel"),
      egress: () => filterOptions(rows, "egress"),
      action: () => filterOptions(rows, "action"),
    }),
    [rows],
  );

  const tableOptions = React.useMemo(
    () => ({
      features: activityFeatures,
      columns: activityColumns,
      // Row ids stay the library's positions: ids from the rows' long keys would be hashed
      // into its lookup table for every row of every push. React and the menu use the keys.
      data: rows,
      globalFilterFn: searchConnections,
      state: { globalFilter: activeSearch, columnFilters, sorting, columnVisibility },
      onColumnFiltersChange: setColumnFilters,
      onSortingChange: setSorting,
    }),
    [rows, activeSearch, columnFilters, sorting, columnVisibility],
  );
  const table = useTable(tableOptions);

  const filterValues = (id: FilterColumnId) =>
    (columnFilters.find((filter) => filter.id === id)?.value as string[] | undefined) ?? NO_VALUES;
  const setFilter = React.useCallback((id: FilterColumnId, values: string[]) => {
    setColumnFilters((old) => {
      const rest = old.filter((filter) => filter.id !== id);
      if (values.length === 0) return rest;
      const at = old.findIndex((filter) => filter.id === id);
      // A changed filter keeps its place, so its badge does not jump.
      return at === -1
        ? [...old, { id, value: values }]
        : old.map((filter, i) => (i === at ? { id, value: values } : filter));
    });
  }, []);
  const filterBy = React.useCallback((id: FilterColumnId, value: string) => setFilter(id, [value]), [setFilter]);

  const changeVisibility = (id: ColumnId, visible: boolean) => {
    const next = { ...visibility, [id]: visible };
    setUserVisibility(next);
    setActivityColumns(visibilityDiff(next));
  };

  const openMenu = React.useCallback(
    (event: React.MouseEvent) => {
      const target = event.target as HTMLElement;
      const tr = target.closest<HTMLElement>("tr[data-index]");
      const column = target.closest<HTMLElement>("td[data-column]")?.dataset.column;
      const row = tr ? table.getRowModel().rows[Number(tr.dataset.index)] : undefined;
      if (!row || !column || !isColumnId(column)) {
        // Only the rows have a menu.
        event.preventDefault();
        return;
      }
      setMenu({ key: row.original.key, row: row.original, column, open: true });
    },
    [table],
  );

  const badgeFilters = columnFilters.filter(
    (filter) => filter.id !== "egress" && filter.id !== "action" && !(filter.id === "appLabel" && manyApps),
  );
  const offered = offeredColumns(storeApps);
  const hiddenOffered = offered.filter((info) => !visibility[info.id]).length;
  const shownRows = table.getRowModel().rows.length;

  return (
    <div data-slot="activity-table" className="flex min-w-0 flex-col gap-3">
      <div className="flex flex-wrap items-center gap-2">
        <div className="relative w-full sm:w-64">
          <SearchIcon className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground" />
          <Input
            value={search}
            onChange={(event) => setSearch(event.target.value)}
            placeholder="Search connections…"
            className="pl-8"
          />
        </div>
        {manyApps ? (
          <ColumnFilter
            title="App"
            options={options.appLabel}
            selected={filterValues("appLabel")}
            onChange={(values) => setFilter("appLabel", values)}
          />
        ) : null}
        <ColumnFilter
          title="Interface"
          options={options.egress}
          selected={filterValues("egress")}
          onChange={(values) => setFilter("egress", values)}
        />
        <ColumnFilter
          title="What Pivane did"
          options={options.action}
          selected={filterValues("action")}
          onChange={(values) => setFilter("action", values)}
        />
        {badgeFilters.map((filter) => (
          <Badge key={filter.id} variant="secondary" className="h-6 pr-0.5">
            <FilterIcon />
            {`${COLUMN_BY_ID[filter.id as ColumnId].header}: ${(filter.value as string[]).join(", ")}`}
            <button
              type="button"
              aria-label="Clear filter"
              className="rounded-sm p-0.5 hover:bg-background/80"
              onClick={() => setFilter(filter.id as FilterColumnId, [])}
            >
              <XIcon className="size-3" />
            </button>
          </Badge>
        ))}
        <div className="ml-auto flex items-center gap-3">
          <Label className="font-normal">
            <Switch checked={collapse} onCheckedChange={setCollapse} />
            Collapse repeats
          </Label>
          <DropdownMenu>
            <DropdownMenuTrigger asChild>
              <Button variant="outline" size="sm">
                <Columns3Icon />
                Columns
                {hiddenOffered > 0 ? (
                  <Badge variant="secondary" className="px-1.5 tabular-nums">
                    {`+${hiddenOffered}`}
                  </Badge>
                ) : null}
              </Button>
            </DropdownMenuTrigger>
            <DropdownMenuContent align="end">
              <DropdownMenuLabel>Show columns</DropdownMenuLabel>
              <DropdownMenuSeparator />
              {offered.map((info) => (
                <DropdownMenuCheckboxItem
                  key={info.id}
                  checked={visibility[info.id]}
                  onCheckedChange={(on) => changeVisibility(info.id, on === true)}
                  onSelect={(event) => event.preventDefault()}
                >
                  {info.header}
                </DropdownMenuCheckboxItem>
              ))}
            </DropdownMenuContent>
          </DropdownMenu>
        </div>
      </div>
      {shownRows === 0 ? (
        <div className="flex flex-col items-center justify-center gap-3 rounded-md border border-dashed px-4 py-10 text-center text-sm text-muted-foreground">
          {activeSearch !== "" || columnFilters.length > 0 ? NO_MATCHES_TEXT : empty}
        </div>
      ) : (
        <ContextMenu
          onOpenChange={(open) => {
            // The snapshot stays for the closing animation; only the highlight goes.
            if (!open) setMenu((current) => current && { ...current, open: false });
          }}
        >
          <ActivityGrid table={table} widest={widest} selectedKey={menu?.open ? menu.key : null} onRowMenu={openMenu} />
          {menu ? (
            <ActivityRowMenu
              row={menu.row}
              column={menu.column}
              manyApps={manyApps}
              scopeGroup={scopeGroup}
              onFilterBy={filterBy}
            />
          ) : null}
        </ContextMenu>
      )}
    </div>
  );
}

/** The scroll box: the header stays at its top and only the rows in view are drawn. */
function ActivityGrid({
  table,
  widest,
  selectedKey,
  onRowMenu,
}: {
  table: ActivityTableInstance;
  widest: Map<ColumnId, number>;
  selectedKey: string | null;
  onRowMenu: (event: React.MouseEvent) => void;
}) {
  const [box, setBox] = React.useState<HTMLDivElement | null>(null);
  const tableRef = React.useRef<HTMLTableElement>(null);
  useSteadyColumnWidths(tableRef);
  // The widest cells are drawn once for each new list of rows, measured, and taken away again
  // before the browser paints.
  const [probed, setProbed] = React.useState<Map<ColumnId, number> | null>(null);
  const probing = probed !== widest;
  React.useLayoutEffect(() => {
    if (probing) setProbed(widest);
  }, [probing, widest]);
  const rows = table.getRowModel().rows;
  const columns = table.getVisibleLeafColumns();
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => box,
    estimateSize: () => ROW_HEIGHT,
    overscan: 10,
  });
  const items = virtualizer.getVirtualItems();
  const before = items.length > 0 ? items[0].start : 0;
  const after = items.length > 0 ? virtualizer.getTotalSize() - items[items.length - 1].end : 0;
  const columnKey = columns.map((column) => column.id).join(",");

  return (
    <>
      <div ref={setBox} className="max-h-[calc(100vh-14rem)] overflow-auto rounded-md border">
        <table ref={tableRef} data-slot="table" className="w-max min-w-full caption-bottom text-sm">
          <TableHeader className="sticky top-0 z-10 bg-card shadow-[inset_0_-1px_0_var(--border)] [&_tr]:border-b-0">
            <TableRow className="hover:bg-transparent">
              {columns.map((column) => {
                const info = COLUMN_BY_ID[column.id as ColumnId];
                const sorted = column.getIsSorted();
                return (
                  <TableHead
                    key={column.id}
                    data-column={column.id}
                    aria-sort={sorted === "asc" ? "ascending" : sorted === "desc" ? "descending" : undefined}
                    className={cn(info.alignEnd && "text-right")}
                  >
                    <button
                      type="button"
                      className="inline-flex items-center gap-1 rounded-sm outline-none hover:text-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50"
                      onClick={column.getToggleSortingHandler()}
                    >
                      {info.header}
                      {sorted ? <ArrowUpDownIcon className="size-3" /> : null}
                    </button>
                  </TableHead>
                );
              })}
            </TableRow>
          </TableHeader>
          <ContextMenuTrigger asChild onContextMenu={onRowMenu}>
            <TableBody>
              {probing ? <WidthProbe table={table} widest={widest} /> : null}
              {before > 0 ? <Spacer height={before} span={columns.length} /> : null}
              {items.map((item) => (
                <ActivityRowView
                  key={rows[item.index].original.key}
                  row={rows[item.index]}
                  index={item.index}
                  columnKey={columnKey}
                  selected={rows[item.index].original.key === selectedKey}
                  measure={virtualizer.measureElement}
                />
              ))}
              {after > 0 ? <Spacer height={after} span={columns.length} /> : null}
            </TableBody>
          </ContextMenuTrigger>
        </table>
      </div>
      <StickyScrollbar container={box} />
    </>
  );
}

/** A row that takes no height but gives each column the width of its widest cell among all the rows. */
function WidthProbe({ table, widest }: { table: ActivityTableInstance; widest: Map<ColumnId, number> }) {
  // The unfiltered rows, in the order of the list the widths were taken from.
  const all = table.getCoreRowModel().rows;
  return (
    <tr aria-hidden="true" className="[visibility:collapse]">
      {table.getVisibleLeafColumns().map((column) => {
        const at = widest.get(column.id as ColumnId);
        const cell = at === undefined ? undefined : all[at]?.getAllCellsByColumnId()[column.id];
        return <TableCell key={column.id}>{cell ? <FlexRender cell={cell} /> : null}</TableCell>;
      })}
    </tr>
  );
}

/**
 * Only the rows in view are drawn, so each column's natural width changes as the table
 * scrolls. A column keeps the widest width it has needed, so columns never jump back.
 */
function useSteadyColumnWidths(tableRef: React.RefObject<HTMLTableElement | null>) {
  const widths = React.useRef(new Map<string, number>());
  React.useLayoutEffect(() => {
    const element = tableRef.current;
    if (!element) return;
    // Measured without the stretch to the box's width, which is no need of the content.
    element.style.minWidth = "0";
    const headers = element.querySelectorAll<HTMLElement>("thead th[data-column]");
    const measured = Array.from(headers, (th) => th.getBoundingClientRect().width);
    element.style.minWidth = "";
    headers.forEach((th, i) => {
      const id = th.dataset.column!;
      const width = Math.max(widths.current.get(id) ?? 0, measured[i]);
      widths.current.set(id, width);
      // A column shown again comes back as a new header cell, without its width.
      const minWidth = `${Math.ceil(width)}px`;
      if (th.style.minWidth !== minWidth) th.style.minWidth = minWidth;
    });
  });
}

function Spacer({ height, span }: { height: number; span: number }) {
  return (
    <tr aria-hidden="true">
      <td colSpan={span} style={{ height, padding: 0 }} />
    </tr>
  );
}

// Redrawn only when its row, the shown columns or its highlight change, not on every scroll.
const ActivityRowView = React.memo(function ActivityRowView({
  row,
  index,
  selected,
  measure,
}: {
  row: ActivityTableRow;
  index: number;
  columnKey: string;
  selected: boolean;
  measure: (element: HTMLTableRowElement | null) => void;
}) {
  return (
    <TableRow ref={measure} data-index={index} data-state={selected ? "selected" : undefined}>
      {row.getVisibleCells().map((cell) => (
        <TableCell
          key={cell.column.id}
          data-column={cell.column.id}
          className={cn(COLUMN_BY_ID[cell.column.id as ColumnId].alignEnd && "text-right")}
        >
          <FlexRender cell={cell} />
        </TableCell>
      ))}
    </TableRow>
  );
});
