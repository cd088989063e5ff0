import type { ActivityRow, GroupCard, GroupSection } from "@/bridge/types";

/** The chooser's entry for following the system's routing; the app never sees it. */
export const SYSTEM_ROUTED = "__system_routed__";

/** Every rule id of the group, hidden sections included, to the label the filter badge shows. */
export function ruleLabels(group: GroupCard): Map<number, string> {
  const labels = new Map<number, string>();
  for (const section of group.sections) {
    for (const row of section.rows) labels.set(row.id, row.title || section.title);
  }
  return labels;
}

/** The app's own sections first, then the catch-all, then the system section unless hidden. */
export function visibleSections(sections: GroupSection[], hideSystemRules: boolean) {
  return {
    regular: [
      ...sections.filter((s) => !s.isSystem && !s.isCatchall),
      ...sections.filter((s) => !s.isSystem && s.isCatchall),
    ],
    system: hideSystemRules ? [] : sections.filter((s) => s.isSystem),
  };
}

/** The group's connections, or only the selected rule's. */
export function activityRowsFor(rows: ActivityRow[], labels: Map<number, string>, selected: number | null) {
  return rows.filter((row) => (selected === null ? labels.has(row.ruleId) : row.ruleId === selected));
}

const DOTS = new Map([
  ["live", "bg-emerald-500"],
  ["offline", "bg-amber-500"],
  ["blocked", "bg-destructive"],
  ["system", "bg-primary"],
]);

export function statusDotClass(status: string): string {
  return DOTS.get(status) ?? "bg-muted-foreground/50";
}

const MARKERS = new Map([
  ["internet", "bg-sky-500"],
  ["cgnat", "bg-amber-500"],
  ["local", "bg-emerald-500"],
  ["system", "bg-zinc-500"],
]);

export function sectionMarkerClass(kind: string): string {
  return MARKERS.get(kind) ?? "bg-primary";
}
