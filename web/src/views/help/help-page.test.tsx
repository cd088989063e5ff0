import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { HelpInfo, TermsView } from "@/bridge/types";
import { UiProvider } from "@/shell/ui-provider";
import { failed, fakeHost, later, ok } from "@/test/fake-host";
import { HelpPage } from "@/views/help/help-page";

const host = fakeHost();

const HELP: HelpInfo = {
  docsLabel: "pivane.example/docs",
  supportEmail: "support@pivane.example",
  versions: [
    { component: "App", version: "1.3.0" },
    { component: "Service", version: "1.2.4" },
    { component: "Driver", version: "Unknown" },
  ],
};

const TERMS: TermsView = {
  title: "Pivane End User License Agreement (2)",
  version: "2.1",
  effectiveDate: "1 March 2025",
  sections: [{ heading: "", paragraphs: ["You may use it."] }],
};

function renderHelp() {
  return render(
    <UiProvider>
      <HelpPage />
    </UiProvider>,
  );
}

const copyButton = () => screen.getByRole<HTMLButtonElement>("button", { name: /^Cop/ });

function stubClipboard(writeText: (text: string) => Promise<void>) {
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
}

beforeEach(() => {
  host.answer("getHelp", () => ok(HELP));
  host.answer("openHelpLink", () => ok({ opened: true, message: null, address: "https://pivane.example/docs" }));
  host.answer("getTerms", () => ok(TERMS));
});

afterEach(() => {
  Reflect.deleteProperty(navigator, "clipboard");
});

describe("HelpPage", () => {
  it("shows the docs, the support address and the versions in the order received", async () => {
    renderHelp();
    expect(screen.getByRole("heading", { level: 1, name: "Help & about" })).toBeTruthy();
    await screen.findByText("support@pivane.example");
    expect(screen.getByText("pivane.example/docs")).toBeTruthy();
    const rows = [...document.querySelectorAll("dt")].map(
      (dt) => `${dt.textContent} ${dt.nextElementSibling!.textContent}`,
    );
    expect(rows).toEqual(["App 1.3.0", "Service 1.2.4", "Driver Unknown"]);
  });

  it("keeps Copy disabled without the help, and still asks the app to open the docs", async () => {
    host.answer("getHelp", () => failed("no"));
    renderHelp();
    await act(async () => {});
    expect(host.sent("getHelp")).toHaveLength(1);
    expect(copyButton().disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Open docs" }));
    expect(host.sent("openHelpLink")).toEqual([{ link: "docs" }]);
  });

  it("turns Copy into Copied once the address is on the clipboard", async () => {
    const writeText = vi.fn(async () => {});
    stubClipboard(writeText);
    renderHelp();
    await screen.findByText("support@pivane.example");
    fireEvent.click(copyButton());
    await waitFor(() => expect(copyButton().textContent).toBe("Copied"));
    expect(writeText).toHaveBeenCalledWith("support@pivane.example");
  });

  it("leaves Copy as it was when the clipboard refuses", async () => {
    const writeText = vi.fn(async () => {
      throw new Error("denied");
    });
    stubClipboard(writeText);
    renderHelp();
    await screen.findByText("support@pivane.example");
    fireEvent.click(copyButton());
    await act(async () => {});
    expect(writeText).toHaveBeenCalledTimes(1);
    expect(copyButton().textContent).toBe("Copy");
  });
});

describe("TermsViewer", () => {
  const view = () => fireEvent.click(screen.getByRole("button", { name: "View" }));
  const close = async () => {
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  };

  it("loads the terms on the first View only", async () => {
    const reply = later();
    host.answer("getTerms", () => reply.reply);
    renderHelp();
    view();
    const dialog = screen.getByRole("dialog", { name: "Pivane End User License Agreement" });
    expect(within(dialog).queryByText(/^Version/)).toBeNull();
    await act(async () => reply.settle(ok(TERMS)));
    expect(screen.getByRole("dialog", { name: "Pivane End User License Agreement (2)" })).toBeTruthy();
    expect(screen.getByText("Version 2.1 · Effective 1 March 2025")).toBeTruthy();
    await close();
    view();
    expect(screen.getByRole("dialog", { name: "Pivane End User License Agreement (2)" })).toBeTruthy();
    expect(host.sent("getTerms")).toHaveLength(1);
  });

  it("asks again on the next View after a failure", async () => {
    host.answer("getTerms", () => failed("The terms file is missing."));
    renderHelp();
    view();
    await act(async () => {});
    expect(screen.getByRole("dialog", { name: "Pivane End User License Agreement" })).toBeTruthy();
    await close();
    host.answer("getTerms", () => ok(TERMS));
    view();
    expect(await screen.findByText("Version 2.1 · Effective 1 March 2025")).toBeTruthy();
    expect(host.sent("getTerms")).toHaveLength(2);
  });

  it("does not ask twice while the first answer is on its way", async () => {
    const reply = later();
    host.answer("getTerms", () => reply.reply);
    renderHelp();
    view();
    await close();
    view();
    expect(host.sent("getTerms")).toHaveLength(1);
    await act(async () => reply.settle(ok(TERMS)));
    expect(screen.getByText("Version 2.1 · Effective 1 March 2025")).toBeTruthy();
  });
});
