// A calibration started from the page: the model library's calibrate
// buttons, the catalog's test button and the onboarding call
// startCalibration. While the native call runs, the status is asked every
// 900 ms (one call in flight at a time) and the phase, the notice, the
// live generation and the tiers measured so far are shown in the
// benchmark modal; the returned record is kept in the page state. Every
// text goes in as text, never as markup.
import { translate as t } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { registerFeature } from "../shell/page-functions";
import { browserTimers, startPoll, type Timers } from "../shell/poll-scheduler";
import { pageState } from "../shell/state";
import { browserStorage } from "../shell/storage";
import { errorText } from "../shell/text";
import { saveRecommendedContext } from "../hardware/hardware-board";

export const CALIBRATION_POLL_MS = 900;
const UNKNOWN_DECLARED_CONTEXT = 8192;

export interface CalibrationView {
  modelFile: string;
  phase: string;
  detail: string;
  progress: Record<string, unknown> | null;
  tiers: unknown[];
}

// The calibration this page started, while it runs and after it ended.
export const calibrationView: CalibrationView = { modelFile: "", phase: "", detail: "", progress: null, tiers: [] };

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function num(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function str(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function contextLabel(tokens: number): string {
  return tokens > 0 && tokens % 1024 === 0 ? `${tokens / 1024}K` : String(tokens);
}

// One tier line: its size, its class (the catalog's word when it has one),
// its speed with one decimal and its failure text.
export function tierLine(tier: unknown): string {
  const t0 = record(tier);
  if (t0 === null) return "";
  const parts = [contextLabel(num(t0.tokens) ?? 0)];
  const cls = str(t0.class);
  if (cls !== "") {
    const key = `calibration.class.${cls}`;
    const word = t(key);
    parts.push(word === key ? cls : word);
  }
  const speed = num(t0.tok_s);
  if (speed !== null) parts.push(`${speed.toFixed(1)} tok/s`);
  const failure = str(t0.failure);
  if (failure !== "") parts.push(failure);
  return parts.join(" · ");
}

function progressLine(progress: Record<string, unknown> | null): string {
  if (progress === null) return "";
  const context = num(progress.context_tokens) ?? 0;
  const elapsed = num(progress.elapsed_secs) ?? 0;
  const generated = num(progress.generated_tokens) ?? 0;
  const target = num(progress.generation_target) ?? 0;
  return `${contextLabel(context)} · ${elapsed} s · ${generated} / ${target}`;
}

function paragraph(className: string, text: string): HTMLElement {
  const p = document.createElement("p");
  p.className = className;
  // Line breaks of the notice are kept.
  text.split("\n").forEach((line, i) => {
    if (i > 0) p.append(document.createElement("br"));
    p.append(document.createTextNode(line));
  });
  return p;
}

export function renderCalibration(): void {
  const body = findElement("benchmarkBody");
  if (body === null) return;
  const modal = findElement("benchmarkModal");
  modal?.classList.remove("hidden");
  const view = calibrationView;
  const children: HTMLElement[] = [paragraph("calibration-phase", view.phase)];
  if (view.detail !== "") children.push(paragraph("calibration-detail", view.detail));
  const progress = progressLine(view.progress);
  if (progress !== "") children.push(paragraph("calibration-progress", progress));
  const list = document.createElement("ul");
  list.className = "calibration-tiers";
  for (const tier of view.tiers) {
    const item = document.createElement("li");
    item.textContent = tierLine(tier);
    list.append(item);
  }
  children.push(list);
  body.replaceChildren(...children);
}

function takeStatus(status: unknown): void {
  const s = record(status);
  if (s === null) return;
  calibrationView.phase = str(s.phase);
  calibrationView.detail = str(s.detail);
  calibrationView.progress = record(s.progress);
  calibrationView.tiers = Array.isArray(s.live_tiers) ? s.live_tiers : [];
  renderCalibration();
}

export async function startCalibration(
  modelFile: string,
  declaredContext?: number | null,
  timers: Timers = browserTimers,
): Promise<unknown> {
  const declared = typeof declaredContext === "number" && declaredContext > 0 ? declaredContext : UNKNOWN_DECLARED_CONTEXT;
  calibrationView.modelFile = modelFile;
  calibrationView.phase = "capabilities";
  calibrationView.detail = "";
  calibrationView.progress = null;
  calibrationView.tiers = [];
  renderCalibration();
  let pending = true;
  const poll = startPoll(
    {
      name: "model_calibration_status",
      intervalMs: CALIBRATION_POLL_MS,
      when: () => pending,
      run: () =>
        invokeCommand("model_calibration_status", { modelFile }).then(
          (status) => {
            if (pending) takeStatus(status);
          },
          () => undefined,
        ),
    },
    timers,
  );
  try {
    const result = await invokeCommand("model_calibration_start", { modelFile, declaredContext: declared });
    pageState.calibration = result;
    const r = record(result);
    calibrationView.phase = calibrationView.phase.startsWith("tier") || calibrationView.phase === "capabilities" ? "done" : calibrationView.phase;
    if (r !== null && Array.isArray(r.tiers)) calibrationView.tiers = r.tiers;
    return result;
  } catch (error) {
    calibrationView.phase = "failed";
    calibrationView.detail = String(error);
    return null;
  } finally {
    pending = false;
    poll.stop();
    renderCalibration();
  }
}

// --- the exclusive test ("Test du contexte") --------------------------------
// The diagnostic frees the machine, calibrates one model with a long budget
// and starts the earlier models again. The user confirms first; the status
// is asked every 800 ms while it runs.

export const DIAGNOSTIC_POLL_MS = 800;
export const BENCHMARK_STOPPED = "Test arrêté. Les résultats terminés ont été conservés.";
const KEPT = " Les résultats terminés ont été conservés.";
const STOPPING = "Arrêt en cours.";

// What a refused diagnostic shows: "benchmark" is a stop or a refusal
// without words of its own.
export function diagnosticFailureText(error: unknown): string {
  const text = errorText(error).replace(/^Error: /, "");
  return text === "benchmark" ? BENCHMARK_STOPPED : `${text}${KEPT}`;
}

export interface BenchmarkControls {
  stop: boolean;
  finishStage: boolean;
  rerun: boolean;
  runPreset: boolean;
  note: string;
}

function runningPhase(phase: string): boolean {
  return phase.startsWith("tier") || phase === "capabilities" || phase === "prep";
}

const STOPPED_PHASES = new Set(["stopped", "cancelled", "failed"]);

// The benchmark's last words after it ended, shown in the stop note.
let keptReason = "";

export function benchmarkControls(phase: string, resultShown: boolean): BenchmarkControls {
  const ended = STOPPED_PHASES.has(phase);
  let note = "";
  if (phase === "stop_requested") note = STOPPING;
  else if (phase === "stopped" || phase === "cancelled") note = keptReason || BENCHMARK_STOPPED;
  return {
    stop: runningPhase(phase),
    finishStage: runningPhase(phase),
    rerun: ended || (resultShown && phase === "done"),
    runPreset: phase === "ready",
    note,
  };
}

export function setBenchmarkControls(phase: string, resultShown: boolean): void {
  const c = benchmarkControls(phase, resultShown);
  const show = (id: string, on: boolean) => {
    const el = findElement(id);
    if (el !== null) el.hidden = !on;
  };
  show("benchmarkStop", c.stop);
  show("benchmarkFinishStage", c.finishStage);
  show("benchmarkRerun", c.rerun);
  show("benchmarkRunPreset", c.runPreset);
  show("benchmarkApply", false);
  const note = findElement("benchmarkStoppedNote");
  if (note !== null) {
    note.textContent = c.note;
    note.hidden = c.note === "";
  }
}

// The model and the preset the modal tests.
export const benchmarkTarget: { modelFile: string; presetId: string | null } = { modelFile: "", presetId: null };

function closeBenchmark(): void {
  findElement("benchmarkModal")?.classList.add("hidden");
}

let modalBound = false;
function bindModal(): void {
  if (modalBound) return;
  modalBound = true;
  document.addEventListener("keydown", (event) => {
    const modal = findElement("benchmarkModal");
    if (event.key === "Escape" && modal !== null && !modal.classList.contains("hidden")) closeBenchmark();
  });
  const close = findElement("benchmarkClose");
  if (close !== null) close.addEventListener("click", closeBenchmark);
  const runPreset = findElement("benchmarkRunPreset");
  if (runPreset !== null)
    runPreset.addEventListener("click", () => {
      void rerunBenchmark();
    });
}

// "Continuer" and "Annuler", marked by the data key; true on the first.
function yesNoButtons(key: string, yesValue: string, noValue: string): { buttons: HTMLButtonElement[]; answer: Promise<boolean> } {
  const button = (value: string, label: string) => {
    const b = document.createElement("button");
    b.type = "button";
    b.dataset[key] = value;
    b.textContent = t(label);
    return b;
  };
  const yes = button(yesValue, "benchmark.continue");
  const no = button(noValue, "benchmark.cancel");
  const answer = new Promise<boolean>((resolve) => {
    yes.addEventListener("click", () => resolve(true), { once: true });
    no.addEventListener("click", () => resolve(false), { once: true });
  });
  return { buttons: [yes, no], answer };
}

// The question in the modal's body; true on "Continuer".
function confirmInModal(): Promise<boolean> {
  const body = findElement("benchmarkBody");
  if (body === null) return Promise.resolve(false);
  const { buttons, answer } = yesNoButtons("benchmarkConfirm", "continue", "cancel");
  body.replaceChildren(paragraph("benchmark-confirm", t("benchmark.confirm")), ...buttons);
  return answer;
}

// The context a finished test recommends, and whether its tier holds a
// reserve (memory or speed: a class other than recommended).
export function recommendationOf(result: unknown): { context: number; reserve: boolean } | null {
  const r = record(result);
  const context = num(r?.["recommended_context"]) ?? 0;
  if (r === null || context < 512 || r["valid"] === false || r["stale"] === true) return null;
  const tiers = Array.isArray(r["tiers"]) ? r["tiers"].map(record) : [];
  const tier = tiers.find((t0) => t0 !== null && t0["tokens"] === context) ?? null;
  return { context, reserve: tier !== null && str(tier["class"]) !== "recommended" };
}

// A yes or no under the test's results; true on yes.
function askUnderResults(question: string): Promise<boolean> {
  const body = findElement("benchmarkBody");
  if (body === null) return Promise.resolve(false);
  body.querySelector(".benchmark-apply-confirm")?.remove();
  const box = document.createElement("div");
  box.className = "benchmark-apply-confirm";
  const { buttons, answer } = yesNoButtons("benchmarkApplyConfirm", "yes", "no");
  box.append(paragraph("benchmark-confirm", question), ...buttons);
  body.append(box);
  return answer.then((value) => {
    box.remove();
    return value;
  });
}

function showUnderResults(text: string): void {
  const body = findElement("benchmarkBody");
  if (body === null) return;
  body.querySelector(".benchmark-apply-status")?.remove();
  const line = paragraph("benchmark-apply-status", text);
  line.setAttribute("role", "status");
  body.append(line);
}

// "Appliquer la recommandation" for a test that recommends a context.
let applyTarget: { modelFile: string; context: number; reserve: boolean } | null = null;
function offerRecommendation(modelFile: string, result: unknown): void {
  const button = findElement("benchmarkApply");
  if (button === null) return;
  const found = recommendationOf(result);
  applyTarget = found === null ? null : { modelFile, ...found };
  button.hidden = found === null;
  if (button.dataset["bound"] === "true") return;
  button.dataset["bound"] = "true";
  button.addEventListener("click", () => {
    const target = applyTarget;
    if (target === null || !(button instanceof HTMLButtonElement)) return;
    button.disabled = true;
    void saveRecommendedContext(target.modelFile, target.context, target.reserve, {
      store: browserStorage(),
      confirm: askUnderResults,
      show: showUnderResults,
    }).finally(() => {
      button.disabled = false;
    });
  });
}

function showBodyError(text: string): void {
  const body = findElement("benchmarkBody");
  if (body !== null) body.replaceChildren(paragraph("calibration-detail", text));
}

let diagnosticRunning = false;

export function openBenchmark(modelFile: string, force: boolean, timers: Timers = browserTimers): Promise<unknown> {
  benchmarkTarget.presetId = null;
  return diagnose(modelFile, force, timers);
}

async function diagnose(modelFile: string, force: boolean, timers: Timers): Promise<unknown> {
  bindModal();
  findElement("benchmarkModal")?.classList.remove("hidden");
  benchmarkTarget.modelFile = modelFile;
  if (diagnosticRunning) return null;
  // A finished test of this model is shown again unless a new run is asked.
  if (!force && calibrationView.modelFile === modelFile && calibrationView.phase === "done") {
    renderCalibration();
    setBenchmarkControls("done", true);
    offerRecommendation(modelFile, pageState.calibration);
    return pageState.calibration;
  }
  setBenchmarkControls("", false);
  if (!(await confirmInModal())) {
    closeBenchmark();
    return null;
  }
  keptReason = "";
  diagnosticRunning = true;
  calibrationView.modelFile = modelFile;
  calibrationView.phase = "prep";
  calibrationView.detail = "";
  calibrationView.progress = null;
  calibrationView.tiers = [];
  renderCalibration();
  setBenchmarkControls("prep", false);
  let pending = true;
  const poll = startPoll(
    {
      name: "model_calibration_status",
      intervalMs: DIAGNOSTIC_POLL_MS,
      when: () => pending,
      run: () =>
        invokeCommand("model_calibration_status", { modelFile }).then(
          (status) => {
            if (!pending) return;
            takeStatus(status);
            setBenchmarkControls(calibrationView.phase, false);
          },
          () => undefined,
        ),
    },
    timers,
  );
  try {
    const result = await invokeCommand("model_diagnostic_start", { modelFile });
    pending = false;
    pageState.calibration = result;
    const r = record(result);
    if (r !== null && Array.isArray(r.tiers)) calibrationView.tiers = r.tiers;
    // A stop during the tiers ends the run with what it measured.
    calibrationView.phase = calibrationView.phase === "cancelled" || calibrationView.phase === "stop_requested" ? "cancelled" : "done";
    renderCalibration();
    setBenchmarkControls(calibrationView.phase, true);
    offerRecommendation(modelFile, result);
    return result;
  } catch (error) {
    pending = false;
    const text = diagnosticFailureText(error);
    keptReason = text;
    calibrationView.phase = text === BENCHMARK_STOPPED ? "stopped" : "failed";
    calibrationView.detail = text;
    renderCalibration();
    setBenchmarkControls(calibrationView.phase, false);
    return null;
  } finally {
    pending = false;
    diagnosticRunning = false;
    poll.stop();
  }
}

export async function runPresetBenchmark(presetId: string, timers: Timers = browserTimers): Promise<unknown> {
  bindModal();
  findElement("benchmarkModal")?.classList.remove("hidden");
  benchmarkTarget.presetId = presetId;
  let modelFile = "";
  try {
    const list = await invokeCommand<unknown>("agent_presets_get");
    const found = Array.isArray(list) ? list.map(record).find((p) => p !== null && p["id"] === presetId) : undefined;
    modelFile = found ? str(found["model_file"]) : "";
    if (modelFile === "") {
      showBodyError("Préréglage introuvable.");
      return null;
    }
  } catch (error) {
    showBodyError(errorText(error).replace(/^Error: /, ""));
    return null;
  }
  return diagnose(modelFile, true, timers);
}

export function rerunBenchmark(): Promise<unknown> {
  if (benchmarkTarget.presetId !== null) return runPresetBenchmark(benchmarkTarget.presetId);
  return openBenchmark(benchmarkTarget.modelFile, true);
}

registerFeature("calibration", {
  startCalibration: (modelFile, declared) => startCalibration(modelFile, declared),
  setBenchmarkControls,
  openBenchmark: (modelFile, force) => openBenchmark(modelFile, force).then(() => undefined),
  runPresetBenchmark: (presetId) => runPresetBenchmark(presetId).then(() => undefined),
  rerunBenchmark: () => rerunBenchmark().then(() => undefined),
});
