import { InfoIcon, LightbulbIcon, PencilIcon } from "lucide-react";
import * as React from "react";

import { errorText } from "@/bridge/bridge";
import {
  addGroup,
  deriveName,
  listPackagedApps,
  listRunningApps,
  listServices,
  pickExecutable,
  pickFolder,
  runningAppIcons,
  validateGroup,
} from "@/bridge/messages";
import type {
  GroupChoice,
  GroupChoiceCheck,
  MatchType,
  PackagedAppChoice,
  RunningAppRow,
  ServiceChoice,
} from "@/bridge/types";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { FieldDescription, FieldError, FieldLabel } from "@/components/ui/field";
import { Input } from "@/components/ui/input";
import { Popover, PopoverContent, PopoverTrigger } from "@/components/ui/popover";
import type { AddAppSeed } from "@/shell/dialog-args";
import {
  addFailureText,
  type Cover,
  currentChoice,
  filterPackagedApps,
  filterServices,
  isPathWay,
  matchTypeTitle,
  PATH_WAYS,
  type PathWay,
  readSeed,
  startingCover,
  suggestedName,
  waitingForRow,
  type Way,
  WAYS,
  wayInfo,
} from "@/views/add-app/choice";
import { CoverChooser } from "@/views/add-app/cover-chooser";
import { PickList } from "@/views/add-app/pick-list";
import { RunningAppList } from "@/views/add-app/running-app-list";
import { RadioGroup, WayItem } from "@/views/add-app/way-radio";

const POLL_MS = 3000;
const TYPING_MS = 250;

export function AddAppDialog({
  open,
  onOpenChange,
  seed,
  onCreated,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  seed: AddAppSeed | null;
  /** The new group's id and name. */
  onCreated: (groupId: number, name: string) => void;
}) {
  // Each opening, and each new seed while open, gets a fresh body: nothing of an earlier
  // opening survives, even when the dialog is reopened during its closing animation.
  const [opening, setOpening] = React.useState({ open, seed, count: 0 });
  if (opening.open !== open || opening.seed !== seed) {
    const fresh = open && (!opening.open || opening.seed !== seed);
    setOpening({ open, seed, count: fresh ? opening.count + 1 : opening.count });
  }
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="flex h-[min(44rem,calc(100dvh-2rem))] flex-col gap-0 overflow-hidden p-0 sm:max-w-5xl">
        <AddAppBody
          key={opening.count}
          open={open}
          seed={seed}
          onClose={() => onOpenChange(false)}
          onCreated={onCreated}
        />
      </DialogContent>
    </Dialog>
  );
}

