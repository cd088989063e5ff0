import * as React from "react";

import { sendReady } from "@/bridge/bridge";
import { useChannel } from "@/bridge/use-channel";
import { Card, CardDescription, CardHeader, CardTitle } from "@/components/ui/card";
import { MainShell } from "@/shell/main-shell";
import { UiProvider } from "@/shell/ui-provider";
import { FeedbackProvider } from "@/views/feedback/feedback-provider";
import { OnboardingScreen } from "@/views/onboarding/onboarding-screen";
import { TermsScreen } from "@/views/onboarding/terms-screen";

export function StatusCard({ title, note }: { title: string; note?: string | null }) {
  return (
    <div className="flex min-h-svh items-center justify-center p-6">
      <Card className="w-full max-w-md">
        <CardHeader>
          <CardTitle>{title}</CardTitle>
          {note ? <CardDescription>{note}</CardDescription> : null}
        </CardHeader>
      </Card>
    </div>
  );
}

function Screen() {
  const view = useChannel("mode");
  if (!view) return <StatusCard title="Pivane" note="Getting things ready..." />;
  switch (view.mode) {
    case "error":
      return <StatusCard title="Pivane could not start" note={view.message} />;
    case "terms":
      return <TermsScreen />;
    case "welcome":
      return <OnboardingScreen key="welcome" phase="welcome" />;
    case "onboarding":
      return <OnboardingScreen key="setup" phase="setup" />;
    default:
      return <MainShell />;
  }
}

/** The screen the app's mode asks for; the providers sit above it, so an open dialog outlives a mode change. */
export function RootScreen() {
  React.useEffect(() => sendReady(), []);
  return (
    <UiProvider>
      <FeedbackProvider>
        <Screen />
      </FeedbackProvider>
    </UiProvider>
  );
}
