// The dependency side of an agent task result's card: why a dependency
// change stopped, or the approval panel with the parked requests and its
// three buttons; after an approval the follow-up run that continues the
// task; and the review card of the dependencies a task changed. All of it
// is read from the result: the notes of its tool traces and its applied
// change sets.
//
// Approving sends the workspace the result's run was started with, never
// the one selected now: the native side installs into that folder.
import { addToChat, newMessageId } from "./chat-view";
import { activeConversation, chatState } from "./conversations";
import { translate } from "../shell/dictionary";
import { invokeCommand } from "../shell/ipc";
import { escapeHtml } from "../shell/markup";
import { pageFunctions as fns, provideFunctions } from "../shell/page-functions";
import type { StoredMessage } from "../shell/preferences";
import { pageState } from "../shell/state";
import { evaluationRequest, keptResult } from "../agent/task-run";
import { errorText, text } from "../shell/text";
import { DEPENDENCY_FAILURES, failureSentence } from "../shell/failure-texts";
import { failureMarkup, technicalDetailsMarkup } from "../shell/failure-note";

// A refusal of the dependency commands, in the user's words.
function dependencyFailure(error: unknown): string {
  return failureSentence(errorText(error), DEPENDENCY_FAILURES);
}

export const APPROVAL_PREFIX = "DEPENDENCY_APPROVAL_REQUIRED ";
export const SCRIPT_CODE = "DEPENDENCY_INSTALL_SCRIPT_REQUIRED";
export const HANDLED_SUFFIX = ":dependency";
export const TECHNICAL_NPM = "npm install --ignore-scripts --save-exact";
export const JOURNAL_NOTICE_PREFIX = "Dépendance installée, mais son journal n'a pas pu être enregistré : ";
export const REQUEST_CHARS = 1200;

export const FAILURE_KEYS: ReadonlyMap<string, string> = new Map([
  ["DEPENDENCY_NOT_FOUND", "dependency.not_found"],
  ["NETWORK_UNAVAILABLE", "dependency.network"],
  ["INSTALL_TIMED_OUT", "dependency.timeout"],
  ["DEPENDENCY_UNUSED", "dependency.unused"],
  ["DEPENDENCY_ARCHITECTURE_INCOMPATIBLE", "dependency.architecture"],
  ["DEPENDENCY_SOURCE_MISMATCH", "dependency.mismatch"],
  ["DEPENDENCY_VERSION_MISMATCH", "dependency.mismatch"],
  ["INSTALL_FAILED", "dependency.failed"],
  ["PACKAGE_MANAGER_MISSING", "dependency.failed"],
]);

export interface DependencyEntry {
  ecosystem: string;
  name: string;
  version: string;
  scripts: string;
  operation?: string; // "add" or "remove"; an entry without one is an addition
}

// What the panel reads of a task evaluation result.
export interface DependencyResult {
  request_id: string;
  task_id: string | null;
  tool_traces: unknown[];
  applied_change_sets: unknown[];
}

export type DependencyPanel =
  | { kind: "script" }
  | { kind: "failure"; code: string; key: string }
  | { kind: "approval"; entries: DependencyEntry[] };

// --- page state ---------------------------------------------------------------

export const handledMarks = new Set<string>();
export const rememberedLists = new Map<string, DependencyEntry[]>();
// The last failure of an approval or its follow-up, by request id: shown in
// the card as well as in the review notice.
export const dependencyNotices = new Map<string, string>();

function notify(requestId: string, text: string): void {
  pageState.reviewNotice = text;
  if (text === "") dependencyNotices.delete(requestId);
  else dependencyNotices.set(requestId, text);
}

export function isHandled(requestId: string): boolean {
  return handledMarks.has(requestId + HANDLED_SUFFIX);
}
export function markHandled(requestId: string): void {
  handledMarks.add(requestId + HANDLED_SUFFIX);
}

// --- reading the result --------------------------------------------------------

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export function asDependencyResult(value: unknown): DependencyResult | null {
  const r = record(value);
  if (r === null || typeof r["request_id"] !== "string") return null;
  return {
    request_id: r["request_id"],
    task_id: typeof r["task_id"] === "string" && r["task_id"] !== "" ? r["task_id"] : null,
    tool_traces: Array.isArray(r["tool_traces"]) ? r["tool_traces"] : [],
    applied_change_sets: Array.isArray(r["applied_change_sets"]) ? r["applied_change_sets"] : [],
  };
}

