// The tasks view: the task history entries with their scope, search, filters
// and count, and the resume of an interrupted task from its checkpoint. A
// resume only prepares the message in the composer; the user sends it.
import { showView } from "../shell/app-shell";
import { historySets, mountChangeReview, taskUndone } from "./change-review";
import { findElement } from "../shell/elements";
import { invokeCoded, invokeCommand } from "../shell/ipc";
import { REFUSAL } from "../shell/refusal-codes";
import { errorText, refusalCode } from "../shell/text";
import { escapeHtml } from "../shell/markup";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { PREF } from "../shell/preferences";
import { MAX_TASK_HISTORY, pageState, type TaskHistoryEntry } from "../shell/state";
import { browserStorage, isRecord, writePref } from "../shell/storage";
import { knownText, translate } from "../shell/dictionary";

export const RESUME_MARKER = "MVD-REPRISE: ";
export const RESUME_READY_TEXT = "Reprise prête dans le message. L’état sauvegardé est conservé.";
export const RESUME_MISSING_TEXT = "Reprise impossible : aucun état sauvegardé pour cette tâche.";
export const NO_CHECKPOINT_TEXT =
  "Aucun point de reprise enregistré. Le plan mémorisé reste consultable dans les paramètres.";
export const CHECKPOINT_AVAILABLE_TEXT = "Un point de reprise est disponible.";

export interface AppliedFileRecord {
  path: string;
  checksum: number;
}

export interface TaskCheckpointRecord {
  request_id: string;
  task_id: string;
  workspace: string;
  objective: string;
  model: string;
  provider: string;
  stopped: string;
  completed_tools: string[];
  applied_files: AppliedFileRecord[];
  validations: string[];
  status: string;
}

const DONE = new Set(["COMPLETED", "VERIFIED"]);
const NEEDS_RESUME = new Set(["INTERRUPTED", "FAILED", "PARTIAL", "CANCELLED", "BLOCKED"]);
const RUNNING = new Set(["WORKING", "VALIDATING"]);

// Task ids offered for resume, refreshed from interrupted_agent_tasks.
export const resumableTaskIds = new Set<string>();
let activeFilter = "all";

// Paths compare byte for byte: the part after the workspace and "/", else
// the last "/" segment (the whole path when that is empty).
export function appliedFileDisplayName(path: string, workspace: string): string {
  const root = workspace.replace(/\/+$/, "");
  if (root !== "" && path.startsWith(`${root}/`) && path.length > root.length + 1) return path.slice(root.length + 1);
  const last = path.split("/").pop() ?? "";
  return last === "" ? path : last;
}

function stoppedLine(stopped: string): string {
  if (stopped === "generation_timeout") {
    return "Un délai a été dépassé : vérifie le résultat déjà enregistré avant de relancer une commande.";
  }
  if (stopped === "partial") {
    return "Le résultat est partiel. Une lecture confirmée n’est pas une analyse : n’invente pas de comparaison, d’explication ou de résumé antérieur. Les fichiers déjà appliqués sont terminés : ne les rouvre pas. Termine l’objectif avec ce qui reste.";
  }
  return "Ne relance pas une commande déjà réussie.";
}

export function resumeMessage(checkpoint: TaskCheckpointRecord): string {
  const tools = checkpoint.completed_tools.length === 0 ? "aucun outil terminé" : checkpoint.completed_tools.join(", ");
  const files =
    checkpoint.applied_files.length === 0
      ? "aucun"
      : checkpoint.applied_files.map((f) => appliedFileDisplayName(f.path, checkpoint.workspace)).join(", ");
  return [
    `${RESUME_MARKER}${checkpoint.task_id}`,
    `Objectif : ${checkpoint.objective}`,
    `Outils déjà terminés : ${tools}`,
    `Fichiers déjà appliqués : ${files}`,
    stoppedLine(checkpoint.stopped),
    "Ne répète aucune modification déjà exécutée. Une suppression, un déplacement ou un renommage exige toujours une autorisation.",
  ].join("\n");
}

// The note for a refused resume (a refusal with its reason code): no saved
// state is told in the page's words, any other refusal as it came.
export function resumeFailureText(error: unknown): string {
  const text = errorText(error).trim();
  if (text === "" || refusalCode(error) === REFUSAL.checkpointMissing) return RESUME_MISSING_TEXT;
  return text;
}

