// The tasks view: the task history entries with their scope, search, filters
// and count, and the resume of an interrupted task from its checkpoint. A
// resume only prepares the message in the composer; the user sends it.
import { showView } from "../shell/app-shell";
import { historySets, mountChangeReview } from "./change-review";
import { findElement } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { escapeHtml } from "../shell/markup";
import { registerFeature } from "../shell/page-functions";
import { pageState, type TaskHistoryEntry } from "../shell/state";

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

export function resumeFailureText(error: unknown): string {
  const text = (typeof error === "string" ? error : error instanceof Error ? error.message : String(error ?? "")).trim();
  if (text === "" || text.toLowerCase().includes("checkpoint missing")) return RESUME_MISSING_TEXT;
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

function text(entry: TaskHistoryEntry, key: string): string {
  const v = entry[key];
  return typeof v === "string" ? v : "";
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
<span class="task-status">${escapeHtml(status)}</span>${resume}</article>`;
}

export function renderTaskHistory(): void {
  const list = findElement("taskHistoryList");
  if (list === null) return;
  wireTasksView();
  const scope = findElement("taskHistoryScopeSelect");
  const search = findElement("taskHistorySearch");
  if (scope instanceof HTMLSelectElement) pageState.taskHistoryScope = scope.value === "all" ? "all" : "workspace";
  const entries = visibleEntries(
    pageState.taskHistory,
    pageState.taskHistoryScope,
    pageState.workspace,
    search instanceof HTMLInputElement ? search.value : "",
    activeFilter,
    resumableTaskIds,
  );
  list.innerHTML = `${entries.map(entryMarkup).join("")}<div class="task-change-history"></div>`;
  const changes = list.querySelector<HTMLElement>(".task-change-history");
  if (changes !== null) {
    const sets = historySets(pageState.changeHistory).filter(
      ([, set]) => pageState.taskHistoryScope === "all" || set.workspace === pageState.workspace,
    );
    mountChangeReview(changes, sets);
  }
  const count = findElement("taskHistoryCount");
  if (count !== null) count.textContent = String(entries.length);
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
    const checkpoint = await invokeCommand<TaskCheckpointRecord>("resume_agent_task", { taskId });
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