function traceNotes(result: DependencyResult): string[] {
  return result.tool_traces.map((t) => text(record(t)?.["note"]));
}

// The list after the prefix; an unparsable list is empty.
export function approvalEntries(note: string): DependencyEntry[] {
  if (!note.startsWith(APPROVAL_PREFIX)) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(note.slice(APPROVAL_PREFIX.length));
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const out: DependencyEntry[] = [];
  for (const item of parsed) {
    const r = record(item);
    if (r === null) continue;
    out.push({
      ecosystem: text(r["ecosystem"]),
      name: text(r["name"]),
      version: text(r["version"]),
      scripts: text(r["scripts"]),
      operation: text(r["operation"]) || "add",
    });
  }
  return out;
}

const DIFF_FORM = /^(add|remove) (\S+) (\S+)$/;

// The dependency changes recorded in the result's applied sets: file
// changes whose whole diff is "add|remove <name> <version>".
export function changeSetEntries(result: DependencyResult): DependencyEntry[] {
  const out: DependencyEntry[] = [];
  for (const set of result.applied_change_sets) {
    const files = record(set)?.["files"];
    if (!Array.isArray(files)) continue;
    for (const file of files) {
      const f = record(file);
      const match = DIFF_FORM.exec(text(f?.["diff"]));
      if (f === null || match === null) continue;
      out.push({
        ecosystem: text(f["relative_path"]) === "Cargo.toml" ? "cargo" : "npm",
        name: match[2] ?? "",
        version: match[3] ?? "",
        scripts: "blocked",
        operation: match[1] ?? "add",
      });
    }
  }
  return out;
}

// The first panel that applies, in the fixed order; none when none does.
export function dependencyPanel(result: DependencyResult): DependencyPanel | null {
  const notes = traceNotes(result);
  if (notes.some((n) => n.includes(SCRIPT_CODE))) return { kind: "script" };
  for (const n of notes) {
    const key = FAILURE_KEYS.get(n);
    if (key !== undefined) return { kind: "failure", code: n, key };
  }
  if (isHandled(result.request_id) || changeSetEntries(result).length > 0) return null;
  // The latest note lists every request the task has parked.
  for (let i = notes.length - 1; i >= 0; i -= 1) {
    const entries = approvalEntries(notes[i] ?? "");
    if (entries.length > 0) return { kind: "approval", entries };
  }
  return null;
}

// The entries of the review card; none when the card is not shown.
export function reviewCardEntries(result: DependencyResult): DependencyEntry[] | null {
  const remembered = rememberedLists.get(result.request_id);
  if (remembered !== undefined) return remembered;
  const fromSets = changeSetEntries(result);
  return fromSets.length > 0 ? fromSets : null;
}

// --- markup ----------------------------------------------------------------------

function isCargo(e: DependencyEntry): boolean {
  return e.ecosystem === "cargo";
}

function sourceLine(entries: readonly DependencyEntry[]): string {
  const source = entries.some(isCargo) ? translate("dependency.source_cargo") : translate("dependency.source_npm");
  return `<p class="dependency-source">${escapeHtml(`${translate("dependency.source")} : ${source}`)}</p>`;
}

// npm keeps its scripts blocked; a crate's build script runs at the next
// build, and the card says so.
function scriptsLines(entries: readonly DependencyEntry[]): string {
  const label = translate("dependency.scripts");
  const cargo = entries.some(isCargo);
  const npm = !cargo || entries.some((e) => !isCargo(e));
  const lines: string[] = [];
  if (npm) lines.push(`<p class="dependency-scripts">${escapeHtml(`${label} : ${translate("dependency.scripts_blocked")}`)}</p>`);
  if (cargo) lines.push(`<p class="dependency-scripts dependency-scripts-cargo">${escapeHtml(`${label} : ${translate("dependency.scripts_cargo")}`)}</p>`);
  return lines.join("");
}

