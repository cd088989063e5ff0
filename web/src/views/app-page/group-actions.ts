import * as React from "react";

import { deleteGroup } from "@/bridge/messages";
import type { GroupCard } from "@/bridge/types";
import { useUi } from "@/shell/ui-provider";

export function useGroupActions() {
  const { confirm, openRuleEditor, openRenameGroup } = useUi();
  return React.useMemo(
    () => ({
      addRule: (group: GroupCard) => openRuleEditor({ groupId: group.id, appName: group.name, mode: "add" }),
      rename: (group: GroupCard) => openRenameGroup({ groupId: group.id, currentName: group.name }),
      remove: async (group: GroupCard) => {
        const yes = await confirm({
          title: "Delete App",
          body: `Delete “${group.name}” and all of its rules? This cannot be undone.`,
          confirm: "Delete",
          tone: "danger",
        });
        if (yes) deleteGroup(group.id);
      },
    }),
    [confirm, openRuleEditor, openRenameGroup],
  );
}
