// The "Runtime local MVD" card: the model path, the developer executable,
// Start and Stop, the component, runtime and pipeline lines, and the
// status polls while the runtime starts or runs; the library's choice of a
// model for it; the wait for a local model that a message goes to; and the
// sidebar's runtime line.
import { translate as t } from "../shell/dictionary";
import { makeButton } from "../shell/dom-build";
import { findElement, setElementText } from "../shell/elements";
import { showFailure } from "../shell/failure-note";
import { invokeCoded, invokeCommand } from "../shell/ipc";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { browserTimers, startPoll, type Poll, type Timers } from "../shell/poll-scheduler";
import { openDialog } from "../shell/shell";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { REFUSAL } from "../shell/refusal-codes";
import { errorText, isRefusal, refusalCode } from "../shell/text";
import type { Refusal } from "../shell/bridge";
import { ollamaReach } from "./ollama-lists";
import { listStateText, ollamaStatusText } from "./runtime-panel";

export interface LocalStatus {
  phase: string;
  detail: string;
  endpoint: string;
  executable: string;
  modelFile: string;
  component: string;
  developerOverride: boolean;
}

export const LOCAL_TEXT = {
  invalid: "Invalide",
  missing: "Manquant",
  compatibleAgent: "Compatible Agent",
  compatibleFront: "Compatible rôle Discussion",
  noModel: "Aucun modèle installé",
  starting: (name: string) => `Démarrage de ${name}…`,
  ready: "Modèle prêt · génération…",
  notStarted: "Le modèle n’a pas démarré.",
  loaded: "Modèle prêt.",
} as const;

export function readLocalStatus(value: unknown): LocalStatus | null {
  if (!isRecord(value)) return null;
  const s = (k: string) => (typeof value[k] === "string" ? (value[k] as string) : "");
  return {
    phase: s("phase"),
    detail: s("detail"),
    endpoint: s("endpoint"),
    executable: s("executable"),
    modelFile: s("model_file"),
    component: s("component"),
    developerOverride: value["developer_override"] === true,
  };
}

const STOPPED: LocalStatus = { phase: "stopped", detail: "", endpoint: "", executable: "", modelFile: "", component: "", developerOverride: false };

export function componentLine(component: string): string {
  const head = `${t("local.component")} : `;
  if (component === "available") return head + t("local.available");
  if (component === "invalid") return `${head}${LOCAL_TEXT.invalid} — ${t("local.corrupt")}`;
  return head + LOCAL_TEXT.missing;
}

const PHASE_KEY: Record<string, string> = {
  starting: "local.starting",
  available: "local.available",
  error: "local.error",
  crashed: "local.crashed",
};

export function runtimeLine(s: LocalStatus): string {
  let line = t(PHASE_KEY[s.phase] ?? "local.stopped");
  if (s.phase === "available" && s.endpoint !== "") line += ` — ${s.endpoint}`;
  if (s.detail !== "") line += ` — ${s.detail}`;
  return line;
}

export interface PipelineFacts {
  modelInput: string;
  installed: number;
  managedSelected: boolean;
  // The capability states of the agent and front roles.
  coding: unknown;
  front: unknown;
}

function readyFor(state: unknown, model: string): boolean {
  return isRecord(state) && state["state"] === "ready" && state["model_id"] === model;
}

export function pipelineLine(s: LocalStatus, facts: PipelineFacts): string {
  if (s.phase === "starting") return t("pipe.starting");
  if (s.phase === "error" || s.phase === "crashed") return t("pipe.error");
  if (s.phase === "available") {
    if (readyFor(facts.coding, s.modelFile)) return LOCAL_TEXT.compatibleAgent;
    if (readyFor(facts.front, s.modelFile)) return LOCAL_TEXT.compatibleFront;
    return t("pipe.unverified");
  }
  if (facts.modelInput.trim() !== "") return t("pipe.ready");
  if (facts.installed > 0) return t("pipe.downloaded");
  if (facts.managedSelected) return LOCAL_TEXT.noModel;
  return t("pipe.stopped");
}