// The task whose resume message is being sent right now: its checkpoint is
// still listed until the run starts, but it is no longer offered.
function taskBeingResumed(): string {
  if (!pageState.sending) return "";
  for (let i = pageState.messages.length - 1; i >= 0; i -= 1) {
    const m = pageState.messages[i] as unknown as Record<string, unknown>;
    if (m["role"] !== "user") continue;
    const first = String(m["content"] ?? "").split("\n")[0]?.trim() ?? "";
    return first.startsWith(RESUME_MARKER) ? first.slice(RESUME_MARKER.length).trim() : "";
  }
  return "";
}

export function offeredTaskIds(listed: unknown): Set<string> {
  const ids = new Set<string>();
  if (!Array.isArray(listed)) return ids;
  const sending = taskBeingResumed();
  for (const c of listed) {
    if (typeof c !== "object" || c === null) continue;
    const { task_id: id, status } = c as Record<string, unknown>;
    if (typeof id !== "string" || id === sending) continue;
    if (status === "interrupted" || status === "resumable") ids.add(id);
  }
  return ids;
}

export async function loadInterruptedTasks(): Promise<void> {
  let ids = new Set<string>();
  try {
    ids = offeredTaskIds(await invokeCommand<unknown>("interrupted_agent_tasks"));
  } catch {
    ids = new Set();
  }
  resumableTaskIds.clear();
  for (const id of ids) resumableTaskIds.add(id);
  renderTaskHistory();
}

// --- the history written from the chats ---------------------------------------

function text(value: Record<string, unknown>, key: string): string {
  const v = value[key];
  return typeof v === "string" ? v : "";
}

// The history status of a task from the result its chat recorded: a run
// the user stopped is "CANCELLED", one that ran out of time "INTERRUPTED".
export function taskStatusOfResult(result: Record<string, unknown>): string {
  const stopped = text(result, "stopped");
  const state = text(result, "state");
  if (stopped === "cancelled") return "CANCELLED";
  if (stopped === "generation_timeout") return "INTERRUPTED";
  if (stopped === "partial") return "PARTIAL";
  if (stopped === "completed" || stopped === "candidate") return state === "VERIFIED" ? "VERIFIED" : "COMPLETED";
  if (state === "FAILED" || stopped === "model-error" || stopped === "generation_limit") return "FAILED";
  return "BLOCKED";
}

// What the history needs of a chat.
export interface ChatOfTasks {
  id: string;
  workspace: string;
  created_at_ms: number;
  messages: ReadonlyArray<Record<string, unknown>>;
}

// A message id made by the page carries its time: "msg_<ms>_<n>".
function messageTime(message: Record<string, unknown>, fallback: number): number {
  const match = /^msg_(\d+)_/.exec(text(message, "id"));
  const at = match === null ? NaN : Number(match[1]);
  return Number.isFinite(at) && at > 0 ? at : fallback;
}

function objectiveOf(message: Record<string, unknown>, taskId: string, index: number): string {
  const contracts = Array.isArray(message["contracts"]) ? message["contracts"].filter(isRecord) : [];
  const own = contracts.find((c) => text(c, "task_id") === taskId) ?? contracts[index];
  return own === undefined ? "" : text(own, "objective");
}

export interface TaskStart {
  taskId: string;
  requestId: string;
  conversationId: string;
  workspace: string;
  objective: string;
  at: number;
}

export function taskEntry(start: TaskStart, status: string, note = ""): TaskHistoryEntry {
  return {
    task_id: start.taskId,
    request_id: start.requestId,
    conversation_id: start.conversationId,
    title: start.objective,
    objective: start.objective,
    status,
    workspace: start.workspace,
    created_at: start.at,
    updated_at: start.at,
    last_note: note,
    events: [],
  };
}

// One entry per agent task whose result a chat holds (the last result of a
// task id counts), in the chats' order.
export function tasksOfChats(chats: readonly ChatOfTasks[]): TaskHistoryEntry[] {
  const found = new Map<string, TaskHistoryEntry>();
  for (const chat of chats) {
    for (const message of chat.messages) {
      if (message["role"] !== "assistant" || !Array.isArray(message["results"])) continue;
      const at = messageTime(message, chat.created_at_ms);
      const workspace = text(message, "task_workspace") || chat.workspace;
      message["results"].filter(isRecord).forEach((result, index) => {
        const taskId = text(result, "task_id");
        if (taskId === "") return;
        const known = found.get(taskId);
        const start = {
          taskId,
          requestId: text(result, "request_id"),
          conversationId: chat.id,
          workspace: known === undefined ? workspace : text(known, "workspace"),
          objective: objectiveOf(message, taskId, index) || (known === undefined ? "" : text(known, "objective")),
          at: known === undefined ? at : Number(known["created_at"]),
        };
        const entry = taskEntry(start, taskStatusOfResult(result), text(result, "reason"));
        entry["updated_at"] = at;
        found.set(taskId, entry);
      });
    }
  }
  return [...found.values()];
}

