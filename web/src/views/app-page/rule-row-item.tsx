import { CopyIcon, EllipsisIcon, FilterIcon, PencilIcon, Trash2Icon, XIcon } from "lucide-react";
import * as React from "react";

import { deleteRule, retargetRule } from "@/bridge/messages";
import type { BlockedNote, ConfirmAction, GroupCard, RuleChip, RuleRow } from "@/bridge/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuTrigger,
} from "@/components/ui/context-menu";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import {
  Select,
  SelectContent,
  SelectGroup,
  SelectItem,
  SelectLabel,
  SelectSeparator,
  SelectTrigger,
  SelectValue,
} from "@/components/ui/select";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { cn } from "@/lib/utils";
import { copyText } from "@/shell/links";
import { useUi } from "@/shell/ui-provider";
import { statusDotClass, SYSTEM_ROUTED } from "@/views/app-page/page-model";

export const MAKE_OWN_BODY =
  "This rule currently follows your system routing, and keeps itself up to date as that changes - when a VPN connects or drops, or an interface goes down.\n\n" +
  "Making it your own stops that. Pivane will enforce exactly what you set and leave it alone from then on. You can hand it back later by choosing System routed again.";

const ROUTED_SEPARATOR = " · ";

const toneOf = (action: ConfirmAction) => (action.tone === "danger" ? "danger" : "info");

function Dot({ status }: { status: string }) {
  return <span aria-hidden className={cn("inline-block size-2 shrink-0 rounded-full", statusDotClass(status))} />;
}

function Chip({ text }: { text: string }) {
  return (
    <ContextMenu>
      <ContextMenuTrigger asChild>
        {/* A click on an address is for selecting its text, not for filtering by the rule. */}
        <Badge variant="outline" className="cursor-text select-text" onClick={(event) => event.stopPropagation()}>
          {text}
        </Badge>
      </ContextMenuTrigger>
      <ContextMenuContent>
        <ContextMenuItem onSelect={() => void copyText(text)}>
          <CopyIcon />
          {`Copy ${text}`}
        </ContextMenuItem>
      </ContextMenuContent>
    </ContextMenu>
  );
}

function BlockedBadge({ note }: { note: BlockedNote }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Badge variant={note.quiet ? "secondary" : "destructive"}>{note.label}</Badge>
      </TooltipTrigger>
      <TooltipContent>{note.reason}</TooltipContent>
    </Tooltip>
  );
}

function OffBadge() {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Badge variant="secondary">Off</Badge>
      </TooltipTrigger>
      <TooltipContent>
        This rule is turned off, so Pivane does not apply it. Edit the rule to turn it on.
      </TooltipContent>
    </Tooltip>
  );
}

function RuleLabel({ row }: { row: RuleRow }) {
  const chips = row.chips.map((chip, i) => <Chip key={`${i}:${chip}`} text={chip} />);
  const blocked = row.blocked ? <BlockedBadge note={row.blocked} /> : null;
  if (row.title) {
    return (
      <>
        <span className="font-medium">{row.title}</span>
        {chips}
      </>
    );
  }
  if (row.isCatchall) {
    return (
      <>
        <span className="text-muted-foreground select-text">{row.chips.join(" · ")}</span>
        {blocked}
      </>
    );
  }
  return (
    <>
      {chips}
      {blocked}
    </>
  );
}

// "System routed · Work VPN": the prefix gives way first, so the adapter's name stays whole.
function RoutedLabel({ label }: { label: string }) {
  const at = label.indexOf(ROUTED_SEPARATOR);
  if (at < 0) return <span className="truncate">{label}</span>;
  return (
    <span className="flex min-w-0 items-baseline gap-1">
      <span className="min-w-0 shrink-[1000] truncate text-xs text-muted-foreground">
        {label.slice(0, at + ROUTED_SEPARATOR.length - 1)}
      </span>
      <span className="max-w-full shrink-0 truncate">{label.slice(at + ROUTED_SEPARATOR.length)}</span>
    </span>
  );
}

function SplitView({ split }: { split: RuleChip[] }) {
  return (
    <span className="flex min-w-0 items-center gap-2">
      <Dot status="system" />
      {split.map((entry, i) => (
        <span key={i} className="flex min-w-0 items-baseline gap-1">
          <span className="text-[0.625rem] font-medium text-muted-foreground">{entry.family}</span>
          <span className="truncate">{entry.interface}</span>
        </span>
      ))}
    </span>
  );
}