export const WATCHED = new Set(["starting", "available"]);

export const localState = {
  status: STOPPED,
  poll: null as Poll | null,
  bound: false,
  timers: browserTimers as Timers,
};

function input(id: string): HTMLInputElement | null {
  const node = findElement(id);
  return node instanceof HTMLInputElement ? node : null;
}

function render(): void {
  const s = localState.status;
  setElementText("localComponentStatus", componentLine(s.component));
  setElementText("localRuntimeStatus", runtimeLine(s));
  setElementText(
    "localPipelineStatus",
    pipelineLine(s, {
      modelInput: input("localModelInput")?.value ?? "",
      installed: pageState.storedModels.length,
      managedSelected: pageState.frontRuntimeId === "mvd-local-gguf",
      coding: pageState.codingCapability,
      front: pageState.frontCapability,
    }),
  );
  const start = findElement("localStartBtn");
  if (start instanceof HTMLButtonElement) start.disabled = WATCHED.has(s.phase);
  const fallback = findElement("backendCpuFallbackBtn");
  if (fallback !== null) {
    const select = findElement("backendSelect");
    const backend = select instanceof HTMLSelectElement ? select.value : "";
    fallback.hidden = !((backend === "nvidia" || backend === "amd") && (s.phase === "error" || s.phase === "crashed"));
  }
  const override = input("localDevOverrideToggle")?.checked === true;
  const row = findElement("localExecutableRow");
  if (row !== null) row.hidden = !override;
  // A long path shows whole on hover.
  const executable = input("localExecutableInput");
  if (executable !== null && executable.title !== executable.value) executable.title = executable.value;
  // With a managed runtime in place, it is what starts.
  const note = findElement("localExecutableNote");
  if (note !== null) note.hidden = !override || s.component === "" || s.component === "missing";
  renderSidebarLine();
}

function show(status: LocalStatus): void {
  localState.status = status;
  render();
  if (WATCHED.has(status.phase)) watch();
  else stopWatching();
}

function stopWatching(): void {
  localState.poll?.stop();
  localState.poll = null;
}

// One status read a second while the runtime starts or runs; a failed read
// ends it.
function watch(): void {
  if (localState.poll !== null) return;
  const poll = startPoll(
    {
      name: "local runtime status",
      intervalMs: 1000,
      run: async () => {
        let status: LocalStatus | null;
        try {
          status = readLocalStatus(await invokeCommand("local_runtime_status"));
        } catch {
          status = null;
        }
        if (localState.poll !== poll) return;
        if (status === null) {
          stopWatching();
          return;
        }
        show(status);
      },
    },
    localState.timers,
  );
  localState.poll = poll;
}

function showWarning(text: string): void {
  const box = findElement("backendWarning");
  if (box !== null) box.hidden = false;
  setElementText("backendWarningText", text);
}

function blockedByFit(): boolean {
  return pageState.backendFit === "not_recommended" && !pageState.backendTry;
}

function saveArgs(modelFile: string): Record<string, unknown> {
  const override = input("localDevOverrideToggle")?.checked === true;
  return {
    executable: override ? (input("localExecutableInput")?.value.trim() ?? "") : "",
    modelFile: modelFile.trim(),
    developerOverride: override,
  };
}

export async function startLocalRuntime(): Promise<void> {
  bind();
  if (blockedByFit()) {
    showWarning(t("ux.fit_blocked"));
    return;
  }
  stopWatching();
  localState.status = { ...localState.status, phase: "starting", detail: "" };
  render();
  try {
    await invokeCommand("local_runtime_save", saveArgs(input("localModelInput")?.value ?? ""));
    show(readLocalStatus(await invokeCommand("local_runtime_start")) ?? STOPPED);
  } catch (error) {
    localState.status = { ...localState.status, phase: "error", detail: "" };
    render();
    setElementText("localRuntimeStatus", `${t("local.error")} — ${errorText(error)}`);
  }
}

