import { describe, expect, it } from "vitest";
import { capabilityLine } from "../../src/models/capability-lines";

describe("capabilityLine", () => {
  it("names each state and keeps the detail below, or in place of an incompatible state", () => {
    const cases: Array<[unknown, { line: string; detail: string }]> = [
      [{ state: "ready", detail: "" }, { line: "✓ Compatible", detail: "" }],
      [{ state: "ready", detail: "Agent non compatible : réponse vide." }, { line: "✓ Compatible", detail: "Agent non compatible : réponse vide." }],
      [{ state: "unprobed", detail: "" }, { line: "Non testé", detail: "" }],
      [{ state: "unavailable", detail: "" }, { line: "Modèle indisponible", detail: "" }],
      [{ state: "incompatible", detail: "Ce modèle ne prend pas en charge les images." }, { line: "Ce modèle ne prend pas en charge les images.", detail: "" }],
      [null, { line: "", detail: "" }],
    ];
    for (const [state, want] of cases) expect(capabilityLine(state)).toEqual(want);
  });
});
