// The development host: answers the page in a plain browser, where the app is absent. The rules
// page, the activity, the status banners, the Windows services and the dialogs' checks are the
// records the C++ tests hold the app's writers to (golden-records.ts); the rest, which no
// writer's test covers, is a sample of a home PC's. main.tsx loads it in development builds
// only, so the app's bundle never carries it.
import termsDocument from "../../../app/core/terms.md?raw";
import { registerMockHost } from "@/bridge/bridge";
import {
  addressEvaluations,
  groupChecks,
  richActivity,
  richRulesPage,
  statusViews,
  windowsServices,
} from "@/bridge/golden-records";
import type {
  AddressEvaluation,
  ChannelName,
  ChannelPayloads,
  FeedbackForm,
  GroupChoiceCheck,
  HelpInfo,
  MatchType,
  ModeView,
  PackagedAppChoice,
  RunningAppRow,
  SettingsPayload,
  SettingsView,
  TermsView,
  UpdateChannel,
  UpdateProgress,
  UpdateStatus,
} from "@/bridge/types";

type Deliver = (data: unknown) => void;
type Payload = Record<string, unknown>;

function fileName(path: string): string {
  const at = Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/"));
  return at < 0 ? path : path.slice(at + 1);
}

// ---- The add-app dialog's lists

const FIREFOX = "C:\\Program Files\\Mozilla Firefox\\firefox.exe";
const STEAM_FOLDER = "C:\\Program Files (x86)\\Steam";
const TEAMS_FAMILY = "MSTeams_8wekyb3d8bbwe";

interface FolderOfferSample {
  path: string;
  refusal?: string;
  preselected?: boolean;
  whenFolder?: string;
  whenApp?: string;
}

function programRow(
  section: RunningAppRow["section"],
  name: string,
  path: string,
  folder: FolderOfferSample,
  extra: Partial<RunningAppRow> = {},
): RunningAppRow {
  return {
    key: `program:${path.toLowerCase()}`,
    section,
    name,
    detail: fileName(path),
    closed: false,
    available: true,
    target: "appPath",
    value: path,
    folder: {
      path: folder.path,
      name: fileName(folder.path),
      refusal: folder.refusal ?? null,
      preselected: folder.preselected ?? false,
      whenFolder: folder.whenFolder ?? null,
      whenApp: folder.whenApp ?? null,
    },
    iconKey: `program:${path}`,
    ...extra,
  };
}

function packageRow(
  section: RunningAppRow["section"],
  name: string,
  family: string,
  extra: Partial<RunningAppRow> = {},
): RunningAppRow {
  return {
    key: `package:${family.toLowerCase()}`,
    section,
    name,
    detail: "Microsoft Store app",
    closed: false,
    available: true,
    target: "packagedApp",
    value: family,
    folder: null,
    iconKey: `package:${family}`,
    ...extra,
  };
}

function serviceRow(
  section: RunningAppRow["section"],
  displayName: string,
  name: string,
  extra: Partial<RunningAppRow> = {},
): RunningAppRow {
  return {
    key: `service:${name.toLowerCase()}`,
    section,
    name: displayName,
    detail: name,
    closed: false,
    available: true,
    target: "service",
    value: name,
    folder: null,
    iconKey: null,
    ...extra,
  };
}

const ADDED = { detail: "Already added", available: false };
// The services' list says it of Windows Update, as of every service that shares its process.
const SHARED_CAVEAT = windowsServices().find((s) => s.name === "wuauserv")!.caveat!;
const SYSTEM32: FolderOfferSample = { path: "C:\\Windows\\System32", refusal: "Holds Windows' services" };

