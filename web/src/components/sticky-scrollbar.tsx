import { useEffect, useRef, useState } from "react";

type Placement = { left: number; width: number; scrollWidth: number };

// Where the pinned bar goes, or null when the container needs none: it is wider than its
// view, and its bottom edge (with its own scrollbar) is below the window while its top is in it.
export function measurePlacement(container: HTMLElement, windowHeight: number): Placement | null {
  if (container.scrollWidth <= container.clientWidth) return null;
  const rect = container.getBoundingClientRect();
  if (!(rect.bottom > windowHeight && rect.top < windowHeight)) return null;
  const style = getComputedStyle(container);
  const borders = (parseFloat(style.borderLeftWidth) || 0) + (parseFloat(style.borderRightWidth) || 0);
  const verticalScrollbar = Math.max(0, container.offsetWidth - container.clientWidth - borders);
  return { left: rect.left, width: rect.width - verticalScrollbar, scrollWidth: container.scrollWidth };
}

export function StickyScrollbar({ container }: { container: HTMLElement | null }) {
  const bar = useRef<HTMLDivElement>(null);
  const [placement, setPlacement] = useState<Placement | null>(null);

  useEffect(() => {
    if (!container) {
      setPlacement(null);
      return;
    }
    const measure = () => setPlacement(measurePlacement(container, window.innerHeight));
    const observer = new ResizeObserver(measure);
    observer.observe(container);
    for (const child of Array.from(container.children)) {
      observer.observe(child);
      for (const grandchild of Array.from(child.children)) observer.observe(grandchild);
    }
    // The table also moves when the page above it changes (a rule added, a section opened)
    // while its own size stays: each box around it, up to the scrolling root, grows or shrinks.
    for (let around = container.parentElement; around; around = around.parentElement) observer.observe(around);
    window.addEventListener("scroll", measure, true);
    window.addEventListener("resize", measure);
    measure();
    return () => {
      observer.disconnect();
      window.removeEventListener("scroll", measure, true);
      window.removeEventListener("resize", measure);
    };
  }, [container]);

  useEffect(() => {
    const pinned = bar.current;
    if (!container || !pinned) return;
    // Each follows the other; the 1 px tolerance stops the two from echoing forever.
    const follow = (from: HTMLElement, to: HTMLElement) => () => {
      if (Math.abs(from.scrollLeft - to.scrollLeft) >= 1) to.scrollLeft = from.scrollLeft;
    };
    const fromBar = follow(pinned, container);
    const fromContainer = follow(container, pinned);
    pinned.addEventListener("scroll", fromBar);
    container.addEventListener("scroll", fromContainer);
    pinned.scrollLeft = container.scrollLeft;
    return () => {
      pinned.removeEventListener("scroll", fromBar);
      container.removeEventListener("scroll", fromContainer);
    };
  }, [container, placement !== null]);

  if (!container || !placement) return null;
  return (
    <div
      ref={bar}
      data-slot="sticky-scrollbar"
      className="fixed bottom-0 z-20 overflow-x-auto overflow-y-hidden"
      style={{ left: placement.left, width: placement.width }}
    >
      <div style={{ width: placement.scrollWidth, height: 1 }} />
    </div>
  );
}
