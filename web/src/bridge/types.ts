// The records the app sends and the payloads the page sends back, by their wire names. The
// app computes every label and sentence; the page only lays them out.

// ---- The message table: every message type the app reads and every channel it pushes.
// contract.test.ts holds these to the app's own table.

/** Messages without an id; the app answers none of them. */
export const COMMAND_TYPES = [
  "ready",
  "quit",
  "acceptTerms",
  "finishWelcome",
  "completeOnboarding",
  "setTheme",
  "setSelection",
  "setActivityColumns",
  "toggleSection",
  "toggleFeed",
  "deleteRule",
  "deleteGroup",
  "renameGroup",
  "retargetRule",
  "serviceControl",
] as const;

/** Messages with an id, each answered by a reply of that id. */
export const REQUEST_TYPES = [
  "getSettings",
  "setSettings",
  "getTerms",
  "getHelp",
  "openHelpLink",
  "getFeedbackBadge",
  "getFeedbackForm",
  "sendFeedback",
  "answerStartWithWindowsOffer",
  "enablePivane",
  "addGroup",
  "saveRule",
  "validateGroup",
  "deriveName",
  "evaluateRule",
  "listServices",
  "listRunningApps",
  "runningAppIcons",
  "listPackagedApps",
  "pickExecutable",
  "pickFolder",
  "checkForUpdates",
  "setUpdateChannel",
  "downloadUpdate",
  "installUpdate",
] as const;

/** In the order a refresh of every channel pushes them. */
export const CHANNEL_NAMES = [
  "mode",
  "startWithWindowsOffer",
  "theme",
  "selection",
  "activityColumns",
  "status",
  "update",
  "rules",
  "activity",
] as const;

export type CommandType = (typeof COMMAND_TYPES)[number];
export type RequestType = (typeof REQUEST_TYPES)[number];
export type ChannelName = (typeof CHANNEL_NAMES)[number];

// ---- What the channels carry

export type Mode = "terms" | "welcome" | "onboarding" | "ready" | "error";

export interface ModeView {
  mode: Mode | (string & {});
  message: string | null;
}

export type ThemePreference = "light" | "dark" | "system";

export interface ThemeView {
  preference: ThemePreference;
}

export type ShellViewName = "activity" | "settings" | "help" | "feedback";

export type ShellSelection = { kind: "view"; view: ShellViewName } | { kind: "app"; id: number };

export interface OfferView {
  show: boolean;
}

export interface StatusCheck {
  label: string;
  ok: boolean;
}

export interface StatusAlert {
  heading: string;
  body: string;
  checks: StatusCheck[];
}

export interface StatusView {
  alert: StatusAlert | null;
}

export interface ContentionAlert {
  heading: string;
  body: string;
  looping: boolean;
}

export interface CoverageLine {
  kind: string;
  line: string;
  detail: string;
}

export interface LeftOutNote {
  short: string;
  title: string;
  detail: string;
}

export interface BlockedNote {
  label: string;
  reason: string;
  quiet: boolean;
}

export type InterfaceStatus = "live" | "blocked" | "offline" | (string & {});

export interface InterfaceOption {
  key: string;
  label: string;
  selectable: boolean;
  status: InterfaceStatus;
}

export interface RuleChip {
  family: "IPv4" | "IPv6";
  interface: string;
}

export interface RuleEditValues {
  addresses: string;
  name: string;
  enabled: boolean;
  target: string | null;
}

export interface ConfirmAction {
  label: string;
  title: string;
  body: string;
  confirm: string;
  tone: "info" | "danger";
}

export interface RuleRow {
  id: number;
  groupId: number;
  title: string | null;
  name: string;
  chips: string[];
  isCatchall: boolean;
  isAutomatic: boolean;
  /** A rule switched off in rules.json: listed, shown as off, not enforced. */
  enabled: boolean;
  recordCount: number;
  blocked: BlockedNote | null;
  interfaceCurrent: string | null;
  interfaceOptions: InterfaceOption[];
  systemRoutedLabel: string | null;
  systemRoutedSplit: RuleChip[];
  showMenu: boolean;
  edit: RuleEditValues | null;
  reset: ConfirmAction | null;
  delete: ConfirmAction | null;
}

export type SectionKind = "internet" | "cgnat" | "local" | "system" | "other" | (string & {});

export interface GroupSection {
  key: string;
  title: string;
  summary: string;
  detail: string;
  kind: SectionKind;
  open: boolean;
  isCatchall: boolean;
  isSystem: boolean;
  rows: RuleRow[];
}

export type GroupIconName = "globe" | "app-window" | "folder" | "server" | "package" | (string & {});

export interface GroupCard {
  id: number;
  name: string;
  path: string;
  coverage: CoverageLine | null;
  icon: GroupIconName;
  isCatchallGroup: boolean;
  deletable: boolean;
  sections: GroupSection[];
  leftOut: LeftOutNote | null;
}

export interface RulesPageView {
  contention: ContentionAlert | null;
  groups: GroupCard[];
  hideSystemRules?: boolean;
}

export type SubjectKind = "app" | "service" | "packagedApp" | "unclaimable";
export type ActionTone = "good" | "danger" | "warn" | "neutral" | (string & {});

