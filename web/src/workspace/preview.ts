// The preview pane of a chat: a task's HTML page served by the native
// validation server in a sandboxed frame, reloaded, closed, and validated
// by a fixed run of frame actions. Every action is authorised natively
// first (browser_authorize); the frame answers on its own channel, and an
// answer counts only when it comes from that frame's window and origin.
import { refreshMessageNode, renderSendButton } from "../chat/chat-view";
import { activeConversation, findConversation, saveConversations } from "../chat/conversations";
import { translate } from "../shell/dictionary";
import { findElement, setElementText } from "../shell/elements";
import type { Refusal } from "../shell/bridge";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { REFUSAL } from "../shell/refusal-codes";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { errorText, refusalCode, text } from "../shell/text";
import { PREVIEW_FAILURES, codedFailureSentence } from "../shell/failure-texts";
import { showFailure } from "../shell/failure-note";

export interface ElementInfo {
  element_ref: string;
  type: string;
  text: string;
  label: string;
  placeholder: string;
}

export interface ActionAnswer {
  ok: boolean;
  text: string;
  value: string;
  exists: boolean;
  elements: ElementInfo[];
  errors: string[];
  dialogs: string[];
}

export interface Check {
  id: string;
  state: "PASSED" | "FAILED" | "UNAVAILABLE";
  evidence: string;
}

export interface ValidationResult {
  checks: Check[];
  consoleErrors: string[];
}

export const FRAME_TIMEOUT_MS = 4000;
const FRAME_LOAD_FALLBACK_MS = 2500;
const FRAME_LOAD_SETTLE_MS = 150;

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

function elementInfo(value: unknown): ElementInfo | null {
  if (!isRecord(value)) return null;
  return {
    element_ref: text(value["element_ref"]),
    type: text(value["type"]),
    text: text(value["text"]),
    label: text(value["label"]),
    placeholder: text(value["placeholder"]),
  };
}

// The frame's answer as the run keeps it.
export function normaliseAnswer(data: Record<string, unknown>): ActionAnswer {
  const elements = Array.isArray(data["elements"]) ? data["elements"].map(elementInfo).filter((e): e is ElementInfo => e !== null) : [];
  return {
    ok: data["ok"] === true,
    text: text(data["text"]),
    value: text(data["value"]),
    exists: data["exists"] === true,
    elements,
    errors: texts(data["errors"]).slice(0, 20),
    dialogs: texts(data["dialogs"]).slice(0, 20),
  };
}

export function timeoutAnswer(): ActionAnswer {
  return { ok: false, text: "", value: "", exists: false, elements: [], errors: ["timeout"], dialogs: [] };
}

// What a run needs of the page: the frame's window, its origin, the
// authorised action sender, the pause wait and the reload.
export interface RunDeps {
  wait(): Promise<void>;
  act(action: string, params?: Record<string, unknown>): Promise<ActionAnswer>;
  reload(): Promise<void>;
  setKind(kind: string): void;
  now(): number;
}

let messageNumber = 1;

// Posts one action to the frame and waits for its answer.
export function sendPreviewAction(
  frame: Window,
  origin: string,
  action: string,
  params: Record<string, unknown> = {},
  listen: Pick<Window, "addEventListener" | "removeEventListener"> = window,
  timeoutMs = FRAME_TIMEOUT_MS,
): Promise<ActionAnswer> {
  const id = messageNumber++;
  return new Promise((resolve) => {
    const onMessage = (event: MessageEvent): void => {
      // Only the preview frame itself may answer: not another window of the
      // same origin.
      if (event.source !== frame || event.origin !== origin) return;
      const data: unknown = event.data;
      if (!isRecord(data) || data["channel"] !== "mvd-preview-result" || data["id"] !== id) return;
      finish(normaliseAnswer(data));
    };
    const timer = setTimeout(() => finish(timeoutAnswer()), timeoutMs);
    const finish = (answer: ActionAnswer): void => {
      clearTimeout(timer);
      listen.removeEventListener("message", onMessage as EventListener);
      resolve(answer);
    };
    listen.addEventListener("message", onMessage as EventListener);
    frame.postMessage({ channel: "mvd-preview", id, action, ...params }, origin);
  });
}

function controlText(e: ElementInfo): string {
  return [e.text, e.label, e.placeholder].join(" ");
}

// The first listed control of the type whose text, label or placeholder
// matches.
export function findControl(elements: readonly ElementInfo[], type: string, pattern: RegExp): ElementInfo | null {
  return elements.find((e) => e.type === type && pattern.test(controlText(e))) ?? null;
}