function AddAppBody({
  open,
  seed,
  onClose,
  onCreated,
}: {
  open: boolean;
  seed: AddAppSeed | null;
  onClose: () => void;
  onCreated: (groupId: number, name: string) => void;
}) {
  const [initial] = React.useState(() => readSeed(seed));
  const [way, setWay] = React.useState<Way>(initial.way);
  const [pathText, setPathText] = React.useState(initial.seedPath);
  const [name, setName] = React.useState("");
  const [services, setServices] = React.useState<ServiceChoice[]>([]);
  const [serviceName, setServiceName] = React.useState(initial.seedService);
  const [packaged, setPackaged] = React.useState<PackagedAppChoice[] | null>(null);
  const [family, setFamily] = React.useState(initial.seedPackage);
  const [rows, setRows] = React.useState<RunningAppRow[] | null>(null);
  const [rowKey, setRowKey] = React.useState<string | null>(null);
  const [cover, setCover] = React.useState<Cover>("app");
  const [windowsOpen, setWindowsOpen] = React.useState(false);
  const [icons, setIcons] = React.useState<Record<string, string>>({});
  const [search, setSearch] = React.useState(initial.seedService || initial.seedPackage);
  const [check, setCheck] = React.useState<GroupChoiceCheck | null>(null);
  const [addError, setAddError] = React.useState<string | null>(null);

  // Replies are read against these, not against the render that sent the request.
  const live = React.useRef(false);
  const wayNow = React.useRef<Way>(initial.way);
  const lastPathWay = React.useRef<PathWay>("appPath");
  const startOver = React.useRef(true);
  const requestedIcons = React.useRef(new Set<string>());
  const packagedRequested = React.useRef(false);
  const nameTyped = React.useRef(false);
  const nameSeq = React.useRef(0);
  const nameTimer = React.useRef<ReturnType<typeof setTimeout> | null>(null);

  React.useEffect(() => {
    live.current = open;
    return () => {
      live.current = false;
    };
  }, [open]);

  const titleId = React.useId();
  const row = (rowKey !== null && rows?.find((r) => r.key === rowKey)) || null;
  const waiting = waitingForRow({ way, row });
  const choice = currentChoice({ way, pathText, serviceName, packagedApp: family, row, cover });

  // ---- Names

  const clearNameTimer = () => {
    if (nameTimer.current !== null) clearTimeout(nameTimer.current);
    nameTimer.current = null;
  };

  // Only the latest suggestion may land, and only while the user has not typed a name since.
  const suggestName = (path: string, matchType?: MatchType) => {
    const seq = ++nameSeq.current;
    deriveName(path, matchType).then(
      (reply) => {
        if (seq !== nameSeq.current || nameTyped.current || !live.current) return;
        setName(reply.name);
      },
      () => {},
    );
  };

  const setNameFromChoice = (value: string) => {
    // Suggestions asked for before this choice no longer apply.
    nameSeq.current++;
    clearNameTimer();
    nameTyped.current = false;
    setName(value);
  };

  const typeName = (value: string) => {
    nameTyped.current = true;
    setName(value);
  };

  React.useEffect(() => clearNameTimer, []);

  // ---- Lists

  const loadPackaged = (seeded: string | null) => {
    if (packagedRequested.current) return;
    packagedRequested.current = true;
    listPackagedApps(seeded)
      .catch((): PackagedAppChoice[] => [])
      .then((list) => {
        if (!live.current) return;
        setPackaged(list);
        const found = seeded ? list.find((a) => a.familyName.toLowerCase() === seeded.toLowerCase()) : undefined;
        if (!found) return;
        setFamily(found.familyName);
        if (wayNow.current === "packagedApp") {
          setNameFromChoice(found.displayName);
          setSearch(found.displayName);
        }
      });
  };

  // The opening's requests; the state itself started from the seed.
  React.useEffect(() => {
    if (initial.seedPath) suggestName(initial.seedPath);
    listServices()
      .catch((): ServiceChoice[] => [])
      .then((list) => {
        if (!live.current) return;
        setServices(list);
        const found = initial.seedService ? list.find((s) => s.name === initial.seedService) : undefined;
        if (found && wayNow.current === "service") {
          setNameFromChoice(found.displayName);
          setSearch(found.displayName);
        }
      });
    if (initial.seedPackage) loadPackaged(initial.seedPackage);
    // Once per opening: the body is remounted for the next one.
  }, []);

  const polling = open && way === "running";
  React.useEffect(() => {
    if (!polling) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      listRunningApps(startOver.current)
        .then(
          (list) => {
            if (stopped) return;
            startOver.current = false;
            setRows(list);
          },
          () => {
            if (!stopped) setRows((shown) => shown ?? []);
          },
        )
        .finally(() => {
          if (!stopped) timer = setTimeout(ask, POLL_MS);
        });
    };
    ask();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [polling]);

  React.useEffect(() => {
    if (!rows) return;
    const keys = [
      ...new Set(rows.flatMap((r) => (r.iconKey && !requestedIcons.current.has(r.iconKey) ? [r.iconKey] : []))),
    ];
    if (keys.length === 0) return;
    for (const key of keys) requestedIcons.current.add(key);
    runningAppIcons(keys).then(
      (map) => {
        if (live.current) setIcons((known) => ({ ...known, ...map }));
      },
      () => {},
    );
  }, [rows]);

  // ---- Validation

  const { matchType, path, serviceName: choiceService, packagedApp: choicePackage } = choice;
  React.useEffect(() => {
    if (!open) return;
    setAddError(null);
    if (waiting) {
      setCheck(null);
      return;
    }
    let stale = false;
    const sent: GroupChoice = { matchType, path, serviceName: choiceService, packagedApp: choicePackage };
    const delay = isPathWay(way) && path !== "" ? TYPING_MS : 0;
    const timer = setTimeout(() => {
      validateGroup(sent).then(
        (reply) => {
          if (!stale) setCheck(reply);
        },
        () => {
          if (!stale) setCheck(null);
        },
      );
    }, delay);
    return () => {
      stale = true;
      clearTimeout(timer);
    };
  }, [open, waiting, way, matchType, path, choiceService, choicePackage]);

  // ---- The user's actions

  const nameForWay = (next: Way): string => {
    if (next === "service") return services.find((s) => s.name === serviceName)?.displayName ?? "";
    if (next === "packagedApp") return packaged?.find((a) => a.familyName === family)?.displayName ?? "";
    if (next === "running" && row) return suggestedName(row, cover);
    return "";
  };

  const switchWay = (next: Way) => {
    if (next === way) return;
    let kept = pathText;
    if (isPathWay(next)) {
      // A path belongs to the path way it was typed for.
      if (next !== lastPathWay.current) {
        kept = "";
        setPathText("");
      }
      lastPathWay.current = next;
    } else {
      setSearch("");
    }
    if (next === "packagedApp" && packaged === null) loadPackaged(null);
    wayNow.current = next;
    setWay(next);
    setNameFromChoice(nameForWay(next));
    if (isPathWay(next) && kept.trim() !== "") suggestName(kept, next);
  };

  const typePath = (text: string) => {
    if (!isPathWay(way)) return;
    setPathText(text);
    // A suggestion for the text before this keystroke no longer fits.
    nameSeq.current++;
    clearNameTimer();
    const typedBefore = nameTyped.current;
    const pathWay = way;
    nameTimer.current = setTimeout(() => {
      nameTimer.current = null;
      if (!typedBefore && text.trim() !== "") suggestName(text, pathWay);
    }, TYPING_MS);
  };

  const browse = () => {
    const pathWay = way;
    const pick = pathWay === "folderPath" ? pickFolder : pickExecutable;
    pick()
      .catch(() => null)
      .then((answer) => {
        if (!answer || !live.current || wayNow.current !== pathWay) return;
        setPathText(answer.path);
        setNameFromChoice(answer.name);
      });
  };

  const chooseRow = (key: string) => {
    if (key === rowKey) return;
    const next = rows?.find((r) => r.key === key);
    if (!next) return;
    const nextCover = startingCover(next);
    setRowKey(key);
    setCover(nextCover);
    setNameFromChoice(suggestedName(next, nextCover));
  };

  const changeCover = (next: Cover) => {
    if (!row) return;
    setCover(next);
    setNameFromChoice(suggestedName(row, next));
  };

  const chooseService = (key: string) => {
    if (key === serviceName) return;
    const next = services.find((s) => s.name === key);
    if (!next) return;
    setServiceName(key);
    setNameFromChoice(next.displayName);
  };

  const choosePackagedApp = (key: string) => {
    if (key === family) return;
    const next = packaged?.find((a) => a.familyName === key);
    if (!next) return;
    setFamily(key);
    setNameFromChoice(next.displayName);
  };

  const add = () => {
    const sentName = name;
    addGroup({ ...choice, name: sentName }).then(
      (groupId) => {
        if (!live.current) return;
        onClose();
        onCreated(groupId, sentName);
      },
      (error: unknown) => {
        if (live.current) setAddError(addFailureText(errorText(error)));
      },
    );
  };

  // ---- What it shows

  const error = addError ?? check?.error ?? null;
  const canAdd = !waiting && check !== null && check.ok === true && name.trim() !== "";

  let content: React.ReactNode;
  if (way === "running") {
    content = (
      <>
        <RunningAppList
          rows={rows}
          icons={icons}
          chosenKey={rowKey}
          onChoose={chooseRow}
          search={search}
          onSearch={setSearch}
          windowsOpen={windowsOpen}
          onWindowsOpenChange={setWindowsOpen}
          error={error}
        />
        <CoverChooser row={row} cover={cover} onCoverChange={changeCover} />
      </>
    );
  } else if (isPathWay(way)) {
    content = (
      <PathField
        way={way}
        path={pathText}
        onPathChange={typePath}
        onBrowse={browse}
        hint={error === null && pathText.trim() !== "" ? (check?.hint ?? "") : ""}
        error={error}
      />
    );
  } else if (way === "service") {
    content = (
      <PickList
        entries={filterServices(services, search).map((s) => ({
          key: s.name,
          title: s.displayName,
          detail: s.caveat ?? s.name,
          disabled: !s.targetable,
        }))}
        chosenKey={serviceName}
        onChoose={chooseService}
        search={search}
        onSearch={setSearch}
        placeholder="Search services"
        emptyText={services.length === 0 ? "No services could be read." : "No service matches that search."}
        monoDetails
        error={error}
      />
    );
  } else {
    content = (
      <PickList
        entries={filterPackagedApps(packaged ?? [], search).map((a) => ({
          key: a.familyName,
          title: a.displayName,
          detail: a.caveat ?? a.publisher,
          disabled: !a.targetable,
        }))}
        chosenKey={family}
        onChoose={choosePackagedApp}
        search={search}
        onSearch={setSearch}
        placeholder="Search Microsoft Store apps"
        emptyText={
          packaged === null
            ? "Finding your Microsoft Store apps..."
            : packaged.length === 0
              ? "No Microsoft Store apps could be read."
              : "No app matches that search."
        }
        error={error}
      />
    );
  }

  return (
    <>
      <DialogHeader className="border-b px-5 py-4 pr-12">
        <DialogTitle>Add an app</DialogTitle>
        <DialogDescription>Choose what the rules apply to.</DialogDescription>
      </DialogHeader>
      <div className="flex min-h-0 flex-1 flex-col sm:grid sm:grid-cols-[12rem_minmax(0,1fr)] sm:grid-rows-[minmax(0,1fr)] md:grid-cols-[17rem_minmax(0,1fr)]">
        <RadioGroup
          aria-label="Add by"
          value={way}
          onValueChange={(value) => switchWay(value as Way)}
          className="flex shrink-0 flex-wrap gap-1 border-b p-2 sm:flex-col sm:flex-nowrap sm:overflow-y-auto sm:border-r sm:border-b-0 sm:p-3"
        >
          {WAYS.map((w) => (
            <WayItem key={w.value} value={w.value} title={w.title} description={w.description} icon={w.icon} />
          ))}
        </RadioGroup>
        <section aria-labelledby={titleId} className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto p-4 sm:p-5">
          <h3 id={titleId} className="text-base font-semibold">
            {wayInfo(way).title}
          </h3>
          <div className="flex flex-1 flex-col gap-4">{content}</div>
          <Preview
            check={check}
            waiting={waiting}
            matchType={choice.matchType}
            name={name}
            onNameChange={typeName}
            hint={check?.hint ?? ""}
          />
        </section>
      </div>
      <DialogFooter className="border-t px-5 py-3">
        <Button variant="outline" onClick={onClose}>
          Cancel
        </Button>
        <Button disabled={!canAdd} onClick={add}>
          Add app
        </Button>
      </DialogFooter>
    </>
  );
}

