// Hugging Face downloads in the library: the form and its status line, the
// progress panel, the installation queue a catalog model or profile puts
// in motion (its files one after the other, then the model bound to its
// projector), and the installed models with their uninstall confirmation.
// The page only renders what the download and store commands answer; every
// check that protects files is made again natively. Texts from the hub or
// the native side reach the page as text, never as markup.
import { shellState } from "../shell/app-shell";
import { CALIBRATION_EVENT, calibrationButtons, calibrationResultNode, loadCalibrationRecords } from "./calibration";
import { type CatalogModelView, type CatalogProfileView, type CatalogView, catalogState, companionName, useLocalButton } from "./catalog";
import { GPU_INVENTORY_EVENT, machineHasGpu } from "../hardware/gpu-inventory";
import { offloadButton } from "../hardware/offload-profiles";
import { translate as t } from "../shell/dictionary";
import { make, makeButton } from "../shell/dom-build";
import { findElement } from "../shell/elements";
import { showFailure, splitFailure } from "../shell/failure-note";
import { invokeCoded, invokeCommand } from "../shell/ipc";
import { clearRolesUsing, roleLabelList, rolesUsingModel } from "./model-roles";
import { pageFunctions as fns } from "../shell/page-functions";
import { type Timers, browserTimers, startPoll } from "../shell/poll-scheduler";
import { type AssociatePair, type DownloadQueueEntry, type StoredModelEntry, pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { errorText, refusalCode } from "../shell/text";
import { ask } from "../shell/shell";
import { decimalSize, decimalSpeed, percent, remaining } from "../shell/figures";
import { MODEL_NAMES_EVENT, modelDisplayName } from "../shell/model-names";

export interface DownloadStatus {
  phase: string;
  completed: number;
  total: number | null;
  percent: number | null;
  detail: string;
  // What failed, beside the detail that is only shown: "" when not coded.
  code: string;
  repository: string;
  file: string;
  bytes_per_sec: number | null;
  eta_seconds: number | null;
}

const ACTIVE_PHASES = new Set(["pending", "downloading", "resuming", "verifying", "installing"]);
const LABELLED_PHASES = new Set(["downloading", "resuming", "verifying", "installing", "available", "failed", "cancelled"]);
// Room kept free beyond the files of an installation.
export const DISK_MARGIN = 67_108_864;
export const DISK_SHORT = "Espace disque insuffisant pour cette installation.";
export const INSTALLED_NOTE = "Installé";
export const PART_QUESTION = "Supprimer ce téléchargement interrompu ? Cette action retire le fichier temporaire du disque.";
export const PART_REMOVED = "Téléchargement interrompu supprimé.";
export const PART_REFUSED = "Suppression refusée : ";
// Each status the page takes (and a start the native side refused) goes out
// as this document event, so that other views can follow a download.
export const DOWNLOAD_EVENT = "mvd:download-status";

function announce(status: DownloadStatus): void {
  if (typeof document !== "undefined") document.dispatchEvent(new CustomEvent(DOWNLOAD_EVENT, { detail: status }));
}

export function isActiveDownload(phase: string): boolean {
  return ACTIVE_PHASES.has(phase);
}

export function downloadPhaseLabel(phase: string): string {
  return t(LABELLED_PHASES.has(phase) ? `hf.${phase}` : "hf.pending");
}

const nonNegative = (value: unknown): number | null =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;
const textOf = (value: unknown): string => (typeof value === "string" ? value : "");

export function readDownloadStatus(value: unknown): DownloadStatus {
  const v = isRecord(value) ? value : {};
  return {
    phase: textOf(v["phase"]),
    completed: nonNegative(v["completed"]) ?? 0,
    total: nonNegative(v["total"]),
    percent: nonNegative(v["percent"]),
    detail: textOf(v["detail"]),
    code: textOf(v["code"]),
    repository: textOf(v["repository"]),
    file: textOf(v["file"]),
    bytes_per_sec: nonNegative(v["bytes_per_sec"]),
    eta_seconds: nonNegative(v["eta_seconds"]),
  };
}

export interface ProgressText {
  percent: number | null;
  line: string;
  remaining: string | null;
}

// The progress of a status; the speed (and so the time left) only when
// `withSpeed`.
export function progressText(status: DownloadStatus, withSpeed = true): ProgressText {
  const speed = withSpeed && status.bytes_per_sec !== null && status.bytes_per_sec > 0 ? status.bytes_per_sec : 0;
  const speedPart = speed > 0 ? ` · ${decimalSpeed(speed)}` : "";
  const total = status.total ?? 0;
  if (total > 0) {
    const percent = Math.min(100, Math.floor((status.completed * 100) / total));
    const left = speed > 0 && total > status.completed ? remaining((total - status.completed) / speed) : null;
    return { percent, line: `${decimalSize(status.completed)} / ${decimalSize(total)}${speedPart}`, remaining: left };
  }
  return { percent: null, line: `${decimalSize(status.completed)} téléchargés${speedPart}`, remaining: null };
}

// A transfer whose bytes have not moved for this long waits for data: its
// last speed and time left no longer hold.
export const STALL_MS = 15_000;
const TRANSFER_PHASES = new Set(["pending", "resuming", "downloading"]);
const lastBytes = { key: "", completed: -1, since: 0 };

// Whether the transfer of `status` has received nothing for STALL_MS, by
// the page's clock at `now`.
export function stalledAt(status: DownloadStatus, now: number): boolean {
  if (!TRANSFER_PHASES.has(status.phase)) {
    lastBytes.key = "";
    return false;
  }
  const key = `${status.phase}\n${status.repository}\n${status.file}`;
  if (key !== lastBytes.key || status.completed !== lastBytes.completed) {
    Object.assign(lastBytes, { key, completed: status.completed, since: now });
    return false;
  }
  return now - lastBytes.since >= STALL_MS;
}

export function statusLine(status: DownloadStatus, stalled = false): string {
  const progress = progressText(status, !stalled);
  const label = stalled
    ? t("hf.stalled")
    : status.phase === "failed" && status.detail !== ""
      ? splitFailure(status.detail).line
      : downloadPhaseLabel(status.phase);
  const share = progress.percent === null ? "" : ` — ${percent(progress.percent)}`;
  return `${label} — ${progress.line}${share}`;
}

// The repository and file rule of the store: ASCII case ignored; a "local"
// or empty repository never matches anything.
const asciiLower = (value: string): string => value.replace(/[A-Z]/g, (c) => c.toLowerCase());

function sameRepository(a: string, b: string): boolean {
  for (const repository of [a, b]) {
    if (repository === "" || asciiLower(repository) === "local") return false;
  }
  return asciiLower(a) === asciiLower(b);
}

export function sameRepositoryFile(repositoryA: string, fileA: string, repositoryB: string, fileB: string): boolean {
  return sameRepository(repositoryA, repositoryB) && asciiLower(fileA) === asciiLower(fileB);
}

export function readStoredModels(value: unknown): StoredModelEntry[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isRecord).map((v) => ({
    id: textOf(v["id"]),
    repository: textOf(v["repository"]),
    file: textOf(v["file"]),
    bytes: nonNegative(v["bytes"]) ?? 0,
    path: textOf(v["path"]),
  }));
}

