// @vitest-environment happy-dom
// The role cards' capability line around a model test: a test that fails
// says so on the card's line, its error in the technical details, and no
// wait is left on screen.
import { describe, expect, it, vi } from "vitest";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));
await import("../../src/models/capabilities");
const { pageFunctions: fns } = await import("../../src/shell/page-functions");

describe("a failed model test", () => {
  it("reads as failed, not untested, and the button is free again", async () => {
    document.body.innerHTML =
      '<span id="visionModelCapability"></span><button id="probeVisionBtn"></button><details id="visionTechDetails"><summary>Détails techniques</summary></details>';
    native.answer = (name) => {
      if (name === "model_capability_status") return Promise.resolve({ vision: { state: "unprobed", detail: "" } });
      if (name === "model_capability_probe") return Promise.reject("Le modèle Vision n’a pas répondu.");
      return Promise.resolve([]);
    };
    await fns.loadCapabilities?.();
    const line = () => document.querySelector("#visionModelCapability .capability-state")?.textContent;
    expect(line()).toBe("Non testé");
    (document.getElementById("probeVisionBtn") as HTMLButtonElement).click();
    expect(document.getElementById("probeVisionBtn")?.textContent).toBe("Chargement…");
    await new Promise((r) => setTimeout(r, 0));
    expect(line()).toBe("✗ Test échoué");
    expect(document.querySelector("#visionTechDetails .probe-error")?.textContent).toBe("Le modèle Vision n’a pas répondu.");
    expect(document.getElementById("probeVisionBtn")?.textContent).toBe("Tester le modèle");
  });
});
