// A walk through every screen as a new user makes it, on the real service and the real desktop
// program on a simulated PC, at 1200 x 800 and at 700 px wide: each test is one fault such a walk
// found (a wrong action, navigation out of reach, text cut without a sign, a misleading state),
// checked where a person meets it. Pictures of each are saved for a person to compare.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import {
  STEP_MS,
  exitApp,
  hostPath,
  settledScreenshot,
  simOf,
  startApp,
  until,
  waitForProcessesOf,
  walkFirstStart,
} from "./support/app-session.mjs";

const SIM = process.env.PIVANE_SIM;
const shots = process.env.PIVANE_SCREENSHOT_DIR ?? "screenshots";
// An ordinary adapter name of 23 characters, which the connection chooser shows whole.
const DOCK = "Ethernet 2 - USB-C dock";
const WIDE = { width: 1200, height: 800 };
const NARROW = { width: 700, height: 800 };
let folder;
let root;
let sim;
let session;
let page;

const rules = () => JSON.parse(readFileSync(hostPath(SIM, root, "C:\\ProgramData\\Pivane\\rules.json"), "utf8"));
const steamRules = () => rules().rule_groups.find((g) => g.name === "Steam")?.rules ?? [];

async function shot(name) {
  await settledScreenshot(page, join(shots, `walk-${name}.png`));
}

// What a fault leaves for good fails after this shorter wait.
const FAULT_MS = 10_000;

async function openApp(name) {
  await page.locator("[data-sidebar=menu-button]").filter({ hasText: name }).first().click();
  await page.getByRole("heading", { level: 1, name }).waitFor();
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  folder = mkdtempSync(join(tmpdir(), "pivane-walk-"));
  root = join(folder, "pc");
  execFileSync(SIM, ["create", root]);
  sim = simOf(SIM, root);
  sim("install");
  const machineFile = join(root, "machine.json");
  const machine = JSON.parse(readFileSync(machineFile, "utf8"));
  // Routes and the rest name the adapter by its friendly name too.
  const renamed = JSON.stringify(machine, (key, value) => (value === "Ethernet" ? DOCK : value), 2);
  writeFileSync(machineFile, renamed);
  session = await startApp({ simPath: SIM, root });
  page = session.page;
  page.setDefaultTimeout(STEP_MS);
  await page.setViewportSize(WIDE);
  await walkFirstStart(page);
});

after(async () => {
  if (session) await exitApp(session, sim).catch(() => {});
  try {
    sim("run", "C:\\Program Files\\Pivane\\pivane-service.exe", "stop");
  } catch {
    // never installed
  }
  await waitForProcessesOf(root);
  rmSync(folder, { recursive: true, force: true });
});

test("a missing file typed in the app-file way is the form's error, with no preview tile", async () => {
  const dialog = page.getByRole("dialog", { name: "Add an app" });
  await dialog.getByRole("radio", { name: /^App\b/ }).click();
  await dialog.getByLabel("App file").fill("C:\\Program Files\\Nowhere\\missing.exe");
  const error = dialog.locator("[data-slot=field-error]");
  await until(
    async () => (await dialog.getByText("No app found at this path.").count()) > 0,
    "the missing file's message",
  );
  await shot("missing-app-file");
  await until(
    async () => (await error.count()) === 1 && (await error.textContent()) === "No app found at this path.",
    "the form's error",
    FAULT_MS,
  );
  assert.equal(await dialog.locator("[data-slot=add-app-tile]").count(), 0, "no preview tile");
  assert.equal(await dialog.getByRole("button", { name: "Add app" }).isDisabled(), true);
});