export function findStored(repository: string, file: string, stored: readonly StoredModelEntry[] = pageState.storedModels): StoredModelEntry | null {
  return stored.find((m) => sameRepositoryFile(m.repository, m.file, repository, file)) ?? null;
}

// The repository and file of each path the store listed in this session:
// a file deleted since can still be downloaded again.
const listedOrigins = new Map<string, { repository: string; file: string }>();

// The store's list as the page keeps it.
export function keepStoredModels(list: StoredModelEntry[]): void {
  pageState.storedModels = list;
  for (const m of list) {
    if (m.path !== "" && m.repository !== "" && asciiLower(m.repository) !== "local") listedOrigins.set(m.path, { repository: m.repository, file: m.file });
  }
}

// Where the model file at `path` came from, to download it again: the
// store's entry for that path when the page listed it, else the catalog
// model whose repository and file end the path (the store keeps a
// download at <root>/<repository>/<file>); null when neither says.
export function modelOrigin(path: string, catalog: CatalogView | null = catalogState.view): { repository: string; file: string } | null {
  const listed = listedOrigins.get(path);
  if (listed !== undefined) return listed;
  for (const model of catalog?.models ?? []) {
    if (!model.in_catalog || model.repository === "") continue;
    for (const v of model.variants) {
      if (v.file !== "" && path.endsWith(`/${model.repository}/${v.file}`)) return { repository: model.repository, file: v.file };
    }
  }
  return null;
}

