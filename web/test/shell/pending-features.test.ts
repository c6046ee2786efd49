// @vitest-environment happy-dom
// The shell's pending mark on the real template: a region whose feature has
// not registered reads "Pas encore disponible dans cette version." with its
// controls disabled (those the shell binds itself stay usable); once the
// feature registers, its region is drawn as it is.
import { describe, expect, it } from "vitest";
import { PENDING_TEXT, markPendingFeatures, registerFeature } from "../../src/shell/page-functions";
import { shellTemplate } from "../../src/shell/template";

function mount(): HTMLElement {
  // The preview's frame would load a page; nothing here needs it.
  document.body.innerHTML = shellTemplate().replace(/<iframe\b[^>]*><\/iframe>/g, "");
  markPendingFeatures(document.body);
  const block = document.querySelector<HTMLElement>('[data-feature="context"]');
  if (block === null) throw new Error("no context block in the template");
  return block;
}

describe("the pending mark", () => {
  it("marks a feature that has not registered, and only until it registers", () => {
    // No feature module is loaded here: "context" has not registered.
    let block = mount();
    expect(block.classList.contains("feature-pending")).toBe(true);
    expect(block.querySelector(":scope > .empty-state")?.textContent).toBe(PENDING_TEXT);
    expect(block.querySelector<HTMLButtonElement>("#compactContextBtn")?.disabled).toBe(true);
    expect(block.querySelector<HTMLSelectElement>("#contextModeSelect")?.disabled).toBe(false);

    registerFeature("context");
    block = mount();
    expect(block.classList.contains("feature-pending")).toBe(false);
    expect(block.querySelector(".empty-state")).toBeNull();
    expect(block.querySelector<HTMLButtonElement>("#compactContextBtn")?.disabled).toBe(false);
  });
});
