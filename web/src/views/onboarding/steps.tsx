import {
  AppWindowIcon,
  ArrowDownLeftIcon,
  ChevronDownIcon,
  CircleAlertIcon,
  GlobeIcon,
  MailIcon,
  ServerIcon,
  ShieldOffIcon,
} from "lucide-react";
import type * as React from "react";

import { Alert, AlertDescription, AlertTitle } from "@/components/ui/alert";
import { Checkbox } from "@/components/ui/checkbox";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "@/components/ui/collapsible";
import { cn } from "@/lib/utils";
import { START_WITH_WINDOWS_TEXT } from "@/shell/summaries";

function StepIntro({ kicker, heading, children }: { kicker: string; heading: string; children: React.ReactNode }) {
  return (
    <div className="flex flex-col gap-2">
      <p className="text-xs font-semibold tracking-wider text-primary uppercase">{kicker}</p>
      <h1 className="text-2xl font-semibold tracking-tight text-balance">{heading}</h1>
      <p className="text-sm leading-relaxed text-muted-foreground">{children}</p>
    </div>
  );
}

function MutedBox({ className, ...props }: React.ComponentProps<"div">) {
  return <div className={cn("rounded-lg bg-muted/70 p-4 text-sm", className)} {...props} />;
}

const FIRST_RULE: React.ReactNode[] = [
  <>
    Click <strong className="font-semibold">Add App</strong> and choose an app.
  </>,
  "Pick the connection it should use.",
  "Open its activity to check where its traffic went.",
];

export function WelcomeStep({ supportEmail }: { supportEmail: string | null }) {
  return (
    <div className="flex flex-col gap-6">
      <StepIntro kicker="Welcome" heading="Send each app out the connection you choose">
        Your VPN, your Ethernet and your work tunnel can all be on at once. Windows still manages your network. Pivane
        only chooses which connection each app's traffic leaves by.
      </StepIntro>
      <MutedBox>
        <h2 className="font-medium">Your first rule</h2>
        <ol className="mt-3 flex flex-col gap-2.5">
          {FIRST_RULE.map((line, i) => (
            <li key={i} className="flex items-start gap-3">
              <span className="flex size-5 shrink-0 items-center justify-center rounded-full border bg-background text-xs font-medium tabular-nums">
                {i + 1}
              </span>
              <span className="pt-px">{line}</span>
            </li>
          ))}
        </ol>
      </MutedBox>
      <MutedBox className="flex items-start gap-3">
        <span className="flex size-7 shrink-0 items-center justify-center rounded-full bg-primary text-primary-foreground">
          <MailIcon className="size-3.5" />
        </span>
        {supportEmail ? (
          <p className="pt-1 leading-relaxed">
            If something doesn't work or a feature you need is missing, email me at{" "}
            <strong className="font-semibold break-words">{supportEmail}</strong>.
          </p>
        ) : (
          <p className="pt-1 leading-relaxed">
            If something doesn't work or a feature you need is missing, email me. You'll find the address under Help
            &amp; about.
          </p>
        )}
      </MutedBox>
    </div>
  );
}

const TRAFFIC_CARDS = [
  {
    icon: ShieldOffIcon,
    tint: "bg-sky-100 text-sky-700 dark:bg-sky-500/15 dark:text-sky-300",
    title: "Apps that pick their own route",
    summary: "If an app has already chosen an interface for a connection itself, Pivane leaves that connection alone.",
    detail:
      "Some apps and Windows components select an interface themselves, such as the official WireGuard client, the Windows DNS resolver, and torrent clients with an interface set in their own settings. Pivane respects that choice and will not redirect them, so a rule you make for such an app may have no effect on those connections.",
  },
  {
    icon: GlobeIcon,
    tint: "bg-amber-100 text-amber-700 dark:bg-amber-500/15 dark:text-amber-300",
    title: "Name lookups (DNS) don't follow your rules",
    summary:
      "Before an app connects to a site, Windows looks up the address by asking every connection at once, so a rule for an app doesn't cover its lookups.",
    detail:
      "On a default Windows install, apps don't resolve names themselves. They hand the job to the system DNS resolver (the Dnscache service, inside svchost.exe), which asks every active interface that has a DNS server, in parallel. Pivane respects that service's own choice of interface, so it leaves those queries alone. The app's actual connections still follow your rule. If you need lookups to travel with your traffic, set the DNS server on the interface you route through, or use an app that resolves names itself, such as a browser with DNS-over-HTTPS.",
  },
  {
    icon: ArrowDownLeftIcon,
    tint: "bg-emerald-100 text-emerald-700 dark:bg-emerald-500/15 dark:text-emerald-300",
    title: "Connections other devices start",
    summary:
      "When another device connects to an app on this PC, Pivane answers on the connection it arrived on, whatever the app's rule says.",
    detail:
      "A rule steers the connections an app opens itself. If a remote desktop, game server or torrent client on this PC accepts a connection from another device, its replies go back the way the connection came in, so that device can still reach it. These show as Incoming in the activity view.",
  },
];

