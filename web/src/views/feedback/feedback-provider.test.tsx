import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import * as React from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import type { FeedbackForm } from "@/bridge/types";
import { TooltipProvider } from "@/components/ui/tooltip";
import { MainShell } from "@/shell/main-shell";
import { UiProvider } from "@/shell/ui-provider";
import { failed, fakeHost, later, ok } from "@/test/fake-host";
import { FeedbackProvider, useFeedback } from "@/views/feedback/feedback-provider";

const host = fakeHost();

const FORM: FeedbackForm = {
  topics: [
    { value: "not_working", label: "Something isn't working" },
    { value: "idea", label: "An idea" },
  ],
  details: [],
  diagnostics: { parts: [] },
  token: 7,
};

function Probe({ page }: { page?: () => void }) {
  const feedback = useFeedback();
  const { registerPage } = feedback;
  React.useEffect(() => {
    if (!page) return;
    registerPage(page);
    return () => registerPage(null);
  }, [page, registerPage]);
  return (
    <div>
      <output data-testid="topic">{String(feedback.draft.topic)}</output>
      <output data-testid="new">{String(feedback.isNew)}</output>
      <button onClick={() => feedback.open()}>open</button>
      <button onClick={() => feedback.open("not_working")}>stuck</button>
      <button onClick={() => feedback.updateDraft({ topic: "idea" })}>pick idea</button>
    </div>
  );
}

function renderProbe(page?: () => void) {
  return render(
    <FeedbackProvider>
      <Probe page={page} />
    </FeedbackProvider>,
  );
}

const text = (id: string) => screen.getByTestId(id).textContent;

beforeEach(() => {
  host.answer("getFeedbackForm", () => ok(FORM));
  host.answer("getFeedbackBadge", () => ok(true));
});

describe("FeedbackProvider", () => {
  it("refuses to be used outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useFeedback must be used within a FeedbackProvider");
    vi.restoreAllMocks();
  });

  it("takes the badge from the app, and clears it for good on the first open", async () => {
    const badge = later();
    host.answer("getFeedbackBadge", () => badge.reply);
    renderProbe(() => {});
    expect(text("new")).toBe("false");
    await act(async () => badge.settle(ok(true)));
    expect(text("new")).toBe("true");
    fireEvent.click(screen.getByText("open"));
    expect(text("new")).toBe("false");
    expect(host.sent("getFeedbackBadge")).toHaveLength(1);
  });

  it("does not let a badge reply that comes after the first open bring the badge back", async () => {
    const badge = later();
    host.answer("getFeedbackBadge", () => badge.reply);
    renderProbe(() => {});
    fireEvent.click(screen.getByText("open"));
    await act(async () => badge.settle(ok(true)));
    expect(text("new")).toBe("false");
  });

  it("shows no badge when the app cannot say", async () => {
    host.answer("getFeedbackBadge", () => failed("no"));
    renderProbe();
    await act(async () => {});
    expect(host.sent("getFeedbackBadge")).toHaveLength(1);
    expect(text("new")).toBe("false");
  });

  it.each([
    ["no topic, none chosen", "open", false, "null"],
    ["a topic, none chosen", "stuck", false, "not_working"],
    ["a topic, another chosen", "stuck", true, "idea"],
    ["no topic, another chosen", "open", true, "idea"],
  ])("opening with %s leaves the draft's topic as expected", async (_name, button, chosen, topic) => {
    const page = vi.fn();
    renderProbe(page);
    if (chosen) fireEvent.click(screen.getByText("pick idea"));
    fireEvent.click(screen.getByText(button));
    expect(text("topic")).toBe(topic);
    expect(page).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("opens the dialog, with the topic preset, when no page is registered", async () => {
    renderProbe();
    fireEvent.click(screen.getByText("stuck"));
    const dialog = await screen.findByRole("dialog", { name: "Send feedback" });
    await waitFor(() =>
      expect(within(dialog).getByRole("combobox", { name: /What's it about/ }).textContent).toBe(
        "Something isn't working",
      ),
    );
  });

  it("closes the dialog when a page registers, and falls back to it when the page goes", async () => {
    const page = vi.fn();
    const view = renderProbe();
    fireEvent.click(screen.getByText("open"));
    await screen.findByRole("dialog", { name: "Send feedback" });
    view.rerender(
      <FeedbackProvider>
        <Probe page={page} />
      </FeedbackProvider>,
    );
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    fireEvent.click(screen.getByText("open"));
    expect(page).toHaveBeenCalledTimes(1);
    view.rerender(
      <FeedbackProvider>
        <Probe />
      </FeedbackProvider>,
    );
    fireEvent.click(screen.getByText("open"));
    await screen.findByRole("dialog", { name: "Send feedback" });
    expect(page).toHaveBeenCalledTimes(1);
  });
});

describe("feedback in the main shell", () => {
  function renderShell() {
    render(
      <TooltipProvider>
        <UiProvider>
          <FeedbackProvider>
            <MainShell />
          </FeedbackProvider>
        </UiProvider>
      </TooltipProvider>,
    );
  }
  const sidebarFeedback = () => screen.getByRole("button", { name: "Send feedback" });

  it("drops the sidebar's New badge on the first Send feedback click and opens the page, not the dialog", async () => {
    renderShell();
    const item = sidebarFeedback().closest("[data-slot=sidebar-menu-item]")!;
    await waitFor(() => expect(within(item as HTMLElement).queryByText("New")).not.toBeNull());
    fireEvent.click(sidebarFeedback());
    expect(within(item as HTMLElement).queryByText("New")).toBeNull();
    expect(await screen.findByRole("heading", { level: 1, name: "Send feedback" })).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("keeps a typed message across a visit to another page", async () => {
    renderShell();
    fireEvent.click(sidebarFeedback());
    const message = await screen.findByRole("textbox", { name: "Message" });
    fireEvent.change(message, { target: { value: "The tray icon vanished" } });
    fireEvent.click(screen.getByRole("button", { name: "Help & about" }));
    expect(screen.queryByRole("textbox", { name: "Message" })).toBeNull();
    fireEvent.click(sidebarFeedback());
    expect((await screen.findByRole<HTMLTextAreaElement>("textbox", { name: "Message" })).value).toBe(
      "The tray icon vanished",
    );
  });

  it("opens the page from the status banner with the topic Something isn't working", async () => {
    renderShell();
    host.push("status", { alert: { heading: "The service stopped", body: "It is not running.", checks: [] } });
    fireEvent.click(screen.getByRole("button", { name: "Stuck? Send feedback" }));
    const topic = await screen.findByRole("combobox", { name: /What's it about/ });
    await waitFor(() => expect(topic.textContent).toBe("Something isn't working"));
  });
});
