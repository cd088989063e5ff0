import * as React from "react";

import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { FeedbackFormPanel } from "@/views/feedback/feedback-form-panel";
import { FEEDBACK_DESCRIPTION, FEEDBACK_TITLE } from "@/views/feedback/feedback-texts";

/** The feedback form as a dialog, for screens without a feedback page. */
export function FeedbackDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  // Each opening gets a fresh panel (and a fresh form), even if the last one is still animating out.
  const [opening, setOpening] = React.useState(0);
  const [wasOpen, setWasOpen] = React.useState(open);
  if (open !== wasOpen) {
    setWasOpen(open);
    if (open) setOpening((n) => n + 1);
  }
  const close = () => onOpenChange(false);

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-h-[90vh] overflow-y-auto sm:max-w-[36rem]">
        <DialogHeader>
          <DialogTitle>{FEEDBACK_TITLE}</DialogTitle>
          <DialogDescription>{FEEDBACK_DESCRIPTION}</DialogDescription>
        </DialogHeader>
        <FeedbackFormPanel
          key={opening}
          footer={
            <Button type="button" variant="outline" onClick={close}>
              Close
            </Button>
          }
          doneLabel="Close"
          onDone={close}
        />
      </DialogContent>
    </Dialog>
  );
}
