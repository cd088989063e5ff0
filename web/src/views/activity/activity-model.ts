// What the activity table decides without drawing anything: its columns, which of them show,
// the filter choices, and the rules a connection can be turned into.
import type { ActivityColumns, ActivityRow, GroupCard } from "@/bridge/types";
import type { AddAppSeed, RuleEditorArgs } from "@/shell/dialog-args";

export type ColumnId =
  | "appLabel"
  | "action"
  | "egress"
  | "processDescription"
  | "folder"
  | "packagedAppName"
  | "destination"
  | "destinationPort"
  | "localPort"
  | "protocol"
  | "ruleLabel"
  | "count"
  | "seen";

export interface ColumnInfo {
  id: ColumnId;
  header: string;
  filterable: boolean;
  hiddenByDefault: boolean;
  alignEnd: boolean;
}

const column = (id: ColumnId, header: string, more: Partial<Omit<ColumnInfo, "id" | "header">> = {}): ColumnInfo => ({
  id,
  header,
  filterable: false,
  hiddenByDefault: false,
  alignEnd: false,
  ...more,
});

/** The table's columns, in their order. */
export const COLUMNS: readonly ColumnInfo[] = [
  column("appLabel", "App", { filterable: true }),
  column("action", "Outcome", { filterable: true }),
  column("egress", "Went out by", { filterable: true }),
  column("processDescription", "Description"),
  column("folder", "Folder", { filterable: true }),
  column("packagedAppName", "Store app", { filterable: true }),
  column("destination", "Destination", { filterable: true }),
  column("destinationPort", "Dest port", { hiddenByDefault: true, alignEnd: true }),
  column("localPort", "Local port", { hiddenByDefault: true, alignEnd: true }),
  column("protocol", "Protocol", { hiddenByDefault: true }),
  column("ruleLabel", "Rule"),
  column("count", "Times", { alignEnd: true }),
  column("seen", "Last seen", { alignEnd: true }),
];

export const COLUMN_BY_ID = Object.fromEntries(COLUMNS.map((info) => [info.id, info])) as Record<ColumnId, ColumnInfo>;

export function isColumnId(id: string): id is ColumnId {
  return Object.hasOwn(COLUMN_BY_ID, id);
}

export type Visibility = Record<ColumnId, boolean>;

export const DEFAULT_VISIBILITY = Object.fromEntries(
  COLUMNS.map((info) => [info.id, !info.hiddenByDefault]),
) as Visibility;

/** The defaults overlaid with the app's remembered choice; unknown ids and non-flags are left out. */
export function visibilityFrom(pushed: ActivityColumns | null | undefined): Visibility {
  const visibility = { ...DEFAULT_VISIBILITY };
  if (pushed) {
    for (const [id, visible] of Object.entries(pushed)) {
      if (isColumnId(id) && typeof visible === "boolean") visibility[id] = visible;
    }
  }
  return visibility;
}

/** What "setActivityColumns" carries: only the columns whose flag is not their default. */
export function visibilityDiff(visibility: Visibility): ActivityColumns {
  const diff: ActivityColumns = {};
  for (const info of COLUMNS) {
    if (visibility[info.id] !== DEFAULT_VISIBILITY[info.id]) diff[info.id] = visibility[info.id];
  }
  return diff;
}

/** "Store app" is neither shown nor offered while no row names a store app. */
export function offeredColumns(hasStoreApp: boolean): ColumnInfo[] {
  return COLUMNS.filter((info) => hasStoreApp || info.id !== "packagedAppName");
}

/** The visibility the table draws with. */
export function shownColumns(visibility: Visibility, hasStoreApp: boolean): Visibility {
  return { ...visibility, packagedAppName: hasStoreApp && visibility.packagedAppName };
}

/** The value a column sorts and searches by: "Last seen" goes by its milliseconds. */
export function columnValue(row: ActivityRow, id: ColumnId): string | number | null {
  return id === "seen" ? row.atMillis : row[id];
}

// ---- Search

