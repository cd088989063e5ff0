// Stands in for the app behind the web view: the page's real bridge posts to it, and a test
// replies, fails and pushes through the same `onMessage` handler the desktop app feeds.
// Call `fakeHost()` once at the top of a test file. Before each test it forgets what was
// posted and what it was told to answer, and puts the bridge back to a fresh page load, which
// is much cheaper than loading the page's modules again.
import { act } from "@testing-library/react";
import { beforeEach } from "vitest";

import { resetForTests, subscribeChannel } from "@/bridge/bridge";

export interface Posted {
  id?: number;
  type: string;
  payload: Record<string, unknown>;
}

export type SentRequest = Posted & { id: number };

export type Reply = { ok: true; result: unknown } | { ok: false; error?: string };
/** Returns the reply, a promise of it, or nothing for a request the app never answers. */
export type Responder = (payload: Record<string, unknown>) => Reply | Promise<Reply> | undefined;

export interface FakeHost {
  /** Every message the page posted in this test, parsed, oldest first. */
  readonly posted: Posted[];
  /** Requests (messages with an id) of that type, oldest first, answered or not. */
  requests(type: string): SentRequest[];
  /** Commands (messages without an id) of that type, oldest first. */
  commands(type: string): Posted[];
  /** The payloads of every message of that type. */
  sent(type: string): Record<string, unknown>[];
  /** The newest request of that type; fails the test when there is none. */
  last(type: string): SentRequest;
  reply(request: SentRequest, result: unknown): Promise<void>;
  /** Without an error text the reply carries none. */
  fail(request: SentRequest, error?: string | null): Promise<void>;
  /** A push without a payload puts the channel back to "nothing pushed yet". */
  push(channel: string, payload: unknown): void;
  /**
   * Answers every later request of that type by itself. The reply comes outside act(), as
   * the app's would, so the test waits for what it changes (findBy…, waitFor, act).
   */
  answer(type: string, responder: Responder): void;
}

export const ok = (result: unknown): Reply => ({ ok: true, result });
export const failed = (error: string): Reply => ({ ok: false, error });

/** A reply the test gives later, for an `answer` responder to return. */
export function later() {
  let settle!: (reply: Reply) => void;
  const reply = new Promise<Reply>((resolve) => (settle = resolve));
  return { reply, settle };
}

export function fakeHost(): FakeHost {
  const posted: Posted[] = [];
  const responders = new Map<string, Responder>();
  let deliver: (data: unknown) => void = () => {};

  window.pivane = { onMessage: (handler) => void (deliver = handler) };
  window.chrome = {
    webview: {
      postMessage: (text) => {
        const message = JSON.parse(text) as Posted;
        posted.push(message);
        const responder = responders.get(message.type);
        if (message.id === undefined || !responder) return;
        void Promise.resolve(responder(message.payload)).then((reply) => {
          if (reply) deliver({ id: message.id, ...reply });
        });
      },
    },
  };
  // The bridge takes `window.pivane` on its first use; use it now, so a test may push before
  // the page sends anything.
  subscribeChannel("mode", () => {})();

  beforeEach(() => {
    posted.length = 0;
    responders.clear();
    resetForTests();
  });

  const requests = (type: string) => posted.filter((m): m is SentRequest => m.type === type && m.id !== undefined);

  return {
    posted,
    requests,
    commands: (type) => posted.filter((m) => m.type === type && m.id === undefined),
    sent: (type) => posted.filter((m) => m.type === type).map((m) => m.payload),
    last(type) {
      const found = requests(type).at(-1);
      if (!found) throw new Error(`no "${type}" request was sent`);
      return found;
    },
    reply: ({ id }, result) => act(async () => deliver({ id, ok: true, result })),
    fail: ({ id }, error) =>
      act(async () => deliver(error === undefined ? { id, ok: false } : { id, ok: false, error })),
    push: (channel, payload) => act(() => deliver({ channel, payload })),
    answer: (type, responder) => void responders.set(type, responder),
  };
}
