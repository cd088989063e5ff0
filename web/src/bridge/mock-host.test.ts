import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { sendRequest, subscribeChannel } from "@/bridge/bridge";
import {
  addressEvaluations,
  groupChecks,
  richActivity,
  richRulesPage,
  statusViews,
  windowsServices,
} from "@/bridge/golden-records";
import { createMockHost, installMockHost } from "@/bridge/mock-host";
import {
  type ActivityPageView,
  CHANNEL_NAMES,
  type FeedbackForm,
  REQUEST_TYPES,
  type RulesPageView,
  type TermsView,
  type UpdateStatus,
} from "@/bridge/types";

interface Delivered {
  channel?: string;
  payload?: unknown;
  id?: number;
  ok?: boolean;
  result?: unknown;
}

// Runs after every microtask queued so far, so after the host's deliveries.
const settled = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

function startHost(search = "") {
  const delivered: Delivered[] = [];
  const send = createMockHost((data) => delivered.push(data as Delivered), search);
  const pushes = (channel: string) => delivered.filter((d) => d.channel === channel).map((d) => d.payload);
  const replies = (id: number) => delivered.filter((d) => d.id === id);
  return { delivered, send, pushes, replies };
}

async function readyState(search = "") {
  const host = startHost(search);
  host.send({ type: "ready", payload: {} });
  await settled();
  return host;
}

let log: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  log = vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  log.mockRestore();
  vi.useRealTimers();
});