// The catalog's name and size of a file one of its models offers (a
// variant or the companion), or null.
export function catalogFileFacts(repository: string, file: string, view: CatalogView | null = catalogState.view): { name: string; bytes: number } | null {
  for (const m of view?.models ?? []) {
    if (!sameRepository(m.repository, repository)) continue;
    const variant = m.variants.find((v) => v.file === file);
    if (variant !== undefined) return { name: m.display_name, bytes: variant.bytes };
    if (m.companion_file !== "" && m.companion_file === file) return { name: companionName(m), bytes: m.companion_bytes };
  }
  return null;
}

// A vision projector stored beside the models: a file named as projectors
// are ("mmproj…", as the catalog view tells them), or the companion file
// of a catalog model's own repository. It is never offered as a model.
export function isProjectorFile(entry: StoredModelEntry, catalog: CatalogView | null = catalogState.view): boolean {
  const name = entry.file.split("/").pop() ?? entry.file;
  if (asciiLower(name).includes("mmproj")) return true;
  return (catalog?.models ?? []).some((m) => m.companion_file !== "" && sameRepositoryFile(m.repository, m.companion_file, entry.repository, entry.file));
}

// --- what a catalog installation downloads ----------------------------------------

export interface InstallPlan {
  entries: DownloadQueueEntry[];
  pair: AssociatePair | null;
  neededBytes: number;
}

export function chosenVariant(model: CatalogModelView, picked = ""): CatalogModelView["variants"][number] | null {
  return (
    model.variants.find((v) => picked !== "" && v.file === picked) ??
    model.variants.find((v) => v.file === model.selected_file) ??
    model.variants[0] ??
    null
  );
}

export function modelInstallPlan(model: CatalogModelView, picked = ""): InstallPlan | null {
  const variant = chosenVariant(model, picked);
  if (variant === null) return null;
  const entries: DownloadQueueEntry[] = [
    { repository: model.repository, file: variant.file, role: model.candidate_roles[0] ?? "front", installed: variant.installed },
  ];
  let pair: AssociatePair | null = null;
  if (model.companion_file !== "" && !(variant.installed && model.missing_bytes === 0)) {
    entries.push({ repository: model.repository, file: model.companion_file, role: "vision", installed: false });
    pair = {
      model: { repository: model.repository, file: variant.file },
      projector: { repository: model.repository, file: model.companion_file },
    };
  }
  const neededBytes = (variant.installed ? 0 : variant.bytes) + (model.installed ? 0 : model.companion_bytes);
  return { entries, pair, neededBytes };
}

export function profileInstallPlan(profile: CatalogProfileView): InstallPlan {
  const vision = profile.roles.find(([role]) => role === "vision")?.[1] ?? null;
  const pair =
    vision !== null && vision.file !== "" && vision.companion_file !== ""
      ? {
          model: { repository: vision.repository, file: vision.file },
          projector: { repository: vision.repository, file: vision.companion_file },
        }
      : null;
  return { entries: profile.queue.map((q) => ({ ...q })), pair, neededBytes: profile.missing_bytes };
}

// --- the page -----------------------------------------------------------------------

let timers: Timers = browserTimers;
// Tests drive the polls by hand.
export function useTimers(next: Timers): void {
  timers = next;
}

// The queue's own line: "Installé" at its end, or why it stopped.
let queueNote = "";

function element(id: string): HTMLElement | null {
  return typeof document === "undefined" ? null : findElement(id);
}

function setStatusText(text: string): void {
  const line = element("hfDownloadStatus");
  if (line !== null) line.textContent = text;
}

function setFormButtons(active: boolean): void {
  const cancel = element("hfCancelBtn");
  if (cancel !== null) cancel.hidden = !active;
  const start = element("hfDownloadBtn");
  if (start instanceof HTMLButtonElement) start.disabled = active;
}

function inputValue(id: string): string {
  const input = element(id);
  return input instanceof HTMLInputElement ? input.value : "";
}

function setInput(id: string, value: string): void {
  const input = element(id);
  if (input instanceof HTMLInputElement) input.value = value;
}

// The panel is drawn again only when what it says changed (kept on the
// panel itself), and its buttons are the same nodes from one drawing to the
// next: a button made anew at each poll could lose a click whose press and
// release fell on either side.
let resumeFor = { repository: "", file: "" };
let resumeButton: HTMLElement | null = null;
let retryButton: HTMLElement | null = null;
let cancelButton: HTMLElement | null = null;

