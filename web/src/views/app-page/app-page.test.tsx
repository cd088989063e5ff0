import { fireEvent, render, screen, within } from "@testing-library/react";
import type * as React from "react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { richActivity, richRulesPage } from "@/bridge/golden-records";
import type { ActivityRow, GroupCard, GroupSection, RuleRow } from "@/bridge/types";
import { TooltipProvider } from "@/components/ui/tooltip";
import { UiProvider } from "@/shell/ui-provider";
import { fakeHost } from "@/test/fake-host";
import { AppPage } from "@/views/app-page/app-page";
import { MAKE_OWN_BODY } from "@/views/app-page/rule-row-item";

// The activity table is another view; here it only shows what the page hands it.
vi.mock("@/views/activity/activity-table", () => ({
  ActivityTable: (props: {
    collapsed: ActivityRow[];
    raw: ActivityRow[];
    empty?: React.ReactNode;
    scopeGroup?: { id: number; name: string } | null;
  }) => (
    <div
      data-testid="activity-table"
      data-collapsed={props.collapsed.map((r) => r.ruleId).join(",")}
      data-raw={props.raw.map((r) => r.ruleId).join(",")}
      data-scope={JSON.stringify(props.scopeGroup)}
    >
      {props.empty}
    </div>
  ),
}));

const host = fakeHost();

beforeAll(() => {
  // Layout calls the menus and selects make that jsdom lacks.
  Element.prototype.scrollIntoView = () => {};
  Element.prototype.hasPointerCapture = () => false;
  Element.prototype.releasePointerCapture = () => {};
});

beforeEach(() => {
  window.getSelection()?.removeAllRanges();
});

function rule(id: number, over: Partial<RuleRow> = {}): RuleRow {
  return {
    id,
    groupId: 7,
    title: null,
    name: "",
    chips: [`10.0.${id}.0/24`],
    isCatchall: false,
    isAutomatic: false,
    enabled: true,
    recordCount: 0,
    blocked: null,
    interfaceCurrent: "100",
    interfaceOptions: [
      { key: "100", label: "Wi-Fi", selectable: true, status: "live" },
      { key: "200", label: "Ethernet", selectable: false, status: "offline" },
      { key: "300", label: "Work VPN", selectable: true, status: "live" },
    ],
    systemRoutedLabel: null,
    systemRoutedSplit: [],
    showMenu: true,
    edit: { addresses: `10.0.${id}.0/24`, name: "", enabled: true, target: "100" },
    reset: null,
    delete: {
      label: "Delete Rule",
      title: "Delete this rule?",
      body: "Its traffic goes back to the default.",
      confirm: "Delete",
      tone: "danger",
    },
    ...over,
  };
}

function section(key: string, title: string, rows: RuleRow[], over: Partial<GroupSection> = {}): GroupSection {
  return {
    key,
    title,
    summary: "",
    detail: "",
    kind: "internet",
    open: true,
    isCatchall: false,
    isSystem: false,
    rows,
    ...over,
  };
}

const CATCHALL = section(
  "catchall",
  "Everything else",
  [rule(1, { isCatchall: true, chips: ["Any IPv4", "Any IPv6"] })],
  {
    isCatchall: true,
    kind: "other",
  },
);
const INTERNET = section("category:Internet", "Internet", [rule(2, { title: "Work servers" }), rule(3)]);
const SYSTEM = section("category:System traffic", "System traffic", [rule(4), rule(5)], {
  isSystem: true,
  kind: "system",
  summary: "DNS and time",
  open: false,
});
const LOCAL = section("category:Local network", "Local network", [rule(6)], { kind: "local" });

function group(sections: GroupSection[], over: Partial<GroupCard> = {}): GroupCard {
  return {
    id: 7,
    name: "Steam",
    path: "C:\\Program Files (x86)\\Steam\\steam.exe",
    coverage: null,
    icon: "app-window",
    isCatchallGroup: false,
    deletable: true,
    sections,
    leftOut: null,
    ...over,
  };
}

const GROUP = group([CATCHALL, INTERNET, SYSTEM, LOCAL]);

function connection(ruleId: number): ActivityRow {
  return { key: `k${ruleId}`, ruleId } as ActivityRow;
}

function page(card: GroupCard = GROUP, hideSystemRules = false) {
  return (
    <TooltipProvider>
      <UiProvider>
        <AppPage group={card} hideSystemRules={hideSystemRules} />
      </UiProvider>
    </TooltipProvider>
  );
}

