import * as React from "react";

import { errorText } from "@/bridge/bridge";
import { evaluateRule, saveRule } from "@/bridge/messages";
import type { AddressEvaluation, HintText } from "@/bridge/types";
import { useChannel } from "@/bridge/use-channel";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { cn } from "@/lib/utils";
import type { RuleEditorArgs } from "@/shell/dialog-args";
import { useOpening } from "@/views/rule-editor/use-opening";

const EVALUATE_DELAY_MS = 200;

/** The app's verdict together with the exact address text it was given. */
interface Evaluated {
  text: string;
  result: AddressEvaluation;
}

/** Keep the user's interface while it can carry the addresses, else the app's suggestion, else none. */
export function decideInterface(current: string | null, reply: AddressEvaluation): string | null {
  const carries = (luid: string | null) =>
    luid !== null && reply.interfaces.some((entry) => entry.luid === luid && entry.available);
  if (carries(current)) return current;
  if (carries(reply.preselect)) return reply.preselect;
  return null;
}

function Hint({ hint }: { hint: HintText | null | undefined }) {
  if (!hint) return null;
  return <p className={cn("text-xs", hint.error ? "text-destructive" : "text-muted-foreground")}>{hint.text}</p>;
}

export function RuleEditorDialog({
  open,
  args,
  onOpenChange,
}: {
  open: boolean;
  args: RuleEditorArgs | null;
  onOpenChange: (open: boolean) => void;
}) {
  const opening = useOpening(open, args);
  return (
    <Dialog open={open && args !== null} onOpenChange={onOpenChange}>
      <DialogContent className="sm:max-w-lg">
        {args ? <RuleEditorForm key={opening} args={args} close={() => onOpenChange(false)} /> : null}
      </DialogContent>
    </Dialog>
  );
}

