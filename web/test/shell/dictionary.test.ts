import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { pageDictionary, statusLabel, translate } from "../../src/shell/dictionary";
import { escapeHtml } from "../../src/shell/markup";

describe("translate", () => {
  it.each<[string, Record<string, unknown> | undefined, string]>([
    ["app.nav.chat", undefined, "Discussion"],
    ["changes.file_count", { count: 3 }, "3 fichiers"],
    ["changes.file_count", undefined, "{count} fichiers"],
    ["changes.file_count", { count: 0 }, "0 fichiers"],
    ["changes.file_count", { count: null }, "{count} fichiers"],
    ["changes.file_count", { count: undefined }, "{count} fichiers"],
    ["changes.file_count", { count: "" }, " fichiers"],
    ["changes.file_count", { count: 2.5 }, "2.5 fichiers"],
    ["changes.file_count", { count: false }, "false fichiers"],
    ["changes.cycle", { count: "{count}" }, "Cycle {count}"],
    ["changes.cycle", { index: 4, other: "x" }, "Cycle {count}"],
    ["bench.progress", { index: 2, total: 5 }, "Configuration 2 / 5"],
    ["activity.group.explore_count", { files: 2 }, "2 fichiers · {searches} recherches"],
    ["updates.about", undefined, "Mirvalde\nCanal Bêta"],
    ["no.such.key", undefined, "no.such.key"],
    ["no.such.key", { count: 1 }, "no.such.key"],
    ["", undefined, ""],
    ["toString", undefined, "toString"],
    ["__proto__", undefined, "__proto__"],
    ["hasOwnProperty", { count: 1 }, "hasOwnProperty"],
    ["constructor", undefined, "constructor"],
  ])("%s with %j gives %j", (key, values, expected) => expect(translate(key, values)).toBe(expected));

  it("does not take placeholder values from the values object's prototype", () => {
    const values = Object.create({ count: 9 }) as Record<string, unknown>;
    expect(translate("changes.file_count", values)).toBe("{count} fichiers");
  });
});

describe("statusLabel", () => {
  it.each<[string | null | undefined, string]>([
    [undefined, ""],
    [null, ""],
    ["", ""],
    ["NONE", "Aucune"],
    ["none", "Aucune"],
    ["unverified", "Contenu non vérifié"],
    ["BLOCKED", "Bloqué"],
    ["CANDIDATE_REJECTED", "Proposition refusée"],
    ["blocked", "blocked"],
    ["SOMETHING_ELSE", "SOMETHING_ELSE"],
    ["toString", "toString"],
  ])("%j gives %j", (code, expected) => expect(statusLabel(code)).toBe(expected));
});

describe("the bundled dictionary", () => {
  it("holds the native catalog's keys and texts in the catalog's order", () => {
    const catalog = JSON.parse(readFileSync(new URL("../../../src/app/messages.fr.json", import.meta.url), "utf8")) as Record<string, string>;
    expect([...pageDictionary.entries()]).toEqual(Object.entries(catalog));
  });
});

describe("escapeHtml", () => {
  it("escapes the five markup characters and nothing else", () => {
    expect(escapeHtml(`<a href="x">Tom & Jerry's</a> é`)).toBe("&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt; é");
    expect(escapeHtml(null)).toBe("");
    expect(escapeHtml(12)).toBe("12");
  });
});