const searchTexts = new WeakMap<ActivityRow, string>();

/** Every column's text form, lower-cased, one per line so that no match spans two columns. */
export function searchTextOf(row: ActivityRow): string {
  let text = searchTexts.get(row);
  if (text === undefined) {
    // The texts are lower-cased in one go and the figures, which have no case, added as they
    // are: with hundreds of thousands of rows the first search builds every row's text.
    let texts = "";
    let figures = "";
    for (const info of COLUMNS) {
      const value = columnValue(row, info.id);
      if (value === null) continue;
      if (typeof value === "number") figures += "\n" + value;
      else texts += "\n" + value;
    }
    text = texts.toLowerCase() + figures;
    searchTexts.set(row, text);
  }
  return text;
}

/** Whether a lower-cased search text occurs in any column of the row, hidden ones too. */
export function matchesSearch(row: ActivityRow, query: string): boolean {
  return searchTextOf(row).includes(query);
}

// ---- Column filters

/** How an empty value is listed and matched in a column filter. */
export const NONE_TEXT = "(none)";

export type FilterColumnId = "appLabel" | "action" | "egress" | "folder" | "packagedAppName" | "destination";

export function filterValueOf(row: ActivityRow, id: FilterColumnId): string {
  return row[id] ?? NONE_TEXT;
}

