import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import * as React from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { TIMED_OUT_MESSAGE } from "@/bridge/bridge";
import type { AttachmentPart, FeedbackForm } from "@/bridge/types";
import { failed, fakeHost, later, ok } from "@/test/fake-host";
import { FeedbackDialog } from "@/views/feedback/feedback-dialog";
import { FeedbackPage } from "@/views/feedback/feedback-page";
import { type FeedbackDraft, FeedbackProvider, useFeedback } from "@/views/feedback/feedback-provider";

const host = fakeHost();

const part = (kind: string, label: string, kilobytes: number): AttachmentPart => ({
  kind,
  label,
  detail: `${label} detail`,
  kilobytes,
  text: `${label} text`,
});

const PARTS = [
  part("rules", "Your rules", 2),
  part("activity", "Recent activity", 40),
  part("settings", "Settings", 1),
  part("serviceLog", "Service log", 120),
];

const FORM: FeedbackForm = {
  topics: [
    { value: "not_working", label: "Something isn't working" },
    { value: "idea", label: "An idea" },
  ],
  details: ["Pivane 1.3.0", "Windows 11 (build 26100)"],
  diagnostics: { parts: PARTS },
  token: 41,
};

function Seed({ draft }: { draft: Partial<FeedbackDraft> }) {
  const { updateDraft } = useFeedback();
  React.useEffect(() => updateDraft(draft), []);
  return null;
}

function renderPage() {
  return render(
    <FeedbackProvider>
      <FeedbackPage />
    </FeedbackProvider>,
  );
}

const message = () => screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Message" });
const email = () => screen.getByRole<HTMLInputElement>("textbox", { name: /Your email/ });
const sendButton = () => screen.getByRole<HTMLButtonElement>("button", { name: /^Send/ });
const box = (kind: string) => document.getElementById(`feedback-part-${kind}`)!;
const type = (field: HTMLElement, value: string) => fireEvent.change(field, { target: { value } });

async function loaded() {
  await screen.findByRole("checkbox", { name: "Your rules" });
}

beforeEach(() => {
  host.answer("getFeedbackBadge", () => ok(false));
  host.answer("getFeedbackForm", () => ok(FORM));
  host.answer("sendFeedback", () => ok(null));
});

afterEach(() => {
  vi.useRealTimers();
});

