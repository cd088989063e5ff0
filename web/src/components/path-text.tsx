import { cn } from "@/lib/utils";

const TAIL_LENGTH = 24;

// The part that may be cut (the head) and the part always shown whole (the tail): from the
// last separator when that is not the first character and leaves at most 24 characters,
// else the last 24 characters.
export function splitPath(text: string): { head: string; tail: string } {
  const separator = Math.max(text.lastIndexOf("\\"), text.lastIndexOf("/"));
  if (separator > 0 && text.length - separator <= TAIL_LENGTH) {
    return { head: text.slice(0, separator), tail: text.slice(separator) };
  }
  const cut = Math.max(0, text.length - TAIL_LENGTH);
  return { head: text.slice(0, cut), tail: text.slice(cut) };
}

export function PathText({ text, className }: { text: string; className?: string }) {
  const { head, tail } = splitPath(text);
  return (
    <span data-slot="path-text" title={text} className={cn("flex min-w-0 whitespace-nowrap", className)}>
      <span className="truncate">{head}</span>
      <span className="shrink-0">{tail}</span>
    </span>
  );
}