function panelResumeButton(): HTMLElement {
  if (resumeButton === null) {
    resumeButton = makeButton("download-resume", "Reprendre");
    resumeButton.addEventListener("click", () => void startDownload(resumeFor.repository, resumeFor.file));
  }
  return resumeButton;
}

function panelRetryButton(): HTMLElement {
  if (retryButton === null) {
    retryButton = makeButton("download-retry", t("hf.retry"));
    retryButton.addEventListener("click", () => void retryDownload(resumeFor.repository, resumeFor.file));
  }
  return retryButton;
}

// A cancelled transfer's partial file, removed from the panel's own line:
// the file it stands for, and what its removal came to.
const partial = { repository: "", file: "", note: "", removed: false, busy: false };
let removeButton: HTMLElement | null = null;

function panelRemoveButton(): HTMLElement {
  if (removeButton === null) {
    removeButton = makeButton("download-remove-partial", t("hf.remove_partial"));
    removeButton.addEventListener("click", () => void removePartialDownload(resumeFor.repository, resumeFor.file));
  }
  return removeButton;
}

// Removes, once the user said yes, what a cancelled download of
// repository's file left on disk; the line then says so.
export async function removePartialDownload(repository: string, file: string): Promise<void> {
  // One removal at a time: a second press waits for the first's answer.
  if (partial.busy) return;
  partial.busy = true;
  if (removeButton instanceof HTMLButtonElement) removeButton.disabled = true;
  try {
    await removePartial(repository, file);
  } finally {
    partial.busy = false;
    if (removeButton instanceof HTMLButtonElement) removeButton.disabled = false;
  }
  renderProgressPanel(currentStatus);
}

async function removePartial(repository: string, file: string): Promise<void> {
  let yes: boolean;
  try {
    yes = await ask(PART_QUESTION, { kind: "warning" });
  } catch (error) {
    yes = false;
    Object.assign(partial, { repository, file, note: `${PART_REFUSED}${errorText(error)}`, removed: false });
  }
  if (yes) {
    try {
      await invokeCommand("model_download_remove_partial", { repository, file });
      Object.assign(partial, { repository, file, note: PART_REMOVED, removed: true });
    } catch (error) {
      Object.assign(partial, { repository, file, note: `${PART_REFUSED}${errorText(error)}`, removed: false });
    }
  }
}

function panelCancelButton(): HTMLElement {
  if (cancelButton === null) {
    cancelButton = makeButton("download-cancel", t("hf.cancel"));
    cancelButton.addEventListener("click", () => void cancelDownload());
  }
  return cancelButton;
}

export function renderProgressPanel(status: DownloadStatus, stalled = false): void {
  const panel = element("downloadProgress");
  if (panel === null) return;
  const active = isActiveDownload(status.phase);
  const shown = active || ["failed", "cancelled", "available"].includes(status.phase);
  panel.hidden = !shown;
  if (!shown) {
    delete panel.dataset["shown"];
    panel.replaceChildren();
    return;
  }
  const progress = progressText(status, active && !stalled);
  const said = JSON.stringify([status.phase, status.repository, status.file, status.detail, status.completed > 0, progress, stalled, partial]);
  if (panel.dataset["shown"] === said) return;
  panel.dataset["shown"] = said;
  // The catalog's name of the file when it offers it; the file's name stays one hover away.
  const name = make("div", "download-progress-file", (status.file === "" ? null : catalogFileFacts(status.repository, status.file)?.name) ?? (status.file || "Téléchargement"));
  if (status.file !== "") name.title = status.file;
  const parts: HTMLElement[] = [name];
  if (progress.percent !== null) {
    const bar = make("progress", "download-progress-bar");
    bar.max = 100;
    bar.value = progress.percent;
    parts.push(bar, make("span", "download-progress-percent", percent(progress.percent)));
  }
  parts.push(make("p", "download-progress-line", progress.line));
  if (progress.remaining !== null) parts.push(make("p", "download-progress-eta", `Temps restant : ${progress.remaining}`));
  if (stalled) parts.push(make("p", "download-progress-stalled", t("hf.stalled")));
  if (status.phase === "failed") {
    // The failure's sentence, the program's own words folded beneath it.
    const error = make("div", "download-progress-error");
    showFailure(error, status.detail || t("hf.failed"));
    parts.push(error);
  }
  // A download that ended well may still have something to say (a file set aside).
  if (status.phase === "available" && status.detail !== "")
    parts.push(make("p", "download-progress-notice", status.detail));
  resumeFor = { repository: status.repository, file: status.file };
  const mine = partial.repository === status.repository && partial.file === status.file;
  if (status.phase === "cancelled" && status.completed > 0 && !(mine && partial.removed)) parts.push(panelResumeButton(), panelRemoveButton());
  if (status.phase === "cancelled" && mine && partial.note !== "") parts.push(make("p", "download-progress-partial", partial.note));
  // A failed or stalled transfer starts the same file again (from its partial file).
  if ((status.phase === "failed" || stalled) && status.file !== "") parts.push(panelRetryButton());
  if (active) parts.push(panelCancelButton());
  panel.replaceChildren(...parts);
}

