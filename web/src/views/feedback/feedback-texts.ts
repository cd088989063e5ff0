export const FEEDBACK_TITLE = "Send feedback";
export const FEEDBACK_DESCRIPTION =
  "Pivane doesn't track how you use it, so this is how I find out what's working and what isn't. Only what's shown here is sent.";
