import { FileTextIcon } from "lucide-react";
import * as React from "react";

import type { HelpInfo } from "@/bridge/types";
import { Card, CardDescription, CardHeader, CardTitle } from "@/components/ui/card";
import { Separator } from "@/components/ui/separator";
import { TermsViewer } from "@/views/help/terms-viewer";

export function AboutCard({ help }: { help: HelpInfo | null }) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>About</CardTitle>
        <CardDescription>
          The versions installed on this computer. Include them when you report a problem.
        </CardDescription>
      </CardHeader>
      <dl className="grid grid-cols-[auto_1fr] gap-x-8 gap-y-1.5 text-sm">
        {(help?.versions ?? []).map((entry, i) => (
          <React.Fragment key={i}>
            <dt className="text-muted-foreground">{entry.component}</dt>
            <dd className="tabular-nums">{entry.version}</dd>
          </React.Fragment>
        ))}
      </dl>
      <p className="text-xs text-muted-foreground">
        It's normal for the service and driver versions to differ from the app's. Each part gets a new version only when
        it changes, so an update often replaces just the app.
      </p>
      <Separator />
      <div className="flex items-center gap-3">
        <FileTextIcon className="size-4 shrink-0 text-muted-foreground" />
        <span className="flex-1 text-sm font-medium">End User License Agreement</span>
        <TermsViewer />
      </div>
    </Card>
  );
}