function technicalText(entries: readonly DependencyEntry[]): string {
  const lines: string[] = [];
  if (entries.some((e) => !isCargo(e))) lines.push(TECHNICAL_NPM);
  for (const e of entries.filter(isCargo)) {
    lines.push(e.operation === "remove" ? `cargo remove ${e.name}` : `cargo add ${e.name}@${e.version}`);
  }
  return lines.join("\n");
}

export function cardLine(e: DependencyEntry): string {
  return e.operation === "remove" ? `− ${e.name}${e.version === "" ? "" : ` ${e.version}`}` : `+ ${e.name} ${e.version}`;
}

export function panelMarkup(panel: DependencyPanel): string {
  if (panel.kind === "script") {
    return `<section class="dependency-panel dependency-script" role="alert"><h4>${escapeHtml(translate("dependency.script_title"))}</h4>
<p>${escapeHtml(translate("dependency.script_body"))}</p></section>`;
  }
  if (panel.kind === "failure") {
    return `<section class="dependency-panel dependency-failure" role="alert" data-dependency-code="${escapeHtml(panel.code)}"><p>${escapeHtml(translate(panel.key))}</p>
${technicalDetailsMarkup(panel.code, "dependency-technical")}</section>`;
  }
  const lines = panel.entries
    .map((e) => `<li class="dependency-request">${escapeHtml(`${e.ecosystem} · ${e.name} → ${e.version}`)}</li>`)
    .join("");
  return `<section class="dependency-panel dependency-approval" role="alertdialog"><h4>${escapeHtml(translate("dependency.title"))}</h4>
<p>${escapeHtml(translate("dependency.body"))}</p><ul class="dependency-requests">${lines}</ul>
${sourceLine(panel.entries)}${scriptsLines(panel.entries)}
<div class="dependency-actions"><button type="button" class="dependency-approve" data-dependency-action="approve">${escapeHtml(translate("dependency.approve"))}</button>
<button type="button" class="dependency-refuse" data-dependency-action="refuse">${escapeHtml(translate("dependency.refuse"))}</button>
<button type="button" class="dependency-stop" data-dependency-action="stop">${escapeHtml(translate("dependency.stop"))}</button></div></section>`;
}

export function reviewCardMarkup(entries: readonly DependencyEntry[]): string {
  const lines = entries.map((e) => `<li class="dependency-line">${escapeHtml(cardLine(e))}</li>`).join("");
  return `<section class="dependency-card"><h4>${escapeHtml(translate("dependency.heading"))}</h4><ul class="dependency-lines">${lines}</ul>
${sourceLine(entries)}${scriptsLines(entries)}
<details class="dependency-technical"><summary>${escapeHtml(translate("dependency.technical"))}</summary><pre>${escapeHtml(technicalText(entries))}</pre></details></section>`;
}

export function dependencyMarkup(result: DependencyResult): string {
  const panel = dependencyPanel(result);
  const card = reviewCardEntries(result);
  const notice = dependencyNotices.get(result.request_id);
  return (
    (panel === null ? "" : panelMarkup(panel)) +
    (card === null ? "" : reviewCardMarkup(card)) +
    (notice === undefined ? "" : `<div class="dependency-notice" role="status">${failureMarkup(notice)}</div>`)
  );
}

// --- the follow-up run ---------------------------------------------------------------

// The approval's answer: the compact dependency effect record, maybe with
// "journal_error".
export interface ApprovalRecord {
  ecosystem: string;
  package: string;
  version: string;
  scripts: string;
  operation: string;
  journal_error?: string;
}

export function asApprovalRecord(value: unknown): ApprovalRecord | null {
  let v = value;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  const r = record(v);
  if (r === null || typeof r["package"] !== "string") return null;
  const out: ApprovalRecord = {
    ecosystem: text(r["ecosystem"]),
    package: r["package"],
    version: text(r["version"]),
    scripts: text(r["scripts"]),
    operation: text(r["operation"]),
  };
  if (typeof r["journal_error"] === "string") out.journal_error = r["journal_error"];
  return out;
}

