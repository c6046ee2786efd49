// @vitest-environment happy-dom
// The exclusive test's modal with the native side stubbed and timers driven
// by hand: the buttons each phase shows, the texts a refused diagnostic
// shows, the confirmation before anything runs, the status every 800 ms
// while the diagnostic runs, and the preset test loading its model file.
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  BENCHMARK_STOPPED,
  benchmarkControls,
  calibrationView,
  diagnosticFailureText,
  openBenchmark,
  runPresetBenchmark,
  setBenchmarkControls,
} from "../../src/models/calibration";
import { manualTimers, settle } from "../manual-timers";
import { native } from "../native-stub";

vi.mock("../../src/shell/ipc", () => import("../native-stub"));

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const MODAL = `<div id="benchmarkModal" class="hidden"><div id="benchmarkBody"></div>
  <p id="benchmarkStoppedNote" hidden></p>
  <button id="benchmarkStop" hidden></button><button id="benchmarkFinishStage" hidden></button>
  <button id="benchmarkRunPreset" hidden></button><button id="benchmarkRerun" hidden></button>
  <button id="benchmarkApply" hidden></button></div>`;

const shown = (id: string) => document.getElementById(id)?.hidden === false;
const names = () => native.calls.map(([name]) => name);

function answerConfirmation(choice: "continue" | "cancel"): void {
  document.querySelector<HTMLButtonElement>(`[data-benchmark-confirm='${choice}']`)?.click();
}

beforeEach(() => {
  native.calls.length = 0;
  document.body.innerHTML = MODAL;
  calibrationView.phase = "";
  calibrationView.modelFile = "";
});

describe("setBenchmarkControls", () => {
  it.each([
    ["tier:8192:generate", false, { stop: true, finishStage: true, rerun: false, runPreset: false, apply: false, note: "" }],
    ["capabilities", false, { stop: true, finishStage: true, rerun: false, runPreset: false, apply: false, note: "" }],
    ["prep", false, { stop: true, finishStage: true, rerun: false, runPreset: false, apply: false, note: "" }],
    ["stop_requested", false, { stop: false, finishStage: false, rerun: false, runPreset: false, apply: false, note: "Arrêt en cours." }],
    ["cancelled", true, { stop: false, finishStage: false, rerun: true, runPreset: false, apply: false, note: BENCHMARK_STOPPED }],
    ["failed", false, { stop: false, finishStage: false, rerun: true, runPreset: false, apply: false, note: "" }],
    ["done", true, { stop: false, finishStage: false, rerun: true, runPreset: false, apply: false, note: "" }],
    ["done", false, { stop: false, finishStage: false, rerun: false, runPreset: false, apply: false, note: "" }],
    ["ready", false, { stop: false, finishStage: false, rerun: false, runPreset: true, apply: false, note: "" }],
  ])("%s (result shown: %s)", (phase, resultShown, expected) => {
    expect(benchmarkControls(phase, resultShown)).toEqual(expected);
    setBenchmarkControls(phase, resultShown);
    expect(shown("benchmarkStop")).toBe(expected.stop);
    expect(shown("benchmarkFinishStage")).toBe(expected.finishStage);
    expect(shown("benchmarkRerun")).toBe(expected.rerun);
    expect(shown("benchmarkRunPreset")).toBe(expected.runPreset);
    expect(shown("benchmarkApply")).toBe(false);
    expect(document.getElementById("benchmarkStoppedNote")?.textContent).toBe(expected.note);
  });

  // "Appliquer la recommandation" only under a finished, shown result that
  // has a recommendation to save.
  it.each([
    ["done", true, true, true],
    ["done", true, false, false],
    ["done", false, true, false],
    ["cancelled", true, true, false],
    ["tier:8192:generate", false, true, false],
  ])("%s, result shown %s, applicable %s: apply %s", (phase, resultShown, applicable, apply) => {
    expect(benchmarkControls(phase, resultShown, applicable).apply).toBe(apply);
  });
});

describe("Appliquer la recommandation", () => {
  it("a finished test offers its context and saves it after the question, for the next load", async () => {
    const start = deferred<unknown>();
    native.answer = (name) => {
      if (name === "model_diagnostic_start") return start.promise;
      if (name === "model_calibration_status") return Promise.resolve({ record: { valid: true, stale: false } });
      if (name === "hardware_board") return Promise.resolve({ plans: [{ instance_id: "inst-1", model_file: "/m/tiny.gguf", roles: ["front"], cpu_weights: "auto", context_tokens: 0 }] });
      return Promise.resolve(null);
    };
    const { timers } = manualTimers();
    const done = openBenchmark("/m/tiny.gguf", true, timers);
    await settle();
    answerConfirmation("continue");
    start.resolve({ valid: true, recommended_context: 16384, recommended_class: "recommended", tiers: [{ tokens: 16384, class: "recommended", tok_s: 9 }] });
    await done;
    expect(shown("benchmarkApply")).toBe(true);
    native.calls.length = 0;
    document.getElementById("benchmarkApply")?.click();
    await settle();
    expect(document.querySelector(".benchmark-apply-confirm .benchmark-confirm")?.textContent).toBe("Enregistrer ce contexte pour le prochain chargement ?");
    document.querySelector<HTMLButtonElement>("[data-benchmark-apply-confirm='yes']")?.click();
    await vi.waitFor(() =>
      expect(document.querySelector(".calibration-apply-note")?.textContent).toBe("Contexte enregistré. Il sera utilisé au prochain chargement du modèle."),
    );
    expect(names().slice(0, 5)).toEqual(["model_calibration_status", "hardware_board", "hardware_configure", "role_context_save", "hardware_board"]);
    expect(native.calls[2]?.[1]).toEqual({
      choice: { instance_id: "inst-1", role: "front", model_file: "/m/tiny.gguf", gpu_id: null, cpu_weights: "auto", context_tokens: 16384, action: "apply" },
    });
  });
});

