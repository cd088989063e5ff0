import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { activityOfEveryKind } from "@/bridge/golden-records";
import type { ActivityColumns, ActivityRow, ChannelPayloads, GroupCard } from "@/bridge/types";
import { TooltipProvider } from "@/components/ui/tooltip";
import { ActivityTable, NO_MATCHES_TEXT } from "@/views/activity/activity-table";
import { AllActivityPage } from "@/views/activity/all-activity-page";
import { activityRow, group } from "@/views/activity/test-rows";

// The dialogs belong to other views; here only what the table asks of them matters.
const ui = vi.hoisted(() => ({
  confirm: vi.fn(),
  openAddApp: vi.fn(),
  openRuleEditor: vi.fn(),
  openRenameGroup: vi.fn(),
}));
vi.mock("@/shell/ui-provider", () => ({ useUi: () => ui }));

// The page talks to the app through the real bridge: what it posts is read back here, and
// pushes arrive the way the app's do.
const posted: unknown[] = [];
let deliver: (message: unknown) => void = () => {};
window.chrome = { webview: { postMessage: (text: string) => posted.push(JSON.parse(text)) } };
window.pivane = { onMessage: (handler) => (deliver = handler) };

function push<K extends keyof ChannelPayloads>(channel: K, payload: ChannelPayloads[K]) {
  act(() => deliver({ channel, payload }));
}

const sentColumns = () =>
  posted
    .filter((m) => (m as { type: string }).type === "setActivityColumns")
    .map((m) => (m as { payload: unknown }).payload);

const GROUPS: GroupCard[] = [group(3, "Steam"), group(0, "All Apps", true)];

// jsdom lays nothing out: give the scroll box a height so the rows in view are drawn.
const clientHeight = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight")!;
beforeAll(() => {
  Object.defineProperty(Element.prototype, "clientHeight", { configurable: true, get: () => 800 });
  vi.stubGlobal(
    "ResizeObserver",
    class {
      observe() {}
      unobserve() {}
      disconnect() {}
    },
  );
});
afterAll(() => {
  Object.defineProperty(Element.prototype, "clientHeight", clientHeight);
  vi.unstubAllGlobals();
});

beforeEach(() => {
  posted.length = 0;
  vi.clearAllMocks();
  push("rules", { contention: null, groups: GROUPS });
  push("activityColumns", {});
});

function Table(props: { rows: ActivityRow[]; raw?: ActivityRow[]; scopeGroup?: { id: number; name: string } }) {
  return <ActivityTable collapsed={props.rows} raw={props.raw ?? props.rows} scopeGroup={props.scopeGroup} />;
}

const headers = () => screen.getAllByRole("columnheader", { hidden: true }).map((th) => th.textContent);
const bodyRows = () => Array.from(document.querySelectorAll<HTMLElement>("tbody tr[data-index]"));
const column = (id: string) =>
  bodyRows().map((tr) => tr.querySelector<HTMLElement>(`td[data-column=${id}]`)!.textContent);

// The toolbar's buttons, not the headers' sort buttons of the same name.
const toolbarButton = (name: RegExp | string) =>
  screen.queryAllByRole("button", { name, hidden: true }).find((button) => !button.closest("thead")) ?? null;

function openMenu(name: RegExp | string) {
  fireEvent.keyDown(toolbarButton(name)!, { key: "Enter" });
  return screen.getByRole("menu");
}

function rightClick(rowIndex: number, columnId: string) {
  const cell = bodyRows()[rowIndex].querySelector<HTMLElement>(`td[data-column=${columnId}]`)!;
  fireEvent.contextMenu(cell, { clientX: 10, clientY: 10 });
  return screen.getByRole("menu");
}

const menuTexts = (menu: HTMLElement) =>
  Array.from(menu.querySelectorAll("[role=menuitem], [data-slot=context-menu-label]"), (item) => item.textContent);

