import { describe, expect, it } from "vitest";

import { measurePlacement } from "@/components/sticky-scrollbar";

// A container with the geometry a real layout would give it.
function box(g: {
  scrollWidth: number;
  clientWidth: number;
  offsetWidth: number;
  left: number;
  top: number;
  bottom: number;
  width: number;
}) {
  const el = document.createElement("div");
  Object.defineProperties(el, {
    scrollWidth: { value: g.scrollWidth },
    clientWidth: { value: g.clientWidth },
    offsetWidth: { value: g.offsetWidth },
  });
  el.getBoundingClientRect = () => ({ left: g.left, top: g.top, bottom: g.bottom, width: g.width }) as DOMRect;
  return el;
}

describe("measurePlacement", () => {
  const wide = { scrollWidth: 2000, clientWidth: 785, offsetWidth: 800, left: 20, width: 800 };
  it.each([
    [
      "a wide table running past the window",
      { ...wide, top: 100, bottom: 1500 },
      { left: 20, width: 785, scrollWidth: 2000 },
    ],
    ["its own scrollbar in view", { ...wide, top: 100, bottom: 700 }, null],
    ["scrolled above the window", { ...wide, top: -900, bottom: -10 }, null],
    ["below the window", { ...wide, top: 900, bottom: 1900 }, null],
    ["not wider than its view", { ...wide, scrollWidth: 785, top: 100, bottom: 1500 }, null],
  ])("%s", (_name, geometry, expected) => {
    expect(measurePlacement(box(geometry), 800)).toEqual(expected);
  });
});