const table = () => screen.getByTestId("activity-table");
const tableRules = () => table().dataset.collapsed;
const filterBadge = () =>
  screen.queryByRole("button", { name: "Clear rule filter" })?.closest("[data-slot=badge]") ?? null;
const labelOf = (text: string | RegExp) =>
  screen.getByRole("button", { name: typeof text === "string" ? new RegExp(`^${text}`) : text });
const rowOf = (text: string) => labelOf(text).closest("[data-slot=rule-row]") as HTMLElement;
const alert = () => screen.queryByRole("alertdialog");

async function choose(combobox: string, option: string) {
  fireEvent.keyDown(screen.getByRole("combobox", { name: combobox }), { key: "Enter" });
  fireEvent.click(await screen.findByRole("option", { name: option }));
}

function openRowMenu(text: string) {
  fireEvent.keyDown(within(rowOf(text)).getByRole("button", { name: "Rule actions" }), { key: "Enter" });
}

async function answer(button: string) {
  fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: button }));
  await Promise.resolve();
}

describe("sections", () => {
  it.each([
    [false, ["Internet", "Local network", "Everything else", "System traffic - DNS and time"]],
    [true, ["Internet", "Local network", "Everything else"]],
  ])(
    "with hide-system-rules %s: the app's own sections, then the catch-all, then the system one",
    async (hide, titles) => {
      render(page(GROUP, hide));
      const shown = [
        ...document.querySelectorAll("[data-slot=rule-section] h3, [data-slot=system-section] button"),
      ].map((el) => el.textContent!.replace(/\d+ rules?$/, ""));
      expect(shown).toEqual(titles);

      // Hidden or not, the system rules' connections are the group's.
      await host.push("activity", { collapsed: [1, 2, 4, 5, 6, 99].map(connection), raw: [5, 99].map(connection) });
      expect(tableRules()).toBe("1,2,4,5,6");
      expect(table().dataset.raw).toBe("5");
      expect(table().textContent).toBe("No traffic recorded for this app yet.");
      expect(JSON.parse(table().dataset.scope!)).toEqual({ id: 7, name: "Steam" });
    },
  );

  it("toggles the system section only through the app", async () => {
    const { rerender } = render(page());
    const toggle = screen.getByRole("button", { name: /^System traffic - DNS and time/ });
    expect(toggle.textContent).toContain("2 rules");
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(toggle);
    expect(host.commands("toggleSection").map((m) => m.payload)).toEqual([
      { groupId: 7, section: "category:System traffic" },
    ]);
    expect(screen.queryByRole("button", { name: /^10\.0\.4\.0/ })).toBeNull();

    rerender(page(group([CATCHALL, INTERNET, { ...SYSTEM, open: true }, LOCAL])));
    expect(rowOf("10.0.4.0").className).toContain("opacity-60");
    expect(rowOf("10.0.6.0").className).not.toContain("opacity-60");
  });
});

describe("the app's own rules page", () => {
  const cards = richRulesPage().groups.map((card) => [card.name, card] as const);

  it.each(cards)(
    "shows %s's sections, each open one with its rows, and the group's connections",
    async (name, card) => {
      render(page(card));
      const shown = [
        ...document.querySelectorAll("[data-slot=rule-section] h3, [data-slot=system-section] button"),
      ].map((el) => el.textContent!.replace(/\d+ rules?$/, ""));
      const system = card.sections.filter((s) => s.isSystem);
      const own = card.sections.filter((s) => !s.isSystem && !s.isCatchall);
      const catchall = card.sections.filter((s) => s.isCatchall);
      expect(shown).toEqual([
        ...own.map((s) => s.title),
        ...catchall.map((s) => s.title),
        ...system.map((s) => (s.summary ? `${s.title} - ${s.summary}` : s.title)),
      ]);
      const rows = [...own, ...catchall, ...system.filter((s) => s.open)].flatMap((s) => s.rows);
      expect(document.querySelectorAll("[data-slot=rule-row]")).toHaveLength(rows.length);

      const activity = richActivity();
      await host.push("activity", activity);
      const ids = new Set(card.sections.flatMap((s) => s.rows.map((r) => r.id)));
      expect(tableRules()).toBe(
        activity.collapsed
          .filter((r) => ids.has(r.ruleId))
          .map((r) => r.ruleId)
          .join(","),
      );
      expect(JSON.parse(table().dataset.scope!)).toEqual({ id: card.id, name });
    },
  );
});