// The same node from one drawing to the next, as the panel's buttons.
let queueCancelButton: HTMLElement | null = null;

export function renderQueue(): void {
  const box = element("catalogQueue");
  if (box === null) return;
  const rows: HTMLElement[] = pageState.downloadQueue.map((entry) => {
    const current = sameRepositoryFile(entry.repository, entry.file, currentStatus.repository, currentStatus.file);
    const state = entry.installed ? INSTALLED_NOTE : current ? downloadPhaseLabel(pageState.hfPhase) : t("hf.pending");
    const row = make("div", "catalog-queue-row");
    row.append(make("span", "catalog-queue-file", entry.file), make("span", "catalog-queue-state", state));
    return row;
  });
  if (rows.length > 0 && isActiveDownload(pageState.hfPhase)) {
    if (queueCancelButton === null) {
      queueCancelButton = makeButton("catalog-queue-cancel", t("hf.cancel"));
      queueCancelButton.addEventListener("click", () => void cancelDownload());
    }
    rows.push(queueCancelButton);
  }
  if (queueNote !== "") rows.push(make("p", "catalog-queue-note", queueNote));
  box.replaceChildren(...rows);
}

let currentStatus: DownloadStatus = readDownloadStatus(null);

function stopDownloadPolling(): void {
  pageState.hfTimer?.stop();
  pageState.hfTimer = null;
}

function startDownloadPolling(): void {
  if (pageState.hfTimer !== null || !isActiveDownload(pageState.hfPhase)) return;
  pageState.hfTimer = startPoll({ name: "download", intervalMs: 800, run: pollDownload }, timers);
}

async function pollDownload(): Promise<void> {
  let status: DownloadStatus;
  try {
    status = readDownloadStatus(await invokeCommand("model_download_status"));
  } catch {
    stopDownloadPolling();
    return;
  }
  await renderDownloadStatus(status);
}

function dropQueue(): void {
  pageState.downloadQueue = [];
  pageState.suggestAssociate = null;
}

export async function renderDownloadStatus(status: DownloadStatus): Promise<void> {
  const previous = pageState.hfPhase;
  pageState.hfPhase = status.phase;
  currentStatus = status;
  const stalled = stalledAt(status, timers.now());
  setStatusText(statusLine(status, stalled));
  renderProgressPanel(status, stalled);
  const active = isActiveDownload(status.phase);
  setFormButtons(active);
  if (!active) stopDownloadPolling();
  announce(status);
  if (status.phase === "available" && previous !== "available") {
    for (const entry of pageState.downloadQueue) {
      if (sameRepositoryFile(entry.repository, entry.file, status.repository, status.file)) entry.installed = true;
    }
    await refreshModelStore();
    await advanceQueue();
  } else if ((status.phase === "failed" || status.phase === "cancelled") && isActiveDownload(previous)) {
    dropQueue();
  }
  renderQueue();
}

async function advanceQueue(): Promise<void> {
  if (pageState.downloadQueue.length === 0) return;
  const next = pageState.downloadQueue.find((e) => !e.installed);
  if (next !== undefined) {
    await startDownload(next.repository, next.file, true);
    return;
  }
  pageState.downloadQueue = [];
  queueNote = INSTALLED_NOTE;
  const pair = pageState.suggestAssociate;
  pageState.suggestAssociate = null;
  if (pair !== null) {
    const model = findStored(pair.model.repository, pair.model.file);
    const projector = findStored(pair.projector.repository, pair.projector.file);
    if (model !== null && projector !== null) {
      try {
        await invokeCommand("model_projector_associate", { modelPath: model.path, projectorPath: projector.path });
      } catch (error) {
        // The native text already opens with "Échec" when it says why.
        const said = errorText(error);
        queueNote = said.startsWith(t("hf.failed")) ? said : `${t("hf.failed")} — ${said}`;
      }
    }
  }
  renderQueue();
  void fns.loadCatalogView?.();
}