const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;
const LONG_WORD = /[A-Za-z0-9_-]{16,}/;

export async function runPreviewValidation(deps: RunDeps): Promise<ValidationResult> {
  const checks: Check[] = [];
  const check = (id: string, passed: boolean, yes: string, no: string): void => {
    checks.push({ id, state: passed ? "PASSED" : "FAILED", evidence: passed ? yes : no });
  };
  deps.setKind("browser.inspect");
  await deps.wait();
  const listing = await deps.act("browser_find");
  const page = await deps.act("browser_read_text");
  check("ui", listing.elements.length > 0 && page.text.trim() !== "", "rendered controls are visible", "the page did not render interactive controls");
  const generate = findControl(listing.elements, "button", /génér|gener/i);
  const title = findControl(listing.elements, "input", /titre/i);
  if (title === null && generate !== null) {
    deps.setKind("browser.test_add");
    await deps.wait();
    await deps.act("browser_click", { element_ref: generate.element_ref });
    await deps.wait();
    const after = await deps.act("browser_read_text");
    const found = UUID.test(after.text) || LONG_WORD.test(after.text);
    check("add", found, "the page produced an identifier from the rendered control", "the page did not show a generated identifier");
    return { checks, consoleErrors: listing.errors };
  }
  const note = findControl(listing.elements, "textarea", /écrivez|ecrivez|note/i);
  const add = findControl(listing.elements, "button", /ajouter/i);
  if (title === null || note === null || add === null) {
    checks.push({ id: "add", state: "FAILED", evidence: "add controls were not visible" });
    return { checks, consoleErrors: listing.errors };
  }
  const noteText = `Essai ${String(deps.now()).slice(-6)}`;
  const edited = `${noteText} modifié`;

  deps.setKind("browser.test_add");
  await deps.wait();
  await deps.act("browser_type", { element_ref: title.element_ref, text: noteText });
  await deps.act("browser_type", { element_ref: note.element_ref, text: noteText });
  await deps.act("browser_click", { element_ref: add.element_ref });
  await deps.wait();
  const added = await deps.act("browser_read_text");
  check("add", added.text.includes(noteText), "the new note is visible", "the new note did not appear");

  deps.setKind("browser.test_edit");
  await deps.wait();
  let editPassed = false;
  const beforeEdit = await deps.act("browser_find");
  const editButton = findControl(beforeEdit.elements, "button", /modifier/i);
  if (editButton !== null) {
    await deps.act("browser_click", { element_ref: editButton.element_ref });
    await deps.wait();
    const editing = await deps.act("browser_find");
    const areas = editing.elements.filter((e) => e.type === "textarea");
    const area = areas[areas.length - 1] ?? null;
    const save = findControl(editing.elements, "button", /sauvegarder|enregistrer/i);
    if (area !== null && save !== null) {
      await deps.act("browser_clear", { element_ref: area.element_ref });
      await deps.act("browser_type", { element_ref: area.element_ref, text: edited });
      await deps.act("browser_click", { element_ref: save.element_ref });
      editPassed = (await deps.act("browser_read_text")).text.includes(edited);
    }
  }
  check("edit", editPassed, "the edited note is visible", "the edited text did not appear");

  deps.setKind("browser.test_search");
  await deps.wait();
  let searchPassed = false;
  const forSearch = await deps.act("browser_find");
  const search = findControl(forSearch.elements, "input", /recherch/i);
  if (search !== null) {
    await deps.act("browser_type", { element_ref: search.element_ref, text: edited });
    const first = await deps.act("browser_read_text");
    await deps.act("browser_clear", { element_ref: search.element_ref });
    await deps.act("browser_type", { element_ref: search.element_ref, text: "aucune-correspondance-mvd" });
    const second = await deps.act("browser_read_text");
    await deps.act("browser_clear", { element_ref: search.element_ref });
    searchPassed = first.text.includes(edited) && !second.text.includes(edited);
  }
  check("search", searchPassed, "search showed the note and hid a nonmatching query", "search did not filter the rendered notes");

  deps.setKind("browser.test_persist");
  await deps.wait();
  await deps.reload();
  const persisted = await deps.act("browser_read_text");
  check("persist", persisted.text.includes(edited), "the note is still visible after reload", "the note disappeared after reload");

  deps.setKind("browser.test_delete");
  await deps.wait();
  const forDelete = await deps.act("browser_find");
  const remove = findControl(forDelete.elements, "button", /supprimer/i);
  if (remove === null) {
    checks.push({ id: "delete", state: "FAILED", evidence: "delete control was not visible" });
  } else {
    await deps.act("browser_click", { element_ref: remove.element_ref });
    if ((await deps.act("browser_read_text")).text.includes(edited)) {
      checks.push({ id: "delete", state: "FAILED", evidence: "the note was still visible after delete" });
    } else {
      await deps.reload();
      const back = (await deps.act("browser_read_text")).text.includes(edited);
      check("delete", !back, "the note stayed deleted after reload", "the deleted note returned after reload");
    }
  }

  const consoleAnswer = await deps.act("browser_console_errors");
  if (!Array.isArray(consoleAnswer.errors)) {
    checks.push({ id: "console", state: "UNAVAILABLE", evidence: "console capture is unavailable" });
  }
  return { checks, consoleErrors: Array.isArray(consoleAnswer.errors) ? consoleAnswer.errors : [] };
}

