import * as React from "react";

import { getTerms } from "@/bridge/messages";
import type { TermsView } from "@/bridge/types";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { ScrollArea } from "@/components/ui/scroll-area";
import { TermsBody } from "@/views/onboarding/terms-body";

/** "View" for the end-user terms: loads them on the first press, and again after a failure. */
export function TermsViewer() {
  const [open, setOpen] = React.useState(false);
  const [terms, setTerms] = React.useState<TermsView | null>(null);
  const asking = React.useRef(false);

  const view = () => {
    setOpen(true);
    if (terms || asking.current) return;
    asking.current = true;
    getTerms()
      .then(setTerms, () => {})
      .finally(() => {
        asking.current = false;
      });
  };

  return (
    <>
      <Button variant="outline" size="sm" onClick={view}>
        View
      </Button>
      <Dialog open={open} onOpenChange={setOpen}>
        <DialogContent className="sm:max-w-[42rem]" {...(terms ? {} : { "aria-describedby": undefined })}>
          <DialogHeader>
            <DialogTitle>{terms?.title ?? "Pivane End User License Agreement"}</DialogTitle>
            {terms ? (
              <DialogDescription>{`Version ${terms.version} · Effective ${terms.effectiveDate}`}</DialogDescription>
            ) : null}
          </DialogHeader>
          <ScrollArea className="h-[60vh] rounded-md border">
            <div className="p-4">
              <TermsBody terms={terms} />
            </div>
          </ScrollArea>
        </DialogContent>
      </Dialog>
    </>
  );
}
