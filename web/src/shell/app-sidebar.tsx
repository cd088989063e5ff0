import { ActivityIcon, CircleHelpIcon, MessageSquareIcon, PlusIcon, SettingsIcon } from "lucide-react";
import type * as React from "react";

import type { GroupCard, ShellSelection, ShellViewName } from "@/bridge/types";
import { Button } from "@/components/ui/button";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuLabel,
  ContextMenuSeparator,
  ContextMenuTrigger,
} from "@/components/ui/context-menu";
import {
  Sidebar,
  SidebarContent,
  SidebarFooter,
  SidebarGroup,
  SidebarGroupLabel,
  SidebarHeader,
  SidebarMenu,
  SidebarMenuBadge,
  SidebarMenuButton,
  SidebarMenuItem,
  useSidebar,
} from "@/components/ui/sidebar";
import { cn } from "@/lib/utils";
import { connectionCount, connectionsText, ruleCount, rulesText } from "@/shell/summaries";
import { useUi } from "@/shell/ui-provider";
import { useGroupActions } from "@/views/app-page/group-actions";
import { GroupIcon } from "@/views/app-page/group-icon";
import { useFeedback } from "@/views/feedback/feedback-provider";

function ItemSquare({ active, children }: { active: boolean; children: React.ReactNode }) {
  return (
    <span
      className={cn(
        "flex size-8 shrink-0 items-center justify-center rounded-md text-sm font-semibold [&_svg]:size-4",
        active ? "bg-primary text-primary-foreground" : "bg-muted text-muted-foreground",
      )}
    >
      {children}
    </span>
  );
}

function ItemText({ title, detail }: { title: string; detail: string }) {
  return (
    <span className="flex min-w-0 flex-col">
      <span className="truncate font-medium">{title}</span>
      <span className="truncate text-xs text-muted-foreground">{detail}</span>
    </span>
  );
}

export function groupDetail(group: GroupCard): string {
  if (group.leftOut) return group.leftOut.short;
  const connections = connectionsText(connectionCount(group));
  if (group.isCatchallGroup) return `default · ${connections}`;
  return `${rulesText(ruleCount(group))} · ${connections}`;
}

export function SidebarAppItem({
  group,
  active,
  onSelect,
}: {
  group: GroupCard;
  active: boolean;
  onSelect: () => void;
}) {
  const actions = useGroupActions();
  return (
    <SidebarMenuItem>
      <ContextMenu onOpenChange={(open) => open && onSelect()}>
        <ContextMenuTrigger asChild>
          <SidebarMenuButton size="lg" isActive={active} onClick={onSelect}>
            <ItemSquare active={active}>
              {group.isCatchallGroup ? <GroupIcon icon={group.icon} /> : [...group.name][0]?.toUpperCase()}
            </ItemSquare>
            <ItemText title={group.name} detail={groupDetail(group)} />
          </SidebarMenuButton>
        </ContextMenuTrigger>
        <ContextMenuContent>
          <ContextMenuLabel>{group.name}</ContextMenuLabel>
          <ContextMenuItem onSelect={() => actions.addRule(group)}>Add rule</ContextMenuItem>
          {group.deletable ? (
            <>
              <ContextMenuItem onSelect={() => actions.rename(group)}>Rename</ContextMenuItem>
              <ContextMenuSeparator />
              <ContextMenuItem variant="destructive" onSelect={() => void actions.remove(group)}>
                Delete App
              </ContextMenuItem>
            </>
          ) : null}
        </ContextMenuContent>
      </ContextMenu>
    </SidebarMenuItem>
  );
}

const FOOTER: { view: ShellViewName; label: string; Icon: typeof SettingsIcon }[] = [
  { view: "settings", label: "Settings", Icon: SettingsIcon },
  { view: "help", label: "Help & about", Icon: CircleHelpIcon },
  { view: "feedback", label: "Send feedback", Icon: MessageSquareIcon },
];

export function AppSidebar({
  groups,
  selection,
  onSelect,
}: {
  groups: GroupCard[];
  selection: ShellSelection;
  onSelect: (selection: ShellSelection) => void;
}) {
  const { openAddApp } = useUi();
  const feedback = useFeedback();
  const { isMobile, setOpenMobile } = useSidebar();
  // On a narrow window the sidebar is a sheet over the view: it goes once something is chosen.
  const choose = (next: ShellSelection) => {
    if (isMobile) setOpenMobile(false);
    onSelect(next);
  };
  const isView = (view: ShellViewName) => selection.kind === "view" && selection.view === view;
  const total = groups.reduce((sum, g) => sum + connectionCount(g), 0);

  return (
    <Sidebar>
      <SidebarHeader>
        <span className="truncate px-2 py-1 text-base font-semibold group-data-[collapsible=icon]:hidden">Pivane</span>
      </SidebarHeader>
      <SidebarContent>
        <SidebarGroup>
          <SidebarMenu>
            <SidebarMenuItem>
              <SidebarMenuButton
                size="lg"
                isActive={isView("activity")}
                onClick={() => choose({ kind: "view", view: "activity" })}
                tooltip="All activity"
              >
                <ItemSquare active={isView("activity")}>
                  <ActivityIcon />
                </ItemSquare>
                <ItemText title="All activity" detail={`Every app · ${connectionsText(total)}`} />
              </SidebarMenuButton>
            </SidebarMenuItem>
          </SidebarMenu>
        </SidebarGroup>
        <SidebarGroup>
          {/* Collapsed to its icons, the row keeps only the button, without its word. */}
          <div className="flex items-center justify-between group-data-[collapsible=icon]:justify-center">
            <SidebarGroupLabel className="group-data-[collapsible=icon]:hidden">Apps</SidebarGroupLabel>
            <Button
              variant="outline"
              size="xs"
              aria-label="Add"
              className="group-data-[collapsible=icon]:px-1.5"
              onClick={() => {
                // The dialog opens over the view, not behind the sheet.
                if (isMobile) setOpenMobile(false);
                openAddApp();
              }}
            >
              <PlusIcon />
              <span className="group-data-[collapsible=icon]:hidden">Add</span>
            </Button>
          </div>
          <SidebarMenu>
            {groups.map((group) => (
              <SidebarAppItem
                key={group.id}
                group={group}
                active={selection.kind === "app" && selection.id === group.id}
                onSelect={() => choose({ kind: "app", id: group.id })}
              />
            ))}
          </SidebarMenu>
        </SidebarGroup>
      </SidebarContent>
      <SidebarFooter>
        <SidebarMenu>
          {FOOTER.map(({ view, label, Icon }) => (
            <SidebarMenuItem key={view}>
              <SidebarMenuButton
                isActive={isView(view)}
                tooltip={label}
                onClick={() => {
                  if (view !== "feedback") return choose({ kind: "view", view });
                  if (isMobile) setOpenMobile(false);
                  feedback.open();
                }}
              >
                <Icon className={cn(isView(view) && "text-primary")} />
                <span>{label}</span>
              </SidebarMenuButton>
              {view === "feedback" && feedback.isNew ? <SidebarMenuBadge>New</SidebarMenuBadge> : null}
            </SidebarMenuItem>
          ))}
        </SidebarMenu>
      </SidebarFooter>
    </Sidebar>
  );
}
