// A stand-in for the app's side of the web view in tests: it records what the page posts
// and hands replies and pushes back through the injected `window.pivane`, so the real bridge
// client carries every message. Install it before the bridge's first use in a test file.
import { act } from "@testing-library/react";

import { subscribeChannel } from "@/bridge/bridge";

export interface Posted {
  id?: number;
  type: string;
  payload: Record<string, unknown>;
}

export interface FakeWebview {
  posted: Posted[];
  /** Requests of that type, oldest first. */
  requests: (type: string) => (Posted & { id: number })[];
  /** Commands (messages without an id) of that type. */
  commands: (type: string) => Posted[];
  reply: (id: number, result: unknown) => Promise<void>;
  fail: (id: number, error: string | null) => Promise<void>;
  push: (channel: string, payload: unknown) => Promise<void>;
}

export function installFakeWebview(): FakeWebview {
  let deliver: ((data: unknown) => void) | null = null;
  const posted: Posted[] = [];
  window.pivane = { onMessage: (handler) => void (deliver = handler) };
  window.chrome = { webview: { postMessage: (text) => void posted.push(JSON.parse(text) as Posted) } };
  // The bridge hooks itself to `window.pivane` on first use; use it now so pushes can come first.
  subscribeChannel("mode", () => {})();

  const send = async (data: unknown) => {
    if (!deliver) throw new Error("the page has not used the bridge yet");
    const to = deliver;
    await act(async () => to(data));
  };

  return {
    posted,
    requests: (type) => posted.filter((m): m is Posted & { id: number } => m.type === type && m.id !== undefined),
    commands: (type) => posted.filter((m) => m.type === type && m.id === undefined),
    reply: (id, result) => send({ id, ok: true, result }),
    fail: (id, error) => send({ id, ok: false, error }),
    push: (channel, payload) => send({ channel, payload }),
  };
}