describe("diagnosticFailureText", () => {
  it.each([
    ["benchmark", BENCHMARK_STOPPED],
    [new Error("benchmark"), BENCHMARK_STOPPED],
    [
      "Des ressources GPU sont encore utilisées.\nollama 812",
      "Des ressources GPU sont encore utilisées.\nollama 812 Les résultats terminés ont été conservés.",
    ],
  ])("%s", (error, text) => {
    expect(diagnosticFailureText(error)).toBe(text);
  });
});

describe("openBenchmark", () => {
  it("asks first, then follows the status every 800 ms and shows the record's tiers", async () => {
    const start = deferred<unknown>();
    native.answer = (name) => {
      if (name === "model_diagnostic_start") return start.promise;
      return Promise.resolve({
        phase: "tier:2048:generate",
        detail: "✓ llama-server arrêté\nRAM libre 1",
        progress: null,
        live_tiers: [{ tokens: 2048, class: "recommended", tok_s: 12.34 }],
      });
    };
    const { timers, advance } = manualTimers();
    const done = openBenchmark("/m/tiny.gguf", true, timers);
    await settle();
    expect(document.getElementById("benchmarkModal")?.classList.contains("hidden")).toBe(false);
    expect(document.querySelector(".benchmark-confirm")?.textContent).toContain("Continuer ?");
    // Nothing runs before the answer.
    await advance(2000);
    expect(native.calls).toHaveLength(0);
    answerConfirmation("continue");
    await settle();
    expect(native.calls[0]).toEqual(["model_diagnostic_start", { modelFile: "/m/tiny.gguf" }]);
    expect(shown("benchmarkStop")).toBe(true);
    await advance(799);
    expect(names()).not.toContain("model_calibration_status");
    await advance(1);
    expect(native.calls[1]).toEqual(["model_calibration_status", { modelFile: "/m/tiny.gguf" }]);
    await settle();
    expect(document.querySelector(".calibration-phase")?.textContent).toBe("Contexte 2K · Génération...");
    expect(document.querySelector(".calibration-raw .calibration-stage")?.textContent).toBe("tier:2048:generate");
    // The notice keeps its line breaks.
    expect(document.querySelector(".calibration-detail")?.querySelectorAll("br")).toHaveLength(1);
    expect(document.querySelector(".calibration-tiers li")?.textContent).toContain("12,3 tok/s");
    start.resolve({ tiers: [{ tokens: 2048, class: "recommended", tok_s: 20 }, { tokens: 4096, class: "failed", failure: "x" }] });
    await done;
    expect(document.querySelectorAll(".calibration-tiers li")).toHaveLength(2);
    expect(shown("benchmarkStop")).toBe(false);
    expect(shown("benchmarkRerun")).toBe(true);
    const asked = native.calls.length;
    await advance(3000);
    expect(native.calls).toHaveLength(asked);
  });

  it("runs nothing when the user declines", async () => {
    const { timers, advance } = manualTimers();
    const done = openBenchmark("/m/tiny.gguf", true, timers);
    await settle();
    answerConfirmation("cancel");
    await done;
    await advance(2000);
    expect(native.calls).toHaveLength(0);
    expect(document.getElementById("benchmarkModal")?.classList.contains("hidden")).toBe(true);
  });

  it("shows a stop and a refusal with their texts", async () => {
    for (const [reply, phase, body] of [
      ["benchmark", "stopped", BENCHMARK_STOPPED],
      ["Des ressources GPU sont encore utilisées.", "failed", "Des ressources GPU sont encore utilisées. Les résultats terminés ont été conservés."],
    ] as const) {
      native.calls.length = 0;
      native.answer = (name) => (name === "model_diagnostic_start" ? Promise.reject(reply) : Promise.resolve({}));
      const { timers } = manualTimers();
      const done = openBenchmark("/m/tiny.gguf", true, timers);
      await settle();
      answerConfirmation("continue");
      await done;
      expect(calibrationView.phase).toBe(phase);
      expect(document.querySelector(".calibration-detail")?.textContent).toBe(body);
      expect(shown("benchmarkRerun")).toBe(true);
    }
  });
});

describe("runPresetBenchmark", () => {
  it("tests the preset's model file, and shows an unknown preset in the body", async () => {
    native.answer = (name) => {
      if (name === "agent_presets_get") return Promise.resolve([{ id: "p1", model_file: "/m/coder.gguf" }]);
      if (name === "model_diagnostic_start") return Promise.resolve({ tiers: [] });
      return Promise.resolve({});
    };
    const { timers } = manualTimers();
    let done = runPresetBenchmark("p1", timers);
    await settle();
    answerConfirmation("continue");
    await done;
    expect(native.calls.find(([n]) => n === "model_diagnostic_start")).toEqual([
      "model_diagnostic_start",
      { modelFile: "/m/coder.gguf" },
    ]);
    native.calls.length = 0;
    done = runPresetBenchmark("missing", timers);
    await done;
    expect(names()).toEqual(["agent_presets_get"]);
    expect(document.getElementById("benchmarkBody")?.textContent).toBe("Préréglage introuvable.");
  });
});
