import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { TIMED_OUT_MESSAGE } from "@/bridge/bridge";
import { addressEvaluations } from "@/bridge/golden-records";
import type { AddressEvaluation, InterfaceRouteCheck, RulesPageView } from "@/bridge/types";
import type { RuleEditorArgs } from "@/shell/dialog-args";
import { fakeHost } from "@/test/fake-host";
import { RuleEditorDialog } from "@/views/rule-editor/rule-editor-dialog";

const host = fakeHost();

const iface = (luid: string, name: string, available = true): InterfaceRouteCheck => ({
  luid,
  name,
  available,
  blocked: null,
  routes: [],
});
const WIFI = iface("11", "Wi-Fi");
const ETHERNET = iface("22", "Ethernet");
const VPN = iface("33", "Work VPN");

function verdict(over: Partial<AddressEvaluation> = {}): AddressEvaluation {
  return {
    ipHint: null,
    interfaces: [WIFI, ETHERNET],
    interfacesHint: null,
    valid: true,
    preselect: null,
    ...over,
  };
}

const ADD: RuleEditorArgs = { groupId: 4, appName: "Steam", mode: "add", initialAddresses: "10.1.0.0/16" };
const EDIT: RuleEditorArgs = {
  groupId: 4,
  appName: "Steam",
  mode: "edit",
  seed: { ruleId: 9, addresses: "10.2.0.0/16", name: "Lab", enabled: false, target: "11" },
};

let rulesValue = 0;
const rules = (): RulesPageView => ({ contention: null, groups: [], hideSystemRules: rulesValue++ % 2 === 0 });

function openEditor(args: RuleEditorArgs) {
  const onOpenChange = vi.fn();
  render(<RuleEditorDialog open args={args} onOpenChange={onOpenChange} />);
  return onOpenChange;
}

const evaluations = () => host.requests("evaluateRule");
const lastEvaluation = () => evaluations().at(-1)!;
const addressField = () => screen.getByLabelText("IP addresses") as HTMLInputElement;
const saveButton = (label = "Add Rule") => screen.getByRole("button", { name: label }) as HTMLButtonElement;
const routeList = () => screen.getByRole("list", { name: "Route via" });
const interfaceNames = () =>
  within(routeList())
    .queryAllByRole("button")
    .map((b) => b.textContent!.trim());
const chosenInterface = () =>
  within(routeList())
    .queryAllByRole("button")
    .filter((b) => b.getAttribute("aria-pressed") === "true")
    .map((b) => b.textContent!.trim());

