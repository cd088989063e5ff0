import * as React from "react";

import { renameGroup } from "@/bridge/messages";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { useOpening } from "@/views/rule-editor/use-opening";

export function RenameAppDialog({
  open,
  onOpenChange,
  groupId,
  currentName,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  groupId: number;
  currentName: string;
}) {
  const opening = useOpening(open, `${groupId}\n${currentName}`);
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="sm:max-w-md">
        <RenameForm key={opening} groupId={groupId} currentName={currentName} close={() => onOpenChange(false)} />
      </DialogContent>
    </Dialog>
  );
}

function RenameForm({ groupId, currentName, close }: { groupId: number; currentName: string; close: () => void }) {
  const [name, setName] = React.useState(currentName);
  const id = React.useId();
  const trimmed = name.trim();

  const save = () => {
    if (!trimmed) return;
    renameGroup(groupId, trimmed);
    close();
  };

  return (
    <>
      <DialogHeader>
        <DialogTitle>Rename App</DialogTitle>
        <DialogDescription>
          Change the display name for this rule group. This does not change the app or service it targets.
        </DialogDescription>
      </DialogHeader>
      <div className="grid gap-2">
        <Label htmlFor={id}>Name</Label>
        <Input
          id={id}
          autoFocus
          value={name}
          placeholder="e.g. My App"
          onChange={(event) => setName(event.target.value)}
          onKeyDown={(event) => {
            if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
            event.preventDefault();
            save();
          }}
        />
      </div>
      <DialogFooter>
        <Button variant="outline" onClick={close}>
          Cancel
        </Button>
        <Button disabled={!trimmed} onClick={save}>
          Save
        </Button>
      </DialogFooter>
    </>
  );
}
