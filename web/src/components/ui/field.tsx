import type * as React from "react";

import { Label } from "@/components/ui/label";
import { cn } from "@/lib/utils";

export function FieldLabel({ className, ...props }: React.ComponentProps<typeof Label>) {
  return (
    <Label
      data-slot="field-label"
      className={cn("group/field-label peer/field-label leading-snug", className)}
      {...props}
    />
  );
}

export function FieldDescription({ className, ...props }: React.ComponentProps<"p">) {
  return (
    <p
      data-slot="field-description"
      className={cn("text-xs leading-normal font-normal text-muted-foreground", className)}
      {...props}
    />
  );
}

// The children, or else the distinct messages of `errors`: one as text, several as a list.
export function FieldError({
  className,
  children,
  errors,
  ...props
}: React.ComponentProps<"div"> & { errors?: Array<{ message?: string } | undefined> }) {
  let content = children;
  if (!content && errors?.length) {
    const messages = [...new Set(errors.map((e) => e?.message).filter((m): m is string => !!m))];
    if (messages.length === 1) content = messages[0];
    else if (messages.length > 1)
      content = (
        <ul className="ml-4 flex list-disc flex-col gap-1">
          {messages.map((m) => (
            <li key={m}>{m}</li>
          ))}
        </ul>
      );
  }
  if (!content) return null;
  return (
    <div
      role="alert"
      data-slot="field-error"
      className={cn("text-xs font-normal text-destructive", className)}
      {...props}
    >
      {content}
    </div>
  );
}
