import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { PathText, splitPath } from "@/components/path-text";

describe("splitPath", () => {
  const sixty = "abcdefghij".repeat(6);
  it.each([
    ["C:\\Program Files\\Mozilla Firefox\\firefox.exe", "C:\\Program Files\\Mozilla Firefox", "\\firefox.exe"],
    ["/usr/lib/chromium/chromium", "/usr/lib/chromium", "/chromium"],
    // 25 characters from the separator: too long, so the last 24 instead.
    ["C:\\Tools\\abcdefghijklmnopqrstuvwx", "C:\\Tools\\", "abcdefghijklmnopqrstuvwx"],
    // Exactly 24 from the separator: kept from it.
    ["C:\\Tools\\abcdefghijklmnopqrstuvw", "C:\\Tools", "\\abcdefghijklmnopqrstuvw"],
    [sixty, sixty.slice(0, 36), sixty.slice(36)],
    ["short.exe", "", "short.exe"],
    // A separator at the start does not count.
    ["\\abc", "", "\\abc"],
  ])("splits %s", (text, head, tail) => {
    expect(splitPath(text)).toEqual({ head, tail });
    expect(head + tail).toBe(text);
  });

  it("shows the whole text as its tooltip with the tail whole", () => {
    render(<PathText text={"C:\\Windows\\System32\\svchost.exe"} />);
    const root = screen.getByTitle("C:\\Windows\\System32\\svchost.exe");
    expect(root.children[0].className).toContain("truncate");
    expect(root.children[1].textContent).toBe("\\svchost.exe");
  });
});