describe("the rule filter", () => {
  beforeEach(async () => {
    await host.push("activity", { collapsed: [1, 2, 3, 4, 2, 99].map(connection), raw: [2, 3].map(connection) });
  });

  it.each([
    ["a rule's title", "Work servers", "Work servers", "2,2"],
    ["its section's title for an untitled rule", "10.0.3.0", "Internet", "3"],
    ["its section's title for a hidden system rule", "10.0.4.0", "System traffic", "4"],
  ])("is labelled with %s", async (_name, label, badge, rules) => {
    render(page(group([CATCHALL, INTERNET, { ...SYSTEM, open: true }, LOCAL])));
    fireEvent.click(labelOf(label));
    expect(filterBadge()!.textContent).toBe(badge);
    expect(tableRules()).toBe(rules);
    expect(table().textContent).toBe("No traffic recorded for this rule yet.");
    expect(table().closest("[data-slot=card]")!.className).toContain("ring-primary");
    expect(rowOf(label).dataset.selected).toBe("true");
  });

  it.each([
    ["clicking the rule again", () => fireEvent.click(labelOf("Work servers"))],
    ["its Clear filter hint", () => fireEvent.click(within(labelOf("Work servers")).getByText("Clear filter"))],
    ["Enter on the rule", () => fireEvent.keyDown(labelOf("Work servers"), { key: "Enter" })],
    ["the badge's clear button", () => fireEvent.click(screen.getByRole("button", { name: "Clear rule filter" }))],
    [
      "the row's context menu",
      () => {
        fireEvent.contextMenu(rowOf("Work servers"));
        fireEvent.click(screen.getByRole("menuitem", { name: "Clear activity filter" }));
      },
    ],
  ])("is cleared by %s", (_name, clear) => {
    render(page());
    fireEvent.click(labelOf("Work servers"));
    expect(filterBadge()).not.toBeNull();
    clear();
    expect(filterBadge()).toBeNull();
    expect(tableRules()).toBe("1,2,3,4,2");
    expect(table().closest("[data-slot=card]")!.className).not.toContain("ring-primary");
  });

  it("is set from the row's context menu and by Space", () => {
    render(page());
    const row = rowOf("10.0.3.0");
    fireEvent.contextMenu(row);
    expect(row.className).toContain("bg-muted");
    fireEvent.click(screen.getByRole("menuitem", { name: "Filter activity to this rule" }));
    expect(filterBadge()!.textContent).toBe("Internet");
    fireEvent.keyDown(labelOf("Work servers"), { key: " " });
    expect(filterBadge()!.textContent).toBe("Work servers");
  });

  it("moves to a clicked rule and is dropped when the selected rule goes away", () => {
    const { rerender } = render(page());
    fireEvent.click(labelOf("10.0.3.0"));
    expect(tableRules()).toBe("3");
    rerender(page(group([CATCHALL, { ...INTERNET, rows: [INTERNET.rows[0]] }, SYSTEM, LOCAL])));
    expect(filterBadge()).toBeNull();
    expect(tableRules()).toBe("1,2,4,2");
    expect(table().textContent).toBe("No traffic recorded for this app yet.");
  });

  it("is not toggled by a click on an address or while text is selected", () => {
    render(page());
    const chip = within(labelOf("Work servers")).getByText("10.0.2.0/24");
    fireEvent.click(chip);
    expect(filterBadge()).toBeNull();
    const range = document.createRange();
    range.selectNodeContents(chip);
    window.getSelection()!.addRange(range);
    fireEvent.click(labelOf("Work servers"));
    expect(filterBadge()).toBeNull();
  });
});