export function TrafficStep() {
  return (
    <div className="flex flex-col gap-6">
      <StepIntro kicker="Traffic" heading="What Pivane does, and what it leaves alone">
        A few things worth knowing before you build your first rule.
      </StepIntro>
      <div className="flex flex-col gap-2.5">
        {TRAFFIC_CARDS.map(({ icon: Icon, tint, title, summary, detail }) => (
          <Collapsible key={title} className="rounded-lg border bg-card text-card-foreground shadow-xs">
            <CollapsibleTrigger className="group flex w-full items-start gap-3 rounded-lg p-3.5 text-left outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50">
              <span className={cn("flex size-8 shrink-0 items-center justify-center rounded-md", tint)}>
                <Icon className="size-4" />
              </span>
              <span className="flex min-w-0 flex-1 flex-col gap-0.5">
                <span className="text-sm font-medium">{title}</span>
                <span className="text-xs leading-relaxed text-muted-foreground">{summary}</span>
              </span>
              <ChevronDownIcon className="mt-0.5 size-4 shrink-0 text-muted-foreground transition-transform group-data-[state=open]:rotate-180" />
            </CollapsibleTrigger>
            <CollapsibleContent>
              <p className="pr-[2.625rem] pb-3.5 pl-[3.625rem] text-xs leading-relaxed text-muted-foreground">
                {detail}
              </p>
            </CollapsibleContent>
          </Collapsible>
        ))}
      </div>
    </div>
  );
}

const START_BOX_ID = "start-with-windows";

export function StartStep({
  startWithWindows,
  onStartWithWindowsChange,
  disabled,
  failure,
}: {
  startWithWindows: boolean;
  onStartWithWindowsChange: (on: boolean) => void;
  disabled: boolean;
  failure: string | null;
}) {
  return (
    <div className="flex flex-col gap-6">
      <StepIntro kicker="Start" heading="Start split tunnelling">
        Pivane starts out matching how your computer already routes traffic, so switching it on changes nothing straight
        away. From there, you give individual apps a connection of their own.
      </StepIntro>
      <MutedBox>
        <h2 className="font-medium">What happens when you start</h2>
        <ul className="mt-3 flex flex-col gap-2.5 text-muted-foreground">
          <li className="flex items-start gap-3">
            <ServerIcon className="mt-0.5 size-4 shrink-0 text-foreground" />
            <span>
              Pivane loads its network driver but steers no traffic. It follows your existing routing until you add
              rules of your own.
            </span>
          </li>
          <li className="flex items-start gap-3">
            <AppWindowIcon className="mt-0.5 size-4 shrink-0 text-foreground" />
            <span>
              Closing the window leaves Pivane running in the system tray, so your rules keep applying until you exit it
              fully.
            </span>
          </li>
        </ul>
      </MutedBox>
      {/* The whole box is the check box's label, so a click anywhere in it toggles. */}
      <label
        htmlFor={START_BOX_ID}
        className={cn(
          "flex cursor-pointer items-start gap-3 rounded-lg border bg-card p-4 text-sm shadow-xs transition-colors hover:bg-accent/50 has-[[data-state=checked]]:border-primary/40",
          disabled && "pointer-events-none opacity-60",
        )}
      >
        <Checkbox
          id={START_BOX_ID}
          className="mt-0.5"
          checked={startWithWindows}
          disabled={disabled}
          aria-labelledby={`${START_BOX_ID}-label`}
          aria-describedby={`${START_BOX_ID}-description`}
          onCheckedChange={(state) => onStartWithWindowsChange(state === true)}
        />
        <span className="flex flex-col gap-1">
          <span id={`${START_BOX_ID}-label`} className="font-medium">
            Start Pivane when Windows starts
          </span>
          <span id={`${START_BOX_ID}-description`} className="text-xs leading-relaxed text-muted-foreground">
            {`${START_WITH_WINDOWS_TEXT} You can change this in Settings.`}
          </span>
        </span>
      </label>
      {failure !== null ? (
        <Alert variant="destructive" className="border-destructive/30 bg-destructive/5">
          <CircleAlertIcon />
          <AlertTitle>Pivane couldn't start</AlertTitle>
          <AlertDescription>
            <p>{failure}</p>
          </AlertDescription>
        </Alert>
      ) : null}
    </div>
  );
}
