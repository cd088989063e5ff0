import { PlusIcon } from "lucide-react";

import type { ActivityRow } from "@/bridge/types";
import { useChannel } from "@/bridge/use-channel";
import { PageHeader } from "@/components/page-header";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import { useUi } from "@/shell/ui-provider";
import { ActivityTable } from "@/views/activity/activity-table";

// One list for "nothing yet", so the table's row models are not rebuilt on every render.
const NO_ROWS: ActivityRow[] = [];

export function AllActivityPage() {
  const activity = useChannel("activity");
  const { openAddApp } = useUi();
  return (
    <div className="flex min-w-0 flex-col gap-4">
      <PageHeader title="All activity" description="Every connection Pivane has seen, across all apps." />
      <Card className="min-w-0">
        <ActivityTable
          collapsed={activity?.collapsed ?? NO_ROWS}
          raw={activity?.raw ?? NO_ROWS}
          empty={
            <>
              <p>No traffic recorded yet. Add an app to choose the connection it uses.</p>
              <Button size="sm" onClick={() => openAddApp()}>
                <PlusIcon />
                Add App
              </Button>
            </>
          }
        />
      </Card>
    </div>
  );
}