// The last non-empty user message, white space folded, cut at 1200
// characters.
export function originalRequest(messages: ReadonlyArray<{ role: string; content: string }>): string {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const m = messages[i];
    if (m === undefined || m.role !== "user" || m.content.trim() === "") continue;
    return Array.from(m.content.replace(/\s+/gu, " ")).slice(0, REQUEST_CHARS).join("");
  }
  return "";
}

export function followUpInput(approved: ApprovalRecord, request: string): string {
  const p = approved.package;
  if (approved.operation === "remove") {
    return `La dépendance ${p} est retirée pour cette tâche. Ne rappelle pas dependency_remove. Adapte le code qui l'utilisait. Demande d'origine: ${request}`;
  }
  if (approved.ecosystem === "cargo") {
    return `La dépendance ${p} ${approved.version} est ajoutée à Cargo.toml pour cette tâche. Ne rappelle pas dependency_add. Utilise la crate ${p} dans le code demandé. Demande d'origine: ${request}`;
  }
  return `La dépendance ${p} ${approved.version} est installée pour cette tâche. Ne rappelle pas dependency_add. Écris le code demandé en important ./node_modules/${p}/dist/index.js. N'ajoute pas de script de test. Demande d'origine: ${request}`;
}

// What the card's owner gives the panel: the run's workspace, the chat's
// messages, where the follow-up result goes, and the redraw.
export interface DependencyHost {
  workspace: string; // the workspace the result's run was started with
  messages(): ReadonlyArray<{ role: string; content: string }>;
  webAccessAvailable(): boolean;
  appendResult(result: unknown): void;
  redraw(): void;
}

// The follow-up run: the same ids, in the run's workspace, with nothing of
// the conversation but the input that carries the request.
export function followUpRequest(result: DependencyResult, workspace: string, input: string, webAvailable: boolean): Record<string, unknown> {
  return evaluationRequest({
    requestId: result.request_id,
    taskId: result.task_id,
    userInput: input,
    mode: "agent",
    workspace,
    webAccess: pageState.webAccess === "readonly" && webAvailable ? "readonly" : "off",
    autonomy: "approve_task",
    liveFacts: "",
    conversation: [],
    pinnedContext: "",
    compactedContext: "",
    priorReads: [],
    workEffort: pageState.workEffort,
    nativeReasoning: "provider",
  });
}

// The card's answer to a refuse or stop that failed: the parked requests
// stay parked, and the notice says why, as for a failed approval. The
// promise settles once the answer is in.
function sendOrNotify(result: DependencyResult, host: DependencyHost, name: string, args: Record<string, unknown>): Promise<void> {
  return invokeCommand(name, args).then(
    () => undefined,
    (error: unknown) => {
      notify(result.request_id, dependencyFailure(error));
      host.redraw();
    },
  );
}

export function refuseDependencies(result: DependencyResult, host: DependencyHost): Promise<void> {
  markHandled(result.request_id);
  const sent = result.task_id === null ? Promise.resolve() : sendOrNotify(result, host, "dependency_refuse", { taskId: result.task_id });
  host.redraw();
  return sent;
}

export function stopDependencyTask(result: DependencyResult, host: DependencyHost): Promise<void> {
  const sent = result.request_id === "" ? Promise.resolve() : sendOrNotify(result, host, "runtime_task_cancel", { requestId: result.request_id });
  markHandled(result.request_id);
  host.redraw();
  return sent;
}