const RUNNING_APPS: RunningAppRow[] = [
  programRow("open", "Discord", "C:\\Users\\alex\\AppData\\Local\\Discord\\app-1.0.9170\\Discord.exe", {
    path: "C:\\Users\\alex\\AppData\\Local\\Discord",
    preselected: true,
    whenFolder: "Its folder keeps working when Discord updates.",
    whenApp: "Discord moves when it updates, so you may need to add it again.",
  }),
  programRow("open", "Firefox", FIREFOX, { path: "C:\\Program Files\\Mozilla Firefox" }),
  packageRow("open", "Contoso Notes", "Contoso.Notes_8wekyb3d8bbwe", ADDED),
  packageRow("open", "Microsoft Teams", TEAMS_FAMILY),
  packageRow("open", "Notepad", "Microsoft.WindowsNotepad_8wekyb3d8bbwe"),
  programRow("open", "Spotify", "C:\\Users\\alex\\AppData\\Roaming\\Spotify\\Spotify.exe", {
    path: "C:\\Users\\alex\\AppData\\Roaming\\Spotify",
  }),
  programRow("open", "Steam", `${STEAM_FOLDER}\\steam.exe`, { path: STEAM_FOLDER }, ADDED),
  programRow("open", "Visual Studio Code", "C:\\Users\\alex\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe", {
    path: "C:\\Users\\alex\\AppData\\Local\\Programs\\Microsoft VS Code",
  }),
  programRow("open", "Windows Explorer", "C:\\Windows\\explorer.exe", {
    path: "C:\\Windows",
    refusal: "Holds Windows' services",
  }),
  packageRow("open", "Windows Terminal", "Microsoft.WindowsTerminal_8wekyb3d8bbwe"),
  programRow("background", "Dropbox", "C:\\Program Files (x86)\\Dropbox\\Client\\Dropbox.exe", {
    path: "C:\\Program Files (x86)\\Dropbox",
    whenFolder: "Also covers Dropbox Update, which is running.",
  }),
  programRow("background", "Dropbox Update", "C:\\Program Files (x86)\\Dropbox\\Update\\DropboxUpdate.exe", {
    path: "C:\\Program Files (x86)\\Dropbox",
    whenFolder: "Also covers Dropbox, which is running.",
  }),
  programRow("background", "Microsoft OneDrive", "C:\\Users\\alex\\AppData\\Local\\Microsoft\\OneDrive\\OneDrive.exe", {
    path: "C:\\Users\\alex\\AppData\\Local\\Microsoft\\OneDrive",
  }),
  programRow("background", "qBittorrent", "C:\\Program Files\\qBittorrent\\qbittorrent.exe", {
    path: "C:\\Program Files\\qBittorrent",
  }),
  programRow("background", "WireGuard", "C:\\Program Files\\WireGuard\\wireguard.exe", {
    path: "C:\\Program Files\\WireGuard",
  }),
  programRow(
    "background",
    "Zoom Workplace",
    "C:\\Users\\alex\\AppData\\Roaming\\Zoom\\bin\\Zoom.exe",
    { path: "C:\\Users\\alex\\AppData\\Roaming\\Zoom" },
    { detail: "No longer running", closed: true },
  ),
  serviceRow("services", "Dropbox Update Service (dbupdate)", "dbupdate", {
    detail: "also covers Dropbox Update Service (dbupdatem)",
  }),
  serviceRow("services", "ContosoAgent", "ContosoAgent", ADDED),
  serviceRow("services", "Steam Client Service", "Steam Client Service"),
  serviceRow("services", "WireGuard Tunnel: Office VPN", "WireGuardTunnel$Office VPN"),
  programRow("partOfWindows", "Runtime Broker", "C:\\Windows\\System32\\RuntimeBroker.exe", SYSTEM32),
  programRow(
    "partOfWindows",
    "Windows Security notification icon",
    "C:\\Windows\\System32\\SecurityHealthSystray.exe",
    SYSTEM32,
  ),
  serviceRow("partOfWindows", "Background Intelligent Transfer Service", "BITS"),
  serviceRow("partOfWindows", "Delivery Optimization", "DoSvc"),
  serviceRow("partOfWindows", "DNS Client", "Dnscache"),
  serviceRow("partOfWindows", "Function Discovery Resource Publication", "FDResPub", {
    detail: SHARED_CAVEAT,
    available: false,
  }),
  serviceRow("partOfWindows", "Windows Update", "wuauserv", { detail: SHARED_CAVEAT, available: false }),
];

