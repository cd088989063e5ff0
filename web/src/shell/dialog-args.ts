// What the shared dialogs are opened with.

export interface ConfirmOptions {
  title: string;
  /** Line breaks are kept. */
  body: string;
  confirm?: string;
  cancel?: string;
  /** "danger" gives the confirm button the destructive look. */
  tone?: string;
}

export interface AddAppSeed {
  matchType?: "service" | "packagedApp";
  path?: string;
  serviceName?: string;
  packagedApp?: string;
  /** Handed back when the group is made: a rule for these addresses is started at once. */
  ruleAddresses?: string;
}

export interface RuleEditorSeed {
  ruleId: number;
  addresses: string;
  name: string;
  enabled: boolean;
  target: string | null;
}

export interface RuleEditorArgs {
  groupId: number;
  appName: string;
  mode: "add" | "edit";
  initialAddresses?: string;
  seed?: RuleEditorSeed;
}

export interface RenameGroupArgs {
  groupId: number;
  currentName: string;
}
