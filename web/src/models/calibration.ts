// A calibration started from the page: the "Calibrer" buttons of the
// installed models and of the catalog cards, and the onboarding, call
// startCalibration. While the native call runs, the status is asked every
// 900 ms (one call in flight at a time) and the phase (in words; the raw
// stage stays in the technical details), the notice, the live generation
// and the tiers measured so far are shown in the benchmark modal; the
// returned record is kept in the page state and shown on the model's card.
// A calibration a question stopped starts again in the background once the
// answer is shown; one a time limit cut while other programs kept the
// machine busy starts again once the machine is idle (measureInBackground).
// Every text goes in as text, never as markup.
import { saveRecommendedContext } from "../hardware/hardware-board";
import { knownText, translate as t } from "../shell/dictionary";
import { makeButton } from "../shell/dom-build";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { registerFeature } from "../shell/page-functions";
import { browserTimers, startPoll, type Timers } from "../shell/poll-scheduler";
import { pageState } from "../shell/state";
import { browserStorage } from "../shell/storage";
import { errorText } from "../shell/text";
import { contextSize, elapsed, tokensPerSecond, wholeNumber } from "../shell/figures";

export const CALIBRATION_POLL_MS = 900;
const UNKNOWN_DECLARED_CONTEXT = 8192;
// The time budget of a calibration run (model_calibration_start's).
export const CALIBRATION_BUDGET_MS = 180_000;
// A stopped calibration ends within moments, its start's probe included;
// this only keeps a question from waiting on a run that never answers.
export const QUESTION_STOP_WAIT_MS = 120_000;
// How often a measure waiting to be taken up again looks at the page and
// the machine, and for how many looks in a row the machine must be idle
// (other programs under 40 % of its processor, the share above which the
// native run calls it busy).
export const RESUME_LOOK_MS = 1000;
export const QUIET_LOOKS = 2;
export const IDLE_LOOKS = 3;
export const IDLE_CPU_PERCENT = 40;

export interface CalibrationView {
  modelFile: string;
  phase: string;
  detail: string;
  progress: Record<string, unknown> | null;
  tiers: unknown[];
  // The line under the result once "Appliquer la recommandation" ran.
  applyNote: string;
  // When this page started it (its timers' clock), for its share of the budget.
  startedAt: number;
}

// The calibration this page started, while it runs and after it ended.
export const calibrationView: CalibrationView = { modelFile: "", phase: "", detail: "", progress: null, tiers: [], applyNote: "", startedAt: 0 };