describe("FeedbackFormPanel", () => {
  it("shows the form's topics placeholder, details and parts, with the message focused", async () => {
    renderPage();
    expect(screen.getByText("Gathering diagnostics…")).toBeTruthy();
    await loaded();
    expect(document.activeElement).toBe(message());
    expect(screen.getByRole("combobox", { name: /What's it about/ }).textContent).toBe("Choose one");
    expect(screen.getByText("Windows 11 (build 26100)").tagName).toBe("LI");
    expect(screen.getByText("Service log detail")).toBeTruthy();
    expect(screen.getByText("120 KB")).toBeTruthy();
    expect(screen.getByText("163 KB of diagnostics will be sent with your message.")).toBeTruthy();
    expect(message().maxLength).toBe(4000);
    expect(email().autocomplete).toBe("email");
  });

  it.each([
    [
      "nothing unticked",
      [],
      ["rules", "activity", "settings", "serviceLog"],
      "163 KB of diagnostics will be sent with your message.",
    ],
    [
      "two unticked, later one first",
      ["settings", "rules"],
      ["activity", "serviceLog"],
      "160 KB of diagnostics will be sent with your message.",
    ],
    ["every part unticked", ["serviceLog", "rules", "settings", "activity"], [], "No diagnostics will be sent."],
  ])("with %s it sends the ticked parts in the form's order", async (_name, untick, included, footer) => {
    renderPage();
    await loaded();
    for (const kind of untick) fireEvent.click(box(kind));
    expect(screen.getByText(footer)).toBeTruthy();
    type(message(), "Hello");
    fireEvent.click(sendButton());
    await screen.findByRole("heading", { name: "Thank you" });
    expect(host.sent("sendFeedback")).toEqual([
      { topic: null, message: "Hello", email: "", includeParts: included, token: 41 },
    ]);
  });

  it("greys the label of an unticked part and ticks it again", async () => {
    renderPage();
    await loaded();
    const label = screen.getByText("Settings", { selector: "label" });
    fireEvent.click(box("settings"));
    expect(box("settings").getAttribute("aria-checked")).toBe("false");
    expect(label.className).toContain("text-muted-foreground");
    fireEvent.click(box("settings"));
    expect(box("settings").getAttribute("aria-checked")).toBe("true");
    expect(label.className).not.toContain("text-muted-foreground");
  });

  it("opens one part's text at a time", async () => {
    renderPage();
    await loaded();
    const views = screen.getAllByRole("button", { name: "View" });
    fireEvent.click(views[0]);
    expect(screen.getByText("Your rules text").tagName).toBe("PRE");
    fireEvent.click(views[3]);
    expect(screen.queryByText("Your rules text")).toBeNull();
    expect(screen.getByText("Service log text")).toBeTruthy();
    fireEvent.click(views[3]);
    expect(screen.queryByText("Service log text")).toBeNull();
  });

  it("without a form still sends, with no parts and no token", async () => {
    host.answer("getFeedbackForm", () => failed("The rules could not be read."));
    renderPage();
    expect(await screen.findByText("No diagnostics will be sent.")).toBeTruthy();
    expect(screen.queryByRole("checkbox")).toBeNull();
    type(message(), "Hi");
    fireEvent.click(sendButton());
    await screen.findByRole("heading", { name: "Thank you" });
    expect(host.sent("sendFeedback")[0]).toMatchObject({ includeParts: [], token: null });
  });

  it("sends nothing while the message is blank", async () => {
    renderPage();
    await loaded();
    type(message(), "  \n ");
    expect(sendButton().disabled).toBe(true);
    fireEvent.keyDown(email(), { key: "Enter" });
    fireEvent.submit(sendButton().form!);
    await act(async () => {});
    expect(host.sent("sendFeedback")).toHaveLength(0);
  });

  it("sends by Enter in the e-mail field, once, with everything disabled while it goes", async () => {
    const reply = later();
    host.answer("sendFeedback", () => reply.reply);
    renderPage();
    await loaded();
    type(message(), "Hello");
    type(email(), "me@example.com");
    fireEvent.keyDown(email(), { key: "Enter" });
    fireEvent.keyDown(email(), { key: "Enter" });
    fireEvent.click(sendButton());
    expect(sendButton().textContent).toBe("Sending…");
    expect(sendButton().disabled).toBe(true);
    expect(message().disabled).toBe(true);
    expect(email().disabled).toBe(true);
    expect(screen.getByRole<HTMLButtonElement>("combobox", { name: /What's it about/ }).disabled).toBe(true);
    expect(box("rules").hasAttribute("disabled")).toBe(true);
    expect(host.sent("sendFeedback")).toHaveLength(1);
    await act(async () => reply.settle(ok(null)));
    expect(screen.getByRole("heading", { name: "Thank you" })).toBeTruthy();
  });

  it("keeps the draft and shows the app's sentence when sending fails", async () => {
    host.answer("sendFeedback", () => failed("Please enter a valid email address, or leave it empty."));
    renderPage();
    await loaded();
    type(message(), "Hello");
    type(email(), "me@");
    fireEvent.click(box("activity"));
    fireEvent.click(sendButton());
    const error = await screen.findByRole("alert");
    expect(error.textContent).toBe("Please enter a valid email address, or leave it empty.");
    expect(error.className).toContain("text-destructive");
    expect(sendButton().textContent).toBe("Send");
    expect(message().value).toBe("Hello");
    expect(email().value).toBe("me@");
    expect(box("activity").getAttribute("aria-checked")).toBe("false");
  });

  it("ends Sending… when the app does not answer in time, and lets the user send again", async () => {
    host.answer("sendFeedback", () => undefined);
    renderPage();
    await loaded();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    type(message(), "Hello");
    fireEvent.click(sendButton());
    expect(sendButton().textContent).toBe("Sending…");
    await act(async () => void vi.advanceTimersByTime(90_000));
    expect(screen.getByRole("alert").textContent).toBe(TIMED_OUT_MESSAGE);
    expect(sendButton().textContent).toBe("Send");
    expect(message().value).toBe("Hello");
    vi.useRealTimers();
    host.answer("sendFeedback", () => ok(null));
    fireEvent.click(sendButton());
    await screen.findByRole("heading", { name: "Thank you" });
    expect(host.sent("sendFeedback")).toHaveLength(2);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["no address", "", "I really appreciate it. It helps me make Pivane better."],
    ["spaces only", "   ", "I really appreciate it. It helps me make Pivane better."],
    [
      "an address with spaces around it",
      "  me@example.com ",
      "I really appreciate it. It helps me make Pivane better. I'll reply to me@example.com.",
    ],
  ])("thanks the user with %s as reply address", async (_name, address, thanks) => {
    // The draft is seeded directly: an e-mail field already strips the spaces the user types around it.
    render(
      <FeedbackProvider>
        <Seed draft={{ message: "Hello", email: address }} />
        <FeedbackPage />
      </FeedbackProvider>,
    );
    await loaded();
    expect(email().value).toBe(address.trim());
    fireEvent.click(sendButton());
    await screen.findByRole("heading", { name: "Thank you" });
    expect(screen.getByText(/^I really appreciate it/).textContent).toBe(thanks);
  });

  it("comes back empty after Send another, asking for a fresh form", async () => {
    renderPage();
    await loaded();
    fireEvent.click(box("rules"));
    type(message(), "Hello");
    fireEvent.click(sendButton());
    fireEvent.click(await screen.findByRole("button", { name: "Send another" }));
    await loaded();
    expect(message().value).toBe("");
    expect(box("rules").getAttribute("aria-checked")).toBe("true");
    expect(host.sent("getFeedbackForm")).toHaveLength(2);
  });
});

describe("FeedbackDialog", () => {
  function Harness() {
    const { draft } = useFeedback();
    return <output data-testid="draft">{draft.message}</output>;
  }
  function renderDialog(open: boolean, onOpenChange = vi.fn()) {
    return render(
      <FeedbackProvider>
        <Harness />
        <FeedbackDialog open={open} onOpenChange={onOpenChange} />
      </FeedbackProvider>,
    );
  }

  it("mounts a fresh form at each opening and keeps the draft", async () => {
    const onOpenChange = vi.fn();
    const view = renderDialog(true, onOpenChange);
    const dialog = await screen.findByRole("dialog", { name: "Send feedback" });
    expect(dialog.className).toContain("max-h-[90vh]");
    expect(dialog.className).toContain("sm:max-w-[36rem]");
    expect(
      screen.getByText(
        "Pivane doesn't track how you use it, so this is how I find out what's working and what isn't. Only what's shown here is sent.",
      ),
    ).toBeTruthy();
    await loaded();
    type(message(), "Draft text");
    const closes = screen.getAllByRole("button", { name: "Close" });
    fireEvent.click(closes.find((b) => b.dataset.variant === "outline")!);
    expect(onOpenChange).toHaveBeenCalledWith(false);
    view.rerender(
      <FeedbackProvider>
        <Harness />
        <FeedbackDialog open={false} onOpenChange={onOpenChange} />
      </FeedbackProvider>,
    );
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    view.rerender(
      <FeedbackProvider>
        <Harness />
        <FeedbackDialog open onOpenChange={onOpenChange} />
      </FeedbackProvider>,
    );
    await loaded();
    expect(message().value).toBe("Draft text");
    expect(host.sent("getFeedbackForm")).toHaveLength(2);
  });

  it("closes from the thank-you view's Close", async () => {
    const onOpenChange = vi.fn();
    renderDialog(true, onOpenChange);
    await loaded();
    type(message(), "Hello");
    fireEvent.click(sendButton());
    await screen.findByRole("heading", { name: "Thank you" });
    expect(screen.getByTestId("draft").textContent).toBe("");
    const done = screen.getAllByRole("button", { name: "Close" }).find((b) => b.dataset.variant === "default")!;
    fireEvent.click(done);
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });
});
