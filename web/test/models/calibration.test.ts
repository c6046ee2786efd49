// @vitest-environment happy-dom
// The page's calibration start with the native side stubbed and timers
// driven by hand: the status is asked every 900 ms with the same model
// file, never twice at once and never after the start call settled; the
// tiers and the notice go in as text; a refused start shows "failed".
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  applicableContext,
  applyRecommendation,
  benchmarkTarget,
  calibrationBusy,
  calibrationButtons,
  calibrationRecord,
  calibrationResultLine,
  calibrationProgressLine,
  calibrationView,
  holdCalibrations,
  lastCalibrationEnd,
  loadCalibrationRecords,
  measureInBackground,
  skipCalibration,
  phaseText,
  rerunBenchmark,
  startCalibration,
  stopCalibrationForQuestion,
  tierLine,
} from "../../src/models/calibration";
import { pageState } from "../../src/shell/state";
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

const tier = { tokens: 2048, class: "recommended", tok_s: 23.456, failure: "" };

function statusCalls() {
  return native.calls.filter(([name]) => name === "model_calibration_status");
}

beforeEach(() => {
  native.calls.length = 0;
  document.body.innerHTML = `<div id="benchmarkModal" class="hidden"><div id="benchmarkBody"></div></div>`;
  pageState.calibration = null;
});

describe("startCalibration", () => {
  it("polls every 900 ms, one call at a time, and keeps the record", async () => {
    const start = deferred<unknown>();
    const statuses: Array<ReturnType<typeof deferred<unknown>>> = [];
    native.answer = (name) => {
      if (name === "model_calibration_start") return start.promise;
      const d = deferred<unknown>();
      statuses.push(d);
      return d.promise;
    };
    const { timers, advance } = manualTimers();
    const done = startCalibration("/m/tiny.gguf", null, timers);
    expect(native.calls[0]).toEqual(["model_calibration_start", { modelFile: "/m/tiny.gguf", declaredContext: 8192 }]);
    expect(calibrationView.phase).toBe("capabilities");
    expect(document.querySelector(".calibration-phase")?.textContent).toBe("Analyse du modèle…");
    expect(document.getElementById("benchmarkModal")?.classList.contains("hidden")).toBe(false);

    await advance(899);
    expect(statusCalls()).toHaveLength(0);
    await advance(1);
    expect(statusCalls()).toEqual([["model_calibration_status", { modelFile: "/m/tiny.gguf" }]]);
    // The first answer is still out: the next ticks ask nothing.
    await advance(1800);
    expect(statusCalls()).toHaveLength(1);
    statuses[0]!.resolve({
      phase: "tier:2048:generate",
      detail: "ligne 1\nligne <b>2</b>",
      progress: { context_tokens: 2048, elapsed_secs: 3, generated_tokens: 40, generation_target: 128 },
      live_tiers: [tier],
    });
    await settle();
    expect(document.querySelector(".calibration-phase")?.textContent).toBe("Contexte 2K · Génération...");
    expect(document.querySelector(".calibration-stage")?.textContent).toBe("tier:2048:generate");
    const detail = document.querySelector(".calibration-detail")!;
    expect(detail.querySelectorAll("br")).toHaveLength(1);
    expect(detail.textContent).toBe("ligne 1ligne <b>2</b>");
    expect(detail.querySelector("b")).toBeNull();
    expect(document.querySelector(".calibration-progress")?.textContent).toBe("2K · 3 s · 40 / 128");
    expect([...document.querySelectorAll(".calibration-tiers li")].map((li) => li.textContent)).toEqual([
      "2K · Recommandé · 23,5 tok/s",
    ]);
    await advance(900);
    expect(statusCalls()).toHaveLength(2);
    statuses[1]!.resolve({ phase: "tier:2048:generate", detail: "", progress: null, live_tiers: [tier] });

    const result = { valid: true, tiers: [tier] };
    start.resolve(result);
    expect(await done).toBe(result);
    expect(pageState.calibration).toBe(result);
    const before = statusCalls().length;
    await advance(5000);
    expect(statusCalls()).toHaveLength(before);
  });

  it("shows failed when the start is refused, and polls no more", async () => {
    native.answer = (name) => (name === "model_calibration_start" ? Promise.reject("calibration") : Promise.resolve({}));
    const { timers, advance } = manualTimers();
    await startCalibration("/m/tiny.gguf", 40960, timers);
    expect(native.calls[0]![1]).toEqual({ modelFile: "/m/tiny.gguf", declaredContext: 40960 });
    expect(calibrationView.phase).toBe("failed");
    expect(document.querySelector(".calibration-phase")?.textContent).toBe("Échec du test");
    expect(document.querySelector(".calibration-detail")?.textContent).toBe("calibration");
    expect(pageState.calibration).toBeNull();
    await advance(3000);
    expect(statusCalls()).toHaveLength(0);
  });
});