function PathField({
  way,
  path,
  onPathChange,
  onBrowse,
  hint,
  error,
}: {
  way: PathWay;
  path: string;
  onPathChange: (text: string) => void;
  onBrowse: () => void;
  /** The validation's hint, or empty when it is not to be shown. */
  hint: string;
  error: string | null;
}) {
  const id = React.useId();
  const info = PATH_WAYS[way];
  return (
    <>
      <div className="flex flex-col gap-2">
        <FieldLabel htmlFor={id}>{info.label}</FieldLabel>
        <div className="flex gap-2">
          <Input
            id={id}
            value={path}
            onChange={(e) => onPathChange(e.target.value)}
            placeholder={info.placeholder}
            aria-invalid={error !== null}
            aria-describedby={`${id}-note`}
            spellCheck={false}
            autoComplete="off"
          />
          <Button variant="outline" onClick={onBrowse}>
            Browse
          </Button>
        </div>
        <div id={`${id}-note`}>
          {hint && <FieldDescription>{hint}</FieldDescription>}
          {error !== null && <FieldError>{error}</FieldError>}
        </div>
      </div>
      <div className="flex gap-2.5 rounded-md bg-muted px-3 py-2.5 text-xs leading-relaxed text-muted-foreground">
        <LightbulbIcon aria-hidden className="mt-0.5 size-4 shrink-0" />
        <p>{info.tip}</p>
      </div>
    </>
  );
}

