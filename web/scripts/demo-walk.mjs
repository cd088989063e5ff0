// The demo's first start of the desktop program: starts pivane.exe on the demo machine,
// walks the page past the terms and the onboarding as a person would, closes the add-app
// dialog and saves a picture of the main view. The program keeps running afterwards.
// node scripts/demo-walk.mjs PIVANE_SIM ROOT PICTURE LOG
import { simOf, sleep, startApp, walkFirstStart } from "../tests/support/app-session.mjs";

const [simPath, root, picture, logFile] = process.argv.slice(2);
const sim = simOf(simPath, root);
const session = await startApp({ simPath, root, logFile, headful: Boolean(process.env.DISPLAY) });
const { page } = session;
try {
  await walkFirstStart(page);
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Add an app" }).waitFor({ state: "hidden" });
  await page.getByRole("heading", { name: "All activity" }).waitFor();
  // Let the activity of the played traffic arrive.
  await sleep(1500);
  sim("ui", "screenshot", picture);
} finally {
  await session.browser.close().catch(() => {});
}
