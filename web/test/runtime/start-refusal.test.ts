// @vitest-environment happy-dom
// The actions under a notice whose local start the program refused: the
// refusal's reason code chooses them, whatever its sentence says, so a
// reworded or suffixed sentence leaves them as they were.
import { describe, expect, it, vi } from "vitest";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const { startRefusalNode, startRefusalOf } = await import("../../src/runtime/local-runtime");

const buttons = (node: HTMLElement | null) => (node === null ? null : [...node.querySelectorAll("button")].map((b) => b.textContent));

describe("the actions of a refused start", () => {
  it.each([
    ["another_instance_loaded", ["Charger quand même", "Arrêter l’autre modèle, puis charger"]],
    ["needs_confirmation", ["Charger quand même", "Arrêter l’autre modèle, puis charger"]],
    ["too_large", ["Choisir un contexte plus petit", "Choisir un autre modèle"]],
    ["model_missing", ["Choisir un autre modèle"]],
  ])("%s", (code, want) => {
    for (const content of [
      "Une autre instance est déjà chargée. L'estimation ne dit pas si ce chargement supplémentaire tient.",
      "Le chargement attend ton accord (mémoire).",
      "Fichier GGUF introuvable. (vérifié à 10:42)",
      "",
    ]) {
      const node = startRefusalNode({ content, start_refusal: { model_file: "/m/a.gguf", role: "front", code } }, () => undefined);
      expect(buttons(node), `${code}: ${content}`).toEqual(want);
    }
  });

  it("offers nothing for a refusal without a code it acts on, whatever its sentence", () => {
    for (const content of ["Une autre instance est déjà chargée.", "Fichier GGUF introuvable.", "Mémoire insuffisante ou modèle trop lourd"])
      expect(startRefusalNode({ content, start_refusal: { model_file: "/m/a.gguf", role: "front" } }, () => undefined)).toBeNull();
  });

  it("keeps the refusal's code with the notice", () => {
    expect(startRefusalOf("/m/a.gguf", "agent", { message: "Mémoire insuffisante", code: "too_large" })).toEqual({ model_file: "/m/a.gguf", role: "agent", code: "too_large" });
    expect(startRefusalOf("/m/a.gguf", "agent", "Le modèle n’a pas démarré.")).toEqual({ model_file: "/m/a.gguf", role: "agent", code: "" });
  });
});