test("Steam is added with its folder and a rule with two addresses", async () => {
  const dialog = page.getByRole("dialog", { name: "Add an app" });
  await dialog.getByRole("radio", { name: /^Running app/ }).click();
  await dialog.getByRole("button", { name: /^Steam/ }).click();
  await dialog.getByRole("radio", { name: /Its folder/ }).click();
  const add = dialog.getByRole("button", { name: "Add app" });
  await until(() => add.isEnabled(), "the choice to validate");
  await add.click();
  await dialog.waitFor({ state: "hidden" });
  await page.getByRole("heading", { level: 1, name: "Steam" }).waitFor();

  await page.getByRole("button", { name: "Add rule" }).click();
  const editor = page.getByRole("dialog", { name: "Add Rule" });
  await editor.getByLabel("IP addresses").fill("203.0.113.0/24, 198.51.100.7");
  await editor.getByRole("button", { name: "Wi-Fi", exact: true }).click();
  await editor.getByLabel("Rule name (optional)").fill("Game servers");
  const save = editor.getByRole("button", { name: "Add Rule" });
  await until(() => save.isEnabled(), "the evaluation to allow saving");
  await save.click();
  await editor.waitFor({ state: "hidden" });
  await page.locator("[data-slot=rule-row]").filter({ hasText: "Game servers" }).waitFor();
});

const gameRow = () => page.locator("[data-slot=rule-row]").filter({ hasText: "Game servers" });