function RuleEditorForm({ args, close }: { args: RuleEditorArgs; close: () => void }) {
  const { seed } = args;
  const editing = args.mode === "edit";
  const [addresses, setAddresses] = React.useState(seed?.addresses ?? args.initialAddresses ?? "");
  const [name, setName] = React.useState(seed?.name ?? "");
  const [enabled, setEnabled] = React.useState(seed?.enabled ?? true);
  const [chosen, setChosen] = React.useState<string | null>(seed?.target ?? null);
  const [evaluated, setEvaluated] = React.useState<Evaluated | null>(null);
  const [saving, setSaving] = React.useState(false);
  const [saveError, setSaveError] = React.useState<string | null>(null);

  const timer = React.useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastSent = React.useRef(addresses);
  const latestRequest = React.useRef(0);
  const mounted = React.useRef(false);
  const ids = { addresses: React.useId(), route: React.useId(), name: React.useId(), enabled: React.useId() };

  const evaluate = React.useCallback(
    (text: string) => {
      lastSent.current = text;
      const request = ++latestRequest.current;
      evaluateRule({
        addresses: text,
        groupId: args.groupId,
        editRuleId: args.seed?.ruleId ?? null,
        editTarget: args.seed?.target ?? null,
      }).then(
        (result) => {
          // Replies can overtake each other; only the newest request's answer describes
          // what the dialog will show and save.
          if (!mounted.current || request !== latestRequest.current) return;
          setEvaluated({ text, result });
          setChosen((current) => decideInterface(current, result));
        },
        () => {
          // A failed evaluation leaves the last one and the choice as they were.
        },
      );
    },
    [args],
  );

  React.useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (timer.current !== null) clearTimeout(timer.current);
    };
  }, []);

  React.useEffect(() => {
    evaluate(lastSent.current);
  }, [evaluate]);

  // The interfaces and hints follow the network and the rules: each "rules" value after the
  // one seen at opening asks again for the text sent last.
  const rules = useChannel("rules");
  const rulesSeen = React.useRef(rules);
  React.useEffect(() => {
    if (rules === rulesSeen.current) return;
    const first = rulesSeen.current === undefined;
    rulesSeen.current = rules;
    if (!first) evaluate(lastSent.current);
  }, [rules, evaluate]);

  const typeAddresses = (text: string) => {
    setAddresses(text);
    setSaveError(null);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      evaluate(text);
    }, EVALUATE_DELAY_MS);
  };

  const evaluation = evaluated?.result ?? null;
  // Saving takes the verdict in hand only when it was given for exactly the text in the field.
  const current = evaluated !== null && evaluated.text === addresses;
  const canSave = current && evaluation !== null && evaluation.valid && chosen !== null && !saving;

  const save = async () => {
    if (!canSave || chosen === null) return;
    setSaving(true);
    setSaveError(null);
    try {
      await saveRule({
        groupId: args.groupId,
        editRuleId: seed?.ruleId ?? null,
        addresses,
        name,
        luid: chosen,
        enabled,
      });
      if (mounted.current) close();
    } catch (error) {
      if (mounted.current) setSaveError(errorText(error) || "Could not save");
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  // The app pushes "rules" after a failed save too; the failure stays in view until the
  // addresses change or the user saves again, not just until that push's re-evaluation.
  const ipHint: HintText | null = saveError !== null ? { text: saveError, error: true } : (evaluation?.ipHint ?? null);

  return (
    <>
      <DialogHeader>
        <DialogTitle>{editing ? "Edit Rule" : "Add Rule"}</DialogTitle>
        <DialogDescription>{`For ${args.appName}`}</DialogDescription>
      </DialogHeader>
      <div className="grid min-w-0 gap-4">
        <div className="grid gap-2">
          <Label htmlFor={ids.addresses}>IP addresses</Label>
          <Input
            id={ids.addresses}
            value={addresses}
            placeholder="192.168.1.1, 10.0.0.0/20, 2001:db8::/32"
            autoComplete="off"
            spellCheck={false}
            onChange={(event) => typeAddresses(event.target.value)}
          />
          <Hint hint={ipHint} />
        </div>
        <div className="grid gap-2">
          <span id={ids.route} className="text-sm leading-none font-medium">
            Route via
          </span>
          <ul aria-labelledby={ids.route} className="h-48 overflow-y-auto rounded-md border p-1">
            {(evaluation?.interfaces ?? []).map((entry) => (
              <li key={entry.luid}>
                <button
                  type="button"
                  disabled={!entry.available}
                  aria-pressed={chosen === entry.luid}
                  onClick={() => setChosen(entry.luid)}
                  className={cn(
                    "flex w-full items-center gap-2 rounded-sm px-2 py-1.5 text-left text-sm outline-none hover:bg-muted/60 focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50",
                    chosen === entry.luid && "bg-muted font-medium hover:bg-muted",
                  )}
                >
                  <span className="truncate">{entry.name}</span>{" "}
                  {entry.available ? null : (
                    <span className="shrink-0 text-xs text-muted-foreground">
                      (Does not handle rule's IP addresses)
                    </span>
                  )}
                </button>
              </li>
            ))}
          </ul>
          <Hint hint={evaluation?.interfacesHint} />
        </div>
        <div className="grid gap-2">
          <Label htmlFor={ids.name}>Rule name (optional)</Label>
          <Input
            id={ids.name}
            value={name}
            placeholder="e.g. Work Dev Servers"
            autoComplete="off"
            onChange={(event) => setName(event.target.value)}
          />
        </div>
        <div className="flex items-center gap-2">
          <Checkbox id={ids.enabled} checked={enabled} onCheckedChange={(checked) => setEnabled(checked === true)} />
          <Label htmlFor={ids.enabled}>Enable this rule</Label>
        </div>
      </div>
      <DialogFooter>
        <Button variant="outline" onClick={close}>
          Cancel
        </Button>
        <Button disabled={!canSave} onClick={() => void save()}>
          {editing ? "Save" : "Add Rule"}
        </Button>
      </DialogFooter>
    </>
  );
}
