import { render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";

import { useOpenLink } from "@/shell/links";
import { UiProvider } from "@/shell/ui-provider";
import { fakeHost } from "@/test/fake-host";

const host = fakeHost();
let writes: string[];

function Opener() {
  const openLink = useOpenLink();
  return <button onClick={() => void openLink("docs")}>open</button>;
}

async function renderOpener() {
  render(
    <UiProvider>
      <Opener />
    </UiProvider>,
  );
  screen.getByRole("button", { name: "open" }).click();
  await waitFor(() => expect(host.requests("openHelpLink")).toHaveLength(1));
  return host.requests("openHelpLink")[0];
}

beforeEach(() => {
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
    await host.reply(request, { opened: true, message: null, address: "https://pivane.app/docs" });
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("offers the address to copy when the app could not open it", async () => {
    const request = await renderOpener();
    await host.reply(request, { opened: false, message: "No browser is set up.", address: "https://pivane.app/docs" });
    const dialog = await screen.findByRole("alertdialog");
    expect(dialog.textContent).toContain("Couldn't open the link");
    expect(dialog.textContent).toContain("No browser is set up.");
    screen.getByRole("button", { name: "Copy address" }).click();
    await waitFor(() => expect(writes).toEqual(["https://pivane.app/docs"]));
  });

  it("says so when the request fails, and tries again on request", async () => {
    const request = await renderOpener();
    await host.fail(request, "The help links are unavailable.");
    const dialog = await screen.findByRole("alertdialog");
    expect(dialog.textContent).toContain("Couldn't open the link");
    expect(dialog.textContent).toContain("The help links are unavailable.");
    screen.getByRole("button", { name: "Try again" }).click();
    await waitFor(() => expect(host.requests("openHelpLink")).toHaveLength(2));
  });
});
