// The development host: answers the page in a plain browser, where the app is absent, with the
// sample state of a home PC (Ethernet, Wi-Fi and a full-tunnel VPN). main.tsx loads it in
// development builds only, so the app's bundle never carries it.
import { registerMockHost } from "@/bridge/bridge";
import type {
  ActionTone,
  ActivityRow,
  AddressEvaluation,
  BlockedNote,
  ChannelName,
  ChannelPayloads,
  CoverageLine,
  FeedbackForm,
  GroupCard,
  GroupChoiceCheck,
  GroupSection,
  HelpInfo,
  InterfaceOption,
  InterfaceRouteCheck,
  MatchType,
  ModeView,
  PackagedAppChoice,
  RuleRow,
  RunningAppRow,
  ServiceChoice,
  SettingsPayload,
  SettingsView,
  SubjectKind,
  TermsView,
  UpdateChannel,
  UpdateProgress,
  UpdateStatus,
} from "@/bridge/types";

type Deliver = (data: unknown) => void;
type Payload = Record<string, unknown>;

// ---- The PC's network

interface Adapter {
  luid: string;
  name: string;
  v4: string;
  v6: string | null;
  routes: string[];
}

// LUIDs as Windows builds them: the interface type above bit 48, the index above bit 24.
const ETHERNET: Adapter = {
  luid: "1688849877041152",
  name: "Ethernet",
  v4: "192.168.1.23",
  v6: "2a02:8071:5e0:9c00:3d1e:88f2:1c4b:7a10",
  routes: ["0.0.0.0/0", "192.168.1.0/24", "::/0", "2a02:8071:5e0:9c00::/64", "fe80::/64"],
};
const WIFI: Adapter = {
  luid: "19984723363233792",
  name: "Wi-Fi",
  v4: "192.168.1.57",
  v6: "2a02:8071:5e0:9c00:8c41:2f0e:b7d3:15a2",
  routes: ["0.0.0.0/0", "192.168.1.0/24", "::/0", "2a02:8071:5e0:9c00::/64", "fe80::/64"],
};
// A full tunnel for IPv4 only, so the system routes IPv4 through it and IPv6 through Ethernet.
const VPN: Adapter = {
  luid: "14918173815996416",
  name: "Office VPN",
  v4: "10.8.0.2",
  v6: null,
  routes: ["0.0.0.0/1", "10.8.0.0/24", "128.0.0.0/1"],
};
const ADAPTERS = [ETHERNET, WIFI, VPN];
const GONE_ADAPTER = "Phone hotspot";

// ---- Texts the app writes

const CATEGORIES = {
  internet: {
    label: "Internet",
    summary: "Public addresses, out on the internet.",
    detail: [
      "Public addresses - websites, game servers, anything out on the internet.",
      "Most internet traffic is covered by your All Other Traffic rule at the bottom of this group, so it does not need a rule of its own. Addresses appear here when something has given them a route of their own - a VPN pinning its own server address, for instance - or when you write a rule for one.",
    ],
  },
  cgnat: {
    label: "CGNAT",
    summary: "Addresses used by VPNs, and by some internet providers.",
    detail: [
      "A range of addresses (100.64.0.0 to 100.127.255.255) that is neither public internet nor an ordinary home network.",
      "VPNs such as Tailscale give each of your machines an address in this range so they can reach each other from anywhere. Some internet providers also use it for their own customers.",
      "This traffic stays inside that network rather than going out to the internet, so it is usually best left as it is.",
    ],
  },
  local: {
    label: "Local network",
    summary: "Private addresses - your own network, or a VPN's.",
    detail: [
      "Private addresses. These are not reachable from the internet - every home and office network reuses the same ranges, and most VPNs hand out addresses from them too.",
      "So this covers both the devices beside you - your router, printer, NAS - and machines at the far end of a VPN. Which one it is depends on the connection shown against each row.",
      "Sending these somewhere other than where they are now usually stops them working, because the device is only reachable through that one connection.",
    ],
  },
  system: {
    label: "System traffic",
    summary: "Traffic your machine needs to work normally.",
    detail: [
      "Addresses Windows uses to talk to itself and to find devices on the network around it.",
      "Pivane leaves these alone unless you say otherwise. Changing them can stop file sharing, printer and device discovery, and in some cases your internet connection, so it is best not to unless you know why you are doing it.",
    ],
  },
} as const;
type Category = keyof typeof CATEGORIES;

const CATCHALL_SUMMARY = "Everywhere else this app's traffic goes.";
const CATCHALL_DETAIL = [
  "Every destination none of the rules above claim - which includes the whole public internet, over both IPv4 and IPv6.",
  "Most of what this app does goes out this way; the rules above are the exceptions you or your system routing have carved out of it. Pointing this at a different connection is how you send everything through a VPN; turning it off hands it back to Windows to route as it sees fit.",
].join("\n\n");

const BLOCKED_TAIL = "Pivane blocks it rather than let it leak out over an interface you didn't choose.";

const COVERAGE: Record<MatchType, CoverageLine> = {
  appPath: {
    kind: "App",
    line: "This app only. Apps it opens need their own rules.",
    detail:
      "If you add Steam, a game you start from Steam still follows its own rules. To steer both, add each one, or add the folder they're installed in.",
  },
  folderPath: {
    kind: "Folder",
    line: "Every app in this folder and its subfolders",
    detail:
      "Adding your Steam folder covers Steam and every game installed inside it, including games added later. An app outside the folder keeps its own rules, even when an app inside the folder opens it.",
  },
  service: {
    kind: "Windows service",
    line: "This service only",
    detail:
      "Windows runs many services together inside shared svchost.exe processes. A rule for a service covers only that service's traffic; the other services in the same process keep their own rules.",
  },
  packagedApp: {
    kind: "Microsoft Store app",
    line: "Includes its helper apps",
    detail:
      "Microsoft Store apps come from the Microsoft Store, and many come with Windows, like Photos and Calculator. Adding Mozilla Firefox also covers the helper apps Firefox runs in the background, and keeps working when it updates. A helper app you've added separately keeps its own rules. Some apps in the Microsoft Store install like ordinary programs, so they aren't in this list. Add those as an App or a Folder instead.",
  },
};

const TARGET_PROMPT: Record<MatchType, string> = {
  appPath: "Browse to the app's .exe file, or paste its full path.",
  folderPath: "Browse to the folder, or paste its full path.",
  service: "Pick the service whose traffic you want to steer.",
  packagedApp: "Pick the app whose traffic you want to steer.",
};

const MISSING_SELECTION: Record<MatchType, string> = {
  appPath: "Select an app to continue.",
  folderPath: "Select a folder to continue.",
  service: "Select a Windows service to continue.",
  packagedApp: "Select a Microsoft Store app to continue.",
};

// ---- Programs that run on the PC

interface Program {
  path: string;
  description: string | null;
  service?: { name: string; displayName: string };
  packaged?: { family: string; name: string };
  groupId: number | null;
  subject: SubjectKind;
}

