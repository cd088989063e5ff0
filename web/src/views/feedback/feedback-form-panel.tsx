import { CircleCheckIcon } from "lucide-react";
import * as React from "react";

import { errorText } from "@/bridge/bridge";
import { getFeedbackForm, sendFeedback } from "@/bridge/messages";
import type { AttachmentPart, FeedbackForm } from "@/bridge/types";
import { Button } from "@/components/ui/button";
import { FieldError } from "@/components/ui/field";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { Separator } from "@/components/ui/separator";
import { Textarea } from "@/components/ui/textarea";
import { DiagnosticsList } from "@/views/feedback/diagnostics-list";
import { useFeedback } from "@/views/feedback/feedback-context";

export const MESSAGE_LIMIT = 4000;

type Loaded = { form: FeedbackForm | null; parts: AttachmentPart[] } | null;

/** The feedback form: topic, message, reply address, what is always sent and the diagnostics. */
export function FeedbackFormPanel({
  footer,
  onDone,
  doneLabel,
}: {
  footer?: React.ReactNode;
  onDone: () => void;
  doneLabel: string;
}) {
  const { draft, updateDraft, clearDraft } = useFeedback();
  const [loaded, setLoaded] = React.useState<Loaded>(null);
  const [sending, setSending] = React.useState(false);
  const [error, setError] = React.useState<string | null>(null);
  // Set once sent: the trimmed reply address, possibly empty.
  const [repliedTo, setRepliedTo] = React.useState<string | null>(null);
  const busy = React.useRef(false);
  const id = React.useId();

  React.useEffect(() => {
    let current = true;
    getFeedbackForm().then(
      (form) => {
        if (current) setLoaded({ form, parts: form.diagnostics.parts });
      },
      () => {
        if (current) setLoaded({ form: null, parts: [] });
      },
    );
    return () => {
      current = false;
    };
  }, []);

  const form = loaded?.form ?? null;
  const blank = draft.message.trim() === "";

  const send = async () => {
    if (busy.current || blank) return;
    busy.current = true;
    setError(null);
    setSending(true);
    const includeParts = (loaded?.parts ?? []).map((p) => p.kind).filter((kind) => !draft.excluded.includes(kind));
    try {
      // The token names the form build whose parts were shown, so the app sends exactly those.
      await sendFeedback({
        topic: draft.topic,
        message: draft.message,
        email: draft.email,
        includeParts,
        token: form?.token ?? null,
      });
      setRepliedTo(draft.email.trim());
      clearDraft();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      busy.current = false;
      setSending(false);
    }
  };

  if (repliedTo !== null) {
    return (
      <div className="flex flex-col items-center gap-3 py-6 text-center">
        <CircleCheckIcon className="size-12 text-primary" />
        <h2 className="text-lg font-semibold">Thank you</h2>
        <p className="max-w-sm text-sm text-muted-foreground">
          {"I really appreciate it. It helps me make Pivane better."}
          {repliedTo !== "" ? ` I'll reply to ${repliedTo}.` : null}
        </p>
        <Button type="button" onClick={onDone}>
          {doneLabel}
        </Button>
      </div>
    );
  }

  return (
    <form
      noValidate
      className="flex flex-col gap-5"
      onSubmit={(event) => {
        event.preventDefault();
        void send();
      }}
    >
      <div className="flex flex-col gap-2">
        <Label htmlFor={`${id}-topic`}>
          What's it about? <span className="font-normal text-muted-foreground">(optional)</span>
        </Label>
        <Select value={draft.topic ?? ""} onValueChange={(topic) => updateDraft({ topic })} disabled={sending}>
          <SelectTrigger id={`${id}-topic`} className="w-64">
            <SelectValue placeholder="Choose one" />
          </SelectTrigger>
          <SelectContent>
            {(form?.topics ?? []).map((topic) => (
              <SelectItem key={topic.value} value={topic.value}>
                {topic.label}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
      </div>

      <div className="flex flex-col gap-2">
        <Label htmlFor={`${id}-message`}>Message</Label>
        <Textarea
          id={`${id}-message`}
          autoFocus
          value={draft.message}
          onChange={(event) => updateDraft({ message: event.target.value })}
          placeholder="What happened, or what would make Pivane better?"
          maxLength={MESSAGE_LIMIT}
          disabled={sending}
          className="max-h-80 min-h-32"
        />
      </div>

      <div className="flex flex-col gap-2">
        <Label htmlFor={`${id}-email`}>
          Your email, if you'd like a reply <span className="font-normal text-muted-foreground">(optional)</span>
        </Label>
        <Input
          id={`${id}-email`}
          type="email"
          autoComplete="email"
          placeholder="you@example.com"
          value={draft.email}
          onChange={(event) => updateDraft({ email: event.target.value })}
          onKeyDown={(event) => {
            if (event.key === "Enter") {
              event.preventDefault();
              void send();
            }
          }}
          disabled={sending}
          className="max-w-sm"
        />
      </div>

      <div className="flex flex-col gap-2 rounded-md bg-muted p-3">
        <p className="text-sm font-medium">Sent with your message</p>
        {form && form.details.length > 0 ? (
          <ul className="ml-4 flex list-disc flex-col gap-0.5 text-xs text-muted-foreground">
            {form.details.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        ) : null}
      </div>

      <Separator />

      <DiagnosticsList
        parts={loaded ? loaded.parts : null}
        excluded={draft.excluded}
        onExcludedChange={(excluded) => updateDraft({ excluded })}
        disabled={sending}
      />

      <FieldError className="text-sm">{error}</FieldError>

      <div className="flex items-center justify-end gap-2">
        {footer}
        <Button type="submit" disabled={sending || blank}>
          {sending ? "Sending…" : "Send"}
        </Button>
      </div>
    </form>
  );
}