export function RuleRowItem({
  row,
  group,
  dimmed = false,
  selected,
  onToggleFilter,
}: {
  row: RuleRow;
  group: GroupCard;
  dimmed?: boolean;
  selected: boolean;
  onToggleFilter: () => void;
}) {
  const { confirm, openRuleEditor } = useUi();
  const [madeOwn, setMadeOwn] = React.useState(false);
  const [menuOpen, setMenuOpen] = React.useState(false);

  const showEdit = row.showMenu && row.edit !== null;
  const deleteAction = row.showMenu ? row.delete : null;
  const hasEntries = showEdit || deleteAction !== null;
  const connectionName = `Connection for ${row.title || row.chips.join(", ")}`;

  const clickLabel = (event: React.MouseEvent) => {
    // A click in a chip's menu, which lives in a portal, still bubbles here through React.
    if (!event.currentTarget.contains(event.target as Node)) return;
    // Letting go after selecting an address must not flip the filter.
    if (window.getSelection()?.toString()) return;
    onToggleFilter();
  };

  const choose = async (value: string) => {
    if (value === SYSTEM_ROUTED) {
      const reset = row.reset;
      if (!reset) return;
      const yes = await confirm({ title: reset.title, body: reset.body, confirm: reset.confirm, tone: toneOf(reset) });
      // Removing the user's rule brings the automatic one back in its place.
      if (yes) deleteRule(group.id, row.id);
      return;
    }
    if (row.isAutomatic) setMadeOwn(true);
    retargetRule(group.id, row.id, value);
  };

  const edit = async () => {
    if (row.isAutomatic) {
      const yes = await confirm({
        title: "Make this your own rule?",
        body: MAKE_OWN_BODY,
        confirm: "Edit Rule",
        tone: "info",
      });
      if (!yes) return;
    }
    const values = row.edit;
    if (!values) return;
    openRuleEditor({
      groupId: group.id,
      appName: group.name,
      mode: "edit",
      seed: {
        ruleId: row.id,
        addresses: values.addresses,
        name: values.name,
        enabled: values.enabled,
        target: values.target,
      },
    });
  };

  const remove = async () => {
    if (!deleteAction) return;
    const yes = await confirm({
      title: deleteAction.title,
      body: deleteAction.body,
      confirm: deleteAction.confirm,
      tone: toneOf(deleteAction),
    });
    if (yes) deleteRule(group.id, row.id);
  };

  const deleteVariant = deleteAction?.tone === "danger" ? "destructive" : "default";
  const value = row.isAutomatic ? SYSTEM_ROUTED : (row.interfaceCurrent ?? "");
  // The chooser's whole text, for when the box cuts it.
  const chosenText =
    value === SYSTEM_ROUTED
      ? [row.systemRoutedLabel ?? "", ...row.systemRoutedSplit.map((e) => `${e.family} ${e.interface}`)].join(" ")
      : (row.interfaceOptions.find((option) => option.key === value)?.label ?? "");

  return (
    <ContextMenu onOpenChange={setMenuOpen}>
      <ContextMenuTrigger asChild>
        <div
          data-slot="rule-row"
          data-selected={selected || undefined}
          className={cn(
            "flex items-center gap-3 border-t px-3 py-2 first:border-t-0",
            dimmed && !selected && !menuOpen && "opacity-60",
            selected ? "bg-primary/5 dark:bg-primary/10" : menuOpen && "bg-muted",
          )}
        >
          <div className={cn("flex min-w-0 flex-1 flex-col gap-1", !row.enabled && "opacity-60")}>
            <div
              role="button"
              tabIndex={0}
              onClick={clickLabel}
              onKeyDown={(event) => {
                if (event.target !== event.currentTarget || (event.key !== "Enter" && event.key !== " ")) return;
                event.preventDefault();
                onToggleFilter();
              }}
              className="group/label flex min-w-0 cursor-pointer items-center gap-2 rounded-md text-sm outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50"
            >
              <span className="flex min-w-0 flex-1 flex-wrap items-center gap-1.5">
                <RuleLabel row={row} />
                {row.enabled ? null : <OffBadge />}
              </span>
              {selected ? (
                <span className="flex shrink-0 items-center gap-1 text-xs text-primary">
                  <XIcon className="size-3.5" />
                  Clear filter
                </span>
              ) : (
                <span className="flex shrink-0 items-center gap-1 text-xs text-muted-foreground opacity-0 transition-opacity group-hover/label:opacity-100 group-focus-visible/label:opacity-100">
                  <FilterIcon className="size-3.5" />
                  Filter activity
                </span>
              )}
            </div>
            {madeOwn && !row.isAutomatic ? (
              <p className="text-xs text-muted-foreground">
                This is now your own rule. To undo it, choose System routed.
              </p>
            ) : null}
          </div>
          <Select value={value} onValueChange={(next) => void choose(next)}>
            <SelectTrigger
              size="sm"
              aria-label={connectionName}
              title={chosenText || undefined}
              className={cn("w-64 min-w-0", row.isAutomatic && "border-dashed border-primary")}
            >
              <SelectValue placeholder="Choose connection">
                {row.systemRoutedSplit.length > 0 ? <SplitView split={row.systemRoutedSplit} /> : undefined}
              </SelectValue>
            </SelectTrigger>
            <SelectContent position="popper" align="end">
              {row.systemRoutedLabel !== null ? (
                <>
                  <SelectGroup>
                    <SelectLabel>Follow the system</SelectLabel>
                    <SelectItem value={SYSTEM_ROUTED}>
                      <span className="flex min-w-0 flex-col gap-0.5">
                        <span className="flex min-w-0 items-center gap-2">
                          <Dot status="system" />
                          <RoutedLabel label={row.systemRoutedLabel} />
                        </span>
                        {row.systemRoutedSplit.length > 0 ? (
                          <span className="flex gap-2 pl-4 text-xs text-muted-foreground">
                            {row.systemRoutedSplit.map((entry, i) => (
                              <span key={i}>{`${entry.family} ${entry.interface}`}</span>
                            ))}
                          </span>
                        ) : null}
                      </span>
                    </SelectItem>
                  </SelectGroup>
                  <SelectSeparator />
                </>
              ) : null}
              <SelectGroup>
                <SelectLabel>{row.systemRoutedLabel !== null ? "Or choose an interface" : "Interface"}</SelectLabel>
                {row.interfaceOptions.map((option) => (
                  <SelectItem key={option.key} value={option.key} disabled={!option.selectable}>
                    <span className="flex min-w-0 items-center gap-2">
                      <Dot status={option.status} />
                      <span className="truncate">{option.label}</span>
                    </span>
                  </SelectItem>
                ))}
              </SelectGroup>
            </SelectContent>
          </Select>
          {hasEntries ? (
            <DropdownMenu>
              <DropdownMenuTrigger asChild>
                <Button variant="ghost" size="icon-sm" aria-label="Rule actions">
                  <EllipsisIcon />
                </Button>
              </DropdownMenuTrigger>
              <DropdownMenuContent align="end">
                {showEdit ? (
                  <DropdownMenuItem onSelect={() => void edit()}>
                    <PencilIcon />
                    Edit Rule
                  </DropdownMenuItem>
                ) : null}
                {deleteAction ? (
                  <DropdownMenuItem variant={deleteVariant} onSelect={() => void remove()}>
                    <Trash2Icon />
                    {deleteAction.label}
                  </DropdownMenuItem>
                ) : null}
              </DropdownMenuContent>
            </DropdownMenu>
          ) : (
            <span aria-hidden className="size-7 shrink-0" />
          )}
        </div>
      </ContextMenuTrigger>
      <ContextMenuContent>
        <ContextMenuItem onSelect={onToggleFilter}>
          {selected ? (
            <>
              <XIcon />
              Clear activity filter
            </>
          ) : (
            <>
              <FilterIcon />
              Filter activity to this rule
            </>
          )}
        </ContextMenuItem>
        {hasEntries ? (
          <>
            <ContextMenuSeparator />
            {showEdit ? (
              <ContextMenuItem onSelect={() => void edit()}>
                <PencilIcon />
                Edit Rule
              </ContextMenuItem>
            ) : null}
            {deleteAction ? (
              <ContextMenuItem variant={deleteVariant} onSelect={() => void remove()}>
                <Trash2Icon />
                {deleteAction.label}
              </ContextMenuItem>
            ) : null}
          </>
        ) : null}
      </ContextMenuContent>
    </ContextMenu>
  );
}