const FIREFOX = "C:\\Program Files\\Mozilla Firefox\\firefox.exe";
const STEAM_FOLDER = "C:\\Program Files (x86)\\Steam";
const SVCHOST = "C:\\Windows\\System32\\svchost.exe";
const TEAMS_FAMILY = "MSTeams_8wekyb3d8bbwe";
const OLD_GAME = "D:\\Games\\Old Game\\game.exe";

const P = {
  firefox: { path: FIREFOX, description: "Firefox", groupId: 1, subject: "app" },
  steam: { path: `${STEAM_FOLDER}\\steam.exe`, description: "Steam", groupId: 2, subject: "app" },
  webhelper: {
    path: `${STEAM_FOLDER}\\bin\\cef\\cef.win7x64\\steamwebhelper.exe`,
    description: "Steam Client WebHelper",
    groupId: 2,
    subject: "app",
  },
  cs2: {
    path: `${STEAM_FOLDER}\\steamapps\\common\\Counter-Strike Global Offensive\\game\\bin\\win64\\cs2.exe`,
    description: "Counter-Strike 2",
    groupId: 2,
    subject: "app",
  },
  windowsUpdate: {
    path: SVCHOST,
    description: "Host Process for Windows Services",
    service: { name: "wuauserv", displayName: "Windows Update" },
    groupId: 3,
    subject: "service",
  },
  teams: {
    path: `C:\\Program Files\\WindowsApps\\MSTeams_25044.2208.3471.2155_x64__8wekyb3d8bbwe\\ms-teams.exe`,
    description: "Microsoft Teams",
    packaged: { family: TEAMS_FAMILY, name: "Microsoft Teams" },
    groupId: 4,
    subject: "packagedApp",
  },
  discord: {
    path: "C:\\Users\\alex\\AppData\\Local\\Discord\\app-1.0.9170\\Discord.exe",
    description: "Discord",
    groupId: null,
    subject: "app",
  },
  spotify: {
    path: "C:\\Users\\alex\\AppData\\Roaming\\Spotify\\Spotify.exe",
    description: "Spotify",
    groupId: null,
    subject: "app",
  },
  onedrive: {
    path: "C:\\Users\\alex\\AppData\\Local\\Microsoft\\OneDrive\\OneDrive.exe",
    description: "Microsoft OneDrive",
    groupId: null,
    subject: "app",
  },
  code: {
    path: "C:\\Users\\alex\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe",
    description: "Visual Studio Code",
    groupId: null,
    subject: "app",
  },
  qbittorrent: {
    path: "C:\\Program Files\\qBittorrent\\qbittorrent.exe",
    description: "qBittorrent - A Bittorrent Client",
    groupId: null,
    subject: "app",
  },
  wireguard: {
    path: "C:\\Program Files\\WireGuard\\wireguard.exe",
    description: "WireGuard: Fast, Modern, Secure VPN Tunnel",
    groupId: null,
    subject: "app",
  },
  dnsClient: {
    path: SVCHOST,
    description: "Host Process for Windows Services",
    service: { name: "Dnscache", displayName: "DNS Client" },
    groupId: null,
    subject: "service",
  },
  svchost: { path: SVCHOST, description: "Host Process for Windows Services", groupId: null, subject: "unclaimable" },
  system: { path: "System", description: null, groupId: null, subject: "unclaimable" },
} satisfies Record<string, Program>;

// ---- Deterministic randomness, so the sample looks the same on every reload

function seeded(seed: number) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (lo: number, hi: number) => lo + Math.floor(next() * (hi - lo + 1));
  const pick = <T>(items: readonly T[]) => items[Math.floor(next() * items.length)];
  return { next, int, pick };
}
type Rng = ReturnType<typeof seeded>;

const v4In = (prefix: string) => (r: Rng) => {
  const parts = prefix.split(".").length;
  const rest = Array.from({ length: 4 - parts }, (_, i) => (i === 3 - parts ? r.int(1, 254) : r.int(0, 255)));
  return [prefix, ...rest].join(".");
};
const v6In = (prefix: string) => (r: Rng) =>
  `${prefix}${r.int(1, 0xffff).toString(16)}:${r.int(1, 0xffff).toString(16)}`;
const fixed = (address: string) => () => address;
const oneOf =
  (...makers: ((r: Rng) => string)[]) =>
  (r: Rng) =>
    r.pick(makers)(r);

// ---- Activity

type Decision =
  | "redirect"
  | "block"
  | "explicit_bind"
  | "pkt_info"
  | "system_routed"
  | "on_target"
  | "app_source"
  | "incoming"
  | "reset";

interface Flow {
  program: Program;
  ruleId: number;
  protocol: "TCP" | "UDP";
  destination: (r: Rng) => string;
  port: (r: Rng) => number;
  decision: Decision;
  /** The adapter it left by, an address no adapter holds, or nothing. */
  egress: Adapter | string | null;
  weight: number;
  warning?: "Redirect rejected" | "Redirect send failed";
  incoming?: boolean;
}

const port = (n: number) => () => n;
const portIn = (lo: number, hi: number) => (r: Rng) => r.int(lo, hi);

const WEB_V4 = oneOf(v4In("142.250"), v4In("151.101"), v4In("104.18"), v4In("172.217"), v4In("13.107.21"));
const WEB_V6 = oneOf(v6In("2a00:1450:4001:82a::"), v6In("2606:4700:10::"), v6In("2a04:4e42:200::"));

