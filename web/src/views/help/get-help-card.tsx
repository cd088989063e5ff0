import { BookOpenIcon, CheckIcon, CopyIcon, ExternalLinkIcon, MessageSquareIcon } from "lucide-react";
import * as React from "react";

import type { HelpInfo } from "@/bridge/types";
import { Button } from "@/components/ui/button";
import { Card, CardDescription, CardHeader, CardTitle } from "@/components/ui/card";
import { Separator } from "@/components/ui/separator";
import { copyText, useOpenLink } from "@/shell/links";

export function GetHelpCard({ help }: { help: HelpInfo | null }) {
  const openLink = useOpenLink();
  const [copied, setCopied] = React.useState(false);

  const copy = async () => {
    if (!help) return;
    if (await copyText(help.supportEmail)) setCopied(true);
  };

  return (
    <Card>
      <CardHeader>
        <CardTitle>Get help</CardTitle>
        <CardDescription>
          Guides and troubleshooting live in the documentation. If something doesn't work the way you expect, or you
          have an idea, email me.
        </CardDescription>
      </CardHeader>
      <Separator />
      <div className="flex items-center gap-3">
        <BookOpenIcon className="size-4 shrink-0 text-muted-foreground" />
        <div className="flex min-w-0 flex-1 flex-col gap-0.5">
          <span className="text-sm font-medium">Documentation</span>
          <span className="truncate text-xs text-muted-foreground">{help?.docsLabel}</span>
        </div>
        <Button variant="outline" size="sm" onClick={() => void openLink("docs")}>
          <ExternalLinkIcon />
          Open docs
        </Button>
      </div>
      <Separator />
      <div className="flex items-center gap-3">
        <MessageSquareIcon className="size-4 shrink-0 text-muted-foreground" />
        <div className="flex min-w-0 flex-1 flex-col gap-0.5">
          <span className="text-sm font-medium">Support and feedback</span>
          <span className="truncate text-xs text-muted-foreground">{help?.supportEmail}</span>
        </div>
        <Button variant="outline" size="sm" disabled={!help} onClick={() => void copy()}>
          {copied ? <CheckIcon /> : <CopyIcon />}
          {copied ? "Copied" : "Copy"}
        </Button>
      </div>
    </Card>
  );
}
