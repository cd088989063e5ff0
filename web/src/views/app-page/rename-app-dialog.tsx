// Placeholder until this view is built.
export function RenameAppDialog(_: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  groupId: number;
  currentName: string;
}) {
  return null;
}
