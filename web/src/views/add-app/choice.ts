// What the dialog's state means as a target: the current choice, a row's cover and name,
// the opening seed, and the list filters. Kept free of React so it can be tested as tables.
import { ActivityIcon, AppWindowIcon, FolderIcon, PackageIcon, SettingsIcon, type LucideIcon } from "lucide-react";

import type {
  GroupChoice,
  MatchType,
  PackagedAppChoice,
  RunningAppRow,
  RunningAppSection,
  ServiceChoice,
  TargetKind,
} from "@/bridge/types";
import type { AddAppSeed } from "@/shell/dialog-args";

export type Way = "running" | "appPath" | "folderPath" | "packagedApp" | "service";
export type PathWay = "appPath" | "folderPath";
export type Cover = "app" | "folder";

export interface WayInfo {
  value: Way;
  title: string;
  description: string;
  icon: LucideIcon;
}

export const WAYS: WayInfo[] = [
  { value: "running", title: "Running app", description: "Pick from what's running", icon: ActivityIcon },
  { value: "appPath", title: "App", description: "One app on your PC", icon: AppWindowIcon },
  { value: "folderPath", title: "Folder", description: "Every app in a folder", icon: FolderIcon },
  { value: "packagedApp", title: "Microsoft Store app", description: "An app and its helper apps", icon: PackageIcon },
  { value: "service", title: "Windows service", description: "Runs in the background", icon: SettingsIcon },
];

export function wayInfo(way: Way): WayInfo {
  return WAYS.find((w) => w.value === way)!;
}

export interface PathWayInfo {
  label: string;
  placeholder: string;
  picker: "pickExecutable" | "pickFolder";
  tip: string;
}

export const PATH_WAYS: Record<PathWay, PathWayInfo> = {
  appPath: {
    label: "App file",
    placeholder: "C:\\Path\\to\\app.exe",
    picker: "pickExecutable",
    tip: "You can also right-click an app in the activity list and add it from there, without finding its file.",
  },
  folderPath: {
    label: "Folder path",
    placeholder: "C:\\Path\\to\\folder",
    picker: "pickFolder",
    tip: "Every app inside this folder is covered, including apps in its subfolders at any depth. For example, choose your Steam folder to cover Steam and every game installed inside it.",
  },
};

export function isPathWay(way: Way): way is PathWay {
  return way === "appPath" || way === "folderPath";
}

export const TARGET_ICONS: Record<TargetKind, LucideIcon> = {
  appPath: AppWindowIcon,
  packagedApp: PackageIcon,
  service: SettingsIcon,
};

/** A row whose folder the user may choose instead of its program file. */
export function folderOffered(row: RunningAppRow): boolean {
  return row.target === "appPath" && row.folder !== null && row.folder.refusal === null;
}

export function startingCover(row: RunningAppRow): Cover {
  return row.folder !== null && row.folder.preselected && row.folder.refusal === null ? "folder" : "app";
}

export function suggestedName(row: RunningAppRow, cover: Cover): string {
  return cover === "folder" && row.folder ? row.folder.name : row.name;
}

export interface ChoiceInputs {
  way: Way;
  pathText: string;
  serviceName: string;
  packagedApp: string;
  /** The chosen running row, when it is (still) in the list. */
  row: RunningAppRow | null;
  cover: Cover;
}

export const EMPTY_CHOICE: GroupChoice = { matchType: "appPath", path: "", serviceName: "", packagedApp: "" };

/** Way "running" with no row chosen: nothing is validated and nothing can be added. */
export function waitingForRow(inputs: Pick<ChoiceInputs, "way" | "row">): boolean {
  return inputs.way === "running" && inputs.row === null;
}

export function currentChoice({ way, pathText, serviceName, packagedApp, row, cover }: ChoiceInputs): GroupChoice {
  if (way !== "running") return { matchType: way, path: pathText, serviceName, packagedApp };
  if (row === null) return EMPTY_CHOICE;
  if (folderOffered(row) && cover === "folder")
    return { ...EMPTY_CHOICE, matchType: "folderPath", path: row.folder!.path };
  if (row.target === "service") return { ...EMPTY_CHOICE, matchType: "service", serviceName: row.value };
  if (row.target === "packagedApp") return { ...EMPTY_CHOICE, matchType: "packagedApp", packagedApp: row.value };
  return { ...EMPTY_CHOICE, path: row.value };
}

/** The title of the way a match type names, for the coverage explanation. */
export function matchTypeTitle(matchType: MatchType): string {
  return wayInfo(matchType).title;
}

export interface Opening {
  way: Way;
  seedPath: string;
  seedService: string;
  seedPackage: string;
}

export function readSeed(seed: AddAppSeed | null): Opening {
  const seedService = seed?.matchType === "service" ? (seed.serviceName ?? "") : "";
  const seedPackage = seed?.matchType === "packagedApp" ? (seed.packagedApp ?? "") : "";
  const seedPath = seedService || seedPackage ? "" : (seed?.path ?? "");
  const way: Way = seedService ? "service" : seedPackage ? "packagedApp" : seedPath ? "appPath" : "running";
  return { way, seedPath, seedService, seedPackage };
}

/** The file or folder name at the end of a path. */
export function lastSegment(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/")) + 1);
}

export function filterRunningRows(rows: RunningAppRow[], search: string): RunningAppRow[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return rows;
  return rows.filter((r) => r.name.toLowerCase().includes(needle) || r.detail.toLowerCase().includes(needle));
}

export const SECTIONS: { section: RunningAppSection; title: string }[] = [
  { section: "open", title: "Open apps" },
  { section: "background", title: "In the background" },
  { section: "services", title: "Services" },
  { section: "partOfWindows", title: "Part of Windows" },
];

function containsIgnoringCase(text: string, search: string) {
  return text.toLowerCase().includes(search.toLowerCase());
}

export function filterServices(services: ServiceChoice[], search: string): ServiceChoice[] {
  if (!search) return services;
  return services.filter((s) => containsIgnoringCase(s.displayName, search) || containsIgnoringCase(s.name, search));
}

export function filterPackagedApps(apps: PackagedAppChoice[], search: string): PackagedAppChoice[] {
  if (!search) return apps;
  return apps.filter((a) => containsIgnoringCase(a.displayName, search) || containsIgnoringCase(a.publisher, search));
}

/** The text shown when "addGroup" fails: the app's own sentence, or a plain one when it sent none. */
export function addFailureText(message: string): string {
  // The bridge words a failure without text as "request failed"; that is no sentence to show.
  return message === "" || message === "request failed" ? "Could not add" : message;
}
