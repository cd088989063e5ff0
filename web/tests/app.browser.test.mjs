// The desktop program itself on a simulated PC: the real pivane.exe, attached to over the
// DevTools port of its Chromium, receives the page's messages through the bridge and answers
// with its pushes and worker replies.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { startApp } from "./support/app-session.mjs";

const SIM = process.env.PIVANE_SIM;
const STEAM = "C:\\Program Files (x86)\\Steam\\steam.exe";
let folder;
let root;
let app;
let browser;
let page;

const sim = (...args) => execFileSync(SIM, ["--root", root, ...args], { encoding: "utf8" });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "pivane-app-"));
  root = join(folder, "pc");
  execFileSync(SIM, ["create", root]);
  sim("install");
  // The dialogs' answers, in the order the tests open them.
  const machineFile = join(root, "machine.json");
  const machine = JSON.parse(readFileSync(machineFile, "utf8"));
  const units = (text) => [...text].map((c) => c.charCodeAt(0));
  machine.ui_answers = {
    dialog: [STEAM, "cancel", { utf16: [...units("C:\\Games\\"), 0xd800, ...units(".exe")] }],
  };
  writeFileSync(machineFile, JSON.stringify(machine, null, 2));
  ({ app, browser, page } = await startApp({ simPath: SIM, root }));
  await page.evaluate(() => {
    window.received = [];
    window.pivane.onMessage((m) => window.received.push(m));
  });
});

after(async () => {
  await browser?.close().catch(() => {});
  if (app && app.exitCode === null) {
    const ended = new Promise((resolve) => app.on("exit", resolve));
    sim("ui", "tray-menu", "Exit");
    await ended;
  }
  rmSync(folder, { recursive: true, force: true });
});

const waitFor = async (predicate) => {
  for (let i = 0; i < 600; i++) {
    const received = await page.evaluate(() => window.received);
    if (predicate(received)) return received;
    await sleep(100);
  }
  return page.evaluate(() => window.received);
};

test('"ready" brings every channel once, in order', async () => {
  await page.evaluate(() => {
    window.received.length = 0;
    window.pivane.send("ready", null);
  });
  // The subscriptions and the update check push on their own too; one refresh is pushed
  // in one go on the UI thread, so its nine channels stay together.
  const received = await waitFor(together);
  assert.ok(together(received), JSON.stringify(received.map((m) => m.channel)));
  const mode = received.find((m) => m.channel === "mode");
  assert.deepEqual(mode.payload, { mode: "terms", message: null });
});

const ORDER = [
  "mode",
  "startWithWindowsOffer",
  "theme",
  "selection",
  "activityColumns",
  "status",
  "update",
  "rules",
  "activity",
];
const together = (r) => {
  const channels = r.filter((m) => m.channel).map((m) => m.channel);
  return channels.some((_, i) => ORDER.every((c, k) => channels[i + k] === c));
};

test("hidden to the tray and shown again, the page gets every channel anew", async () => {
  await page.evaluate(() => {
    window.received.length = 0;
  });
  sim("ui", "close");
  // The click is for a window hidden to the tray: its close is waited for, not guessed.
  const mainVisible = () =>
    JSON.parse(sim("ui", "windows", "--json")).windows.find((w) => w.class === "PivaneWebView2Host")?.visible;
  for (const end = Date.now() + 30_000; mainVisible() !== false && Date.now() < end;) await sleep(100);
  assert.equal(mainVisible(), false);
  sim("ui", "tray-click");
  const received = await waitFor(together);
  assert.ok(together(received), JSON.stringify(received.map((m) => m.channel)));
});

const pick = async (id) => {
  await page.evaluate((id) => {
    window.received.length = 0;
    window.chrome.webview.postMessage(JSON.stringify({ id, type: "pickExecutable", payload: null }));
  }, id);
  const received = await waitFor((r) => r.some((m) => m.id === id));
  return received.find((m) => m.id === id);
};

test("a picked program answers its own request with its path and name", async () => {
  const reply = await pick(41);
  assert.equal(reply.ok, true);
  assert.equal(reply.result.path, STEAM);
  assert.equal(typeof reply.result.name, "string");
});

test("a cancelled dialog answers with null", async () => {
  const reply = await pick(42);
  assert.deepEqual(reply, { id: 42, ok: true, result: null });
});

test("a picked path that is not valid Unicode is refused, not changed", async () => {
  const reply = await pick(43);
  assert.deepEqual(reply, { id: 43, ok: false, error: "the chosen path cannot be used: it is not valid Unicode" });
});
