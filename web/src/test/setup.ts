import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

// jsdom has no layout: the window width the media queries see is set per test.
let width = 1024;
export function setWindowWidth(px: number) {
  width = px;
}

window.matchMedia = (query: string) => {
  const max = /max-width:\s*(\d+)px/.exec(query);
  return {
    matches: max ? width <= Number(max[1]) : false,
    media: query,
    onchange: null,
    addEventListener: () => {},
    removeEventListener: () => {},
    addListener: () => {},
    removeListener: () => {},
    dispatchEvent: () => false,
  } as MediaQueryList;
};

// jsdom has no ResizeObserver; the kit's check boxes measure themselves with one inside a form.
if (typeof ResizeObserver === "undefined") {
  window.ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}

afterEach(() => {
  cleanup();
  width = 1024;
});
