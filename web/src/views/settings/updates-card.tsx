import * as React from "react";

import { errorText } from "@/bridge/bridge";
import { checkForUpdates, setUpdateChannel } from "@/bridge/messages";
import type { UpdateChannel, UpdateStatus } from "@/bridge/types";
import { useChannel } from "@/bridge/use-channel";
import { Button } from "@/components/ui/button";
import { Card, CardDescription, CardHeader, CardTitle } from "@/components/ui/card";
import { Label } from "@/components/ui/label";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { UpdateActionButton } from "@/views/settings/update-action-button";
import { UpdateDialog } from "@/views/settings/update-dialog";
import { hasNotes, statusLine } from "@/views/settings/update-labels";
import { UpdateNotes, UpdateProgress } from "@/views/settings/update-progress";

const INTRO =
  "Pivane checks for new versions automatically. You choose when to download and install one. An update that changes the service pauses your rules for a moment while it applies - the update window tells you whether it does.";

const CHANNEL_TEXT: Record<UpdateChannel, string> = {
  beta: "You get each new release first, before it reaches stable. Switch back to stable at any time.",
  stable: "Each new release reaches stable once it has been through beta. Choose beta to get releases first.",
};

// A check the app never answered leaves no trace in the record, so its failure is shown in
// the record's place until the app pushes a newer one.
interface CheckFailure {
  message: string;
  record: UpdateStatus | undefined;
}

export function UpdatesCard() {
  const update = useChannel("update");
  const [checking, setChecking] = React.useState(false);
  const [pending, setPending] = React.useState<UpdateChannel | null>(null);
  const [channelError, setChannelError] = React.useState<string | null>(null);
  const [checkFailure, setCheckFailure] = React.useState<CheckFailure | null>(null);
  const [dialogOpen, setDialogOpen] = React.useState(false);
  const channelId = React.useId();
  const latest = React.useRef(update);
  React.useEffect(() => {
    latest.current = update;
  });

  const downloading = update?.download.phase === "downloading";
  const channel: UpdateChannel = pending ?? (update?.channel === "beta" ? "beta" : "stable");
  const switching = pending !== null;
  const failure = checkFailure && checkFailure.record === update ? checkFailure.message : null;

  function chooseChannel(next: string) {
    const wanted: UpdateChannel = next === "beta" ? "beta" : "stable";
    setPending(wanted);
    setChannelError(null);
    setUpdateChannel(wanted)
      .catch((error: unknown) => setChannelError(`Could not change the update channel: ${String(error)}`))
      .finally(() => setPending(null));
  }

  function check() {
    setChecking(true);
    setCheckFailure(null);
    checkForUpdates()
      .catch((error: unknown) => setCheckFailure({ message: errorText(error), record: latest.current }))
      .finally(() => setChecking(false));
  }

  return (
    <Card className="p-5">
      <CardHeader>
        <CardTitle role="heading" aria-level={2}>
          Updates
        </CardTitle>
        <CardDescription>{INTRO}</CardDescription>
      </CardHeader>

      <div className="flex flex-col gap-1.5">
        <Label htmlFor={channelId}>Update channel</Label>
        <Select
          value={channel}
          onValueChange={chooseChannel}
          disabled={!update || checking || switching || downloading}
        >
          <SelectTrigger id={channelId} className="w-48">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            <SelectItem value="stable">Stable</SelectItem>
            <SelectItem value="beta">Beta</SelectItem>
          </SelectContent>
        </Select>
        <p className="text-xs text-muted-foreground">{CHANNEL_TEXT[channel]}</p>
        {channelError ? <p className="text-xs text-destructive">{channelError}</p> : null}
      </div>

      <div className="flex flex-col gap-2 text-sm">
        <p>
          <span className="text-muted-foreground">Installed version</span>{" "}
          <span className="font-medium">{update?.installedSummary ?? "…"}</span>
        </p>
        <p>{statusLine(update, checking || switching, failure)}</p>
      </div>

      {update?.available && hasNotes(update) ? (
        <UpdateNotes update={update} className="rounded-md bg-muted p-3 text-sm text-muted-foreground" />
      ) : null}

      {update ? <UpdateProgress update={update} /> : null}
      {update?.download.error ? <p className="text-sm text-destructive">{update.download.error}</p> : null}

      <div className="flex flex-wrap items-center gap-2">
        <Button variant="outline" size="sm" disabled={checking || switching || downloading} onClick={check}>
          {checking ? "Checking…" : "Check for updates"}
        </Button>
        {update?.available ? (
          <>
            <UpdateActionButton update={update} onReview={() => setDialogOpen(true)} />
            <Button variant="ghost" size="sm" onClick={() => setDialogOpen(true)}>
              Details
            </Button>
            <UpdateDialog update={update} open={dialogOpen} onOpenChange={setDialogOpen} />
          </>
        ) : null}
      </div>
    </Card>
  );
}
