import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import type { SettingsView } from "@/bridge/types";
import { ThemeProvider } from "@/shell/theme";
import { fakeHost } from "@/test/fake-host";
import { SettingsPage } from "@/views/settings/settings-page";
import { SETTINGS } from "@/views/settings/test-records";

const host = fakeHost();

// The app stores what it was sent, within the bounds it gave.
function storedFrom(payload: Record<string, unknown>): SettingsView {
  return { ...SETTINGS, ...(payload as Partial<SettingsView>) };
}

async function openPage(settings: SettingsView = SETTINGS) {
  render(
    <ThemeProvider>
      <SettingsPage />
    </ThemeProvider>,
  );
  await host.reply(host.last("getSettings"), settings);
}

const retentionField = () => screen.getByLabelText("Keep for (minutes)") as HTMLInputElement;
const recordsField = () => screen.getByLabelText("Keep at most (connections)") as HTMLInputElement;
const type = (field: HTMLInputElement, value: string) => fireEvent.change(field, { target: { value } });

describe("SettingsPage", () => {
  it("shows only the loading text until the settings arrive, and stays so when they fail", async () => {
    render(
      <ThemeProvider>
        <SettingsPage />
      </ThemeProvider>,
    );
    expect(screen.getByText("Loading settings…")).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "Settings" })).toBeNull();
    await host.fail(host.last("getSettings"), "The settings file is locked.");
    expect(screen.getByText("Loading settings…")).toBeTruthy();
  });

  it("fills the fields from the settings, in minutes, with the bounds under them", async () => {
    await openPage({ ...SETTINGS, activityRetentionSecs: 629 });
    expect(retentionField().value).toBe("10");
    expect(retentionField().min).toBe("1");
    expect(retentionField().max).toBe("1440");
    expect(recordsField().value).toBe("5000");
    expect(recordsField().max).toBe("200000");
    expect(screen.getByText("1–1440 minutes")).toBeTruthy();
    expect(screen.getByText(`100–${(200000).toLocaleString()} connections`)).toBeTruthy();
    expect(
      screen
        .getByRole("switch", { name: "Keep running in the tray when I close the window" })
        .getAttribute("aria-checked"),
    ).toBe("true");
    expect(screen.getByRole("switch", { name: "Hide system traffic rules" }).getAttribute("aria-checked")).toBe(
      "false",
    );
    expect(screen.getByText("Recommended.").parentElement!.textContent).toBe(
      "Recommended. We recommend minimizing Pivane to the tray whenever you're not using it. Your rules stay in effect while it runs in the background, and it keeps its memory footprint small.",
    );
  });

  it.each([
    ["0", "5000", 60, 5000, "1", "5000"],
    ["", "5000", 60, 5000, "1", "5000"],
    ["2000", "5000", 86400, 5000, "1440", "5000"],
    ["10", "999999", 600, 200000, "10", "200000"],
    ["10", "3", 600, 100, "10", "100"],
  ])(
    "saving %j minutes and %j connections sends %i s and %i, then shows them as stored",
    async (minutes, count, secs, records, shownMinutes, shownRecords) => {
      await openPage();
      type(retentionField(), minutes);
      type(recordsField(), count);
      fireEvent.click(screen.getByRole("button", { name: "Save" }));
      const save = host.last("setSettings");
      expect(save.payload).toEqual({
        activityRetentionSecs: secs,
        activityMaxRecords: records,
        closeToTray: true,
        hideSystemRules: false,
        startWithWindows: false,
      });
      expect(screen.queryByText("Saved.")).toBeNull();
      await host.reply(save, storedFrom(save.payload));
      expect(retentionField().value).toBe(shownMinutes);
      expect(recordsField().value).toBe(shownRecords);
      expect(screen.getByText("Saved.")).toBeTruthy();
    },
  );

  it("hides “Saved.” again when either field is edited", async () => {
    await openPage();
    for (const field of [retentionField, recordsField]) {
      fireEvent.click(screen.getByRole("button", { name: "Save" }));
      const save = host.last("setSettings");
      await host.reply(save, storedFrom(save.payload));
      expect(screen.getByText("Saved.")).toBeTruthy();
      type(field(), "7");
      expect(screen.queryByText("Saved.")).toBeNull();
    }
  });

  it("moves a switch at once and saves it together with the unsaved field edit", async () => {
    await openPage();
    type(retentionField(), "2000");
    const hide = screen.getByRole("switch", { name: "Hide system traffic rules" });
    fireEvent.click(hide);
    expect(hide.getAttribute("aria-checked")).toBe("true");
    const save = host.last("setSettings");
    expect(save.payload).toEqual({
      activityRetentionSecs: 86400,
      activityMaxRecords: 5000,
      closeToTray: true,
      hideSystemRules: true,
      startWithWindows: false,
    });
    await host.reply(save, storedFrom(save.payload));
    expect(retentionField().value).toBe("1440");
    expect(hide.getAttribute("aria-checked")).toBe("true");
    expect(screen.queryByText("Saved.")).toBeNull();
  });

  it("puts a switch and the fields back to what the app holds when saving fails, with the app's sentence beside it", async () => {
    await openPage({ ...SETTINGS, startWithWindows: true });
    type(retentionField(), "30");
    const start = screen.getByRole("switch", { name: "Start Pivane when Windows starts" });
    fireEvent.click(start);
    expect(start.getAttribute("aria-checked")).toBe("false");
    await host.fail(host.last("setSettings"), "Windows refused to change the startup entry.");
    expect(start.getAttribute("aria-checked")).toBe("true");
    expect(retentionField().value).toBe("10");
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe("Windows refused to change the startup entry.");
    expect(alert.className).toContain("text-destructive");
    // Beside the switch that failed, not under the fields.
    expect(start.parentElement!.contains(alert)).toBe(true);
    expect(screen.queryByText("Saved.")).toBeNull();

    // The next save clears it, and a later failure goes back to the newest stored settings.
    fireEvent.click(screen.getByRole("switch", { name: "Hide system traffic rules" }));
    expect(screen.queryByRole("alert")).toBeNull();
    const save = host.last("setSettings");
    await host.reply(save, storedFrom(save.payload));
    type(retentionField(), "45");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await host.fail(host.last("setSettings"), "Pivane didn't answer in time. Please try again.");
    expect(retentionField().value).toBe("10");
    expect(screen.getByRole("switch", { name: "Hide system traffic rules" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByRole("alert").textContent).toBe("Pivane didn't answer in time. Please try again.");
    expect(screen.queryByText("Saved.")).toBeNull();
  });

  it("lets only the newest save move the page", async () => {
    await openPage();
    const tray = screen.getByRole("switch", { name: "Keep running in the tray when I close the window" });
    const hide = screen.getByRole("switch", { name: "Hide system traffic rules" });
    fireEvent.click(tray);
    fireEvent.click(hide);
    const [first, second] = host.requests("setSettings");
    expect(second.payload).toMatchObject({ closeToTray: false, hideSystemRules: true });
    await host.fail(first, "The settings file is locked.");
    expect(tray.getAttribute("aria-checked")).toBe("false");
    expect(screen.queryByRole("alert")).toBeNull();
    await host.reply(second, storedFrom(second.payload));
    expect(tray.getAttribute("aria-checked")).toBe("false");
    expect(hide.getAttribute("aria-checked")).toBe("true");
  });

  it("asks the app for a theme and highlights the one the app pushes", async () => {
    await openPage();
    const group = screen.getByRole("group", { name: "Theme" });
    const names = [...group.querySelectorAll("button")].map((b) => b.textContent);
    expect(names).toEqual(["Light", "Dark", "System"]);
    const pressed = () => screen.getAllByRole("button", { pressed: true }).map((b) => b.textContent);
    expect(pressed()).toEqual(["System"]);
    fireEvent.click(screen.getByRole("button", { name: "Dark" }));
    expect(host.posted.at(-1)).toEqual({ type: "setTheme", payload: { preference: "dark" } });
    expect(pressed()).toEqual(["System"]);
    host.push("theme", { preference: "dark" });
    expect(pressed()).toEqual(["Dark"]);
  });

  it("shows the language as English, not yet changeable", async () => {
    await openPage();
    const language = screen.getByRole("combobox", { name: "Language" });
    expect(language.textContent).toBe("English");
    expect((language as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Coming soon").dataset.variant).toBe("secondary");
  });
});
