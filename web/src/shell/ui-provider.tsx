import * as React from "react";

import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "@/components/ui/alert-dialog";
import type { AddAppSeed, ConfirmOptions, RenameGroupArgs, RuleEditorArgs } from "@/shell/dialog-args";
import { AddAppDialog } from "@/views/add-app/add-app-dialog";
import { RenameAppDialog } from "@/views/app-page/rename-app-dialog";
import { RuleEditorDialog } from "@/views/rule-editor/rule-editor-dialog";

interface UiContextValue {
  confirm: (options: ConfirmOptions) => Promise<boolean>;
  openAddApp: (seed?: AddAppSeed) => void;
  openRuleEditor: (args: RuleEditorArgs) => void;
  openRenameGroup: (args: RenameGroupArgs) => void;
}

const UiContext = React.createContext<UiContextValue | null>(null);

interface OpenConfirm {
  options: ConfirmOptions;
  resolve: (answer: boolean) => void;
}

/** The confirmation and the three editing dialogs, mounted once above every screen. */
export function UiProvider({ children }: { children: React.ReactNode }) {
  const [confirmation, setConfirmation] = React.useState<OpenConfirm | null>(null);
  const [addApp, setAddApp] = React.useState<{ open: boolean; seed: AddAppSeed | null }>({ open: false, seed: null });
  const [editor, setEditor] = React.useState<{ open: boolean; args: RuleEditorArgs | null }>({
    open: false,
    args: null,
  });
  const [rename, setRename] = React.useState<{ open: boolean; args: RenameGroupArgs | null }>({
    open: false,
    args: null,
  });

  const value = React.useMemo<UiContextValue>(
    () => ({
      confirm: (options) => new Promise<boolean>((resolve) => setConfirmation({ options, resolve })),
      openAddApp: (seed) => setAddApp({ open: true, seed: seed ?? null }),
      openRuleEditor: (args) => setEditor({ open: true, args }),
      openRenameGroup: (args) => setRename({ open: true, args }),
    }),
    [],
  );

  const answer = (yes: boolean) => {
    if (!confirmation) return;
    confirmation.resolve(yes);
    setConfirmation(null);
  };

  const onCreated = (groupId: number, name: string) => {
    const addresses = addApp.seed?.ruleAddresses;
    if (addresses)
      setEditor({ open: true, args: { groupId, appName: name, mode: "add", initialAddresses: addresses } });
  };

  const options = confirmation?.options;
  return (
    <UiContext.Provider value={value}>
      {children}
      <AlertDialog open={confirmation !== null} onOpenChange={(open) => !open && answer(false)}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>{options?.title}</AlertDialogTitle>
            <AlertDialogDescription className="whitespace-pre-line">{options?.body}</AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel onClick={() => answer(false)}>{options?.cancel ?? "Cancel"}</AlertDialogCancel>
            <AlertDialogAction
              variant={options?.tone === "danger" ? "destructive" : "default"}
              onClick={() => answer(true)}
            >
              {options?.confirm ?? "Confirm"}
            </AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
      <AddAppDialog
        open={addApp.open}
        seed={addApp.seed}
        onOpenChange={(open) => setAddApp((state) => ({ ...state, open }))}
        onCreated={onCreated}
      />
      <RuleEditorDialog
        open={editor.open}
        args={editor.args}
        onOpenChange={(open) => setEditor((state) => ({ ...state, open }))}
      />
      <RenameAppDialog
        open={rename.open}
        groupId={rename.args?.groupId ?? 0}
        currentName={rename.args?.currentName ?? ""}
        onOpenChange={(open) => setRename((state) => ({ ...state, open }))}
      />
    </UiContext.Provider>
  );
}

export function useUi() {
  const value = React.useContext(UiContext);
  if (!value) throw new Error("useUi must be used within a UiProvider");
  return value;
}
