import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { AddAppSeed } from "@/shell/dialog-args";
import { RootScreen } from "@/shell/root-screen";
import { START_WITH_WINDOWS_TEXT } from "@/shell/summaries";
import { UiProvider } from "@/shell/ui-provider";
import { fakeHost } from "@/test/fake-host";
import { OnboardingScreen } from "@/views/onboarding/onboarding-screen";

// The add-app dialog is its own view; here it only shows whether it was opened, and with what.
vi.mock("@/views/add-app/add-app-dialog", () => ({
  AddAppDialog: ({ open, seed }: { open: boolean; seed: AddAppSeed | null }) =>
    open ? <div role="dialog" aria-label="Add an app" data-seed={JSON.stringify(seed)} /> : null,
}));

const host = fakeHost();

const WELCOME = "Send each app out the connection you choose";
const TRAFFIC = "What Pivane does, and what it leaves alone";
const START = "Start split tunnelling";

const heading = () => screen.getByRole("heading", { level: 1 }).textContent;
const stepText = () => screen.getByText(/^Step \d of 3$/).textContent;
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const startBox = () => screen.getByRole("checkbox", { name: "Start Pivane when Windows starts" });

function renderScreen(phase: "welcome" | "setup") {
  return render(
    <UiProvider>
      <OnboardingScreen phase={phase} />
    </UiProvider>,
  );
}

async function toStartStep() {
  renderScreen("setup");
  fireEvent.click(button("Next step"));
  expect(heading()).toBe(START);
}

afterEach(() => vi.useRealTimers());

