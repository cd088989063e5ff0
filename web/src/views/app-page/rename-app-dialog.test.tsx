import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { fakeHost } from "@/test/fake-host";
import { RenameAppDialog } from "@/views/app-page/rename-app-dialog";

const host = fakeHost();

function openDialog(currentName = "Steam") {
  const onOpenChange = vi.fn();
  const view = render(<RenameAppDialog open groupId={3} currentName={currentName} onOpenChange={onOpenChange} />);
  const field = screen.getByLabelText("Name") as HTMLInputElement;
  const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
  return { onOpenChange, field, save, view };
}

describe("RenameAppDialog", () => {
  it("opens with the current name in the focused field", () => {
    const { field } = openDialog();
    expect(screen.getByRole("heading", { name: "Rename App" })).toBeTruthy();
    expect(
      screen.getByText(
        "Change the display name for this rule group. This does not change the app or service it targets.",
      ),
    ).toBeTruthy();
    expect(field.value).toBe("Steam");
    expect(field.placeholder).toBe("e.g. My App");
    expect(document.activeElement).toBe(field);
  });

  it.each([
    ["Save", (save: HTMLButtonElement) => fireEvent.click(save)],
    ["Enter", (_save: HTMLButtonElement, field: HTMLInputElement) => fireEvent.keyDown(field, { key: "Enter" })],
  ])("%s sends the trimmed name and closes", (_how, press) => {
    const { field, save, onOpenChange } = openDialog();
    fireEvent.change(field, { target: { value: "  Steam games \t" } });
    press(save, field);
    expect(host.commands("renameGroup").map((m) => m.payload)).toEqual([{ groupId: 3, name: "Steam games" }]);
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it.each(["", "   ", "\t \n"])("does nothing with the blank name %j", (blank) => {
    const { field, save, onOpenChange } = openDialog();
    fireEvent.change(field, { target: { value: blank } });
    expect(save.disabled).toBe(true);
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.click(save);
    expect(host.commands("renameGroup")).toEqual([]);
    expect(onOpenChange).not.toHaveBeenCalled();
  });

  it("starts from the current name again on the next opening", () => {
    const { field, onOpenChange, view } = openDialog();
    fireEvent.change(field, { target: { value: "Something else" } });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onOpenChange).toHaveBeenCalledWith(false);
    view.rerender(<RenameAppDialog open={false} groupId={3} currentName="Steam" onOpenChange={onOpenChange} />);
    view.rerender(<RenameAppDialog open groupId={3} currentName="Steam" onOpenChange={onOpenChange} />);
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("Steam");
  });
});