describe("rule labels", () => {
  it.each([
    [
      "a titled rule",
      rule(2, { title: "Work servers", chips: ["10.1.0.0/16", "10.2.0.0/16"] }),
      "Work servers",
      ["10.1.0.0/16", "10.2.0.0/16"],
    ],
    ["an untitled rule", rule(3, { chips: ["8.8.8.8", "1.1.1.1"] }), "8.8.8.8", ["8.8.8.8", "1.1.1.1"]],
    ["a catch-all rule", rule(1, { isCatchall: true, chips: ["Any IPv4", "Any IPv6"] }), "Any IPv4 · Any IPv6", []],
  ])("%s", (_name, row, start, badges) => {
    render(page(group([section("s", "Internet", [row])])));
    const label = labelOf(start);
    expect(label.textContent).toContain(start);
    expect([...label.querySelectorAll("[data-variant=outline]")].map((b) => b.textContent)).toEqual(badges);
    expect(screen.getByRole("combobox", { name: `Connection for ${row.title ?? row.chips.join(", ")}` })).toBeTruthy();
  });

  it.each([
    [true, "secondary"],
    [false, "destructive"],
  ])("shows a blocked note (quiet %s) as a %s badge", (quiet, variant) => {
    const blocked = { label: "Blocked", reason: "The VPN is down", quiet };
    render(page(group([section("s", "Internet", [rule(3, { blocked })])])));
    expect(within(labelOf("10.0.3.0")).getByText("Blocked").dataset.variant).toBe(variant);
  });

  it("offers to copy an address from its own context menu", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(page());
    fireEvent.contextMenu(within(labelOf("Work servers")).getByText("10.0.2.0/24"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Copy 10.0.2.0/24" }));
    expect(writeText).toHaveBeenCalledWith("10.0.2.0/24");
    expect(screen.queryByRole("menuitem", { name: "Filter activity to this rule" })).toBeNull();
  });
});

describe("the connection chooser", () => {
  const automatic = rule(3, {
    isAutomatic: true,
    interfaceCurrent: null,
    systemRoutedLabel: "System routed",
    systemRoutedSplit: [
      { family: "IPv4", interface: "Wi-Fi" },
      { family: "IPv6", interface: "Work VPN" },
    ],
    delete: null,
  });
  const reset = {
    label: "Reset",
    title: "Hand this back to the system?",
    body: "Your choice goes and the automatic rule returns.",
    confirm: "Use System routed",
    tone: "danger" as const,
  };

  it("retargets an automatic rule at once, without asking, and notes it once the app agrees", async () => {
    const { rerender } = render(page(group([section("s", "Internet", [automatic])])));
    const chooser = screen.getByRole("combobox", { name: "Connection for 10.0.3.0/24" });
    expect(chooser.className).toContain("border-dashed");
    expect(chooser.textContent).toBe("IPv4Wi-FiIPv6Work VPN");
    await choose("Connection for 10.0.3.0/24", "Work VPN");
    expect(host.commands("retargetRule").map((m) => m.payload)).toEqual([{ groupId: 7, ruleId: 3, luid: "300" }]);
    expect(alert()).toBeNull();
    const note = "This is now your own rule. To undo it, choose System routed.";
    expect(screen.queryByText(note)).toBeNull();

    const own = { ...automatic, isAutomatic: false, interfaceCurrent: "300", systemRoutedSplit: [], reset };
    rerender(page(group([section("s", "Internet", [own])])));
    expect(screen.getByText(note)).toBeTruthy();
    expect(screen.getByRole("combobox", { name: "Connection for 10.0.3.0/24" }).textContent).toBe("Work VPN");
  });

  it("lists the system entry, then the interfaces, with the ones that cannot be chosen disabled", async () => {
    render(
      page(
        group([
          section("s", "Internet", [rule(3, { interfaceCurrent: "200", systemRoutedLabel: "System routed", reset })]),
        ]),
      ),
    );
    const chooser = screen.getByRole("combobox", { name: "Connection for 10.0.3.0/24" });
    expect(chooser.textContent).toBe("Ethernet");
    fireEvent.keyDown(chooser, { key: "Enter" });
    const list = await screen.findByRole("listbox");
    expect([...list.querySelectorAll("[data-slot=select-label], [role=option]")].map((el) => el.textContent)).toEqual([
      "Follow the system",
      "System routed",
      "Or choose an interface",
      "Wi-Fi",
      "Ethernet",
      "Work VPN",
    ]);
    expect(screen.getByRole("option", { name: "Ethernet" }).getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByRole("option", { name: "Wi-Fi" }).getAttribute("aria-disabled")).toBeNull();
  });

  it("labels its list Interface when there is no system entry", async () => {
    render(page(group([section("s", "Internet", [rule(3)])])));
    fireEvent.keyDown(screen.getByRole("combobox", { name: "Connection for 10.0.3.0/24" }), { key: "Enter" });
    const list = await screen.findByRole("listbox");
    expect([...list.querySelectorAll("[data-slot=select-label]")].map((el) => el.textContent)).toEqual(["Interface"]);
    expect(screen.queryByRole("option", { name: "System routed" })).toBeNull();
  });

  it.each([
    ["confirmed", "Use System routed", [{ groupId: 7, ruleId: 3 }]],
    ["cancelled", "Cancel", []],
  ])("following the system with a reset asks first (%s)", async (_name, button, sent) => {
    render(page(group([section("s", "Internet", [rule(3, { systemRoutedLabel: "System routed", reset })])])));
    await choose("Connection for 10.0.3.0/24", "System routed");
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText("Hand this back to the system?")).toBeTruthy();
    expect(within(dialog).getByText("Your choice goes and the automatic rule returns.")).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: "Use System routed" }).dataset.variant).toBe("destructive");
    await answer(button);
    expect(host.commands("deleteRule").map((m) => m.payload)).toEqual(sent);
    expect(host.commands("retargetRule")).toEqual([]);
  });

  it("following the system without a reset changes nothing", async () => {
    render(page(group([section("s", "Internet", [rule(3, { systemRoutedLabel: "System routed" })])])));
    await choose("Connection for 10.0.3.0/24", "System routed");
    expect(alert()).toBeNull();
    expect(host.posted).toEqual([]);
    expect(screen.getByRole("combobox", { name: "Connection for 10.0.3.0/24" }).textContent).toBe("Wi-Fi");
  });

  it("retargets a rule of the user's own without a note", async () => {
    render(page(group([section("s", "Internet", [rule(3)])])));
    await choose("Connection for 10.0.3.0/24", "Work VPN");
    expect(host.commands("retargetRule").map((m) => m.payload)).toEqual([{ groupId: 7, ruleId: 3, luid: "300" }]);
    expect(screen.queryByText(/This is now your own rule/)).toBeNull();
  });
});

