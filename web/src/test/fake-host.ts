import { act } from "@testing-library/react";
import { vi } from "vitest";

export interface FakeHost {
  /** Every message the page posted, parsed. */
  posted: { id?: number; type: string; payload: Record<string, unknown> }[];
  push: (channel: string, payload: unknown) => void;
  reply: (id: number, result: unknown) => void;
  fail: (id: number, error?: string) => void;
  /** The requests of one type, oldest first. */
  requests: (type: string) => { id: number; payload: Record<string, unknown> }[];
}

/**
 * Stands in for the app behind the web view: a fresh bridge module (import the page's modules
 * after calling this), the page's posts recorded, pushes and replies delivered inside act().
 */
export function fakeHost(): FakeHost {
  vi.resetModules();
  let handler: (data: unknown) => void = () => {};
  const host: FakeHost = {
    posted: [],
    push: (channel, payload) => act(() => handler({ channel, payload })),
    reply: (id, result) => act(() => handler({ id, ok: true, result })),
    fail: (id, error) => act(() => handler({ id, ok: false, error })),
    requests: (type) =>
      host.posted.filter((m) => m.type === type && m.id !== undefined) as { id: number; payload: Record<string, unknown> }[],
  };
  window.chrome = { webview: { postMessage: (text: string) => host.posted.push(JSON.parse(text)) } };
  window.pivane = { onMessage: (h) => (handler = h) };
  return host;
}
