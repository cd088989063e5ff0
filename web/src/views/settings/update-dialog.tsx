import { CheckIcon } from "lucide-react";
import * as React from "react";

import { errorText } from "@/bridge/bridge";
import { downloadUpdate, installUpdate } from "@/bridge/messages";
import type { UpdateStatus } from "@/bridge/types";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import {
  dialogTitle,
  downloadLabel,
  hasNotes,
  installExplanation,
  installLabel,
  isRollback,
} from "@/views/settings/update-labels";
import { UpdateNotes, UpdateProgress } from "@/views/settings/update-progress";

export function UpdateDialog({
  update,
  open,
  onOpenChange,
}: {
  update: UpdateStatus;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}) {
  const [starting, setStarting] = React.useState(false);
  const [installError, setInstallError] = React.useState<string | null>(null);
  const { phase } = update.download;
  const error = installError ?? update.download.error;

  function install() {
    setInstallError(null);
    setStarting(true);
    // On success the app closes for the installer, so the button stays as it is.
    installUpdate().catch((failure: unknown) => {
      setStarting(false);
      setInstallError(errorText(failure));
    });
  }

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent showCloseButton={false} {...(update.published ? {} : { "aria-describedby": undefined })}>
        <DialogHeader>
          <DialogTitle>{dialogTitle(update)}</DialogTitle>
          {update.published ? <DialogDescription>Published {update.published}</DialogDescription> : null}
        </DialogHeader>
        {hasNotes(update) ? (
          <UpdateNotes update={update} strongSummary className="max-h-[45vh] overflow-y-auto text-sm" />
        ) : null}
        <p className="text-sm text-muted-foreground">{installExplanation(update)}</p>
        <UpdateProgress update={update} />
        {error ? <p className="text-sm text-destructive">{error}</p> : null}
        <DialogFooter>
          <DialogClose asChild>
            <Button variant="outline">Close</Button>
          </DialogClose>
          <Button
            variant="outline"
            disabled={phase === "downloading" || phase === "ready"}
            onClick={() => downloadUpdate().catch(() => {})}
          >
            {phase === "ready" ? <CheckIcon /> : null}
            {downloadLabel(update)}
          </Button>
          <Button
            variant={isRollback(update) ? "destructive" : "default"}
            disabled={phase !== "ready" || starting}
            onClick={install}
          >
            {starting ? "Starting…" : installLabel(update)}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