test("copying an address from its chip's menu leaves the rule's activity filter alone", async () => {
  const clear = page.getByRole("button", { name: "Clear rule filter" });
  for (const round of ["first", "second"]) {
    await gameRow().getByText("198.51.100.7", { exact: true }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Copy 198.51.100.7" }).click();
    await page.getByRole("menu").waitFor({ state: "hidden" });
    await shot(`chip-copy-${round}`);
    assert.equal(await clear.count(), 0, `no filter after the ${round} copy`);
    assert.equal(await gameRow().getAttribute("data-selected"), null);
  }
});

// Every piece of text in the connection choosers that is cut shows an ellipsis, each chooser
// names its whole text in its title, and the chosen adapter's name is never cut.
async function chooserFaults() {
  return page.evaluate((dock) => {
    const faults = [];
    for (const trigger of document.querySelectorAll("[role=combobox][aria-label^='Connection for']")) {
      const name = trigger.getAttribute("aria-label");
      const text = trigger.textContent.trim();
      // Pieces laid out side by side read without the spaces between them.
      const bare = (t) => t.replace(/\s+/g, "");
      if (!bare(trigger.getAttribute("title") ?? "").includes(bare(text)))
        faults.push(`${name}: no title with "${text}"`);
      for (const el of trigger.querySelectorAll("*")) {
        if (!el.textContent.trim() || el.scrollWidth <= el.clientWidth) continue;
        const style = getComputedStyle(el);
        if (style.overflowX === "visible") continue;
        if (style.textOverflow !== "ellipsis") faults.push(`${name}: "${el.textContent}" cut with no sign`);
        if (el.textContent.trim() === dock) faults.push(`${name}: the adapter's name is cut`);
      }
      if (text.includes(dock)) {
        const range = document.createRange();
        const walker = document.createTreeWalker(trigger, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const at = node.data.indexOf(dock);
          if (at < 0) continue;
          range.setStart(node, at);
          range.setEnd(node, at + dock.length);
          const shown = range.getBoundingClientRect();
          let box = node.parentElement;
          while (box !== trigger && getComputedStyle(box).overflowX === "visible") box = box.parentElement;
          const clip = box.getBoundingClientRect();
          const right = box === trigger ? clip.right - parseFloat(getComputedStyle(trigger).paddingRight) : clip.right;
          if (shown.right > right + 0.5) faults.push(`${name}: "${dock}" runs past its box`);
        }
      }
    }
    return faults;
  }, DOCK);
}

test("the connection chooser cuts its text with an ellipsis, keeps it whole in its title and shows the adapter whole", async () => {
  await page.getByRole("combobox", { name: "Connection for Game servers" }).click();
  await page.getByRole("option", { name: new RegExp(DOCK) }).click();
  await until(
    () => steamRules().find((r) => r.name === "Game servers")?.action_type.DivertAction?.target_interface_ipv4,
    "the new target stored",
  );
  await until(
    async () =>
      (await page.getByRole("combobox", { name: "Connection for Game servers" }).textContent()).includes(DOCK),
    "the chooser showing the dock",
  );
  await shot("chooser-wide");
  assert.deepEqual(await chooserFaults(), []);
  await page.setViewportSize(NARROW);
  try {
    await shot("chooser-narrow");
    assert.deepEqual(await chooserFaults(), []);
  } finally {
    await page.setViewportSize(WIDE);
  }
});

test("a disabled rule shows as off: a muted row with a short label", async () => {
  await gameRow().getByRole("button", { name: "Rule actions" }).click();
  await page.getByRole("menuitem", { name: "Edit Rule" }).click();
  const editor = page.getByRole("dialog", { name: "Edit Rule" });
  await editor.getByLabel("Enable this rule").click();
  const save = editor.getByRole("button", { name: "Save" });
  await until(() => save.isEnabled(), "the evaluation to allow saving");
  await save.click();
  await editor.waitFor({ state: "hidden" });
  await until(() => steamRules().find((r) => r.name === "Game servers")?.enabled === false, "the rule stored as off");
  await shot("disabled-rule");
  await until(async () => (await gameRow().getByText("Off", { exact: true }).count()) === 1, "the Off label", FAULT_MS);
  const opacity = await gameRow().evaluate((row) => Number(getComputedStyle(row.firstElementChild).opacity));
  assert.ok(opacity < 1, `the row is muted (opacity ${opacity})`);
  // Switched on again, it looks like any other rule.
  await gameRow().getByRole("button", { name: "Rule actions" }).click();
  await page.getByRole("menuitem", { name: "Edit Rule" }).click();
  await editor.getByLabel("Enable this rule").click();
  await until(() => save.isEnabled(), "the evaluation to allow saving");
  await save.click();
  await editor.waitFor({ state: "hidden" });
  await until(async () => (await gameRow().getByText("Off", { exact: true }).count()) === 0, "the label gone");
});

const STEAM_PID = 4207044;
const CODE_PID = 4207350;
const GIT_PID = 4207612;
const CHATTER_PID = 4209300;
const CHATTER_HELPER_PID = 4209312;

test("played traffic reaches the activity tables", async () => {
  const scenario = join(folder, "traffic.json");
  const connection = (pid, remote) => ({ pid, protocol: "TCP", remote, port: 443 });
  writeFileSync(
    scenario,
    JSON.stringify({
      traffic: [
        { pid: STEAM_PID, protocol: "TCP", remote: "162.254.196.84", port: 27019 },
        connection(STEAM_PID, "203.0.113.9"),
        connection(CODE_PID, "140.82.121.6"),
        connection(GIT_PID, "140.82.121.4"),
        connection(CHATTER_PID, "198.51.100.20"),
        connection(CHATTER_HELPER_PID, "198.51.100.21"),
      ],
    }),
  );
  sim("traffic", "--scenario", scenario);
  await page.getByRole("button", { name: /All activity/ }).click();
  await page.locator("tbody tr").filter({ hasText: "198.51.100.21" }).waitFor();
  await page.locator("tbody tr").filter({ hasText: "140.82.121.6" }).waitFor();
});

test("at 1200 px the default columns of the activity table fit, long cells cut with their whole text on hover", async () => {
  await page.getByRole("heading", { name: "All activity" }).waitFor();
  await shot("activity-wide");
  const box = page.locator("[data-slot=activity-table] .overflow-auto").first();
  const { scroll, client, widths } = await box.evaluate((el) => ({
    scroll: el.scrollWidth,
    client: el.clientWidth,
    widths: [...el.querySelectorAll("thead th")].map((th) => `${th.textContent} ${Math.round(th.offsetWidth)}`),
  }));
  assert.ok(scroll <= client, `no sideways scroll (${scroll} > ${client}: ${widths.join(", ")})`);
  for (const header of ["Destination", "Rule", "Times", "Last seen"]) {
    const cell = await page.getByRole("columnheader", { name: header }).boundingBox();
    assert.ok(cell && cell.x + cell.width <= WIDE.width, `${header} on screen`);
  }
  const folder = page.locator("td[data-column=folder] [data-slot=path-text]").first();
  assert.match(await folder.getAttribute("title"), /^C:\\/);
});

test("filter options are sorted as the table sorts text, whatever their case", async () => {
  await page.getByRole("button", { name: "App", exact: true }).first().click();
  const items = page.getByRole("menuitemcheckbox");
  await items.first().waitFor();
  const shown = (await items.allTextContents()).map((t) => t.trim());
  await shot("app-filter-options");
  await page.keyboard.press("Escape");
  const key = (t) => t.toLowerCase();
  const expected = [...shown].sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0));
  assert.ok(shown.includes("chatter_helper.exe") && shown.includes("Code.exe"), shown.join(", "));
  assert.deepEqual(shown, expected);
});