describe("a calibration a question goes before", () => {
  it("says its tier and the share of its 3 min budget as it runs", async () => {
    const start = deferred<unknown>();
    const status = { phase: "tier:8192:generate", detail: "", progress: null, live_tiers: [] };
    native.answer = (name) => (name === "model_calibration_start" ? start.promise : Promise.resolve(status));
    const { timers, advance } = manualTimers();
    const done = startCalibration("/m/tiny.gguf", null, timers, { overlay: false });
    expect(calibrationProgressLine("/m/other.gguf", timers.now())).toBe("");
    await advance(900);
    expect(calibrationProgressLine("/m/tiny.gguf", timers.now())).toBe("Contexte 8K · Génération... · 0 % du délai de 3 min");
    await advance(90_000 - 900);
    expect(calibrationProgressLine("/m/tiny.gguf", timers.now())).toBe("Contexte 8K · Génération... · 50 % du délai de 3 min");
    // Past its budget the run finishes its tier: it never reads 100 % while it runs.
    await advance(200_000);
    expect(calibrationProgressLine("/m/tiny.gguf", timers.now())).toBe("Contexte 8K · Génération... · 99 % du délai de 3 min");
    start.resolve({ tiers: [] });
    await done;
    expect(calibrationProgressLine("/m/tiny.gguf", timers.now())).toBe("");
  });

  it("is stopped, and the question waits for its end only", async () => {
    const start = deferred<unknown>();
    native.answer = (name) => {
      if (name === "model_calibration_start") return start.promise;
      if (name === "model_calibration_cancel") {
        // The run ends once it sees the request.
        setTimeout(() => start.resolve({ tiers: [] }), 0);
        return Promise.resolve({ active: true, phase: "stop_requested" });
      }
      return Promise.resolve({ phase: "tier:8192:generate" });
    };
    const { timers } = manualTimers();
    const running = startCalibration("/m/tiny.gguf", null, timers, { overlay: false });
    expect(calibrationBusy()).toBe(true);
    const said: string[] = [];
    await stopCalibrationForQuestion((line) => said.push(line), timers);
    expect(native.calls.filter(([n]) => n === "model_calibration_cancel")).toHaveLength(1);
    expect(calibrationBusy()).toBe(false);
    expect(said).toEqual(["Arrêt de la mesure du contexte pour répondre…", ""]);
    await running;
    expect(calibrationView.phase).toBe("cancelled");
    // With none running, a question asks nothing.
    native.calls.length = 0;
    await stopCalibrationForQuestion(() => undefined, timers);
    expect(native.calls).toEqual([]);
  });

  it("stops a calibration the page runs, and starts the model once it ended", async () => {
    const { readyLocalModel } = await import("../../src/runtime/local-runtime");
    let endRun: (v: unknown) => void = () => undefined;
    native.answer = (name) => {
      if (name === "model_calibration_start") return new Promise((r) => (endRun = r));
      if (name === "model_calibration_cancel") return Promise.resolve({ active: true, phase: "stop_requested" });
      if (name === "local_role_phases") return Promise.resolve([{ model_file: "/m/a.gguf", phase: "available", detail: "" }]);
      return Promise.resolve({});
    };
    const calibrating = startCalibration("/m/a.gguf", null, manualTimers().timers, { overlay: false });
    const lines: string[] = [];
    let ready = false;
    const wait = { modelFile: "/m/a.gguf", role: "front", name: "a.gguf", say: (l: string) => lines.push(l), cancelled: () => false };
    const run = readyLocalModel(wait, manualTimers().timers).then(() => (ready = true));
    await new Promise((r) => setTimeout(r, 0));
    const names = () => native.calls.map(([name]) => name);
    expect(names()).toContain("model_calibration_cancel");
    // Nothing is started nor read for the question while the run ends.
    expect(names().filter((n) => n === "local_role_phases" || n === "local_model_start")).toEqual([]);
    expect(ready).toBe(false);
    endRun({ tiers: [] });
    await run;
    await calibrating;
    expect(names().indexOf("local_role_phases")).toBeGreaterThan(names().indexOf("model_calibration_cancel"));
    expect(lines).toEqual(["Arrêt de la mesure du contexte pour répondre…", ""]);
  });

});