describe("OnboardingScreen, welcome phase", () => {
  it("opens on the first step with Back disabled", () => {
    renderScreen("welcome");
    expect(stepText()).toBe("Step 1 of 3");
    expect(heading()).toBe(WELCOME);
    expect(screen.getByText("Welcome", { selector: "p" })).toBeTruthy();
    expect(button("Back").disabled).toBe(true);
    const current = screen.getByRole("listitem", { current: "step" });
    expect(within(current).getByText("What Pivane is")).toBeTruthy();
  });

  it("sends finishWelcome on Next step and waits for the app instead of advancing", () => {
    renderScreen("welcome");
    fireEvent.click(button("Next step"));
    expect(host.commands("finishWelcome")).toEqual([{ type: "finishWelcome", payload: {} }]);
    expect(stepText()).toBe("Step 1 of 3");
    expect(heading()).toBe(WELCOME);
  });

  it("shows the support address from the help record in strong text", async () => {
    renderScreen("welcome");
    expect(host.requests("getHelp")).toHaveLength(1);
    expect(screen.getByText(/You'll find the address under Help & about\./)).toBeTruthy();
    await host.reply(host.last("getHelp"), {
      docsLabel: "pivane.app/docs",
      supportEmail: "help@pivane.test",
      versions: [],
    });
    const address = screen.getByText("help@pivane.test");
    expect(address.tagName).toBe("STRONG");
    expect(address.parentElement!.textContent).toBe(
      "If something doesn't work or a feature you need is missing, email me at help@pivane.test.",
    );
  });
});

describe("OnboardingScreen, setup phase", () => {
  it("opens on step 2 of 3 with the traffic cards closed, each opening to its detail", () => {
    renderScreen("setup");
    expect(stepText()).toBe("Step 2 of 3");
    expect(heading()).toBe(TRAFFIC);
    const card = button(/^Apps that pick their own route/);
    expect(card.getAttribute("aria-expanded")).toBe("false");
    expect(screen.queryByText(/official WireGuard client/)).toBeNull();
    fireEvent.click(card);
    expect(card.getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByText(/official WireGuard client/)).toBeTruthy();
    expect(button(/^Name lookups \(DNS\)/).getAttribute("aria-expanded")).toBe("false");
  });

  it("goes Back to the welcome step, and Next from there advances without finishWelcome", () => {
    renderScreen("setup");
    fireEvent.click(button("Back"));
    expect(stepText()).toBe("Step 1 of 3");
    expect(heading()).toBe(WELCOME);
    expect(button("Back").disabled).toBe(true);

    fireEvent.click(button("Next step"));
    expect(stepText()).toBe("Step 2 of 3");
    expect(heading()).toBe(TRAFFIC);
    expect(host.commands("finishWelcome")).toEqual([]);
  });

  it("ends on the start step with the box ticked and its texts", async () => {
    await toStartStep();
    expect(stepText()).toBe("Step 3 of 3");
    expect(screen.queryByRole("button", { name: "Next step" })).toBeNull();
    expect(startBox().getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText(`${START_WITH_WINDOWS_TEXT} You can change this in Settings.`)).toBeTruthy();
    expect(screen.queryByText("Pivane couldn't start")).toBeNull();
  });

  it.each([
    ["left ticked", 0, true],
    ["cleared", 1, false],
    ["cleared by a click on its box", "box", false],
  ] as const)("enabling with the box %s sends that choice", async (_, clicks, expected) => {
    await toStartStep();
    if (clicks === "box") fireEvent.click(screen.getByText("Start Pivane when Windows starts"));
    else for (let i = 0; i < clicks; i++) fireEvent.click(startBox());
    fireEvent.click(button("Enable Pivane"));
    expect(host.requests("enablePivane").map((r) => r.payload)).toEqual([{ startWithWindows: expected }]);
  });

  it("shows Starting… with Back and the box disabled while the app starts", async () => {
    await toStartStep();
    fireEvent.click(button("Enable Pivane"));
    expect(button("Starting…").disabled).toBe(true);
    expect(button("Back").disabled).toBe(true);
    expect(startBox().hasAttribute("disabled")).toBe(true);
  });

  it.each([
    [
      "the app's text",
      () => host.fail(host.last("enablePivane"), "The Pivane service is not installed."),
      "The Pivane service is not installed.",
    ],
    ["an empty text", () => host.fail(host.last("enablePivane"), ""), "Pivane could not start"],
  ])("on a failure with %s shows it and lets the user try again", async (_, failIt, shown) => {
    vi.useFakeTimers();
    await toStartStep();
    fireEvent.click(startBox());
    fireEvent.click(button("Enable Pivane"));
    await failIt();

    const alert = screen.getByRole("alert");
    expect(within(alert).getByText("Pivane couldn't start")).toBeTruthy();
    expect(within(alert).getByText(shown)).toBeTruthy();
    expect(button("Back").disabled).toBe(false);
    expect(startBox().getAttribute("aria-checked")).toBe("false"); // the choice stays

    fireEvent.click(button("Try Again"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(button("Starting…").disabled).toBe(true);
    expect(host.requests("enablePivane").map((r) => r.payload)).toEqual([
      { startWithWindows: false },
      { startWithWindows: false },
    ]);
  });

  it("waits as long as the person at the elevation prompt takes", async () => {
    vi.useFakeTimers();
    await toStartStep();
    fireEvent.click(button("Enable Pivane"));
    await act(async () => void (await vi.advanceTimersByTimeAsync(3_600_000)));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(button("Starting…").disabled).toBe(true);
    await host.reply(host.last("enablePivane"), null);
    expect(screen.getByRole("dialog", { name: "Add an app" })).toBeTruthy();
  });

  it("opens the add-app dialog without a seed once the app has started", async () => {
    await toStartStep();
    fireEvent.click(button("Enable Pivane"));
    expect(screen.queryByRole("dialog", { name: "Add an app" })).toBeNull();
    await host.reply(host.last("enablePivane"), null);
    expect(screen.getByRole("dialog", { name: "Add an app" }).dataset.seed).toBe("null");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("OnboardingScreen under the root", () => {
  it("keeps the add-app dialog open over the main shell when the mode turns ready", async () => {
    render(<RootScreen />);
    await host.push("mode", { mode: "welcome", message: null });
    fireEvent.click(button("Next step"));
    expect(host.commands("finishWelcome")).toHaveLength(1);

    await host.push("mode", { mode: "onboarding", message: null });
    expect(stepText()).toBe("Step 2 of 3"); // a fresh screen for the setup phase
    fireEvent.click(button("Next step"));
    fireEvent.click(button("Enable Pivane"));
    await host.reply(host.last("enablePivane"), null);
    await host.push("mode", { mode: "ready", message: null });

    expect(screen.queryByText(/^Step \d of 3$/)).toBeNull();
    expect(screen.getByText("Every app · 0 connections")).toBeTruthy(); // the main shell's sidebar
    expect(screen.getByRole("dialog", { name: "Add an app" })).toBeTruthy();
  });
});
