import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Bridge = typeof import("@/bridge/bridge");

// A fresh bridge per test, with the app's two objects faked: what the page posts, and the
// handler it registered for the app's messages.
let posted: unknown[];
let deliver: (data: unknown) => void;

async function load(options: { injected?: boolean; webview?: boolean } = {}): Promise<Bridge> {
  const { injected = true, webview = true } = options;
  vi.resetModules();
  posted = [];
  deliver = () => {
    throw new Error("the page registered no handler");
  };
  window.chrome = webview ? { webview: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } : undefined;
  window.pivane = injected ? { onMessage: (handler) => (deliver = handler) } : undefined;
  return import("@/bridge/bridge");
}

const lastId = () => (posted.at(-1) as { id: number }).id;

beforeEach(() => {
  vi.useRealTimers();
});

afterEach(() => {
  delete window.chrome;
  delete window.pivane;
});

describe("requests", () => {
  it("carry consecutive ids from a random base, members in order", async () => {
    const bridge = await load();
    void bridge.sendRequest("getHelp");
    void bridge.sendRequest("deriveName", { path: "C:\\a.exe" });
    const [first, second] = posted as { id: number }[];
    expect(Object.keys(first)).toEqual(["id", "type", "payload"]);
    expect(first).toMatchObject({ type: "getHelp", payload: {} });
    expect(second.id).toBe(first.id + 1);
    expect(Number.isSafeInteger(first.id) && first.id > 0).toBe(true);

    // Another page load starts somewhere else: a reply meant for the old load's ids finds none.
    const again = await load();
    void again.sendRequest("getHelp");
    expect(lastId()).not.toBe(first.id);
  });

  it.each([
    [{ ok: true, result: { name: "Steam" } }, { resolved: { name: "Steam" } }],
    [{ ok: false, error: "No such program." }, { rejected: "No such program." }],
    [{ ok: false }, { rejected: "request failed" }],
    [{ ok: false, error: null }, { rejected: "request failed" }],
  ])("settle by the reply %j", async (reply, outcome) => {
    const bridge = await load();
    const answer = bridge.sendRequest("deriveName", { path: "x" });
    deliver({ id: lastId(), ...reply });
    if ("resolved" in outcome) await expect(answer).resolves.toEqual(outcome.resolved);
    else await expect(answer).rejects.toThrow(outcome.rejected);
  });

  it("ignore a second reply, a reply of another id and an id that is a text", async () => {
    const bridge = await load();
    const first = bridge.sendRequest("getHelp");
    const id = lastId();
    const second = bridge.sendRequest("getTerms");
    deliver({ id: String(id + 1), ok: true, result: "text id" });
    deliver({ id: id + 7, ok: true, result: "unknown id" });
    deliver({ id, ok: true, result: 1 });
    deliver({ id, ok: true, result: 2 });
    deliver({ id: id + 1, ok: true, result: 3 });
    await expect(first).resolves.toBe(1);
    await expect(second).resolves.toBe(3);
  });

  it("time out with a clear message, and a late reply is dropped", async () => {
    vi.useFakeTimers();
    const bridge = await load();
    const answer = bridge.sendRequest("getHelp");
    const id = lastId();
    const expectation = expect(answer).rejects.toThrow(bridge.TIMED_OUT_MESSAGE);
    await vi.advanceTimersByTimeAsync(90_000);
    await expectation;
    deliver({ id, ok: true, result: null });
  });

  // Each deadline is past the app's own worst case behind the request; none where a person answers.
  it.each([
    { type: "checkForUpdates", hostWorstMs: 120_000, deadlineMs: 150_000 },
    { type: "setUpdateChannel", hostWorstMs: 120_000, deadlineMs: 150_000 },
    { type: "sendFeedback", hostWorstMs: 30_000, deadlineMs: 90_000 },
    { type: "enablePivane", hostWorstMs: 3_600_000, deadlineMs: null },
    { type: "pickExecutable", hostWorstMs: 3_600_000, deadlineMs: null },
  ] as const)("give $type a deadline past its host's worst case", async ({ type, hostWorstMs, deadlineMs }) => {
    vi.useFakeTimers();
    const bridge = await load();
    let settled = false;
    const answer = bridge.sendRequest(type);
    answer.catch(() => {}).finally(() => (settled = true));
    await vi.advanceTimersByTimeAsync(hostWorstMs);
    expect(settled).toBe(false);
    if (deadlineMs === null) return;
    const expectation = expect(answer).rejects.toThrow(bridge.TIMED_OUT_MESSAGE);
    await vi.advanceTimersByTimeAsync(deadlineMs - hostWorstMs);
    await expectation;
  });
});

