import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { TIMED_OUT_MESSAGE } from "@/bridge/bridge";
import type { UpdateProgress } from "@/bridge/types";
import { fakeHost } from "@/test/fake-host";
import { rollbackOffer, updateStatus, upgradeOffer } from "@/views/settings/test-records";
import { UpdateBanner } from "@/views/settings/update-banner";
import { UpdatesCard } from "@/views/settings/updates-card";

const host = fakeHost();

beforeAll(() => {
  // jsdom lays nothing out; the select scrolls its chosen item into view.
  Element.prototype.scrollIntoView = () => {};
});

afterEach(() => {
  vi.useRealTimers();
});

const downloading = (percent: number | null): UpdateProgress => ({
  phase: "downloading",
  percent,
  progress: percent === null ? null : `${percent}% of 12.3 MB`,
  error: null,
});
const ready: UpdateProgress = { phase: "ready", percent: 100, progress: null, error: null };

const channelSelect = () => screen.getByRole("combobox", { name: "Update channel" }) as HTMLButtonElement;
const checkButton = () => screen.getByRole("button", { name: /^Check(ing…| for updates)$/ }) as HTMLButtonElement;

function chooseChannel(name: "Stable" | "Beta") {
  fireEvent.keyDown(channelSelect(), { key: "Enter" });
  fireEvent.click(screen.getByRole("option", { name }));
}

describe("UpdatesCard channel", () => {
  it("is disabled before the first push, then follows the record's channel", () => {
    render(<UpdatesCard />);
    expect(channelSelect().disabled).toBe(true);
    expect(channelSelect().textContent).toBe("Stable");
    expect(screen.getByText("Loading…")).toBeTruthy();
    expect(
      screen.getByText(
        "Pivane checks for new versions automatically. You choose when to download and install one. An update that changes the service pauses your rules for a moment while it applies - the update window tells you whether it does.",
      ),
    ).toBeTruthy();
    expect(screen.getByText("…")).toBeTruthy();
    host.push("update", updateStatus({ channel: "beta" }));
    expect(channelSelect().disabled).toBe(false);
    expect(channelSelect().textContent).toBe("Beta");
    expect(
      screen.getByText("You get each new release first, before it reaches stable. Switch back to stable at any time."),
    ).toBeTruthy();
    expect(screen.getByText("Pivane is up to date.")).toBeTruthy();
    expect(screen.getByText("1.3.0 (service 1.3.0, driver 1.3.0)")).toBeTruthy();
  });

  it("shows a pending switch to beta, disabled and checking, until the reply", async () => {
    host.push("update", updateStatus({ channel: "stable" }));
    render(<UpdatesCard />);
    expect(
      screen.getByText(
        "Each new release reaches stable once it has been through beta. Choose beta to get releases first.",
      ),
    ).toBeTruthy();
    chooseChannel("Beta");
    const request = host.last("setUpdateChannel");
    expect(request.payload).toEqual({ channel: "beta" });
    expect(channelSelect().textContent).toBe("Beta");
    expect(channelSelect().disabled).toBe(true);
    expect(checkButton().disabled).toBe(true);
    expect(screen.getByText("Checking for updates…")).toBeTruthy();
    // The record still says stable until the app pushes the new one.
    await host.reply(request, updateStatus({ channel: "beta" }));
    expect(channelSelect().textContent).toBe("Stable");
    expect(channelSelect().disabled).toBe(false);
    host.push("update", updateStatus({ channel: "beta" }));
    expect(channelSelect().textContent).toBe("Beta");
  });

  it("tells a failed switch under the select and goes back to the record's channel", async () => {
    host.push("update", updateStatus({ channel: "beta" }));
    render(<UpdatesCard />);
    chooseChannel("Stable");
    expect(channelSelect().textContent).toBe("Stable");
    await host.fail(host.last("setUpdateChannel"), "The settings file is locked.");
    const error = screen.getByText("Could not change the update channel: Error: The settings file is locked.");
    expect(error.className).toContain("text-destructive");
    expect(channelSelect().textContent).toBe("Beta");
    expect(channelSelect().disabled).toBe(false);

    chooseChannel("Stable");
    expect(screen.queryByText(/^Could not change the update channel/)).toBeNull();
  });

  it("is disabled while downloading and while a check runs", async () => {
    host.push("update", upgradeOffer({ download: downloading(10) }));
    render(<UpdatesCard />);
    expect(channelSelect().disabled).toBe(true);
    expect(checkButton().disabled).toBe(true);
    host.push("update", upgradeOffer());
    expect(channelSelect().disabled).toBe(false);
    fireEvent.click(checkButton());
    expect(channelSelect().disabled).toBe(true);
    await host.reply(host.last("checkForUpdates"), null);
    expect(channelSelect().disabled).toBe(false);
  });
});

