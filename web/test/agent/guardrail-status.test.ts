import { describe, expect, it } from "vitest";
import { GUARDRAIL_TEXT, guardrailStatusLine, guardrailTechnicalLines } from "../../src/agent/guardrail-status";

const external = (provider: string, endpoint: string) => ({ mode: "external", provider, endpoint });
const row = (verdict: string, state = "", reason = "", reason_code = "") => ({ row: { mode: "external", state, verdict, reason, reason_code } });

describe("guardrail status line", () => {
  it("follows the rules in order", () => {
    const cases: Array<[Parameters<typeof guardrailStatusLine>, string]> = [
      [[external("", ""), { error: "LOCALAPPDATA is unavailable" }], GUARDRAIL_TEXT.externalFailed],
      [[null, row("BASIC")], GUARDRAIL_TEXT.noGuardrail],
      [[{ mode: "basic", provider: "MVD Basic", endpoint: "" }, { error: "x" }], GUARDRAIL_TEXT.basic],
      [[{ mode: "standard", provider: "", endpoint: "" }, undefined], GUARDRAIL_TEXT.standard],
      [[{ mode: "off", provider: "Disabled", endpoint: "" }, row("UNVERIFIED")], GUARDRAIL_TEXT.off],
      [[external("External / Custom", "  "), row("UNAVAILABLE")], GUARDRAIL_TEXT.noExternal],
      [[external("Mon vérificateur", ""), undefined], GUARDRAIL_TEXT.waiting],
      [[external("", "/opt/g"), row("FAIL_CLOSED")], GUARDRAIL_TEXT.waiting],
      [[external("", "/opt/g"), row("UNAVAILABLE", "UNAVAILABLE", "NonZeroExit")], GUARDRAIL_TEXT.unavailable],
      [[external("", "/opt/g"), row("", "UNAVAILABLE")], GUARDRAIL_TEXT.unavailable],
      [[external("", "/opt/g"), row("UNVERIFIED", "AVAILABLE")], GUARDRAIL_TEXT.unverified],
      [[external("", "/opt/g"), row("DECISION_REQUIRED")], GUARDRAIL_TEXT.waiting],
      [
        [external("", "/opt/g"), row("UNAVAILABLE", "UNAVAILABLE", "External guardrail program is not confirmed: /opt/g", "guardrail_unconfirmed")],
        "Programme non confirmé : vérifiez le chemin puis cliquez sur Enregistrer.",
      ],
      // The words alone decide nothing.
      [[external("", "/opt/g"), row("UNAVAILABLE", "UNAVAILABLE", "External guardrail program is not confirmed: /opt/g")], GUARDRAIL_TEXT.unavailable],
    ];
    for (const [args, want] of cases) expect(guardrailStatusLine(...args)).toBe(want);
  });

  it("lists the technical lines that are not empty", () => {
    expect(guardrailTechnicalLines(row("UNAVAILABLE", "UNAVAILABLE", "NonZeroExit"))).toEqual([
      "UNAVAILABLE",
      "UNAVAILABLE",
      "NonZeroExit",
    ]);
    expect(guardrailTechnicalLines(row("BASIC", "", ""))).toEqual(["BASIC"]);
    expect(guardrailTechnicalLines({ error: "boom" })).toEqual(["boom"]);
    expect(guardrailTechnicalLines(undefined)).toEqual([]);
  });
});