export async function stopLocalRuntime(): Promise<void> {
  stopWatching();
  try {
    show(readLocalStatus(await invokeCommand("local_runtime_stop")) ?? STOPPED);
  } catch {
    show({ ...localState.status, phase: "stopped", detail: "" });
  }
}

// The developer executable is picked in the system's file chooser and saved
// at once: the native side runs only a program picked there, and the field
// shows what it saved.
export async function chooseDeveloperExecutable(): Promise<void> {
  bind();
  const field = input("localExecutableInput");
  let picked: string | string[] | null;
  try {
    picked = await openDialog({ title: t("local.dev_override"), multiple: false, ...(field !== null && field.value !== "" ? { defaultPath: field.value } : {}) });
  } catch (error) {
    setElementText("localRuntimeStatus", `${t("local.error")} — ${errorText(error)}`);
    return;
  }
  const path = Array.isArray(picked) ? (picked[0] ?? null) : picked;
  if (path === null || path === "") return;
  const override = input("localDevOverrideToggle");
  if (override !== null) override.checked = true;
  if (field !== null) field.value = path;
  try {
    const saved = readLocalStatus(await invokeCommand("local_runtime_save", saveArgs(input("localModelInput")?.value ?? "")));
    if (saved === null) return;
    if (field !== null) field.value = saved.executable;
    show(saved);
  } catch (error) {
    if (field !== null) field.value = localState.status.developerOverride ? localState.status.executable : "";
    render();
    setElementText("localRuntimeStatus", `${t("local.error")} — ${errorText(error)}`);
  }
}

// The page-start read: fills the card and watches a runtime that runs.
export async function refreshLocalRuntime(): Promise<void> {
  bind();
  let status: LocalStatus | null;
  try {
    status = readLocalStatus(await invokeCommand("local_runtime_status"));
  } catch {
    status = null;
  }
  if (status === null) {
    show({ ...STOPPED });
    return;
  }
  const override = input("localDevOverrideToggle");
  if (override !== null) override.checked = status.developerOverride;
  const executable = input("localExecutableInput");
  if (executable !== null) executable.value = status.developerOverride ? status.executable : "";
  const model = input("localModelInput");
  if (model !== null) model.value = status.modelFile;
  show(status);
}

// An installed model chosen in the library: the running runtime of another
// model stops first, the choice is saved, the verdict read again, then the
// runtime starts unless it kept running with this model or the verdict
// asks the user first.
export async function useModelForLocalRuntime(path: string): Promise<void> {
  bind();
  const model = input("localModelInput");
  const running = WATCHED.has(localState.status.phase);
  // What runs is the status's model, not the field, which the user may have
  // cleared or edited without saving.
  const other = localState.status.modelFile.trim() !== path.trim();
  if (running && other) await stopLocalRuntime();
  if (model !== null) model.value = path;
  try {
    await invokeCommand("local_runtime_save", saveArgs(path));
  } catch (error) {
    setElementText("localRuntimeStatus", `${t("local.error")} — ${errorText(error)}`);
    return;
  }
  await fns.refreshLocalBackend?.();
  render();
  if (blockedByFit()) {
    showWarning(t("ux.fit_blocked"));
    return;
  }
  if (running && !other) return;
  await startLocalRuntime();
}

// --- the sidebar's runtime line ------------------------------------------------

