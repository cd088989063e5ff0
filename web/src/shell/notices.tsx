import { CheckIcon, ExternalLinkIcon, TriangleAlertIcon, XIcon } from "lucide-react";
import * as React from "react";

import { answerStartWithWindowsOffer } from "@/bridge/messages";
import type { ContentionAlert } from "@/bridge/types";
import { useChannel } from "@/bridge/use-channel";
import { Alert, AlertDescription, AlertTitle } from "@/components/ui/alert";
import { Button } from "@/components/ui/button";
import { useOpenLink } from "@/shell/links";
import { START_WITH_WINDOWS_TEXT } from "@/shell/summaries";
import { useUi } from "@/shell/ui-provider";
import { useFeedback } from "@/views/feedback/feedback-provider";

export function StatusBanner() {
  const status = useChannel("status");
  const feedback = useFeedback();
  const alert = status?.alert;
  if (!alert) return null;
  return (
    <Alert variant="destructive">
      <TriangleAlertIcon />
      <AlertTitle>{alert.heading}</AlertTitle>
      <AlertDescription>
        <p>{alert.body}</p>
        {alert.checks.length > 0 ? (
          <ul className="flex flex-col gap-0.5">
            {alert.checks.map((check, i) => (
              <li key={i} className="flex items-center gap-1.5">
                {check.ok ? (
                  <CheckIcon className="size-3.5 text-muted-foreground" />
                ) : (
                  <XIcon className="size-3.5 text-destructive" />
                )}
                <span>{check.label}</span>
              </li>
            ))}
          </ul>
        ) : null}
        <Button variant="link" size="xs" className="h-auto px-0" onClick={() => feedback.open("not_working")}>
          Stuck? Send feedback
        </Button>
      </AlertDescription>
    </Alert>
  );
}

export function ContentionNotice({ contention }: { contention: ContentionAlert }) {
  const openLink = useOpenLink();
  return (
    <div
      role="status"
      className="flex gap-3 rounded-lg border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-500/40 dark:bg-amber-500/10 dark:text-amber-200"
    >
      <TriangleAlertIcon className="mt-0.5 size-4 shrink-0" />
      <div className="flex flex-col gap-1">
        <p className="font-medium">{contention.heading}</p>
        <p>{contention.body}</p>
        <Button
          variant="link"
          size="xs"
          className="h-auto self-start px-0 text-amber-900 dark:text-amber-200"
          onClick={() => void openLink("multipleInterfaces")}
        >
          Learn more about multiple interfaces
          <ExternalLinkIcon />
        </Button>
      </div>
    </div>
  );
}

/** Asks once per shell whether to start with Windows, when the app offers it. */
export function StartWithWindowsPrompt() {
  const offer = useChannel("startWithWindowsOffer");
  const { confirm } = useUi();
  const asked = React.useRef(false);
  React.useEffect(() => {
    if (!offer?.show || asked.current) return;
    asked.current = true;
    void confirm({
      title: "Start Pivane when Windows starts?",
      body: `${START_WITH_WINDOWS_TEXT}\n\nYou can change this in Settings at any time.`,
      confirm: "Turn on",
      cancel: "Not now",
    }).then((accept) => answerStartWithWindowsOffer(accept).catch(() => {}));
  }, [offer, confirm]);
  return null;
}