// Approves, then continues the task in the same request; false when
// nothing was sent or something failed (the notice says what).
export async function approveDependencies(result: DependencyResult, shown: readonly DependencyEntry[], host: DependencyHost): Promise<boolean> {
  if (result.task_id === null || host.workspace.trim() === "") return false;
  const requestId = result.request_id;
  const taskId = result.task_id;
  let approved: ApprovalRecord | null;
  try {
    approved = asApprovalRecord(await invokeCommand<unknown>("dependency_approve", { requestId, taskId, workspace: host.workspace }));
    if (approved === null) throw new Error("Réponse invalide de l'autorisation de dépendance.");
  } catch (error) {
    notify(requestId, dependencyFailure(error));
    host.redraw();
    return false;
  }
  rememberedLists.set(requestId, [
    { ecosystem: approved.ecosystem, name: approved.package, version: approved.version, scripts: approved.scripts, operation: approved.operation },
  ]);
  markHandled(requestId);
  notify(requestId, approved.journal_error === undefined ? "" : JOURNAL_NOTICE_PREFIX + approved.journal_error);
  host.redraw();

  const input = followUpInput(approved, originalRequest(host.messages()));
  let ok = true;
  try {
    await invokeCommand("runtime_task_prepare", { requestId, taskId });
    const followUp = await invokeCommand<unknown>("runtime_task_evaluate", {
      request: followUpRequest(result, host.workspace, input, host.webAccessAvailable()),
    });
    host.appendResult(followUp);
    const followId = asDependencyResult(followUp)?.request_id ?? requestId;
    rememberedLists.set(
      followId,
      shown.map((e) => ({ ...e, scripts: e.scripts === "" ? "blocked" : e.scripts })),
    );
  } catch (error) {
    ok = false;
    const failure = dependencyFailure(error);
    notify(requestId, pageState.reviewNotice === "" ? failure : `${pageState.reviewNotice} ${failure}`);
  } finally {
    await invokeCommand("runtime_task_finish", { requestId }).catch(() => undefined);
  }
  host.redraw();
  return ok;
}

// The card's dependency part, redrawn in place after each button.
export function mountDependencyPanel(container: HTMLElement, result: DependencyResult, host: DependencyHost): void {
  const withRedraw: DependencyHost = {
    ...host,
    redraw: () => {
      render();
      host.redraw();
    },
  };
  const render = (): void => {
    container.innerHTML = dependencyMarkup(result);
    container.hidden = container.innerHTML === "";
  };
  render();
  container.onclick = (event) => {
    const button = (event.target as HTMLElement | null)?.closest<HTMLElement>("[data-dependency-action]");
    if (button === null || button === undefined) return;
    const panel = dependencyPanel(result);
    if (panel === null || panel.kind !== "approval") return;
    const action = button.dataset["dependencyAction"];
    if (action === "refuse") void refuseDependencies(result, withRedraw);
    else if (action === "stop") void stopDependencyTask(result, withRedraw);
    else if (action === "approve") {
      for (const b of container.querySelectorAll<HTMLButtonElement>("button")) b.disabled = true;
      void approveDependencies(result, panel.entries, withRedraw).finally(render);
    }
  };
}

// --- in the chat ----------------------------------------------------------------------

// The chat that holds a message: the shown chat's messages are the page's.
function chatOfMessage(id: string): { chatId: string; messages: ReadonlyArray<StoredMessage> } | null {
  if (pageState.messages.some((m) => m.id === id)) return { chatId: activeConversation().id, messages: pageState.messages };
  for (const c of chatState.conversationStore.conversations) {
    if (c.messages.some((m) => m.id === id)) return { chatId: c.id, messages: c.messages };
  }
  return null;
}

// The dependency part of one agent task result of an assistant message
// (the message keeps the workspace its runs had in `task_workspace`); none
// when nothing applies. The follow-up run's result joins the chat as an
// assistant message of its own.
export function taskResultNode(message: StoredMessage, value: Record<string, unknown>): HTMLElement | null {
  const result = asDependencyResult(value);
  if (message.role !== "assistant" || result === null) return null;
  if (dependencyMarkup(result) === "") return null;
  const container = document.createElement("div");
  container.className = "task-dependencies";
  const workspace = typeof message["task_workspace"] === "string" ? message["task_workspace"] : "";
  mountDependencyPanel(container, result, {
    workspace,
    messages: () => chatOfMessage(message.id)?.messages ?? pageState.messages,
    webAccessAvailable: () => fns.webAccessAvailability?.().available ?? false,
    appendResult: (followUp) => {
      const chat = chatOfMessage(message.id);
      const kept = keptResult(followUp);
      if (kept === null) throw "Réponse invalide de l’agent.";
      if (chat === null) return;
      addToChat(chat.chatId, {
        id: newMessageId(Date.now()),
        role: "assistant",
        content: "",
        results: [kept],
        task_workspace: workspace,
      });
    },
    redraw: () => undefined,
  });
  return container;
}

provideFunctions({ taskResultNode });
