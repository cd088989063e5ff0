// For tests: stands in for the app behind the web view, so the real bridge carries everything.
import { act } from "@testing-library/react";

import { subscribeChannel } from "@/bridge/bridge";
import type { ChannelName, ChannelPayloads, SettingsView, UpdateStatus } from "@/bridge/types";

export interface SentMessage {
  id?: number;
  type: string;
  payload: Record<string, unknown>;
}

export interface FakeHost {
  sent: SentMessage[];
  /** Requests of that type, oldest first. */
  requests(type: string): SentMessage[];
  /** The newest request of that type; fails when there is none. */
  request(type: string): SentMessage;
  reply(request: SentMessage, result: unknown): Promise<void>;
  fail(request: SentMessage, error: string): Promise<void>;
  push<K extends ChannelName>(channel: K, payload: ChannelPayloads[K] | undefined): void;
}

/** Must run before the bridge is first used in a test file: the bridge wires itself up once. */
export function installFakeHost(): FakeHost {
  const sent: SentMessage[] = [];
  let deliver: (data: unknown) => void = () => {};
  window.pivane = { onMessage: (handler) => (deliver = handler) };
  window.chrome = { webview: { postMessage: (text) => sent.push(JSON.parse(text) as SentMessage) } };
  subscribeChannel("update", () => {})();

  const requests = (type: string) => sent.filter((m) => m.type === type && m.id !== undefined);
  return {
    sent,
    requests,
    request(type) {
      const all = requests(type);
      if (all.length === 0) throw new Error(`no "${type}" request was sent`);
      return all[all.length - 1];
    },
    async reply(request, result) {
      await act(async () => deliver({ id: request.id, ok: true, result }));
    },
    async fail(request, error) {
      await act(async () => deliver({ id: request.id, ok: false, error }));
    },
    // A push without a payload puts the channel back to "nothing pushed yet".
    push(channel, payload) {
      act(() => deliver({ channel, payload }));
    },
  };
}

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
