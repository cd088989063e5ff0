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

import { exitApp, hostPath, simOf, sleep, startApp, walkFirstStart } from "./support/app-session.mjs";

const SIM = process.env.PIVANE_SIM;
const shots = process.env.PIVANE_SCREENSHOT_DIR ?? "screenshots";
let folder;
let root;
let sim;
let session;
let page;

const rulesFile = () => hostPath(SIM, root, "C:\\ProgramData\\Pivane\\rules.json");
const rules = () => JSON.parse(readFileSync(rulesFile(), "utf8"));
const groupNamed = (name) => rules().rule_groups.find((g) => g.name === name);
const shot = (name) => page.screenshot({ path: join(shots, `system-${name}.png`) });

async function until(check, what, ms = 20_000) {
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

before(async () => {
  mkdirSync(shots, { recursive: true });
  folder = mkdtempSync(join(tmpdir(), "pivane-system-"));
  root = join(folder, "pc");
  execFileSync(SIM, ["create", root]);
  sim = simOf(SIM, root);
  sim("install");
  session = await startApp({ simPath: SIM, root });
  page = session.page;
  page.setDefaultTimeout(20_000);
});

after(async () => {
  if (session) await exitApp(session, sim).catch(() => {});
  try {
    sim("run", "C:\\Program Files\\Pivane\\pivane-service.exe", "stop");
  } catch {
    // never installed
  }
  rmSync(folder, { recursive: true, force: true });
});

test("a first start walks the terms, the welcome and the onboarding, and enabling starts the service", async () => {
  await walkFirstStart(page, { shot });
  const services = sim("scm", "list");
  assert.match(services, /^PivaneService\s.*running/m, services);
  await shot("add-app-after-enable");
});