describe("columns", () => {
  it("shows the default columns, with the right-aligned ones aligned", () => {
    render(<Table rows={[activityRow()]} />);
    expect(headers()).toEqual([
      "App",
      "Outcome",
      "Went out by",
      "Description",
      "Folder",
      "Destination",
      "Rule",
      "Times",
      "Last seen",
    ]);
    for (const name of ["Times", "Last seen"])
      expect(screen.getByRole("columnheader", { name }).className).toContain("text-right");
    expect(screen.getByRole("columnheader", { name: "App" }).className).not.toContain("text-right");
  });

  it("sends only the difference from the defaults, and keeps the user's choice over later pushes", () => {
    render(<AllActivityPage />);
    push("activity", { collapsed: [activityRow()], raw: [] });
    expect(toolbarButton(/Columns/)!.textContent).toBe("Columns+3");

    fireEvent.click(within(openMenu(/Columns/)).getByRole("menuitemcheckbox", { name: "Rule" }));
    // Ticking leaves the menu open.
    fireEvent.click(within(screen.getByRole("menu")).getByRole("menuitemcheckbox", { name: "Protocol" }));
    expect(sentColumns()).toEqual([
      { columns: { ruleLabel: false } },
      { columns: { ruleLabel: false, protocol: true } },
    ]);
    expect(headers()).not.toContain("Rule");
    expect(headers()).toContain("Protocol");

    push("activityColumns", { ruleLabel: true, protocol: false });
    expect(headers()).not.toContain("Rule");

    fireEvent.click(within(screen.getByRole("menu")).getByRole("menuitemcheckbox", { name: "Rule" }));
    fireEvent.click(within(screen.getByRole("menu")).getByRole("menuitemcheckbox", { name: "Protocol" }));
    expect(sentColumns().at(-1)).toEqual({ columns: {} });
  });

  it("starts from the app's remembered columns", () => {
    push("activityColumns", { ruleLabel: false, localPort: true } satisfies ActivityColumns);
    render(<Table rows={[activityRow()]} />);
    expect(headers()).not.toContain("Rule");
    expect(headers()).toContain("Local port");
    expect(toolbarButton(/Columns/)!.textContent).toBe("Columns+3");
  });

  it("shows and offers Store app only while a row names a store app", () => {
    const { rerender } = render(<Table rows={[activityRow()]} />);
    expect(headers()).not.toContain("Store app");
    expect(within(openMenu(/Columns/)).queryByRole("menuitemcheckbox", { name: "Store app" })).toBeNull();
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });

    rerender(<Table rows={[activityRow(), activityRow({ packagedAppName: "Spotify Music" })]} />);
    expect(headers()).toContain("Store app");
    expect(within(openMenu(/Columns/)).getByRole("menuitemcheckbox", { name: "Store app" })).toBeTruthy();
  });
});

describe("cells", () => {
  it("lays out the app's own records of every kind, a row each", () => {
    const { collapsed } = activityOfEveryKind();
    render(
      <TooltipProvider>
        <Table rows={collapsed} />
      </TooltipProvider>,
    );
    const sorted = (texts: (string | null)[]) => [...texts].sort();
    expect(bodyRows()).toHaveLength(collapsed.length);
    expect(sorted(column("action"))).toEqual(sorted(collapsed.map((r) => r.action)));
    expect(sorted(column("ruleLabel"))).toEqual(sorted(collapsed.map((r) => r.ruleLabel)));
    expect(sorted(column("count"))).toEqual(sorted(collapsed.map((r) => (r.count > 1 ? `${r.count}×` : ""))));
    expect(sorted(column("seen"))).toEqual(sorted(collapsed.map((r) => r.warning ?? r.seen)));
  });

  it("writes the count with × only above one, and the warning instead of the time", () => {
    render(
      <Table
        rows={[
          activityRow({ count: 1, seen: "now" }),
          activityRow({ count: 3, seen: "1m ago" }),
          activityRow({ count: 1, seen: "2m ago", warning: "Interface gone" }),
        ]}
      />,
    );
    expect(column("count")).toEqual(["", "3×", ""]);
    expect(column("seen")).toEqual(["now", "1m ago", "Interface gone"]);
    expect(bodyRows()[2].querySelector("td[data-column=seen] [data-slot=badge]")!.getAttribute("data-variant")).toBe(
      "destructive",
    );
  });

  it("shows the outcome's detail as its tooltip", async () => {
    render(
      <TooltipProvider>
        <Table
          rows={[activityRow({ action: "Fell back", actionTone: "warn", actionDetail: "The interface had no route." })]}
        />
      </TooltipProvider>,
    );
    const badge = screen.getByText("Fell back");
    expect(badge.getAttribute("data-variant")).toBe("warning");
    await act(async () => void fireEvent.focus(badge));
    expect(screen.getByRole("tooltip").textContent).toBe("The interface had no route.");
  });

  it("marks empty values with a dash and tints the outcome by its tone", () => {
    render(
      <Table
        rows={[activityRow({ egress: null, destination: null, folder: null, actionTone: "danger", action: "Blocked" })]}
      />,
    );
    expect(column("egress")).toEqual(["-"]);
    expect(column("destination")).toEqual(["-"]);
    expect(column("folder")).toEqual(["-"]);
    expect(screen.getByText("Blocked").getAttribute("data-variant")).toBe("destructive");
  });
});

