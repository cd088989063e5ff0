import { render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { type FakeHost, fakeHost } from "@/test/fake-host";

let host: FakeHost;
let writes: string[];

async function renderOpener() {
  const { UiProvider } = await import("@/shell/ui-provider");
  const { useOpenLink } = await import("@/shell/links");
  function Opener() {
    const openLink = useOpenLink();
    return <button onClick={() => void openLink("docs")}>open</button>;
  }
  render(
    <UiProvider>
      <Opener />
    </UiProvider>,
  );
  screen.getByRole("button", { name: "open" }).click();
  await waitFor(() => expect(host.requests("openHelpLink")).toHaveLength(1));
  return host.requests("openHelpLink")[0];
}

vi.setConfig({ testTimeout: 20_000 });

beforeEach(() => {
  host = fakeHost();
  writes = [];
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: async (text: string) => void writes.push(text) },
  });
});

describe("openLink", () => {
  it("asks the app and shows nothing when the link opened", async () => {
    const request = await renderOpener();
    expect(request.payload).toEqual({ link: "docs" });
    host.reply(request.id, { opened: true, message: null, address: "https://pivane.app/docs" });
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("offers the address to copy when the app could not open it", async () => {
    const request = await renderOpener();
    host.reply(request.id, { opened: false, message: "No browser is set up.", address: "https://pivane.app/docs" });
    const dialog = await screen.findByRole("alertdialog");
    expect(dialog.textContent).toContain("Couldn't open the link");
    expect(dialog.textContent).toContain("No browser is set up.");
    screen.getByRole("button", { name: "Copy address" }).click();
    await waitFor(() => expect(writes).toEqual(["https://pivane.app/docs"]));
  });

  it("says so when the request fails, and tries again on request", async () => {
    const request = await renderOpener();
    host.fail(request.id, "The help links are unavailable.");
    const dialog = await screen.findByRole("alertdialog");
    expect(dialog.textContent).toContain("Couldn't open the link");
    expect(dialog.textContent).toContain("The help links are unavailable.");
    screen.getByRole("button", { name: "Try again" }).click();
    await waitFor(() => expect(host.requests("openHelpLink")).toHaveLength(2));
  });
});