describe("a measure taken up again", () => {
  const busyTier = { tokens: 8192, class: "interrupted", failure: "", pagefile_note: "Mesure interrompue : la machine était occupée. Elle reprendra plus tard." };
  const measured = { tokens: 8192, class: "recommended", tok_s: 20, tested: true };
  // Each start answers the next record; the cancel ends the run in flight.
  function runs(records: unknown[]) {
    let end: ((v: unknown) => void) | null = null;
    native.answer = (name) => {
      if (name === "model_calibration_start") return new Promise((r) => (end = r));
      if (name === "model_calibration_cancel") {
        const finish = end;
        if (finish !== null) setTimeout(() => finish({ tiers: [] }), 0);
        return Promise.resolve({ active: true, phase: "stop_requested" });
      }
      return Promise.resolve({ phase: "tier:8192:generate" });
    };
    return {
      endNext: async () => {
        const finish = end;
        end = null;
        finish?.(records.shift());
        await settle(12);
      },
    };
  }
  const starts = () => native.calls.filter(([n]) => n === "model_calibration_start").length;
  beforeEach(() => {
    pageState.sending = false;
    pageState.modelPhases = {};
    pageState.hardware = { cpu: { utilization_pct: 5 } };
  });

  it("starts again once the question that stopped it is answered", async () => {
    const { timers, advance } = manualTimers();
    const run = runs([{ tiers: [measured], recommended_context: 8192 }]);
    const done = measureInBackground("/m/a.gguf", null, timers);
    await advance(2000);
    expect(starts()).toBe(1);
    // A chat question stops it and is answered while the page sends.
    pageState.sending = true;
    await stopCalibrationForQuestion(() => undefined, timers);
    await settle(12);
    expect(lastCalibrationEnd()).toBe("question");
    await advance(10_000);
    expect(starts()).toBe(1);
    pageState.sending = false;
    await advance(2000);
    expect(starts()).toBe(2);
    await run.endNext();
    await expect(done).resolves.toEqual({ end: "done", record: { tiers: [measured], recommended_context: 8192 } });
    // Its own loop took it up again, and nothing else: no other start follows.
    await advance(10_000);
    expect(starts()).toBe(2);
  });

  it("holds while a question outside the chat is answered", async () => {
    const { timers, advance } = manualTimers();
    runs([]);
    const release = holdCalibrations();
    const done = measureInBackground("/m/b.gguf", null, timers);
    await advance(5000);
    expect(starts()).toBe(0);
    release();
    await advance(2000);
    expect(starts()).toBe(1);
    // The user's stop is never taken up again.
    skipCalibration();
    expect((await done).end).toBe("stopped");
    await advance(10_000);
    expect(starts()).toBe(1);
  });

  it("waits for an idle machine after a busy machine's cut, then measures", async () => {
    const { timers, advance } = manualTimers();
    const run = runs([{ tiers: [busyTier], recommended_context: 0 }, { tiers: [measured], recommended_context: 8192 }]);
    const why: string[] = [];
    const done = measureInBackground("/m/c.gguf", null, timers, { waiting: (w) => why.push(w) });
    await advance(2000);
    pageState.hardware = { cpu: { utilization_pct: 97 } };
    await run.endNext();
    expect(lastCalibrationEnd()).toBe("busy");
    expect(why).toEqual(["busy"]);
    await advance(30_000);
    expect(starts()).toBe(1);
    // Idle for three looks in a row: 39 % is below the busy share.
    pageState.hardware = { cpu: { utilization_pct: 39 } };
    await advance(2000);
    pageState.hardware = { cpu: { utilization_pct: 60 } };
    await advance(1000);
    expect(starts()).toBe(1);
    pageState.hardware = { cpu: { utilization_pct: 12 } };
    await advance(3000);
    // Then the page's own quiet looks, and the start.
    await advance(2000);
    expect(starts()).toBe(2);
    await run.endNext();
    expect((await done).end).toBe("done");
  });

  it("is given up when the user passes it while it waits", async () => {
    const { timers, advance } = manualTimers();
    const run = runs([{ tiers: [busyTier], recommended_context: 0 }]);
    let passed = false;
    const done = measureInBackground("/m/d.gguf", null, timers, { passed: () => passed });
    await advance(2000);
    pageState.hardware = { cpu: { utilization_pct: 97 } };
    await run.endNext();
    passed = true;
    await advance(1000);
    expect((await done).end).toBe("stopped");
    expect(starts()).toBe(1);
  });
});