// Told when a calibration starts or ends and when a stored record arrives,
// so that the cards that show the buttons and results draw again.
export const CALIBRATION_EVENT = "mvd:calibration";
// Told at each status a running calibration gives.
export const CALIBRATION_PROGRESS_EVENT = "mvd:calibration-progress";

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function num(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function str(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// The classes the catalog has no word of its own for.
const CLASS_FALLBACK: Record<string, string> = { interrupted: "live.stopped", underfilled: "calibration.untested" };

export function classWord(cls: string): string {
  if (cls === "") return "";
  return knownText(`calibration.class.${cls}`) || knownText(CLASS_FALLBACK[cls] ?? "") || cls;
}

// What a phase says to the user; the stage names of the run stay out of it.
const PHASE_KEYS: Record<string, string> = {
  capabilities: "calibration.analyzing",
  prep: "bench.starting",
  done: "activity.completed",
  cancelled: "live.stopped",
  stopped: "live.stopped",
  stop_requested: "live.stopping",
  failed: "calibration.class.failed",
};
const TIER_STEP_KEYS: Record<string, string> = {
  prepare: "bench.starting",
  runtime: "live.loading",
  context: "bench.measuring",
  generate: "bench.generating",
};

export function phaseText(phase: string): string {
  if (phase === "" || phase === "ready") return "";
  const key = PHASE_KEYS[phase];
  if (key !== undefined) return t(key);
  const tier = /^tier:(\d+):([a-z_]+)$/.exec(phase);
  if (tier !== null) {
    const step = t(TIER_STEP_KEYS[tier[2] ?? ""] ?? "bench.measuring");
    return `${t("calibration.context")} ${contextSize(Number(tier[1]))} · ${step}`;
  }
  return t("bench.measuring");
}

// One tier line: its size, its class (the catalog's word when it has one),
// its speed with one decimal and its failure text.
export function tierLine(tier: unknown): string {
  const t0 = record(tier);
  if (t0 === null) return "";
  const parts = [contextSize(num(t0.tokens) ?? 0)];
  const cls = classWord(str(t0.class));
  if (cls !== "") parts.push(cls);
  const speed = num(t0.tok_s);
  if (speed !== null) parts.push(tokensPerSecond(speed));
  const failure = str(t0.failure);
  if (failure !== "") parts.push(failure);
  return parts.join(" · ");
}

// The card's line for a stored record: the recommended context with its
// class and speed, or why no context came out; empty without a record.
export function calibrationResultLine(value: unknown): string {
  const r = record(value);
  if (r === null) return "";
  const tiers = Array.isArray(r.tiers) ? r.tiers.map(record).filter((x): x is Record<string, unknown> => x !== null) : [];
  const context = num(r.recommended_context) ?? 0;
  const parts: string[] = [];
  if (context >= 512) {
    parts.push(`${t("calibration.recommended_title")} : ${t("calibration.context")} ${contextSize(context)}`);
    const cls = classWord(str(r.recommended_class));
    if (cls !== "") parts.push(cls);
    const speed = num(tiers.find((x) => num(x.tokens) === context)?.tok_s);
    if (speed !== null) parts.push(tokensPerSecond(speed));
  } else if (interruptedLast(r)) {
    // Stopped or cut before any result: no verdict on the model.
    parts.push(str(tiers[tiers.length - 1]?.pagefile_note) || classWord("interrupted"));
  } else {
    parts.push(t("calibration.class.failed"));
    const last = tiers[tiers.length - 1];
    const why = last === undefined ? "" : str(last.failure) || str(last.pagefile_note);
    if (why !== "") parts.push(why);
  }
  if (r.stale === true) parts.push(t("calibration.stale"));
  return parts.join(" · ");
}

// The record's last tier was interrupted (a stop, or a time limit on a
// busy machine) rather than measured.
export function interruptedLast(value: unknown): boolean {
  const r = record(value);
  const tiers = r !== null && Array.isArray(r.tiers) ? r.tiers : [];
  return str(record(tiers[tiers.length - 1])?.["class"]) === "interrupted";
}

// A recommendation that "Appliquer la recommandation" may save: a valid,
// current record with a context; 0 otherwise.
export function applicableContext(value: unknown): number {
  const r = record(value);
  if (r === null || r.valid !== true || r.stale === true) return 0;
  const context = num(r.recommended_context) ?? 0;
  return context >= 512 ? context : 0;
}

function progressLine(progress: Record<string, unknown> | null): string {
  if (progress === null) return "";
  const context = num(progress.context_tokens) ?? 0;
  const seconds = num(progress.elapsed_secs) ?? 0;
  const generated = num(progress.generated_tokens) ?? 0;
  const target = num(progress.generation_target) ?? 0;
  return `${contextSize(context)} · ${elapsed(seconds * 1000)} · ${wholeNumber(generated)} / ${wholeNumber(target)}`;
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

// The stage as the run names it, for whoever looks at the details.
function rawStage(phase: string): HTMLElement {
  const details = document.createElement("details");
  details.className = "calibration-raw";
  const summary = document.createElement("summary");
  summary.textContent = t("ux.tech_details");
  const code = document.createElement("code");
  code.className = "calibration-stage";
  code.textContent = phase;
  details.append(summary, code);
  return details;
}

export function renderCalibration(): void {
  const body = findElement("benchmarkBody");
  if (body === null) return;
  const view = calibrationView;
  const children: HTMLElement[] = [paragraph("calibration-phase", phaseText(view.phase))];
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
  if (view.phase === "done" && calibrationView.modelFile !== "") {
    const line = calibrationResultLine(records.get(calibrationView.modelFile) ?? null);
    if (line !== "") children.push(paragraph("calibration-result", line));
  }
  if (view.applyNote !== "") children.push(paragraph("calibration-apply-note", view.applyNote));
  if (view.phase !== "") children.push(rawStage(view.phase));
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
  if (typeof document !== "undefined") document.dispatchEvent(new Event(CALIBRATION_PROGRESS_EVENT));
}

// The share of its time budget a running calibration has used, in whole
// percent (at most 99 until it ends).
export function budgetShare(startedAt: number, now: number, budgetMs = CALIBRATION_BUDGET_MS): number {
  if (budgetMs <= 0 || now <= startedAt) return 0;
  return Math.min(99, Math.floor(((now - startedAt) * 100) / budgetMs));
}

// The tier a phase names ("tier:8192:generate" gives 8192), 0 for none.
export function phaseTier(phase: string): number {
  const tier = /^tier:(\d+):/.exec(phase);
  return tier === null ? 0 : Number(tier[1]);
}

// The running calibration of the file as one line: the tier being
// measured, its step and the share of the time budget used; "" when the
// page runs none of that file.
export function calibrationProgressLine(modelFile: string, now: number): string {
  if (!calibrationRunning || calibrationView.modelFile !== modelFile) return "";
  const step = phaseText(calibrationView.phase) || t("calibration.analyzing");
  const share = t("calibration.budget_share", { percent: budgetShare(calibrationView.startedAt, now), minutes: CALIBRATION_BUDGET_MS / 60_000 });
  return `${step} · ${share}`;
}

// --- stored records and the cards' controls ---------------------------------

// The last record known per model file (null: asked, none stored).
const records = new Map<string, unknown>();

export function calibrationRecord(modelFile: string): unknown {
  return records.get(modelFile) ?? null;
}

function announce(): void {
  if (typeof document !== "undefined") document.dispatchEvent(new Event(CALIBRATION_EVENT));
}

// Asks once per model file for its stored record; the cards draw again
// when one arrives.
export async function loadCalibrationRecords(modelFiles: readonly string[], invoke = invokeCommand): Promise<void> {
  const asked = modelFiles.filter((m) => m !== "" && !records.has(m));
  if (asked.length === 0) return;
  for (const m of asked) records.set(m, null);
  let found = false;
  for (const modelFile of asked) {
    try {
      const status = record(await invoke<unknown>("model_calibration_status", { modelFile }));
      const r = record(status?.["record"]);
      if (r !== null) {
        records.set(modelFile, r);
        found = true;
      }
    } catch {
      // no line for it
    }
  }
  if (found) announce();
}

let calibrationRunning = false;
let diagnosticRunning = false;
// The run in flight, settled when its command answered, and whether this
// page asked it to stop (a status read before the stop may still say
// otherwise), and why.
let running: Promise<unknown> | null = null;
let stopAsked = false;
let stoppedFor: "" | "question" = "";
// Read through a call: the stop comes from another task while the run is awaited.
const stoppedForQuestion = (): boolean => stoppedFor === "question";
// The file and declared context of the calibration in flight, and whether
// measureInBackground runs it (and takes it up again itself).
let inFlight: { modelFile: string; declared: number; managed: boolean } | null = null;

// How the last calibration this page started ended: "done" (it ran to its
// end, whatever its record says), "question" (a question stopped it),
// "stopped" (the user stopped or passed it), "busy" (a time limit cut it
// while other programs kept the machine busy: the run ended by itself with
// its last tier interrupted), "failed" (the call was refused).
export type CalibrationEnd = "done" | "question" | "stopped" | "busy" | "failed";
let lastEnd: CalibrationEnd = "done";
export function lastCalibrationEnd(): CalibrationEnd {
  return lastEnd;
}

// One calibration or diagnostic at a time: the run's state is the machine's.
export function calibrationBusy(): boolean {
  return calibrationRunning || diagnosticRunning;
}

// "Calibrer" and "Tester" of an installed model file; the declared context
// goes with the first. Disabled while a calibration or a test runs.
export function calibrationButtons(modelFile: string, declaredContext = 0): HTMLElement[] {
  const calibrate = makeButton("calibrate-model", t("calibration.action"));
  calibrate.dataset["calibrate"] = modelFile;
  if (declaredContext > 0) calibrate.dataset["declaredContext"] = String(declaredContext);
  const test = makeButton("context-test-model", t("bench.test"));
  test.dataset["contextTest"] = modelFile;
  for (const b of [calibrate, test]) b.disabled = calibrationBusy();
  return [calibrate, test];
}

// The card's result line, or nothing.
export function calibrationResultNode(modelFile: string): HTMLElement | null {
  const line = calibrationResultLine(calibrationRecord(modelFile));
  if (line === "") return null;
  const p = document.createElement("p");
  p.className = "calibration-card-result";
  p.textContent = line;
  return p;
}

export async function startCalibration(
  modelFile: string,
  declaredContext?: number | null,
  timers: Timers = browserTimers,
  // overlay false: a caller that shows the run itself (the first-run wizard)
  // keeps the benchmark overlay closed. managed: measureInBackground's run,
  // which it takes up again itself.
  { overlay = true, managed = false }: { overlay?: boolean; managed?: boolean } = {},
): Promise<unknown> {
  if (calibrationBusy()) return null;
  bindModal();
  const declared = typeof declaredContext === "number" && declaredContext > 0 ? declaredContext : UNKNOWN_DECLARED_CONTEXT;
  calibrationRunning = true;
  benchmarkTarget.modelFile = modelFile;
  benchmarkTarget.presetId = null;
  benchmarkTarget.calibrate = declared;
  calibrationView.modelFile = modelFile;
  calibrationView.phase = "capabilities";
  calibrationView.detail = "";
  calibrationView.progress = null;
  calibrationView.tiers = [];
  calibrationView.applyNote = "";
  calibrationView.startedAt = timers.now();
  stopAsked = false;
  stoppedFor = "";
  inFlight = { modelFile, declared, managed };
  keptReason = "";
  // Shown once: a user who closes it is not shown it again at each poll.
  if (overlay) findElement("benchmarkModal")?.classList.remove("hidden");
  renderCalibration();
  setBenchmarkControls("capabilities", false);
  announce();
  let pending = true;
  const poll = startPoll(
    {
      name: "model_calibration_status",
      intervalMs: CALIBRATION_POLL_MS,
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
    const call = invokeCommand("model_calibration_start", { modelFile, declaredContext: declared });
    running = call.catch(() => undefined);
    const result = await call;
    pending = false;
    const r = record(result);
    // Every stop of the page's goes through this module (the modal's too);
    // a run whose last tier was interrupted though nobody asked was cut on
    // a busy machine.
    const cancelled = stopAsked || calibrationView.phase === "cancelled" || calibrationView.phase === "stop_requested";
    lastEnd = stoppedForQuestion() ? "question" : cancelled ? "stopped" : interruptedLast(r) ? "busy" : "done";
    // A run stopped before its first tier measured nothing: the file keeps
    // the record it had.
    const measuredNothing = r === null || !Array.isArray(r.tiers) || r.tiers.length === 0;
    if (!(cancelled && measuredNothing)) {
      pageState.calibration = result;
      records.set(modelFile, r);
    }
    calibrationView.phase = cancelled ? "cancelled" : "done";
    if (r !== null && Array.isArray(r.tiers)) calibrationView.tiers = r.tiers;
    return result;
  } catch (error) {
    lastEnd = "failed";
    calibrationView.phase = "failed";
    calibrationView.detail = errorText(error).replace(/^Error: /, "");
    return null;
  } finally {
    pending = false;
    calibrationRunning = false;
    running = null;
    inFlight = null;
    poll.stop();
    renderCalibration();
    setBenchmarkControls(calibrationView.phase, calibrationView.phase === "done");
    announce();
  }
}

// A calibration this page started is stopped (the tiers it measured are
// kept) and awaited: a question never waits behind one, and its model's
// server is not the calibration's. The native run ends as soon as it sees
// the stop, its start's probe included. The stopped calibration is taken
// up again in the background once the question is answered (a measure of
// measureInBackground by its own loop). Settles at once when none runs.
export async function stopCalibrationForQuestion(say: (line: string) => void, timers: Timers = browserTimers): Promise<void> {
  const run = running;
  if (run === null || !calibrationBusy()) return;
  const stopped = calibrationRunning ? inFlight : null;
  say(t("calibration.stopping_for_question"));
  stopAsked = true;
  stoppedFor = "question";
  calibrationView.phase = "stop_requested";
  await invokeCommand("model_calibration_cancel").catch(() => undefined);
  await Promise.race([run, new Promise<void>((resolve) => timers.setTimeout(resolve, QUESTION_STOP_WAIT_MS))]);
  say("");
  if (stopped !== null && !stopped.managed) void measureInBackground(stopped.modelFile, stopped.declared, timers);
}

// Stops the running calibration or test without waiting ("Passer la
// mesure", the modal's stop): the user's stop, never taken up again.
export function skipCalibration(): void {
  if (!calibrationBusy()) return;
  stopAsked = true;
  stoppedFor = "";
  calibrationView.phase = "stop_requested";
  void invokeCommand("model_calibration_cancel").catch(() => undefined);
}

// --- measures taken up again ----------------------------------------------------

// Questions asked outside the chat (the wizard's) until they are answered.
let questionsAsked = 0;
// Holds the measures back while a question is on its way; the returned
// function lets them go again.
export function holdCalibrations(): () => void {
  questionsAsked += 1;
  let held = true;
  return () => {
    if (held) questionsAsked -= 1;
    held = false;
  };
}

// Nothing asks the machine for anything: no question on its way or being
// answered, no local model starting, no calibration or test.
function pageQuiet(): boolean {
  if (pageState.sending || questionsAsked > 0 || calibrationBusy()) return false;
  return !Object.values(pageState.modelPhases).some((p) => p === "starting");
}

// Other programs leave the machine's processor mostly free: with none of
// ours at work, its whole use is theirs.
export function machineIdle(hardware: unknown): boolean {
  const cpu = record(record(hardware)?.["cpu"]);
  const use = num(cpu?.["utilization_pct"]);
  return use !== null && use < IDLE_CPU_PERCENT;
}

export interface MeasureWait {
  // The caller gave the measure up ("Passer la mesure"): the wait ends.
  passed?: () => boolean;
}

// Resolves once `ready` held for `looks` looks in a row, the first one a
// moment from now (a question that just stopped a run is on its way), or
// with false once the caller passed.
function waitUntil(ready: () => boolean, looks: number, timers: Timers, wait: MeasureWait): Promise<boolean> {
  return new Promise((resolve) => {
    let run = 0;
    const handle = timers.setInterval(() => {
      const passed = wait.passed?.() === true;
      run = ready() ? run + 1 : 0;
      if (!passed && run < looks) return;
      timers.clearInterval(handle);
      resolve(!passed);
    }, RESUME_LOOK_MS);
  });
}

export interface BackgroundMeasure {
  end: CalibrationEnd;
  record: unknown;
}

// One file measured in the background (no overlay) until its run ends by
// itself or the user stops it: a question stops it, and it starts again
// once the answer is shown and no model answers; a time limit that cut it
// on a busy machine is no result, and it starts again once the machine is
// idle. `waiting` tells the caller why it waits.
export async function measureInBackground(
  modelFile: string,
  declaredContext: number | null,
  timers: Timers = browserTimers,
  wait: MeasureWait & { starting?: () => void; waiting?: (why: "question" | "busy", record: unknown) => void } = {},
): Promise<BackgroundMeasure> {
  for (;;) {
    if (!(await waitUntil(pageQuiet, QUIET_LOOKS, timers, wait))) return { end: "stopped", record: null };
    // Another start may have come since the last look.
    if (calibrationBusy()) continue;
    wait.starting?.();
    const result = await startCalibration(modelFile, declaredContext, timers, { overlay: false, managed: true });
    if (lastEnd === "question") {
      wait.waiting?.("question", result);
      continue;
    }
    if (lastEnd === "busy") {
      wait.waiting?.("busy", result);
      if (!(await waitUntil(() => pageQuiet() && machineIdle(pageState.hardware), IDLE_LOOKS, timers, wait))) return { end: "stopped", record: result };
      continue;
    }
    return { end: lastEnd, record: result };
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
  apply: boolean;
  note: string;
}

function runningPhase(phase: string): boolean {
  return phase.startsWith("tier") || phase === "capabilities" || phase === "prep";
}

const STOPPED_PHASES = new Set(["stopped", "cancelled", "failed"]);

// The benchmark's last words after it ended, shown in the stop note.
let keptReason = "";

// `applicable`: the shown result has a recommendation that can be saved.
export function benchmarkControls(phase: string, resultShown: boolean, applicable = false): BenchmarkControls {
  const ended = STOPPED_PHASES.has(phase);
  let note = "";
  if (phase === "stop_requested") note = STOPPING;
  else if (phase === "stopped" || phase === "cancelled") note = keptReason || BENCHMARK_STOPPED;
  return {
    stop: runningPhase(phase),
    finishStage: runningPhase(phase),
    rerun: ended || (resultShown && phase === "done"),
    runPreset: phase === "ready",
    apply: resultShown && phase === "done" && applicable,
    note,
  };
}

export function setBenchmarkControls(phase: string, resultShown: boolean): void {
  const shownRecord = records.get(calibrationView.modelFile) ?? null;
  const c = benchmarkControls(phase, resultShown, applicableContext(shownRecord) > 0);
  const show = (id: string, on: boolean) => {
    const el = findElement(id);
    if (el !== null) el.hidden = !on;
  };
  show("benchmarkStop", c.stop);
  show("benchmarkFinishStage", c.finishStage);
  show("benchmarkRerun", c.rerun);
  show("benchmarkRunPreset", c.runPreset);
  show("benchmarkApply", c.apply);
  const note = findElement("benchmarkStoppedNote");
  if (note !== null) {
    note.textContent = c.note;
    note.hidden = c.note === "";
  }
}

// The model and the preset the modal tests; `calibrate` is the declared
// context of a calibration the modal shows (0 for the long test).
export const benchmarkTarget: { modelFile: string; presetId: string | null; calibrate: number } = {
  modelFile: "",
  presetId: null,
  calibrate: 0,
};

// "Appliquer la recommandation": the shown result's context saved on the
// model's instance for its next load, after the user confirms in the modal.
export async function applyRecommendation(
  confirm: (text: string) => boolean | Promise<boolean> = askUnderResults,
): Promise<string> {
  const modelFile = calibrationView.modelFile;
  const shown = record(records.get(modelFile) ?? null);
  const context = applicableContext(shown);
  if (context === 0) return "";
  const reserve = str(shown?.["recommended_class"]) !== "recommended";
  const text = await saveRecommendedContext(modelFile, context, reserve, {
    store: browserStorage(),
    confirm,
    show: (line) => {
      calibrationView.applyNote = line;
      renderCalibration();
    },
  });
  return text;
}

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
  const apply = findElement("benchmarkApply");
  if (apply !== null)
    apply.addEventListener("click", () => {
      void applyRecommendation();
    });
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

function showBodyError(text: string): void {
  const body = findElement("benchmarkBody");
  if (body !== null) body.replaceChildren(paragraph("calibration-detail", text));
}

export function openBenchmark(modelFile: string, force: boolean, timers: Timers = browserTimers): Promise<unknown> {
  benchmarkTarget.presetId = null;
  return diagnose(modelFile, force, timers);
}

async function diagnose(modelFile: string, force: boolean, timers: Timers): Promise<unknown> {
  bindModal();
  findElement("benchmarkModal")?.classList.remove("hidden");
  // A running calibration or test is shown again.
  if (calibrationBusy()) {
    renderCalibration();
    return null;
  }
  benchmarkTarget.modelFile = modelFile;
  benchmarkTarget.calibrate = 0;
  // A finished test of this model is shown again unless a new run is asked.
  if (!force && calibrationView.modelFile === modelFile && calibrationView.phase === "done") {
    renderCalibration();
    setBenchmarkControls("done", true);
    return pageState.calibration;
  }
  setBenchmarkControls("", false);
  if (!(await confirmInModal())) {
    closeBenchmark();
    return null;
  }
  // Another start may have come while the question was open.
  if (calibrationBusy()) return null;
  keptReason = "";
  diagnosticRunning = true;
  calibrationView.modelFile = modelFile;
  calibrationView.phase = "prep";
  calibrationView.detail = "";
  calibrationView.progress = null;
  calibrationView.tiers = [];
  calibrationView.applyNote = "";
  renderCalibration();
  setBenchmarkControls("prep", false);
  announce();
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
    const call = invokeCommand("model_diagnostic_start", { modelFile });
    running = call.catch(() => undefined);
    const result = await call;
    pending = false;
    pageState.calibration = result;
    records.set(modelFile, record(result));
    const r = record(result);
    if (r !== null && Array.isArray(r.tiers)) calibrationView.tiers = r.tiers;
    // A stop during the tiers ends the run with what it measured.
    calibrationView.phase = calibrationView.phase === "cancelled" || calibrationView.phase === "stop_requested" ? "cancelled" : "done";
    renderCalibration();
    setBenchmarkControls(calibrationView.phase, true);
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
    running = null;
    poll.stop();
    announce();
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
  if (benchmarkTarget.calibrate > 0) return startCalibration(benchmarkTarget.modelFile, benchmarkTarget.calibrate);
  return openBenchmark(benchmarkTarget.modelFile, true);
}

// The cards' "Calibrer" and "Tester", wherever they are drawn.
export function bindCalibrationButtons(root: Pick<Document, "addEventListener">): void {
  root.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target.closest<HTMLElement>("[data-calibrate],[data-context-test]") : null;
    if (target === null) return;
    const calibrate = target.dataset["calibrate"];
    if (calibrate !== undefined && calibrate !== "") {
      void startCalibration(calibrate, Number(target.dataset["declaredContext"] ?? "") || null);
      return;
    }
    const test = target.dataset["contextTest"] ?? "";
    if (test !== "") void openBenchmark(test, true);
  });
}

if (typeof document !== "undefined") bindCalibrationButtons(document);

registerFeature("calibration", {
  startCalibration: (modelFile, declared) => startCalibration(modelFile, declared),
  stopCalibrationForQuestion: (say) => stopCalibrationForQuestion(say),
  skipCalibration,
  holdCalibrations,
  setBenchmarkControls,
  openBenchmark: (modelFile, force) => openBenchmark(modelFile, force).then(() => undefined),
  runPresetBenchmark: (presetId) => runPresetBenchmark(presetId).then(() => undefined),
  rerunBenchmark: () => rerunBenchmark().then(() => undefined),
});
