// Placeholder until this view is built.
import type { AddAppSeed } from "@/shell/dialog-args";

export function AddAppDialog(_: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  seed: AddAppSeed | null;
  /** The new group's id and name. */
  onCreated: (groupId: number, name: string) => void;
}) {
  return null;
}
