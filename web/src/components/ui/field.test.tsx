import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FieldError } from "@/components/ui/field";

describe("FieldError", () => {
  it("shows its children first", () => {
    render(<FieldError errors={[{ message: "ignored" }]}>Pick a program.</FieldError>);
    expect(screen.getByRole("alert").textContent).toBe("Pick a program.");
  });

  it("shows one distinct message as text", () => {
    render(<FieldError errors={[{ message: "Too long." }, { message: "Too long." }, undefined]} />);
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe("Too long.");
    expect(alert.querySelector("ul")).toBeNull();
  });

  it("lists several distinct messages", () => {
    render(<FieldError errors={[{ message: "Too long." }, { message: "Not a path." }, { message: "Too long." }]} />);
    const items = screen.getAllByRole("listitem").map((li) => li.textContent);
    expect(items).toEqual(["Too long.", "Not a path."]);
  });

  it.each([[undefined], [[]], [[undefined, {}]]])("shows nothing for %j", (errors) => {
    const { container } = render(<FieldError errors={errors} />);
    expect(container.innerHTML).toBe("");
  });
});
