// Placeholder until this view is built.
import * as React from "react";

import type { FeedbackTopic } from "@/bridge/types";

export interface FeedbackDraft {
  topic: FeedbackTopic | null;
  message: string;
  email: string;
  excluded: string[];
}

export interface FeedbackContextValue {
  draft: FeedbackDraft;
  updateDraft: (change: Partial<FeedbackDraft>) => void;
  clearDraft: () => void;
  isNew: boolean;
  open: (topic?: FeedbackTopic) => void;
  registerPage: (opener: (() => void) | null) => void;
}

const FeedbackContext = React.createContext<FeedbackContextValue | null>(null);

export function FeedbackProvider({ children }: { children: React.ReactNode }) {
  const value = React.useMemo<FeedbackContextValue>(
    () => ({
      draft: { topic: null, message: "", email: "", excluded: [] },
      updateDraft: () => {},
      clearDraft: () => {},
      isNew: false,
      open: () => {},
      registerPage: () => {},
    }),
    [],
  );
  return <FeedbackContext.Provider value={value}>{children}</FeedbackContext.Provider>;
}

export function useFeedback() {
  const value = React.useContext(FeedbackContext);
  if (!value) throw new Error("useFeedback must be used within a FeedbackProvider");
  return value;
}
