import { ChevronDownIcon } from "lucide-react";
import * as React from "react";

import type { AttachmentPart } from "@/bridge/types";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { Label } from "@/components/ui/label";
import { cn } from "@/lib/utils";

/** The diagnostic parts of the form, each one the user can inspect and untick. */
export function DiagnosticsList({
  parts,
  excluded,
  onExcludedChange,
  disabled = false,
}: {
  parts: AttachmentPart[] | null;
  excluded: string[];
  onExcludedChange: (excluded: string[]) => void;
  disabled?: boolean;
}) {
  const [openKind, setOpenKind] = React.useState<string | null>(null);
  const ticked = (parts ?? []).filter((part) => !excluded.includes(part.kind));
  const kilobytes = ticked.reduce((sum, part) => sum + part.kilobytes, 0);

  const setTicked = (kind: string, on: boolean) => {
    onExcludedChange(on ? excluded.filter((k) => k !== kind) : [...excluded, kind]);
  };

  return (
    <section className="flex flex-col gap-3">
      <div className="flex flex-col gap-1">
        <h3 className="text-sm font-medium">Diagnostics</h3>
        <p className="text-xs text-muted-foreground">
          These help me see what went wrong. Untick anything you'd rather not send. Your Windows user name and PC name
          are taken out.
        </p>
      </div>
      {parts === null ? (
        <p className="text-sm text-muted-foreground">Gathering diagnostics…</p>
      ) : (
        <>
          {parts.length > 0 ? (
            <ul className="divide-y rounded-md border">
              {parts.map((part) => {
                const id = `feedback-part-${part.kind}`;
                const on = !excluded.includes(part.kind);
                const isOpen = openKind === part.kind;
                return (
                  <li key={part.kind}>
                    <div className="flex items-center gap-3 px-3 py-2">
                      <Checkbox
                        id={id}
                        checked={on}
                        disabled={disabled}
                        onCheckedChange={(checked) => setTicked(part.kind, checked === true)}
                      />
                      <div className="flex min-w-0 flex-1 flex-col gap-0.5">
                        <Label htmlFor={id} className={cn(!on && "text-muted-foreground")}>
                          {part.label}
                        </Label>
                        <span className="text-xs text-muted-foreground">{part.detail}</span>
                      </div>
                      <span className="shrink-0 text-xs text-muted-foreground tabular-nums">{`${part.kilobytes} KB`}</span>
                      <Button
                        type="button"
                        variant="ghost"
                        size="xs"
                        aria-expanded={isOpen}
                        aria-controls={isOpen ? `${id}-text` : undefined}
                        onClick={() => setOpenKind(isOpen ? null : part.kind)}
                      >
                        View
                        <ChevronDownIcon className={cn("transition-transform", isOpen && "rotate-180")} />
                      </Button>
                    </div>
                    {isOpen ? (
                      <pre
                        id={`${id}-text`}
                        className="mx-3 mb-3 max-h-80 overflow-auto rounded-md bg-muted p-3 font-mono text-xs whitespace-pre-wrap [overflow-wrap:anywhere]"
                      >
                        {part.text}
                      </pre>
                    ) : null}
                  </li>
                );
              })}
            </ul>
          ) : null}
          <p className="text-xs text-muted-foreground">
            {ticked.length === 0
              ? "No diagnostics will be sent."
              : `${kilobytes} KB of diagnostics will be sent with your message.`}
          </p>
        </>
      )}
    </section>
  );
}
