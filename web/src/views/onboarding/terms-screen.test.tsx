import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { TIMED_OUT_MESSAGE } from "@/bridge/bridge";
import type { TermsView } from "@/bridge/types";
import { fakeHost } from "@/test/fake-host";
import { TermsScreen } from "@/views/onboarding/terms-screen";

const host = fakeHost();

const TERMS: TermsView = {
  title: "Pivane End User License Agreement",
  version: "3",
  effectiveDate: "20 November 2026",
  sections: [
    { heading: "", paragraphs: ["Please read these terms before you use Pivane."] },
    {
      heading: "1. Licence",
      paragraphs: ["Pivane grants you a personal licence.", "The software is licensed, not sold."],
    },
  ],
};

const agree = () => screen.getByRole("button", { name: "Agree & Continue" }) as HTMLButtonElement;
const box = () => screen.getByRole("checkbox", { name: "I have read and agree to the End User License Agreement." });

afterEach(() => vi.useRealTimers());

describe("TermsScreen", () => {
  it("asks for the terms once and shows them with their version line", async () => {
    render(<TermsScreen />);
    expect(host.requests("getTerms")).toHaveLength(1);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Pivane End User License Agreement");
    expect(screen.getByText("Loading the agreement…")).toBeTruthy();
    expect(screen.queryByText(/^Version /)).toBeNull();

    await host.reply(host.last("getTerms"), TERMS);
    expect(screen.getByText("Version 3 · Effective 20 November 2026")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "1. Licence" })).toBeTruthy();
    expect(screen.getByText("The software is licensed, not sold.")).toBeTruthy();
    expect(screen.queryByText("Loading the agreement…")).toBeNull();
  });

  it("enables agreeing only while the box is ticked and the terms are shown", async () => {
    render(<TermsScreen />);
    expect(box().getAttribute("aria-checked")).toBe("false");
    expect(agree().disabled).toBe(true);

    fireEvent.click(box());
    expect(box().getAttribute("aria-checked")).toBe("true");
    expect(agree().disabled).toBe(true); // ticked, but nothing to agree to yet

    await host.reply(host.last("getTerms"), TERMS);
    expect(agree().disabled).toBe(false);

    fireEvent.click(box());
    expect(agree().disabled).toBe(true);
    fireEvent.click(box());
    fireEvent.click(agree());
    expect(host.commands("acceptTerms")).toEqual([{ type: "acceptTerms", payload: {} }]);
  });

  it.each([
    [
      "the app's text",
      () => host.fail(host.last("getTerms"), "The terms file is damaged."),
      "The terms file is damaged.",
    ],
    ["no text", () => host.fail(host.last("getTerms")), "request failed"],
    [
      "a request that times out",
      () => act(async () => void (await vi.advanceTimersByTimeAsync(90_000))),
      TIMED_OUT_MESSAGE,
    ],
  ])("on a failure with %s shows it, keeps agreeing off, and tries again", async (_, failIt, shown) => {
    vi.useFakeTimers();
    render(<TermsScreen />);
    fireEvent.click(box());
    await failIt();

    expect(screen.getByText(shown)).toBeTruthy();
    expect(screen.queryByText("Loading the agreement…")).toBeNull();
    expect(agree().disabled).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(host.requests("getTerms")).toHaveLength(2);
    expect(screen.queryByText(shown)).toBeNull();
    expect(screen.getByText("Loading the agreement…")).toBeTruthy();

    await host.reply(host.last("getTerms"), TERMS);
    expect(screen.getByRole("heading", { name: "1. Licence" })).toBeTruthy();
    expect(agree().disabled).toBe(false);
  });

  it.each([
    ["while loading", async () => {}],
    ["after a failure", () => host.fail(host.last("getTerms"), "The terms file is damaged.")],
    [
      "with the terms shown and the box ticked",
      async () => {
        await host.reply(host.last("getTerms"), TERMS);
        fireEvent.click(box());
      },
    ],
  ])("sends quit from Decline & Quit %s", async (_, reach) => {
    render(<TermsScreen />);
    await reach();
    fireEvent.click(screen.getByRole("button", { name: "Decline & Quit" }));
    expect(host.commands("quit")).toEqual([{ type: "quit", payload: {} }]);
    expect(host.commands("acceptTerms")).toEqual([]);
  });
});