function Preview({
  check,
  waiting,
  matchType,
  name,
  onNameChange,
  hint,
}: {
  check: GroupChoiceCheck | null;
  waiting: boolean;
  matchType: MatchType;
  name: string;
  onNameChange: (name: string) => void;
  /** The validation's hint, shown where the tile would be when there is none. */
  hint: string;
}) {
  const title = matchTypeTitle(matchType);
  const Icon = wayInfo(matchType).icon;
  return (
    <div data-slot="add-app-preview" className="flex shrink-0 flex-col gap-2">
      <div className="flex min-h-6 items-center gap-2">
        <h4 className="text-xs font-medium tracking-wide text-muted-foreground uppercase">How it will appear</h4>
        {check && !waiting && (
          <Popover>
            <PopoverTrigger asChild>
              <Button variant="ghost" size="xs" className="text-muted-foreground">
                <InfoIcon aria-hidden />
                Learn more
              </Button>
            </PopoverTrigger>
            <PopoverContent align="start" className="flex w-80 flex-col gap-1.5 text-sm">
              <p className="font-medium">{title}</p>
              <p className="text-xs leading-relaxed text-muted-foreground">{check.coverage.detail}</p>
            </PopoverContent>
          </Popover>
        )}
      </div>
      {/* A choice that cannot be added, a missing file or a refusal, has no tile to name. */}
      {!waiting && check?.chosen && check.error === null ? (
        <div
          data-slot="add-app-tile"
          className="relative flex items-start gap-3 overflow-hidden rounded-lg border bg-primary/5 py-3 pr-3 pl-4 dark:bg-primary/10"
        >
          <span aria-hidden className="absolute inset-y-0 left-0 w-1 bg-primary" />
          <span className="flex size-9 shrink-0 items-center justify-center rounded-md border bg-background text-primary">
            <Icon aria-hidden className="size-5" />
          </span>
          <div className="flex min-w-0 flex-1 flex-col gap-1">
            <div className="flex min-w-0 flex-wrap items-center gap-2">
              <label className="flex min-w-0 items-center gap-1.5">
                <Input
                  value={name}
                  onChange={(e) => onNameChange(e.target.value)}
                  placeholder="Name it"
                  aria-label="Name"
                  className="h-7 w-auto max-w-full min-w-24 border-transparent bg-transparent px-1.5 font-medium shadow-none field-sizing-content hover:border-input dark:bg-transparent"
                />
                <PencilIcon aria-hidden className="size-3.5 shrink-0 text-muted-foreground" />
              </label>
              <Badge variant="secondary">{check.coverage.kind}</Badge>
            </div>
            <p className="px-1.5 text-xs text-muted-foreground">{check.coverage.line}</p>
          </div>
        </div>
      ) : (
        <div className="flex min-h-16 items-center justify-center rounded-lg border border-dashed px-4 py-3 text-center text-sm text-muted-foreground">
          {waiting ? "Select a running app to continue." : hint}
        </div>
      )}
    </div>
  );
}