test("a shortened path joins its ellipsis to the separator", async () => {
  const gaps = await page.evaluate(() => {
    const found = [];
    const measure = document.createElement("canvas").getContext("2d");
    for (const path of document.querySelectorAll("[data-slot=path-text]")) {
      const head = path.firstElementChild;
      const text = head?.firstChild;
      if (!text || head.scrollWidth <= head.clientWidth) continue;
      measure.font = getComputedStyle(head).font;
      const ellipsis = measure.measureText("…").width;
      const width = head.getBoundingClientRect().width;
      // The characters drawn before the ellipsis, as many as fit beside it, measured without it.
      head.style.textOverflow = "clip";
      const range = document.createRange();
      range.setStart(text, 0);
      let fitted = 0;
      for (let n = 1; n <= text.data.length; n++) {
        range.setEnd(text, n);
        if (range.getBoundingClientRect().width + ellipsis > width + 0.5) break;
        fitted = range.getBoundingClientRect().width;
      }
      range.setEnd(text, 1);
      const first = range.getBoundingClientRect().width;
      head.style.textOverflow = "";
      found.push({ path: path.getAttribute("title"), gap: width - fitted - ellipsis, room: width - first - ellipsis });
    }
    return found;
  });
  await shot("shortened-path");
  assert.ok(gaps.length > 0, "a shortened path is on screen");
  for (const { path, gap, room } of gaps) {
    assert.ok(gap < 1, `${path}: ${gap.toFixed(1)} px between the ellipsis and the rest`);
    // The browser keeps the first character: a box too narrow for it and the ellipsis shows
    // that character alone, as if the path began there.
    assert.ok(room >= -0.5, `${path}: no room for the ellipsis (${room.toFixed(2)} px)`);
  }
});

