import { EllipsisIcon, FileQuestionMarkIcon, FilterIcon, PencilIcon, PlusIcon, Trash2Icon, XIcon } from "lucide-react";
import * as React from "react";

import type { ActivityRow, GroupCard } from "@/bridge/types";
import { useChannel } from "@/bridge/use-channel";
import { PathText } from "@/components/path-text";
import { Alert, AlertDescription, AlertTitle } from "@/components/ui/alert";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { Separator } from "@/components/ui/separator";
import { cn } from "@/lib/utils";
import { ActivityTable } from "@/views/activity/activity-table";
import { useGroupActions } from "@/views/app-page/group-actions";
import { GroupIcon } from "@/views/app-page/group-icon";
import { activityRowsFor, ruleLabels, visibleSections } from "@/views/app-page/page-model";
import { RuleSectionBlock, SystemSectionBlock } from "@/views/app-page/rule-section-block";

const NO_ROWS: ActivityRow[] = [];

function Header({ group }: { group: GroupCard }) {
  const actions = useGroupActions();
  const { coverage } = group;
  return (
    <Card className="flex-row items-start gap-4">
      <span className="flex size-10 shrink-0 items-center justify-center rounded-md bg-muted text-muted-foreground">
        <GroupIcon icon={group.icon} className="size-5" />
      </span>
      <div className="flex min-w-0 flex-1 flex-col gap-1.5">
        <h1 className="truncate text-xl font-semibold tracking-tight">{group.name}</h1>
        {coverage ? (
          <div className="flex min-w-0 flex-col gap-1">
            <div className="flex min-w-0 items-center gap-2">
              <Badge variant="secondary">{coverage.kind}</Badge>
              <PathText text={group.path} className="font-mono text-xs" />
            </div>
            <p className="text-xs text-muted-foreground">{coverage.line}</p>
          </div>
        ) : (
          <p className="truncate text-sm text-muted-foreground">{group.path}</p>
        )}
      </div>
      <div className="flex shrink-0 items-center gap-1">
        <Button size="sm" onClick={() => actions.addRule(group)}>
          <PlusIcon />
          Add rule
        </Button>
        {group.deletable ? (
          <DropdownMenu>
            <DropdownMenuTrigger asChild>
              <Button variant="ghost" size="icon-sm" aria-label="App actions">
                <EllipsisIcon />
              </Button>
            </DropdownMenuTrigger>
            <DropdownMenuContent align="end">
              <DropdownMenuItem onSelect={() => actions.rename(group)}>
                <PencilIcon />
                Rename
              </DropdownMenuItem>
              <DropdownMenuItem variant="destructive" onSelect={() => void actions.remove(group)}>
                <Trash2Icon />
                Delete App
              </DropdownMenuItem>
            </DropdownMenuContent>
          </DropdownMenu>
        ) : null}
      </div>
    </Card>
  );
}

export function AppPage({ group, hideSystemRules }: { group: GroupCard; hideSystemRules: boolean }) {
  const activity = useChannel("activity");
  const [chosenRule, setChosenRule] = React.useState<number | null>(null);

  const labels = React.useMemo(() => ruleLabels(group), [group]);
  // A rule that went away takes its filter with it.
  const selected = chosenRule !== null && labels.has(chosenRule) ? chosenRule : null;
  const toggleFilter = (ruleId: number) => setChosenRule(selected === ruleId ? null : ruleId);

  const { regular, system } = React.useMemo(
    () => visibleSections(group.sections, hideSystemRules),
    [group.sections, hideSystemRules],
  );
  const collapsedSource = activity?.collapsed ?? NO_ROWS;
  const rawSource = activity?.raw ?? NO_ROWS;
  const collapsed = React.useMemo(
    () => activityRowsFor(collapsedSource, labels, selected),
    [collapsedSource, labels, selected],
  );
  const raw = React.useMemo(() => activityRowsFor(rawSource, labels, selected), [rawSource, labels, selected]);
  const scope = React.useMemo(() => ({ id: group.id, name: group.name }), [group.id, group.name]);

  const sectionProps = { group, selectedRuleId: selected, onToggleFilter: toggleFilter };

  return (
    <div className="flex min-w-0 flex-col gap-6">
      <div className="flex flex-col gap-3">
        <Header group={group} />
        {group.leftOut ? (
          <Alert>
            <FileQuestionMarkIcon />
            <AlertTitle>{group.leftOut.title}</AlertTitle>
            <AlertDescription>{group.leftOut.detail}</AlertDescription>
          </Alert>
        ) : null}
      </div>

      <section className="flex flex-col gap-4">
        <h2 className="text-base font-semibold">Rules</h2>
        {regular.map((section) => (
          <RuleSectionBlock key={section.key} section={section} {...sectionProps} />
        ))}
        {system.map((section) => (
          <SystemSectionBlock key={section.key} section={section} {...sectionProps} />
        ))}
      </section>

      <Separator />

      <section className="flex min-w-0 flex-col gap-3">
        <div className="flex flex-wrap items-center gap-2">
          <h2 className="text-base font-semibold">Activity</h2>
          <span className="truncate text-base font-semibold text-primary">{group.name}</span>
          {selected !== null ? (
            <Badge variant="secondary" className="gap-1 pr-0.5">
              <FilterIcon />
              {labels.get(selected)}
              <button
                type="button"
                aria-label="Clear rule filter"
                onClick={() => setChosenRule(null)}
                className="flex size-4 items-center justify-center rounded-sm outline-none hover:bg-foreground/10 focus-visible:ring-2 focus-visible:ring-ring/50"
              >
                <XIcon className="size-3" />
              </button>
            </Badge>
          ) : null}
        </div>
        <Card className={cn("min-w-0", selected !== null && "ring-2 ring-primary")}>
          <ActivityTable
            collapsed={collapsed}
            raw={raw}
            scopeGroup={scope}
            empty={
              selected !== null ? "No traffic recorded for this rule yet." : "No traffic recorded for this app yet."
            }
          />
        </Card>
      </section>
    </div>
  );
}
