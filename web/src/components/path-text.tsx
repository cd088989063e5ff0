import * as React from "react";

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

const ellipsisWidths = new Map<string, number>();

function ellipsisWidth(element: HTMLElement): number {
  const font = getComputedStyle(element).font;
  let width = ellipsisWidths.get(font);
  if (width === undefined) {
    const context = document.createElement("canvas").getContext("2d");
    if (!context) return 0;
    context.font = font;
    width = context.measureText("…").width;
    ellipsisWidths.set(font, width);
  }
  return width;
}

// A cut head draws its ellipsis right after the last character that fits, and the rest of its
// box would show as a gap before the tail: the box is narrowed to end at the ellipsis.
function narrowToEllipsis(head: HTMLElement) {
  head.style.maxWidth = "";
  const text = head.firstChild;
  if (!(text instanceof Text) || head.scrollWidth <= head.clientWidth) return;
  const width = head.getBoundingClientRect().width;
  const ellipsis = ellipsisWidth(head);
  // Measured as drawn without the ellipsis, which hides the characters it replaces.
  head.style.textOverflow = "clip";
  const range = document.createRange();
  range.setStart(text, 0);
  const drawn = (count: number) => {
    range.setEnd(text, count);
    return range.getBoundingClientRect().width;
  };
  let low = 0;
  let high = text.length;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    if (drawn(middle) + ellipsis <= width) low = middle;
    else high = middle - 1;
  }
  const fitted = drawn(low);
  head.style.textOverflow = "";
  head.style.maxWidth = `${Math.ceil(fitted + ellipsis)}px`;
}

export function PathText({ text, className }: { text: string; className?: string }) {
  const { head, tail } = splitPath(text);
  const headRef = React.useRef<HTMLSpanElement>(null);

  React.useLayoutEffect(() => {
    const element = headRef.current;
    const outer = element?.parentElement;
    if (!element || !outer || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => narrowToEllipsis(element));
    observer.observe(outer);
    return () => observer.disconnect();
  }, [head]);

  return (
    <span data-slot="path-text" title={text} className={cn("flex min-w-0 whitespace-nowrap", className)}>
      {/* However little room there is, a cut head still shows its ellipsis: the browser keeps
          the first character whole, so the box holds it and the ellipsis. */}
      <span ref={headRef} className={cn("truncate", head && "min-w-[calc(2ch+1px)]")}>
        {head}
      </span>
      <span className="shrink-0">{tail}</span>
    </span>
  );
}
