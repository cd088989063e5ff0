// One wrapper per message the page sends; the views call these, never the bridge itself.
import { sendCommand, sendRequest } from "@/bridge/bridge";
import type {
  ActivityColumns,
  AddressEvaluation,
  EvaluateRulePayload,
  FeedbackForm,
  GroupChoice,
  GroupChoiceCheck,
  HelpInfo,
  HelpLink,
  HelpLinkResult,
  MatchType,
  PackagedAppChoice,
  PickedPath,
  RunningAppRow,
  SaveRulePayload,
  SendFeedbackPayload,
  ServiceAction,
  ServiceChoice,
  SettingsPayload,
  SettingsView,
  ShellSelection,
  TermsView,
  ThemePreference,
  UpdateChannel,
} from "@/bridge/types";

// ---- Commands

export const setSelection = (selection: ShellSelection) => sendCommand("setSelection", selection);
export const setTheme = (preference: ThemePreference) => sendCommand("setTheme", { preference });
export const toggleSection = (groupId: number, section: string) => sendCommand("toggleSection", { groupId, section });
export const retargetRule = (groupId: number, ruleId: number, luid: string) =>
  sendCommand("retargetRule", { groupId, ruleId, luid });
export const deleteRule = (groupId: number, ruleId: number) => sendCommand("deleteRule", { groupId, ruleId });
export const deleteGroup = (groupId: number) => sendCommand("deleteGroup", { groupId });
export const renameGroup = (groupId: number, name: string) => sendCommand("renameGroup", { groupId, name });
export const setActivityColumns = (columns: ActivityColumns) => sendCommand("setActivityColumns", { columns });
export const finishWelcome = () => sendCommand("finishWelcome");
export const acceptTerms = () => sendCommand("acceptTerms");
export const completeOnboarding = () => sendCommand("completeOnboarding");
export const toggleFeed = (groupId: number, ruleId: number) => sendCommand("toggleFeed", { groupId, ruleId });
export const serviceControl = (action: ServiceAction) => sendCommand("serviceControl", { action });
export const quit = () => sendCommand("quit");

// ---- Requests

export const getSettings = () => sendRequest<SettingsView>("getSettings");
export const setSettings = (settings: SettingsPayload) => sendRequest<SettingsView>("setSettings", settings);
export const checkForUpdates = () => sendRequest<null>("checkForUpdates");
export const setUpdateChannel = (channel: UpdateChannel) => sendRequest<null>("setUpdateChannel", { channel });
export const downloadUpdate = () => sendRequest<null>("downloadUpdate");
export const installUpdate = () => sendRequest<null>("installUpdate");
export const enablePivane = (startWithWindows: boolean) => sendRequest<null>("enablePivane", { startWithWindows });
export const getTerms = () => sendRequest<TermsView>("getTerms");
export const answerStartWithWindowsOffer = (accept: boolean) =>
  sendRequest<null>("answerStartWithWindowsOffer", { accept });
export const getHelp = () => sendRequest<HelpInfo>("getHelp");
export const openHelpLink = (link: HelpLink) => sendRequest<HelpLinkResult>("openHelpLink", { link });
export const getFeedbackForm = () => sendRequest<FeedbackForm>("getFeedbackForm");
export const getFeedbackBadge = () => sendRequest<boolean>("getFeedbackBadge");
export const sendFeedback = (report: SendFeedbackPayload) => sendRequest<null>("sendFeedback", report);
export const listRunningApps = (startOver: boolean) => sendRequest<RunningAppRow[]>("listRunningApps", { startOver });
export const runningAppIcons = (keys: string[]) => sendRequest<Record<string, string>>("runningAppIcons", { keys });
export const listServices = () => sendRequest<ServiceChoice[]>("listServices");
export const listPackagedApps = (seeded: string | null) =>
  sendRequest<PackagedAppChoice[]>("listPackagedApps", { seeded });
export const pickExecutable = () => sendRequest<PickedPath | null>("pickExecutable");
export const pickFolder = () => sendRequest<PickedPath | null>("pickFolder");
export const deriveName = (path: string, matchType?: MatchType) =>
  sendRequest<{ name: string }>("deriveName", matchType === undefined ? { path } : { path, matchType });
export const validateGroup = (choice: GroupChoice) => sendRequest<GroupChoiceCheck>("validateGroup", choice);
export const addGroup = (choice: GroupChoice & { name: string }) => sendRequest<number>("addGroup", choice);
export const evaluateRule = (query: EvaluateRulePayload) => sendRequest<AddressEvaluation>("evaluateRule", query);
export const saveRule = (rule: SaveRulePayload) => sendRequest<null>("saveRule", rule);
