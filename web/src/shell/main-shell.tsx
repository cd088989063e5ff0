import * as React from "react";

import { setSelection } from "@/bridge/messages";
import type { GroupCard, ShellSelection } from "@/bridge/types";
import { useChannel } from "@/bridge/use-channel";
import { SidebarInset, SidebarProvider, SidebarTrigger, useSidebar } from "@/components/ui/sidebar";
import { cn } from "@/lib/utils";
import { AppSidebar } from "@/shell/app-sidebar";
import { ContentionNotice, StartWithWindowsPrompt, StatusBanner } from "@/shell/notices";
import { shellOrder } from "@/shell/summaries";
import { AllActivityPage } from "@/views/activity/all-activity-page";
import { AppPage } from "@/views/app-page/app-page";
import { FeedbackPage } from "@/views/feedback/feedback-page";
import { useFeedback } from "@/views/feedback/feedback-provider";
import { HelpPage } from "@/views/help/help-page";
import { SettingsPage } from "@/views/settings/settings-page";
import { UpdateBanner } from "@/views/settings/update-banner";

const ACTIVITY: ShellSelection = { kind: "view", view: "activity" };
const NO_GROUPS: GroupCard[] = [];

// On a narrow window the sidebar is a sheet: this bar holds the button that opens it.
function NarrowHeader() {
  const { isMobile } = useSidebar();
  if (!isMobile) return null;
  return (
    <header
      data-slot="content-header"
      className="sticky top-0 z-20 flex h-12 shrink-0 items-center gap-2 border-b bg-background px-2"
    >
      <SidebarTrigger />
      <span className="text-base font-semibold">Pivane</span>
    </header>
  );
}

export function MainShell() {
  const rules = useChannel("rules");
  const pushed = useChannel("selection");
  const feedback = useFeedback();
  const [chosen, setChosen] = React.useState<ShellSelection | null>(null);
  const remembered = React.useRef<Set<number> | null>(null);

  const groups = React.useMemo(() => shellOrder(rules?.groups ?? NO_GROUPS), [rules]);
  const selection = chosen ?? pushed ?? ACTIVITY;

  const select = React.useCallback((next: ShellSelection) => {
    setChosen(next);
    setSelection(next);
  }, []);

  React.useEffect(() => {
    if (groups.length === 0) return;
    const ids = new Set(groups.map((g) => g.id));
    const before = remembered.current;
    remembered.current = ids;
    // A group added anywhere opens at once; the first list after mounting only sets the base.
    const added = before ? groups.find((g) => !before.has(g.id)) : undefined;
    if (added) {
      select({ kind: "app", id: added.id });
      return;
    }
    if (selection.kind === "app" && !ids.has(selection.id)) select(ACTIVITY);
  }, [groups, selection, select]);

  const { registerPage } = feedback;
  React.useEffect(() => {
    registerPage(() => select({ kind: "view", view: "feedback" }));
    return () => registerPage(null);
  }, [registerPage, select]);

  const group = selection.kind === "app" ? groups.find((g) => g.id === selection.id) : undefined;
  const narrow = selection.kind === "view" && selection.view !== "activity";

  let view: React.ReactNode;
  if (selection.kind === "app") {
    view = group ? (
      <AppPage key={group.id} group={group} hideSystemRules={rules?.hideSystemRules ?? false} />
    ) : (
      <p className="text-sm text-muted-foreground">Loading your apps…</p>
    );
  } else if (selection.view === "help") {
    view = <HelpPage />;
  } else if (selection.view === "settings") {
    view = <SettingsPage />;
  } else if (selection.view === "feedback") {
    view = <FeedbackPage />;
  } else {
    view = <AllActivityPage />;
  }

  return (
    <SidebarProvider>
      <StartWithWindowsPrompt />
      <AppSidebar groups={groups} selection={selection} onSelect={select} />
      <SidebarInset className="min-w-0">
        <NarrowHeader />
        <div className="flex flex-col gap-4 p-4 md:p-6">
          <div className={cn("flex flex-col gap-3 empty:hidden", narrow && "w-full max-w-3xl")}>
            <StatusBanner />
            <UpdateBanner />
            {rules?.contention ? <ContentionNotice contention={rules.contention} /> : null}
          </div>
          {view}
        </div>
      </SidebarInset>
    </SidebarProvider>
  );
}