// The download button, "Reprendre" and the queue's steps. A press of the
// user's own forgets any queue that was running.
const STALE_START_ANSWERS = new Set(["cancelled", "failed"]);

function staleStartAnswer(status: DownloadStatus, repository: string, file: string): boolean {
  if (STALE_START_ANSWERS.has(status.phase)) return true;
  return status.phase === "available" && (status.repository !== repository || status.file !== file);
}

export async function startDownload(repository: string, file: string, fromQueue = false): Promise<void> {
  if (!fromQueue) {
    dropQueue();
    queueNote = "";
    renderQueue();
  }
  setInput("hfRepoInput", repository);
  setInput("hfFileInput", file);
  pageState.hfPhase = "pending";
  setStatusText(t("hf.pending"));
  setFormButtons(true);
  let status: DownloadStatus;
  try {
    for (let tries = 1; ; tries++) {
      status = readDownloadStatus(await invokeCoded("model_download_start", { repository: repository.trim(), file: file.trim() }));
      // A start made while the last transfer's task still ends (right after
      // "Annuler", or right after another file was installed) only gets
      // that transfer's last word, "cancelled", "failed" or another file's
      // "available", and starts nothing: that word is not this start's,
      // which is asked again (bounded) rather than told as its end.
      if (!staleStartAnswer(status, repository.trim(), file.trim()) || tries >= RETRY_TRIES) break;
      await new Promise<void>((resolve) => timers.setTimeout(resolve, RETRY_GAP_MS));
    }
  } catch (error) {
    pageState.hfPhase = "failed";
    setStatusText(`${t("hf.failed")} — ${errorText(error)}`);
    setFormButtons(false);
    dropQueue();
    renderQueue();
    announce({ ...readDownloadStatus(null), phase: "failed", detail: errorText(error), code: refusalCode(error), repository, file });
    return;
  }
  await renderDownloadStatus(status);
  startDownloadPolling();
}

// "Réessayer": a transfer still running is cancelled first; its task may
// still be ending, and a start meanwhile only answers its status, so the
// start is asked again until a transfer runs (bounded).
const RETRY_TRIES = 40;
const RETRY_GAP_MS = 300;

export async function retryDownload(repository: string, file: string): Promise<void> {
  if (file === "") return;
  if (isActiveDownload(pageState.hfPhase)) await cancelDownload();
  for (let tries = 0; tries < RETRY_TRIES; tries++) {
    await startDownload(repository, file);
    if (isActiveDownload(pageState.hfPhase) || pageState.hfPhase === "available" || pageState.hfPhase === "failed") return;
    await new Promise<void>((resolve) => timers.setTimeout(resolve, RETRY_GAP_MS));
  }
}

export async function cancelDownload(): Promise<void> {
  try {
    await renderDownloadStatus(readDownloadStatus(await invokeCommand("model_download_cancel")));
  } catch (error) {
    setStatusText(`${t("hf.failed")} — ${errorText(error)}`);
  }
}

// Steps 2 to 4 of an installation: what is still missing starts, when the
// disk has room for it.
export async function runInstallPlan(plan: InstallPlan, freeDiskBytes: number): Promise<void> {
  if (isActiveDownload(pageState.hfPhase)) return;
  const left = plan.entries.filter((e) => !e.installed && findStored(e.repository, e.file) === null);
  if (left.length === 0) return;
  if (plan.neededBytes > 0 && freeDiskBytes < plan.neededBytes + DISK_MARGIN) {
    setStatusText(DISK_SHORT);
    queueNote = DISK_SHORT;
    renderQueue();
    return;
  }
  pageState.downloadQueue = left.map((e) => ({ ...e }));
  pageState.suggestAssociate = plan.pair;
  queueNote = "";
  const first = pageState.downloadQueue[0] as DownloadQueueEntry;
  await startDownload(first.repository, first.file, true);
}

// --- the installed models -----------------------------------------------------------

// The stored-model list; a failed call keeps the one the page had and
// shows its text (a damaged index, where it is kept) above it.
let storeNote = "";
export async function refreshModelStore(): Promise<void> {
  try {
    keepStoredModels(readStoredModels(await invokeCommand("model_store_list")));
    storeNote = "";
  } catch (error) {
    storeNote = errorText(error);
    renderStoredModels();
    return;
  }
  renderStoredModels();
  if (typeof document !== "undefined") document.dispatchEvent(new Event("mvd:stored-models"));
  void loadCalibrationRecords(pageState.storedModels.map((m) => m.path));
  // The agent model's multi-GPU offer follows the library.
  void fns.refreshAgentGpu?.();
}

