// @vitest-environment happy-dom
// The dialog's guards with the native side stubbed: a form being saved
// takes no second submit, and a confirmation that cannot open deletes nothing.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));
const { loadAgentPresets, openPresetDialog, confirmDelete } = await import("../../src/models/presets");

const view = { id: "preset-1", name: "Code", model_file: "/m/a.gguf", selected: false, gpu_ids: [], hints: [] };

beforeEach(async () => {
  document.body.innerHTML = `<div id="savedModelsPanel"></div><dialog id="presetDialog"></dialog>`;
  native.calls = [];
  native.answer = async (name) => (name === "model_store_list" ? [] : [view]);
  await loadAgentPresets();
});

describe("the presets dialog", () => {
  it("sends one update for two quick submits", async () => {
    let release: (v: unknown) => void = () => undefined;
    native.answer = (name) =>
      name === "agent_preset_update" ? new Promise((r) => (release = r)) : Promise.resolve(name === "model_store_list" ? [] : [view]);
    openPresetDialog({ kind: "edit", id: "preset-1" });
    const form = document.querySelector<HTMLFormElement>(".preset-editor")!;
    form.requestSubmit();
    form.requestSubmit();
    await vi.waitFor(() => expect(native.calls.filter(([n]) => n === "agent_preset_update")).toHaveLength(1));
    release([view]);
    await vi.waitFor(() => expect(document.querySelector(".preset-status")?.textContent).toBe("Enregistrement réussi"));
    expect(native.calls.filter(([n]) => n === "agent_preset_update")).toHaveLength(1);
  });

  it("deletes nothing when the confirmation cannot open", async () => {
    openPresetDialog({ kind: "list" });
    const spy = vi.spyOn(HTMLDialogElement.prototype, "showModal").mockImplementation(() => {
      throw new Error("no modal here");
    });
    await confirmDelete("preset-1");
    spy.mockRestore();
    expect(document.querySelector("#presetDialog .preset-status")?.textContent).toBe(
      "Impossible d’ouvrir la confirmation. Aucune configuration n’a été supprimée.",
    );
    expect(native.calls.some(([n]) => n === "agent_preset_delete")).toBe(false);
    expect(document.querySelector("dialog.preset-confirm")).toBeNull();
  });

  it("shows a command error without a leading Error:", async () => {
    native.answer = (name) =>
      name === "agent_preset_update" ? Promise.reject("Error: Préréglage introuvable.") : Promise.resolve(name === "model_store_list" ? [] : [view]);
    openPresetDialog({ kind: "edit", id: "preset-1" });
    document.querySelector<HTMLFormElement>(".preset-editor")!.requestSubmit();
    await vi.waitFor(() => expect(document.querySelector(".preset-status")?.textContent).toBe("Préréglage introuvable."));
  });
});

describe("the editor's GPU boxes", () => {
  it("draws one box and one part per card the page holds", async () => {
    const { pageState } = await import("../../src/shell/state");
    pageState.hardwareGpus = {
      gpus: [
        { id: "nvidia-0", name: "RTX 4090", compatible: true },
        { id: "intel-0", name: "Arc", compatible: false },
      ],
    };
    openPresetDialog({ kind: "new" });
    const boxes = [...document.querySelectorAll<HTMLInputElement>("#presetDialog input[name=gpu]")];
    expect(boxes.map((b) => [b.value, b.disabled])).toEqual([["nvidia-0", false], ["intel-0", true]]);
    expect(document.querySelectorAll("#presetDialog input[name=part]")).toHaveLength(2);
    expect(document.querySelector("#presetDialog .preset-gpu-empty")).toBeNull();
    pageState.hardwareGpus = null;
  });
});
