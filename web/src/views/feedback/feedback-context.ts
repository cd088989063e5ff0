import * as React from "react";

import type { FeedbackTopic } from "@/bridge/types";

export interface FeedbackDraft {
  topic: FeedbackTopic | null;
  message: string;
  email: string;
  /** Kinds of the diagnostic parts the user unticked. */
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

export const EMPTY_DRAFT: FeedbackDraft = { topic: null, message: "", email: "", excluded: [] };

export const FeedbackContext = React.createContext<FeedbackContextValue | null>(null);

export function useFeedback() {
  const value = React.useContext(FeedbackContext);
  if (!value) throw new Error("useFeedback must be used within a FeedbackProvider");
  return value;
}
