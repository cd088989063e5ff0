import { MonitorIcon, MoonIcon, SunIcon } from "lucide-react";
import * as React from "react";

import { errorText } from "@/bridge/bridge";
import { getSettings, setSettings } from "@/bridge/messages";
import type { SettingsView, ThemePreference } from "@/bridge/types";
import { PageHeader } from "@/components/page-header";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card } from "@/components/ui/card";
import { FieldDescription, FieldError, FieldLabel } from "@/components/ui/field";
import { Input } from "@/components/ui/input";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { Separator } from "@/components/ui/separator";
import { Switch } from "@/components/ui/switch";
import { cn } from "@/lib/utils";
import { START_WITH_WINDOWS_TEXT } from "@/shell/summaries";
import { useTheme } from "@/shell/theme";
import {
  recordsBoundsText,
  recordsToSave,
  retentionBoundsText,
  retentionSecsToSave,
  secsAsMinutes,
} from "@/views/settings/settings-fields";
import { UpdatesCard } from "@/views/settings/updates-card";

type SwitchKey = "closeToTray" | "hideSystemRules" | "startWithWindows";

/** Which control started a save, so that its failure shows beside it. */
type SaveSource = "fields" | SwitchKey;

const TRAY_ADVICE =
  "We recommend minimizing Pivane to the tray whenever you're not using it. Your rules stay in effect while it runs in the background, and it keeps its memory footprint small.";

const THEMES: { value: ThemePreference; label: string; Icon: typeof SunIcon }[] = [
  { value: "light", label: "Light", Icon: SunIcon },
  { value: "dark", label: "Dark", Icon: MoonIcon },
  { value: "system", label: "System", Icon: MonitorIcon },
];

function Section({
  title,
  badge,
  description,
  children,
}: {
  title: string;
  badge?: string;
  description: string;
  children: React.ReactNode;
}) {
  return (
    <section className="flex flex-col gap-3">
      <div className="flex flex-col gap-1">
        <div className="flex items-center gap-2">
          <h2 className="text-sm font-semibold">{title}</h2>
          {badge ? <Badge variant="secondary">{badge}</Badge> : null}
        </div>
        <p className="text-sm text-muted-foreground">{description}</p>
      </div>
      {children}
    </section>
  );
}

function SwitchRow({
  label,
  description,
  note,
  checked,
  onCheckedChange,
  error,
}: {
  label: string;
  description: string;
  note?: React.ReactNode;
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  error: string | null;
}) {
  const id = React.useId();
  return (
    <div className="flex items-start justify-between gap-6">
      <div className="flex min-w-0 flex-col gap-1">
        <FieldLabel htmlFor={id} className="font-semibold">
          {label}
        </FieldLabel>
        <p id={`${id}-description`} className="text-sm text-muted-foreground">
          {description}
        </p>
        {note}
        <FieldError className="text-sm">{error}</FieldError>
      </div>
      <Switch
        id={id}
        aria-describedby={`${id}-description`}
        checked={checked}
        onCheckedChange={onCheckedChange}
        className="mt-0.5"
      />
    </div>
  );
}

function ThemeChoice() {
  const { theme, setTheme } = useTheme();
  return (
    <div role="group" aria-label="Theme" className="inline-flex w-fit gap-1 rounded-lg bg-muted p-1">
      {THEMES.map(({ value, label, Icon }) => {
        const current = theme === value;
        return (
          <button
            key={value}
            type="button"
            aria-pressed={current}
            onClick={() => setTheme(value)}
            className={cn(
              "inline-flex h-7 items-center gap-1.5 rounded-md px-3 text-sm font-medium text-muted-foreground transition-colors outline-none hover:text-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50 [&_svg]:size-4",
              current && "bg-background text-foreground shadow-sm",
            )}
          >
            <Icon />
            {label}
          </button>
        );
      })}
    </div>
  );
}

