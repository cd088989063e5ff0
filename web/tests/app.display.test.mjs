// The desktop program on a simulated PC with a display (an X server of its own, Xvfb): its
// Chromium window is the main window as a person sees it. It takes the main window's place
// and size, follows a drag of the frame, and goes out of sight while the window is hidden in
// the notification area.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { startApp } from "./support/app-session.mjs";

const SIM = process.env.PIVANE_SIM;
let folder;
let root;
let display;
let app;
let browser;
let page;
let targetId;
let session;

const sim = (...args) => execFileSync(SIM, ["--root", root, ...args], { encoding: "utf8" });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// An X server on the first free display; it names the display once it takes connections.
function startDisplay() {
  return new Promise((resolve, reject) => {
    const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "inherit", "pipe"],
    });
    let text = "";
    server.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve({ server, name: `:${text.trim()}` });
    });
    server.on("error", reject);
    server.on("exit", (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
}

before(async () => {
  display = await startDisplay();
  folder = mkdtempSync(join(tmpdir(), "pivane-display-"));
  root = join(folder, "pc");
  execFileSync(SIM, ["create", root]);
  sim("install");
  ({ app, browser, page } = await startApp({ simPath: SIM, root, env: { DISPLAY: display.name }, headful: true }));
  const pageSession = await page.context().newCDPSession(page);
  targetId = (await pageSession.send("Target.getTargetInfo")).targetInfo.targetId;
  session = await browser.newBrowserCDPSession();
});

after(async () => {
  await browser?.close().catch(() => {});
  if (app && app.exitCode === null) {
    const ended = new Promise((resolve) => app.on("exit", resolve));
    sim("ui", "tray-menu", "Exit");
    await ended;
  }
  display?.server.kill();
  rmSync(folder, { recursive: true, force: true });
});

// The browser window as the X server has it, and the sim's main window.
const browserWindow = async () => (await session.send("Browser.getWindowForTarget", { targetId })).bounds;
const mainWindow = () => {
  const state = JSON.parse(sim("ui", "windows", "--json"));
  const w = state.windows.find((x) => x.class === "PivaneWebView2Host");
  const { left, top, right, bottom } = w.rect;
  return { visible: w.visible, left, top, width: right - left, height: bottom - top };
};

// Waits until the browser window is as `wanted` says (a deadline for a loaded machine).
async function until(wanted) {
  let last;
  for (let i = 0; i < 300; i++) {
    last = await browserWindow();
    if (wanted(last)) return last;
    await sleep(100);
  }
  return last;
}

const placedAt = (w) => (b) =>
  b.windowState === "normal" && b.left === w.left && b.top === w.top && b.width === w.width && b.height === w.height;

test("shown, the browser window is the main window, and the page fills it", async () => {
  const main = mainWindow();
  assert.deepEqual(main, { visible: true, left: 360, top: 120, width: 1200, height: 800 });
  const bounds = await until(placedAt(main));
  assert.ok(placedAt(main)(bounds), JSON.stringify(bounds));
  const viewport = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
  assert.equal(viewport[0], main.width);
  assert.ok(viewport[1] > 0 && viewport[1] < main.height, `${viewport}`);
});

test("a drag of the main window's frame moves and sizes the browser window with it", async () => {
  sim("ui", "move", "100", "50", "1000", "700");
  const main = mainWindow();
  assert.deepEqual(main, { visible: true, left: 100, top: 50, width: 1000, height: 700 });
  const bounds = await until(placedAt(main));
  assert.ok(placedAt(main)(bounds), JSON.stringify(bounds));
});

test("hidden to the tray it is out of sight, and shown again it is back in place", async () => {
  sim("ui", "close");
  const away = (b) => b.windowState === "minimized" || (b.left <= -32000 && b.top <= -32000);
  const hidden = await until(away);
  assert.ok(away(hidden), JSON.stringify(hidden));
  assert.equal(mainWindow().visible, false);

  sim("ui", "tray-click");
  const main = { visible: true, left: 100, top: 50, width: 1000, height: 700 };
  const bounds = await until(placedAt(main));
  assert.ok(placedAt(main)(bounds), JSON.stringify(bounds));
  assert.deepEqual(mainWindow(), main);
});
