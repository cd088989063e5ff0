// The app behind the web view, for this folder's tests: the page's real bridge posts to it and
// it answers when a test says so. Call `testHost()` before the page sends anything; each call
// forgets what earlier tests sent.
import { act } from "@testing-library/react";

export interface SentRequest {
  id: number;
  type: string;
  payload: Record<string, unknown>;
}

export interface TestHost {
  /** Requests of one type, oldest first, answered or not. */
  requests: (type: string) => SentRequest[];
  /** The newest request of a type. */
  last: (type: string) => SentRequest;
  reply: (request: SentRequest, result: unknown) => Promise<void>;
  fail: (request: SentRequest, error?: string | null) => Promise<void>;
}

let sent: SentRequest[] = [];
let deliver: (data: unknown) => void = () => {};
let installed = false;

// The bridge takes these once, on its first message, so they stay for the whole file.
function install() {
  if (installed) return;
  installed = true;
  window.chrome = {
    webview: {
      postMessage: (text: string) => {
        const message = JSON.parse(text);
        if (typeof message.id === "number") sent.push(message);
      },
    },
  };
  window.pivane = { onMessage: (handler) => (deliver = handler) };
}

const answer = (request: SentRequest, message: object) => act(async () => deliver({ id: request.id, ...message }));

export function testHost(): TestHost {
  install();
  sent = [];
  const requests = (type: string) => sent.filter((m) => m.type === type);
  return {
    requests,
    last: (type) => {
      const all = requests(type);
      if (all.length === 0) throw new Error(`no "${type}" request was sent`);
      return all[all.length - 1];
    },
    reply: (request, result) => answer(request, { ok: true, result }),
    fail: (request, error = null) => answer(request, { ok: false, error }),
  };
}
