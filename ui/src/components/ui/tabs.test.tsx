import { describe, expect, test, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "./tabs";

function Parts() {
  return (
    <>
      <TabsList>
        <TabsTrigger value="a">A</TabsTrigger>
        <TabsTrigger value="b">B</TabsTrigger>
      </TabsList>
      <TabsContent value="a">panel a</TabsContent>
      <TabsContent value="b">panel b</TabsContent>
    </>
  );
}

const selected = () => screen.getAllByRole("tab").map((t) => t.getAttribute("aria-selected"));

describe("Tabs", () => {
  test("holds its own selection from the default, drawing only the selected panel", () => {
    const changed = vi.fn();
    render(
      <Tabs defaultValue="a" onValueChange={changed}>
        <Parts />
      </Tabs>,
    );
    expect(screen.getByRole("tabpanel").textContent).toBe("panel a");
    fireEvent.click(screen.getByRole("tab", { name: "B" }));
    expect(screen.getByRole("tabpanel").textContent).toBe("panel b");
    expect(selected()).toEqual(["false", "true"]);
    expect(changed).toHaveBeenCalledWith("b");
  });

  test("follows the caller's value when given one", () => {
    function Controlled() {
      const [value, setValue] = useState("b");
      return (
        <Tabs value={value} onValueChange={(v) => setValue(v === "a" ? "b" : v)}>
          <Parts />
        </Tabs>
      );
    }
    render(<Controlled />);
    fireEvent.click(screen.getByRole("tab", { name: "A" }));
    expect(selected()).toEqual(["false", "true"]);
    expect(screen.getByRole("tabpanel").textContent).toBe("panel b");
  });

  test("a part outside Tabs fails with its message", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<TabsTrigger value="a">A</TabsTrigger>)).toThrow("Tabs.* components must be used inside <Tabs>");
  });
});