export function SettingsPage() {
  // What the switches show; moves ahead of the app while a switch change is being saved.
  const [settings, setHeld] = React.useState<SettingsView | null>(null);
  // The last settings the app sent: what a failed save goes back to.
  const stored = React.useRef<SettingsView | null>(null);
  const latestSave = React.useRef(0);
  const [retention, setRetention] = React.useState("");
  const [records, setRecords] = React.useState("");
  const [saved, setSaved] = React.useState(false);
  const [failure, setFailure] = React.useState<{ source: SaveSource; message: string } | null>(null);
  const retentionId = React.useId();
  const recordsId = React.useId();

  const show = React.useCallback((view: SettingsView) => {
    setHeld(view);
    setRetention(String(secsAsMinutes(view.activityRetentionSecs)));
    setRecords(String(view.activityMaxRecords));
  }, []);

  React.useEffect(() => {
    // A failure leaves the page loading: there is nothing sound to show.
    getSettings()
      .then((view) => {
        stored.current = view;
        show(view);
      })
      .catch(() => {});
  }, [show]);

  if (!settings) return <p className="text-sm text-muted-foreground">Loading settings…</p>;
  const held = settings;

  function save(source: SaveSource, switches: Partial<Record<SwitchKey, boolean>>) {
    // Only the newest save may move what is shown; an older reply still updates what the app holds.
    const seq = ++latestSave.current;
    setFailure(null);
    setSaved(false);
    setSettings({
      activityRetentionSecs: retentionSecsToSave(retention, held),
      activityMaxRecords: recordsToSave(records, held),
      closeToTray: switches.closeToTray ?? held.closeToTray,
      hideSystemRules: switches.hideSystemRules ?? held.hideSystemRules,
      startWithWindows: switches.startWithWindows ?? held.startWithWindows,
    }).then(
      (view) => {
        stored.current = view;
        if (seq !== latestSave.current) return;
        show(view);
        if (source === "fields") setSaved(true);
      },
      (error: unknown) => {
        if (seq !== latestSave.current) return;
        if (stored.current) show(stored.current);
        setFailure({ source, message: errorText(error) });
      },
    );
  }

  function changeSwitch(key: SwitchKey, value: boolean) {
    setHeld({ ...held, [key]: value });
    save(key, { [key]: value });
  }

  const failureAt = (source: SaveSource) => (failure?.source === source ? failure.message : null);

  return (
    <div className="flex w-full max-w-3xl flex-col gap-6">
      <PageHeader
        title="Settings"
        description="How Pivane looks, how much activity it keeps, and how it behaves in the tray."
      />
      <Card className="gap-5 p-5">
        <Section
          title="Appearance"
          description="Choose the colour theme. System follows your Windows light or dark setting. The window title bar follows this too."
        >
          <ThemeChoice />
        </Section>
        <Separator />
        <Section
          title="Language"
          badge="Coming soon"
          description="Pivane is in English for now. More languages are on the way."
        >
          <Select value="en" disabled>
            <SelectTrigger aria-label="Language" className="w-48">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              <SelectItem value="en">English</SelectItem>
            </SelectContent>
          </Select>
        </Section>
        <Separator />
        <Section
          title="Activity retention"
          description="How long connections are kept, and the most Pivane holds at once. A connection drops when it passes either limit - the count is a safeguard against a burst of traffic using all your memory."
        >
          <div className="grid gap-4 sm:grid-cols-2">
            <div className="flex flex-col gap-1.5">
              <FieldLabel htmlFor={retentionId}>Keep for (minutes)</FieldLabel>
              <Input
                id={retentionId}
                type="number"
                min={secsAsMinutes(held.retentionMinSecs)}
                max={secsAsMinutes(held.retentionMaxSecs)}
                value={retention}
                onChange={(event) => {
                  setRetention(event.target.value);
                  setSaved(false);
                }}
              />
              <FieldDescription>{retentionBoundsText(held)}</FieldDescription>
            </div>
            <div className="flex flex-col gap-1.5">
              <FieldLabel htmlFor={recordsId}>Keep at most (connections)</FieldLabel>
              <Input
                id={recordsId}
                type="number"
                min={held.recordsMin}
                max={held.recordsMax}
                value={records}
                onChange={(event) => {
                  setRecords(event.target.value);
                  setSaved(false);
                }}
              />
              <FieldDescription>{recordsBoundsText(held)}</FieldDescription>
            </div>
          </div>
          <div className="flex items-center gap-3">
            <Button size="sm" onClick={() => save("fields", {})}>
              Save
            </Button>
            {saved ? <span className="text-sm text-muted-foreground">Saved.</span> : null}
          </div>
          <FieldError className="text-sm">{failureAt("fields")}</FieldError>
        </Section>
        <Separator />
        <SwitchRow
          label="Hide system traffic rules"
          description="System traffic - loopback, multicast and link-local - is low-signal and rarely worth steering. It always starts collapsed; hide it to keep each app's rules focused on the traffic you care about."
          checked={held.hideSystemRules}
          onCheckedChange={(value) => changeSwitch("hideSystemRules", value)}
          error={failureAt("hideSystemRules")}
        />
        <Separator />
        <SwitchRow
          label="Start Pivane when Windows starts"
          description={START_WITH_WINDOWS_TEXT}
          checked={held.startWithWindows}
          onCheckedChange={(value) => changeSwitch("startWithWindows", value)}
          error={failureAt("startWithWindows")}
        />
        <Separator />
        <SwitchRow
          label="Keep running in the tray when I close the window"
          description="Keep Pivane running in the tray when you close the window, so your rules stay in effect. Turn this off to stop split tunnelling and exit when you close. The minimize button always goes to the taskbar."
          note={
            <p className="mt-1 rounded-md border border-primary/20 bg-primary/5 p-2.5 text-sm dark:border-primary/30 dark:bg-primary/10">
              <span className="font-medium">Recommended.</span> {TRAY_ADVICE}
            </p>
          }
          checked={held.closeToTray}
          onCheckedChange={(value) => changeSwitch("closeToTray", value)}
          error={failureAt("closeToTray")}
        />
      </Card>
      <UpdatesCard />
    </div>
  );
}
