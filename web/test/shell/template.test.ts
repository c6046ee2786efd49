import { describe, expect, it } from "vitest";
import { UI_ELEMENT_NAMES, uiElementId } from "../../src/shell/elements";
import { SETTINGS_SECTIONS } from "../../src/shell/settings-sections";
import { shellTemplate } from "../../src/shell/template";

const html = shellTemplate();
const ids = [...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1] ?? "");
const settingsStart = html.indexOf('<section id="view-settings"');
const settingsHtml = html.slice(settingsStart, html.indexOf("</section>", settingsStart));
const settingsIds = new Set([...settingsHtml.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1] ?? ""));

describe("shell template", () => {
  it("gives every id to one element only", () => {
    const seen = new Set<string>();
    const repeated = ids.filter((id) => (seen.has(id) ? true : (seen.add(id), false)));
    expect(repeated).toEqual([]);
  });

  it("holds an element for every registry entry, 107 of them in the settings view", () => {
    const missing = UI_ELEMENT_NAMES.filter((name) => !ids.includes(uiElementId(name)));
    expect(missing).toEqual([]);
    expect(UI_ELEMENT_NAMES).toHaveLength(170);
    expect(UI_ELEMENT_NAMES.filter((name) => settingsIds.has(uiElementId(name)))).toHaveLength(107);
    expect(uiElementId("send")).toBe("sendBtn");
    expect(uiElementId("autonomy")).toBe("autonomySelect");
  });

  it("has the six views and a block for each of the ten settings sections", () => {
    const views = [...html.matchAll(/<section id="view-([a-z]+)"/g)].map((m) => m[1]);
    expect(views).toEqual(["chat", "hardware", "tasks", "library", "updates", "settings"]);
    const tabs = [...settingsHtml.matchAll(/data-settings-tab="([a-z]+)"/g)].map((m) => m[1]);
    expect(tabs).toEqual([...SETTINGS_SECTIONS]);
    for (const section of SETTINGS_SECTIONS) expect(settingsHtml).toContain(`data-settings-group="${section}"`);
  });
});
