import { CircleArrowDownIcon, CircleArrowUpIcon } from "lucide-react";
import * as React from "react";

import { useChannel } from "@/bridge/use-channel";
import { Button } from "@/components/ui/button";
import { UpdateActionButton } from "@/views/settings/update-action-button";
import { UpdateDialog } from "@/views/settings/update-dialog";
import { bannerText, bannerTitle, isRollback } from "@/views/settings/update-labels";

/** Announces an offered version above every view of the main shell. */
export function UpdateBanner() {
  const update = useChannel("update");
  const [open, setOpen] = React.useState(false);
  if (!update?.available) return null;
  const Icon = isRollback(update) ? CircleArrowDownIcon : CircleArrowUpIcon;
  return (
    <div
      role="status"
      className="flex flex-wrap items-center gap-3 rounded-lg border border-primary/30 bg-primary/5 p-3 text-sm dark:border-primary/40 dark:bg-primary/10"
    >
      <Icon className="size-5 shrink-0 text-primary" />
      <div className="flex min-w-0 flex-1 flex-col gap-0.5">
        <p className="font-medium">{bannerTitle(update)}</p>
        <p className="text-muted-foreground">{bannerText(update)}</p>
      </div>
      <div className="flex shrink-0 items-center gap-2">
        <Button variant="ghost" size="sm" onClick={() => setOpen(true)}>
          What's new
        </Button>
        <UpdateActionButton update={update} onReview={() => setOpen(true)} />
      </div>
      <UpdateDialog update={update} open={open} onOpenChange={setOpen} />
    </div>
  );
}
