import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { groupChecks, windowsServices } from "@/bridge/golden-records";
import type { GroupChoiceCheck, PackagedAppChoice, RunningAppRow } from "@/bridge/types";
import type { AddAppSeed } from "@/shell/dialog-args";
import { fakeHost, type SentRequest } from "@/test/fake-host";
import { AddAppDialog } from "@/views/add-app/add-app-dialog";

const CHATTER_FOLDER = "C:\\Users\\me\\AppData\\Local\\Chatter";
const CHATTER_EXE = `${CHATTER_FOLDER}\\app-1.0.9001\\Chatter.exe`;

const row = (key: string, name: string, extra: Partial<RunningAppRow> = {}): RunningAppRow => ({
  key,
  section: "open",
  name,
  detail: `${name.toLowerCase()}.exe`,
  closed: false,
  available: true,
  target: "appPath",
  value: `C:\\Apps\\${name}\\${name.toLowerCase()}.exe`,
  folder: null,
  iconKey: null,
  ...extra,
});

const chatter = row("program:chatter", "Chatter", {
  value: CHATTER_EXE,
  detail: "Chatter.exe",
  folder: {
    path: CHATTER_FOLDER,
    name: "Chatter folder",
    refusal: null,
    preselected: true,
    whenFolder: "Its folder keeps working when Chatter updates.",
    whenApp: "Chatter moves when it updates, so you may need to add it again.",
  },
});
const firefox = row("program:firefox", "Firefox");
const update = row("service:wuauserv", "Windows Update", {
  section: "services",
  target: "service",
  value: "wuauserv",
  detail: "wuauserv",
});
const explorer = row("program:explorer", "Explorer", { section: "partOfWindows" });
const searchHost = row("program:search", "Search Host", { section: "partOfWindows" });
const oldTool = row("program:old", "Old Tool", { section: "background", closed: true, detail: "No longer running" });
const ROWS = [chatter, firefox, oldTool, update, explorer, searchHost];

// The app's own list, from its dialogs test.
const SERVICES = windowsServices();

const PACKAGED: PackagedAppChoice[] = [
  {
    familyName: "Microsoft.Windows.Photos_8wekyb3d8bbwe",
    displayName: "Photos",
    publisher: "Microsoft Corporation",
    targetable: true,
    caveat: null,
  },
  {
    familyName: "Mozilla.Firefox_n80bbvh6b1yt2",
    displayName: "Mozilla Firefox",
    publisher: "Mozilla",
    targetable: true,
    caveat: null,
  },
];

// The app's answer for a program no group covers, changed per case.
const check = (extra: Partial<GroupChoiceCheck> = {}): GroupChoiceCheck => ({
  ...groupChecks.conflict("no conflict"),
  ...extra,
});

// Each test drives a whole dialog; on a busy shared machine that can take seconds.
vi.setConfig({ testTimeout: 30_000 });

const host = fakeHost();

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

async function openDialog(seed: AddAppSeed | null = null) {
  const onOpenChange = vi.fn();
  const onCreated = vi.fn();
  const ui = (open: boolean) => (
    <AddAppDialog open={open} seed={seed} onOpenChange={onOpenChange} onCreated={onCreated} />
  );
  const view = render(ui(true));
  await settle();
  return { onOpenChange, onCreated, setOpen: (open: boolean) => view.rerender(ui(open)) };
}

const way = (title: string) => screen.getByRole("radio", { name: title });
const checkedWay = () =>
  screen
    .getAllByRole("radio")
    .find((r) => r.getAttribute("aria-checked") === "true" && r.closest("[aria-label='Add by']"));
