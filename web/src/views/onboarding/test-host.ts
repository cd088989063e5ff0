// The app's side of the bridge for this folder's tests: it records what the page posts and
// answers through the same `onMessage` handler the desktop app feeds. Import it before the
// page touches the bridge, which takes `window.pivane` once per module load.
import { act } from "@testing-library/react";

export interface Posted {
  id?: number;
  type: string;
  payload: Record<string, unknown>;
}

const posted: Posted[] = [];
let deliver: ((data: unknown) => void) | null = null;

window.pivane = {
  onMessage: (handler) => {
    deliver = handler;
  },
};
window.chrome = { webview: { postMessage: (text) => posted.push(JSON.parse(text) as Posted) } };

function send(data: unknown) {
  if (!deliver) throw new Error("the page has not set up its bridge yet");
  return act(async () => deliver!(data));
}

function lastRequest(type: string): Posted & { id: number } {
  const found = host.requests(type).at(-1);
  if (!found) throw new Error(`no "${type}" request was sent`);
  return found;
}

export const host = {
  clear() {
    posted.length = 0;
  },
  commands(type: string): Posted[] {
    return posted.filter((m) => m.id === undefined && m.type === type);
  },
  requests(type: string): (Posted & { id: number })[] {
    return posted.filter((m): m is Posted & { id: number } => m.id !== undefined && m.type === type);
  },
  /** Answers the latest request of that type. */
  reply(type: string, result: unknown) {
    return send({ id: lastRequest(type).id, ok: true, result });
  },
  /** Fails the latest request of that type; without a text the reply carries none. */
  fail(type: string, error?: string) {
    const { id } = lastRequest(type);
    return send(error === undefined ? { id, ok: false } : { id, ok: false, error });
  },
  push(channel: string, payload: unknown) {
    return send({ channel, payload });
  },
};