describe("search", () => {
  const rows = () => [
    activityRow({ appLabel: "first", destination: null, protocol: "TCP", atMillis: 1_000 }),
    activityRow({ appLabel: "second", destination: "203.0.113.9", protocol: "UDP", atMillis: 2_000 }),
  ];
  const search = (text: string) =>
    fireEvent.change(screen.getByPlaceholderText("Search connections…"), { target: { value: text } });

  it.each([
    ["a column whose first row is empty", "203.0.113", ["second"]],
    ["a hidden column, ignoring case", "udp", ["second"]],
    ["Last seen by its milliseconds", "2000", ["second"]],
    ["a text every row has", "chrome", ["first", "second"]],
  ])("finds %s", (_name, text, apps) => {
    render(<Table rows={rows()} />);
    search(text);
    expect(column("appLabel")).toEqual(apps);
  });

  it("searches every column with the first one hidden", () => {
    render(<Table rows={rows()} />);
    fireEvent.click(within(openMenu(/Columns/)).getByRole("menuitemcheckbox", { name: "App" }));
    search("udp");
    expect(bodyRows()).toHaveLength(1);
    expect(column("destination")).toEqual(["203.0.113.9"]);
  });

  it("says so when nothing matches", () => {
    render(<Table rows={rows()} />);
    search("nowhere");
    expect(bodyRows()).toHaveLength(0);
    expect(screen.getByText(NO_MATCHES_TEXT)).toBeTruthy();
  });
});

describe("filters", () => {
  const twoApps = () => [
    activityRow({ appLabel: "chrome.exe", egress: "Wi-Fi" }),
    activityRow({ appLabel: "steam.exe", app: "steam.exe", egress: null }),
  ];

  it("lists the values with empty ones as (none), and filters by the ticked ones", () => {
    render(<Table rows={twoApps()} />);
    const menu = openMenu(/Interface/);
    expect(
      within(menu)
        .getAllByRole("menuitemcheckbox")
        .map((item) => item.textContent),
    ).toEqual(["(none)", "Wi-Fi"]);
    fireEvent.click(within(menu).getByRole("menuitemcheckbox", { name: "(none)" }));
    expect(column("appLabel")).toEqual(["steam.exe"]);
    expect(toolbarButton(/Interface/)!.textContent).toBe("Interface1");
    fireEvent.click(within(screen.getByRole("menu")).getByRole("menuitemcheckbox", { name: "(none)" }));
    expect(column("appLabel")).toEqual(["chrome.exe", "steam.exe"]);
    expect(toolbarButton(/Interface/)!.textContent).toBe("Interface");
  });

  it("offers the App button only with more than one app; a filter set on it then shows as a badge", () => {
    const { rerender } = render(<Table rows={twoApps()} />);
    fireEvent.click(within(openMenu(/^App/)).getByRole("menuitemcheckbox", { name: "chrome.exe" }));
    expect(toolbarButton(/^App/)!.textContent).toBe("App1");
    expect(screen.queryByRole("button", { name: "Clear filter" })).toBeNull();
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });

    rerender(<Table rows={[activityRow({ appLabel: "chrome.exe" })]} />);
    expect(toolbarButton(/^App/)).toBeNull();
    const clear = screen.getByRole("button", { name: "Clear filter" });
    expect(clear.parentElement!.textContent).toBe("App: chrome.exe");
    fireEvent.click(clear);
    expect(screen.queryByRole("button", { name: "Clear filter" })).toBeNull();
  });

  it("switches to single connections without the collapse switch", () => {
    const collapsed = [activityRow({ appLabel: "merged", count: 2 })];
    const raw = [activityRow({ appLabel: "one" }), activityRow({ appLabel: "two" })];
    render(<Table rows={collapsed} raw={raw} />);
    expect(column("appLabel")).toEqual(["merged"]);
    fireEvent.click(screen.getByRole("switch", { name: "Collapse repeats" }));
    expect(column("appLabel")).toEqual(["one", "two"]);
  });
});