const FLOWS: Flow[] = [
  // Firefox: everything else through the VPN, where the system sends IPv4 anyway; its IPv6 has nowhere to go.
  { program: P.firefox, ruleId: 16, protocol: "TCP", destination: WEB_V4, port: port(443), decision: "on_target", egress: VPN, weight: 30 },
  { program: P.firefox, ruleId: 16, protocol: "UDP", destination: WEB_V4, port: port(443), decision: "on_target", egress: VPN, weight: 8 },
  { program: P.firefox, ruleId: 16, protocol: "TCP", destination: WEB_V6, port: port(443), decision: "block", egress: null, weight: 5 },
  { program: P.firefox, ruleId: 16, protocol: "TCP", destination: WEB_V4, port: port(443), decision: "reset", egress: VPN, weight: 1 },
  { program: P.firefox, ruleId: 11, protocol: "TCP", destination: v4In("198.51.100"), port: port(443), decision: "on_target", egress: VPN, weight: 5 },
  { program: P.firefox, ruleId: 11, protocol: "TCP", destination: v4In("203.0.113"), port: port(8443), decision: "on_target", egress: VPN, weight: 2 },
  { program: P.firefox, ruleId: 12, protocol: "TCP", destination: fixed("192.168.1.1"), port: port(443), decision: "system_routed", egress: ETHERNET, weight: 2 },
  { program: P.firefox, ruleId: 14, protocol: "UDP", destination: fixed("239.255.255.250"), port: port(1900), decision: "system_routed", egress: ETHERNET, weight: 1 },
  // Steam and its games: sent out by Ethernet, away from the VPN.
  { program: P.steam, ruleId: 26, protocol: "TCP", destination: oneOf(v4In("23.57"), v4In("104.96")), port: port(443), decision: "redirect", egress: ETHERNET, weight: 10 },
  { program: P.webhelper, ruleId: 26, protocol: "TCP", destination: WEB_V4, port: port(443), decision: "redirect", egress: ETHERNET, weight: 12 },
  { program: P.webhelper, ruleId: 26, protocol: "TCP", destination: WEB_V6, port: port(443), decision: "on_target", egress: ETHERNET, weight: 5 },
  { program: P.cs2, ruleId: 21, protocol: "UDP", destination: v4In("203.0.113"), port: portIn(27015, 27050), decision: "redirect", egress: ETHERNET, weight: 12 },
  { program: P.cs2, ruleId: 21, protocol: "UDP", destination: v4In("203.0.113"), port: portIn(27015, 27050), decision: "block", egress: null, weight: 1, warning: "Redirect rejected" },
  { program: P.steam, ruleId: 26, protocol: "TCP", destination: v4In("23.57"), port: port(443), decision: "block", egress: null, weight: 1, warning: "Redirect send failed" },
  { program: P.steam, ruleId: 23, protocol: "UDP", destination: fixed("192.168.1.255"), port: port(27036), decision: "system_routed", egress: ETHERNET, weight: 2 },
  { program: P.steam, ruleId: 25, protocol: "UDP", destination: fixed("239.255.255.250"), port: port(1900), decision: "system_routed", egress: ETHERNET, weight: 1 },
  // Windows Update follows the system: IPv4 through the VPN, IPv6 by Ethernet.
  { program: P.windowsUpdate, ruleId: 33, protocol: "TCP", destination: oneOf(v4In("13.107"), v4In("20.190")), port: port(443), decision: "system_routed", egress: VPN, weight: 10 },
  { program: P.windowsUpdate, ruleId: 33, protocol: "TCP", destination: v6In("2603:1030:b:3::"), port: port(443), decision: "system_routed", egress: ETHERNET, weight: 3 },
  // Teams calls go out by Ethernet.
  { program: P.teams, ruleId: 41, protocol: "UDP", destination: v4In("52.112"), port: portIn(3478, 3481), decision: "redirect", egress: ETHERNET, weight: 6 },
  { program: P.teams, ruleId: 41, protocol: "TCP", destination: v4In("52.113"), port: port(443), decision: "redirect", egress: ETHERNET, weight: 4 },
  { program: P.teams, ruleId: 43, protocol: "TCP", destination: WEB_V4, port: port(443), decision: "system_routed", egress: VPN, weight: 5 },
  // Apps without a group of their own.
  { program: P.discord, ruleId: 64, protocol: "TCP", destination: v4In("162.159"), port: port(443), decision: "system_routed", egress: VPN, weight: 8 },
  { program: P.discord, ruleId: 64, protocol: "UDP", destination: v4In("66.22"), port: portIn(50001, 50100), decision: "system_routed", egress: VPN, weight: 4 },
  { program: P.spotify, ruleId: 64, protocol: "TCP", destination: v4In("35.186"), port: (r) => r.pick([4070, 443]), decision: "system_routed", egress: VPN, weight: 6 },
  { program: P.onedrive, ruleId: 64, protocol: "TCP", destination: v4In("13.107.42"), port: port(443), decision: "system_routed", egress: VPN, weight: 5 },
  { program: P.onedrive, ruleId: 64, protocol: "TCP", destination: v6In("2620:1ec:21::"), port: port(443), decision: "system_routed", egress: ETHERNET, weight: 2 },
  { program: P.code, ruleId: 64, protocol: "TCP", destination: v4In("140.82.112"), port: port(443), decision: "system_routed", egress: VPN, weight: 5 },
  { program: P.qbittorrent, ruleId: 64, protocol: "TCP", destination: v4In("85.214"), port: portIn(6881, 6999), decision: "explicit_bind", egress: ETHERNET, weight: 6 },
  { program: P.qbittorrent, ruleId: 64, protocol: "TCP", destination: oneOf(v4In("91.121"), v4In("178.62")), port: portIn(40000, 60000), decision: "incoming", egress: ETHERNET, weight: 5, incoming: true },
  { program: P.qbittorrent, ruleId: 64, protocol: "UDP", destination: v4In("91.121"), port: portIn(6881, 6999), decision: "app_source", egress: "192.168.56.1", weight: 1 },
  { program: P.wireguard, ruleId: 64, protocol: "UDP", destination: fixed("198.51.100.7"), port: port(51820), decision: "pkt_info", egress: ETHERNET, weight: 1 },
  { program: P.dnsClient, ruleId: 61, protocol: "UDP", destination: fixed("192.168.1.1"), port: port(53), decision: "explicit_bind", egress: ETHERNET, weight: 3 },
  { program: P.dnsClient, ruleId: 61, protocol: "UDP", destination: fixed("10.8.0.1"), port: port(53), decision: "explicit_bind", egress: VPN, weight: 3 },
  { program: P.svchost, ruleId: 63, protocol: "UDP", destination: fixed("224.0.0.251"), port: port(5353), decision: "system_routed", egress: ETHERNET, weight: 2 },
  { program: P.svchost, ruleId: 62, protocol: "UDP", destination: v4In("169.254"), port: port(5355), decision: "system_routed", egress: WIFI, weight: 1 },
  { program: P.system, ruleId: 61, protocol: "TCP", destination: fixed("192.168.1.10"), port: port(445), decision: "system_routed", egress: ETHERNET, weight: 3 },
];

const ACTIONS: Record<Decision, { action: string; tone: ActionTone; detail: string | null }> = {
  redirect: { action: "Diverted", tone: "good", detail: null },
  block: {
    action: "Blocked",
    tone: "danger",
    detail:
      "Pivane blocked this connection: the interface its rule points at can't carry this traffic, so Pivane dropped it rather than let it leak out over one you didn't choose.",
  },
  explicit_bind: {
    action: "App chose",
    tone: "warn",
    detail:
      "The app bound this connection to a specific interface itself, so Pivane left it on the route the app picked.",
  },
  pkt_info: {
    action: "App chose",
    tone: "warn",
    detail: "The app set the source address for each packet itself, so Pivane left it self-routing.",
  },
  app_source: {
    action: "App chose",
    tone: "warn",
    detail:
      "The app chose its own source for this connection, which the network stack won't let Pivane override, so Pivane left it alone.",
  },
  incoming: {
    action: "Incoming",
    tone: "neutral",
    detail:
      "Another device started this connection, so Pivane answered it on the connection it arrived on. Pivane steers the connections your apps start.",
  },
  system_routed: { action: "System routed", tone: "neutral", detail: null },
  on_target: { action: "Already correct", tone: "good", detail: null },
  reset: { action: "Reset connection", tone: "neutral", detail: null },
};
const BLOCKED_BY_WINDOWS =
  "Pivane blocked this connection: Windows wouldn't send it out of the interface its rule points at, so Pivane dropped it rather than let it leak out over one you didn't choose.";

