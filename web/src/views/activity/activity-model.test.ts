import { describe, expect, it } from "vitest";

import type { ActivityRow } from "@/bridge/types";
import {
  COLUMNS,
  type ColumnId,
  DEFAULT_VISIBILITY,
  filterOptions,
  hasManyApps,
  matchesSearch,
  offeredColumns,
  ruleActions,
  shownColumns,
  timesText,
  visibilityDiff,
  visibilityFrom,
  widestRows,
} from "@/views/activity/activity-model";
import { activityRow, group } from "@/views/activity/test-rows";

describe("column visibility", () => {
  it.each([
    ["the defaults", {}, {}],
    ["Rule hidden", { ruleLabel: false }, { ruleLabel: false }],
    ["Protocol shown", { protocol: true }, { protocol: true }],
    ["defaults named again", { ruleLabel: true, protocol: false, localPort: false }, {}],
    ["both", { ruleLabel: false, protocol: true }, { ruleLabel: false, protocol: true }],
  ])("%s sends only what differs from the defaults", (_name, changes, sent) => {
    expect(visibilityDiff({ ...DEFAULT_VISIBILITY, ...changes })).toEqual(sent);
  });

  it("hides the ports and the protocol by default and shows the rest", () => {
    const hidden = Object.entries(DEFAULT_VISIBILITY)
      .filter(([, visible]) => !visible)
      .map(([id]) => id);
    expect(hidden).toEqual(["destinationPort", "localPort", "protocol"]);
  });

  it("overlays the app's map on the defaults, leaving out what is not a column's flag", () => {
    const visibility = visibilityFrom({
      ruleLabel: false,
      protocol: true,
      bogus: false,
      seen: "no" as unknown as boolean,
    });
    expect(visibility).toEqual({ ...DEFAULT_VISIBILITY, ruleLabel: false, protocol: true });
  });

  it("neither shows nor offers Store app while no row names one", () => {
    expect(offeredColumns(false).map((c) => c.id)).not.toContain("packagedAppName");
    expect(offeredColumns(true).map((c) => c.id)).toContain("packagedAppName");
    expect(shownColumns(DEFAULT_VISIBILITY, false).packagedAppName).toBe(false);
    expect(shownColumns(DEFAULT_VISIBILITY, true).packagedAppName).toBe(true);
    expect(shownColumns({ ...DEFAULT_VISIBILITY, packagedAppName: false }, true).packagedAppName).toBe(false);
  });
});

describe("filterOptions", () => {
  it("lists each value once, empty ones as (none), in the table's text order whatever the case", () => {
    const rows = [
      activityRow({ egress: "Wi-Fi" }),
      activityRow({ egress: null }),
      activityRow({ egress: "Ethernet 2" }),
      activityRow({ egress: "Wi-Fi" }),
      activityRow({ egress: "eth0" }),
    ];
    expect(filterOptions(rows, "egress")).toEqual(["(none)", "eth0", "Ethernet 2", "Wi-Fi"]);
  });

  it("has no options without rows", () => {
    expect(filterOptions([], "appLabel")).toEqual([]);
  });
});

describe("hasManyApps", () => {
  it.each([
    [[], false],
    [["a"], false],
    [["a", "a"], false],
    [["a", "a", "b"], true],
  ])("%j: %s", (labels, many) => {
    expect(hasManyApps(labels.map((appLabel) => activityRow({ appLabel })))).toBe(many);
  });
});

describe("matchesSearch", () => {
  const row = activityRow({
    appLabel: "Steam",
    destination: null,
    protocol: "UDP",
    destinationPort: 27015,
    atMillis: 1_760_000_123_456,
    seen: "5m ago",
    processDescription: "ΟΔΟΣ",
    folder: "D:\\Spiele\\Ölwerk",
  });

  it.each([
    ["a shown text, ignoring case", "steam", true],
    ["a hidden column", "udp", true],
    ["a number", "2701", true],
    ["Last seen by its milliseconds", "1760000123456", true],
    ["not Last seen's display text", "5m ago", false],
    ["across two columns", "steamvia", false],
    ["a text beyond ASCII, ignoring case", "ölwerk", true],
    ["a word ending in a capital sigma, lower-cased as a word's end", "ΟΔΟΣ".toLowerCase(), true],
    ["a figure after a text", "udp27015", false],
    ["nothing", "nowhere", false],
  ])("%s", (_name, query, hit) => {
    expect(matchesSearch(row, query)).toBe(hit);
  });
});

