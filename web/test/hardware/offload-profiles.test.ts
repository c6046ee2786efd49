// @vitest-environment happy-dom
// The offload measurement dialog with the native side stubbed: the three
// rows as the native side words them, the recommended profile checked
// when it can be applied, unavailable ones not choosable, and the chosen
// profile sent with the model file; the answer or the refusal shows as text.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { initialChoice, offloadButton, openOffloadDialog, readOffloadRows } from "../../src/hardware/offload-profiles";
import { settle } from "../manual-timers";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

const MODEL = "/m/tiny.gguf";
function row(id: string, over: Record<string, unknown> = {}) {
  return {
    id,
    title: `T ${id}`,
    objective: `O ${id}`,
    available: true,
    parameter: `--n-gpu-layers ${id.length}`,
    unavailable_reason: "",
    status: "estimé",
    context_text: "non mesuré",
    speed_text: "vitesse non mesurée",
    memory_text: "mémoire non mesurée",
    tradeoff: "Estimation seulement. Aucun essai enregistré pour ce profil.",
    recommended: false,
    ...over,
  };
}

beforeEach(() => {
  native.calls.length = 0;
  document.body.innerHTML = "";
});

describe("initialChoice", () => {
  const rows = (list: Array<Record<string, unknown>>) => readOffloadRows(list);
  it.each([
    ["the recommended one", [row("speed"), row("balanced", { recommended: true }), row("context")], "balanced"],
    ["the first available when the recommended cannot apply", [row("speed", { available: false }), row("balanced"), row("context", { recommended: true, available: false })], "balanced"],
    ["nothing when none can apply", [row("speed", { available: false })], ""],
    ["nothing for an answer that is no list", "oops", ""],
  ])("%s", (_case, list, id) => {
    expect(initialChoice(rows(list as Array<Record<string, unknown>>))).toBe(id);
  });
});

describe("openOffloadDialog", () => {
  it("shows the rows, applies the chosen profile and shows the answer", async () => {
    const rows = [
      row("speed", { status: "testé", context_text: "32K testé · remplissage 87 %", speed_text: "41,0 tok/s" }),
      row("balanced", { status: "recommandé", recommended: true }),
      row("context", { available: false, status: "indisponible", tradeoff: "Ce modèle n’a pas assez de couches pour un placement plus large en RAM." }),
    ];
    let applied = "Profil enregistré. L’ancienne configuration a été sauvegardée. Le modèle n’a pas été relancé.";
    native.answer = (name) => {
      if (name === "offload_profile_status") return Promise.resolve(rows);
      if (name === "apply_offload_for_model") return applied === "" ? Promise.reject("Plusieurs instances de ce modèle. Appliquez le profil depuis Matériel.") : Promise.resolve(applied);
      return Promise.resolve({});
    };
    document.body.append(offloadButton(MODEL));
    document.querySelector<HTMLButtonElement>("[data-offload-model]")!.click();
    await settle();
    const dialog = document.querySelector<HTMLDialogElement>(".offload-dialog")!;
    expect(dialog.open).toBe(true);
    expect(native.calls[0]).toEqual(["offload_profile_status", { modelFile: MODEL }]);
    const shown = [...dialog.querySelectorAll(".offload-row")].map((r) => ({
      id: (r as HTMLElement).dataset["offloadProfile"],
      head: r.querySelector(".offload-row-head")?.textContent,
      facts: r.querySelector(".offload-row-facts")?.textContent,
      checked: (r.querySelector("input") as HTMLInputElement).checked,
      disabled: (r.querySelector("input") as HTMLInputElement).disabled,
    }));
    expect(shown).toEqual([
      { id: "speed", head: "T speedtesté", facts: "32K testé · remplissage 87 % · 41,0 tok/s · mémoire non mesurée", checked: false, disabled: false },
      { id: "balanced", head: "T balancedrecommandé", facts: "non mesuré · vitesse non mesurée · mémoire non mesurée", checked: true, disabled: false },
      { id: "context", head: "T contextindisponible", facts: "non mesuré · vitesse non mesurée · mémoire non mesurée", checked: false, disabled: true },
    ]);
    dialog.querySelector<HTMLInputElement>('input[value="speed"]')!.click();
    dialog.querySelector<HTMLButtonElement>(".offload-apply")!.click();
    await settle();
    expect(native.calls[1]).toEqual(["apply_offload_for_model", { modelFile: MODEL, profile: "speed" }]);
    expect(dialog.querySelector(".offload-note")?.textContent).toBe(applied);
    applied = "";
    dialog.querySelector<HTMLButtonElement>(".offload-apply")!.click();
    await settle();
    expect(dialog.querySelector(".offload-note")?.textContent).toBe("Plusieurs instances de ce modèle. Appliquez le profil depuis Matériel.");
    expect(dialog.querySelector(".offload-start")).toBeNull();
    // A model never started says so and offers to start it: the refusal's
    // code decides, whatever its sentence says (here with a suffix).
    const notStarted = "Ce modèle n’a pas encore été démarré : il n’a pas d’instance où enregistrer ce profil. Démarre-le une fois, puis applique le profil. (instance absente)";
    native.answer = (name) => (name === "apply_offload_for_model" ? Promise.reject({ message: notStarted, code: "not_started" }) : Promise.resolve(null));
    dialog.querySelector<HTMLButtonElement>(".offload-apply")!.click();
    await settle();
    expect(dialog.querySelector(".offload-note")?.textContent).toBe(`${notStarted} Démarrer le modèle`);
    dialog.querySelector<HTMLButtonElement>(".offload-start")!.click();
    await settle();
    expect(native.calls.at(-1)).toEqual(["local_model_start", { modelFile: MODEL }]);
    expect(dialog.querySelector(".offload-note")?.textContent).toBe("Démarrage du modèle…");
    dialog.querySelector<HTMLButtonElement>(".offload-close")!.click();
    expect(document.querySelector(".offload-dialog")).toBeNull();
  });

  it("offers nothing to apply when no profile can apply", async () => {
    native.answer = () => Promise.resolve([row("speed", { available: false })]);
    const dialog = await openOffloadDialog(MODEL);
    expect(dialog.querySelector<HTMLButtonElement>(".offload-apply")!.disabled).toBe(true);
  });
});