const switchTo = async (title: string) => {
  fireEvent.click(way(title));
  await settle();
};
const pathField = (label = "App file") => screen.getByLabelText(label) as HTMLInputElement;
const typePath = async (text: string, label = "App file") => {
  fireEvent.change(pathField(label), { target: { value: text } });
  await settle();
};
const nameField = () => screen.getByRole("textbox", { name: "Name" }) as HTMLInputElement;
const addButton = () => screen.getByRole("button", { name: "Add app" }) as HTMLButtonElement;
const search = (label: string) => screen.getByRole("searchbox", { name: label }) as HTMLInputElement;
const pressed = (name: string) => screen.getByRole("button", { name }).getAttribute("aria-pressed");
/** Answers the newest validation once its timer has run. */
const validated = async (reply: GroupChoiceCheck = check(), wait = 250) => {
  await settle(wait);
  await host.reply(host.last("validateGroup"), reply);
};

describe("opening", () => {
  it("with a seed path starts on App with the path and a suggested name", async () => {
    await openDialog({ path: "C:\\Games\\Foo\\foo.exe", ruleAddresses: "1.2.3.4" });
    expect(checkedWay()).toBe(way("App"));
    expect(pathField().value).toBe("C:\\Games\\Foo\\foo.exe");
    expect(host.last("deriveName").payload).toEqual({ path: "C:\\Games\\Foo\\foo.exe" });
    expect(host.requests("listRunningApps")).toHaveLength(0);
    expect(host.requests("listServices")).toHaveLength(1);

    await host.reply(host.last("deriveName"), { name: "Foo" });
    await validated();
    expect(host.last("validateGroup").payload).toEqual({
      matchType: "appPath",
      path: "C:\\Games\\Foo\\foo.exe",
      serviceName: "",
      packagedApp: "",
    });
    expect(nameField().value).toBe("Foo");
    expect(addButton().disabled).toBe(false);
  });

  it("with a service seed starts on Windows service, searching for its display name", async () => {
    await openDialog({ matchType: "service", serviceName: "Dnscache", path: "C:\\ignored.exe" });
    expect(checkedWay()).toBe(way("Windows service"));
    expect(search("Search services").value).toBe("Dnscache");
    expect(screen.getByText("No services could be read.")).toBeTruthy();
    expect(host.requests("deriveName")).toHaveLength(0);

    await host.reply(host.last("listServices"), SERVICES);
    expect(search("Search services").value).toBe("DNS Client");
    expect(pressed("DNS Client")).toBe("true");
    expect(screen.queryByRole("button", { name: "Print Spooler" })).toBeNull();

    await host.reply(host.last("validateGroup"), groupChecks.refusal("a service of its own"));
    expect(host.requests("validateGroup").map((r) => r.payload)).toEqual([
      { matchType: "service", path: "", serviceName: "Dnscache", packagedApp: "" },
    ]);
    expect(nameField().value).toBe("DNS Client");
  });

  it("with a package seed loads the Store apps for it and chooses the one of that family, in any case", async () => {
    await openDialog({ matchType: "packagedApp", packagedApp: "MICROSOFT.WINDOWS.PHOTOS_8WEKYB3D8BBWE" });
    expect(checkedWay()).toBe(way("Microsoft Store app"));
    expect(screen.getByText("Finding your Microsoft Store apps...")).toBeTruthy();
    expect(host.last("listPackagedApps").payload).toEqual({ seeded: "MICROSOFT.WINDOWS.PHOTOS_8WEKYB3D8BBWE" });

    await host.reply(host.last("listPackagedApps"), PACKAGED);
    expect(search("Search Microsoft Store apps").value).toBe("Photos");
    expect(pressed("Photos")).toBe("true");
    await validated(check(), 0);
    expect(host.last("validateGroup").payload).toMatchObject({
      matchType: "packagedApp",
      packagedApp: "Microsoft.Windows.Photos_8wekyb3d8bbwe",
    });
    expect(nameField().value).toBe("Photos");

    // Loaded once per opening: coming back to the way asks nothing more.
    await switchTo("App");
    await switchTo("Microsoft Store app");
    expect(host.requests("listPackagedApps")).toHaveLength(1);
  });

  it("without a seed starts on Running app, waiting for a row", async () => {
    await openDialog();
    expect(checkedWay()).toBe(way("Running app"));
    expect(screen.getByText("Finding running apps...")).toBeTruthy();
    expect(screen.getByText("Select a running app to continue.")).toBeTruthy();
    expect(host.requests("validateGroup")).toHaveLength(0);
    expect(addButton().disabled).toBe(true);
  });

  it("starts afresh on every opening", async () => {
    const { setOpen } = await openDialog();
    await host.reply(host.last("listRunningApps"), ROWS);
    fireEvent.click(screen.getByRole("button", { name: "Firefox" }));
    await settle();
    setOpen(false);
    await settle();
    setOpen(true);
    await settle();
    expect(host.last("listRunningApps").payload).toEqual({ startOver: true });
    expect(screen.getByText("Finding running apps...")).toBeTruthy();
  });
});

