import { ArrowRightIcon, CheckIcon } from "lucide-react";
import * as React from "react";

import { enablePivane, finishWelcome, getHelp } from "@/bridge/messages";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";
import { useUi } from "@/shell/ui-provider";
import { ProductMark } from "@/views/onboarding/product-mark";
import { StartStep, TrafficStep, WelcomeStep } from "@/views/onboarding/steps";

const STEPS = [
  { title: "Welcome", detail: "What Pivane is" },
  { title: "Traffic", detail: "How it behaves" },
  { title: "Start", detail: "Switch Pivane on" },
];
const LAST = STEPS.length - 1;

function failureText(error: unknown): string {
  const message = error instanceof Error ? error.message : "";
  return message || "Pivane could not start";
}

function StepList({ current }: { current: number }) {
  return (
    <ol className="flex flex-col">
      {STEPS.map((step, i) => {
        const passed = i < current;
        const active = i === current;
        return (
          <li key={step.title} className="flex gap-3" aria-current={active ? "step" : undefined}>
            <div className="flex flex-col items-center">
              <span
                className={cn(
                  "flex size-7 shrink-0 items-center justify-center rounded-full border text-xs font-medium tabular-nums",
                  passed && "border-primary bg-primary/10 text-primary",
                  active && "border-primary bg-primary text-primary-foreground ring-4 ring-primary/20",
                  !passed && !active && "bg-background text-muted-foreground",
                )}
              >
                {passed ? <CheckIcon className="size-3.5" /> : i + 1}
              </span>
              {i < LAST ? (
                <span className={cn("my-1 min-h-7 w-px flex-1", passed ? "bg-primary" : "bg-border")} />
              ) : null}
            </div>
            <div className={cn("flex flex-col gap-0.5 pt-1", i < LAST && "pb-5")}>
              <span className={cn("text-sm leading-none", active ? "font-semibold" : "text-muted-foreground")}>
                {step.title}
              </span>
              <span className="text-xs text-muted-foreground">{step.detail}</span>
            </div>
          </li>
        );
      })}
    </ol>
  );
}

/** The welcome ("welcome") and the setup that switches Pivane on ("setup"); the root mounts one per phase. */
export function OnboardingScreen({ phase }: { phase: "welcome" | "setup" }) {
  const { openAddApp } = useUi();
  const [step, setStep] = React.useState(phase === "welcome" ? 0 : 1);
  const [startWithWindows, setStartWithWindows] = React.useState(true);
  const [starting, setStarting] = React.useState(false);
  const [failure, setFailure] = React.useState<string | null>(null);
  const [supportEmail, setSupportEmail] = React.useState<string | null>(null);

  React.useEffect(() => {
    let current = true;
    getHelp().then(
      (help) => current && setSupportEmail(help.supportEmail || null),
      () => {},
    );
    return () => {
      current = false;
    };
  }, []);

  const next = () => {
    // The welcome ends in the app: it moves the mode on, and the setup phase mounts afresh.
    if (phase === "welcome") finishWelcome();
    else setStep((n) => Math.min(n + 1, LAST));
  };

  const enable = async () => {
    setFailure(null);
    setStarting(true);
    try {
      await enablePivane(startWithWindows);
    } catch (error) {
      setStarting(false);
      setFailure(failureText(error));
      return;
    }
    // The app moves to the ready mode meanwhile; the dialog stays open over the main shell.
    openAddApp();
  };

  let content: React.ReactNode;
  if (step === 0) content = <WelcomeStep supportEmail={supportEmail} />;
  else if (step === 1) content = <TrafficStep />;
  else
    content = (
      <StartStep
        startWithWindows={startWithWindows}
        onStartWithWindowsChange={setStartWithWindows}
        disabled={starting}
        failure={failure}
      />
    );

  return (
    <div className="flex h-svh bg-background">
      <aside className="relative hidden w-[18.75rem] shrink-0 flex-col gap-10 overflow-hidden border-r bg-sidebar p-8 sm:flex">
        <div
          aria-hidden
          className="pointer-events-none absolute -top-28 -left-24 size-80 rounded-full bg-primary/20 blur-3xl dark:bg-primary/15"
        />
        <div className="relative flex items-center gap-2.5">
          <ProductMark />
          <span className="text-lg font-semibold tracking-tight">Pivane</span>
        </div>
        <nav aria-label="Setup steps" className="relative">
          <StepList current={step} />
        </nav>
      </aside>

      <main className="flex min-w-0 flex-1 flex-col">
        <div className="min-h-0 flex-1 overflow-y-auto">
          <div className="mx-auto flex min-h-full w-full max-w-[32rem] flex-col justify-center px-6 py-10">
            {content}
          </div>
        </div>
        <footer className="flex flex-wrap items-center justify-between gap-3 border-t px-6 py-4">
          <p className="text-sm text-muted-foreground">{`Step ${step + 1} of ${STEPS.length}`}</p>
          <div className="flex gap-2">
            <Button
              variant="outline"
              disabled={step === 0 || starting}
              onClick={() => setStep((n) => Math.max(n - 1, 0))}
            >
              Back
            </Button>
            {step < LAST ? (
              <Button onClick={next}>
                Next step
                <ArrowRightIcon />
              </Button>
            ) : (
              <Button disabled={starting} onClick={() => void enable()}>
                {starting ? (
                  "Starting…"
                ) : failure !== null ? (
                  "Try Again"
                ) : (
                  <>
                    <CheckIcon />
                    Enable Pivane
                  </>
                )}
              </Button>
            )}
          </div>
        </footer>
      </main>
    </div>
  );
}
