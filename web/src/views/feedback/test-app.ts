// For tests: a stand-in for the desktop app behind the real bridge. It records what the page
// posts and answers each request type the way a test tells it to.
type Reply = { ok: true; result: unknown } | { ok: false; error?: string };
/** Returns the reply, a promise of it, or nothing for a request the app never answers. */
type Responder = (payload: Record<string, unknown>) => Reply | Promise<Reply> | undefined;

export interface Posted {
  id?: number;
  type: string;
  payload: Record<string, unknown>;
}

const responders = new Map<string, Responder>();
const posted: Posted[] = [];
let deliver: ((data: unknown) => void) | null = null;

/** Call at the top of a test file, before the bridge is first used. */
export function installTestApp() {
  // jsdom has no ResizeObserver; the kit's check boxes measure themselves with one inside a form.
  if (typeof ResizeObserver === "undefined") {
    (window as unknown as { ResizeObserver: unknown }).ResizeObserver = class {
      observe() {}
      unobserve() {}
      disconnect() {}
    };
  }
  window.pivane = { onMessage: (handler) => void (deliver = handler) };
  window.chrome = {
    webview: {
      postMessage: (text) => {
        const message = JSON.parse(text) as Posted;
        posted.push(message);
        const responder = responders.get(message.type);
        if (message.id === undefined || !responder) return;
        void Promise.resolve(responder(message.payload)).then((reply) => {
          if (reply) deliver?.({ id: message.id, ...reply });
        });
      },
    },
  };
}

export function resetTestApp() {
  responders.clear();
  posted.length = 0;
}

export function answer(type: string, responder: Responder) {
  responders.set(type, responder);
}

export const ok = (result: unknown): Reply => ({ ok: true, result });
export const fail = (error: string): Reply => ({ ok: false, error });

/** The payloads of every message of one type posted so far. */
export function sent(type: string) {
  return posted.filter((m) => m.type === type).map((m) => m.payload);
}

/** A reply the test gives later. */
export function later() {
  let settle!: (reply: Reply) => void;
  const reply = new Promise<Reply>((resolve) => (settle = resolve));
  return { reply, settle };
}

/** Pushes a channel's value as the app would. */
export function push(channel: string, payload: unknown) {
  deliver?.({ channel, payload });
}
