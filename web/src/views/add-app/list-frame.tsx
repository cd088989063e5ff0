import { SearchIcon } from "lucide-react";
import type * as React from "react";

import { FieldError } from "@/components/ui/field";
import { Input } from "@/components/ui/input";
import { cn } from "@/lib/utils";

/** A search field over a scrolling list, the list framed in red and the error under it when there is one. */
export function ListFrame({
  search,
  onSearch,
  placeholder,
  error,
  children,
  className,
}: {
  search: string;
  onSearch: (text: string) => void;
  placeholder: string;
  error: string | null;
  children: React.ReactNode;
  className?: string;
}) {
  return (
    <div data-slot="list-frame" className={cn("flex flex-col gap-2", className)}>
      <div className="relative">
        <SearchIcon
          aria-hidden
          className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground"
        />
        <Input
          type="search"
          value={search}
          onChange={(e) => onSearch(e.target.value)}
          placeholder={placeholder}
          aria-label={placeholder}
          className="pl-8"
        />
      </div>
      <div
        data-slot="list-frame-list"
        className={cn("min-h-32 grow basis-0 overflow-y-auto rounded-md border p-1", error && "border-destructive")}
      >
        {children}
      </div>
      {error && <FieldError>{error}</FieldError>}
    </div>
  );
}

export function EmptyText({ children }: { children: React.ReactNode }) {
  return <p className="px-3 py-8 text-center text-sm text-muted-foreground">{children}</p>;
}
