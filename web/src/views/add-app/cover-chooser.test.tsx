import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import type { FolderOffer, RunningAppRow } from "@/bridge/types";
import { CoverChooser } from "@/views/add-app/cover-chooser";

const offer = (extra: Partial<FolderOffer> = {}): FolderOffer => ({
  path: "D:\\Games\\Foo",
  name: "Foo",
  refusal: null,
  preselected: false,
  whenFolder: "Also covers Foo Helper, which is running.",
  whenApp: null,
  ...extra,
});

const row = (extra: Partial<RunningAppRow>): RunningAppRow => ({
  key: "k",
  section: "open",
  name: "Foo",
  detail: "foo.exe",
  closed: false,
  available: true,
  target: "appPath",
  value: "D:\\Games\\Foo\\bin/foo.exe",
  folder: null,
  iconKey: null,
  ...extra,
});

const card = (name: string | RegExp) => screen.getByRole("radio", { name });
const detail = (radio: HTMLElement) => document.getElementById(radio.getAttribute("aria-describedby")!)!.textContent;

describe("CoverChooser", () => {
  it.each([
    ["no row", null, "Just this app", "Only the app you pick", true, "Every app in its folder", true],
    ["a program with an offer", row({ folder: offer() }), "Just this app", "foo.exe", false, "D:\\Games\\Foo", false],
    [
      "a program with a refused offer",
      row({ folder: offer({ refusal: "Holds Windows' services" }) }),
      "Just this app",
      "foo.exe",
      false,
      "Holds Windows' services",
      true,
    ],
    ["a program without an offer", row({}), "Just this app", "foo.exe", false, "Not available", true],
    [
      "a service",
      row({ target: "service", value: "wuauserv" }),
      "This service",
      "wuauserv",
      false,
      "Not for a Windows service",
      true,
    ],
    [
      "a Store app",
      row({ target: "packagedApp", value: "Fam_1" }),
      "This app",
      "With its helper apps",
      false,
      "Not for a Microsoft Store app",
      true,
    ],
  ])("for %s", (_name, chosen, appTitle, appDetail, appDisabled, folderDetail, folderDisabled) => {
    render(<CoverChooser row={chosen} cover="app" onCoverChange={() => {}} />);
    const app = card(appTitle);
    expect(detail(app)).toBe(appDetail);
    expect((app as HTMLButtonElement).disabled).toBe(appDisabled);
    const folder = card("Its folder");
    expect(detail(folder)).toBe(folderDetail);
    expect((folder as HTMLButtonElement).disabled).toBe(folderDisabled);
    expect(app.getAttribute("aria-checked")).toBe(chosen ? "true" : "false");
  });

  it("explains the cover chosen, marks a preselected folder and reports a change", () => {
    const onCoverChange = vi.fn();
    const preselected = row({
      folder: offer({
        preselected: true,
        whenFolder: "Its folder keeps working when Foo updates.",
        whenApp: "Foo moves when it updates, so you may need to add it again.",
      }),
    });
    const { rerender } = render(<CoverChooser row={preselected} cover="folder" onCoverChange={onCoverChange} />);
    expect(screen.getByRole("radiogroup", { name: "Cover" })).toBeTruthy();
    expect(card("Its folder (suggested)").getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("Its folder keeps working when Foo updates.")).toBeTruthy();

    fireEvent.click(card("Just this app"));
    expect(onCoverChange).toHaveBeenCalledWith("app");
    rerender(<CoverChooser row={preselected} cover="app" onCoverChange={onCoverChange} />);
    expect(screen.getByText("Foo moves when it updates, so you may need to add it again.")).toBeTruthy();
    expect(screen.queryByText("Its folder keeps working when Foo updates.")).toBeNull();
  });

  it("shows no explanation when the folder is not offered", () => {
    render(
      <CoverChooser
        row={row({ folder: offer({ refusal: "Holds Windows' services" }) })}
        cover="app"
        onCoverChange={() => {}}
      />,
    );
    expect(screen.queryByText("Also covers Foo Helper, which is running.")).toBeNull();
  });
});