// Rule ids to what the activity shows of them.
const RULE_LABELS: Record<number, string> = {
  11: "Office intranet",
  12: "Local network",
  13: "System traffic",
  14: "System traffic",
  15: "System traffic",
  16: "All other traffic",
  21: "Game servers",
  22: "CGNAT",
  23: "Local network",
  24: "System traffic",
  25: "System traffic",
  26: "All other traffic",
  31: "Local network",
  32: "System traffic",
  33: "All other traffic",
  41: "Internet",
  42: "Local network",
  43: "All other traffic",
  51: "LAN server",
  52: "All other traffic",
  61: "Local network",
  62: "System traffic",
  63: "System traffic",
  64: "All other traffic",
};

const UNIX_EPOCH_AS_100NS = 116444736000000000n;
const RETENTION_MS = 600_000;

function escapeKeyField(text: string | null): string {
  return text === null ? "\\-" : text.replace(/[\\|]/g, (c) => `\\${c}`);
}

function ageText(ms: number): string {
  const seconds = Math.floor(ms / 1000);
  if (seconds < 10) return "just now";
  if (seconds < 60) return `${seconds}s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  return `${Math.floor(seconds / 3600)}h ago`;
}

function fileName(path: string): string {
  const at = Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/"));
  return at < 0 ? path : path.slice(at + 1);
}

function parentFolder(path: string): string | null {
  const at = path.lastIndexOf("\\");
  return at <= 0 ? null : path.slice(0, at);
}

interface Sighting {
  flow: Flow;
  destination: string;
  destinationPort: number;
  localPort: number;
}

function activityRow(s: Sighting, key: string, at: number, count: number, now: number): ActivityRow {
  const { flow } = s;
  const program = flow.program;
  const app = fileName(program.path);
  const action = ACTIONS[flow.decision];
  const egress = flow.egress === null ? null : typeof flow.egress === "string" ? flow.egress : flow.egress.name;
  return {
    key,
    ruleId: flow.ruleId,
    ruleLabel: RULE_LABELS[flow.ruleId],
    app,
    appLabel: program.service ? `${app} (${program.service.name})` : app,
    processDescription: program.description,
    processPath: program.path,
    folder: parentFolder(program.path),
    packagedAppName: program.packaged?.name ?? null,
    owningGroupId: program.groupId,
    subject: program.subject,
    packagedApp: program.packaged?.family ?? null,
    service: program.service?.name ?? null,
    serviceDisplayName: program.service?.displayName ?? null,
    protocol: flow.protocol,
    destination: s.destination,
    destinationPort: s.destinationPort,
    localPort: s.localPort,
    action: action.action,
    actionTone: action.tone,
    actionDetail: flow.warning ? BLOCKED_BY_WINDOWS : action.detail,
    egress,
    egressMono: typeof flow.egress === "string",
    count,
    atMillis: at,
    seen: ageText(now - at),
    warning: flow.warning ?? null,
  };
}

function buildActivity(now: number, records = 320): ChannelPayloads["activity"] {
  const r = seeded(20261215);
  const total = FLOWS.reduce((sum, f) => sum + f.weight, 0);
  const pickFlow = () => {
    let n = r.next() * total;
    for (const flow of FLOWS) if ((n -= flow.weight) < 0) return flow;
    return FLOWS[0];
  };

  const seen = new Set<string>();
  const collapsed: { row: ActivityRow; sighting: Sighting; recordKey: string }[] = [];
  for (let tries = 0; collapsed.length < records && tries < records * 20; tries++) {
    const flow = pickFlow();
    const destination = flow.destination(r);
    const destinationPort = flow.port(r);
    const localPort = flow.incoming ? 51413 : r.int(49152, 65535);
    const adapter = typeof flow.egress === "object" ? flow.egress : null;
    const via = typeof flow.egress === "string" ? flow.egress : adapter ? (destination.includes(":") ? adapter.v6 : adapter.v4) : null;
    const recordKey = [
      String(flow.ruleId),
      escapeKeyField(flow.program.path),
      escapeKeyField(flow.program.service?.name ?? null),
      flow.protocol,
      escapeKeyField(destination),
      String(destinationPort),
      flow.decision,
      escapeKeyField(via),
    ].join("|");
    if (seen.has(recordKey)) continue;
    seen.add(recordKey);
    // Most connections happen once; a few repeat many times.
    const count = r.next() < 0.45 ? 1 : Math.min(240, Math.floor(1 / (r.next() * 0.95 + 0.05) ** 1.4));
    const at = now - Math.floor(r.next() ** 2 * (RETENTION_MS - 5000));
    const sighting = { flow, destination, destinationPort, localPort };
    collapsed.push({ row: activityRow(sighting, recordKey, at, count, now), sighting, recordKey });
  }
  collapsed.sort((a, b) => b.row.atMillis - a.row.atMillis);

  // The single connections behind each record, at most a handful each, spread back in time.
  const entries: { alike: string; row: ActivityRow }[] = [];
  for (const { row, sighting, recordKey } of collapsed) {
    for (let i = 0; i < Math.min(row.count, 4); i++) {
      const at = i === 0 ? row.atMillis : row.atMillis - r.int(1000, Math.max(1000, RETENTION_MS - (now - row.atMillis)));
      const ticks = BigInt(Math.floor(at)) * 10000n + UNIX_EPOCH_AS_100NS;
      entries.push({ alike: `${ticks}|${recordKey}|${sighting.localPort}`, row: activityRow(sighting, "", at, 1, now) });
    }
  }
  entries.sort((a, b) => b.row.atMillis - a.row.atMillis);
  // Entries alike in time, record and port are told apart by their occurrence, newest first.
  const occurrences = new Map<string, number>();
  const raw = entries.map(({ alike, row }) => {
    const n = occurrences.get(alike) ?? 0;
    occurrences.set(alike, n + 1);
    return { ...row, key: `${alike}|${n}` };
  });
  return { collapsed: collapsed.map((c) => c.row), raw };
}

// ---- Rules

type Target = Adapter | typeof GONE_ADAPTER;
type Family = "v4" | "v6" | "both";

function familyOf(chips: string[]): Family {
  const v6 = chips.some((c) => c.includes(":"));
  const v4 = chips.some((c) => !c.includes(":"));
  return v4 && v6 ? "both" : v6 ? "v6" : "v4";
}

// What the connection chooser offers: the VPN carries IPv4 only.
function interfaceOptions(family: Family | "catchall", current: Target | null): InterfaceOption[] {
  const options = ADAPTERS.map((a): InterfaceOption => {
    if (a.v6 !== null || family === "v4") return { key: a.luid, label: a.name, selectable: true, status: "live" };
    if (family === "catchall") return { key: a.luid, label: `${a.name}  (IPv4 only)`, selectable: true, status: "live" };
    return { key: a.luid, label: `${a.name}  (does not accept rule's addresses)`, selectable: false, status: "blocked" };
  });
  // The current choice stays visible when the picker cannot offer it.
  if (current === GONE_ADAPTER)
    options.push({ key: "offline", label: `${GONE_ADAPTER} (offline)`, selectable: false, status: "offline" });
  return options;
}

interface RowCounts {
  of: (ruleId: number) => number;
}