// The line of the selected runtime: Ollama's reach, an OpenAI-compatible
// endpoint's list state, else the local runtime's.
export function sidebarLine(): { text: string; dot: string } {
  const runtime = pageState.frontRuntimeId;
  if (runtime === "ollama") {
    if (ollamaReach.state === "") return { text: t("runtime.loading"), dot: "" };
    if (ollamaReach.state === "unavailable") return { text: t("runtime.ollama_unavailable"), dot: "bad" };
    return { text: ollamaStatusText(ollamaReach.state, pageState.models.length), dot: "ok" };
  }
  if (runtime === "openai-compatible") {
    const state = pageState.runtimeListState;
    const dot = state === "available" ? "ok" : state === "loading" ? "" : "bad";
    return { text: `${t("runtime.openai_compatible")} · ${listStateText(state)}`, dot };
  }
  const phases = Object.values(pageState.modelPhases);
  let text = t("runtime.local_ready");
  let dot = "ok";
  if (localState.status.component !== "" && localState.status.component !== "available") {
    text = t("local.missing");
    dot = "bad";
  } else if (phases.includes("starting")) {
    text = t("local.starting");
    dot = "";
  } else if (phases.some((p) => p === "error" || p === "stop_failed")) {
    text = t("local.error");
    dot = "bad";
  }
  return { text, dot };
}

function renderSidebarLine(): void {
  const { text, dot } = sidebarLine();
  setElementText("ollamaStatus", text);
  const node = findElement("ollamaDot");
  const className = dot === "" ? "dot" : `dot ${dot}`;
  if (node !== null && node.className !== className) node.className = className;
}

// The phase of each local model file, from local_role_phases' rows.
export function phasesOf(value: unknown): Record<string, string> {
  const map: Record<string, string> = {};
  if (!Array.isArray(value)) return map;
  for (const entry of value) {
    if (isRecord(entry) && typeof entry["model_file"] === "string" && typeof entry["phase"] === "string") {
      map[entry["model_file"]] = entry["phase"];
    }
  }
  return map;
}

// One read at a time: the page-start read and the poll's ticks share it.
let phasesRead: Promise<void> | null = null;

export function refreshRolePhases(): Promise<void> {
  phasesRead ??= readRolePhases().finally(() => {
    phasesRead = null;
  });
  return phasesRead;
}

async function readRolePhases(): Promise<void> {
  try {
    pageState.modelPhases = phasesOf(await invokeCommand("local_role_phases"));
  } catch (error) {
    pageState.modelPhases = {};
    renderSidebarLine();
    throw error;
  }
  renderSidebarLine();
}

// --- a message to a local model that does not run ------------------------------

export const SERVING = new Set(["available", "ready", "generating"]);
const FAILED = new Set(["error", "crashed", "failed"]);
export const START_WAIT = { stepMs: 400, limitMs: 180_000 };

export interface StartWait {
  modelFile: string;
  role: string;
  name: string;
  // The line under the pending answer.
  say(text: string): void;
  cancelled(): boolean;
  // The user accepted this one start beside the loaded models.
  tryAnyway?: boolean;
}

function sleep(ms: number, timers: Timers): Promise<void> {
  return new Promise((resolve) => timers.setTimeout(resolve, ms));
}

// The start's refusal as the program worded it, with its reason code: its
// own sentence, or the failed row's, or the fixed text when neither says
// anything.
function refusalOfStart(failure: unknown, detail: string): Refusal {
  const code = refusalCode(failure);
  const own = failure === null ? "" : errorText(failure);
  if (own.trim() !== "") return { message: own.trim(), code };
  if (detail.trim() !== "") return { message: detail.trim(), code };
  return { message: LOCAL_TEXT.notStarted, code };
}

// The detail of the model's failed row, when the rows carry one.
function failedDetail(rows: unknown, modelFile: string): string {
  if (!Array.isArray(rows)) return "";
  for (const row of rows)
    if (isRecord(row) && row["model_file"] === modelFile && typeof row["detail"] === "string" && row["detail"] !== "")
      return row["detail"];
  return "";
}