describe("MockHost", () => {
  it("answers ready by pushing every channel, once each, on a later microtask", async () => {
    const host = startHost();
    host.send({ type: "ready", payload: {} });
    expect(host.delivered).toEqual([]);
    await settled();
    expect(host.delivered.map((d) => d.channel)).toEqual(CHANNEL_NAMES);
  });

  it.each([
    ["", "ready", null],
    ["?mode=terms", "terms", null],
    ["?mode=welcome", "welcome", null],
    ["?mode=onboarding", "onboarding", null],
    ["?theme=dark&mode=error", "error", "The Pivane service isn't installed. Reinstall Pivane to repair it."],
  ])("takes the mode of %j as %s", async (search, mode, message) => {
    const host = await readyState(search);
    expect(host.pushes("mode")).toEqual([{ mode, message }]);
  });

  it.each([
    ["", { alert: null }],
    ["?status=stopped", statusViews("stopped")],
    ["?status=nonsense", { alert: null }],
  ])("takes the status banner of %j from the app's banners", async (search, view) => {
    const host = await readyState(search);
    expect(host.pushes("status")).toEqual([view]);
  });

  it("moves from the welcome to the setup and from there to ready", async () => {
    const host = await readyState("?mode=welcome");
    host.send({ type: "finishWelcome", payload: {} });
    await settled();
    expect(host.pushes("mode").at(-1)).toEqual({ mode: "onboarding", message: null });

    host.send({ id: 9, type: "enablePivane", payload: { startWithWindows: true } });
    await settled();
    expect(host.replies(9)).toEqual([{ id: 9, ok: true, result: null }]);
    expect(host.pushes("mode").at(-1)).toEqual({ mode: "ready", message: null });
  });

  it("hides the start-with-Windows offer once it is answered", async () => {
    const host = await readyState();
    host.send({ id: 2, type: "answerStartWithWindowsOffer", payload: { accept: true } });
    await settled();
    expect(host.pushes("startWithWindowsOffer")).toEqual([{ show: false }, { show: false }]);
    expect(host.replies(2)).toEqual([{ id: 2, ok: true, result: null }]);
  });

  it("echoes the theme and the activity columns on their channels", async () => {
    const host = startHost();
    host.send({ type: "setTheme", payload: { preference: "dark" } });
    host.send({ type: "setActivityColumns", payload: { columns: { ruleLabel: false, protocol: true } } });
    await settled();
    expect(host.pushes("theme")).toEqual([{ preference: "dark" }]);
    expect(host.pushes("activityColumns")).toEqual([{ ruleLabel: false, protocol: true }]);
  });

  it("answers every request of the app's message table, once", async () => {
    vi.useFakeTimers();
    const host = startHost();
    REQUEST_TYPES.forEach((type, i) => host.send({ id: i + 1, type, payload: {} }));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(REQUEST_TYPES.filter((_, i) => host.replies(i + 1).length !== 1)).toEqual([]);
  });

  it("writes other commands and every request to the console", async () => {
    const host = startHost();
    host.send({ type: "deleteGroup", payload: { groupId: 2 } });
    host.send({ id: 4, type: "getHelp", payload: {} });
    expect(log.mock.calls).toEqual([
      ["[bridge:mock] send", { type: "deleteGroup", payload: { groupId: 2 } }],
      ["[bridge:mock] request", { id: 4, type: "getHelp", payload: {} }],
    ]);
    await settled();
    expect(host.delivered).toEqual([
      { id: 4, ok: true, result: expect.objectContaining({ supportEmail: "support@pivane.app" }) },
    ]);
  });

  it("answers getSettings with the defaults and setSettings with them overlaid, unclamped", async () => {
    const host = startHost();
    host.send({ id: 1, type: "getSettings", payload: {} });
    host.send({
      id: 2,
      type: "setSettings",
      payload: {
        activityRetentionSecs: 5,
        activityMaxRecords: 999999,
        closeToTray: false,
        hideSystemRules: true,
        startWithWindows: true,
      },
    });
    await settled();
    const bounds = { retentionMinSecs: 60, retentionMaxSecs: 86400, recordsMin: 100, recordsMax: 200000 };
    expect(host.replies(1)[0].result).toEqual({
      activityRetentionSecs: 600,
      activityMaxRecords: 5000,
      ...bounds,
      closeToTray: true,
      hideSystemRules: false,
      startWithWindows: false,
    });
    expect(host.replies(2)[0].result).toEqual({
      activityRetentionSecs: 5,
      activityMaxRecords: 999999,
      ...bounds,
      closeToTray: false,
      hideSystemRules: true,
      startWithWindows: true,
    });
  });

  it("clears the offer at once on a channel switch and offers the channel's release 800 ms later", async () => {
    vi.useFakeTimers();
    const host = startHost();
    host.send({ id: 3, type: "setUpdateChannel", payload: { channel: "beta" } });
    await vi.advanceTimersByTimeAsync(0);
    const cleared = host.pushes("update") as UpdateStatus[];
    expect(cleared).toHaveLength(1);
    expect(cleared[0]).toMatchObject({ channel: "beta", available: false, offeredVersion: null, changes: [] });

    await vi.advanceTimersByTimeAsync(799);
    expect(host.replies(3)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(host.replies(3)).toEqual([{ id: 3, ok: true, result: null }]);
    expect((host.pushes("update") as UpdateStatus[])[1]).toMatchObject({
      channel: "beta",
      available: true,
      offeredVersion: "1.4.0-beta.2",
    });
  });

  it("downloads in steps of 5 % every 150 ms against 12.3 MB, then is ready and replies", async () => {
    vi.useFakeTimers();
    const host = startHost();
    host.send({ id: 5, type: "downloadUpdate", payload: {} });
    await vi.advanceTimersByTimeAsync(0);
    const progress = () => (host.pushes("update") as UpdateStatus[]).map((u) => u.download);
    expect(progress()).toEqual([{ phase: "downloading", percent: 0, progress: "0.0 MB of 12.3 MB", error: null }]);

    await vi.advanceTimersByTimeAsync(150);
    expect(progress().map((d) => d.percent)).toEqual([0, 5]);
    await vi.advanceTimersByTimeAsync(150 * 19);
    expect(progress().map((d) => d.percent)).toEqual(Array.from({ length: 21 }, (_, i) => i * 5));
    expect(progress().at(-1)!.progress).toBe("12.3 MB of 12.3 MB");
    expect(host.replies(5)).toEqual([]);

    await vi.advanceTimersByTimeAsync(150);
    expect(progress().at(-1)).toEqual({ phase: "ready", percent: null, progress: null, error: null });
    expect(host.replies(5)).toEqual([{ id: 5, ok: true, result: null }]);
  });

  it("hands out a new numbered feedback form each time", async () => {
    const host = startHost();
    host.send({ id: 1, type: "getFeedbackForm", payload: {} });
    host.send({ id: 2, type: "getFeedbackForm", payload: {} });
    await settled();
    const [first, second] = [host.replies(1)[0].result, host.replies(2)[0].result] as FeedbackForm[];
    expect(typeof first.token).toBe("number");
    expect(second.token).not.toBe(first.token);
    expect(first.diagnostics.parts.map((p) => p.kind)).toEqual([
      "rules",
      "activity",
      "settings",
      "appState",
      "interfaces",
      "serviceLog",
    ]);
  });
});

describe("MockHost samples", () => {
  it("are the rich picture of the app's view tests: connections with unique keys, counted on their rules", async () => {
    const host = await readyState();
    const [activity] = host.pushes("activity") as ActivityPageView[];
    const [rules] = host.pushes("rules") as RulesPageView[];
    expect(activity).toEqual(richActivity());
    expect(rules).toEqual(richRulesPage());
    expect(new Set(activity.collapsed.map((r) => r.key)).size).toBe(activity.collapsed.length);
    expect(new Set(activity.raw.map((r) => r.key)).size).toBe(activity.raw.length);

    const rows = rules.groups.flatMap((g) => g.sections.flatMap((s) => s.rows));
    const byRule = new Map(rows.map((row) => [row.id, row]));
    for (const record of activity.collapsed) expect(byRule.has(record.ruleId)).toBe(true);
    for (const row of rows) expect(row.recordCount).toBe(activity.collapsed.filter((r) => r.ruleId === row.id).length);
  });

  it("show every kind of rule row and one catch-all group", async () => {
    const host = await readyState();
    const [rules] = host.pushes("rules") as RulesPageView[];
    expect(rules.groups.filter((g) => g.isCatchallGroup).map((g) => g.name)).toEqual(["All Other Apps"]);
    const sections = rules.groups.flatMap((g) => g.sections);
    const rows = sections.flatMap((s) => s.rows);
    expect(rows.some((r) => r.isAutomatic && !r.isCatchall)).toBe(true);
    expect(rows.some((r) => !r.isAutomatic && !r.isCatchall && r.delete)).toBe(true);
    expect(rows.some((r) => r.isCatchall && !r.isAutomatic && r.reset)).toBe(true);
    expect(rows.some((r) => r.blocked)).toBe(true);
    expect(rows.some((r) => r.systemRoutedSplit.length === 2)).toBe(true);
    expect(sections.some((s) => s.isSystem)).toBe(true);
    expect(rules.groups.some((g) => g.leftOut)).toBe(true);
  });
});

describe("MockHost checks", () => {
  async function answers(type: string, payloads: Record<string, unknown>[]) {
    const host = startHost();
    payloads.forEach((payload, i) => host.send({ id: i + 1, type, payload }));
    await settled();
    return payloads.map((_, i) => host.replies(i + 1)[0].result);
  }

  it("answer a rule's addresses with the app's replies to texts of the same shape", async () => {
    const query = { groupId: 1, editRuleId: null, editTarget: null };
    expect(
      await answers("evaluateRule", [
        { ...query, addresses: " \n " },
        { ...query, addresses: "10.0.0.1, ten" },
        { ...query, addresses: "0.0.0.0/0" },
        { ...query, addresses: "8.8.8.8, fd00:8::5" },
        { ...query, addresses: "10.20.1.0/24", editRuleId: 1, editTarget: "14918173832773632" },
      ]),
    ).toEqual([
      addressEvaluations.blank(),
      addressEvaluations.invalid(),
      addressEvaluations.wholeFamily(),
      addressEvaluations.blocked(),
      addressEvaluations.preselect(),
    ]);
  });

  it("answer a new group's target with the app's replies to targets of the same shape", async () => {
    const choice = { matchType: "appPath", path: "", serviceName: "", packagedApp: "" };
    expect(
      await answers("validateGroup", [
        choice,
        { ...choice, matchType: "folderPath", path: " " },
        { ...choice, path: "Program Files\\foo.exe" },
        { ...choice, path: "C:\\Windows\\SysWOW64\\svchost.exe" },
        { ...choice, path: "C:\\Program Files\\WindowsApps\\Foo_1.0_x64__8wekyb3d8bbwe\\foo.exe" },
        { ...choice, path: "C:\\Other\\app.exe" },
        { ...choice, matchType: "folderPath", path: "C:\\Other" },
        { ...choice, matchType: "service", serviceName: "spooler" },
        { ...choice, matchType: "service", serviceName: "wuauserv" },
        { ...choice, matchType: "service", serviceName: "NoSuchService" },
        { ...choice, matchType: "packagedApp", packagedApp: "Nobody.Nothing_0" },
      ]),
    ).toEqual([
      groupChecks.refusal("an empty app path"),
      groupChecks.refusal("a blank folder path"),
      groupChecks.refusal("no drive"),
      groupChecks.refusal("svchost in SysWOW64"),
      groupChecks.refusal("an app in WindowsApps"),
      groupChecks.conflict("no conflict"),
      groupChecks.refusal("a folder through a link"),
      groupChecks.refusal("a service of its own"),
      groupChecks.refusal("an indistinguishable service"),
      groupChecks.refusal("an unknown service"),
      groupChecks.refusal("an app the cache does not hold"),
    ]);
  });

  it("list the Windows services of the app's dialogs test", async () => {
    expect(await answers("listServices", [{}])).toEqual([windowsServices()]);
  });
});

describe("MockHost behind the bridge", () => {
  it("answers the page's requests when the app is absent", async () => {
    installMockHost();
    const modes: unknown[] = [];
    subscribeChannel("mode", (view) => modes.push(view));
    const terms = await sendRequest<TermsView>("getTerms");
    expect(terms.title).toBe("Pivane End User License Agreement");
    expect(terms.sections[0].heading).toBe("");
    expect(terms.sections.slice(1).every((s) => s.heading && s.paragraphs.length > 0)).toBe(true);
    expect(modes).toEqual([]);
  });
});
