import { describe, expect, it } from "vitest";

import type { UpdateProgress } from "@/bridge/types";
import { rollbackOffer, updateStatus, upgradeOffer } from "@/views/settings/test-records";
import {
  bannerText,
  bannerTitle,
  dialogTitle,
  downloadLabel,
  installExplanation,
  installLabel,
  statusLine,
} from "@/views/settings/update-labels";

const progress = (change: Partial<UpdateProgress>): UpdateProgress => ({
  phase: "idle",
  percent: null,
  progress: null,
  error: null,
  ...change,
});

describe("downloadLabel", () => {
  it.each([
    [{ phase: "downloading", percent: null }, "5.1 MB", "Downloading…"],
    [{ phase: "downloading", percent: 0 }, "5.1 MB", "Downloading 0%"],
    [{ phase: "downloading", percent: 42 }, "5.1 MB", "Downloading 42%"],
    [{ phase: "ready", percent: 100 }, "5.1 MB", "Downloaded"],
    [{ phase: "failed", error: "The download broke off." }, "5.1 MB", "Retry download"],
    [{ phase: "idle" }, "5.1 MB", "Download (5.1 MB)"],
    [{ phase: "idle" }, null, "Download"],
  ] as const)("%j with size %j reads %j", (download, size, label) => {
    expect(downloadLabel(upgradeOffer({ download: progress(download), size }))).toBe(label);
  });
});

describe("installLabel", () => {
  it.each([
    ["rollback", "Roll back"],
    ["upgrade", "Install now"],
    [null, "Install now"],
  ] as const)("direction %j reads %j", (direction, label) => {
    expect(installLabel(upgradeOffer({ direction }))).toBe(label);
  });
});

describe("statusLine", () => {
  it.each([
    ["a check in flight", upgradeOffer(), true, null, "Checking for updates…"],
    ["before the first push", undefined, false, null, "Loading…"],
    [
      "a check that failed",
      updateStatus({ error: "Could not reach the update server: refused" }),
      false,
      null,
      "Could not reach the update server: refused",
    ],
    ["a request that failed", updateStatus(), false, "Pivane didn't answer.", "Pivane didn't answer."],
    ["nothing offered", updateStatus(), false, null, "Pivane is up to date."],
    ["an upgrade", upgradeOffer(), false, null, "An update to 1.4.0 is available (published 16 September 2026)."],
    ["an upgrade without a date", upgradeOffer({ published: null }), false, null, "An update to 1.4.0 is available."],
    ["a rollback", rollbackOffer(), false, null, "A rollback to 1.2.9 is available (published 5 March 2025)."],
  ])("%s", (_name, update, busy, failure, text) => {
    expect(statusLine(update, busy, failure)).toBe(text);
  });
});

describe("banner and dialog texts", () => {
  it("names the offer", () => {
    expect(bannerTitle(upgradeOffer())).toBe("Pivane 1.4.0 is available");
    expect(bannerTitle(rollbackOffer())).toBe("Roll back to Pivane 1.2.9");
    expect(dialogTitle(upgradeOffer())).toBe("What's new in Pivane 1.4.0");
    expect(dialogTitle(rollbackOffer())).toBe("Roll back to Pivane 1.2.9");
  });

  it.each([
    [
      "the download's error first",
      upgradeOffer({ download: progress({ phase: "failed", error: "Disk full." }) }),
      "Disk full.",
    ],
    ["then the summary", upgradeOffer(), "Faster rule changes."],
    ["an upgrade without notes", upgradeOffer({ summary: null }), "A new version is ready to install."],
    ["a rollback without notes", rollbackOffer(), "Pivane 1.3.0 can be replaced with the earlier 1.2.9."],
  ])("banner text: %s", (_name, update, text) => {
    expect(bannerText(update)).toBe(text);
  });

  it.each([
    [
      upgradeOffer({ restartsService: true }),
      "Installing updates Pivane from 1.3.0 to 1.4.0. While Pivane restarts to apply it, your rules stop working for a moment - traffic follows its normal routing until Pivane is back, then they resume automatically. You'll be asked once to allow the update to make changes.",
    ],
    [
      rollbackOffer({ restartsService: false }),
      "Installing rolls Pivane back from 1.3.0 to 1.2.9. Only the Pivane window closes and reopens - the service keeps running, so your rules stay in effect throughout. You'll be asked once to allow the update to make changes.",
    ],
    [
      upgradeOffer({ offeredVersion: null, restartsService: false }),
      "Installing updates Pivane from 1.3.0 to . Only the Pivane window closes and reopens - the service keeps running, so your rules stay in effect throughout. You'll be asked once to allow the update to make changes.",
    ],
  ])("explains the install %#", (update, text) => {
    expect(installExplanation(update)).toBe(text);
  });
});