// The history with the entries given: a task it does not hold is added; with
// `update`, a held task takes the given status and note. The last 200 by
// creation time are kept.
export function mergeTaskEntries(
  history: readonly TaskHistoryEntry[],
  entries: readonly TaskHistoryEntry[],
  update: boolean,
): { entries: TaskHistoryEntry[]; changed: boolean } {
  const out = history.map((e) => ({ ...e }));
  let changed = false;
  for (const entry of entries) {
    const at = out.findIndex((e) => e.task_id === entry.task_id);
    if (at < 0) {
      out.push({ ...entry });
      changed = true;
      continue;
    }
    const held = out[at] as TaskHistoryEntry;
    if (!update || (held["status"] === entry["status"] && held["last_note"] === entry["last_note"])) continue;
    out[at] = {
      ...held,
      status: entry["status"],
      last_note: entry["last_note"],
      updated_at: entry["updated_at"],
      title: text(held, "title") || entry["title"],
      objective: text(held, "objective") || entry["objective"],
    };
    changed = true;
  }
  if (!changed) return { entries: out, changed };
  const sorted = out
    .map((entry, index) => ({ entry, index }))
    .sort((a, b) => Number(a.entry["created_at"] ?? 0) - Number(b.entry["created_at"] ?? 0) || a.index - b.index)
    .map(({ entry }) => entry)
    .slice(-MAX_TASK_HISTORY);
  return { entries: sorted, changed };
}

function keepTaskEntries(entries: readonly TaskHistoryEntry[], update: boolean): void {
  const merged = mergeTaskEntries(pageState.taskHistory, entries, update);
  if (!merged.changed) return;
  pageState.taskHistory = merged.entries;
  writePref(browserStorage(), PREF.taskHistory, JSON.stringify(merged.entries));
  renderTaskHistory();
}

// At start and after a recovery: the tasks of the chats the history misses.
export function rebuildTaskHistory(chats: readonly ChatOfTasks[]): void {
  keepTaskEntries(tasksOfChats(chats), false);
}

// A contract's run begins: its task is working.
export function recordTaskStarted(start: TaskStart): void {
  keepTaskEntries([taskEntry(start, "WORKING")], true);
}

// A chat recorded task results: their tasks take the results' status, and
// the resumable set is asked again.
export function recordTaskResults(chat: ChatOfTasks): void {
  keepTaskEntries(tasksOfChats([chat]), true);
  void loadInterruptedTasks();
}

// The status a task is listed with: "UNDONE" once all its applied changes
// were undone (its chat still holds the run's own end), else its own.
export function listedStatus(entry: TaskHistoryEntry): TaskHistoryEntry {
  return taskUndone(entry.task_id) ? { ...entry, status: "UNDONE" } : entry;
}

// "tasks.status." + the status in lower case; an unknown status as it is.
export function taskStatusText(status: string): string {
  return knownText(`tasks.status.${status.toLowerCase()}`, status);
}

function entryTitle(entry: TaskHistoryEntry): string {
  return text(entry, "title") || text(entry, "objective") || entry.task_id;
}

export function visibleEntries(
  entries: readonly TaskHistoryEntry[],
  scope: "workspace" | "all",
  workspace: string,
  search: string,
  filter: string,
  resumable: ReadonlySet<string>,
): TaskHistoryEntry[] {
  const needle = search.trim().toLowerCase();
  return entries.filter((entry) => {
    const status = text(entry, "status");
    if (scope === "workspace" && text(entry, "workspace") !== workspace) return false;
    if (needle !== "" && !`${entryTitle(entry)}\n${entry.task_id}`.toLowerCase().includes(needle)) return false;
    if (filter === "running") return RUNNING.has(status);
    if (filter === "resume") return resumable.has(entry.task_id) || NEEDS_RESUME.has(status);
    if (filter === "done") return DONE.has(status);
    return true;
  });
}