const openConfirm = { path: "" };
const rowNotes = new Map<string, string>();

function baseName(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? path : path.slice(cut + 1);
}

export function uninstallQuestion(path: string): { text: string; confirm: string } {
  const roles = rolesUsingModel(path);
  if (roles.length > 0) {
    return {
      text: `Ce modèle est actuellement utilisé par ${roleLabelList(roles)}. Sa désinstallation retirera cette configuration.`,
      confirm: "Désinstaller quand même",
    };
  }
  return { text: "Le fichier du modèle sera supprimé du disque.", confirm: "Désinstaller" };
}

export async function uninstallModel(model: StoredModelEntry): Promise<void> {
  let removed: string[] = [];
  try {
    const report = await invokeCommand("model_store_delete", { id: model.id, path: model.path === "" ? null : model.path });
    const files = isRecord(report) ? report["removed_files"] : undefined;
    removed = Array.isArray(files) ? files.filter((f): f is string => typeof f === "string") : [];
  } catch (error) {
    rowNotes.set(model.path, errorText(error));
    renderStoredModels();
    return;
  }
  openConfirm.path = "";
  rowNotes.delete(model.path);
  if (clearRolesUsing([model.path, ...removed]).length > 0) await fns.saveRuntimeSettings?.();
  await refreshModelStore();
  void fns.refreshStorageStatus?.();
  void fns.loadCatalogView?.();
}

// The file's name stays one hover away.
function named(element: HTMLElement, title: string): HTMLElement {
  element.title = title;
  return element;
}

function folderOf(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? "" : path.slice(0, cut);
}

// The model a projector is a part of: a stored model of its repository (a
// local one of its folder).
function ownerOf(projector: StoredModelEntry, models: readonly StoredModelEntry[]): StoredModelEntry | null {
  return (
    models.find((m) => sameRepository(m.repository, projector.repository)) ??
    models.find((m) => projector.path !== "" && folderOf(m.path) === folderOf(projector.path)) ??
    null
  );
}

// "Désinstaller" and its confirmation, for a model or one of its parts.
function uninstallControl(entry: StoredModelEntry): HTMLElement[] {
  if (openConfirm.path === entry.path) {
    const question = uninstallQuestion(entry.path);
    const box = make("div", "stored-model-confirm");
    const confirm = makeButton("stored-model-confirm-btn", question.confirm);
    confirm.addEventListener("click", () => void uninstallModel(entry));
    const cancel = makeButton("stored-model-cancel-btn", "Annuler");
    cancel.addEventListener("click", () => {
      openConfirm.path = "";
      renderStoredModels();
    });
    box.append(make("p", "", question.text), confirm, cancel);
    return [box];
  }
  const remove = makeButton("stored-model-uninstall", "Désinstaller");
  remove.addEventListener("click", () => {
    openConfirm.path = entry.path;
    renderStoredModels();
  });
  return [remove];
}

function rowNote(path: string): HTMLElement[] {
  const note = rowNotes.get(path);
  return note === undefined ? [] : [make("p", "stored-model-error", note)];
}

// A vision projector shown as a part of its model: its name, its size and
// its own removal, never a model's actions.
function partRow(part: StoredModelEntry, standalone: boolean): HTMLElement {
  const row = make(standalone ? "article" : "div", standalone ? "stored-model stored-model-part is-alone" : "stored-model-part");
  row.dataset["path"] = part.path;
  row.append(
    named(make("span", "stored-model-part-name", standalone ? modelDisplayName(part.path || part.file) : t("onboarding.companion")), baseName(part.file) || baseName(part.path)),
    make("span", "stored-model-size", decimalSize(part.bytes)),
    ...uninstallControl(part),
    ...rowNote(part.path),
  );
  return row;
}

