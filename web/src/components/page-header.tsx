import type * as React from "react";

import { cn } from "@/lib/utils";

export function PageHeader({
  title,
  description,
  className,
  ...props
}: Omit<React.ComponentProps<"header">, "title"> & { title: React.ReactNode; description?: React.ReactNode }) {
  return (
    <header data-slot="page-header" className={cn("flex flex-col gap-1", className)} {...props}>
      <h1 className="text-2xl font-semibold tracking-tight">{title}</h1>
      {description ? <p className="text-sm text-muted-foreground">{description}</p> : null}
    </header>
  );
}