describe("timesText", () => {
  it.each([
    [0, ""],
    [1, ""],
    [2, "2×"],
    [1234, "1234×"],
  ])("%d: %j", (count, text) => {
    expect(timesText(count)).toBe(text);
  });
});

describe("widestRows", () => {
  it("picks for each column the row with its longest cell", () => {
    const short = activityRow({ destination: "1.1.1.1", count: 9, warning: null, seen: "now" });
    const long = activityRow({ destination: "2001:db8::8a2e:370:7334", count: 1, warning: "Interface gone" });
    const widest = widestRows([short, long]);
    expect(widest.get("destination")).toBe(1);
    expect(widest.get("count")).toBe(0);
    expect(widest.get("seen")).toBe(1);
  });

  // Per column: rows whose cells differ only there, and the index of the one taken.
  it.each<{ column: ColumnId; values: Partial<ActivityRow>[]; at: number }>([
    {
      column: "appLabel",
      values: [{ appLabel: "a.exe" }, { appLabel: "b.exe" }, { appLabel: "svchost.exe (Dnscache)" }],
      at: 2,
    },
    { column: "action", values: [{ action: "Blocked" }, { action: "Diverted" }, { action: "Already correct" }], at: 2 },
    { column: "egress", values: [{ egress: null }, { egress: "X" }, { egress: "Wi" }], at: 2 },
    { column: "egress", values: [{ egress: "Wi" }, { egress: null }, { egress: "X" }], at: 0 },
    { column: "egress", values: [{ egress: null }, { egress: "X" }], at: 0 },
    {
      column: "processDescription",
      values: [{ processDescription: null }, { processDescription: "A" }, { processDescription: "AB" }],
      at: 2,
    },
    { column: "folder", values: [{ folder: "C:\\A" }, { folder: "C:\\B" }, { folder: "C:\\Apps" }], at: 2 },
    {
      column: "packagedAppName",
      values: [{ packagedAppName: null }, { packagedAppName: "S" }, { packagedAppName: "Store" }],
      at: 2,
    },
    {
      column: "destination",
      values: [{ destination: null }, { destination: "1.1.1.1" }, { destination: "2001:db8::1" }],
      at: 2,
    },
    {
      column: "destinationPort",
      values: [{ destinationPort: 8080 }, { destinationPort: null }, { destinationPort: 50000 }],
      at: 2,
    },
    { column: "localPort", values: [{ localPort: null }, { localPort: 9 }, { localPort: 10 }], at: 2 },
    { column: "protocol", values: [{ protocol: "UDP" }, { protocol: "TCP" }, { protocol: "ICMPv6" }], at: 2 },
    {
      column: "ruleLabel",
      values: [{ ruleLabel: "Work" }, { ruleLabel: "Home" }, { ruleLabel: "All other traffic" }],
      at: 2,
    },
    { column: "count", values: [{ count: 1 }, { count: 1 }, { count: 2 }], at: 2 },
    { column: "count", values: [{ count: 9 }, { count: 1 }, { count: 10 }], at: 2 },
    { column: "count", values: [{ count: 1 }, { count: 0 }], at: 0 },
    {
      column: "seen",
      values: [{ seen: "12m ago" }, { seen: "1h ago" }, { seen: "1s ago", warning: "Redirect send failed" }],
      at: 2,
    },
  ])(
    "$column: the first of the widest cells, a missing text as one character, figures by value ($at)",
    ({ column, values, at }) => {
      expect(widestRows(values.map((fields) => activityRow(fields))).get(column)).toBe(at);
    },
  );

  it("names a row for every column, and none without rows", () => {
    expect([...widestRows([activityRow()]).keys()]).toEqual(COLUMNS.map((info) => info.id));
    expect(widestRows([]).size).toBe(0);
  });
});

