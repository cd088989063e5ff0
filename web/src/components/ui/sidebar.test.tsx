import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";

import { Sidebar, SidebarContent, SidebarProvider, useSidebar } from "@/components/ui/sidebar";
import { setWindowWidth } from "@/test/setup";

function State() {
  const { state, openMobile } = useSidebar();
  return <output data-testid="state">{`${state} ${openMobile}`}</output>;
}

function Page() {
  return (
    <SidebarProvider>
      <Sidebar>
        <SidebarContent>Groups</SidebarContent>
      </Sidebar>
      <State />
    </SidebarProvider>
  );
}

describe("Sidebar", () => {
  beforeEach(() => {
    document.cookie = "sidebar_state=; max-age=0; path=/";
  });

  it("refuses to be used outside its provider", () => {
    expect(() => render(<State />)).toThrow("useSidebar must be used within a SidebarProvider.");
  });

  it.each([{ ctrlKey: true }, { metaKey: true }])("toggles with %j and b, remembering it in a cookie", (modifier) => {
    render(<Page />);
    expect(screen.getByTestId("state").textContent).toBe("expanded false");
    expect(document.querySelector("[data-slot=sidebar]")!.getAttribute("data-state")).toBe("expanded");
    act(() => void fireEvent.keyDown(window, { key: "b", ...modifier }));
    expect(screen.getByTestId("state").textContent).toBe("collapsed false");
    expect(document.querySelector("[data-slot=sidebar]")!.getAttribute("data-collapsible")).toBe("icon");
    expect(document.cookie).toContain("sidebar_state=false");
    act(() => void fireEvent.keyDown(window, { key: "b", ...modifier }));
    expect(screen.getByTestId("state").textContent).toBe("expanded false");
    expect(document.cookie).toContain("sidebar_state=true");
  });

  it("ignores b without a modifier", () => {
    render(<Page />);
    act(() => void fireEvent.keyDown(window, { key: "b" }));
    expect(screen.getByTestId("state").textContent).toBe("expanded false");
  });

  it("opens as a sheet from the left below 768 px", () => {
    setWindowWidth(767);
    render(<Page />);
    expect(screen.queryByText("Groups")).toBeNull();
    act(() => void fireEvent.keyDown(window, { key: "b", ctrlKey: true }));
    expect(screen.getByTestId("state").textContent).toBe("expanded true");
    const sheet = document.querySelector("[data-slot=sidebar][data-mobile=true]")!;
    expect(sheet.getAttribute("data-side")).toBe("left");
    expect(screen.getByText("Sidebar").className).toContain("font-semibold");
    expect(screen.getByText("Displays the mobile sidebar.")).toBeTruthy();
    expect(screen.getByText("Groups")).toBeTruthy();
  });
});