describe("UpdatesCard check", () => {
  it("is busy until the reply, and the new state comes from the push", async () => {
    host.push("update", updateStatus());
    render(<UpdatesCard />);
    fireEvent.click(checkButton());
    expect(checkButton().textContent).toBe("Checking…");
    expect(checkButton().disabled).toBe(true);
    expect(screen.getByText("Checking for updates…")).toBeTruthy();
    await host.reply(host.last("checkForUpdates"), upgradeOffer());
    expect(checkButton().textContent).toBe("Check for updates");
    expect(screen.getByText("Pivane is up to date.")).toBeTruthy();
    host.push("update", upgradeOffer());
    expect(screen.getByText("An update to 1.4.0 is available (published 16 September 2026).")).toBeTruthy();
  });

  it("ends on a failed check and shows why until the app pushes again", async () => {
    host.push("update", updateStatus());
    render(<UpdatesCard />);
    fireEvent.click(checkButton());
    await host.fail(host.last("checkForUpdates"), "request failed");
    expect(checkButton().textContent).toBe("Check for updates");
    expect(checkButton().disabled).toBe(false);
    expect(screen.getByText("request failed")).toBeTruthy();
    host.push("update", updateStatus({ error: "Could not reach the update server: timed out" }));
    expect(screen.queryByText("request failed")).toBeNull();
    expect(screen.getByText("Could not reach the update server: timed out")).toBeTruthy();
  });

  it("still shows a failure when a push came while the check ran", async () => {
    host.push("update", updateStatus());
    render(<UpdatesCard />);
    fireEvent.click(checkButton());
    host.push("update", updateStatus({ channel: "stable" }));
    await host.fail(host.last("checkForUpdates"), "request failed");
    expect(screen.getByText("request failed")).toBeTruthy();
  });

  it("ends when the app does not answer in time, so the user can check again", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    host.push("update", updateStatus());
    render(<UpdatesCard />);
    fireEvent.click(checkButton());
    expect(checkButton().disabled).toBe(true);
    await act(async () => {
      await vi.runOnlyPendingTimersAsync();
    });
    expect(checkButton().textContent).toBe("Check for updates");
    expect(checkButton().disabled).toBe(false);
    expect(screen.getByText(TIMED_OUT_MESSAGE)).toBeTruthy();
    fireEvent.click(checkButton());
    expect(host.requests("checkForUpdates")).toHaveLength(2);
    expect(screen.queryByText(TIMED_OUT_MESSAGE)).toBeNull();
  });
});