describe("ruleActions", () => {
  const steam = group(3, "Steam");
  const catchall = group(0, "All Apps", true);
  const groups = [steam, catchall];
  const destination = "203.0.113.9";
  const chrome = { path: "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe" };

  it.each([
    {
      name: "an app without a group",
      row: activityRow({ destination }),
      scope: null,
      groups,
      actions: [
        { kind: "app", label: "All chrome.exe traffic", seed: chrome },
        {
          kind: "appWithIp",
          label: `chrome.exe traffic to ${destination}`,
          seed: { ...chrome, ruleAddresses: destination },
        },
        {
          kind: "ipAnyApp",
          label: `Any app's traffic to ${destination}`,
          editor: { groupId: 0, appName: "All Apps", mode: "add", initialAddresses: destination },
        },
      ],
    },
    {
      name: "an app without a group or a destination",
      row: activityRow({ destination: null }),
      scope: null,
      groups,
      actions: [{ kind: "app", label: "All chrome.exe traffic", seed: chrome }],
    },
    {
      name: "a store app",
      row: activityRow({ app: "Spotify.exe", packagedApp: "SpotifyAB.SpotifyMusic_zpdnekdrzrea0", destination: null }),
      scope: null,
      groups,
      actions: [
        {
          kind: "app",
          label: "All Spotify.exe traffic",
          seed: { matchType: "packagedApp", packagedApp: "SpotifyAB.SpotifyMusic_zpdnekdrzrea0" },
        },
      ],
    },
    {
      name: "a service, by its display name",
      row: activityRow({
        app: "svchost.exe",
        subject: "service",
        service: "wuauserv",
        serviceDisplayName: "Windows Update",
        destination,
      }),
      scope: null,
      groups,
      actions: [
        {
          kind: "service",
          label: "All Windows Update traffic",
          seed: { matchType: "service", serviceName: "wuauserv" },
        },
        {
          kind: "serviceWithIp",
          label: `Windows Update traffic to ${destination}`,
          seed: { matchType: "service", serviceName: "wuauserv", ruleAddresses: destination },
        },
        expect.objectContaining({ kind: "ipAnyApp" }),
      ],
    },
    {
      name: "a service without a display name",
      row: activityRow({ app: "svchost.exe", subject: "service", service: "Dnscache", destination: null }),
      scope: null,
      groups,
      actions: [
        { kind: "service", label: "All Dnscache traffic", seed: { matchType: "service", serviceName: "Dnscache" } },
      ],
    },
    {
      name: "an unclaimable process",
      row: activityRow({ app: "System", subject: "unclaimable", destination }),
      scope: null,
      groups,
      actions: [expect.objectContaining({ kind: "ipAnyApp", label: `Any app's traffic to ${destination}` })],
    },
    {
      name: "a row of a group",
      row: activityRow({ app: "steam.exe", owningGroupId: 3, destination }),
      scope: null,
      groups,
      actions: [
        {
          kind: "ipGroup",
          label: `Steam traffic to ${destination}`,
          editor: { groupId: 3, appName: "Steam", mode: "add", initialAddresses: destination },
        },
        expect.objectContaining({ kind: "ipAnyApp" }),
      ],
    },
    {
      name: "a row of a group the rules do not hold yet",
      row: activityRow({
        owningGroupId: 7,
        subject: "service",
        service: "wuauserv",
        serviceDisplayName: "Windows Update",
        destination,
      }),
      scope: null,
      groups,
      actions: [
        expect.objectContaining({
          kind: "ipGroup",
          label: `Windows Update traffic to ${destination}`,
          editor: expect.objectContaining({ groupId: 7 }),
        }),
        expect.objectContaining({ kind: "ipAnyApp" }),
      ],
    },
    {
      name: "a row of a group without a destination",
      row: activityRow({ owningGroupId: 3, destination: null }),
      scope: null,
      groups,
      actions: [],
    },
    {
      name: "an unclaimable process on a group's page",
      row: activityRow({ subject: "unclaimable", destination }),
      scope: { id: 3, name: "Steam" },
      groups,
      actions: [
        expect.objectContaining({ kind: "ipGroup", label: `Steam traffic to ${destination}` }),
        expect.objectContaining({ kind: "ipAnyApp" }),
      ],
    },
    {
      name: "a row on the catch-all group's page",
      row: activityRow({ subject: "unclaimable", destination }),
      scope: { id: 0, name: "All Apps" },
      groups,
      actions: [expect.objectContaining({ kind: "ipAnyApp" })],
    },
    {
      name: "no catch-all group",
      row: activityRow({ owningGroupId: 3, destination }),
      scope: null,
      groups: [steam],
      actions: [expect.objectContaining({ kind: "ipGroup" })],
    },
    {
      name: "no catch-all group and nothing else to offer",
      row: activityRow({ subject: "unclaimable", destination }),
      scope: null,
      groups: [],
      actions: [],
    },
  ])("$name", ({ row, scope, groups, actions }) => {
    expect(ruleActions(row, { groups, scopeGroup: scope })).toEqual(actions);
  });
});