describe("sorting", () => {
  const rows = () => [
    activityRow({ appLabel: "b", count: 1, atMillis: 2 }),
    activityRow({ appLabel: "a", count: 5, atMillis: 1 }),
    activityRow({ appLabel: "c", count: 2, atMillis: 3 }),
  ];
  const sortBy = (name: string, shiftKey = false) =>
    fireEvent.click(within(screen.getByRole("columnheader", { name })).getByRole("button"), { shiftKey });

  it.each([
    ["App", "ascending", ["a", "b", "c"]],
    ["Times", "descending", ["a", "c", "b"]],
    ["Last seen", "descending", ["c", "b", "a"]],
  ])("starts %s %s, then reverses, then leaves it unsorted", (name, first, order) => {
    render(<Table rows={rows()} />);
    const header = screen.getByRole("columnheader", { name });
    sortBy(name);
    expect(header.getAttribute("aria-sort")).toBe(first);
    expect(header.querySelector("svg")).not.toBeNull();
    expect(column("appLabel")).toEqual(order);
    sortBy(name);
    expect(column("appLabel")).toEqual([...order].reverse());
    sortBy(name);
    expect(header.getAttribute("aria-sort")).toBeNull();
    expect(header.querySelector("svg")).toBeNull();
    expect(column("appLabel")).toEqual(["b", "a", "c"]);
  });

  it("adds a column to the sort with Shift", () => {
    render(<Table rows={[...rows(), activityRow({ appLabel: "a", count: 9, atMillis: 0 })]} />);
    sortBy("App");
    sortBy("Times", true);
    expect(column("appLabel")).toEqual(["a", "a", "b", "c"]);
    expect(column("count")).toEqual(["9×", "5×", "", "2×"]);
  });
});