describe("tierLine", () => {
  it.each([
    [{ tokens: 8192, class: "limited", tok_s: 12.34, failure: "" }, "8K · Limite · 12,3 tok/s"],
    [{ tokens: 1000, class: "interrupted", tok_s: null, failure: "" }, "1\u00a0000 · Arrêté"],
    [{ tokens: 8192, class: "underfilled", tok_s: 3, failure: "" }, "8K · Non testé · 3,0 tok/s"],
    [{ tokens: 8192, class: "something_new", failure: "" }, "8K · something_new"],
    [{ tokens: 16384, class: "failed", tok_s: null, failure: "chargement: x" }, "16K · Échec du test · chargement: x"],
  ])("%j", (input, line) => {
    expect(tierLine(input)).toBe(line);
  });
});

describe("phaseText", () => {
  // Every stage of the run reads as words; the stage's own name never shows.
  it.each([
    ["", ""],
    ["capabilities", "Analyse du modèle…"],
    ["prep", "Démarrage..."],
    ["tier:8192:prepare", "Contexte 8K · Démarrage..."],
    ["tier:8192:runtime", "Contexte 8K · Chargement…"],
    ["tier:16384:context", "Contexte 16K · Mesure en cours..."],
    ["tier:40960:generate", "Contexte 40K · Génération..."],
    ["tier:1000:generate", "Contexte 1\u00a0000 · Génération..."],
    ["tier:8192:kv_trial", "Contexte 8K · Mesure en cours..."],
    ["stop_requested", "Arrêt en cours"],
    ["cancelled", "Arrêté"],
    ["done", "Terminé"],
    ["failed", "Échec du test"],
    ["something:else", "Mesure en cours..."],
  ])("%s", (phase, text) => {
    expect(phaseText(phase)).toBe(text);
  });
});

describe("calibrationResultLine", () => {
  const tested = { tokens: 8192, class: "recommended", tok_s: 41.26, tested: true };
  it.each([
    [null, ""],
    [{ recommended_context: 8192, recommended_class: "recommended", tiers: [tested] }, "Réglage recommandé : Contexte 8K · Recommandé · 41,3 tok/s"],
    [
      { recommended_context: 16384, recommended_class: "limited", tiers: [tested, { tokens: 16384, class: "limited" }], stale: true },
      "Réglage recommandé : Contexte 16K · Limite · Mesure ancienne, à refaire",
    ],
    [
      { recommended_context: 0, recommended_class: "failed", tiers: [{ tokens: 8192, class: "failed", failure: "chargement: boom" }] },
      "Échec du test · chargement: boom",
    ],
    [
      { recommended_context: 0, tiers: [{ tokens: 8192, class: "underfilled", failure: "", pagefile_note: "rempli à 40 %" }] },
      "Échec du test · rempli à 40 %",
    ],
    [{ recommended_context: 0, tiers: [] }, "Échec du test"],
    // Cut on a busy machine, or stopped: no verdict on the model.
    [
      { recommended_context: 0, tiers: [{ tokens: 8192, class: "interrupted", failure: "", pagefile_note: "Mesure interrompue : la machine était occupée. Elle reprendra plus tard." }] },
      "Mesure interrompue : la machine était occupée. Elle reprendra plus tard.",
    ],
    [{ recommended_context: 0, tiers: [{ tokens: 8192, class: "interrupted", failure: "", pagefile_note: "" }] }, "Arrêté"],
  ])("%j", (record, line) => {
    expect(calibrationResultLine(record)).toBe(line);
  });
});

