// What a person sees of the page in the app's own view: the real host serves it from memory
// in Chromium, and this test attaches to that same browser over its loopback DevTools port.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { createInterface } from "node:readline";

import { chromium } from "playwright-core";

const ORIGIN = "https://pivane.invalid";
const shots = process.env.PIVANE_SCREENSHOT_DIR ?? "screenshots";
let harness;
let browser;
let page;

function startHarness() {
  harness = spawn(process.env.PIVANE_WEBVIEW_HARNESS, [], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the harness named no port within 30 s")), 30000);
    harness.on("exit", (code) => reject(new Error(`the harness ended with ${code}`)));
    createInterface({ input: harness.stdout }).on("line", (line) => {
      const port = /^port (\d+)$/.exec(line);
      if (port) {
        clearTimeout(timer);
        resolve(Number(port[1]));
      }
    });
  });
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  const port = await startHarness();
  browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  page = browser
    .contexts()
    .flatMap((c) => c.pages())
    .find((p) => p.url().startsWith(`${ORIGIN}/`));
  assert.ok(page, "the app's page is open in the browser");
});

after(async () => {
  await browser?.close();
  if (harness && harness.exitCode === null) {
    const ended = new Promise((resolve) => harness.on("exit", resolve));
    harness.stdin.end();
    await ended;
  }
});

// Colours as they rest: the kit's transitions are let run to their end first.
const colour = async (locator, property) => {
  await page.evaluate(async () => {
    for (let i = 0; i < 10 && document.getAnimations().length > 0; i++)
      await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null)));
  });
  return locator.evaluate((el, p) => getComputedStyle(el)[p], property);
};

// Before the app's first push the page shows its waiting card; that is enough to see the
// stylesheet, the tokens and the font at work under the host's policy.
test("the page shows in the light theme with the Inter font, and nothing breaks its policy", async () => {
  await page.addInitScript(() => {
    window.violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.violations.push(e.violatedDirective));
  });
  await page.reload();
  await assert.doesNotReject(page.getByText("Getting things ready...").waitFor());
  await page.evaluate(() => document.fonts.ready);
  assert.equal(await page.evaluate(() => document.fonts.check("600 24px 'Inter Variable'")), true);
  assert.equal(
    await page.evaluate(() => [...document.fonts].some((f) => f.family === "Inter Variable" && f.status === "loaded")),
    true,
  );
  assert.equal(await colour(page.locator("body"), "backgroundColor"), "oklch(1 0 0)");
  assert.equal(await colour(page.locator("body"), "color"), "oklch(0.141 0.005 285.823)");
  const scripts = await page.evaluate(() => [...document.scripts].map((s) => ({ src: s.src, inline: !s.src })));
  assert.equal(scripts.length, 1);
  assert.equal(scripts[0].inline, false);
  assert.equal((await page.evaluate(() => document.styleSheets.length)) >= 1, true);
  await page.screenshot({ path: join(shots, "page-waiting-light.png"), fullPage: true });
  assert.deepEqual(await page.evaluate(() => window.violations), []);
});

test("the dark class turns every token dark", async () => {
  await page.evaluate(
    () => document.documentElement.classList.replace("light", "dark") || document.documentElement.classList.add("dark"),
  );
  assert.equal(await colour(page.locator("body"), "backgroundColor"), "oklch(0.141 0.005 285.823)");
  assert.equal(await colour(page.locator("[data-slot=card]"), "backgroundColor"), "oklch(0.21 0.006 285.885)");
  await page.screenshot({ path: join(shots, "page-waiting-dark.png"), fullPage: true });
  await page.evaluate(() => document.documentElement.classList.replace("dark", "light"));
});

test("a client route serves the page under its policy, a missing file is 404", async () => {
  const route = await page.goto(`${ORIGIN}/some/route`);
  assert.equal(route.status(), 200);
  const headers = route.headers();
  assert.equal(headers["content-type"], "text/html; charset=utf-8");
  assert.match(headers["content-security-policy"], /default-src 'self'; script-src 'self';.*connect-src 'none'/);
  await assert.doesNotReject(page.getByText("Getting things ready...").waitFor());
  assert.equal(new URL(page.url()).pathname, "/some/route");

  // Chromium shows its own error page for an empty 404 and fails the navigation; the
  // response itself is what the view served.
  const [missing] = await Promise.all([
    page.waitForResponse(`${ORIGIN}/assets/x.js`),
    page.goto(`${ORIGIN}/assets/x.js`).catch(() => null),
  ]);
  assert.equal(missing.status(), 404);
  assert.equal(missing.statusText(), "Not Found");
});