// The text handed back to the agent: the failed checks with their evidence.
export function failedChecksText(checks: readonly Check[]): string {
  return checks
    .filter((c) => c.state === "FAILED")
    .map((c) => `${c.id}: ${c.evidence}`)
    .join("; ")
    .slice(0, 400);
}

// The summary lines of a task's stored checks (console left out).
export function checkSummaryLines(checks: readonly Check[]): string[] {
  const shown = checks.filter((c) => c.id !== "console");
  const lines = shown.filter((c) => c.state === "PASSED").map((c) => translate(`preview.feature.${c.id}`));
  if (shown.every((c) => c.state === "PASSED")) lines.push(translate("preview.functional_ok"));
  else if (shown.some((c) => c.state === "UNAVAILABLE"))
    lines.push(
      translate("preview.functional_unavailable", {
        items: shown.filter((c) => c.state === "UNAVAILABLE").map((c) => translate(`preview.feature.${c.id}`)).join(", "),
      }),
    );
  else lines.push(translate("preview.functional_failed"));
  return lines;
}

// The review cycles of a task's request the page knows: the result's own
// sets, the replies of the review panel (an apply by the user) and the
// stored history's cycles.
function requestCycles(result: Record<string, unknown>): unknown[] {
  const requestId = text(result["request_id"]);
  const sets: unknown[] = [result["change_set"], ...(Array.isArray(result["applied_change_sets"]) ? result["applied_change_sets"] : [])];
  if (requestId === "") return sets;
  const ofRequest = (set: unknown): boolean => isRecord(set) && set["request_id"] === requestId;
  sets.push(...[...pageState.reviews.values()].filter(ofRequest));
  for (const history of pageState.changeHistory) {
    if (isRecord(history) && Array.isArray(history["cycles"])) sets.push(...history["cycles"].filter(ofRequest));
  }
  return sets;
}

// A task result keeps an HTML page when an applied cycle retained one,
// whoever applied it.
export function resultKeepsHtml(result: Record<string, unknown>): boolean {
  return requestCycles(result).some(
    (set) =>
      isRecord(set) &&
      set["applied"] === true &&
      Array.isArray(set["files"]) &&
      set["files"].some((f) => isRecord(f) && f["disposition"] === "retained" && text(f["relative_path"]).toLowerCase().endsWith(".html")),
  );
}

// --- the pane --------------------------------------------------------------------

let currentKind = "browser.inspect";

function frameElement(): HTMLIFrameElement | null {
  const frame = findElement("previewFrame");
  return frame instanceof HTMLIFrameElement ? frame : null;
}

export function renderPreviewPane(): void {
  const panel = findElement("previewPanel");
  if (panel === null) return;
  panel.hidden = pageState.previewOrigin === "" || pageState.previewOwnerId !== activeConversation().id;
}

async function authorize(action: string, params: Record<string, unknown>): Promise<Record<string, unknown>> {
  const verdict = await invokeCommand("browser_authorize", {
    action,
    elementRef: text(params["element_ref"]),
    key: text(params["key"]),
    requestId: pageState.previewRequestId,
    activity: currentKind,
  });
  return isRecord(verdict) ? verdict : {};
}

export async function openTaskPreview(requestId: string, taskId: string): Promise<void> {
  const owner = activeConversation().id;
  const answer = await invokeCommand("preview_open", {
    workspace: pageState.workspace,
    relative: "index.html",
    conversationId: owner,
    requestId,
    taskId,
  });
  if (!isRecord(answer)) return;
  pageState.previewOrigin = text(answer["origin"]);
  pageState.previewOwnerId = owner;
  pageState.previewRequestId = requestId;
  pageState.previewTaskId = taskId;
  const frame = frameElement();
  if (frame !== null) frame.src = text(answer["url"]);
  renderPreviewPane();
}