function automaticRow(counts: RowCounts, groupId: number, id: number, chips: string[], via: Adapter): RuleRow {
  return {
    id,
    groupId,
    title: null,
    name: chips.join(", "),
    chips,
    isCatchall: false,
    isAutomatic: true,
    recordCount: counts.of(id),
    blocked: null,
    interfaceCurrent: via.luid,
    interfaceOptions: interfaceOptions(familyOf(chips), via),
    systemRoutedLabel: `System routed · ${via.name}`,
    systemRoutedSplit: [],
    showMenu: true,
    edit: { addresses: chips.join(", "), name: "", enabled: true, target: via.luid },
    reset: null,
    delete: null,
  };
}

function userRow(
  counts: RowCounts,
  groupId: number,
  id: number,
  title: string | null,
  chips: string[],
  target: Target,
  blocked: BlockedNote | null = null,
): RuleRow {
  const name = title ?? chips.join(", ");
  const live = target === GONE_ADAPTER ? null : target;
  return {
    id,
    groupId,
    title,
    name,
    chips,
    isCatchall: false,
    isAutomatic: false,
    recordCount: counts.of(id),
    blocked,
    interfaceCurrent: live ? live.luid : "offline",
    interfaceOptions: interfaceOptions(familyOf(chips), target),
    systemRoutedLabel: null,
    systemRoutedSplit: [],
    showMenu: true,
    edit: { addresses: chips.join(", "), name: title ?? "", enabled: true, target: live ? live.luid : null },
    reset: null,
    delete: {
      label: "Delete Rule",
      title: "Delete Rule",
      body: `Delete “${name}”? Traffic to these destinations will follow your All Other Traffic rule instead. This cannot be undone.`,
      confirm: "Delete",
      tone: "danger",
    },
  };
}

function catchallRow(counts: RowCounts, groupId: number, id: number, others: boolean, target: Adapter | null): RuleRow {
  const name = others ? "All Other Traffic" : "All Traffic";
  const base = {
    id,
    groupId,
    title: null,
    name,
    chips: [others ? "Everything without a specific rule" : "Every destination"],
    isCatchall: true,
    recordCount: counts.of(id),
    interfaceOptions: interfaceOptions("catchall", target),
    edit: null,
    delete: null,
  };
  if (target === null)
    // Follows the system, which sends IPv4 and IPv6 out of different interfaces.
    return {
      ...base,
      isAutomatic: true,
      blocked: null,
      interfaceCurrent: VPN.luid,
      systemRoutedLabel: "System routed",
      systemRoutedSplit: [
        { family: "IPv4", interface: VPN.name },
        { family: "IPv6", interface: ETHERNET.name },
      ],
      showMenu: false,
      reset: null,
    };
  return {
    ...base,
    isAutomatic: false,
    blocked:
      target.v6 === null
        ? {
            label: "IPv6 blocked",
            reason: `IPv6 traffic for this rule is blocked because ${target.name} has no usable IPv6 address. ${BLOCKED_TAIL}`,
            quiet: false,
          }
        : null,
    interfaceCurrent: target.luid,
    systemRoutedLabel: "System routed",
    systemRoutedSplit: [],
    showMenu: true,
    reset: {
      label: "Reset to System Routing",
      title: "Reset to System Routing",
      body: `Stop choosing where “${name}” goes? Pivane will send it wherever your system routing does, and keep up as that changes - when a VPN connects or drops, or an interface goes down.`,
      confirm: "Reset",
      tone: "info",
    },
  };
}

function section(category: Category, rows: RuleRow[], open = false): GroupSection {
  const c = CATEGORIES[category];
  return {
    key: `category:${c.label}`,
    title: c.label,
    summary: c.summary,
    detail: c.detail.join("\n\n"),
    kind: category,
    open,
    isCatchall: false,
    isSystem: category === "system",
    rows,
  };
}

function catchallSection(row: RuleRow, others: boolean): GroupSection {
  return {
    key: "catchall",
    title: others ? "All Other Traffic" : "All Traffic",
    summary: CATCHALL_SUMMARY,
    detail: CATCHALL_DETAIL,
    kind: "other",
    open: true,
    isCatchall: true,
    isSystem: false,
    rows: [row],
  };
}

function systemRows(counts: RowCounts, groupId: number, ids: number[]): RuleRow[] {
  const chips = [["169.254.0.0/16", "fe80::/10"], ["224.0.0.0/4", "ff00::/8"], ["255.255.255.255"]];
  return ids.map((id, i) => automaticRow(counts, groupId, id, chips[i], ETHERNET));
}

function buildRules(activity: ChannelPayloads["activity"]): ChannelPayloads["rules"] {
  const tally = new Map<number, number>();
  for (const row of activity.collapsed) tally.set(row.ruleId, (tally.get(row.ruleId) ?? 0) + 1);
  const counts: RowCounts = { of: (id) => tally.get(id) ?? 0 };

  const firefox: GroupCard = {
    id: 1,
    name: "Firefox",
    path: FIREFOX,
    coverage: COVERAGE.appPath,
    icon: "app-window",
    isCatchallGroup: false,
    deletable: true,
    sections: [
      section("internet", [userRow(counts, 1, 11, "Office intranet", ["198.51.100.0/24", "203.0.113.16/28"], VPN)]),
      section("local", [automaticRow(counts, 1, 12, ["192.168.1.0/24"], ETHERNET)]),
      section("system", systemRows(counts, 1, [13, 14, 15])),
      catchallSection(catchallRow(counts, 1, 16, true, VPN), true),
    ],
    leftOut: null,
  };
  const steam: GroupCard = {
    id: 2,
    name: "Steam",
    path: STEAM_FOLDER,
    coverage: COVERAGE.folderPath,
    icon: "folder",
    isCatchallGroup: false,
    deletable: true,
    sections: [
      section("internet", [userRow(counts, 2, 21, "Game servers", ["203.0.113.0/24"], ETHERNET)]),
      section("cgnat", [automaticRow(counts, 2, 22, ["100.64.0.0/10"], VPN)]),
      section("local", [automaticRow(counts, 2, 23, ["192.168.1.0/24"], ETHERNET)]),
      section("system", systemRows(counts, 2, [24, 25]), true),
      catchallSection(catchallRow(counts, 2, 26, true, ETHERNET), true),
    ],
    leftOut: null,
  };
  const windowsUpdate: GroupCard = {
    id: 3,
    name: "Windows Update",
    path: "wuauserv",
    coverage: COVERAGE.service,
    icon: "server",
    isCatchallGroup: false,
    deletable: true,
    sections: [
      section("local", [automaticRow(counts, 3, 31, ["192.168.1.0/24"], ETHERNET)]),
      section("system", [automaticRow(counts, 3, 32, ["224.0.0.0/4", "ff00::/8"], ETHERNET)]),
      catchallSection(catchallRow(counts, 3, 33, true, null), true),
    ],
    leftOut: null,
  };
  const teams: GroupCard = {
    id: 4,
    name: "Microsoft Teams",
    path: TEAMS_FAMILY,
    coverage: COVERAGE.packagedApp,
    icon: "package",
    isCatchallGroup: false,
    deletable: true,
    sections: [
      section("internet", [userRow(counts, 4, 41, null, ["52.112.0.0/14", "52.120.0.0/14"], ETHERNET)]),
      section("local", [automaticRow(counts, 4, 42, ["192.168.1.0/24"], ETHERNET)]),
      catchallSection(catchallRow(counts, 4, 43, true, null), true),
    ],
    leftOut: null,
  };
  const oldGame: GroupCard = {
    id: 5,
    name: "Old Game",
    path: OLD_GAME,
    coverage: COVERAGE.appPath,
    icon: "app-window",
    isCatchallGroup: false,
    deletable: true,
    sections: [
      section("local", [
        userRow(counts, 5, 51, "LAN server", ["192.168.50.10"], GONE_ADAPTER, {
          label: "IPv4 blocked",
          reason: `IPv4 traffic for this rule is blocked because ${GONE_ADAPTER} is not connected. ${BLOCKED_TAIL}`,
          quiet: false,
        }),
      ]),
      catchallSection(catchallRow(counts, 5, 52, true, null), true),
    ],
    leftOut: {
      short: "Not on this PC",
      title: "This app isn't on this PC",
      detail:
        "Its rules aren't in use, and apply again by themselves once it's back at this path. If it has moved - some apps move with every update - delete it here and add it again from where it is now.",
    },
  };
  const everyOther: GroupCard = {
    id: 6,
    name: "All Other Apps",
    path: "Rules for all apps without a specific rule",
    coverage: null,
    icon: "globe",
    isCatchallGroup: true,
    deletable: false,
    sections: [
      section("local", [automaticRow(counts, 6, 61, ["192.168.1.0/24"], ETHERNET)]),
      section("system", systemRows(counts, 6, [62, 63])),
      catchallSection(catchallRow(counts, 6, 64, true, null), true),
    ],
    leftOut: null,
  };
  return { contention: null, groups: [firefox, steam, windowsUpdate, teams, oldGame, everyOther], hideSystemRules: false };
}