// Starts the model when its phase says it does not serve and waits for it;
// rejects with "cancelled" when the user stops, and with the program's own
// refusal, a Refusal with its reason code, when the start fails (the fixed
// text when it takes too long).
export async function readyLocalModel(wait: StartWait, timers: Timers = localState.timers): Promise<void> {
  // A calibration started earlier (the first-run setup's, in the
  // background) ends first: its own servers of the model would otherwise
  // stop the one this question starts.
  await fns.stopCalibrationForQuestion?.(wait.say);
  // The phases polled every second can still say "ready" just after a
  // stop: the answer of the moment decides, the polled one only without it.
  let phase = pageState.modelPhases[wait.modelFile] ?? "";
  try {
    pageState.modelPhases = phasesOf(await invokeCommand("local_role_phases"));
    phase = pageState.modelPhases[wait.modelFile] ?? "";
  } catch {
    // the polled phase stands
  }
  if (SERVING.has(phase)) return;
  wait.say(LOCAL_TEXT.starting(wait.name));
  let failure: unknown = null;
  let settled = false;
  const started = invokeCoded("local_model_start", { modelFile: wait.modelFile, role: wait.role, ...(wait.tryAnyway === true ? { tryAnyway: true } : {}) }).then(
    () => {
      settled = true;
    },
    (error: unknown) => {
      settled = true;
      failure = error;
    },
  );
  const deadline = timers.now() + START_WAIT.limitMs;
  for (;;) {
    if (wait.cancelled()) throw "cancelled";
    let now: string | undefined;
    let detail = "";
    try {
      const rows = await invokeCommand("local_role_phases");
      pageState.modelPhases = phasesOf(rows);
      now = pageState.modelPhases[wait.modelFile];
      detail = failedDetail(rows, wait.modelFile);
    } catch {
      now = undefined;
    }
    if (wait.cancelled()) throw "cancelled";
    // The start answers once its server serves, whatever the rows say.
    if ((now !== undefined && SERVING.has(now)) || (settled && failure === null)) {
      wait.say(LOCAL_TEXT.ready);
      return;
    }
    if ((now !== undefined && FAILED.has(now)) || failure !== null || timers.now() >= deadline) {
      wait.say("");
      // A row that failed may belong to an earlier start: the start's own
      // answer is the better sentence, so it is awaited once it is near.
      if (failure === null && !settled && now !== undefined && FAILED.has(now)) await Promise.race([started, sleep(START_WAIT.stepMs, timers)]);
      throw refusalOfStart(failure, timers.now() >= deadline ? "" : detail);
    }
    // The start's own answer ends a step early, once.
    await (settled ? sleep(START_WAIT.stepMs, timers) : Promise.race([sleep(START_WAIT.stepMs, timers), started]));
  }
}

// --- what mends a refused start, under the chat's notice ---------------------

// The refusal's reason code decides the actions; its sentence is only shown.
// A second model beside loaded ones waits for the user's word, for this
// one launch.
function asksConfirmation(code: string): boolean {
  return code === REFUSAL.anotherInstanceLoaded || code === REFUSAL.needsConfirmation;
}

// Stops every other local model that serves or starts, then the start.
async function stopOthers(modelFile: string): Promise<void> {
  const rows = phasesOf(await invokeCommand("local_role_phases"));
  for (const [other, phase] of Object.entries(rows))
    if (other !== modelFile && (SERVING.has(phase) || phase === "starting")) await invokeCommand("local_model_stop", { modelFile: other });
}

function openLibrary(): void {
  document.querySelector<HTMLElement>('[data-view="library"]')?.click();
}

// The start refusal a notice keeps: the model, its role and the reason
// code of the program's refusal.
export function startRefusalOf(modelFile: string, role: string, error: unknown): Record<string, string> {
  return { model_file: modelFile, role, code: isRefusal(error) ? error.code : "" };
}