describe("the running-app list", () => {
  it("asks again 3000 ms after each answer, starting over only at first", async () => {
    await openDialog();
    const asked = () => host.requests("listRunningApps").map((r) => r.payload.startOver);
    expect(asked()).toEqual([true]);
    await settle(10_000);
    expect(asked()).toEqual([true]);

    await host.reply(host.last("listRunningApps"), ROWS);
    expect(screen.getByRole("button", { name: "Chatter" })).toBeTruthy();
    await settle(2999);
    expect(asked()).toEqual([true]);
    await settle(1);
    expect(asked()).toEqual([true, false]);

    // A failure keeps the rows and still asks again.
    await host.fail(host.last("listRunningApps"), "The listing failed.");
    expect(screen.getByRole("button", { name: "Chatter" })).toBeTruthy();
    expect(screen.queryByText("The listing failed.")).toBeNull();
    await settle(3000);
    expect(asked()).toEqual([true, false, false]);
  });

  it("stops on leaving the way and drops the answer that comes after", async () => {
    const { setOpen } = await openDialog();
    await host.reply(host.last("listRunningApps"), [firefox]);
    await settle(3000);
    const leftBehind = host.last("listRunningApps");

    await switchTo("App");
    await host.reply(leftBehind, [chatter]);
    await settle(10_000);
    expect(host.requests("listRunningApps")).toHaveLength(2);

    await switchTo("Running app");
    expect(screen.getByRole("button", { name: "Firefox" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Chatter" })).toBeNull();
    expect(host.requests("listRunningApps")).toHaveLength(3);

    setOpen(false);
    await host.reply(host.last("listRunningApps"), [chatter]);
    await settle(10_000);
    expect(host.requests("listRunningApps")).toHaveLength(3);
  });

  it.each([
    ["a failure before any rows", (r: SentRequest) => host.fail(r)],
    ["an empty list", (r: SentRequest) => host.reply(r, [])],
  ])("says no running apps could be read after %s", async (_name, answer) => {
    await openDialog();
    await answer(host.last("listRunningApps"));
    expect(screen.getByText("No running apps could be read.")).toBeTruthy();
  });

  it("requests each icon once, and not again after a failure", async () => {
    await openDialog();
    const withIcons = [
      row("program:a", "Alpha", { iconKey: "program:C:\\a.exe" }),
      row("program:b", "Beta", { iconKey: "program:C:\\b.exe", closed: true, detail: "No longer running" }),
      row("service:c", "Gamma", { section: "services", target: "service" }),
    ];
    await host.reply(host.last("listRunningApps"), withIcons);
    expect(host.requests("runningAppIcons").map((r) => r.payload)).toEqual([
      { keys: ["program:C:\\a.exe", "program:C:\\b.exe"] },
    ]);
    await host.reply(host.last("runningAppIcons"), { "program:C:\\b.exe": "data:image/png;base64,AAAA" });

    const beta = screen.getByRole("button", { name: "Beta" });
    const image = beta.querySelector("img")!;
    expect(image.getAttribute("src")).toBe("data:image/png;base64,AAAA");
    expect(image.getAttribute("class")).toContain("opacity-50");
    expect(screen.getByRole("button", { name: "Alpha" }).querySelector("img")).toBeNull();

    await settle(3000);
    await host.reply(host.last("listRunningApps"), [
      ...withIcons,
      row("program:d", "Delta", { iconKey: "program:C:\\d.exe" }),
    ]);
    expect(host.requests("runningAppIcons").map((r) => r.payload.keys)).toEqual([
      ["program:C:\\a.exe", "program:C:\\b.exe"],
      ["program:C:\\d.exe"],
    ]);
    await host.fail(host.last("runningAppIcons"));
    await settle(3000);
    await host.reply(host.last("listRunningApps"), [
      ...withIcons,
      row("program:d", "Delta", { iconKey: "program:C:\\d.exe" }),
    ]);
    expect(host.requests("runningAppIcons")).toHaveLength(2);
  });

  it("filters by name or detail and shows the sections in order", async () => {
    await openDialog();
    await host.reply(host.last("listRunningApps"), ROWS);
    const open = screen.getByRole("group", { name: "Open apps" });
    const background = screen.getByRole("group", { name: "In the background" });
    const services = screen.getByRole("group", { name: "Services" });
    expect(open.compareDocumentPosition(background) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(background.compareDocumentPosition(services) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(
      within(open)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["ChatterChatter.exe", "Firefoxfirefox.exe"]);

    fireEvent.change(search("Search running apps"), { target: { value: "  WUAU " } });
    await settle();
    expect(screen.queryByRole("group", { name: "Open apps" })).toBeNull();
    expect(screen.getByRole("button", { name: "Windows Update" })).toBeTruthy();

    fireEvent.change(search("Search running apps"), { target: { value: "zzz" } });
    await settle();
    expect(screen.getByText("No running app matches that search.")).toBeTruthy();
  });

  it("keeps Part of Windows shut until opened, and open and locked while searching", async () => {
    await openDialog();
    await host.reply(host.last("listRunningApps"), ROWS);
    const toggle = () => screen.getByRole("button", { name: /^Part of Windows/ }) as HTMLButtonElement;
    expect(toggle().textContent).toBe("Part of Windows(2)");
    expect(toggle().getAttribute("aria-expanded")).toBe("false");
    expect(screen.queryByRole("button", { name: "Explorer" })).toBeNull();

    fireEvent.change(search("Search running apps"), { target: { value: "explorer" } });
    await settle();
    expect(toggle().disabled).toBe(true);
    expect(toggle().textContent).toBe("Part of Windows(1)");
    expect(screen.getByRole("button", { name: "Explorer" })).toBeTruthy();

    fireEvent.change(search("Search running apps"), { target: { value: "" } });
    await settle();
    expect(toggle().disabled).toBe(false);
    expect(screen.queryByRole("button", { name: "Explorer" })).toBeNull();

    fireEvent.click(toggle());
    await settle();
    expect(screen.getByRole("button", { name: "Search Host" })).toBeTruthy();
    fireEvent.change(search("Search running apps"), { target: { value: "ex" } });
    await settle();
    fireEvent.change(search("Search running apps"), { target: { value: "" } });
    await settle();
    expect(screen.getByRole("button", { name: "Search Host" })).toBeTruthy();
  });

  it("starts a preselected folder offer on the folder, and the cover changes the choice and name", async () => {
    await openDialog();
    await host.reply(host.last("listRunningApps"), ROWS);
    fireEvent.click(screen.getByRole("button", { name: "Chatter" }));
    await settle();
    expect(pressed("Chatter")).toBe("true");
    expect(screen.getByRole("radio", { name: "Its folder (suggested)" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("Its folder keeps working when Chatter updates.")).toBeTruthy();
    await host.reply(host.last("validateGroup"), groupChecks.refusal("a folder through a link"));
    expect(host.last("validateGroup").payload).toEqual({
      matchType: "folderPath",
      path: CHATTER_FOLDER,
      serviceName: "",
      packagedApp: "",
    });
    expect(nameField().value).toBe("Chatter folder");

    fireEvent.click(screen.getByRole("radio", { name: "Just this app" }));
    await settle();
    expect(screen.getByText("Chatter moves when it updates, so you may need to add it again.")).toBeTruthy();
    expect(host.last("validateGroup").payload).toEqual({
      matchType: "appPath",
      path: CHATTER_EXE,
      serviceName: "",
      packagedApp: "",
    });
    expect(nameField().value).toBe("Chatter");
  });
});

describe("switching the way", () => {
  it("keeps a path for its own way and drops it between App and Folder", async () => {
    await openDialog();
    await switchTo("App");
    await typePath("C:\\a.exe");
    await settle(250);
    expect(host.requests("deriveName").map((r) => r.payload)).toEqual([{ path: "C:\\a.exe", matchType: "appPath" }]);

    await switchTo("Running app");
    await switchTo("App");
    expect(pathField().value).toBe("C:\\a.exe");
    expect(host.requests("deriveName").map((r) => r.payload)).toEqual([
      { path: "C:\\a.exe", matchType: "appPath" },
      { path: "C:\\a.exe", matchType: "appPath" },
    ]);

    await switchTo("Folder");
    expect(pathField("Folder path").value).toBe("");
    await typePath("D:\\Games", "Folder path");
    await switchTo("App");
    expect(pathField().value).toBe("");
    expect(host.requests("deriveName")).toHaveLength(2);
  });

  it("clears the search for the list ways and names the way's own choice", async () => {
    await openDialog();
    await host.reply(host.last("listServices"), SERVICES);
    await host.reply(host.last("listRunningApps"), ROWS);
    fireEvent.click(screen.getByRole("button", { name: "Firefox" }));
    await settle();
    fireEvent.change(search("Search running apps"), { target: { value: "fire" } });
    await switchTo("Windows service");
    expect(search("Search services").value).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Print Spooler" }));
    await validated(check(), 0);
    expect(nameField().value).toBe("Print Spooler");

    await switchTo("Running app");
    await validated(check(), 0);
    expect(nameField().value).toBe("Firefox");
    await switchTo("Windows service");
    await validated(check(), 0);
    expect(nameField().value).toBe("Print Spooler");
  });
});

describe("validation and names of a typed path", () => {
  it("sends one validation and one name request 250 ms after the last keystroke", async () => {
    await openDialog();
    await switchTo("App");
    const before = host.requests("validateGroup").length;
    for (const text of ["C", "C:", "C:\\", "C:\\a", "C:\\a.exe"]) {
      await typePath(text);
      await settle(100);
    }
    expect(host.requests("validateGroup")).toHaveLength(before);
    expect(host.requests("deriveName")).toHaveLength(0);
    await settle(149);
    expect(host.requests("validateGroup")).toHaveLength(before);
    await settle(1);
    expect(
      host
        .requests("validateGroup")
        .slice(before)
        .map((r) => r.payload.path),
    ).toEqual(["C:\\a.exe"]);
    expect(host.requests("deriveName").map((r) => r.payload)).toEqual([{ path: "C:\\a.exe", matchType: "appPath" }]);
  });

  it("validates at once when the path is emptied and for the other ways", async () => {
    await openDialog();
    await switchTo("Folder");
    expect(host.last("validateGroup").payload).toEqual({
      matchType: "folderPath",
      path: "",
      serviceName: "",
      packagedApp: "",
    });
    await typePath("D:\\Games", "Folder path");
    await typePath("", "Folder path");
    expect(host.last("validateGroup").payload.path).toBe("");
    await host.reply(host.last("validateGroup"), groupChecks.refusal("a blank folder path"));
    expect(screen.getByText("Select a folder to continue.")).toBeTruthy();
    expect(host.requests("deriveName")).toHaveLength(0);
  });

  it("drops a validation reply that comes after the choice changed", async () => {
    await openDialog();
    await switchTo("App");
    await typePath("C:\\old.exe");
    await settle(250);
    const old = host.last("validateGroup");
    await typePath("C:\\new.exe");
    await host.reply(old, check({ coverage: { kind: "Stale", line: "", detail: "" } }));
    expect(screen.queryByText("Stale")).toBeNull();
    expect(screen.queryByRole("textbox", { name: "Name" })).toBeNull();

    await validated(check());
    expect(host.last("validateGroup").payload.path).toBe("C:\\new.exe");
    expect(document.querySelector("[data-slot=badge]")!.textContent).toBe("App");
  });

  it("drops a name suggestion older than the latest", async () => {
    await openDialog();
    await switchTo("App");
    await typePath("C:\\old.exe");
    await settle(250);
    await typePath("C:\\new.exe");
    await settle(250);
    const [older, newer] = host.requests("deriveName");
    await host.reply(host.last("validateGroup"), check());
    await host.reply(newer, { name: "new" });
    await host.reply(older, { name: "old" });
    expect(nameField().value).toBe("new");
  });

  it("drops a name suggestion for an earlier text, or asked before a choice", async () => {
    await openDialog();
    await switchTo("App");
    await typePath("C:\\foo.exe");
    await validated();
    await typePath("C:\\foo2.exe");
    await host.reply(host.last("deriveName"), { name: "foo" });
    await validated();
    expect(nameField().value).toBe("");

    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await host.reply(host.last("pickExecutable"), { path: "D:\\bar.exe", name: "Bar" });
    await host.reply(host.last("deriveName"), { name: "foo2" });
    await validated();
    expect(nameField().value).toBe("Bar");
  });

  it("drops a name suggestion when the user typed a name after asking", async () => {
    await openDialog();
    await switchTo("App");
    await typePath("C:\\foo.exe");
    await validated();
    fireEvent.change(nameField(), { target: { value: "Mine" } });
    await host.reply(host.last("deriveName"), { name: "foo" });
    expect(nameField().value).toBe("Mine");
  });

  it("keeps the name and the preview gone when the requests time out", async () => {
    await openDialog();
    await switchTo("App");
    await typePath("C:\\foo.exe");
    await validated();
    await host.reply(host.last("deriveName"), { name: "foo" });
    expect(addButton().disabled).toBe(false);

    await typePath("C:\\bar.exe");
    await settle(250 + 90_000);
    expect(screen.queryByRole("textbox", { name: "Name" })).toBeNull();
    expect(addButton().disabled).toBe(true);

    await typePath("C:\\foo.exe");
    await validated();
    expect(nameField().value).toBe("foo");
  });

  it("keeps a name the user typed through path edits, until a new choice", async () => {
    await openDialog();
    await host.reply(host.last("listServices"), SERVICES);
    await switchTo("App");
    await typePath("C:\\a.exe");
    await validated();
    await host.reply(host.last("deriveName"), { name: "a" });
    fireEvent.change(nameField(), { target: { value: "My app" } });
    await typePath("C:\\b.exe");
    await validated();
    expect(host.requests("deriveName")).toHaveLength(1);
    expect(nameField().value).toBe("My app");

    await switchTo("Running app");
    await host.reply(host.last("listRunningApps"), ROWS);
    fireEvent.click(screen.getByRole("button", { name: "Firefox" }));
    await validated(check(), 0);
    expect(nameField().value).toBe("Firefox");
    fireEvent.change(nameField(), { target: { value: "Browser" } });
    fireEvent.click(screen.getByRole("button", { name: "Chatter" }));
    await validated(check(), 0);
    expect(nameField().value).toBe("Chatter folder");

    await switchTo("Windows service");
    fireEvent.click(screen.getByRole("button", { name: "DNS Client" }));
    await validated(check(), 0);
    fireEvent.change(nameField(), { target: { value: "Updates" } });
    fireEvent.click(screen.getByRole("button", { name: "Print Spooler" }));
    await validated(check(), 0);
    expect(nameField().value).toBe("Print Spooler");
  });
});

describe("Browse", () => {
  it.each([
    ["App", "App file", "pickExecutable"],
    ["Folder", "Folder path", "pickFolder"],
  ])("on %s asks %s's picker, and a cancel or failure changes nothing", async (title, label, picker) => {
    await openDialog();
    await switchTo(title);
    await typePath("C:\\typed", label);
    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await host.reply(host.last(picker), null);
    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await host.fail(host.last(picker), "The dialog failed.");
    expect(pathField(label).value).toBe("C:\\typed");

    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await host.reply(host.last(picker), { path: "D:\\Games\\Foo", name: "Foo" });
    expect(pathField(label).value).toBe("D:\\Games\\Foo");
    await validated();
    expect(nameField().value).toBe("Foo");
    expect(screen.queryByText("The dialog failed.")).toBeNull();
  });
});

describe("adding", () => {
  it("is enabled only with a good validation and a name", async () => {
    await openDialog();
    await host.reply(host.last("listRunningApps"), ROWS);
    expect(addButton().disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Firefox" }));
    await settle();
    expect(addButton().disabled).toBe(true);
    const taken = groupChecks.conflict("same path");
    await host.reply(host.last("validateGroup"), taken);
    expect(addButton().disabled).toBe(true);
    expect(screen.getByRole("alert").textContent).toBe(taken.error);

    fireEvent.click(screen.getByRole("radio", { name: "Its folder" }));
    await settle();
    expect(screen.getByRole("radio", { name: "Its folder" }).getAttribute("aria-checked")).toBe("false");
    fireEvent.click(screen.getByRole("button", { name: "Chatter" }));
    await validated(check(), 0);
    expect(addButton().disabled).toBe(false);
    fireEvent.change(nameField(), { target: { value: "   " } });
    expect(addButton().disabled).toBe(true);
    fireEvent.change(nameField(), { target: { value: "Chat" } });
    expect(addButton().disabled).toBe(false);

    // A failed validation clears the preview.
    fireEvent.click(screen.getByRole("radio", { name: "Just this app" }));
    await settle();
    await host.fail(host.last("validateGroup"), "broken");
    expect(screen.queryByRole("textbox", { name: "Name" })).toBeNull();
    expect(addButton().disabled).toBe(true);
  });

  it("shows the failure in place of the hint and stays open, then reports the new group", async () => {
    const { onOpenChange, onCreated } = await openDialog();
    await switchTo("App");
    await typePath("C:\\foo.exe");
    await validated();
    await host.reply(host.last("deriveName"), { name: "foo" });
    expect(screen.getByText("Browse to the app's .exe file, or paste its full path.")).toBeTruthy();

    fireEvent.click(addButton());
    expect(host.last("addGroup").payload).toEqual({
      matchType: "appPath",
      path: "C:\\foo.exe",
      serviceName: "",
      packagedApp: "",
      name: "foo",
    });
    await host.fail(host.last("addGroup"));
    expect(screen.getByRole("alert").textContent).toBe("Could not add");
    expect(pathField().getAttribute("aria-invalid")).toBe("true");
    expect(screen.queryByText("Browse to the app's .exe file, or paste its full path.")).toBeNull();

    fireEvent.click(addButton());
    await host.fail(host.last("addGroup"), "foo is already added.");
    expect(screen.getByRole("alert").textContent).toBe("foo is already added.");
    expect(onOpenChange).not.toHaveBeenCalled();

    fireEvent.click(addButton());
    await host.reply(host.last("addGroup"), 42);
    expect(onOpenChange).toHaveBeenCalledWith(false);
    expect(onCreated).toHaveBeenCalledWith(42, "foo");
  });

  it("closes on Cancel", async () => {
    const { onOpenChange } = await openDialog();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });
});
