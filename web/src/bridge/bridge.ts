// The page's one link to the app: commands, requests with their replies, and channel pushes.
// Replies come back through `window.pivane.onMessage`; messages go out through
// `window.chrome.webview.postMessage`. Outside the app (a development browser) a substitute
// host registered with `registerMockHost` answers instead; the app's build never carries one.
import type { ChannelName, ChannelPayloads, CommandType, RequestType } from "@/bridge/types";

type MessageHandler = (data: unknown) => void;

export interface InjectedBridge {
  send?: (type: string, payload?: unknown) => void;
  onMessage: (handler: MessageHandler) => void;
}

declare global {
  interface Window {
    pivane?: InjectedBridge;
    chrome?: { webview?: { postMessage: (text: string) => void } };
  }
}

/** A substitute host: takes what the page sends, answers through `deliver`. */
export type MockHostFactory = (deliver: MessageHandler) => MessageHandler;

export type OutgoingMessage = { type: string; payload: object } | { id: number; type: string; payload: object };

/** What a request is rejected with when the app's reply does not come in time. */
export const TIMED_OUT_MESSAGE = "Pivane didn't answer in time. Please try again.";

const DEFAULT_TIMEOUT_MS = 90_000;
// An update check waits up to 60 s for the feed, then up to 60 s for the installer's headers.
const UPDATE_CHECK_TIMEOUT_MS = 150_000;
// Requests that wait on a person (a file dialog, the elevation prompt) or report their
// progress on a channel get no deadline; the others get one longer than the slowest step
// the app takes behind them.
const TIMEOUT_MS: Record<string, number | null> = {
  pickExecutable: null,
  pickFolder: null,
  installUpdate: null,
  downloadUpdate: null,
  enablePivane: null,
  checkForUpdates: UPDATE_CHECK_TIMEOUT_MS,
  setUpdateChannel: UPDATE_CHECK_TIMEOUT_MS,
};

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  timer: ReturnType<typeof setTimeout> | null;
}

const pending = new Map<number, Pending>();
// Each page load starts its ids at a random base: workers started before a reload still
// answer their old ids, and those must not settle this load's requests.
let nextId = randomIdBase();
const subscribers = new Map<string, Set<(payload: unknown) => void>>();
const channelCache = new Map<string, unknown>();
let installed = false;
let mockHandler: MessageHandler | null = null;
let mockFactory: MockHostFactory | null = null;
let readySent = false;

function randomIdBase(): number {
  const words = new Uint32Array(1);
  crypto.getRandomValues(words);
  // Below 2^40, so ids stay exact as numbers for the page's lifetime.
  return (words[0] % 2 ** 31) * 256 + 1;
}

/** Registers the substitute host used when the page runs outside the app. */
export function registerMockHost(factory: MockHostFactory) {
  mockFactory = factory;
}

function install() {
  if (installed) return;
  installed = true;
  if (window.pivane) {
    window.pivane.onMessage(dispatchIncoming);
  } else if (mockFactory) {
    mockHandler = mockFactory(dispatchIncoming);
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

function dispatchIncoming(data: unknown) {
  if (!isObject(data)) return;
  if (typeof data.id === "number" && typeof data.ok === "boolean") {
    const entry = pending.get(data.id);
    if (!entry) return;
    pending.delete(data.id);
    if (entry.timer !== null) clearTimeout(entry.timer);
    if (data.ok) {
      entry.resolve(data.result);
    } else {
      const message = typeof data.error === "string" ? data.error : "request failed";
      entry.reject(new Error(message));
    }
    return;
  }
  if (typeof data.channel === "string") {
    channelCache.set(data.channel, data.payload);
    const handlers = subscribers.get(data.channel);
    if (handlers) for (const handler of [...handlers]) handler(data.payload);
  }
}

export function postToHost(message: OutgoingMessage) {
  install();
  if (window.chrome?.webview) {
    window.chrome.webview.postMessage(JSON.stringify(message));
  } else if (mockHandler) {
    mockHandler(message);
  }
}

export function sendCommand(type: CommandType, payload: object = {}) {
  postToHost({ type, payload });
}

export function sendRequest<T = unknown>(type: RequestType, payload: object = {}): Promise<T> {
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    const limit = type in TIMEOUT_MS ? TIMEOUT_MS[type] : DEFAULT_TIMEOUT_MS;
    const timer =
      limit === null
        ? null
        : setTimeout(() => {
            // A reply that comes after this finds no entry and is dropped.
            if (pending.delete(id)) reject(new Error(TIMED_OUT_MESSAGE));
          }, limit);
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject, timer });
    postToHost({ id, type, payload });
  });
}

export function subscribeChannel<K extends ChannelName>(
  channel: K,
  handler: (payload: ChannelPayloads[K]) => void,
): () => void;
export function subscribeChannel(channel: string, handler: (payload: unknown) => void): () => void;
export function subscribeChannel(channel: string, handler: (payload: never) => void) {
  install();
  const call = handler as (payload: unknown) => void;
  let set = subscribers.get(channel);
  if (!set) {
    set = new Set();
    subscribers.set(channel, set);
  }
  set.add(call);
  if (channelCache.has(channel)) call(channelCache.get(channel));
  return () => {
    set.delete(call);
  };
}

/** Sends "ready" the first time only; the app answers by pushing every channel. */
export function sendReady() {
  if (readySent) return;
  readySent = true;
  sendCommand("ready");
}

/**
 * For tests: back to a fresh page load's state without loading the page's modules again.
 * Channel readers keep their subscriptions (they subscribe once per page load), so each
 * cached channel is pushed as undefined, "nothing pushed yet", before the cache is dropped.
 * Requests still waiting are forgotten; their replies and deadlines then find no entry.
 */
export function resetForTests() {
  pending.clear();
  for (const channel of [...channelCache.keys()]) dispatchIncoming({ channel, payload: undefined });
  channelCache.clear();
  readySent = false;
}

/** The message text of a rejection, for showing it. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}