export async function reloadPreview(): Promise<void> {
  if (pageState.previewOrigin === "") return;
  currentKind = "browser.page_loading";
  const verdict = await authorize("preview_reload", {});
  const frame = frameElement();
  if (verdict["ok"] === true && text(verdict["conversation_id"]) === pageState.previewOwnerId && frame !== null)
    frame.src = `${pageState.previewOrigin}/index.html?reload=${Date.now()}`;
}

export async function closePreview(): Promise<void> {
  await invokeCommand("preview_close", {}).catch(() => undefined);
  pageState.previewOrigin = "";
  pageState.previewOwnerId = "";
  const frame = frameElement();
  if (frame !== null) frame.removeAttribute("src");
  renderPreviewPane();
}

export function waitForFrameLoad(frame: HTMLIFrameElement): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const finish = (delay: number): void => {
      if (done) return;
      done = true;
      frame.removeEventListener("load", onLoad);
      setTimeout(resolve, delay);
    };
    const onLoad = (): void => finish(FRAME_LOAD_SETTLE_MS);
    frame.addEventListener("load", onLoad);
    setTimeout(() => finish(0), FRAME_LOAD_FALLBACK_MS);
  });
}

// The validation's end by the user's stop or the task's cancellation.
function cancelled(): Refusal {
  return { message: "cancelled", code: REFUSAL.cancelled };
}

// A refused authorisation, with the verdict's reason code.
function refusedAction(verdict: Record<string, unknown>): Refusal {
  return { message: text(verdict["reason"]) || "browser action refused", code: text(verdict["code"]) };
}

async function waitWhilePaused(): Promise<void> {
  if (pageState.previewRequestId === "") return;
  for (;;) {
    const state = text(await invokeCommand("runtime_task_pause_state", { requestId: pageState.previewRequestId }));
    if (state === "cancelled") throw cancelled();
    if (state === "paused" || state === "pause_requested") {
      pageState.taskPhase = state;
      await new Promise((r) => setTimeout(r, 200));
      continue;
    }
    pageState.taskPhase = "running";
    return;
  }
}

// Set while "Valider" runs: the stop button rejects `stopped` at once, so
// the run ends without waiting for the frame, and no later step starts.
interface ValidationStop {
  requested: boolean;
  stopped: Promise<never>;
  stop(): void;
}
let validationStop: ValidationStop | null = null;

function newValidationStop(): ValidationStop {
  let reject: (reason: unknown) => void = () => undefined;
  const stopped = new Promise<never>((_resolve, fail) => {
    reject = fail;
  });
  stopped.catch(() => undefined);
  const stop: ValidationStop = {
    requested: false,
    stopped,
    stop: () => {
      stop.requested = true;
      reject(cancelled());
    },
  };
  return stop;
}

function untilStopped<T>(work: () => Promise<T>): Promise<T> {
  const stop = validationStop;
  if (stop === null) return work();
  if (stop.requested) return Promise.reject(cancelled());
  return Promise.race([work(), stop.stopped]);
}

// The composer's stop button while a validation runs.
export function stopPreviewValidation(): void {
  validationStop?.stop();
}

async function authorizedPreviewAction(action: string, params: Record<string, unknown> = {}): Promise<ActionAnswer> {
  await waitWhilePaused();
  const verdict = await authorize(action, params);
  if (verdict["ok"] !== true) throw refusedAction(verdict);
  if (text(verdict["conversation_id"]) !== pageState.previewOwnerId) throw new Error("wrong chat");
  const frame = frameElement()?.contentWindow ?? null;
  if (frame === null) return timeoutAnswer();
  return sendPreviewAction(frame, pageState.previewOrigin, action, params);
}

