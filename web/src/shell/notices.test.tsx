import { render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";

import { statusViews } from "@/bridge/golden-records";
import { StatusBanner } from "@/shell/notices";
import { fakeHost, ok } from "@/test/fake-host";
import { FeedbackProvider } from "@/views/feedback/feedback-provider";

const host = fakeHost();

beforeEach(() => {
  host.answer("getFeedbackBadge", () => ok(false));
});

describe("StatusBanner", () => {
  it.each(statusViews.labels)("lays out the app's banner for %s", async (label) => {
    const view = statusViews(label);
    render(
      <FeedbackProvider>
        <StatusBanner />
      </FeedbackProvider>,
    );
    await host.push("status", view);
    const alert = view.alert;
    if (!alert) {
      expect(screen.queryByRole("alert")).toBeNull();
      return;
    }
    const banner = screen.getByRole("alert");
    expect(within(banner).getByText(alert.heading)).toBeTruthy();
    expect(within(banner).getByText(alert.body)).toBeTruthy();
    const checks = within(banner).queryAllByRole("listitem");
    expect(checks.map((li) => li.textContent)).toEqual(alert.checks.map((c) => c.label));
    // A failed check is the one marked in the destructive colour.
    expect(checks.map((li) => li.querySelector(".text-destructive") === null)).toEqual(alert.checks.map((c) => c.ok));
  });

  it("is checked on a healthy service and on failures with passed and failed checks", () => {
    const views = statusViews.labels.map((label) => statusViews(label).alert);
    expect(views).toContain(null);
    expect(views.some((alert) => alert && alert.checks.some((c) => c.ok) && alert.checks.some((c) => !c.ok))).toBe(
      true,
    );
  });
});
