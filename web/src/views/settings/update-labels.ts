// The update views' texts, worked out from the app's update record alone.
import type { UpdateStatus } from "@/bridge/types";

export function isRollback(update: UpdateStatus): boolean {
  return update.direction === "rollback";
}

function offered(update: UpdateStatus): string {
  return update.offeredVersion ?? "";
}

export function downloadLabel(update: UpdateStatus): string {
  const { phase, percent } = update.download;
  if (phase === "downloading") return percent === null ? "Downloading…" : `Downloading ${percent}%`;
  if (phase === "ready") return "Downloaded";
  if (phase === "failed") return "Retry download";
  return update.size ? `Download (${update.size})` : "Download";
}

export function installLabel(update: UpdateStatus): string {
  return isRollback(update) ? "Roll back" : "Install now";
}

export function hasNotes(update: UpdateStatus): boolean {
  return Boolean(update.summary) || update.changes.length > 0;
}

/**
 * The card's one-line state; `busy` is a check or a channel switch in flight, `failure` the
 * text of a check request that failed without the app saying why.
 */
export function statusLine(update: UpdateStatus | undefined, busy: boolean, failure: string | null = null): string {
  if (busy) return "Checking for updates…";
  if (failure) return failure;
  if (!update) return "Loading…";
  if (update.error) return update.error;
  if (!update.available) return "Pivane is up to date.";
  const kind = isRollback(update) ? "A rollback" : "An update";
  const published = update.published ? ` (published ${update.published})` : "";
  return `${kind} to ${offered(update)} is available${published}.`;
}

export function bannerTitle(update: UpdateStatus): string {
  return isRollback(update) ? `Roll back to Pivane ${offered(update)}` : `Pivane ${offered(update)} is available`;
}

export function bannerText(update: UpdateStatus): string {
  if (update.download.error) return update.download.error;
  if (update.summary) return update.summary;
  return isRollback(update)
    ? `Pivane ${update.currentVersion} can be replaced with the earlier ${offered(update)}.`
    : "A new version is ready to install.";
}

export function dialogTitle(update: UpdateStatus): string {
  return isRollback(update) ? `Roll back to Pivane ${offered(update)}` : `What's new in Pivane ${offered(update)}`;
}

export function installExplanation(update: UpdateStatus): string {
  const move = isRollback(update)
    ? `Installing rolls Pivane back from ${update.currentVersion} to ${offered(update)}.`
    : `Installing updates Pivane from ${update.currentVersion} to ${offered(update)}.`;
  const effect = update.restartsService
    ? "While Pivane restarts to apply it, your rules stop working for a moment - traffic follows its normal routing until Pivane is back, then they resume automatically."
    : "Only the Pivane window closes and reopens - the service keeps running, so your rules stay in effect throughout.";
  return `${move} ${effect} You'll be asked once to allow the update to make changes.`;
}