const ICON_COLOURS = ["#6366f1", "#0ea5e9", "#10b981", "#f59e0b", "#ef4444", "#8b5cf6", "#14b8a6", "#ec4899"];

// A letter on a coloured square, in place of the icon the app reads from the program file.
function iconImage(key: string): string {
  const row = RUNNING_APPS.find((r) => r.iconKey === key);
  const label = row?.name ?? fileName(key.replace(/^[a-z]+:/, ""));
  let hash = 0;
  for (const c of key) hash = (hash * 31 + c.charCodeAt(0)) >>> 0;
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">` +
    `<rect width="32" height="32" rx="7" fill="${ICON_COLOURS[hash % ICON_COLOURS.length]}"/>` +
    `<text x="16" y="21.5" text-anchor="middle" font-family="Segoe UI, sans-serif" font-size="16" font-weight="600" fill="#fff">` +
    `${(label[0] ?? "?").toUpperCase()}</text></svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

const PACKAGED_APPS: PackagedAppChoice[] = [
  {
    familyName: "Microsoft.WindowsCalculator_8wekyb3d8bbwe",
    displayName: "Calculator",
    publisher: "Microsoft Corporation",
    targetable: true,
    caveat: null,
  },
  {
    familyName: "Microsoft.WindowsCamera_8wekyb3d8bbwe",
    displayName: "Camera",
    publisher: "Microsoft Corporation",
    targetable: true,
    caveat: null,
  },
  {
    familyName: "Clipchamp.Clipchamp_yxz26nhyzhsrt",
    displayName: "Microsoft Clipchamp",
    publisher: "Microsoft Corp.",
    targetable: true,
    caveat: null,
  },
  {
    familyName: "Microsoft.OutlookForWindows_8wekyb3d8bbwe",
    displayName: "Outlook (new)",
    publisher: "Microsoft Corporation",
    targetable: true,
    caveat: null,
  },
  {
    familyName: TEAMS_FAMILY,
    displayName: "Microsoft Teams",
    publisher: "Microsoft Corporation",
    targetable: true,
    caveat: null,
  },
  {
    familyName: "Microsoft.WindowsNotepad_8wekyb3d8bbwe",
    displayName: "Notepad",
    publisher: "Microsoft Corporation",
    targetable: true,
    caveat: null,
  },
  {
    familyName: "Microsoft.Windows.Photos_8wekyb3d8bbwe",
    displayName: "Photos",
    publisher: "Microsoft Corporation",
    targetable: true,
    caveat: null,
  },
  {
    familyName: "SpotifyAB.SpotifyMusic_zpdnekdrzrea0",
    displayName: "Spotify",
    publisher: "Spotify AB",
    targetable: true,
    caveat: null,
  },
  {
    familyName: "5319275A.WhatsAppDesktop_cv1g1gvanyjgm",
    displayName: "WhatsApp",
    publisher: "WhatsApp Inc.",
    targetable: true,
    caveat: null,
  },
  {
    familyName: "Microsoft.WindowsTerminal_8wekyb3d8bbwe",
    displayName: "Windows Terminal",
    publisher: "Microsoft Corporation",
    targetable: true,
    caveat: null,
  },
  {
    familyName: "Microsoft.XboxGamingOverlay_8wekyb3d8bbwe",
    displayName: "Xbox Game Bar",
    publisher: "Microsoft Corporation",
    targetable: true,
    caveat: null,
  },
];

// ---- Checks of a new group and of a rule's addresses: the app's own answers to a few cases
// that look alike, picked by the shape of what was typed. The app's tests check the checks.

function checkGroupChoice(payload: Payload): GroupChoiceCheck {
  const kind: MatchType =
    (["appPath", "folderPath", "service", "packagedApp"] as const).find((k) => k === payload.matchType) ?? "appPath";
  const text = (key: string) => (typeof payload[key] === "string" ? (payload[key] as string).trim() : "");
  const { refusal, conflict } = groupChecks;
  if (kind === "service") {
    const service = windowsServices().find((s) => s.name.toLowerCase() === text("serviceName").toLowerCase());
    if (!service) return refusal("an unknown service");
    return refusal(service.targetable ? "a service of its own" : "an indistinguishable service");
  }
  if (kind === "packagedApp") {
    const known = PACKAGED_APPS.some((a) => a.familyName.toLowerCase() === text("packagedApp").toLowerCase());
    return refusal(known ? "a full-trust app from 24H2 on" : "an app the cache does not hold");
  }
  const path = text("path");
  const app = kind === "appPath";
  if (!path) return refusal(app ? "an empty app path" : "a blank folder path");
  if (/[\\/]windowsapps([\\/]|$)/i.test(path))
    return refusal(app ? "an app in WindowsApps" : "a folder in WindowsApps");
  if (app && !/^[a-z]:\\/i.test(path)) return refusal("no drive");
  if (app && /(^|\\)svchost\.exe$/i.test(path)) return refusal("svchost in SysWOW64");
  return app ? conflict("no conflict") : refusal("a folder through a link");
}

function evaluateAddresses(payload: Payload): AddressEvaluation {
  const text = typeof payload.addresses === "string" ? payload.addresses.trim() : "";
  if (!text) return addressEvaluations.blank();
  if (/[^0-9a-f.:/,\s-]/i.test(text)) return addressEvaluations.invalid();
  if (/(^|[,\s])(0\.0\.0\.0|::)\/0([,\s]|$)/.test(text)) return addressEvaluations.wholeFamily();
  // Editing a rule keeps its connection; a new one finds only some connections can carry it.
  return typeof payload.editRuleId === "number" ? addressEvaluations.preselect() : addressEvaluations.blocked();
}

function deriveName(payload: Payload): { name: string } {
  const path = typeof payload.path === "string" ? payload.path.trim().replace(/[\\/]+$/, "") : "";
  const last = fileName(path);
  if (payload.matchType === "folderPath") return { name: /^[a-z]:$/i.test(last) ? "" : last };
  const known = RUNNING_APPS.find((r) => r.value.toLowerCase() === path.toLowerCase());
  return { name: known?.name ?? last.replace(/\.[^.]*$/, "") };
}

// ---- Settings, updates, terms, help and feedback

const DEFAULT_SETTINGS: SettingsView = {
  activityRetentionSecs: 600,
  activityMaxRecords: 5000,
  retentionMinSecs: 60,
  retentionMaxSecs: 86400,
  recordsMin: 100,
  recordsMax: 200000,
  closeToTray: true,
  hideSystemRules: false,
  startWithWindows: false,
};
const SETTINGS_FIELDS: (keyof SettingsPayload)[] = [
  "activityRetentionSecs",
  "activityMaxRecords",
  "closeToTray",
  "hideSystemRules",
  "startWithWindows",
];

const INSTALLER_BYTES = 12_897_485; // 12.3 MB
const IDLE: UpdateProgress = { phase: "idle", percent: null, progress: null, error: null };

// A megabyte of 1048576 bytes, the tenth cut rather than rounded.
function megabytes(bytes: number): string {
  const tenths = bytes * 10;
  return `${Math.floor(tenths / 10485760)}.${Math.floor(tenths / 1048576) % 10} MB`;
}

const OFFERS: Record<
  UpdateChannel,
  Pick<UpdateStatus, "offeredVersion" | "published" | "summary" | "changes" | "restartsService">
> = {
  stable: {
    offeredVersion: "1.3.1",
    published: "2 December 2026",
    summary: "Steadier rules when a Wi-Fi network hands out a new address.",
    changes: [
      "Rules that follow the system catch up at once when an adapter's address changes.",
      "The activity list keeps its scroll position while new connections arrive.",
      "Feedback reports leave out adapter names you renamed yourself.",
    ],
    restartsService: false,
  },
  beta: {
    offeredVersion: "1.4.0-beta.2",
    published: "9 December 2026",
    summary: "A preview of per-app rules for IPv6-only networks.",
    changes: [
      "Rules can name a different connection for IPv4 and for IPv6.",
      "The service starts its driver faster after Windows resumes from sleep.",
      "Fixes a rare crash when a VPN adapter disappears during an update check.",
    ],
    restartsService: true,
  },
};

function updateStatus(channel: UpdateChannel, offered: boolean, download: UpdateProgress = IDLE): UpdateStatus {
  const offer = OFFERS[channel];
  return {
    channel,
    currentVersion: "1.3.0",
    available: offered,
    offeredVersion: offered ? offer.offeredVersion : null,
    direction: offered ? "upgrade" : null,
    published: offered ? offer.published : null,
    summary: offered ? offer.summary : null,
    changes: offered ? offer.changes : [],
    size: offered ? megabytes(INSTALLER_BYTES) : null,
    download,
    restartsService: offered ? offer.restartsService : true,
    installedSummary: "1.3.0 (service 1.2.0, driver 1.1.0)",
    error: null,
  };
}

// The terms document, split into sections at "## " headings and paragraphs at blank lines.
// The app's own terms document, split as the app splits it: at "## " headings and blank lines.
function termsView(): TermsView {
  const sections = termsDocument
    .replace(/\r\n/g, "\n")
    .split("\n## ")
    .map((piece, i) => {
      const lineEnd = i === 0 ? -1 : piece.indexOf("\n");
      const heading = i === 0 ? "" : piece.slice(0, lineEnd).trim();
      const body = i === 0 ? piece : piece.slice(lineEnd + 1);
      return {
        heading,
        paragraphs: body
          .split("\n\n")
          .map((p) => p.trim())
          .filter(Boolean),
      };
    });
  return { title: "Pivane End User License Agreement", version: "3", effectiveDate: "20 November 2026", sections };
}

const HELP: HelpInfo = {
  docsLabel: "pivane.app/docs",
  supportEmail: "support@pivane.app",
  versions: [
    { component: "App", version: "1.3.0" },
    { component: "Service", version: "1.2.0" },
    { component: "Driver", version: "1.1.0" },
  ],
};
const HELP_ADDRESSES: Record<string, string> = {
  docs: "https://pivane.app/docs",
  multipleInterfaces: "https://pivane.app/docs/multiple-network-interfaces",
};

const SERVICE_LOG = [
  "──── #41 rules apply ─ rules file changed ──────────────────────────────────────",
  " 14:02:11.204  INFO   #41  rules  Applying 6 groups (18 rules)",
  " 14:02:11.219  INFO   #41  wfp    Committed 64 filters in 1 transaction",
  "──── #41 done ─ applied in 15 ms ──────────────────────────────────────────────",
  " 14:05:37.880  INFO        net    Address change on Wi-Fi: 192.168.1.57/24 added",
  "──── #42 rules apply ─ network changed ─────────────────────────────────────────",
  " 14:05:37.912  INFO   #42  rules  System routing: IPv4 via Office VPN, IPv6 via Ethernet",
  " 14:05:37.931  INFO   #42  wfp    Committed 64 filters in 1 transaction",
  "──── #42 done ─ applied in 19 ms ──────────────────────────────────────────────",
  " 14:06:02.415  WARN        drv    Redirect of a UDP datagram to 203.0.113.54:27017 was rejected (status -1073741637)",
].join("\n");

function feedbackForm(token: number, activity: ChannelPayloads["activity"]): FeedbackForm {
  // The sample's connections are dated by the C++ fixture's clock, long past: all count as recent.
  const recent = activity.collapsed.length;
  return {
    topics: [
      { value: "not_working", label: "Something isn't working" },
      { value: "setup", label: "Setting it up" },
      { value: "idea", label: "An idea" },
      { value: "question", label: "A question" },
      { value: "other", label: "Something else" },
    ],
    details: [
      "Pivane 1.3.0 (service 1.2.0, driver 1.1.0), x64",
      "Windows 11, build 26100",
      "Installed 12 days ago",
      "Finished setting up",
      "6 rules made",
    ],
    diagnostics: {
      parts: [
        {
          kind: "rules",
          label: "Rules",
          detail: "Your 6 rules",
          kilobytes: 3,
          text: JSON.stringify(
            {
              version: 4,
              rule_groups: [
                { id: 1, name: "steam", group_match_type: { AppPath: { path: `${STEAM_FOLDER}\\steam.exe` } } },
              ],
            },
            null,
            2,
          ),
        },
        {
          kind: "activity",
          label: "Recent activity",
          detail: `${recent} connections from the last 15 minutes`,
          kilobytes: 41,
          text: JSON.stringify(
            activity.collapsed.slice(0, 3).map((row) => ({
              process: row.processPath,
              protocol: row.protocol,
              remote_ip: row.destination,
              count: row.count,
            })),
            null,
            2,
          ),
        },
        {
          kind: "settings",
          label: "Settings",
          detail: "settings.json, as it is on this PC",
          kilobytes: 1,
          text: JSON.stringify(
            { activity_retention_secs: 600, activity_max_records: 5000, theme: "system", start_with_windows: false },
            null,
            2,
          ),
        },
        {
          kind: "appState",
          label: "Window and view state",
          detail: "app-state.json, as it is on this PC",
          kilobytes: 1,
          text: JSON.stringify({ selection: { kind: "view", view: "activity" }, onboarding_complete: true }, null, 2),
        },
        {
          kind: "interfaces",
          label: "Network adapters",
          detail: "interfaces.json, as it is on this PC",
          kilobytes: 1,
          text: JSON.stringify(
            {
              version: 2,
              interfaces: {
                "{4D36E972-E325-11CE-BFC1-08002BE10318}": { observed_name: "Ethernet", custom_name: null },
                "{8A2C5E1B-7F3D-4C9A-B2E6-1D0F9A3C7E54}": { observed_name: "Wi-Fi", custom_name: null },
                "{C1B7E3A9-2D4F-4E8B-9A6C-5F0E2B7D1A38}": { observed_name: "wg-office", custom_name: "Office VPN" },
              },
            },
            null,
            2,
          ),
        },
        {
          kind: "serviceLog",
          label: "Service log",
          detail: "The last 48 KB of pivane-service.log",
          kilobytes: 48,
          text: SERVICE_LOG,
        },
      ],
    },
    token,
  };
}

const ERROR_MESSAGE = "The Pivane service isn't installed. Reinstall Pivane to repair it.";

// ---- The host

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

/** A host that answers through `deliver`, on the next microtask, as the app would. */
export function createMockHost(deliver: Deliver, search: string = window.location.search) {
  const activity = richActivity();
  const rules = richRulesPage();
  const query = new URLSearchParams(search);
  let mode: string = query.get("mode") ?? "ready";
  // ?status= names one of the app's banners, by its case in status-views.txt.
  const status = statusViews.labels.find((label) => label === query.get("status"));
  let update = updateStatus("stable", true);
  let download: { id: number; timer: ReturnType<typeof setTimeout> } | null = null;
  let formToken = 0;

  // A copy each time, as the app's messages arrive parsed afresh: no two share an object.
  const later = (data: unknown) => {
    const copy = structuredClone(data);
    queueMicrotask(() => deliver(copy));
  };
  const push = <K extends ChannelName>(channel: K, payload: ChannelPayloads[K]) => later({ channel, payload });
  const reply = (id: number, result: unknown) => later({ id, ok: true, result });
  const modeView = (): ModeView => ({ mode, message: mode === "error" ? ERROR_MESSAGE : null });
  const setDownload = (progress: UpdateProgress) => {
    update = { ...update, download: progress };
    push("update", update);
  };
  const stopDownload = () => {
    if (!download) return;
    clearTimeout(download.timer);
    reply(download.id, null);
    download = null;
  };

  function pushEverything() {
    push("mode", modeView());
    // The question was answered long ago on this PC.
    push("startWithWindowsOffer", { show: false });
    push("theme", { preference: "system" });
    push("selection", { kind: "view", view: "activity" });
    push("activityColumns", {});
    push("status", status ? statusViews(status) : { alert: null });
    push("update", update);
    push("rules", rules);
    push("activity", activity);
  }

  function command(type: string, payload: Payload, message: unknown) {
    switch (type) {
      case "ready":
        return pushEverything();
      case "setTheme":
        return push("theme", { preference: payload.preference as ChannelPayloads["theme"]["preference"] });
      case "setActivityColumns":
        return push(
          "activityColumns",
          (isObject(payload.columns) ? payload.columns : {}) as ChannelPayloads["activityColumns"],
        );
      case "finishWelcome":
        mode = "onboarding";
        return push("mode", modeView());
      default:
        console.log("[bridge:mock] send", message);
    }
  }

  function request(id: number, type: string, payload: Payload) {
    switch (type) {
      case "enablePivane":
        mode = "ready";
        reply(id, null);
        return push("mode", modeView());
      case "answerStartWithWindowsOffer":
        push("startWithWindowsOffer", { show: false });
        return reply(id, null);
      case "setUpdateChannel": {
        const channel: UpdateChannel = payload.channel === "beta" ? "beta" : "stable";
        stopDownload();
        update = updateStatus(channel, false);
        push("update", update);
        setTimeout(() => {
          update = updateStatus(channel, true);
          push("update", update);
          reply(id, null);
        }, 800);
        return;
      }
      case "downloadUpdate": {
        if (download || !update.available) return reply(id, null);
        let percent = 0;
        const step = () => {
          if (percent > 100) {
            download = null;
            setDownload({ phase: "ready", percent: null, progress: null, error: null });
            return reply(id, null);
          }
          const received = Math.floor((INSTALLER_BYTES * percent) / 100);
          setDownload({
            phase: "downloading",
            percent,
            progress: `${megabytes(received)} of ${megabytes(INSTALLER_BYTES)}`,
            error: null,
          });
          percent += 5;
          download = { id, timer: setTimeout(step, 150) };
        };
        return step();
      }
      case "getSettings":
        return reply(id, DEFAULT_SETTINGS);
      case "setSettings": {
        const saved: SettingsView = { ...DEFAULT_SETTINGS };
        for (const field of SETTINGS_FIELDS)
          if (field in payload) (saved as unknown as Payload)[field] = payload[field];
        return reply(id, saved);
      }
      case "getTerms":
        return reply(id, termsView());
      case "getHelp":
        return reply(id, HELP);
      case "openHelpLink":
        return reply(id, {
          opened: true,
          message: null,
          address: HELP_ADDRESSES[String(payload.link)] ?? HELP_ADDRESSES.docs,
        });
      case "getFeedbackForm":
        return reply(id, feedbackForm(++formToken, activity));
      case "getFeedbackBadge":
        return reply(id, true);
      case "listRunningApps":
        return reply(id, RUNNING_APPS);
      case "runningAppIcons": {
        const keys = Array.isArray(payload.keys) ? payload.keys.filter((k): k is string => typeof k === "string") : [];
        return reply(id, Object.fromEntries(keys.map((key) => [key, iconImage(key)])));
      }
      case "listServices":
        return reply(id, windowsServices());
      case "listPackagedApps":
        return reply(id, PACKAGED_APPS);
      case "pickExecutable":
        return reply(id, { path: "C:\\Program Files\\Mozilla Thunderbird\\thunderbird.exe", name: "Thunderbird" });
      case "pickFolder":
        return reply(id, { path: "D:\\Games", name: "Games" });
      case "deriveName":
        return reply(id, deriveName(payload));
      case "validateGroup":
        return reply(id, checkGroupChoice(payload));
      case "addGroup":
        return reply(id, 7);
      case "evaluateRule":
        return reply(id, evaluateAddresses(payload));
      default:
        // checkForUpdates, installUpdate, sendFeedback, saveRule and anything else.
        return reply(id, null);
    }
  }

  return (message: unknown) => {
    if (!isObject(message) || typeof message.type !== "string") return;
    const payload = isObject(message.payload) ? message.payload : {};
    if (typeof message.id === "number") {
      console.log("[bridge:mock] request", message);
      request(message.id, message.type, payload);
    } else {
      command(message.type, payload, message);
    }
  };
}

export function installMockHost() {
  registerMockHost((deliver) => createMockHost(deliver));
}