// As the table sorts a text column: by the lower-cased texts, then (for a stable order) as written.
function compareAsTable(a: string, b: string): number {
  const lowerA = a.toLowerCase();
  const lowerB = b.toLowerCase();
  if (lowerA !== lowerB) return lowerA < lowerB ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The distinct values of a column over the rows, empty ones as "(none)", in the table's text order. */
export function filterOptions(rows: readonly ActivityRow[], id: FilterColumnId): string[] {
  const seen = new Set<string>();
  for (const row of rows) seen.add(row[id] ?? NONE_TEXT);
  return [...seen].sort(compareAsTable);
}

/** Whether the rows hold more than one app label, without walking all of them when they do. */
export function hasManyApps(rows: readonly ActivityRow[]): boolean {
  if (rows.length === 0) return false;
  const first = rows[0].appLabel;
  return rows.some((row) => row.appLabel !== first);
}

export function hasStoreApps(rows: readonly ActivityRow[]): boolean {
  return rows.some((row) => row.packagedAppName !== null);
}

// ---- Cells

/** The "Times" cell: empty for a single connection. */
export function timesText(count: number): string {
  return count > 1 ? `${count}×` : "";
}

const MISSING_CELL = "-";

const COLUMN_AT = Object.fromEntries(COLUMNS.map((info, at) => [info.id, at])) as Record<ColumnId, number>;

/**
 * For each column, the index of the first row whose cell there is the widest, in the column's
 * own terms (characters, or the figure itself), so the columns can be sized to fit; none when
 * there are no rows.
 */
export function widestRows(rows: readonly ActivityRow[]): Map<ColumnId, number> {
  const widest = new Map<ColumnId, number>();
  if (rows.length === 0) return widest;
  const best = new Float64Array(COLUMNS.length).fill(-1);
  const at = new Int32Array(COLUMNS.length);
  const take = (column: number, size: number, index: number) => {
    if (size > best[column]) {
      best[column] = size;
      at[column] = index;
    }
  };
  // One pass that reads each row once: the lists run to hundreds of thousands of rows, and
  // reading them again per column costs more than the comparisons.
  for (let i = 0; i < rows.length; i++) {
    const row = rows[i];
    take(COLUMN_AT.appLabel, (row.appLabel ?? MISSING_CELL).length, i);
    take(COLUMN_AT.action, (row.action ?? MISSING_CELL).length, i);
    take(COLUMN_AT.egress, (row.egress ?? MISSING_CELL).length, i);
    take(COLUMN_AT.processDescription, (row.processDescription ?? MISSING_CELL).length, i);
    take(COLUMN_AT.folder, (row.folder ?? MISSING_CELL).length, i);
    take(COLUMN_AT.packagedAppName, (row.packagedAppName ?? MISSING_CELL).length, i);
    take(COLUMN_AT.destination, (row.destination ?? MISSING_CELL).length, i);
    take(COLUMN_AT.destinationPort, row.destinationPort ?? 0, i);
    take(COLUMN_AT.localPort, row.localPort ?? 0, i);
    take(COLUMN_AT.protocol, (row.protocol ?? MISSING_CELL).length, i);
    take(COLUMN_AT.ruleLabel, (row.ruleLabel ?? MISSING_CELL).length, i);
    take(COLUMN_AT.count, row.count > 1 ? row.count : 0, i);
    take(COLUMN_AT.seen, (row.warning ?? row.seen).length, i);
  }
  for (const info of COLUMNS) widest.set(info.id, at[COLUMN_AT[info.id]]);
  return widest;
}

// ---- Rule actions

export type RuleActionKind = "app" | "appWithIp" | "service" | "serviceWithIp" | "ipGroup" | "ipAnyApp";

export type RuleAction =
  | { kind: "app" | "appWithIp" | "service" | "serviceWithIp"; label: string; seed: AddAppSeed }
  | { kind: "ipGroup" | "ipAnyApp"; label: string; editor: RuleEditorArgs };

export interface RuleContext {
  /** The "rules" channel's groups; empty before its first push. */
  groups: readonly GroupCard[];
  /** The group whose page the table is on, if any. */
  scopeGroup: { id: number; name: string } | null;
}

function subjectName(row: ActivityRow): string {
  if (row.subject === "service") return row.serviceDisplayName ?? row.service ?? row.app;
  return row.app;
}

/** The group a "traffic to" rule of this row belongs in, besides the catch-all group. */
export function specificGroup(row: ActivityRow, context: RuleContext): { id: number; name: string } | null {
  if (row.owningGroupId !== null) {
    const owner = context.groups.find((group) => group.id === row.owningGroupId);
    return { id: row.owningGroupId, name: owner?.name ?? row.serviceDisplayName ?? row.service ?? row.app };
  }
  const scope = context.scopeGroup;
  if (!scope) return null;
  const isCatchall = context.groups.some((group) => group.id === scope.id && group.isCatchallGroup);
  return isCatchall ? null : scope;
}

function appSeed(row: ActivityRow): AddAppSeed {
  if (row.subject === "service") return { matchType: "service", serviceName: row.service ?? undefined };
  if (row.packagedApp) return { matchType: "packagedApp", packagedApp: row.packagedApp };
  return { path: row.processPath };
}

/** The "Create a rule for…" entries of a row, in menu order. */
export function ruleActions(row: ActivityRow, context: RuleContext): RuleAction[] {
  const actions: RuleAction[] = [];
  const destination = row.destination || null;
  if (row.owningGroupId === null && row.subject !== "unclaimable") {
    const name = subjectName(row);
    const service = row.subject === "service";
    const seed = appSeed(row);
    actions.push({ kind: service ? "service" : "app", label: `All ${name} traffic`, seed });
    if (destination) {
      actions.push({
        kind: service ? "serviceWithIp" : "appWithIp",
        label: `${name} traffic to ${destination}`,
        seed: { ...seed, ruleAddresses: destination },
      });
    }
  }
  if (destination) {
    const group = specificGroup(row, context);
    if (group) {
      actions.push({
        kind: "ipGroup",
        label: `${group.name} traffic to ${destination}`,
        editor: { groupId: group.id, appName: group.name, mode: "add", initialAddresses: destination },
      });
    }
    // Without a catch-all group there is nowhere to put a rule for every app.
    const catchall = context.groups.find((candidate) => candidate.isCatchallGroup);
    if (catchall) {
      actions.push({
        kind: "ipAnyApp",
        label: `Any app's traffic to ${destination}`,
        editor: { groupId: catchall.id, appName: catchall.name, mode: "add", initialAddresses: destination },
      });
    }
  }
  return actions;
}
