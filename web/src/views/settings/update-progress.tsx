import type { UpdateStatus } from "@/bridge/types";
import { Progress } from "@/components/ui/progress";

/** The download's bar and its text, drawn only while downloading. */
export function UpdateProgress({ update }: { update: UpdateStatus }) {
  const { phase, percent, progress } = update.download;
  if (phase !== "downloading") return null;
  return (
    <div className="flex flex-col gap-1.5">
      <Progress value={percent ?? 0} />
      {progress ? <p className="text-xs text-muted-foreground">{progress}</p> : null}
    </div>
  );
}

/** The release notes: the summary, then the changes as a list. */
export function UpdateNotes({
  update,
  strongSummary = false,
  className,
}: {
  update: UpdateStatus;
  strongSummary?: boolean;
  className?: string;
}) {
  return (
    <div className={className}>
      {update.summary ? <p className={strongSummary ? "font-medium" : undefined}>{update.summary}</p> : null}
      {update.changes.length > 0 ? (
        <ul className="mt-1.5 ml-4 flex list-disc flex-col gap-1">
          {update.changes.map((change, i) => (
            <li key={i}>{change}</li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
