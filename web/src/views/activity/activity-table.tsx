// Placeholder until this view is built.
import type * as React from "react";

import type { ActivityRow } from "@/bridge/types";

export function ActivityTable({ empty }: {
  collapsed: ActivityRow[];
  raw: ActivityRow[];
  empty?: React.ReactNode;
  scopeGroup?: { id: number; name: string } | null;
}) {
  return <div>{empty ?? "No traffic recorded yet."}</div>;
}
