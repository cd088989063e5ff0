import { CircleAlertIcon } from "lucide-react";
import * as React from "react";

import { errorText } from "@/bridge/bridge";
import { acceptTerms, getTerms, quit } from "@/bridge/messages";
import type { TermsView } from "@/bridge/types";
import { Alert, AlertDescription, AlertTitle } from "@/components/ui/alert";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import { Checkbox } from "@/components/ui/checkbox";
import { Label } from "@/components/ui/label";
import { ProductMark } from "@/views/onboarding/product-mark";
import { TermsBody } from "@/views/onboarding/terms-body";

const AGREE_ID = "terms-agree";

/** The "terms" mode: the agreement, a box to tick, and quit or agree. */
export function TermsScreen() {
  const [terms, setTerms] = React.useState<TermsView | null>(null);
  const [failure, setFailure] = React.useState<string | null>(null);
  const [attempt, setAttempt] = React.useState(0);
  const [ticked, setTicked] = React.useState(false);

  React.useEffect(() => {
    let current = true;
    getTerms().then(
      (view) => current && setTerms(view),
      (error: unknown) => current && setFailure(errorText(error)),
    );
    return () => {
      current = false;
    };
  }, [attempt]);

  const retry = () => {
    setFailure(null);
    setAttempt((n) => n + 1);
  };

  // Agreeing needs the terms on screen: a box ticked over a failed load agrees to nothing read.
  const canAgree = ticked && terms !== null;

  return (
    <div className="flex h-svh flex-col bg-background">
      <header className="flex items-center gap-3 border-b px-6 py-4">
        <ProductMark />
        <div className="min-w-0">
          <h1 className="truncate text-base font-semibold tracking-tight">
            {terms?.title ?? "Pivane End User License Agreement"}
          </h1>
          {terms ? (
            <p className="text-xs text-muted-foreground">{`Version ${terms.version} · Effective ${terms.effectiveDate}`}</p>
          ) : null}
        </div>
      </header>

      <main className="flex min-h-0 flex-1 justify-center px-4 py-5 sm:px-6">
        <div className="flex min-h-0 w-full max-w-[42rem] flex-col gap-3">
          <Card className="min-h-0 flex-1 overflow-y-auto p-5">
            {failure !== null ? (
              <Alert variant="destructive" className="border-destructive/30">
                <CircleAlertIcon />
                <AlertTitle>The agreement couldn't be loaded</AlertTitle>
                <AlertDescription>
                  <p>{failure}</p>
                  <Button variant="outline" size="sm" className="mt-2 text-foreground" onClick={retry}>
                    Try again
                  </Button>
                </AlertDescription>
              </Alert>
            ) : (
              <TermsBody terms={terms} />
            )}
          </Card>
          <div className="flex items-start gap-3 rounded-lg border bg-card p-3.5">
            <Checkbox id={AGREE_ID} checked={ticked} onCheckedChange={(state) => setTicked(state === true)} />
            <Label htmlFor={AGREE_ID} className="leading-snug font-normal">
              I have read and agree to the End User License Agreement.
            </Label>
          </div>
        </div>
      </main>

      <footer className="flex flex-wrap justify-end gap-2 border-t px-6 py-4">
        <Button variant="outline" onClick={() => quit()}>
          Decline &amp; Quit
        </Button>
        <Button disabled={!canAgree} onClick={() => acceptTerms()}>
          Agree &amp; Continue
        </Button>
      </footer>
    </div>
  );
}