test("the pinned scrollbar of the activity table follows the table when the page above it changes", async () => {
  await openApp("Steam");
  await page.setViewportSize(NARROW);
  try {
    const box = page.locator("[data-slot=activity-table] .overflow-auto").first();
    await box.waitFor();
    await until(async () => (await box.evaluate((el) => el.scrollWidth > el.clientWidth)) === true, "a wide table");
    // The window ends just below the table's top, so its pinned bar shows.
    await page.evaluate(() => window.scrollTo(0, 0));
    const top = await box.evaluate((el) => el.getBoundingClientRect().top);
    await page.setViewportSize({ width: NARROW.width, height: Math.round(top + 40) });
    const bar = page.locator("[data-slot=sticky-scrollbar]");
    await bar.waitFor();
    // What the bar should be now: shown while the table's top is in the window and its bottom below.
    const consistent = async () => {
      const { expected, shown } = await box.evaluate((el) => {
        const rect = el.getBoundingClientRect();
        const pinned = document.querySelector("[data-slot=sticky-scrollbar]");
        return {
          expected: rect.top < window.innerHeight && rect.bottom > window.innerHeight ? Math.round(rect.left) : null,
          shown: pinned ? Math.round(pinned.getBoundingClientRect().left) : null,
        };
      });
      return expected === shown;
    };
    // The system section opening above pushes the table below the window.
    const system = page.locator("[data-slot=system-section] > button");
    await system.click();
    await until(async () => (await system.getAttribute("aria-expanded")) === "true", "the section open");
    await until(async () => (await box.evaluate((el) => el.getBoundingClientRect().top)) > top + 20, "the table moved");
    await shot("sticky-bar-after-move");
    await until(consistent, "the bar to follow the table down", FAULT_MS);
    assert.equal(await bar.count(), 0);
    await system.click();
    await until(async () => (await system.getAttribute("aria-expanded")) === "false", "the section closed");
    await until(consistent, "the bar to come back with the table", FAULT_MS);
    assert.equal(await bar.count(), 1);
  } finally {
    await page.setViewportSize(WIDE);
  }
});

test("below 768 px a button in the content's header opens the navigation, which closes for a dialog", async () => {
  await page.setViewportSize(NARROW);
  try {
    await shot("narrow-header");
    const trigger = page.getByRole("button", { name: "Toggle Sidebar" });
    await trigger.waitFor({ timeout: FAULT_MS });
    await trigger.click();
    const sheet = page.getByRole("dialog", { name: "Sidebar" });
    await sheet.waitFor();
    await shot("narrow-sheet");
    await sheet.getByRole("button", { name: "Add", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Add an app" });
    await dialog.waitFor();
    await sheet.waitFor({ state: "hidden", timeout: FAULT_MS });
    await shot("narrow-add-app");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "hidden" });
  } finally {
    await page.setViewportSize(WIDE);
  }
});

test("with the sidebar collapsed at full width nothing of it spills into the content", async () => {
  const sidebar = page.locator("[data-slot=sidebar]").first();
  // Back at full width from the narrow test, the page first puts the sidebar beside the content
  // again; before that the shortcut would open the sheet.
  await page.locator("[data-slot=sidebar-container]").waitFor();
  await page.keyboard.press("Control+b");
  await until(async () => (await sidebar.getAttribute("data-state")) === "collapsed", "the sidebar collapsed");
  try {
    await shot("sidebar-collapsed");
    const spills = await page.evaluate(() => {
      const container = document.querySelector("[data-slot=sidebar-container]");
      const edge = container.getBoundingClientRect().right;
      const found = [];
      for (const el of container.querySelectorAll("*")) {
        if (el.closest("[data-sidebar=menu-button]")) continue;
        const rect = el.getBoundingClientRect();
        const style = getComputedStyle(el);
        if (rect.width === 0 || style.visibility === "hidden" || Number(style.opacity) === 0) continue;
        const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.data.trim());
        if (rect.right > edge + 0.5 && (ownText || el.children.length === 0)) found.push(el.textContent || el.tagName);
      }
      return found;
    });
    assert.deepEqual(spills, []);
  } finally {
    await page.keyboard.press("Control+b");
    await until(async () => (await sidebar.getAttribute("data-state")) === "expanded", "the sidebar back");
  }
});

test("the main window cannot be dragged smaller than every screen needs", async () => {
  const size = (out) => {
    const found = / (\d+)x(\d+)\s*$/.exec(out.trim());
    assert.ok(found, out);
    return { width: Number(found[1]), height: Number(found[2]) };
  };
  const small = size(sim("ui", "move", "100", "100", "300", "200"));
  // The app's own picture of its window, at the size it was left at.
  sim("ui", "screenshot", join(shots, "walk-window-minimum.png"));
  assert.deepEqual(small, { width: 640, height: 480 });
  assert.deepEqual(size(sim("ui", "move", "100", "100", "1200", "800")), WIDE);
});
