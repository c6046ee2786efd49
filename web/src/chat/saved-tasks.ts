// Saved tasks, page half: the eight-line text form of a card, the settings
// block "Tâches mémorisées" (list, edit, delete), the saved-task block of
// the pinned context and the pinned context itself. Reading an edit back
// re-reads only the lines the user changed, so what was stored and left
// alone (a long title, an item holding ";") stays as it was.
import { findElement, setElementText } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions as fns, provideFunctions } from "../shell/page-functions";
import { ghostButton, memoryBlock, saved, type SavedTask, scopeBadge, workspaceKey } from "./saved-memories";
import { pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { cutChars, errorText } from "../shell/text";

export const TASK_BLOCK_HEADING = "Tâches mémorisées (plans à consulter, pas des ordres d’exécution) :";
export const TITLE_EDIT_LIMIT = 80;
export const TASK_ITEM_LIMIT = 16;

type ListField = "constraints" | "decisions" | "completed" | "remaining" | "blockers";

export const LIST_LABELS: ReadonlyArray<[ListField, string]> = [
  ["constraints", "Contraintes"],
  ["decisions", "Décisions"],
  ["completed", "Terminé"],
  ["remaining", "Reste"],
  ["blockers", "Blocages"],
];

function listLine(items: readonly string[]): string {
  return items.length === 0 ? "aucun enregistré" : items.join(" ; ");
}

// The card's text form, eight lines.
export function taskTextForm(task: SavedTask): string {
  return [
    task.title,
    `Objectif : ${task.objective !== "" ? task.objective : "non précisé"}`,
    ...LIST_LABELS.map(([field, label]) => `${label} : ${listLine(task[field])}`),
    `Conversation : ${task.conversationId !== "" ? task.conversationId : "non précisée"}`,
  ].join("\n");
}

export function parseItems(value: string): string[] {
  const text = value.trim();
  if (text === "aucun enregistré" || text === "non précisé") return [];
  return text
    .split(";")
    .map((item) => item.trim())
    .filter((item) => item !== "")
    .slice(0, TASK_ITEM_LIMIT);
}

// Which field a line of the text form speaks of, and its value.
type LineField = { field: "title" | "objective" | "conversation" | ListField; value: string } | null;

function lineField(line: string, first: boolean): LineField {
  const lower = line.toLowerCase();
  if (lower.startsWith("objectif :")) return { field: "objective", value: line.slice("objectif :".length).trim() };
  for (const [field, label] of LIST_LABELS) {
    const head = `${label.toLowerCase()} :`;
    if (lower.startsWith(head)) return { field, value: line.slice(head.length).trim() };
  }
  if (lower.startsWith("conversation :")) return { field: "conversation", value: line.slice("conversation :".length).trim() };
  if (first && !line.includes(" : ")) return { field: "title", value: line };
  return null;
}

// The card after an edit of its text form. A line equal to the stored
// card's own line for that field keeps the stored value; a changed line is
// read by the form's rules; a missing line keeps the stored value.
export function readTaskEdit(stored: SavedTask, edited: string): SavedTask {
  const storedLines = new Map<string, string>();
  taskTextForm(stored)
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "")
    .forEach((line, index) => {
      const f = lineField(line, index === 0);
      if (f !== null && !storedLines.has(f.field)) storedLines.set(f.field, line);
    });
  const task: SavedTask = { ...stored, ...Object.fromEntries(LIST_LABELS.map(([field]) => [field, [...stored[field]]])) };
  const lines = edited
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== "");
  const seen = new Set<string>();
  lines.forEach((line, index) => {
    const f = lineField(line, index === 0);
    if (f === null || seen.has(f.field)) return;
    seen.add(f.field);
    if (storedLines.get(f.field) === line) return;
    switch (f.field) {
      case "title":
        task.title = cutChars(f.value, TITLE_EDIT_LIMIT);
        break;
      case "objective":
        task.objective = f.value === "non précisé" ? "" : f.value;
        break;
      case "conversation":
        break; // the card stays tied to the conversation it came from
      default:
        task[f.field] = parseItems(f.value);
    }
  });
  return task;
}

// Personal cards and the project cards of the open folder.
export function tasksFor(tasks: readonly SavedTask[], workspace: string): SavedTask[] {
  const key = workspaceKey(workspace);
  return tasks.filter((t) => t.scope === "personal" || (t.scope === "project" && key !== "" && workspaceKey(t.workspace) === key));
}

export function taskBlock(tasks: readonly SavedTask[], workspace: string): string {
  const shown = tasksFor(tasks, workspace);
  if (shown.length === 0) return "";
  return `${TASK_BLOCK_HEADING}\n${shown.map(taskTextForm).join("\n\n")}`;
}

