// A calibration started from the page: the model library's calibrate
// buttons, the catalog's test button and the onboarding call
// startCalibration. While the native call runs, the status is asked every
// 900 ms (one call in flight at a time) and the phase, the notice, the
// live generation and the tiers measured so far are shown in the
// benchmark modal; the returned record is kept in the page state. Every
// text goes in as text, never as markup.
import { translate as t } from "./dictionary";
import { findElement } from "./elements";
import { invokeCommand } from "./ipc";
import { registerFeature } from "./page-functions";
import { browserTimers, startPoll, type Timers } from "./poll-scheduler";
import { pageState } from "./state";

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

registerFeature("calibration", { startCalibration: (modelFile, declared) => startCalibration(modelFile, declared) });
