// The real desktop program on a simulated PC, with Playwright attached to its browser over
// the DevTools port the sim opens on loopback. Shared by the browser tests and the demo.
import { execFileSync, spawn } from "node:child_process";
import { openSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { join } from "node:path";

import { chromium } from "playwright-core";

export const ORIGIN = "https://pivane.invalid";
export const APP = "C:\\Program Files\\Pivane\\pivane.exe";
export const SERVICE = "C:\\Program Files\\Pivane\\pivane-service.exe";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Each step waits for what it needs, within a deadline for a sanitizer build on a busy machine.
export const STEP_MS = 60_000;

export async function until(check, what, ms = STEP_MS) {
  const end = Date.now() + ms;
  for (;;) {
    let last;
    try {
      if (await check()) return;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await sleep(100);
  }
}

// A picture of what rests on screen: the open and close animations are let run out first.
export async function settledScreenshot(page, path) {
  await page.evaluate(async () => {
    for (let i = 0; i < 10 && document.getAnimations().length > 0; i++)
      await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null)));
  });
  await page.screenshot({ path });
}

export function simOf(simPath, root) {
  return (...args) => execFileSync(simPath, ["--root", root, ...args], { encoding: "utf8" });
}

/** The Windows path's file in the sim root. */
export function hostPath(simPath, root, windowsPath) {
  return execFileSync(simPath, ["--root", root, "path", windowsPath], { encoding: "utf8" }).trim();
}

async function devToolsPort(root) {
  const file = join(root, "drive_c/Users/alex/AppData/Local/Pivane/WebView2/DevToolsActivePort");
  for (let i = 0; i < 600; i++) {
    try {
      const port = Number(readFileSync(file, "utf8").split("\n")[0]);
      if (port > 0) return port;
    } catch {
      // not written yet
    }
    await sleep(100);
  }
  throw new Error("the app's browser named no DevTools port");
}

/**
 * Starts pivane.exe on the machine and attaches to its page. `env` adds to the process
 * environment; DISPLAY is dropped unless `headful` is set, so pictures are the same
 * everywhere.
 */
export async function startApp({ simPath, root, env = {}, headful = false, args = [], logFile = null }) {
  const environment = { ...process.env, PIVANE_SIM_WEBVIEW_DEBUG_PORT: "0", ...env };
  if (!headful) delete environment.DISPLAY;
  // A port file left by an earlier run would name a closed port.
  rmSync(join(root, "drive_c/Users/alex/AppData/Local/Pivane/WebView2/DevToolsActivePort"), { force: true });
  // With a log file the app is left to run on its own once this process ends.
  const output = logFile ? openSync(logFile, "a") : "inherit";
  const app = spawn(simPath, ["--root", root, "run", APP, ...args], {
    stdio: ["ignore", output, output],
    env: environment,
    detached: logFile !== null,
  });
  if (logFile) app.unref();
  const exited = new Promise((resolve) => app.on("exit", (code) => resolve(code)));
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${await devToolsPort(root)}`);
  let page;
  for (let i = 0; i < 300 && !page; i++) {
    page = browser
      .contexts()
      .flatMap((c) => c.pages())
      .find((p) => p.url().startsWith(`${ORIGIN}/`));
    if (!page) await sleep(100);
  }
  if (!page) throw new Error("the app's page is not open in its browser");
  return { app, browser, page, exited };
}

/** Ends the app from its tray menu and waits for it. */
export async function exitApp(session, sim) {
  await session.browser?.close().catch(() => {});
  if (session.app.exitCode === null) {
    sim("ui", "tray-menu", "Exit");
    return session.exited;
  }
  return session.app.exitCode;
}

/**
 * Walks a first start: agrees to the terms, reads the welcome and the traffic notes, enables
 * Pivane (with or without starting with Windows) and waits for the add-app dialog that follows.
 */
export async function walkFirstStart(page, { startWithWindows = true, shot } = {}) {
  const agree = page.getByRole("button", { name: "Agree & Continue" });
  await page.getByText("Version ").first().waitFor();
  await shot?.("terms");
  await page.getByRole("checkbox", { name: "I have read and agree to the End User License Agreement." }).click();
  await agree.click();
  await page.getByRole("heading", { name: "Send each app out the connection you choose" }).waitFor();
  await shot?.("welcome");
  await page.getByRole("button", { name: "Next step" }).click();
  await page.getByRole("heading", { name: "What Pivane does, and what it leaves alone" }).waitFor();
  await shot?.("traffic");
  await page.getByRole("button", { name: "Next step" }).click();
  await page.getByRole("heading", { name: "Start split tunnelling" }).waitFor();
  if (!startWithWindows) await page.getByRole("checkbox", { name: "Start Pivane when Windows starts" }).click();
  await shot?.("start");
  await page.getByRole("button", { name: "Enable Pivane" }).click();
  await page.getByRole("dialog", { name: "Add an app" }).waitFor({ timeout: 120_000 });
}

/** Waits until no process that names the folder on its command line is left (at most 30 s). */
export async function waitForProcessesOf(folder) {
  for (let i = 0; i < 300; i++) {
    const alive = readdirSync("/proc").filter((pid) => {
      if (!/^\d+$/.test(pid) || Number(pid) === process.pid) return false;
      try {
        return readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(folder);
      } catch {
        return false;
      }
    });
    if (alive.length === 0) return;
    await sleep(100);
  }
}
