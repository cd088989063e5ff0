// The page's side of the message table against the app's: the dispatcher's table of message
// types and the channels the app pushes, read from the C++ sources, since these tests run
// before and beside the program's build.
import { beforeAll, describe, expect, it, vi } from "vitest";

import dispatcherSource from "../../../app/command/dispatcher.cpp?raw";
import envelopesSource from "../../../app/command/page_envelopes.hpp?raw";
import { type OutgoingMessage, registerMockHost, sendReady } from "@/bridge/bridge";
import * as messages from "@/bridge/messages";
import { CHANNEL_NAMES, COMMAND_TYPES, REQUEST_TYPES } from "@/bridge/types";

type Kind = "Command" | "Request";

// {"type", {Command, handler}} rows of command_table().
function appMessageTable(): Map<string, Kind> {
  const table = new Map<string, Kind>();
  for (const [, type, kind] of dispatcherSource.matchAll(/\{"(\w+)", \{(Command|Request), \w+\}\}/g)) {
    expect(table.has(type), `"${type}" twice in the table`).toBe(false);
    table.set(type, kind as Kind);
  }
  return table;
}

// kPageChannels, in its order, through the constants it lists.
function appChannels(): string[] {
  const named = new Map<string, string>();
  for (const [, constant, name] of envelopesSource.matchAll(/constexpr std::string_view (k\w+Channel) = "(\w+)";/g))
    named.set(constant, name);
  const list = /kPageChannels\{([^}]*)\}/.exec(envelopesSource);
  expect(list, "kPageChannels in page_envelopes.hpp").not.toBeNull();
  return list![1].split(",").map((constant) => {
    const name = named.get(constant.trim());
    expect(name, `the channel ${constant.trim()}`).toBeDefined();
    return name!;
  });
}

const sorted = (names: Iterable<string>) => [...names].sort();
const ofKind = (table: Map<string, Kind>, kind: Kind) =>
  sorted([...table].filter(([, k]) => k === kind).map(([type]) => type));

// Every wrapper of messages.ts called once, and "ready", as the host receives them.
const posted: OutgoingMessage[] = [];
beforeAll(() => {
  vi.useFakeTimers();
  registerMockHost(() => (message) => posted.push(message as OutgoingMessage));
  sendReady();
  for (const send of Object.values(messages) as ((...args: unknown[]) => unknown)[]) void send();
  vi.useRealTimers();
});

describe("the message table", () => {
  it("is read from the app's sources", () => {
    expect(appMessageTable().size).toBeGreaterThanOrEqual(30);
    expect(appChannels()).toHaveLength(9);
  });

  it("lists the app's commands and requests", () => {
    const table = appMessageTable();
    expect(sorted(COMMAND_TYPES)).toEqual(ofKind(table, "Command"));
    expect(sorted(REQUEST_TYPES)).toEqual(ofKind(table, "Request"));
  });

  it("is what the page sends: each command without an id, each request with one", () => {
    const table = appMessageTable();
    const sent = (withId: boolean) => sorted(posted.filter((m) => "id" in m === withId).map((m) => m.type));
    expect(sent(false)).toEqual(ofKind(table, "Command"));
    expect(sent(true)).toEqual(ofKind(table, "Request"));
  });

  it("names the app's channels, in the order a full refresh pushes them", () => {
    expect([...CHANNEL_NAMES]).toEqual(appChannels());
  });
});