describe("applicableContext", () => {
  it.each([
    [null, 0],
    [{ valid: true, stale: false, recommended_context: 8192 }, 8192],
    [{ valid: false, recommended_context: 8192 }, 0],
    [{ valid: true, stale: true, recommended_context: 8192 }, 0],
    [{ valid: true, recommended_context: 300 }, 0],
  ])("%j", (record, context) => {
    expect(applicableContext(record)).toBe(context);
  });
});

describe("the cards' buttons and records", () => {
  it("asks each file's record once and draws again when one arrives", async () => {
    native.answer = (_name, args) =>
      Promise.resolve({ record: args["modelFile"] === "/r/a.gguf" ? { recommended_context: 8192, tiers: [] } : null });
    let drawn = 0;
    const count = () => (drawn += 1);
    document.addEventListener("mvd:calibration", count);
    await loadCalibrationRecords(["/r/a.gguf", "/r/b.gguf", ""]);
    await loadCalibrationRecords(["/r/a.gguf", "/r/b.gguf"]);
    document.removeEventListener("mvd:calibration", count);
    expect(statusCalls().map(([, a]) => a["modelFile"])).toEqual(["/r/a.gguf", "/r/b.gguf"]);
    expect(drawn).toBe(1);
    expect(calibrationRecord("/r/a.gguf")).toEqual({ recommended_context: 8192, tiers: [] });
    expect(calibrationRecord("/r/b.gguf")).toBeNull();
  });

  it("starts from a card's button, is disabled while it runs and refuses a second start", async () => {
    const start = deferred<unknown>();
    native.answer = (name) => (name === "model_calibration_start" ? start.promise : Promise.resolve({}));
    document.body.innerHTML += `<div id="cards"></div>`;
    const cards = document.getElementById("cards")!;
    cards.replaceChildren(...calibrationButtons("/c/x.gguf", 40960));
    expect([...cards.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Calibrer", "Tester"]);
    cards.querySelector<HTMLButtonElement>("[data-calibrate]")!.click();
    expect(native.calls[0]).toEqual(["model_calibration_start", { modelFile: "/c/x.gguf", declaredContext: 40960 }]);
    expect(calibrationBusy()).toBe(true);
    expect(calibrationButtons("/c/y.gguf").every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(await startCalibration("/c/y.gguf")).toBeNull();
    expect(native.calls.filter(([n]) => n === "model_calibration_start")).toHaveLength(1);
    start.resolve({ recommended_context: 8192, tiers: [] });
    await settle();
    expect(calibrationBusy()).toBe(false);
    expect(calibrationRecord("/c/x.gguf")).toEqual({ recommended_context: 8192, tiers: [] });
    expect(document.querySelector(".calibration-result")?.textContent).toBe("Réglage recommandé : Contexte 8K");
    // "Relancer" calibrates again, with the same declared context.
    native.calls.length = 0;
    native.answer = () => Promise.resolve({ tiers: [] });
    expect(benchmarkTarget.calibrate).toBe(40960);
    await rerunBenchmark();
    expect(native.calls[0]).toEqual(["model_calibration_start", { modelFile: "/c/x.gguf", declaredContext: 40960 }]);
  });
});

describe("applyRecommendation", () => {
  const valid = { valid: true, stale: false, recommended_context: 16384, recommended_class: "recommended", tiers: [] };
  const plan = (id: string, model: string) => ({ instance_id: id, model_file: model, roles: ["agent"], cpu_weights: "auto", context_tokens: 0 });

  async function calibrated(model: string, result: unknown) {
    native.answer = () => Promise.resolve(result);
    await startCalibration(model);
    native.calls.length = 0;
  }

  it.each([
    ["declined", false, [plan("i1", "/a/m.gguf")], valid, "", []],
    ["stale since", true, [plan("i1", "/a/m.gguf")], { ...valid, stale: true }, "Résultat devenu périmé. Relancez le test.", ["model_calibration_status"]],
    [
      "two instances",
      true,
      [plan("i1", "/a/m.gguf"), plan("i2", "/A/M.gguf")],
      valid,
      "Sélectionnez le contexte dans le bloc Matériel de l’instance concernée.",
      ["model_calibration_status", "hardware_board"],
    ],
    [
      "saved",
      true,
      [plan("i1", "/a/m.gguf"), plan("i9", "/a/other.gguf")],
      valid,
      "Contexte enregistré. Il sera utilisé au prochain chargement du modèle.",
      ["model_calibration_status", "hardware_board", "hardware_configure", "role_context_save", "hardware_board"],
    ],
  ])("%s", async (_case, yes, plans, nowRecord, text, calls) => {
    await calibrated("/a/m.gguf", valid);
    native.answer = (name) => {
      if (name === "model_calibration_status") return Promise.resolve({ record: nowRecord });
      if (name === "hardware_board") return Promise.resolve({ plans, devices: [] });
      return Promise.resolve({});
    };
    const questions: string[] = [];
    expect(await applyRecommendation((q) => (questions.push(q), yes))).toBe(text);
    await settle();
    expect(questions).toEqual(["Enregistrer ce contexte pour le prochain chargement ?"]);
    // (the board's refresh then asks the context options of its models)
    expect(native.calls.map(([n]) => n).filter((n) => n !== "model_context_options")).toEqual(calls);
    if (text !== "") expect(document.querySelector(".calibration-apply-note")?.textContent).toBe(text);
    const configure = native.calls.find(([n]) => n === "hardware_configure");
    if (configure !== undefined)
      expect(configure[1]).toEqual({
        choice: { instance_id: "i1", role: "agent", model_file: "/a/m.gguf", gpu_id: null, cpu_weights: "auto", context_tokens: 16384, action: "apply" },
      });
  });

  it("asks with the reserve's words for a result with a reserve, and offers nothing without a valid one", async () => {
    await calibrated("/a/r.gguf", { ...valid, recommended_class: "limited" });
    const questions: string[] = [];
    await applyRecommendation((q) => (questions.push(q), false));
    expect(questions[0]).toMatch(/^Ce résultat présente une réserve/);
    await calibrated("/a/n.gguf", { ...valid, valid: false });
    expect(await applyRecommendation(() => true)).toBe("");
    expect(native.calls).toHaveLength(0);
  });
});

describe("the modal during a calibration", () => {
  it("opens at the start and stays closed once the user closed it", async () => {
    const start = deferred<unknown>();
    native.answer = (name) =>
      name === "model_calibration_start" ? start.promise : Promise.resolve({ phase: "tier:8192:generate", live_tiers: [] });
    const { timers, advance } = manualTimers();
    const done = startCalibration("/m/closed.gguf", null, timers);
    const modal = document.getElementById("benchmarkModal")!;
    expect(modal.classList.contains("hidden")).toBe(false);
    modal.classList.add("hidden");
    await advance(2700);
    expect(statusCalls().length).toBeGreaterThan(0);
    expect(modal.classList.contains("hidden")).toBe(true);
    // The progress is still drawn for when it is shown again.
    expect(document.querySelector(".calibration-phase")?.textContent).toBe("Contexte 8K · Génération...");
    start.resolve({ tiers: [] });
    await done;
    expect(modal.classList.contains("hidden")).toBe(true);
  });
});
