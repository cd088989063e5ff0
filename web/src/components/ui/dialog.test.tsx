import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle } from "@/components/ui/dialog";

function Open({ close, footerClose }: { close?: boolean; footerClose?: boolean }) {
  return (
    <Dialog open>
      <DialogContent showCloseButton={close}>
        <DialogTitle>Title</DialogTitle>
        <DialogDescription>Text</DialogDescription>
        <DialogFooter showCloseButton={footerClose} />
      </DialogContent>
    </Dialog>
  );
}

describe("DialogContent", () => {
  it("has a ghost close button at its corner by default, and no footer close", () => {
    render(<Open />);
    const close = screen.getAllByRole("button", { name: "Close" });
    expect(close).toHaveLength(1);
    expect(close[0].dataset.variant).toBe("ghost");
    expect(document.querySelector("[data-slot=dialog-overlay]")!.className).toContain("bg-black/10");
  });

  it("leaves the corner button out, and the footer adds an outline one when asked", () => {
    render(<Open close={false} footerClose />);
    const close = screen.getAllByRole("button", { name: "Close" });
    expect(close).toHaveLength(1);
    expect(close[0].dataset.variant).toBe("outline");
    expect(close[0].closest("[data-slot=dialog-footer]")).not.toBeNull();
  });
});
