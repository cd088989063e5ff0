import * as React from "react";

import { getFeedbackBadge } from "@/bridge/messages";
import type { FeedbackTopic } from "@/bridge/types";
import { FeedbackDialog } from "@/views/feedback/feedback-dialog";
import {
  EMPTY_DRAFT,
  FeedbackContext,
  type FeedbackContextValue,
  type FeedbackDraft,
} from "@/views/feedback/feedback-context";

export type { FeedbackContextValue, FeedbackDraft } from "@/views/feedback/feedback-context";
export { useFeedback } from "@/views/feedback/feedback-context";

/** Holds the feedback draft for the page's lifetime and opens the form as a page or a dialog. */
export function FeedbackProvider({ children }: { children: React.ReactNode }) {
  const [draft, setDraft] = React.useState<FeedbackDraft>(EMPTY_DRAFT);
  const [isNew, setIsNew] = React.useState(false);
  const [dialogOpen, setDialogOpen] = React.useState(false);
  const pageOpener = React.useRef<(() => void) | null>(null);
  // Once the user has opened the form, a badge reply that comes later must not bring "New" back.
  const opened = React.useRef(false);

  React.useEffect(() => {
    let current = true;
    getFeedbackBadge().then(
      (shown) => {
        if (current && !opened.current) setIsNew(shown === true);
      },
      () => {
        if (current) setIsNew(false);
      },
    );
    return () => {
      current = false;
    };
  }, []);

  const updateDraft = React.useCallback((change: Partial<FeedbackDraft>) => {
    setDraft((before) => ({ ...before, ...change }));
  }, []);

  const clearDraft = React.useCallback(() => setDraft(EMPTY_DRAFT), []);

  const open = React.useCallback((topic?: FeedbackTopic) => {
    if (topic !== undefined) setDraft((before) => (before.topic === null ? { ...before, topic } : before));
    opened.current = true;
    setIsNew(false);
    if (pageOpener.current) pageOpener.current();
    else setDialogOpen(true);
  }, []);

  const registerPage = React.useCallback((opener: (() => void) | null) => {
    pageOpener.current = opener;
    if (opener) setDialogOpen(false);
  }, []);

  const value = React.useMemo<FeedbackContextValue>(
    () => ({ draft, updateDraft, clearDraft, isNew, open, registerPage }),
    [draft, updateDraft, clearDraft, isNew, open, registerPage],
  );

  return (
    <FeedbackContext.Provider value={value}>
      {children}
      <FeedbackDialog open={dialogOpen} onOpenChange={setDialogOpen} />
    </FeedbackContext.Provider>
  );
}