describe("row menu", () => {
  const destination = "203.0.113.9";

  it("offers copy, filter and the rule actions on a destination", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    render(<Table rows={[activityRow({ destination }), activityRow({ destination: "198.51.100.1" })]} />);
    const menu = rightClick(0, "destination");
    expect(bodyRows()[0].getAttribute("data-state")).toBe("selected");
    expect(menuTexts(menu)).toEqual([
      `Copy ${destination}`,
      `Filter by ${destination}`,
      "Create a rule for…",
      "All chrome.exe traffic",
      `chrome.exe traffic to ${destination}`,
      `Any app's traffic to ${destination}`,
    ]);
    await act(async () => void fireEvent.click(within(menu).getByRole("menuitem", { name: `Copy ${destination}` })));
    expect(writeText).toHaveBeenCalledWith(destination);
    expect(bodyRows()[0].getAttribute("data-state")).toBeNull();
  });

  it("keeps the highlight on the connection right-clicked when a push puts a new one above it", () => {
    const first = activityRow({ destination });
    const second = activityRow({ destination: "198.51.100.1" });
    const { rerender } = render(<Table rows={[first, second]} />);
    rightClick(1, "destination");
    // A push brings every row as a new object; the connections keep their keys.
    rerender(<Table rows={[activityRow({ destination: "192.0.2.7" }), { ...first }, { ...second }]} />);
    expect(bodyRows().map((tr) => tr.getAttribute("data-state"))).toEqual([null, null, "selected"]);
    expect(column("destination")).toEqual(["192.0.2.7", destination, "198.51.100.1"]);
  });

  it("keeps drawing the menu from its snapshot while the rows change", () => {
    const { rerender } = render(<Table rows={[activityRow({ destination })]} />);
    const menu = rightClick(0, "destination");
    const before = menuTexts(menu);
    rerender(<Table rows={[activityRow({ app: "steam.exe", appLabel: "steam.exe", destination: null })]} />);
    expect(menuTexts(screen.getByRole("menu"))).toEqual(before);
  });

  it("filters by the value right-clicked, shown as a badge", () => {
    render(<Table rows={[activityRow({ destination }), activityRow({ destination: "198.51.100.1" })]} />);
    fireEvent.click(within(rightClick(1, "destination")).getByRole("menuitem", { name: "Filter by 198.51.100.1" }));
    expect(column("destination")).toEqual(["198.51.100.1"]);
    expect(screen.getByRole("button", { name: "Clear filter" }).parentElement!.textContent).toBe(
      "Destination: 198.51.100.1",
    );
  });

  it.each([
    ["Rule", "ruleLabel", true],
    ["App with a single app", "appLabel", true],
    ["Outcome", "action", true],
    ["Went out by", "egress", false],
    ["Folder", "folder", false],
  ])("on %s offers %s", (_name, columnId, onlyRules) => {
    render(<Table rows={[activityRow({ destination })]} />);
    const texts = menuTexts(rightClick(0, columnId));
    expect(texts[0] === "Create a rule for…").toBe(onlyRules);
  });

  it("offers App filtering while the rows hold more than one app", () => {
    render(<Table rows={[activityRow(), activityRow({ appLabel: "steam.exe" })]} />);
    expect(menuTexts(rightClick(1, "appLabel"))[0]).toBe("Filter by steam.exe");
  });

  it("seeds the add-app dialog and opens the rule editor", () => {
    render(<Table rows={[activityRow({ destination })]} />);
    fireEvent.click(
      within(rightClick(0, "ruleLabel")).getByRole("menuitem", { name: `chrome.exe traffic to ${destination}` }),
    );
    expect(ui.openAddApp).toHaveBeenCalledWith({
      path: "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
      ruleAddresses: destination,
    });
    fireEvent.click(
      within(rightClick(0, "ruleLabel")).getByRole("menuitem", { name: `Any app's traffic to ${destination}` }),
    );
    expect(ui.openRuleEditor).toHaveBeenCalledWith({
      groupId: 0,
      appName: "All Apps",
      mode: "add",
      initialAddresses: destination,
    });
  });

  it("names the page's group, and leaves out the catch-all action without a catch-all group", () => {
    push("rules", { contention: null, groups: [group(3, "Steam")] });
    render(
      <Table rows={[activityRow({ subject: "unclaimable", destination })]} scopeGroup={{ id: 3, name: "Steam" }} />,
    );
    expect(menuTexts(rightClick(0, "ruleLabel"))).toEqual(["Create a rule for…", `Steam traffic to ${destination}`]);
  });

  it("says when there is nothing to build a rule from", () => {
    render(<Table rows={[activityRow({ subject: "unclaimable", destination: null })]} />);
    const item = within(rightClick(0, "ruleLabel")).getByRole("menuitem", { name: "No address to build a rule from" });
    expect(item.getAttribute("aria-disabled")).toBe("true");
  });
});

describe("empty", () => {
  it("shows the table's empty content without rows", () => {
    render(<Table rows={[]} />);
    expect(screen.getByText("No traffic recorded yet.")).toBeTruthy();
    expect(screen.queryByRole("table")).toBeNull();
  });

  it("shows the All activity page's own empty content, whose button adds an app", () => {
    push("activity", { collapsed: [], raw: [] });
    render(<AllActivityPage />);
    expect(screen.getByRole("heading", { level: 1, name: "All activity" })).toBeTruthy();
    expect(screen.getByText("Every connection Pivane has seen, across all apps.")).toBeTruthy();
    expect(screen.getByText("No traffic recorded yet. Add an app to choose the connection it uses.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Add App" }));
    expect(ui.openAddApp).toHaveBeenCalledWith();
  });
});
