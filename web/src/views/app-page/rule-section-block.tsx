import { ChevronRightIcon } from "lucide-react";

import { toggleSection } from "@/bridge/messages";
import type { GroupCard, GroupSection } from "@/bridge/types";
import { Card } from "@/components/ui/card";
import { cn } from "@/lib/utils";
import { rulesText } from "@/shell/summaries";
import { sectionMarkerClass } from "@/views/app-page/page-model";
import { RuleRowItem } from "@/views/app-page/rule-row-item";

interface SectionProps {
  section: GroupSection;
  group: GroupCard;
  selectedRuleId: number | null;
  onToggleFilter: (ruleId: number) => void;
}

function Rows({ section, group, selectedRuleId, onToggleFilter, dimmed }: SectionProps & { dimmed?: boolean }) {
  return (
    <Card className="gap-0 overflow-hidden p-0">
      {section.rows.map((row) => (
        <RuleRowItem
          key={row.id}
          row={row}
          group={group}
          dimmed={dimmed}
          selected={row.id === selectedRuleId}
          onToggleFilter={() => onToggleFilter(row.id)}
        />
      ))}
    </Card>
  );
}

export function RuleSectionBlock(props: SectionProps) {
  const { section } = props;
  return (
    <section data-slot="rule-section" className="flex flex-col gap-2">
      <h3 className="flex items-center gap-2 text-sm font-medium">
        <span aria-hidden className={cn("size-2.5 shrink-0 rounded-[2px]", sectionMarkerClass(section.kind))} />
        {section.title}
      </h3>
      <Rows {...props} />
    </section>
  );
}

export function SystemSectionBlock(props: SectionProps) {
  const { section, group } = props;
  return (
    <section data-slot="system-section" className="flex flex-col gap-2">
      {/* The section opens when the app's next push says so; the page keeps no state of its own. */}
      <button
        type="button"
        aria-expanded={section.open}
        onClick={() => toggleSection(group.id, section.key)}
        className="flex w-full items-center gap-2 rounded-md border border-dashed px-3 py-2 text-left text-sm text-muted-foreground transition-colors outline-none hover:bg-muted/50 hover:text-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50"
      >
        <ChevronRightIcon className={cn("size-4 shrink-0 transition-transform", section.open && "rotate-90")} />
        <span className="min-w-0 flex-1 truncate">{`${section.title} - ${section.summary}`}</span>
        <span className="shrink-0 text-xs">{rulesText(section.rows.length)}</span>
      </button>
      {section.open ? <Rows {...props} dimmed /> : null}
    </section>
  );
}
