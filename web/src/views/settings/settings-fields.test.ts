import { describe, expect, it } from "vitest";

import {
  recordsBoundsText,
  recordsToSave,
  retentionBoundsText,
  retentionSecsToSave,
} from "@/views/settings/settings-fields";
import { SETTINGS } from "@/views/settings/test-records";

describe("retentionSecsToSave", () => {
  it.each([
    ["0", 60],
    ["", 60],
    ["abc", 60],
    ["-5", 60],
    ["1", 60],
    ["10", 600],
    ["1440", 86400],
    ["2000", 86400],
    ["1.5", 90],
    ["1.001", 60],
  ])("%j minutes saves %i s", (text, secs) => {
    expect(retentionSecsToSave(text, SETTINGS)).toBe(secs);
  });
});

describe("recordsToSave", () => {
  it.each([
    ["0", 100],
    ["", 100],
    ["x", 100],
    ["5000", 5000],
    ["200000", 200000],
    ["250000", 200000],
    ["1234.6", 1235],
  ])("%j connections saves %i", (text, count) => {
    expect(recordsToSave(text, SETTINGS)).toBe(count);
  });
});

describe("bounds texts", () => {
  it("writes the bounds in minutes and in grouped connection counts, joined by an en dash", () => {
    expect(retentionBoundsText(SETTINGS)).toBe("1–1440 minutes");
    expect(recordsBoundsText(SETTINGS)).toBe(`100–${(200000).toLocaleString()} connections`);
  });

  it("rounds bounds that are not whole minutes", () => {
    expect(retentionBoundsText({ ...SETTINGS, retentionMinSecs: 90, retentionMaxSecs: 3629 })).toBe("2–60 minutes");
  });
});