export interface ActivityRow {
  key: string;
  ruleId: number;
  ruleLabel: string;
  app: string;
  appLabel: string;
  processDescription: string | null;
  processPath: string;
  folder: string | null;
  packagedAppName: string | null;
  owningGroupId: number | null;
  subject: SubjectKind;
  packagedApp: string | null;
  service: string | null;
  serviceDisplayName: string | null;
  protocol: string;
  destination: string | null;
  destinationPort: number | null;
  localPort: number | null;
  action: string;
  actionTone: ActionTone;
  actionDetail: string | null;
  egress: string | null;
  egressMono: boolean;
  count: number;
  atMillis: number;
  seen: string;
  warning: string | null;
}

export interface ActivityPageView {
  collapsed: ActivityRow[];
  raw: ActivityRow[];
}

/** Column id to visible. */
export type ActivityColumns = Record<string, boolean>;

export type UpdateChannel = "stable" | "beta";
export type UpdatePhase = "idle" | "downloading" | "ready" | "failed";

export interface UpdateProgress {
  phase: UpdatePhase;
  percent: number | null;
  progress: string | null;
  error: string | null;
}

export interface UpdateStatus {
  channel: UpdateChannel;
  currentVersion: string;
  available: boolean;
  offeredVersion: string | null;
  direction: "upgrade" | "rollback" | null;
  published: string | null;
  summary: string | null;
  changes: string[];
  size: string | null;
  download: UpdateProgress;
  restartsService: boolean;
  installedSummary: string;
  error: string | null;
}

export interface ChannelPayloads {
  mode: ModeView;
  theme: ThemeView;
  selection: ShellSelection;
  startWithWindowsOffer: OfferView;
  status: StatusView;
  rules: RulesPageView;
  activity: ActivityPageView;
  activityColumns: ActivityColumns;
  update: UpdateStatus;
}

// ---- Replies

export interface SettingsView {
  activityRetentionSecs: number;
  activityMaxRecords: number;
  retentionMinSecs: number;
  retentionMaxSecs: number;
  recordsMin: number;
  recordsMax: number;
  closeToTray: boolean;
  hideSystemRules: boolean;
  startWithWindows: boolean;
}

export interface TermsSection {
  heading: string;
  paragraphs: string[];
}

export interface TermsView {
  title: string;
  version: number | string;
  effectiveDate: string;
  sections: TermsSection[];
}

export interface ComponentVersion {
  component: string;
  version: string;
}

export interface HelpInfo {
  docsLabel: string;
  supportEmail: string;
  versions: ComponentVersion[];
}

export type HelpLink = "docs" | "multipleInterfaces";

export interface HelpLinkResult {
  opened: boolean;
  message: string | null;
  address: string;
}

export type FeedbackTopic = string;

export interface TopicOption {
  value: FeedbackTopic;
  label: string;
}

export interface AttachmentPart {
  kind: string;
  label: string;
  detail: string;
  kilobytes: number;
  text: string;
}

export interface AttachmentPreview {
  parts: AttachmentPart[];
}

export interface FeedbackForm {
  topics: TopicOption[];
  details: string[];
  diagnostics: AttachmentPreview;
  /** Names this build of the form; "sendFeedback" sends it back so only its parts go. */
  token: number;
}

export interface FolderOffer {
  path: string;
  name: string;
  refusal: string | null;
  preselected: boolean;
  whenFolder: string | null;
  whenApp: string | null;
}

export type RunningAppSection = "open" | "background" | "services" | "partOfWindows";
export type TargetKind = "appPath" | "packagedApp" | "service";

export interface RunningAppRow {
  key: string;
  section: RunningAppSection;
  name: string;
  detail: string;
  closed: boolean;
  available: boolean;
  target: TargetKind;
  value: string;
  folder: FolderOffer | null;
  iconKey: string | null;
}

export interface ServiceChoice {
  name: string;
  displayName: string;
  running: boolean;
  targetable: boolean;
  caveat: string | null;
}

export interface PackagedAppChoice {
  familyName: string;
  displayName: string;
  publisher: string;
  targetable: boolean;
  caveat: string | null;
}

export type MatchType = "appPath" | "folderPath" | "packagedApp" | "service";

/** What a new group targets; the members a match type does not use are empty texts. */
export interface GroupChoice {
  matchType: MatchType;
  path: string;
  serviceName: string;
  packagedApp: string;
}

export interface GroupChoiceCheck {
  chosen: boolean;
  ok: boolean;
  error: string | null;
  hint: string;
  coverage: CoverageLine;
}

export interface PickedPath {
  path: string;
  name: string;
}

export interface HintText {
  text: string;
  error: boolean;
}

export interface InterfaceRouteCheck {
  luid: string;
  name: string;
  available: boolean;
  blocked: string | null;
  routes: string[];
}

export interface AddressEvaluation {
  ipHint: HintText | null;
  interfaces: InterfaceRouteCheck[];
  interfacesHint: HintText | null;
  valid: boolean;
  preselect: string | null;
}

// ---- Payloads the page sends

export type ServiceAction = "start" | "stop" | "restart";

export interface SettingsPayload {
  activityRetentionSecs: number;
  activityMaxRecords: number;
  closeToTray: boolean;
  hideSystemRules: boolean;
  startWithWindows: boolean;
}

export interface EvaluateRulePayload {
  addresses: string;
  groupId: number;
  editRuleId: number | null;
  editTarget: string | null;
}

export interface SaveRulePayload {
  groupId: number;
  editRuleId: number | null;
  addresses: string;
  name: string;
  luid: string;
  enabled: boolean;
}

export interface SendFeedbackPayload {
  topic: FeedbackTopic | null;
  message: string;
  email: string;
  includeParts: string[];
  token: number | null;
}
