import { RadioGroup as RadioGroupPrimitive } from "radix-ui";
import * as React from "react";

import { cn } from "@/lib/utils";

/** A radio drawn as a card; the title names it and the detail describes it. */
export function RadioCard({
  value,
  disabled,
  title,
  detail,
  icon,
  className,
  detailClassName,
}: {
  value: string;
  disabled?: boolean;
  title: React.ReactNode;
  detail: React.ReactNode;
  icon?: React.ReactNode;
  className?: string;
  detailClassName?: string;
}) {
  const id = React.useId();
  return (
    <RadioGroupPrimitive.Item
      value={value}
      disabled={disabled}
      aria-labelledby={`${id}-title`}
      aria-describedby={`${id}-detail`}
      data-slot="radio-card"
      className={cn(
        "flex min-w-0 items-start gap-2.5 rounded-lg border px-3 py-2.5 text-left outline-none transition-colors",
        "hover:bg-accent/60 focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50",
        "data-[state=checked]:border-primary data-[state=checked]:bg-primary/5 dark:data-[state=checked]:bg-primary/10",
        className,
      )}
    >
      {icon}
      <span className="flex min-w-0 flex-1 flex-col gap-0.5">
        <span id={`${id}-title`} className="text-sm font-medium">
          {title}
        </span>
        <span id={`${id}-detail`} className={cn("min-w-0 text-xs text-muted-foreground", detailClassName)}>
          {detail}
        </span>
      </span>
    </RadioGroupPrimitive.Item>
  );
}

export const RadioGroup = RadioGroupPrimitive.Root;

/** One way to add in the "Add by" column: its icon, its title and, on wider windows, its description. */
export function WayItem({
  value,
  title,
  description,
  icon: Icon,
}: {
  value: string;
  title: string;
  description: string;
  icon: React.ComponentType<{ className?: string; "aria-hidden"?: boolean }>;
}) {
  const id = React.useId();
  return (
    <RadioGroupPrimitive.Item
      value={value}
      aria-labelledby={`${id}-title`}
      aria-describedby={`${id}-description`}
      data-slot="way-item"
      className={cn(
        "group flex items-center gap-2.5 rounded-md px-2 py-1.5 text-left outline-none transition-colors sm:w-full md:py-2",
        "hover:bg-accent focus-visible:ring-[3px] focus-visible:ring-ring/50",
        "data-[state=checked]:bg-primary/10 dark:data-[state=checked]:bg-primary/15",
      )}
    >
      <span className="flex size-7 shrink-0 items-center justify-center rounded-md border bg-background text-muted-foreground group-data-[state=checked]:border-primary/40 group-data-[state=checked]:text-primary">
        <Icon aria-hidden className="size-4" />
      </span>
      <span className="flex min-w-0 flex-col">
        <span id={`${id}-title`} className="text-sm font-medium">
          {title}
        </span>
        <span id={`${id}-description`} className="hidden truncate text-xs text-muted-foreground md:block">
          {description}
        </span>
      </span>
    </RadioGroupPrimitive.Item>
  );
}
