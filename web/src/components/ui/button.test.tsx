import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";

describe("Button", () => {
  it.each([
    ["default", "h-8"],
    ["xs", "h-6"],
    ["sm", "h-7"],
    ["lg", "h-9"],
    ["icon", "size-8"],
    ["icon-xs", "size-6"],
    ["icon-sm", "size-7"],
    ["icon-lg", "size-9"],
  ] as const)("size %s is %s", (size, height) => {
    render(<Button size={size}>x</Button>);
    const button = screen.getByRole("button");
    expect(button.dataset.size).toBe(size);
    expect(button.className.split(" ")).toContain(height);
  });

  it.each([
    ["default", "bg-primary"],
    ["outline", "border"],
    ["secondary", "bg-secondary"],
    ["ghost", "hover:bg-accent"],
    ["destructive", "bg-destructive/10"],
    ["link", "underline-offset-4"],
  ] as const)("variant %s has %s", (variant, cls) => {
    render(<Button variant={variant}>x</Button>);
    const button = screen.getByRole("button");
    expect(button.dataset.slot).toBe("button");
    expect(button.dataset.variant).toBe(variant);
    expect(button.className.split(" ")).toContain(cls);
  });

  it("defaults to the primary fill at the default size and merges a class given", () => {
    render(<Button className="h-12">x</Button>);
    const button = screen.getByRole("button");
    expect(button.dataset.variant).toBe("default");
    expect(button.className.split(" ")).toContain("h-12");
    expect(button.className.split(" ")).not.toContain("h-8");
  });

  it("takes half opacity and no pointer events when disabled", () => {
    render(<Button disabled>x</Button>);
    const classes = screen.getByRole("button").className.split(" ");
    expect(classes).toContain("disabled:opacity-50");
    expect(classes).toContain("disabled:pointer-events-none");
  });

  it("renders its child instead of a button with asChild", () => {
    render(
      <Button asChild variant="link">
        <a href="/help">Help</a>
      </Button>,
    );
    const link = screen.getByRole("link");
    expect(link.tagName).toBe("A");
    expect(link.dataset.slot).toBe("button");
    expect(screen.queryByRole("button")).toBeNull();
  });
});

describe("Badge", () => {
  it.each([
    ["success", "text-emerald-700"],
    ["warning", "text-amber-700"],
    ["destructive", "text-destructive"],
    ["outline", "border-border"],
  ] as const)("variant %s has %s", (variant, cls) => {
    render(<Badge variant={variant}>x</Badge>);
    const badge = screen.getByText("x");
    expect(badge.dataset.variant).toBe(variant);
    expect(badge.className.split(" ")).toEqual(expect.arrayContaining(["h-5", cls]));
  });
});