describe("the rule menu", () => {
  const automatic = rule(3, { isAutomatic: true, systemRoutedLabel: "System routed", delete: null });

  it("asks before editing an automatic rule, then opens the editor with the rule", async () => {
    render(page(group([section("s", "Internet", [automatic])])));
    openRowMenu("10.0.3.0");
    fireEvent.click(await screen.findByRole("menuitem", { name: "Edit Rule" }));
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByRole("heading", { name: "Make this your own rule?" })).toBeTruthy();
    expect(dialog.querySelector("[data-slot=alert-dialog-description]")!.textContent).toBe(MAKE_OWN_BODY);
    expect(MAKE_OWN_BODY).toContain("goes down.\n\nMaking it your own");
    expect(within(dialog).getByRole("button", { name: "Edit Rule" }).dataset.variant).toBe("default");
    expect(host.requests("evaluateRule")).toEqual([]);
    await answer("Edit Rule");

    expect(await screen.findByRole("heading", { name: "Edit Rule" })).toBeTruthy();
    expect(screen.getByText("For Steam")).toBeTruthy();
    expect(host.requests("evaluateRule").map((m) => m.payload)).toEqual([
      { addresses: "10.0.3.0/24", groupId: 7, editRuleId: 3, editTarget: "100" },
    ]);
  });

  it("does not open the editor when the user keeps the rule automatic", async () => {
    render(page(group([section("s", "Internet", [automatic])])));
    openRowMenu("10.0.3.0");
    fireEvent.click(await screen.findByRole("menuitem", { name: "Edit Rule" }));
    await answer("Cancel");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(host.requests("evaluateRule")).toEqual([]);
  });

  it("opens the editor at once for a rule of the user's own", async () => {
    render(
      page(
        group([
          section("s", "Internet", [
            rule(3, { edit: { addresses: "8.8.8.8", name: "DNS", enabled: false, target: null } }),
          ]),
        ]),
      ),
    );
    fireEvent.contextMenu(rowOf("10.0.3.0"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Edit Rule" }));
    expect(await screen.findByRole("heading", { name: "Edit Rule" })).toBeTruthy();
    expect(alert()).toBeNull();
    expect(host.requests("evaluateRule").map((m) => m.payload)).toEqual([
      { addresses: "8.8.8.8", groupId: 7, editRuleId: 3, editTarget: null },
    ]);
  });

  it.each([
    ["danger", "destructive"],
    ["info", "default"],
  ] as const)("deletes after asking with the app's texts (tone %s)", async (tone, variant) => {
    const remove = { label: "Remove", title: "Remove it?", body: "Gone for good.", confirm: "Remove rule", tone };
    render(page(group([section("s", "Internet", [rule(3, { delete: remove })])])));
    openRowMenu("10.0.3.0");
    const entry = await screen.findByRole("menuitem", { name: "Remove" });
    expect(entry.dataset.variant).toBe(variant);
    fireEvent.click(entry);
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText("Gone for good.")).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: "Remove rule" }).dataset.variant).toBe(variant);
    await answer("Remove rule");
    expect(host.commands("deleteRule").map((m) => m.payload)).toEqual([{ groupId: 7, ruleId: 3 }]);
  });

  it.each([
    ["no menu", { showMenu: false }, []],
    ["no edit values", { edit: null }, ["Delete Rule"]],
    ["no delete action", { delete: null }, ["Edit Rule"]],
  ])("with %s keeps the entries it has", (_name, over, entries) => {
    render(page(group([section("s", "Internet", [rule(3, over)])])));
    const row = rowOf("10.0.3.0");
    expect(within(row).queryByRole("button", { name: "Rule actions" }) === null).toBe(entries.length === 0);
    fireEvent.contextMenu(row);
    const menu = screen.getByRole("menu");
    expect(
      within(menu)
        .getAllByRole("menuitem")
        .map((m) => m.textContent),
    ).toEqual(["Filter activity to this rule", ...entries]);
    expect(menu.querySelectorAll("[data-slot=context-menu-separator]")).toHaveLength(entries.length ? 1 : 0);
  });
});

