// Placeholder until this view is built.
import type { GroupCard } from "@/bridge/types";

export function AppPage({ group }: { group: GroupCard; hideSystemRules: boolean }) {
  return <div>{group.name}</div>;
}