export async function validatePreview(): Promise<void> {
  if (pageState.previewOrigin === "" || pageState.previewOwnerId !== activeConversation().id) return;
  if (pageState.sending) {
    setElementText("routingFootnote", translate("chat.busy"));
    return;
  }
  const frame = frameElement();
  const panel = findElement("previewPanel");
  const ownerId = pageState.previewOwnerId;
  const requestId = pageState.previewRequestId;
  const taskId = pageState.previewTaskId;
  pageState.sending = true;
  pageState.activeRequestId = requestId;
  pageState.taskPhase = "running";
  validationStop = newValidationStop();
  renderSendButton();
  if (requestId !== "") fns.startTaskActivity?.(requestId);
  try {
    await invokeCommand("runtime_task_prepare", { requestId, taskId });
    const result = await runPreviewValidation({
      wait: () => untilStopped(waitWhilePaused),
      act: (action, params) => untilStopped(() => authorizedPreviewAction(action, params)),
      setKind: (kind) => {
        currentKind = kind;
      },
      now: () => Date.now(),
      reload: () => untilStopped(async () => {
        currentKind = "browser.page_loading";
        const verdict = await authorize("preview_reload", {});
        if (verdict["ok"] !== true) throw refusedAction(verdict);
        if (frame === null) return;
        const loaded = waitForFrameLoad(frame);
        frame.src = `${pageState.previewOrigin}/index.html?reload=${Date.now()}`;
        await loaded;
      }),
    });
    validationStop = null;
    if (panel !== null) {
      panel.dataset["status"] = result.checks.map((c) => `${c.id}:${c.state}`).join(",");
      panel.dataset["console"] = result.consoleErrors.join(" | ").slice(0, 300);
    }
    const owner = findConversation(ownerId);
    if (owner !== undefined) {
      owner["browser_request_id"] = requestId;
      owner["browser_checks"] = result.checks;
      owner.updated_at_ms = Date.now();
      await saveConversations().catch(() => undefined);
      // The result cards of that request show the new summary.
      for (const message of owner.messages) {
        const results: unknown = message["results"];
        if (Array.isArray(results) && results.some((r) => isRecord(r) && r["request_id"] === requestId)) refreshMessageNode(message.id);
      }
    }
    fns.renderChat?.();
    if (result.checks.some((c) => c.state === "FAILED")) {
      await invokeCommand("runtime_task_evaluate", {
        request: {
          request_id: requestId,
          task_id: taskId,
          mode: "agent",
          workspace: pageState.workspace,
          web_access: "off",
          autonomy: pageState.autonomy,
          work_effort: pageState.workEffort,
          user_input: `${translate("preview.functional_failed")} ${requestId} ${taskId}. propose_patch. ${failedChecksText(result.checks)}`,
        },
      }).catch(() => undefined);
    }
  } catch (error) {
    const message = errorText(error);
    if (refusalCode(error) === REFUSAL.cancelled) {
      pageState.taskOutcome = "cancelled";
      // No step runs any more: the activity line no longer names one.
      await Promise.resolve(fns.endTaskActivity?.(true)).catch(() => undefined);
      await closePreview();
      setElementText("routingFootnote", translate("preview.validation_stopped"));
    } else {
      const said = codedFailureSentence(error, PREVIEW_FAILURES);
      pageState.reviewNotice = said;
      if (panel !== null) panel.dataset["status"] = message;
      const footnote = findElement("routingFootnote");
      if (footnote !== null) showFailure(footnote, said);
    }
  } finally {
    if (requestId !== "") await invokeCommand("runtime_task_finish", { requestId }).catch(() => undefined);
    await Promise.resolve(fns.endTaskActivity?.()).catch(() => undefined);
    validationStop = null;
    pageState.sending = false;
    pageState.activeRequestId = "";
    renderSendButton();
    fns.renderChat?.();
  }
}

// The result card's "Ouvrir l'aperçu" button and the summary of the checks
// stored for its request.
export function previewResultNode(result: Record<string, unknown>): HTMLElement | null {
  const requestId = text(result["request_id"]);
  const taskId = text(result["task_id"]);
  const stored = activeConversation();
  const checks =
    requestId !== "" && stored["browser_request_id"] === requestId && Array.isArray(stored["browser_checks"])
      ? (stored["browser_checks"] as Check[])
      : [];
  if (!resultKeepsHtml(result) && checks.length === 0) return null;
  const node = document.createElement("div");
  node.className = "task-result-preview";
  for (const line of checks.length > 0 ? checkSummaryLines(checks) : []) {
    const p = document.createElement("p");
    p.textContent = line;
    node.append(p);
  }
  if (resultKeepsHtml(result)) {
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = translate("preview.open");
    button.addEventListener("click", () => {
      openTaskPreview(requestId, taskId).catch((error: unknown) => setElementText("routingFootnote", errorText(error)));
    });
    node.append(button);
  }
  return node;
}

registerFeature("preview", { reloadPreview, validatePreview, closePreview, previewResultNode, renderPreviewPane, stopPreviewValidation });
