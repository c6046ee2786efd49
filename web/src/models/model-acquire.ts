// The Ollama panel of the runtime settings: a model reference pulled by the
// local Ollama server, its status polled while the pull is under way, and
// the runtime's model list reloaded once the first success arrives. Where
// the panel is shown stays the runtime settings' rule.
import { translate as t } from "../shell/dictionary";
import { findElement } from "../shell/elements";
import { showFailure } from "../shell/failure-note";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions as fns } from "../shell/page-functions";
import { type Timers, browserTimers, startPoll } from "../shell/poll-scheduler";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { errorText } from "../shell/text";
import { percent } from "../shell/figures";

export interface AcquireStatus {
  phase: string;
  percent: number | null;
  model_ref: string;
  detail: string;
}

const ACTIVE = new Set(["pending", "downloading", "installing"]);
const LABELLED = new Set(["pending", "downloading", "installing", "succeeded", "failed", "cancelled"]);

export function isActiveAcquire(phase: string): boolean {
  return ACTIVE.has(phase);
}

export function readAcquireStatus(value: unknown): AcquireStatus {
  const v = isRecord(value) ? value : {};
  const percent = v["percent"];
  return {
    phase: typeof v["phase"] === "string" ? v["phase"] : "",
    percent: typeof percent === "number" && Number.isFinite(percent) ? percent : null,
    model_ref: typeof v["model_ref"] === "string" ? v["model_ref"] : "",
    detail: typeof v["detail"] === "string" ? v["detail"] : "",
  };
}

export function acquireStatusText(status: AcquireStatus): string {
  const label = LABELLED.has(status.phase) ? t(`acquire.${status.phase}`) : "";
  if (status.phase === "failed" && status.detail !== "") return `${label} — ${status.detail}`;
  if (status.percent !== null) return `${label} ${percent(status.percent)}`;
  return label;
}

let timers: Timers = browserTimers;
export function useTimers(next: Timers): void {
  timers = next;
}

function setStatus(text: string): void {
  const line = findElement("modelAcquireStatus");
  if (line !== null) showFailure(line, text);
}

function setButtons(active: boolean): void {
  const cancel = findElement("modelAcquireCancelBtn");
  if (cancel !== null) cancel.hidden = !active;
  const start = findElement("modelAcquireBtn");
  if (start instanceof HTMLButtonElement) start.disabled = active;
}

function stopPolling(): void {
  pageState.acquireTimer?.stop();
  pageState.acquireTimer = null;
}

export function renderAcquireStatus(status: AcquireStatus): void {
  pageState.acquirePhase = status.phase;
  pageState.acquirePercent = status.percent;
  setStatus(acquireStatusText(status));
  const active = isActiveAcquire(status.phase);
  setButtons(active);
  if (!active) stopPolling();
  if (status.phase === "succeeded" && !pageState.acquireRefreshed) {
    pageState.acquireRefreshed = true;
    void Promise.resolve(fns.refreshOllamaModels?.()).then(() => fns.refreshRuntimeModels?.());
  }
}

function failed(error?: unknown): void {
  stopPolling();
  pageState.acquirePhase = "failed";
  setStatus(error === undefined ? t("acquire.failed") : `${t("acquire.failed")} — ${errorText(error)}`);
  setButtons(false);
}

async function pollAcquire(): Promise<void> {
  try {
    renderAcquireStatus(readAcquireStatus(await invokeCommand("model_acquire_status")));
  } catch {
    failed();
  }
}

export async function startAcquire(reference: string): Promise<void> {
  const modelRef = reference.trim();
  if (modelRef === "") {
    setStatus(t("acquire.invalid"));
    return;
  }
  pageState.acquireRefreshed = false;
  let status: AcquireStatus;
  try {
    status = readAcquireStatus(await invokeCommand("model_acquire_start", { modelRef }));
  } catch (error) {
    failed(error);
    return;
  }
  renderAcquireStatus(status);
  if (isActiveAcquire(status.phase) && pageState.acquireTimer === null) {
    pageState.acquireTimer = startPoll({ name: "acquire", intervalMs: 800, run: pollAcquire }, timers);
  }
}

export async function cancelAcquire(): Promise<void> {
  try {
    renderAcquireStatus(readAcquireStatus(await invokeCommand("model_acquire_cancel")));
  } catch {
    stopPolling();
    setStatus(t("acquire.cancelled"));
    setButtons(false);
  }
}

export function bindModelAcquire(): void {
  if (typeof document === "undefined") return;
  document.addEventListener("click", (event) => {
    const target = event.target;
    if (!(target instanceof Element)) return;
    if (target.closest("#modelAcquireBtn") !== null) {
      const input = findElement("modelAcquireInput");
      void startAcquire(input instanceof HTMLInputElement ? input.value : "");
    } else if (target.closest("#modelAcquireCancelBtn") !== null) {
      void cancelAcquire();
    }
  });
}
