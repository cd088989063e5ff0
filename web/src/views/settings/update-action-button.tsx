import { downloadUpdate } from "@/bridge/messages";
import type { UpdateStatus } from "@/bridge/types";
import { Button } from "@/components/ui/button";
import { downloadLabel, installLabel } from "@/views/settings/update-labels";

/** Downloads the offer, or once it is downloaded opens the dialog, where the install is confirmed. */
export function UpdateActionButton({ update, onReview }: { update: UpdateStatus; onReview: () => void }) {
  const { phase } = update.download;
  if (phase === "ready") {
    return (
      <Button size="sm" onClick={onReview}>
        {installLabel(update)}
      </Button>
    );
  }
  return (
    <Button
      size="sm"
      disabled={phase === "downloading"}
      // Progress and failures arrive on the "update" channel.
      onClick={() => downloadUpdate().catch(() => {})}
    >
      {downloadLabel(update)}
    </Button>
  );
}
