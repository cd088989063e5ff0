import * as React from "react";

/**
 * A number that changes each time a dialog opens, or is opened again with other arguments
 * while open. Keying the dialog's form with it starts every opening from scratch, even when
 * the dialog reopens during its closing animation and its content never unmounted.
 */
export function useOpening(open: boolean, args: unknown): number {
  const [seen, setSeen] = React.useState({ open, args, count: open ? 1 : 0 });
  if (seen.open !== open || (open && seen.args !== args)) {
    const count = open ? seen.count + 1 : seen.count;
    setSeen({ open, args, count });
    return count;
  }
  return seen.count;
}