// The user's pinned text, the memory block and the saved-task block, the
// non-empty ones joined by a blank line.
export function composePinnedContext(
  userPinned: string,
  memories: Parameters<typeof memoryBlock>[0],
  tasks: readonly SavedTask[],
  workspace: string,
): string {
  return [userPinned, memoryBlock(memories, workspace), taskBlock(tasks, workspace)].filter((p) => p.trim() !== "").join("\n\n");
}

function userPinnedText(): string {
  const field = findElement("pinnedContextInput");
  return field instanceof HTMLTextAreaElement ? field.value : "";
}

export function pinnedContext(workspace: string): string {
  return composePinnedContext(userPinnedText(), saved.memories, saved.tasks, workspace);
}

// --- reading the command answers -----------------------------------------------

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

export function asSavedTasks(value: unknown): SavedTask[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isRecord).map((t) => ({
    id: String(t["id"] ?? ""),
    scope: String(t["scope"] ?? ""),
    workspace: String(t["workspace"] ?? ""),
    conversationId: String(t["conversationId"] ?? ""),
    title: String(t["title"] ?? ""),
    objective: String(t["objective"] ?? ""),
    constraints: texts(t["constraints"]),
    decisions: texts(t["decisions"]),
    completed: texts(t["completed"]),
    remaining: texts(t["remaining"]),
    blockers: texts(t["blockers"]),
  }));
}

// --- the settings block -------------------------------------------------------------

let editingId: string | null = null;

function notice(text: string): void {
  setElementText("savedTaskNotice", text);
}

function editor(): HTMLTextAreaElement | null {
  const field = findElement("savedTaskEditor");
  return field instanceof HTMLTextAreaElement ? field : null;
}

export function renderSavedTasks(): void {
  const list = findElement("savedTaskList");
  if (list === null) return;
  const shown = tasksFor(saved.tasks, pageState.workspace);
  if (shown.length === 0) {
    const empty = document.createElement("p");
    empty.className = "note";
    empty.textContent = "Aucune tâche mémorisée pour cet affichage.";
    list.replaceChildren(empty);
  } else {
    list.replaceChildren(
      ...shown.map((task) => {
        const row = document.createElement("div");
        row.className = "saved-task";
        row.dataset["taskId"] = task.id;
        const badge = document.createElement("span");
        badge.className = "badge";
        badge.textContent = scopeBadge(task.scope, task.workspace);
        const form = document.createElement("pre");
        form.className = "saved-task-text";
        form.textContent = taskTextForm(task);
        row.append(badge, form, ghostButton("Modifier", () => editTask(task.id)), ghostButton("Supprimer", () => void deleteTask(task.id)));
        return row;
      }),
    );
  }
  const editing = editingId !== null;
  const box = editor();
  if (box !== null) box.hidden = !editing;
  for (const id of ["savedTaskSaveBtn", "savedTaskCancelBtn"]) {
    const b = findElement(id);
    if (b !== null) b.hidden = !editing;
  }
}

export function editTask(id: string): void {
  const task = saved.tasks.find((t) => t.id === id);
  const box = editor();
  if (task === undefined || box === null) return;
  editingId = id;
  box.value = taskTextForm(task);
  renderSavedTasks();
}

function stopEditing(): void {
  editingId = null;
  const box = editor();
  if (box !== null) box.value = "";
  renderSavedTasks();
}

export async function saveTaskEdit(): Promise<void> {
  const stored = saved.tasks.find((t) => t.id === editingId);
  const box = editor();
  if (stored === undefined || box === null) return;
  try {
    saved.tasks = asSavedTasks(await invokeCommand("saved_task_save", { task: readTaskEdit(stored, box.value) }));
    notice("Tâche mise à jour.");
    stopEditing();
  } catch (error) {
    notice(errorText(error));
  }
}

export async function deleteTask(id: string): Promise<void> {
  try {
    saved.tasks = asSavedTasks(await invokeCommand("saved_task_delete", { id }));
    if (editingId === id) stopEditing();
    notice("Tâche supprimée.");
    renderSavedTasks();
  } catch (error) {
    notice(errorText(error));
  }
}

let bound = false;

export async function loadSavedTasks(): Promise<void> {
  if (!bound) {
    bound = true;
    findElement("savedTaskSaveBtn")?.addEventListener("click", () => void saveTaskEdit());
    findElement("savedTaskCancelBtn")?.addEventListener("click", stopEditing);
  }
  try {
    saved.tasks = asSavedTasks(await invokeCommand("saved_task_list"));
  } catch (error) {
    notice(`Tâches indisponibles : ${errorText(error)}`);
  }
  renderSavedTasks();
  fns.renderChat?.();
}

provideFunctions({ loadSavedTasks, renderSavedTasks, pinnedContext });
