import { describe, expect, it } from "vitest";

import { cn } from "@/lib/utils";

describe("cn", () => {
  it.each([
    [["text-sm", "text-lg"], "text-lg"],
    [["px-2 py-1", "px-4"], "py-1 px-4"],
    [["bg-primary", false && "bg-secondary", undefined, "font-medium"], "bg-primary font-medium"],
    [["h-8", { "h-6": true }], "h-6"],
  ])("merges %j into %s", (inputs, expected) => {
    expect(cn(...inputs)).toBe(expected);
  });
});
