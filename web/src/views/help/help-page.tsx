import * as React from "react";

import { getHelp } from "@/bridge/messages";
import type { HelpInfo } from "@/bridge/types";
import { PageHeader } from "@/components/page-header";
import { AboutCard } from "@/views/help/about-card";
import { GetHelpCard } from "@/views/help/get-help-card";

export function HelpPage() {
  // Missing until the app answers, and for good when it cannot.
  const [help, setHelp] = React.useState<HelpInfo | null>(null);

  React.useEffect(() => {
    let current = true;
    getHelp().then(
      (info) => {
        if (current) setHelp(info);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, []);

  return (
    <div className="flex w-full max-w-3xl flex-col gap-6">
      <PageHeader title="Help & about" description="Guides, feedback, and the version of Pivane you're running." />
      <GetHelpCard help={help} />
      <AboutCard help={help} />
    </div>
  );
}
