// The whole system as a person meets it: the real service and the real desktop program with
// its page on a simulated PC, driven through the page with Playwright. Each step checks what
// the program stored (rules.json) and what the service made of it (the filters). Pictures of
// each screen are saved for a person to look at.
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
import { startLocalServer } from "./support/local-servers.mjs";

const SIM = process.env.PIVANE_SIM;
const shots = process.env.PIVANE_SCREENSHOT_DIR ?? "screenshots";
let folder;
let root;
let sim;
let session;
let page;
// The maker's servers on loopback: the update feed offers 1.4.0 from the start.
let server;
const OFFERED = "1.4.0";

const rulesFile = () => hostPath(SIM, root, "C:\\ProgramData\\Pivane\\rules.json");
const rules = () => JSON.parse(readFileSync(rulesFile(), "utf8"));
const groupNamed = (name) => rules().rule_groups.find((g) => g.name === name);
async function shot(name) {
  await settledScreenshot(page, join(shots, `system-${name}.png`));
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  folder = mkdtempSync(join(tmpdir(), "pivane-system-"));
  root = join(folder, "pc");
  execFileSync(SIM, ["create", root]);
  sim = simOf(SIM, root);
  sim("install");
  server = await startLocalServer({
    dir: join(folder, "ca"),
    manifest: {
      stable: { version: OFFERED, notes: { summary: "Faster rule changes.", changes: ["Rules apply in a blink."] } },
    },
  });
  // The programs take their environment from the machine.
  const machineFile = join(root, "machine.json");
  const machine = JSON.parse(readFileSync(machineFile, "utf8"));
  Object.assign(machine.environment, server.environment);
  writeFileSync(machineFile, JSON.stringify(machine, null, 2));
  session = await startApp({ simPath: SIM, root });
  page = session.page;
  page.setDefaultTimeout(STEP_MS);
  // Every document from the next load on counts what the host's policy refused.
  await page.addInitScript(() => {
    window.violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  await page.reload();
});

after(async () => {
  if (session) await exitApp(session, sim).catch(() => {});
  try {
    sim("run", "C:\\Program Files\\Pivane\\pivane-service.exe", "stop");
  } catch {
    // never installed
  }
  await server?.close();
  // The app's browser and the service end a moment after they are told to; their files go after.
  await waitForProcessesOf(root);
  rmSync(folder, { recursive: true, force: true });
});

test("a first start walks the terms, the welcome and the onboarding, and enabling starts the service", async () => {
  await walkFirstStart(page, { shot });
  // Enabling asks for the start; the service says it runs once it is up.
  await until(() => /^PivaneService\s.*running/m.test(sim("scm", "list")), "the service running");
  await shot("add-app-after-enable");
});

test("a running app added with its folder opens in the sidebar, and the service steers it", async () => {
  const dialog = page.getByRole("dialog", { name: "Add an app" });
  await dialog.getByRole("button", { name: /^Steam/ }).click();
  await dialog.getByRole("radio", { name: /Its folder/ }).click();
  await dialog.getByLabel("Name").waitFor();
  await shot("add-app-steam-folder");
  const add = dialog.getByRole("button", { name: "Add app" });
  await until(() => add.isEnabled(), "the choice to validate");
  await add.click();
  await dialog.waitFor({ state: "hidden" });

  await until(() => groupNamed("Steam"), "the group in rules.json");
  assert.deepEqual(groupNamed("Steam").group_match_type, { FolderPath: "C:\\Program Files (x86)\\Steam" });
  const active = page.locator("[data-sidebar=menu-button][data-active=true]");
  await until(async () => (await active.textContent()).includes("Steam"), "the new group selected");
  await page.getByRole("heading", { level: 1, name: "Steam" }).waitFor();
  await shot("app-page-steam");
});

const steamRules = () => groupNamed("Steam").rules;
const targetName = (rule) => rule.action_type.DivertAction?.target_interface_ipv4?.Adapter?.name;

test("a rule typed in the editor is evaluated, saved and shown with its chips", async () => {
  await page.getByRole("button", { name: "Add rule" }).click();
  const editor = page.getByRole("dialog", { name: "Add Rule" });
  await editor.getByLabel("IP addresses").fill("203.0.113.0/24, 198.51.100.7");
  const wifi = editor.getByRole("button", { name: "Wi-Fi", exact: true });
  await wifi.waitFor();
  await wifi.click();
  await editor.getByLabel("Rule name (optional)").fill("Game servers");
  await shot("rule-editor");
  const save = editor.getByRole("button", { name: "Add Rule" });
  await until(() => save.isEnabled(), "the evaluation to allow saving");
  await save.click();
  await editor.waitFor({ state: "hidden" });

  await until(() => steamRules().some((r) => r.name === "Game servers"), "the rule in rules.json");
  const rule = steamRules().find((r) => r.name === "Game servers");
  assert.equal(targetName(rule), "Wi-Fi");
  assert.match(JSON.stringify(rule), /203\.0\.113\.0\/24/);
  await page.getByText("Game servers").waitFor();
  await page.getByText("198.51.100.7").first().waitFor();
  // The service applies the stored rules on its own time.
  await until(() => /remote in 203\.0\.113\.0\/24/.test(sim("wfp", "show")), "the rule's filters");
  await shot("rule-saved");
});

async function choose(chooserName, option) {
  await page.getByRole("combobox", { name: chooserName }).click();
  await page.getByRole("option", { name: option }).click();
}

test("a rule is retargeted through its chooser", async () => {
  await choose("Connection for Game servers", /Ethernet/);
  await until(() => targetName(steamRules().find((r) => r.name === "Game servers")) === "Ethernet", "the new target");
});

test("an automatic rule made the user's own goes back to the system after a confirmation", async () => {
  const before = steamRules().length;
  await choose("Connection for 192.168.178.0/24", /Ethernet/);
  await page.getByText("This is now your own rule. To undo it, choose System routed.").waitFor();
  await until(() => steamRules().length === before + 1, "the user's own rule stored");
  await shot("own-rule");
  await choose("Connection for 192.168.178.0/24", /^System routed/);
  const confirm = page.getByRole("alertdialog");
  await confirm.waitFor();
  await shot("follow-the-system-confirm");
  await confirm.getByRole("button").last().click();
  await until(() => steamRules().length === before, "the user's rule removed");
  await page.getByText("This is now your own rule. To undo it, choose System routed.").waitFor({ state: "hidden" });
});

const settingsFile = () =>
  JSON.parse(readFileSync(hostPath(SIM, root, "C:\\ProgramData\\Pivane\\settings.json"), "utf8"));

const STEAM_PID = 4207044;
const EDGE_PID = 4206120;
const GIT_PID = 4207612;

test("played traffic shows in the activity table, with search, filters, sort and collapse", async () => {
  const scenario = join(folder, "traffic.json");
  const steam = { pid: STEAM_PID, protocol: "TCP", remote: "162.254.196.84", port: 27019 };
  writeFileSync(
    scenario,
    JSON.stringify({
      traffic: [
        steam,
        steam,
        steam,
        { pid: EDGE_PID, protocol: "TCP", remote: "140.82.121.4", port: 443 },
        { pid: GIT_PID, protocol: "TCP", remote: "10.20.4.12", port: 443 },
      ],
    }),
  );
  sim("traffic", "--scenario", scenario);
  await page.getByRole("button", { name: /All activity/ }).click();
  const rows = page.locator("tbody tr").filter({ has: page.locator("td") });
  const rowsWith = (text) => rows.filter({ hasText: text });
  await rowsWith("140.82.121.4").first().waitFor();
  await until(async () => (await rowsWith("162.254.196.84").count()) === 1, "the repeats collapsed into one row");
  await rowsWith("162.254.196.84").getByText("3×").waitFor();
  await shot("all-activity");

  await page.getByRole("switch", { name: "Collapse repeats" }).click();
  await until(async () => (await rowsWith("162.254.196.84").count()) === 3, "every single connection");
  await page.getByRole("switch", { name: "Collapse repeats" }).click();

  const search = page.getByPlaceholder("Search connections…");
  await search.fill("140.82");
  await until(async () => (await rows.count()) === 1, "the search to leave one row");
  await search.fill("no such thing");
  await page.getByText("No connections match your search and filters.").waitFor();
  await search.fill("");

  await page
    .getByRole("columnheader", { name: /Destination/ })
    .getByRole("button")
    .click();
  await until(async () => (await rows.first().textContent()).includes("10.20.4.12"), "the rows sorted by destination");

  // The toolbar's filter comes before the column's sort button of the same name.
  const appFilter = page.getByRole("button", { name: "App", exact: true }).first();
  await appFilter.click();
  await page
    .getByRole("menuitemcheckbox")
    .filter({ hasText: /msedge/i })
    .click();
  await page.keyboard.press("Escape");
  await until(
    async () => (await rows.count()) === 1 && (await rows.first().textContent()).includes("140.82.121.4"),
    "the app filter",
  );
  await shot("activity-filtered");
  // With a value chosen the button's name carries their count.
  await page.getByRole("button", { name: "App 1", exact: true }).click();
  await page
    .getByRole("menuitemcheckbox")
    .filter({ hasText: /msedge/i })
    .click();
  await page.keyboard.press("Escape");
  await until(async () => (await rows.count()) === 3, "every row back");
});

test("a column change survives a reload of the page", async () => {
  await page.getByRole("button", { name: "Columns" }).click();
  await page.getByRole("menuitemcheckbox", { name: "Rule" }).click();
  await page.keyboard.press("Escape");
  await until(async () => (await page.getByRole("columnheader", { name: "Rule" }).count()) === 0, "the column hidden");
  const state = () => JSON.parse(readFileSync(hostPath(SIM, root, "C:\\ProgramData\\Pivane\\app-state.json"), "utf8"));
  await until(() => state().activity_columns?.ruleLabel === false, "the choice stored by the app");
  await page.reload();
  await page.getByRole("heading", { name: "All activity" }).waitFor();
  await page.getByRole("columnheader", { name: "App" }).waitFor();
  assert.equal(await page.getByRole("columnheader", { name: "Rule" }).count(), 0);
  assert.deepEqual(await page.evaluate(() => window.violations), []);
});

test("settings clamp what is typed to the app's bounds and store it", async () => {
  await page.getByRole("button", { name: "Settings" }).click();
  const minutes = page.getByLabel("Keep for (minutes)");
  const records = page.getByLabel("Keep at most (connections)");
  await minutes.fill("0");
  await records.fill("99999999");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Saved.").waitFor();
  assert.equal(await minutes.inputValue(), "1");
  assert.equal(await records.inputValue(), "200000");
  const stored = settingsFile();
  assert.equal(stored.activity_retention_secs, 60);
  assert.equal(stored.activity_max_records, 200000);
  await minutes.fill("2000");
  await page.getByText("Saved.").waitFor({ state: "hidden" });
  // A switch saves the typed field with it.
  await page.getByRole("switch", { name: "Hide system traffic rules" }).click();
  await until(
    () => settingsFile().activity_retention_secs === 86400 && settingsFile().hide_system_rules === true,
    "the switch and the field stored",
  );
  assert.equal(await minutes.inputValue(), "1440");
  await shot("settings");
});

test("the theme follows the app's stored choice, light and dark", async () => {
  const isDark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
  await page.getByRole("button", { name: "Dark" }).click();
  await until(isDark, "the dark theme pushed back");
  await shot("settings-dark");
  await page.getByRole("button", { name: "All activity" }).click();
  await shot("all-activity-dark");
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("button", { name: "Light" }).click();
  await until(async () => !(await isDark()), "the light theme pushed back");
});

test("a narrow window shows the sidebar as a sheet", async () => {
  const wide = page.viewportSize();
  await page.setViewportSize({ width: 600, height: 800 });
  try {
    await until(
      async () =>
        (await page.locator("[data-slot=sidebar-container]").count()) === 0 ||
        !(await page.locator("[data-slot=sidebar-container]").isVisible()),
      "the column to go",
    );
    await page.keyboard.press("Control+b");
    const sheet = page.getByRole("dialog", { name: "Sidebar" });
    await sheet.waitFor();
    await shot("narrow-sidebar-sheet");
    await sheet.getByRole("button", { name: /Steam/ }).click();
    await page.getByRole("heading", { level: 1, name: "Steam" }).waitFor();
    await sheet.waitFor({ state: "hidden" });
  } finally {
    await page.setViewportSize(wide ?? { width: 1200, height: 800 });
  }
});

test("feedback sends only the parts left ticked, with the user's and the PC's names taken out", async () => {
  await page
    .getByRole("button", { name: /Send feedback/ })
    .first()
    .click();
  await page.getByRole("heading", { level: 1, name: "Send feedback" }).waitFor();
  await page.getByText("Gathering diagnostics…").waitFor({ state: "hidden" });
  const boxes = page.locator("[id^=feedback-part-]");
  await until(async () => (await boxes.count()) > 2, "the diagnostics");
  const kinds = await boxes.evaluateAll((all) => all.map((b) => b.id.slice("feedback-part-".length)));
  // Untick all but the first two.
  for (const kind of kinds.slice(2)) await page.locator(`#feedback-part-${kind}`).click();
  await page.getByPlaceholder("What happened, or what would make Pivane better?").fill("The rule editor is lovely.");
  await shot("feedback");
  await page.getByRole("button", { name: "Send", exact: true }).click();
  await page.getByRole("heading", { name: "Thank you" }).waitFor();
  await until(() => server.feedbackRequests().length === 1, "the report at the website");
  const body = server.feedbackRequests()[0].body;
  assert.equal(body.message, "The rule editor is lovely.");
  assert.equal(body.attachment.length, 2, JSON.stringify(body.attachment).slice(0, 500));
  const text = server.feedbackRequests()[0].text;
  const names = JSON.parse(readFileSync(join(root, "machine.json"), "utf8")).environment;
  assert.equal(text.includes(names.USERNAME), false, "no user name");
  assert.equal(text.includes(names.COMPUTERNAME), false, "no PC name");
  // Nothing the page did on the way broke the host's policy.
  assert.deepEqual(await page.evaluate(() => window.violations), []);
});

// Installing ends the app (it closes for the installer), so this comes last.
test("an update offered by the feed is downloaded, verified and its installer started", async () => {
  await page.getByRole("button", { name: "Settings" }).click();
  // The check the app made at its start met the machine at its busiest (the app and its
  // browser starting, the page loading), and one that failed is only made good six hours
  // later: the offer waited for is the answer to a check asked for now.
  await page.getByRole("button", { name: "Check for updates" }).click();
  await page.getByText(`An update to ${OFFERED} is available`).first().waitFor();
  await page.getByText(`Pivane ${OFFERED} is available`).waitFor();
  await page
    .getByRole("button", { name: /^Download/ })
    .first()
    .click();
  const install = page.getByRole("button", { name: "Install now" }).first();
  await install.waitFor();
  await shot("update-ready");
  await install.click();
  const dialog = page.getByRole("dialog", { name: `What's new in Pivane ${OFFERED}` });
  await dialog.waitFor();
  await shot("update-dialog");
  // The app closes for the installer, maybe before the click has returned.
  await dialog
    .getByRole("button", { name: "Install now" })
    .click()
    .catch(() => {});
  let timer;
  const late = new Promise((_, failed) => {
    timer = setTimeout(() => failed(new Error("the app did not end for the installer")), STEP_MS);
  });
  assert.equal(await Promise.race([session.exited, late]).finally(() => clearTimeout(timer)), 0);
  const starts = readFileSync(join(root, "shell.log"), "utf8").split("\n").filter(Boolean);
  assert.ok(
    starts.some(
      (l) => l.includes("runas") && l.includes(`pivane-setup-${OFFERED}.exe`) && l.includes("/SILENT /AUTOUPDATE=1"),
    ),
    starts.join("\n"),
  );
});
