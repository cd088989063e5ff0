import { render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import type { GroupCard, RuleRow } from "@/bridge/types";
import { RootScreen } from "@/shell/root-screen";
import { fakeHost } from "@/test/fake-host";

const row = (id: number, recordCount: number): RuleRow => ({
  id,
  groupId: 0,
  title: null,
  name: "",
  chips: ["10.0.0.0/8"],
  isCatchall: false,
  isAutomatic: false,
  enabled: true,
  recordCount,
  blocked: null,
  interfaceCurrent: null,
  interfaceOptions: [],
  systemRoutedLabel: null,
  systemRoutedSplit: [],
  showMenu: false,
  edit: null,
  reset: null,
  delete: null,
});

const group = (id: number, name: string, counts: number[], extra: Partial<GroupCard> = {}): GroupCard => ({
  id,
  name,
  path: "",
  coverage: null,
  icon: "app-window",
  isCatchallGroup: false,
  deletable: true,
  sections: [
    {
      key: "k",
      title: "Internet",
      summary: "",
      detail: "",
      kind: "internet",
      open: true,
      isCatchall: false,
      isSystem: false,
      rows: counts.map((c, i) => row(id * 10 + i, c)),
    },
  ],
  leftOut: null,
  ...extra,
});

const allApps = group(0, "All Apps", [1234], { icon: "globe", isCatchallGroup: true, deletable: false });

const host = fakeHost();

function renderShell() {
  render(<RootScreen />);
  host.push("mode", { mode: "ready", message: null });
}

const sidebarItems = () =>
  [...document.querySelectorAll("[data-sidebar=menu-button][data-size=lg]")].map((b) => b.textContent);
const selections = () => host.sent("setSelection");

describe("RootScreen", () => {
  it("waits for the mode, sends ready once and shows the error card", () => {
    render(<RootScreen />);
    expect(screen.getByText("Getting things ready...")).toBeTruthy();
    host.push("mode", { mode: "error", message: "The service could not be installed." });
    expect(screen.getByText("Pivane could not start")).toBeTruthy();
    expect(screen.getByText("The service could not be installed.")).toBeTruthy();
    expect(host.sent("ready")).toHaveLength(1);
  });
});

describe("MainShell", () => {
  it("lists the catch-all group last with its counts and texts", () => {
    renderShell();
    host.push("rules", {
      contention: null,
      groups: [
        allApps,
        group(1, "steam", [1]),
        group(2, "firefox", [0, 2]),
        group(3, "Left", [], { leftOut: { short: "Not running", title: "", detail: "" } }),
      ],
    });
    expect(sidebarItems()).toEqual([
      "All activityEvery app · 1,237 connections",
      "Ssteam1 rule · 1 connection",
      "Ffirefox2 rules · 2 connections",
      "LLeftNot running",
      "All Appsdefault · 1,234 connections",
    ]);
  });

  it("follows a pushed selection until the user chooses, then no longer", () => {
    renderShell();
    host.push("rules", { contention: null, groups: [allApps, group(1, "steam", [1]), group(2, "firefox", [1])] });
    host.push("selection", { kind: "view", view: "settings" });
    expect(screen.getByText("Loading settings…")).toBeTruthy();
    within(document.querySelector("[data-slot=sidebar]")!).getByText("firefox").click();
    host.push("selection", { kind: "view", view: "help" });
    expect(document.querySelector("[data-active=true]")!.textContent).toContain("firefox");
    expect(selections()).toEqual([{ kind: "app", id: 2 }]);
  });

  it("opens a group added anywhere, but not on the first list, and falls back when it goes", () => {
    renderShell();
    host.push("rules", { contention: null, groups: [allApps, group(1, "steam", [1])] });
    expect(selections()).toEqual([]);
    host.push("rules", { contention: null, groups: [allApps, group(1, "steam", [1]), group(5, "new", [])] });
    expect(selections()).toEqual([{ kind: "app", id: 5 }]);
    host.push("rules", { contention: null, groups: [allApps, group(1, "steam", [1])] });
    expect(selections()).toEqual([
      { kind: "app", id: 5 },
      { kind: "view", view: "activity" },
    ]);
  });

  it("shows a pushed group that is not listed yet as loading", () => {
    renderShell();
    host.push("selection", { kind: "app", id: 9 });
    expect(screen.getByText("Loading your apps…")).toBeTruthy();
  });

  it("asks the start-with-Windows question once while mounted", async () => {
    renderShell();
    host.push("startWithWindowsOffer", { show: true });
    expect(screen.getByText("Start Pivane when Windows starts?")).toBeTruthy();
    screen.getByRole("button", { name: "Turn on" }).click();
    await waitFor(() =>
      expect(host.requests("answerStartWithWindowsOffer").map((r) => r.payload)).toEqual([{ accept: true }]),
    );
    host.push("startWithWindowsOffer", { show: true });
    expect(screen.queryByText("Start Pivane when Windows starts?")).toBeNull();
  });
});