function type(text: string) {
  fireEvent.change(addressField(), { target: { value: text } });
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("opening", () => {
  it.each([
    [
      "add mode with addresses",
      ADD,
      { addresses: "10.1.0.0/16", groupId: 4, editRuleId: null, editTarget: null },
      "Add Rule",
    ],
    [
      "add mode without addresses",
      { groupId: 4, appName: "Steam", mode: "add" } as RuleEditorArgs,
      { addresses: "", groupId: 4, editRuleId: null, editTarget: null },
      "Add Rule",
    ],
    ["edit mode", EDIT, { addresses: "10.2.0.0/16", groupId: 4, editRuleId: 9, editTarget: "11" }, "Save"],
  ])("%s evaluates the text at once", (_name, args, payload, saveLabel) => {
    openEditor(args);
    expect(evaluations().map((m) => m.payload)).toEqual([payload]);
    expect(screen.getByRole("heading", { name: args.mode === "edit" ? "Edit Rule" : "Add Rule" })).toBeTruthy();
    expect(screen.getByText("For Steam")).toBeTruthy();
    expect(addressField().value).toBe(payload.addresses);
    expect(saveButton(saveLabel).disabled).toBe(true);
  });

  it("fills the fields from the rule being edited", () => {
    openEditor(EDIT);
    expect((screen.getByLabelText("Rule name (optional)") as HTMLInputElement).value).toBe("Lab");
    expect(screen.getByRole("checkbox", { name: "Enable this rule" }).getAttribute("aria-checked")).toBe("false");
  });

  it("keeps Save disabled while the app says the addresses are not valid", async () => {
    openEditor(ADD);
    await host.reply(
      lastEvaluation(),
      verdict({ valid: false, preselect: "11", ipHint: { text: "Not an address", error: true } }),
    );
    expect(chosenInterface()).toEqual(["Wi-Fi"]);
    expect(saveButton().disabled).toBe(true);
    const hint = screen.getByText("Not an address");
    expect(hint.className).toContain("text-destructive");
  });
});

describe("the app's own replies", () => {
  const unusable = (name: string) => `${name} (Does not handle rule's IP addresses)`;

  it("shows a blank text's hints, with no interface to choose", async () => {
    openEditor({ groupId: 2, appName: "Games", mode: "add" });
    const reply = addressEvaluations.blank();
    await host.reply(lastEvaluation(), reply);
    expect(screen.getByText(reply.ipHint!.text).className).not.toContain("text-destructive");
    expect(screen.getByText(reply.interfacesHint!.text)).toBeTruthy();
    expect(interfaceNames()).toEqual(reply.interfaces.map((i) => unusable(i.name)));
    expect(saveButton().disabled).toBe(true);
  });

  it.each([
    ["a malformed piece", "10.0.0.1, 10.0.0.300", addressEvaluations.invalid()],
    ["a whole family", "0.0.0.0/0", addressEvaluations.wholeFamily()],
    ["an address another rule holds", "10.1.2.3", addressEvaluations.covered()],
  ])("shows the refusal of %s as an error and keeps Save disabled", async (_name, addresses, reply) => {
    openEditor({ groupId: 2, appName: "Games", mode: "add", initialAddresses: addresses });
    await host.reply(lastEvaluation(), reply);
    expect(screen.getByText(reply.ipHint!.text).className).toContain("text-destructive");
    expect(saveButton().disabled).toBe(true);
  });

  it("lets only the interfaces that carry every address be chosen", async () => {
    openEditor({ groupId: 2, appName: "Games", mode: "add", initialAddresses: "8.8.8.8, fd00:8::5" });
    const reply = addressEvaluations.blocked();
    await host.reply(lastEvaluation(), reply);
    expect(interfaceNames()).toEqual(reply.interfaces.map((i) => (i.available ? i.name : unusable(i.name))));
    expect(chosenInterface()).toEqual([]);
    const usable = reply.interfaces.find((i) => i.available)!;
    fireEvent.click(within(routeList()).getByRole("button", { name: usable.name }));
    expect(chosenInterface()).toEqual([usable.name]);
    expect(saveButton().disabled).toBe(false);
  });

  it("chooses the interface the app preselects for an edited rule", async () => {
    const reply = addressEvaluations.preselect();
    openEditor({
      groupId: 1,
      appName: "steam",
      mode: "edit",
      seed: { ruleId: 1, addresses: "10.20.1.0/24", name: "", enabled: true, target: reply.preselect },
    });
    await host.reply(lastEvaluation(), reply);
    expect(chosenInterface()).toEqual(reply.interfaces.filter((i) => i.luid === reply.preselect).map((i) => i.name));
    expect(saveButton("Save").disabled).toBe(false);
  });
});

describe("the chosen interface after each reply", () => {
  it.each([
    ["keeps the rule's own interface while it is available", verdict({ preselect: "22" }), ["Wi-Fi"]],
    [
      "takes the suggestion when the own one is unavailable",
      verdict({ interfaces: [iface("11", "Wi-Fi", false), ETHERNET], preselect: "22" }),
      ["Ethernet"],
    ],
    [
      "takes the suggestion when the own one is gone",
      verdict({ interfaces: [ETHERNET, VPN], preselect: "33" }),
      ["Work VPN"],
    ],
    [
      "chooses nothing when the suggestion is unavailable too",
      verdict({ interfaces: [iface("11", "Wi-Fi", false), iface("22", "Ethernet", false)], preselect: "22" }),
      [],
    ],
    ["chooses nothing without a suggestion", verdict({ interfaces: [ETHERNET], preselect: null }), []],
  ])("%s", async (_name, reply, chosen) => {
    openEditor(EDIT);
    await host.reply(lastEvaluation(), reply);
    expect(chosenInterface()).toEqual(chosen);
    expect(saveButton("Save").disabled).toBe(chosen.length === 0);
  });

  it("marks an unavailable interface and does not let it be chosen", async () => {
    openEditor(ADD);
    await host.reply(lastEvaluation(), verdict({ interfaces: [WIFI, iface("22", "Ethernet", false)] }));
    const ethernet = within(routeList()).getByRole("button", {
      name: "Ethernet (Does not handle rule's IP addresses)",
    });
    expect((ethernet as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(routeList()).getByRole("button", { name: "Wi-Fi" }));
    expect(chosenInterface()).toEqual(["Wi-Fi"]);
    expect(saveButton().disabled).toBe(false);
  });

  it("asks again for the text sent last on each later rules push, and follows the answer", async () => {
    await host.push("rules", rules());
    openEditor(EDIT);
    expect(evaluations()).toHaveLength(1);
    await host.reply(lastEvaluation(), verdict());
    expect(chosenInterface()).toEqual(["Wi-Fi"]);

    await host.push("rules", rules());
    expect(evaluations()).toHaveLength(2);
    expect(lastEvaluation().payload.addresses).toBe("10.2.0.0/16");
    await host.reply(lastEvaluation(), verdict({ interfaces: [ETHERNET, VPN], preselect: "33" }));
    expect(chosenInterface()).toEqual(["Work VPN"]);
  });
});

describe("typing", () => {
  it("sends one evaluation, 200 ms after the last keystroke, with the text typed last", () => {
    openEditor(ADD);
    for (const text of ["1", "10", "10.0", "10.0.0.1"]) {
      type(text);
      act(() => void vi.advanceTimersByTime(150));
    }
    expect(evaluations()).toHaveLength(1);
    act(() => void vi.advanceTimersByTime(49));
    expect(evaluations()).toHaveLength(1);
    act(() => void vi.advanceTimersByTime(1));
    expect(evaluations().map((m) => m.payload.addresses)).toEqual(["10.1.0.0/16", "10.0.0.1"]);
    act(() => void vi.advanceTimersByTime(1000));
    expect(evaluations()).toHaveLength(2);
  });

  it("drops replies to requests older than the latest", async () => {
    openEditor(ADD);
    type("10.0.0.1");
    act(() => void vi.advanceTimersByTime(200));
    type("192.168.1.1");
    act(() => void vi.advanceTimersByTime(200));
    const [opening, older, newest] = evaluations();
    expect(newest.payload.addresses).toBe("192.168.1.1");

    await host.reply(newest, verdict({ interfaces: [ETHERNET], preselect: "22" }));
    await host.reply(older, verdict({ interfaces: [WIFI], preselect: "11" }));
    await host.reply(opening, verdict({ interfaces: [VPN], preselect: "33" }));

    expect(interfaceNames()).toEqual(["Ethernet"]);
    expect(chosenInterface()).toEqual(["Ethernet"]);
    fireEvent.click(saveButton());
    expect(host.requests("saveRule").map((m) => m.payload)).toEqual([
      { groupId: 4, editRuleId: null, addresses: "192.168.1.1", name: "", luid: "22", enabled: true },
    ]);
  });

  it("keeps Save disabled until the reply in hand is for exactly the text in the field", async () => {
    openEditor(ADD);
    await host.reply(lastEvaluation(), verdict({ preselect: "11" }));
    expect(saveButton().disabled).toBe(false);

    type("10.0.0.1");
    act(() => void vi.advanceTimersByTime(200));
    type("10.0.0.12");
    expect(saveButton().disabled).toBe(true);
    // The newest request so far, but for the text before the last keystroke.
    await host.reply(lastEvaluation(), verdict({ preselect: "11" }));
    expect(lastEvaluation().payload.addresses).toBe("10.0.0.1");
    expect(saveButton().disabled).toBe(true);

    act(() => void vi.advanceTimersByTime(200));
    expect(lastEvaluation().payload.addresses).toBe("10.0.0.12");
    await host.reply(lastEvaluation(), verdict({ preselect: "11" }));
    expect(saveButton().disabled).toBe(false);
  });

  it("leaves the last evaluation and choice as they were when an evaluation fails", async () => {
    openEditor(ADD);
    await host.reply(lastEvaluation(), verdict({ preselect: "22" }));
    type("10.0.0.1");
    act(() => void vi.advanceTimersByTime(200));
    await host.fail(lastEvaluation(), "no network");
    expect(interfaceNames()).toEqual(["Wi-Fi", "Ethernet"]);
    expect(chosenInterface()).toEqual(["Ethernet"]);
    expect(saveButton().disabled).toBe(true);
  });
});

describe("saving", () => {
  async function ready(args = EDIT) {
    const onOpenChange = openEditor(args);
    await host.reply(lastEvaluation(), verdict());
    return onOpenChange;
  }

  it("sends the rule and closes on success", async () => {
    const onOpenChange = await ready();
    fireEvent.change(screen.getByLabelText("Rule name (optional)"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("checkbox", { name: "Enable this rule" }));
    fireEvent.click(saveButton("Save"));
    const [save] = host.requests("saveRule");
    expect(save.payload).toEqual({
      groupId: 4,
      editRuleId: 9,
      addresses: "10.2.0.0/16",
      name: "",
      luid: "11",
      enabled: true,
    });
    expect(saveButton("Save").disabled).toBe(true);
    expect(onOpenChange).not.toHaveBeenCalled();
    await host.reply(save, null);
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it.each([
    ["the app's text", "The addresses overlap another rule.", "The addresses overlap another rule."],
    ["a failure without text", "", "Could not save"],
  ])("shows %s in the address hint and lets the user try again", async (_name, error, shown) => {
    const onOpenChange = await ready();
    fireEvent.click(saveButton("Save"));
    await host.fail(host.requests("saveRule")[0], error);
    expect(screen.getByText(shown).className).toContain("text-destructive");
    expect(onOpenChange).not.toHaveBeenCalled();
    expect(saveButton("Save").disabled).toBe(false);
    fireEvent.click(saveButton("Save"));
    expect(host.requests("saveRule")).toHaveLength(2);
  });

  it("shows a save that timed out as a failure", async () => {
    await ready();
    fireEvent.click(saveButton("Save"));
    await act(async () => void vi.advanceTimersByTime(90_000));
    expect(screen.getByText(TIMED_OUT_MESSAGE).className).toContain("text-destructive");
    expect(saveButton("Save").disabled).toBe(false);
  });

  it("keeps the failure in view through the re-evaluation the app's rules push brings, until the addresses change", async () => {
    await host.push("rules", rules());
    await ready();
    fireEvent.click(saveButton("Save"));
    await host.fail(host.requests("saveRule")[0], "invalid interface");
    await host.push("rules", rules());
    await host.reply(lastEvaluation(), verdict({ ipHint: { text: "1 address", error: false } }));
    expect(screen.getByText("invalid interface")).toBeTruthy();
    expect(screen.queryByText("1 address")).toBeNull();

    type("10.2.0.0/24");
    expect(screen.queryByText("invalid interface")).toBeNull();
    expect(screen.getByText("1 address").className).toContain("text-muted-foreground");
  });
});

describe("each opening", () => {
  it("starts afresh and ignores the replies meant for an earlier opening", async () => {
    const onOpenChange = vi.fn();
    const { rerender } = render(<RuleEditorDialog open args={EDIT} onOpenChange={onOpenChange} />);
    type("10.9.0.0/16");
    const first = lastEvaluation();
    rerender(<RuleEditorDialog open={false} args={EDIT} onOpenChange={onOpenChange} />);
    rerender(<RuleEditorDialog open args={ADD} onOpenChange={onOpenChange} />);
    expect(addressField().value).toBe("10.1.0.0/16");
    await host.reply(first, verdict({ interfaces: [VPN] }));
    expect(interfaceNames()).toEqual([]);
    await host.reply(lastEvaluation(), verdict());
    expect(interfaceNames()).toEqual(["Wi-Fi", "Ethernet"]);
  });
});
