import type { GroupCard } from "@/bridge/types";

export function ruleCount(group: GroupCard): number {
  return group.sections.reduce((sum, section) => sum + section.rows.length, 0);
}

export function connectionCount(group: GroupCard): number {
  return group.sections.reduce(
    (sum, section) => sum + section.rows.reduce((rows, row) => rows + row.recordCount, 0),
    0,
  );
}

export function connectionsText(count: number): string {
  return `${count.toLocaleString()} ${count === 1 ? "connection" : "connections"}`;
}

export function rulesText(count: number): string {
  return `${count} ${count === 1 ? "rule" : "rules"}`;
}

/** The catch-all group goes last; the others keep the app's order. */
export function shellOrder(groups: GroupCard[]): GroupCard[] {
  return [...groups.filter((g) => !g.isCatchallGroup), ...groups.filter((g) => g.isCatchallGroup)];
}

export const START_WITH_WINDOWS_TEXT =
  "Your rules apply from the moment Windows starts, and Pivane waits in the tray when you sign in. For the first few seconds of startup, before Pivane is running, traffic follows Windows' normal routing.";
