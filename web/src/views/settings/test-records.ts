// Records the app sends the settings views, for tests: one baseline each, changed per case.
import type { SettingsView, UpdateStatus } from "@/bridge/types";

export const SETTINGS: SettingsView = {
  activityRetentionSecs: 600,
  activityMaxRecords: 5000,
  retentionMinSecs: 60,
  retentionMaxSecs: 86400,
  recordsMin: 100,
  recordsMax: 200000,
  closeToTray: true,
  hideSystemRules: false,
  startWithWindows: false,
};

export function updateStatus(change: Partial<UpdateStatus> = {}): UpdateStatus {
  return {
    channel: "stable",
    currentVersion: "1.3.0",
    available: false,
    offeredVersion: null,
    direction: null,
    published: null,
    summary: null,
    changes: [],
    size: null,
    download: { phase: "idle", percent: null, progress: null, error: null },
    restartsService: true,
    installedSummary: "1.3.0 (service 1.3.0, driver 1.3.0)",
    error: null,
    ...change,
  };
}

export function upgradeOffer(change: Partial<UpdateStatus> = {}): UpdateStatus {
  return updateStatus({
    available: true,
    offeredVersion: "1.4.0",
    direction: "upgrade",
    published: "16 September 2026",
    summary: "Faster rule changes.",
    changes: ["Rules apply without a pause.", "The tray menu shows the active groups."],
    size: "5.1 MB",
    ...change,
  });
}

export function rollbackOffer(change: Partial<UpdateStatus> = {}): UpdateStatus {
  return upgradeOffer({
    channel: "beta",
    offeredVersion: "1.2.9",
    direction: "rollback",
    published: "5 March 2025",
    summary: null,
    changes: [],
    ...change,
  });
}