describe("the header", () => {
  it("shows the coverage, or the plain path without it", () => {
    const coverage = { kind: "App", line: "Only this program", detail: "" };
    const { rerender } = render(page(group([INTERNET], { coverage })));
    expect(screen.getByRole("heading", { level: 1, name: "Steam" })).toBeTruthy();
    expect(screen.getByText("App").dataset.variant).toBe("secondary");
    expect(screen.getByText("Only this program")).toBeTruthy();
    expect(document.querySelector("[data-slot=path-text]")!.getAttribute("title")).toBe(GROUP.path);
    rerender(page(group([INTERNET])));
    expect(document.querySelector("[data-slot=path-text]")).toBeNull();
    expect(screen.getByText(GROUP.path)).toBeTruthy();
  });

  it("shows the left-out note", () => {
    render(
      page(group([INTERNET], { leftOut: { short: "Left out", title: "Not filtered", detail: "Windows decides." } })),
    );
    const note = screen.getByRole("alert");
    expect(note.textContent).toBe("Not filtered" + "Windows decides.");
  });

  it("adds a rule through the editor", async () => {
    render(page());
    fireEvent.click(screen.getByRole("button", { name: "Add rule" }));
    expect(await screen.findByRole("heading", { name: "Add Rule" })).toBeTruthy();
    expect(host.requests("evaluateRule").map((m) => m.payload)).toEqual([
      { addresses: "", groupId: 7, editRuleId: null, editTarget: null },
    ]);
  });

  it("offers no app menu when the group cannot be deleted", () => {
    render(page(group([INTERNET], { deletable: false })));
    expect(screen.queryByRole("button", { name: "App actions" })).toBeNull();
  });

  it("deletes the app after asking", async () => {
    render(page());
    fireEvent.keyDown(screen.getByRole("button", { name: "App actions" }), { key: "Enter" });
    expect((await screen.findAllByRole("menuitem")).map((m) => m.textContent)).toEqual(["Rename", "Delete App"]);
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete App" }));
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText("Delete “Steam” and all of its rules? This cannot be undone.")).toBeTruthy();
    await answer("Delete");
    expect(host.commands("deleteGroup").map((m) => m.payload)).toEqual([{ groupId: 7 }]);
  });

  it("renames the app in its dialog", async () => {
    render(page());
    fireEvent.keyDown(screen.getByRole("button", { name: "App actions" }), { key: "Enter" });
    fireEvent.click(await screen.findByRole("menuitem", { name: "Rename" }));
    const field = (await screen.findByLabelText("Name")) as HTMLInputElement;
    expect(field.value).toBe("Steam");
    fireEvent.change(field, { target: { value: " Games " } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(host.commands("renameGroup").map((m) => m.payload)).toEqual([{ groupId: 7, name: "Games" }]);
  });
});
