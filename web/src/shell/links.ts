import * as React from "react";

import { errorText } from "@/bridge/bridge";
import { openHelpLink } from "@/bridge/messages";
import type { HelpLink } from "@/bridge/types";
import { useUi } from "@/shell/ui-provider";

/** Copies a text to the clipboard: true when it worked. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/** Opens a help link through the app; when the app cannot, offers the address to copy. */
export function useOpenLink() {
  const { confirm } = useUi();
  return React.useCallback(
    async function openLink(link: HelpLink): Promise<void> {
      let result;
      try {
        result = await openHelpLink(link);
      } catch (error) {
        // The app never answered or refused the request: say so, and let the user try again.
        const again = await confirm({
          title: "Couldn't open the link",
          body: errorText(error),
          confirm: "Try again",
          cancel: "Close",
        });
        if (again) await openLink(link);
        return;
      }
      if (result.opened) return;
      const copy = await confirm({
        title: "Couldn't open the link",
        body: `${result.message ?? ""}\n\n${result.address}`,
        confirm: "Copy address",
        cancel: "Close",
      });
      if (copy) await copyText(result.address);
    },
    [confirm],
  );
}