describe("commands", () => {
  it("go as type and payload, an empty payload when there is none", async () => {
    const bridge = await load();
    bridge.sendCommand("finishWelcome");
    bridge.sendCommand("deleteGroup", { groupId: 4 });
    expect(posted).toEqual([
      { type: "finishWelcome", payload: {} },
      { type: "deleteGroup", payload: { groupId: 4 } },
    ]);
    expect(Object.keys(posted[0] as object)).toEqual(["type", "payload"]);
  });

  it("send ready once per page load", async () => {
    const bridge = await load();
    bridge.sendReady();
    bridge.sendReady();
    expect(posted).toEqual([{ type: "ready", payload: {} }]);
  });
});

describe("channels", () => {
  it("replay the last push to a late subscriber at once, then every push in order", async () => {
    const bridge = await load();
    const seen: string[] = [];
    bridge.subscribeChannel("mode", (p) => seen.push(`a:${p.mode}`));
    deliver({ channel: "mode", payload: { mode: "terms", message: null } });
    bridge.subscribeChannel("mode", (p) => seen.push(`b:${p.mode}`));
    deliver({ channel: "mode", payload: { mode: "ready", message: null } });
    expect(seen).toEqual(["a:terms", "b:terms", "a:ready", "b:ready"]);
  });

  it("keep a push nobody reads for the first reader", async () => {
    const bridge = await load();
    bridge.sendReady(); // installs the incoming side
    deliver({ channel: "theme", payload: { preference: "dark" } });
    const seen: unknown[] = [];
    const stop = bridge.subscribeChannel("theme", (p) => seen.push(p));
    stop();
    deliver({ channel: "theme", payload: { preference: "light" } });
    expect(seen).toEqual([{ preference: "dark" }]);
  });

  it("ignore what is neither a reply nor a push", async () => {
    const bridge = await load();
    const seen: unknown[] = [];
    bridge.subscribeChannel("status", (p) => seen.push(p));
    for (const junk of [null, 5, "text", { id: 1 }, { channel: 3, payload: {} }, []]) deliver(junk);
    expect(seen).toEqual([]);
  });
});

describe("outside the app", () => {
  it("hands messages to the substitute host when nothing is injected", async () => {
    const bridge = await load({ injected: false, webview: false });
    const received: unknown[] = [];
    bridge.registerMockHost((send) => {
      return (message) => {
        received.push(message);
        send({ channel: "mode", payload: { mode: "ready", message: null } });
      };
    });
    const modes: string[] = [];
    bridge.subscribeChannel("mode", (p) => modes.push(p.mode));
    bridge.sendReady();
    expect(received).toEqual([{ type: "ready", payload: {} }]);
    expect(modes).toEqual(["ready"]);
  });

  it("never uses the substitute host when the app's web view is there", async () => {
    const bridge = await load({ injected: false, webview: true });
    const received: unknown[] = [];
    bridge.registerMockHost(() => (message) => received.push(message));
    bridge.sendReady();
    expect(posted).toEqual([{ type: "ready", payload: {} }]);
    expect(received).toEqual([]);
  });
});

describe("resetForTests", () => {
  it("starts over as a new page load would, keeping the readers subscribed", async () => {
    const bridge = await load();
    const seen: unknown[] = [];
    bridge.subscribeChannel("theme", (p) => seen.push(p));
    deliver({ channel: "theme", payload: { preference: "dark" } });
    bridge.sendReady();
    const answer = bridge.sendRequest("getHelp");
    const id = lastId();
    let settled = false;
    void answer.finally(() => (settled = true));

    bridge.resetForTests();
    expect(seen).toEqual([{ preference: "dark" }, undefined]);
    const late: unknown[] = [];
    bridge.subscribeChannel("theme", (p) => late.push(p));
    expect(late).toEqual([]);
    bridge.sendReady();
    expect(posted.filter((m) => (m as { type: string }).type === "ready")).toHaveLength(2);
    deliver({ id, ok: true, result: "old" });
    await Promise.resolve();
    expect(settled).toBe(false);

    deliver({ channel: "theme", payload: { preference: "light" } });
    expect(seen.at(-1)).toEqual({ preference: "light" });
    expect(late).toEqual([{ preference: "light" }]);
  });
});