// ---- The add-app dialog's lists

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

function packageRow(section: RunningAppRow["section"], name: string, family: string, extra: Partial<RunningAppRow> = {}): RunningAppRow {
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

function serviceRow(section: RunningAppRow["section"], displayName: string, name: string, extra: Partial<RunningAppRow> = {}): RunningAppRow {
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
const SHARED_CAVEAT = "Shares its app with other services, so it can't be chosen";
const SYSTEM32: FolderOfferSample = { path: "C:\\Windows\\System32", refusal: "Holds Windows' services" };

const RUNNING_APPS: RunningAppRow[] = [
  programRow("open", "Discord", P.discord.path, {
    path: "C:\\Users\\alex\\AppData\\Local\\Discord",
    preselected: true,
    whenFolder: "Its folder keeps working when Discord updates.",
    whenApp: "Discord moves when it updates, so you may need to add it again.",
  }),
  programRow("open", "Firefox", FIREFOX, { path: "C:\\Program Files\\Mozilla Firefox" }, ADDED),
  packageRow("open", "Microsoft Teams", TEAMS_FAMILY, ADDED),
  packageRow("open", "Notepad", "Microsoft.WindowsNotepad_8wekyb3d8bbwe"),
  programRow("open", "Spotify", P.spotify.path, { path: "C:\\Users\\alex\\AppData\\Roaming\\Spotify" }),
  programRow("open", "Steam", P.steam.path, { path: STEAM_FOLDER }, ADDED),
  programRow("open", "Visual Studio Code", P.code.path, { path: "C:\\Users\\alex\\AppData\\Local\\Programs\\Microsoft VS Code" }),
  programRow("open", "Windows Explorer", "C:\\Windows\\explorer.exe", { path: "C:\\Windows", refusal: "Holds Windows' services" }),
  packageRow("open", "Windows Terminal", "Microsoft.WindowsTerminal_8wekyb3d8bbwe"),
  programRow("background", "Dropbox", "C:\\Program Files (x86)\\Dropbox\\Client\\Dropbox.exe", {
    path: "C:\\Program Files (x86)\\Dropbox",
    whenFolder: "Also covers Dropbox Update, which is running.",
  }),
  programRow("background", "Dropbox Update", "C:\\Program Files (x86)\\Dropbox\\Update\\DropboxUpdate.exe", {
    path: "C:\\Program Files (x86)\\Dropbox",
    whenFolder: "Also covers Dropbox, which is running.",
  }),
  programRow("background", "Microsoft OneDrive", P.onedrive.path, { path: "C:\\Users\\alex\\AppData\\Local\\Microsoft\\OneDrive" }),
  programRow("background", "qBittorrent", P.qbittorrent.path, { path: "C:\\Program Files\\qBittorrent" }),
  programRow("background", "WireGuard", P.wireguard.path, { path: "C:\\Program Files\\WireGuard" }),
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
  serviceRow("services", "Steam Client Service", "Steam Client Service"),
  serviceRow("services", "WireGuard Tunnel: Office VPN", "WireGuardTunnel$Office VPN"),
  programRow("partOfWindows", "Runtime Broker", "C:\\Windows\\System32\\RuntimeBroker.exe", SYSTEM32),
  programRow("partOfWindows", "Windows Security notification icon", "C:\\Windows\\System32\\SecurityHealthSystray.exe", SYSTEM32),
  serviceRow("partOfWindows", "Background Intelligent Transfer Service", "BITS"),
  serviceRow("partOfWindows", "Delivery Optimization", "DoSvc"),
  serviceRow("partOfWindows", "DNS Client", "Dnscache"),
  serviceRow("partOfWindows", "Function Discovery Resource Publication", "FDResPub", {
    detail: SHARED_CAVEAT,
    available: false,
  }),
  serviceRow("partOfWindows", "Windows Update", "wuauserv", ADDED),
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

const SERVICES: ServiceChoice[] = [
  { name: "BITS", displayName: "Background Intelligent Transfer Service", running: true, targetable: true, caveat: null },
  { name: "dbupdate", displayName: "Dropbox Update Service (dbupdate)", running: true, targetable: true, caveat: "also covers Dropbox Update Service (dbupdatem)" },
  { name: "dbupdatem", displayName: "Dropbox Update Service (dbupdatem)", running: false, targetable: true, caveat: "also covers Dropbox Update Service (dbupdate)" },
  { name: "Dnscache", displayName: "DNS Client", running: true, targetable: true, caveat: null },
  { name: "DoSvc", displayName: "Delivery Optimization", running: true, targetable: true, caveat: null },
  { name: "FDResPub", displayName: "Function Discovery Resource Publication", running: true, targetable: false, caveat: SHARED_CAVEAT },
  { name: "LanmanWorkstation", displayName: "Workstation", running: true, targetable: true, caveat: null },
  { name: "Spooler", displayName: "Print Spooler", running: true, targetable: true, caveat: null },
  { name: "SSDPSRV", displayName: "SSDP Discovery", running: true, targetable: false, caveat: SHARED_CAVEAT },
  { name: "Steam Client Service", displayName: "Steam Client Service", running: true, targetable: true, caveat: null },
  { name: "W32Time", displayName: "Windows Time", running: false, targetable: true, caveat: null },
  { name: "WireGuardTunnel$Office VPN", displayName: "WireGuard Tunnel: Office VPN", running: true, targetable: true, caveat: null },
  { name: "WSearch", displayName: "Windows Search", running: true, targetable: true, caveat: null },
  { name: "wuauserv", displayName: "Windows Update", running: true, targetable: true, caveat: null },
];

const PACKAGED_APPS: PackagedAppChoice[] = [
  { familyName: "Microsoft.WindowsCalculator_8wekyb3d8bbwe", displayName: "Calculator", publisher: "Microsoft Corporation", targetable: true, caveat: null },
  { familyName: "Microsoft.WindowsCamera_8wekyb3d8bbwe", displayName: "Camera", publisher: "Microsoft Corporation", targetable: true, caveat: null },
  { familyName: "Clipchamp.Clipchamp_yxz26nhyzhsrt", displayName: "Microsoft Clipchamp", publisher: "Microsoft Corp.", targetable: true, caveat: null },
  { familyName: "Microsoft.OutlookForWindows_8wekyb3d8bbwe", displayName: "Outlook (new)", publisher: "Microsoft Corporation", targetable: true, caveat: null },
  { familyName: TEAMS_FAMILY, displayName: "Microsoft Teams", publisher: "Microsoft Corporation", targetable: true, caveat: null },
  { familyName: "Microsoft.WindowsNotepad_8wekyb3d8bbwe", displayName: "Notepad", publisher: "Microsoft Corporation", targetable: true, caveat: null },
  { familyName: "Microsoft.Windows.Photos_8wekyb3d8bbwe", displayName: "Photos", publisher: "Microsoft Corporation", targetable: true, caveat: null },
  { familyName: "SpotifyAB.SpotifyMusic_zpdnekdrzrea0", displayName: "Spotify", publisher: "Spotify AB", targetable: true, caveat: null },
  { familyName: "5319275A.WhatsAppDesktop_cv1g1gvanyjgm", displayName: "WhatsApp", publisher: "WhatsApp Inc.", targetable: true, caveat: null },
  { familyName: "Microsoft.WindowsTerminal_8wekyb3d8bbwe", displayName: "Windows Terminal", publisher: "Microsoft Corporation", targetable: true, caveat: null },
  { familyName: "Microsoft.XboxGamingOverlay_8wekyb3d8bbwe", displayName: "Xbox Game Bar", publisher: "Microsoft Corporation", targetable: true, caveat: null },
];

// ---- Checks of a new group and of a rule's addresses

const normalPath = (path: string) => path.trim().replace(/\//g, "\\").replace(/\\+$/, "").toLowerCase();
const isAbsolute = (path: string) => /^[a-z]:[\\/]|^\\\\/i.test(path.trim());
const CONFLICT_FOOTER = "Pivane doesn't rank one rule above another, so it can't have both.";

function checkGroupChoice(payload: Payload): GroupChoiceCheck {
  const kind: MatchType = (["appPath", "folderPath", "service", "packagedApp"] as const).find((k) => k === payload.matchType) ?? "appPath";
  const text = (key: string) => (typeof payload[key] === "string" ? (payload[key] as string) : "");
  const answer = (chosen: boolean, ok: boolean, error: string | null, hint: string): GroupChoiceCheck => ({
    chosen,
    ok,
    error,
    hint,
    coverage: COVERAGE[kind],
  });

  if (kind === "service") {
    const service = SERVICES.find((s) => s.name.toLowerCase() === text("serviceName").toLowerCase());
    if (!service || !service.targetable) return answer(false, false, null, MISSING_SELECTION.service);
    if (service.name === "wuauserv") return answer(true, false, `"Windows Update" already has a rule group for this service.`, TARGET_PROMPT.service);
    return answer(true, true, null, TARGET_PROMPT.service);
  }
  if (kind === "packagedApp") {
    const app = PACKAGED_APPS.find((a) => a.familyName.toLowerCase() === text("packagedApp").toLowerCase());
    if (!app) return answer(false, false, null, MISSING_SELECTION.packagedApp);
    if (app.familyName === TEAMS_FAMILY) return answer(true, false, `"Microsoft Teams" already has a rule group for this app.`, TARGET_PROMPT.packagedApp);
    return answer(true, true, null, TARGET_PROMPT.packagedApp);
  }

  const path = text("path").trim();
  if (!path) return answer(false, false, null, MISSING_SELECTION[kind]);
  const normal = normalPath(path);
  if (kind === "appPath" && fileName(normal) === "svchost.exe")
    return answer(
      true,
      false,
      "Windows services run inside svchost.exe, so a rule here would cover all of them. Choose Windows service instead to pick just one.",
      TARGET_PROMPT.appPath,
    );
  if (kind === "appPath" && normal === normalPath(FIREFOX))
    return answer(true, false, `"Firefox" already has a rule group for this path.`, TARGET_PROMPT.appPath);
  const steam = normalPath(STEAM_FOLDER);
  if (normal === steam)
    return answer(
      true,
      false,
      kind === "folderPath"
        ? `"Steam" already has a rule group for this path.`
        : `This would overlap "Steam". Both would match the same app, and Pivane couldn't tell them apart.`,
      TARGET_PROMPT[kind],
    );
  if (normal.startsWith(`${steam}\\`))
    return answer(
      true,
      false,
      kind === "folderPath"
        ? `This folder is inside "Steam", which already covers it. ${CONFLICT_FOOTER}`
        : `This runs from inside the folder "Steam", which already covers it. ${CONFLICT_FOOTER}`,
      TARGET_PROMPT[kind],
    );
  if (!isAbsolute(path)) return answer(true, false, null, "Enter the full path, starting with the drive (C:\\...).");
  if (/[\\/]windowsapps([\\/]|$)/i.test(path))
    return answer(
      true,
      false,
      "Microsoft Store apps live here, and Windows moves each one to a new folder when it updates, so a rule for this path would stop working. Choose Microsoft Store app instead.",
      TARGET_PROMPT[kind],
    );
  return answer(true, true, null, TARGET_PROMPT[kind]);
}

const V4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;
const V6 = /^[0-9a-f]{0,4}(:[0-9a-f]{0,4}){2,7}$/i;

function addressFamily(piece: string): "v4" | "v6" | null {
  const parts = piece.split("-");
  if (parts.length > 2) return null;
  let family: "v4" | "v6" | null = null;
  for (const part of parts) {
    const [address, prefix, more] = part.split("/");
    if (more !== undefined || (prefix !== undefined && parts.length > 1)) return null;
    const v4 = V4.exec(address);
    const f = v4 && v4.slice(1).every((n) => Number(n) <= 255) ? "v4" : V6.test(address) ? "v6" : null;
    if (!f || (family && f !== family)) return null;
    if (prefix !== undefined && !(/^\d{1,3}$/.test(prefix) && Number(prefix) <= (f === "v4" ? 32 : 128))) return null;
    family = f;
  }
  return family;
}

const SEPARATE_HINT = "Separate multiple with commas. IPv4 or IPv6 addresses, CIDR, or start-end ranges.";

function evaluateAddresses(payload: Payload): AddressEvaluation {
  const text = typeof payload.addresses === "string" ? payload.addresses.trim() : "";
  const pieces = text.split(/[,\s]+/).filter(Boolean);
  const families = pieces.map(addressFamily);
  const blank = pieces.length === 0;
  const allValid = families.every((f) => f !== null);
  const wholeFamily = pieces.some((p) => p === "0.0.0.0/0" || p === "::/0" || p === "0.0.0.0" || p === "::");
  const valid = !blank && allValid && !wholeFamily;
  const hasV6 = families.includes("v6");
  const hasV4 = families.includes("v4");

  const interfaces = ADAPTERS.map((a): InterfaceRouteCheck => {
    const carriesV6 = a.v6 !== null;
    const available = valid && (!hasV6 || carriesV6);
    let blocked: string | null = null;
    if (valid && hasV6 && !carriesV6) blocked = hasV4 ? "IPv6 would be blocked" : "No route for this traffic";
    return { luid: a.luid, name: a.name, available, blocked, routes: a.routes };
  });

  const ipHint = wholeFamily
    ? { text: "All addresses of that family are already handled by the “All Traffic” rule.", error: true }
    : blank || allValid
      ? { text: SEPARATE_HINT, error: false }
      : { text: "One or more entries are invalid. Use IPv4 or IPv6 addresses, CIDR, or start-end ranges.", error: true };

  const editTarget = typeof payload.editTarget === "string" ? payload.editTarget : null;
  const unavailable = (name: string) => ({
    text: `This rule routed via ${name}, which isn't available right now. Pick a connection to save.`,
    error: false,
  });
  if (editTarget && ADAPTERS.some((a) => a.luid === editTarget))
    return { ipHint, interfaces, interfacesHint: blank ? { text: "Enter an IP address above to see which interfaces can route it.", error: false } : null, valid, preselect: editTarget };
  if (payload.editRuleId === 51) return { ipHint, interfaces, interfacesHint: unavailable(GONE_ADAPTER), valid, preselect: null };
  if (editTarget) return { ipHint, interfaces, interfacesHint: unavailable("Unknown interface"), valid, preselect: null };
  return {
    ipHint,
    interfaces,
    interfacesHint: blank ? { text: "Enter an IP address above to see which interfaces can route it.", error: false } : null,
    valid,
    preselect: null,
  };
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

const OFFERS: Record<UpdateChannel, Pick<UpdateStatus, "offeredVersion" | "published" | "summary" | "changes" | "restartsService">> = {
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
const TERMS_TEXT = `Please read these terms before you use Pivane. They are an agreement between you and Pivane, the maker of the software. By installing, copying or using the software you accept them. If you do not accept them, do not install or use the software, and remove any copy you have.

The software is made of three parts that work together on your Windows PC: a desktop app, in which you choose which network adapter each of your applications uses; a Windows service, which puts your choices into effect; and a network driver, through which the service steers the connections of those applications.

## 1. Licence

Pivane grants you a personal, non-exclusive, non-transferable licence to install and use the software on computers that you own or control, for your own purposes or those of your organisation.

The software is licensed, not sold. Pivane keeps every right that these terms do not expressly grant to you.

## 2. What the software does

The software lets you decide, application by application, which network adapter carries that application's outgoing connections, for example a VPN tunnel for a few programs and your normal connection for everything else. Connections that the chosen adapter cannot carry are blocked.

To do this the service installs filters in the Windows Filtering Platform, runs the network driver, and may close existing connections of an application when a change of your rules moves them to another adapter.

## 3. Installation and administrator rights

Installing the service and the driver needs administrator rights on the computer, and Windows asks you for them. The service runs with the rights of the system and starts with Windows or when the desktop app asks for it.

You are responsible for installing the software only on computers where you are allowed to change how network traffic is handled.

## 4. Your responsibility for your network

Steering traffic can keep an application from reaching the network, send it over a connection you did not expect, or close connections that were open. Check that your rules do what you intend, especially before you rely on them for privacy or security.

The software is not a firewall, an anti-virus program or a replacement for the security tools of your VPN provider, and it does not promise that no traffic will ever leave by another adapter.

## 5. Restrictions

You may not:
(a) sell, rent, lend or sublicense the software;
(b) remove or change any notice of ownership in it;
(c) reverse engineer, decompile or disassemble it, except where the law allows this despite these terms;
(d) use it to break the law, or to interfere with networks or computers that you are not allowed to manage.

## 6. Your data

The rules you make, the app's settings and the activity the service records stay on your computer, in the app's data folder. Activity is kept only for the time and up to the number of records you set, and is then discarded.

## 7. Updates

The desktop app checks for new versions over the internet from time to time. The check sends no personal data beyond what any request over the internet reveals, such as your address on the network.

An update is downloaded and installed only when you ask for it. Each update is checked against Pivane's signature before it is run. These terms apply to every update unless it comes with terms of its own.

## 8. No warranty

The software is provided "as is" and "as available". To the extent the law allows, Pivane gives no warranty of any kind, express or implied, including any warranty that the software is fit for a particular purpose, free of errors or will run without interruption.`;

function termsView(): TermsView {
  const sections = TERMS_TEXT.split("\n## ").map((piece, i) => {
    const lineEnd = i === 0 ? -1 : piece.indexOf("\n");
    const heading = i === 0 ? "" : piece.slice(0, lineEnd).trim();
    const body = i === 0 ? piece : piece.slice(lineEnd + 1);
    return { heading, paragraphs: body.split("\n\n").map((p) => p.trim()).filter(Boolean) };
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
  const recent = activity.collapsed.filter((row) => row.atMillis > Date.now() - 15 * 60_000).length;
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
          text: JSON.stringify({ version: 4, rule_groups: [{ id: 1, name: "Firefox", group_match_type: { AppPath: { path: FIREFOX } } }] }, null, 2),
        },
        {
          kind: "activity",
          label: "Recent activity",
          detail: `${recent} connections from the last 15 minutes`,
          kilobytes: 41,
          text: JSON.stringify(activity.collapsed.slice(0, 3).map((row) => ({ process: row.processPath, protocol: row.protocol, remote_ip: row.destination, count: row.count })), null, 2),
        },
        {
          kind: "settings",
          label: "Settings",
          detail: "settings.json, as it is on this PC",
          kilobytes: 1,
          text: JSON.stringify({ activity_retention_secs: 600, activity_max_records: 5000, theme: "system", start_with_windows: false }, null, 2),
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
  const activity = buildActivity(Date.now());
  const rules = buildRules(activity);
  let mode: string = new URLSearchParams(search).get("mode") ?? "ready";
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
    push("status", { alert: null });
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
        return push("activityColumns", (isObject(payload.columns) ? payload.columns : {}) as ChannelPayloads["activityColumns"]);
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
        for (const field of SETTINGS_FIELDS) if (field in payload) (saved as unknown as Payload)[field] = payload[field];
        return reply(id, saved);
      }
      case "getTerms":
        return reply(id, termsView());
      case "getHelp":
        return reply(id, HELP);
      case "openHelpLink":
        return reply(id, { opened: true, message: null, address: HELP_ADDRESSES[String(payload.link)] ?? HELP_ADDRESSES.docs });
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
        return reply(id, SERVICES);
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
