// Placeholder until this view is built.
import type { RuleEditorArgs } from "@/shell/dialog-args";

export function RuleEditorDialog(_: {
  open: boolean;
  args: RuleEditorArgs | null;
  onOpenChange: (open: boolean) => void;
}) {
  return null;
}
