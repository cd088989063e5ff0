import { describe, expect, it } from "vitest";

import type { FolderOffer, RunningAppRow } from "@/bridge/types";
import {
  addFailureText,
  currentChoice,
  filterPackagedApps,
  filterRunningRows,
  filterServices,
  lastSegment,
  readSeed,
  startingCover,
  suggestedName,
  waitingForRow,
} from "@/views/add-app/choice";

const offer = (extra: Partial<FolderOffer> = {}): FolderOffer => ({
  path: "C:\\Users\\me\\AppData\\Local\\Chatter",
  name: "Chatter",
  refusal: null,
  preselected: false,
  whenFolder: null,
  whenApp: null,
  ...extra,
});

const row = (extra: Partial<RunningAppRow> = {}): RunningAppRow => ({
  key: "program:chatter",
  section: "open",
  name: "Chatter App",
  detail: "Chatter.exe",
  closed: false,
  available: true,
  target: "appPath",
  value: "C:\\Users\\me\\AppData\\Local\\Chatter\\app-1.0.9001\\Chatter.exe",
  folder: offer(),
  iconKey: null,
  ...extra,
});

const base = { pathText: "D:\\typed.exe", serviceName: "Spooler", packagedApp: "Fam_123", cover: "app" as const };
const chatterPath = "C:\\Users\\me\\AppData\\Local\\Chatter\\app-1.0.9001\\Chatter.exe";

describe("currentChoice", () => {
  it.each([
    [
      "a program row, cover app",
      "running",
      row(),
      "app",
      { matchType: "appPath", path: chatterPath, serviceName: "", packagedApp: "" },
    ],
    [
      "a program row, cover folder",
      "running",
      row(),
      "folder",
      { matchType: "folderPath", path: "C:\\Users\\me\\AppData\\Local\\Chatter", serviceName: "", packagedApp: "" },
    ],
    [
      "a refused folder, cover folder",
      "running",
      row({ folder: offer({ refusal: "Holds Windows' services" }) }),
      "folder",
      { matchType: "appPath", path: chatterPath, serviceName: "", packagedApp: "" },
    ],
    [
      "a program without an offer, cover folder",
      "running",
      row({ folder: null }),
      "folder",
      { matchType: "appPath", path: chatterPath, serviceName: "", packagedApp: "" },
    ],
    [
      "a service row",
      "running",
      row({ target: "service", value: "wuauserv", folder: null }),
      "app",
      { matchType: "service", path: "", serviceName: "wuauserv", packagedApp: "" },
    ],
    [
      "a packaged row",
      "running",
      row({ target: "packagedApp", value: "Photos_8wek", folder: null }),
      "folder",
      { matchType: "packagedApp", path: "", serviceName: "", packagedApp: "Photos_8wek" },
    ],
    ["no row yet", "running", null, "app", { matchType: "appPath", path: "", serviceName: "", packagedApp: "" }],
    [
      "the app way",
      "appPath",
      row(),
      "folder",
      { matchType: "appPath", path: "D:\\typed.exe", serviceName: "Spooler", packagedApp: "Fam_123" },
    ],
    [
      "the folder way",
      "folderPath",
      null,
      "app",
      { matchType: "folderPath", path: "D:\\typed.exe", serviceName: "Spooler", packagedApp: "Fam_123" },
    ],
    [
      "the service way",
      "service",
      null,
      "app",
      { matchType: "service", path: "D:\\typed.exe", serviceName: "Spooler", packagedApp: "Fam_123" },
    ],
    [
      "the Store way",
      "packagedApp",
      null,
      "app",
      { matchType: "packagedApp", path: "D:\\typed.exe", serviceName: "Spooler", packagedApp: "Fam_123" },
    ],
  ] as const)("%s", (_name, way, chosen, cover, expected) => {
    expect(currentChoice({ ...base, way, row: chosen, cover })).toEqual(expected);
  });

  it("waits for a row only on the running way", () => {
    expect(waitingForRow({ way: "running", row: null })).toBe(true);
    expect(waitingForRow({ way: "running", row: row() })).toBe(false);
    expect(waitingForRow({ way: "appPath", row: null })).toBe(false);
  });
});

