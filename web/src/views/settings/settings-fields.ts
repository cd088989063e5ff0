// The two number fields of the settings page: what they show and what a save sends.
import type { SettingsView } from "@/bridge/types";

function fieldNumber(text: string): number {
  const value = Number(text);
  return Number.isNaN(value) ? 0 : value;
}

// Whole numbers only: the app reads these as unsigned integers and refuses a fraction.
function clamp(value: number, min: number, max: number): number {
  return Math.min(Math.max(Math.round(value), min), max);
}

export function retentionSecsToSave(minutesText: string, view: SettingsView): number {
  return clamp(fieldNumber(minutesText) * 60, view.retentionMinSecs, view.retentionMaxSecs);
}

export function recordsToSave(recordsText: string, view: SettingsView): number {
  return clamp(fieldNumber(recordsText), view.recordsMin, view.recordsMax);
}

export function secsAsMinutes(secs: number): number {
  return Math.round(secs / 60);
}

export function retentionBoundsText(view: SettingsView): string {
  return `${secsAsMinutes(view.retentionMinSecs)}–${secsAsMinutes(view.retentionMaxSecs)} minutes`;
}

export function recordsBoundsText(view: SettingsView): string {
  return `${view.recordsMin.toLocaleString()}–${view.recordsMax.toLocaleString()} connections`;
}