// The actions under a notice whose start the program refused, by the
// refusal's reason code: load anyway (this one launch) or stop the other
// model first, when the refusal waits for a confirmation; choose another
// model (and a smaller context when it does not fit) when the file is gone
// or too large. `onReady` runs once the model serves.
export function startRefusalNode(message: { content: string; start_refusal?: unknown }, onReady: () => void): HTMLElement | null {
  const refusal = message.start_refusal;
  if (!isRecord(refusal) || typeof refusal["model_file"] !== "string") return null;
  const modelFile = refusal["model_file"];
  const role = typeof refusal["role"] === "string" ? refusal["role"] : "";
  const code = typeof refusal["code"] === "string" ? refusal["code"] : "";
  const box = document.createElement("div");
  box.className = "chat-start-offer";
  const result = document.createElement("span");
  result.className = "chat-start-result";
  result.setAttribute("role", "status");
  const buttons: HTMLButtonElement[] = [];
  const start = (before: () => Promise<void>, tryAnyway: boolean) => {
    for (const b of buttons) b.disabled = true;
    result.textContent = "";
    const name = modelFile.split(/[\\/]/).pop() ?? modelFile;
    before()
      .then(() => readyLocalModel({ modelFile, role, name, tryAnyway, say: (line) => (result.textContent = line), cancelled: () => false }))
      .then(
        () => {
          result.textContent = LOCAL_TEXT.loaded;
          onReady();
        },
        (error: unknown) => {
          showFailure(result, errorText(error));
        },
      )
      .finally(() => {
        for (const b of buttons) b.disabled = false;
      });
  };
  if (asksConfirmation(code)) {
    const anyway = makeButton("chat-start-anyway", t("local.load_anyway"));
    anyway.addEventListener("click", () => start(async () => undefined, true));
    const swap = makeButton("chat-start-swap", t("local.stop_other_then_load"));
    swap.addEventListener("click", () => start(() => stopOthers(modelFile), false));
    buttons.push(anyway, swap);
  } else if (code === REFUSAL.modelMissing || code === REFUSAL.tooLarge) {
    // The file came from a repository the store remembers: it can come again.
    const known = pageState.storedModels.find((m) => m.path === modelFile && m.repository !== "" && m.repository !== "local");
    if (code === REFUSAL.modelMissing && known !== undefined && fns.startModelDownload !== undefined) {
      const again = makeButton("chat-start-download", t("local.download_again"));
      again.addEventListener("click", () => {
        openLibrary();
        void fns.startModelDownload?.(known.repository, known.file);
      });
      buttons.push(again);
    }
    if (code === REFUSAL.tooLarge) {
      const smaller = makeButton("chat-start-smaller", t("local.smaller_context"));
      smaller.addEventListener("click", () => fns.openContextChoice?.());
      buttons.push(smaller);
    }
    const other = makeButton("chat-start-other", t("local.choose_other_model"));
    other.addEventListener("click", openLibrary);
    buttons.push(other);
  } else {
    return null;
  }
  box.append(...buttons, result);
  return box;
}

// --- wiring ---------------------------------------------------------------------

function bind(): void {
  if (localState.bound) return;
  const start = findElement("localStartBtn");
  if (start === null) return;
  localState.bound = true;
  start.addEventListener("click", () => void startLocalRuntime());
  findElement("localStopBtn")?.addEventListener("click", () => void stopLocalRuntime());
  input("localDevOverrideToggle")?.addEventListener("change", render);
  findElement("localExecutableChoose")?.addEventListener("click", () => void chooseDeveloperExecutable());
  input("localModelInput")?.addEventListener("input", render);
  findElement("backendLighterBtn")?.addEventListener("click", () => input("localModelInput")?.focus());
  document.addEventListener("mvd:stored-models", render);
}

registerFeature("local-runtime", {
  refreshLocalRuntime,
  refreshRolePhases,
  startLocalRuntime,
  useModelForLocalRuntime,
  readyLocalModel: (wait: StartWait) => readyLocalModel(wait),
  startRefusalNode,
  startRefusalOf,
});