function entryMarkup(entry: TaskHistoryEntry): string {
  const id = escapeHtml(entry.task_id);
  const status = text(entry, "status");
  const offered = resumableTaskIds.has(entry.task_id);
  let resume = "";
  if (offered && !DONE.has(status)) {
    resume = `<p class="task-resume-available">${escapeHtml(CHECKPOINT_AVAILABLE_TEXT)}</p>
<button type="button" class="task-resume" data-task-resume="${id}">Reprendre</button><p class="task-resume-note" data-resume-note="${id}"></p>`;
  } else if (!offered && NEEDS_RESUME.has(status)) {
    resume = `<p class="task-resume-none">${escapeHtml(NO_CHECKPOINT_TEXT)}</p>`;
  }
  return `<article class="task-entry" data-task-id="${id}"><h3>${escapeHtml(entryTitle(entry))}</h3>
<span class="task-status" data-status="${escapeHtml(status)}">${escapeHtml(taskStatusText(status))}</span>${resume}</article>`;
}

export function renderTaskHistory(): void {
  const list = findElement("taskHistoryList");
  if (list === null) return;
  wireTasksView();
  const scope = findElement("taskHistoryScopeSelect");
  const search = findElement("taskHistorySearch");
  if (scope instanceof HTMLSelectElement) pageState.taskHistoryScope = scope.value === "all" ? "all" : "workspace";
  // « Espace de travail actuel »: the folder chosen, else the shown chat's
  // own, where its tasks ran and its next ones run.
  const workspace = pageState.workspace || (fns.activeChatWorkspace?.() ?? "");
  const entries = visibleEntries(
    pageState.taskHistory.map(listedStatus),
    pageState.taskHistoryScope,
    workspace,
    search instanceof HTMLInputElement ? search.value : "",
    activeFilter,
    resumableTaskIds,
  );
  const empty = entries.length === 0 ? `<p class="task-history-empty">${escapeHtml(translate("tasks.empty"))}</p>` : "";
  list.innerHTML = `${empty}${entries.map(entryMarkup).join("")}<div class="task-change-history"></div>`;
  const changes = list.querySelector<HTMLElement>(".task-change-history");
  if (changes !== null) {
    const sets = historySets(pageState.changeHistory).filter(
      ([, set]) => pageState.taskHistoryScope === "all" || set.workspace === workspace,
    );
    mountChangeReview(changes, sets);
  }
  const count = findElement("taskHistoryCount");
  // French counts 0 and 1 in the singular.
  if (count !== null)
    count.textContent = translate(entries.length > 1 ? "tasks.count.many" : "tasks.count.one", { count: entries.length });
  for (const button of document.querySelectorAll<HTMLElement>("[data-task-filter]")) {
    button.classList.toggle("is-on", button.dataset["taskFilter"] === activeFilter);
  }
}

function resumeNote(taskId: string): HTMLElement | null {
  for (const note of document.querySelectorAll<HTMLElement>("[data-resume-note]")) {
    if (note.dataset["resumeNote"] === taskId) return note;
  }
  return null;
}

export async function resumeTask(taskId: string): Promise<void> {
  try {
    const checkpoint = await invokeCoded<TaskCheckpointRecord>("resume_agent_task", { taskId });
    const prompt = findElement("prompt");
    if (prompt instanceof HTMLTextAreaElement || prompt instanceof HTMLInputElement) {
      prompt.value = resumeMessage(checkpoint);
      prompt.dispatchEvent(new Event("input", { bubbles: true }));
    }
    showView("chat");
    const note = resumeNote(taskId);
    if (note !== null) note.textContent = RESUME_READY_TEXT;
  } catch (error) {
    const note = resumeNote(taskId);
    if (note !== null) note.textContent = resumeFailureText(error);
  }
}

let bound = false;

// The view's elements stay in the document, so they are bound once, at the
// first render.
function wireTasksView(): void {
  if (bound) return;
  bound = true;
  const list = findElement("taskHistoryList");
  list?.addEventListener("click", (event) => {
    const button = (event.target as HTMLElement | null)?.closest<HTMLElement>("[data-task-resume]");
    const id = button?.dataset["taskResume"];
    if (id !== undefined) void resumeTask(id);
  });
  findElement("taskHistorySearch")?.addEventListener("input", renderTaskHistory);
  findElement("taskHistoryScopeSelect")?.addEventListener("change", renderTaskHistory);
  for (const button of document.querySelectorAll<HTMLElement>("[data-task-filter]")) {
    button.addEventListener("click", () => {
      activeFilter = button.dataset["taskFilter"] ?? "all";
      renderTaskHistory();
    });
  }
}

registerFeature("tasks", { loadInterruptedTasks, renderTaskHistory });