function storedRow(model: StoredModelEntry, parts: readonly StoredModelEntry[]): HTMLElement {
  const row = make("article", "stored-model");
  row.dataset["path"] = model.path;
  row.append(
    named(make("span", "stored-model-name", modelDisplayName(model.path || model.file)), baseName(model.file) || baseName(model.path)),
    make("span", "stored-model-size", decimalSize(model.bytes)),
    make("span", "stored-model-path", model.path),
  );
  if (openConfirm.path === model.path) {
    row.append(...uninstallControl(model));
  } else {
    // The benchmark panel takes "Optimiser" by its data-bench-model.
    const optimise = makeButton("stored-model-bench", t("bench.optimize"));
    optimise.dataset["benchModel"] = model.path;
    row.append(useLocalButton(model.path), ...calibrationButtons(model.path), optimise);
    // GPU placements mean nothing on a machine without a GPU.
    if (machineHasGpu()) row.append(offloadButton(model.path));
    row.append(...uninstallControl(model));
  }
  const result = calibrationResultNode(model.path);
  if (result !== null) row.append(result);
  row.append(...rowNote(model.path), ...parts.map((part) => partRow(part, false)));
  return row;
}

// Each model once with its parts (a projector under the model of its
// repository or folder); a projector without its model alone, as a part.
function storedRows(stored: readonly StoredModelEntry[]): HTMLElement[] {
  const models = stored.filter((m) => !isProjectorFile(m));
  const parts = new Map<StoredModelEntry, StoredModelEntry[]>();
  const alone: StoredModelEntry[] = [];
  for (const projector of stored.filter((m) => isProjectorFile(m))) {
    const owner = ownerOf(projector, models);
    if (owner === null) alone.push(projector);
    else parts.set(owner, [...(parts.get(owner) ?? []), projector]);
  }
  return [...models.map((m) => storedRow(m, parts.get(m) ?? [])), ...alone.map((p) => partRow(p, true))];
}

export function renderStoredModels(): void {
  const box = element("modelStorage");
  if (box === null) return;
  const rows = storedRows(pageState.storedModels);
  const note = storeNote === "" ? [] : [make("p", "stored-model-error", storeNote)];
  box.replaceChildren(...note, ...(rows.length > 0 || storeNote !== "" ? rows : [make("p", "empty-state", t("hf.empty"))]));
}

// --- wiring ---------------------------------------------------------------------------

function onCatalogInstall(target: Element): boolean {
  const view = catalogState.view;
  const modelButton = target.closest<HTMLElement>("[data-install-model]");
  if (modelButton !== null && view !== null) {
    const model = view.models.find((m) => m.catalog_id === modelButton.dataset["installModel"]);
    const plan = model === undefined ? null : modelInstallPlan(model);
    if (plan !== null) void runInstallPlan(plan, view.free_disk_bytes);
    return true;
  }
  const profileButton = target.closest<HTMLElement>("[data-install-profile]");
  if (profileButton !== null && view !== null) {
    const profile = view.profiles.find((p) => p.id === profileButton.dataset["installProfile"]);
    if (profile !== undefined) void runInstallPlan(profileInstallPlan(profile), view.free_disk_bytes);
    return true;
  }
  return false;
}

export function bindDownloads(): void {
  if (typeof document === "undefined") return;
  document.addEventListener("click", (event) => {
    const target = event.target;
    if (!(target instanceof Element)) return;
    if (target.closest("#hfDownloadBtn") !== null) {
      void startDownload(inputValue("hfRepoInput"), inputValue("hfFileInput"));
    } else if (target.closest("#hfCancelBtn") !== null) {
      void cancelDownload();
    } else if (onCatalogInstall(target)) {
      // taken
    } else if (target.closest("[data-use-local]") !== null) {
      const path = target.closest<HTMLElement>("[data-use-local]")?.dataset["useLocal"] ?? "";
      if (path !== "") void fns.useModelForLocalRuntime?.(path);
    } else {
      const tab = target.closest<HTMLElement>("[data-library]");
      if (tab !== null && tab.closest("#libraryTabs") !== null) {
        shellState.libraryTab = tab.dataset["library"] ?? "installed";
        fns.showLibraryTab?.();
        document.dispatchEvent(new Event("mvd:library-tab"));
      }
    }
  });
  document.addEventListener("mvd:library-tab", () => renderStoredModels());
  document.addEventListener(MODEL_NAMES_EVENT, () => renderStoredModels());
  document.addEventListener(GPU_INVENTORY_EVENT, () => renderStoredModels());
  document.addEventListener(CALIBRATION_EVENT, () => renderStoredModels());
  document.addEventListener("mvd:view-changed", () => {
    if (pageState.activeView === "library") {
      renderStoredModels();
      void refreshModelStore();
    }
  });
}
