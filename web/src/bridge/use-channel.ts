import { useSyncExternalStore } from "react";

import { subscribeChannel } from "@/bridge/bridge";
import type { ChannelName, ChannelPayloads } from "@/bridge/types";

interface ChannelStore {
  snapshot: unknown;
  listeners: Set<() => void>;
  subscribe: (listener: () => void) => () => void;
}

const stores = new Map<string, ChannelStore>();

// One bridge subscription per channel for the page's lifetime; the bridge replays its cache
// on subscription, so a channel pushed before its first reader is there at once.
function storeOf(channel: string): ChannelStore {
  let store = stores.get(channel);
  if (store) return store;
  const created: ChannelStore = {
    snapshot: undefined,
    listeners: new Set(),
    subscribe: (listener) => {
      created.listeners.add(listener);
      return () => created.listeners.delete(listener);
    },
  };
  stores.set(channel, created);
  subscribeChannel(channel, (payload) => {
    created.snapshot = payload;
    for (const listener of [...created.listeners]) listener();
  });
  return created;
}

const noSnapshot = () => undefined;

/** The channel's latest payload, or undefined before its first push. */
export function useChannel<K extends ChannelName>(channel: K): ChannelPayloads[K] | undefined {
  const store = storeOf(channel);
  return useSyncExternalStore(store.subscribe, () => store.snapshot as ChannelPayloads[K] | undefined, noSnapshot);
}