describe("a row's starting cover and name", () => {
  it.each([
    ["a preselected offer", row({ folder: offer({ preselected: true }) }), "folder", "Chatter"],
    ["an offer not preselected", row(), "app", "Chatter App"],
    [
      "a preselected offer that is refused",
      row({ folder: offer({ preselected: true, refusal: "Holds Microsoft Store apps" }) }),
      "app",
      "Chatter App",
    ],
    ["no offer", row({ folder: null }), "app", "Chatter App"],
  ] as const)("%s", (_name, r, cover, name) => {
    expect(startingCover(r)).toBe(cover);
    expect(suggestedName(r, startingCover(r))).toBe(name);
  });

  it("names the folder for the folder cover and the app for the app cover", () => {
    expect(suggestedName(row(), "folder")).toBe("Chatter");
    expect(suggestedName(row(), "app")).toBe("Chatter App");
    expect(suggestedName(row({ folder: null }), "folder")).toBe("Chatter App");
  });
});

describe("readSeed", () => {
  it.each([
    ["nothing", null, { way: "running", seedPath: "", seedService: "", seedPackage: "" }],
    ["an empty seed", {}, { way: "running", seedPath: "", seedService: "", seedPackage: "" }],
    ["a path", { path: "C:\\a.exe" }, { way: "appPath", seedPath: "C:\\a.exe", seedService: "", seedPackage: "" }],
    [
      "a service, over a path",
      { matchType: "service", serviceName: "wuauserv", path: "C:\\a.exe" },
      { way: "service", seedPath: "", seedService: "wuauserv", seedPackage: "" },
    ],
    [
      "a package, over a path",
      { matchType: "packagedApp", packagedApp: "Fam_1", path: "C:\\a.exe" },
      { way: "packagedApp", seedPath: "", seedService: "", seedPackage: "Fam_1" },
    ],
    [
      "a service name without its match type",
      { serviceName: "wuauserv", path: "C:\\a.exe" },
      { way: "appPath", seedPath: "C:\\a.exe", seedService: "", seedPackage: "" },
    ],
    [
      "a package named under the service match type",
      { matchType: "service", packagedApp: "Fam_1" },
      { way: "running", seedPath: "", seedService: "", seedPackage: "" },
    ],
  ] as const)("%s", (_name, seed, expected) => {
    expect(readSeed(seed)).toEqual(expected);
  });
});

describe("filters", () => {
  const rows = [
    row({ key: "a", name: "Firefox", detail: "firefox.exe" }),
    row({ key: "b", name: "Steam", detail: "STEAMWEBHELPER.EXE" }),
    row({ key: "c", name: "DNS Client", detail: "Dnscache" }),
  ];
  it.each([
    ["", ["a", "b", "c"]],
    ["   ", ["a", "b", "c"]],
    ["FIRE", ["a"]],
    ["  webhelper ", ["b"]],
    ["dnsc", ["c"]],
    [".exe", ["a", "b"]],
    ["nothing", []],
  ])("running rows for %j", (search, keys) => {
    expect(filterRunningRows(rows, search).map((r) => r.key)).toEqual(keys);
  });

  const services = [
    { name: "wuauserv", displayName: "Windows Update", running: true, targetable: true, caveat: null },
    { name: "Spooler", displayName: "Print Spooler", running: true, targetable: true, caveat: null },
  ];
  it.each([
    ["", ["wuauserv", "Spooler"]],
    ["UPDATE", ["wuauserv"]],
    ["spool", ["Spooler"]],
    ["WUAU", ["wuauserv"]],
    ["xyz", []],
  ])("services for %j", (search, names) => {
    expect(filterServices(services, search).map((s) => s.name)).toEqual(names);
  });

  const apps = [
    {
      familyName: "Photos_8wek",
      displayName: "Photos",
      publisher: "Microsoft Corporation",
      targetable: true,
      caveat: null,
    },
    {
      familyName: "Firefox_n80b",
      displayName: "Mozilla Firefox",
      publisher: "Mozilla",
      targetable: true,
      caveat: null,
    },
  ];
  it.each([
    ["", ["Photos_8wek", "Firefox_n80b"]],
    ["photo", ["Photos_8wek"]],
    ["MICROSOFT", ["Photos_8wek"]],
    ["mozilla", ["Firefox_n80b"]],
    ["8wek", []],
  ])("Store apps for %j", (search, families) => {
    expect(filterPackagedApps(apps, search).map((a) => a.familyName)).toEqual(families);
  });
});

describe("texts", () => {
  it.each([
    ["C:\\Program Files\\Mozilla Firefox\\firefox.exe", "firefox.exe"],
    ["D:/Games/foo.exe", "foo.exe"],
    ["notepad.exe", "notepad.exe"],
  ])("the last segment of %s", (path, segment) => {
    expect(lastSegment(path)).toBe(segment);
  });

  it.each([
    ["", "Could not add"],
    ["request failed", "Could not add"],
    ["Chatter is already added.", "Chatter is already added."],
  ])("a failed add with %j reads %j", (message, text) => {
    expect(addFailureText(message)).toBe(text);
  });
});
