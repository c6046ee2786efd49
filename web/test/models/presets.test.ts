import { describe, expect, it } from "vitest";
import {
  type EditorValues,
  type PresetView,
  PRESET_TEXT,
  buildPresetRecord,
  choiceOptions,
  BACKENDS,
  SPLITS,
  presetFormError,
  presetGpuChoices,
  readPresetViews,
} from "../../src/models/presets";

const stored = (over: Partial<PresetView> = {}): PresetView => ({
  ...readPresetViews([{ id: "preset-1", name: "Code", model_file: "/m/a.gguf" }])[0]!,
  gpu_mode: "selected-by-plan",
  gpu_ids: ["nvidia-1", "nvidia-0"],
  tensor_split: [3, 1],
  ...over,
});

const values = (over: Partial<EditorValues> = {}): EditorValues => ({
  id: "preset-1",
  name: "  Code  ",
  modelFile: "/m/a.gguf",
  backend: "cuda",
  manual: true,
  ticked: [],
  splitMode: "layer",
  cpuWeights: "auto",
  gpuLayers: 99,
  cpuMoeLayers: 0,
  cpuMoeAll: false,
  ...over,
});

describe("the record the editor sends", () => {
  const cases: Array<[string, Partial<EditorValues>, PresetView | null, string[], number[], string]> = [
    // Shown in detection order nvidia-0, nvidia-1, nvidia-2: the stored
    // order wins for the stored cards, the new ones come after.
    ["the stored ids kept in their order", { ticked: [{ id: "nvidia-0", part: "1" }, { id: "nvidia-1", part: "3" }] },
      stored(), ["nvidia-1", "nvidia-0"], [3, 1], "selected-by-plan"],
    ["a new card after the stored ones",
      { ticked: [{ id: "nvidia-0", part: "1" }, { id: "nvidia-1", part: "3" }, { id: "amd-0", part: "2" }] },
      stored(), ["nvidia-1", "nvidia-0", "amd-0"], [3, 1, 2], "selected"],
    ["a stored card unticked", { ticked: [{ id: "nvidia-0", part: "5" }] }, stored(), ["nvidia-0"], [5], "selected"],
    ["a new preset", { id: "", ticked: [{ id: "nvidia-0", part: "1" }] }, null, ["nvidia-0"], [1], "selected"],
    ["the automatic choice", { manual: false, ticked: [{ id: "nvidia-0", part: "1" }] }, stored(), [], [], "auto"],
  ];
  it.each(cases)("%s", (_what, over, old, ids, split, mode) => {
    const r = buildPresetRecord(values(over), old);
    expect(r.gpu_ids).toEqual(ids);
    expect(r.tensor_split).toEqual(split);
    expect(r.gpu_mode).toBe(mode);
    expect(r.name).toBe("Code");
    expect(r.runtime_id).toBe("mvd-local-gguf");
    expect(r.tested_note).toBe("");
  });
});

describe("the GPU choices", () => {
  const devices = [
    { id: "nvidia-0", name: "RTX 4090", usable: true },
    { id: "intel-0", name: "Arc", usable: false },
  ];
  it("disables an unusable card unless it is already chosen", () => {
    const free = presetGpuChoices(devices, []).choices;
    expect(free.map((c) => [c.label, c.checked, c.disabled])).toEqual([["RTX 4090", false, false], ["Arc", false, true]]);
    const chosen = presetGpuChoices(devices, ["intel-0"]).choices;
    expect(chosen.find((c) => c.id === "intel-0")).toMatchObject({ checked: true, disabled: false });
  });
  it("lists a saved card that is not detected", () => {
    const { choices, empty } = presetGpuChoices(devices, ["nvidia-3"]);
    expect(empty).toBe("");
    expect(choices[2]).toEqual({
      id: "nvidia-3", label: "nvidia-3 · carte enregistrée, détection à vérifier", usable: false, checked: true, disabled: false,
    });
  });
  it("says so when no card is detected", () => {
    expect(presetGpuChoices([], [])).toEqual({
      choices: [], empty: "Détection des cartes indisponible. Le choix automatique reste disponible.",
    });
  });
});

describe("the checks before sending", () => {
  const one = [{ id: "nvidia-0", part: "1" }];
  const two = [{ id: "nvidia-0", part: "1" }, { id: "nvidia-1", part: "2" }];
  const cases: Array<[string, Partial<EditorValues>, string]> = [
    ["manual without a card", { ticked: [] }, PRESET_TEXT.needCard],
    ["a part of zero", { ticked: [{ id: "nvidia-0", part: "0" }] }, PRESET_TEXT.badPart],
    ["a part of 1.5", { ticked: [{ id: "nvidia-0", part: "1.5" }] }, PRESET_TEXT.badPart],
    ["an empty part", { ticked: [{ id: "nvidia-0", part: "" }] }, PRESET_TEXT.badPart],
    ["two cards without the layer split", { ticked: two, splitMode: "none" }, PRESET_TEXT.needLayerSplit],
    ["forbidden weights with experts in RAM", { ticked: one, cpuWeights: "forbidden", cpuMoeAll: true }, PRESET_TEXT.needRam],
    ["forbidden weights with expert layers", { manual: false, cpuWeights: "forbidden", cpuMoeLayers: 2 }, PRESET_TEXT.needRam],
    ["two cards by layers", { ticked: two }, ""],
    ["automatic without a card", { manual: false }, ""],
  ];
  it.each(cases)("%s", (_what, over, text) => {
    expect(presetFormError(values(over))).toBe(text);
  });
});

describe("stored values that no choice names", () => {
  it.each([
    [BACKENDS, "rocm", "backend", "rocm — enregistré"],
    [SPLITS, "row", "split", "row — réglage enregistré à vérifier"],
    [SPLITS, "", "split", "Défaut du moteur"],
  ] as const)("%s", (known, value, kind, label) => {
    expect(choiceOptions(known, value, kind).at(-1)).toEqual([value, label]);
  });
});
