import { InfoIcon } from "lucide-react";
import * as React from "react";

import type { RunningAppRow } from "@/bridge/types";
import { PathText } from "@/components/path-text";
import { type Cover, folderOffered, lastSegment } from "@/views/add-app/choice";
import { RadioCard, RadioGroup } from "@/views/add-app/way-radio";

function appCard(row: RunningAppRow | null): { title: string; detail: string; mono: boolean } {
  if (!row) return { title: "Just this app", detail: "Only the app you pick", mono: false };
  if (row.target === "service") return { title: "This service", detail: row.value, mono: false };
  if (row.target === "packagedApp") return { title: "This app", detail: "With its helper apps", mono: false };
  return { title: "Just this app", detail: lastSegment(row.value), mono: true };
}

function folderUnavailableText(row: RunningAppRow | null): string {
  if (!row) return "Every app in its folder";
  if (row.target === "service") return "Not for a Windows service";
  if (row.target === "packagedApp") return "Not for a Microsoft Store app";
  return row.folder?.refusal ?? "Not available";
}

export function CoverChooser({
  row,
  cover,
  onCoverChange,
}: {
  /** The chosen running row, or none. */
  row: RunningAppRow | null;
  cover: Cover;
  onCoverChange: (cover: Cover) => void;
}) {
  const labelId = React.useId();
  const offered = row !== null && folderOffered(row);
  const explanation = offered ? (cover === "folder" ? row.folder!.whenFolder : row.folder!.whenApp) : null;
  const app = appCard(row);
  return (
    <div data-slot="cover-chooser" className="flex flex-col gap-2">
      <div className="flex min-w-0 items-start gap-2 text-sm">
        <span id={labelId} className="font-medium">
          Cover
        </span>
        {offered && (
          <span className="flex min-w-0 items-start gap-1.5 text-xs text-muted-foreground">
            <InfoIcon aria-hidden className="mt-px size-3.5 shrink-0" />
            {explanation && <span>{explanation}</span>}
          </span>
        )}
      </div>
      <RadioGroup
        aria-labelledby={labelId}
        value={row ? cover : ""}
        onValueChange={(value) => onCoverChange(value as Cover)}
        className="grid grid-cols-2 gap-2"
      >
        <RadioCard
          value="app"
          disabled={!row}
          title={app.title}
          detail={app.detail}
          detailClassName={app.mono ? "truncate font-mono" : undefined}
        />
        <RadioCard
          value="folder"
          disabled={!offered}
          title={
            <>
              Its folder
              {row?.folder?.preselected && (
                <>
                  {" "}
                  <span className="font-normal text-muted-foreground">(suggested)</span>
                </>
              )}
            </>
          }
          detail={offered ? <PathText text={row.folder!.path} className="font-mono" /> : folderUnavailableText(row)}
        />
      </RadioGroup>
    </div>
  );
}