describe("UpdatesCard offer", () => {
  it("shows the notes, and the download button with the size", () => {
    host.push("update", upgradeOffer());
    render(<UpdatesCard />);
    expect(screen.getByText("Faster rule changes.")).toBeTruthy();
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "Rules apply without a pause.",
      "The tray menu shows the active groups.",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Download (5.1 MB)" }));
    expect(host.last("downloadUpdate").payload).toEqual({});
  });

  it("shows no offer controls or notes when nothing is offered", () => {
    host.push("update", updateStatus({ summary: "Old notes.", changes: ["x"] }));
    render(<UpdatesCard />);
    expect(screen.queryByText("Old notes.")).toBeNull();
    expect(screen.queryByRole("button", { name: "Details" })).toBeNull();
    expect(screen.queryByRole("button", { name: /^Download/ })).toBeNull();
  });

  it("labels both download buttons at 42 % and disables them, with the progress shown", () => {
    host.push("update", upgradeOffer({ download: downloading(42) }));
    render(<UpdatesCard />);
    const card = screen.getByRole("button", { name: "Downloading 42%" }) as HTMLButtonElement;
    expect(card.disabled).toBe(true);
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("42");
    expect(screen.getByText("42% of 12.3 MB")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Details" }));
    const dialog = screen.getByRole("dialog");
    const inDialog = within(dialog).getByRole("button", { name: "Downloading 42%" }) as HTMLButtonElement;
    expect(inDialog.disabled).toBe(true);
    expect((within(dialog).getByRole("button", { name: "Install now" }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(dialog).getByText("42% of 12.3 MB")).toBeTruthy();
  });

  it("shows a null percent as an empty bar labelled without a number", () => {
    host.push("update", upgradeOffer({ download: downloading(null) }));
    render(<UpdatesCard />);
    expect(screen.getByRole("button", { name: "Downloading…" })).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("0");
  });

  it("once ready, offers the install, which the dialog confirms", () => {
    host.push("update", upgradeOffer({ download: ready }));
    render(<UpdatesCard />);
    fireEvent.click(screen.getByRole("button", { name: "Install now" }));
    expect(host.requests("installUpdate")).toHaveLength(0);
    const dialog = screen.getByRole("dialog");
    const download = within(dialog).getByRole("button", { name: "Downloaded" }) as HTMLButtonElement;
    expect(download.disabled).toBe(true);
    expect(download.querySelector("svg")).not.toBeNull();
    const install = within(dialog).getByRole("button", { name: "Install now" }) as HTMLButtonElement;
    expect(install.disabled).toBe(false);
    expect(install.dataset.variant).toBe("default");
  });

  it("shows a failed download's error and offers a retry", () => {
    host.push(
      "update",
      upgradeOffer({ download: { phase: "failed", percent: null, progress: null, error: "The download broke off." } }),
    );
    render(<UpdatesCard />);
    expect(screen.getByText("The download broke off.").className).toContain("text-destructive");
    fireEvent.click(screen.getByRole("button", { name: "Retry download" }));
    expect(host.requests("downloadUpdate")).toHaveLength(1);
  });

  it("uses the rollback texts in the card and the dialog", () => {
    host.push("update", rollbackOffer({ download: ready, restartsService: false }));
    render(<UpdatesCard />);
    expect(screen.getByText("A rollback to 1.2.9 is available (published 5 March 2025).")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Roll back" }));
    const dialog = screen.getByRole("dialog", { name: "Roll back to Pivane 1.2.9" });
    expect(within(dialog).getByText("Published 5 March 2025")).toBeTruthy();
    expect(
      within(dialog).getByText(
        "Installing rolls Pivane back from 1.3.0 to 1.2.9. Only the Pivane window closes and reopens - the service keeps running, so your rules stay in effect throughout. You'll be asked once to allow the update to make changes.",
      ),
    ).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: "Roll back" }).dataset.variant).toBe("destructive");
  });
});

describe("UpdateDialog install", () => {
  it("starts the installer and stays starting on success", async () => {
    host.push("update", upgradeOffer({ download: ready }));
    render(<UpdatesCard />);
    fireEvent.click(screen.getByRole("button", { name: "Details" }));
    const dialog = screen.getByRole("dialog", { name: "What's new in Pivane 1.4.0" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Install now" }));
    const starting = within(dialog).getByRole("button", { name: "Starting…" }) as HTMLButtonElement;
    expect(starting.disabled).toBe(true);
    await host.reply(host.last("installUpdate"), null);
    expect(within(dialog).getByRole("button", { name: "Starting…" })).toBeTruthy();
  });

  it("shows the app's text when the install fails and lets the user try again", async () => {
    host.push("update", upgradeOffer({ download: ready }));
    render(<UpdatesCard />);
    fireEvent.click(screen.getByRole("button", { name: "Details" }));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "Install now" }));
    await host.fail(host.last("installUpdate"), "You declined the update's request to make changes.");
    expect(within(dialog).getByText("You declined the update's request to make changes.").className).toContain(
      "text-destructive",
    );
    const install = within(dialog).getByRole("button", { name: "Install now" }) as HTMLButtonElement;
    expect(install.disabled).toBe(false);
    fireEvent.click(install);
    expect(within(dialog).queryByText("You declined the update's request to make changes.")).toBeNull();
    expect(host.requests("installUpdate")).toHaveLength(2);
  });

  it("prefers the install error over the download's, and closes with Close", async () => {
    host.push("update", upgradeOffer({ download: { ...ready, error: "Stale download error." } }));
    render(<UpdatesCard />);
    fireEvent.click(screen.getByRole("button", { name: "Details" }));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("Stale download error.")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Install now" }));
    await host.fail(host.last("installUpdate"), "The installer changed after it was checked.");
    expect(within(dialog).queryByText("Stale download error.")).toBeNull();
    expect(within(dialog).getByText("The installer changed after it was checked.")).toBeTruthy();
    expect(within(dialog).getAllByRole("button", { name: "Close" })).toHaveLength(1);
    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("UpdateBanner", () => {
  it("draws nothing without an offer", () => {
    const { container } = render(<UpdateBanner />);
    expect(container.innerHTML).toBe("");
    host.push("update", updateStatus());
    expect(container.innerHTML).toBe("");
  });

  it("announces an upgrade with its summary, and opens the notes", () => {
    host.push("update", upgradeOffer());
    render(<UpdateBanner />);
    const banner = screen.getByRole("status");
    expect(within(banner).getByText("Pivane 1.4.0 is available")).toBeTruthy();
    expect(within(banner).getByText("Faster rule changes.")).toBeTruthy();
    expect(within(banner).getByRole("button", { name: "Download (5.1 MB)" })).toBeTruthy();
    fireEvent.click(within(banner).getByRole("button", { name: "What's new" }));
    expect(screen.getByRole("dialog", { name: "What's new in Pivane 1.4.0" })).toBeTruthy();
  });

  it("uses the rollback texts, and the download error before anything else", () => {
    host.push("update", rollbackOffer());
    render(<UpdateBanner />);
    expect(screen.getByText("Roll back to Pivane 1.2.9")).toBeTruthy();
    expect(screen.getByText("Pivane 1.3.0 can be replaced with the earlier 1.2.9.")).toBeTruthy();
    host.push(
      "update",
      rollbackOffer({ download: { phase: "failed", percent: null, progress: null, error: "Disk full." } }),
    );
    expect(screen.getByText("Disk full.")).toBeTruthy();
    expect(screen.queryByText("Pivane 1.3.0 can be replaced with the earlier 1.2.9.")).toBeNull();
    host.push("update", rollbackOffer({ download: ready }));
    fireEvent.click(screen.getByRole("button", { name: "Roll back" }));
    const dialog = screen.getByRole("dialog", { name: "Roll back to Pivane 1.2.9" });
    expect(within(dialog).getByRole("button", { name: "Roll back" }).dataset.variant).toBe("destructive");
  });
});
