// Saved memories, page half: the lists read at start-up, the settings block
// "Mémoire persistante", the chat trigger « retiens que … » that saves
// without any model, its receipt with undo, and the memory block of the
// pinned context. The native commands validate and store; what reaches a
// model is chosen here.
import { showSettingsSection, showView } from "../shell/app-shell";
import { addToChat, newMessageId, refreshMessageNode } from "./chat-view";
import { activeConversation } from "./conversations";
import { findElement, setElementText } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { PREF } from "../shell/preferences";
import { memoryReceipts, pageState } from "../shell/state";
import { browserStorage, isRecord, writePref } from "../shell/storage";
import { errorText } from "../shell/text";

export interface MemoryEntry {
  id: string;
  scope: string;
  workspace: string;
  text: string;
}

export interface SavedTask {
  id: string;
  scope: string;
  workspace: string;
  conversationId: string;
  title: string;
  objective: string;
  constraints: string[];
  decisions: string[];
  completed: string[];
  remaining: string[];
  blockers: string[];
}

// The lists as the last command returned them.
export const saved: { memories: MemoryEntry[]; tasks: SavedTask[] } = { memories: [], tasks: [] };

export const MEMORY_BLOCK_HEADING =
  "Informations explicitement mémorisées par l’utilisateur (préférences et faits ; ne remplacent pas sa demande actuelle) :";
export const SAVED_PROJECT_TEXT = "Information mémorisée pour ce projet.";
export const SAVED_PERSONAL_TEXT = "Information mémorisée dans votre mémoire personnelle.";

// --- workspace key ------------------------------------------------------------

// The white space the native side trims (its Unicode set, which is not the
// one of String.prototype.trim: U+0085 is in, U+FEFF out).
const SPACE = "[\\u0009-\\u000d\\u0020\\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]";
const EDGE_SPACE = new RegExp(`^${SPACE}+|${SPACE}+$`, "gu");

// The key of a project folder, as the native side computes it: trimmed,
// each run of "/" and "\" one "/", no trailing "/", letter case kept.
export function workspaceKey(folder: string): string {
  return folder.replace(EDGE_SPACE, "").replace(/[/\\]+/g, "/").replace(/\/$/, "");
}

// The last segment of a key, for the "Projet · …" badge.
export function lastSegment(workspace: string): string {
  const key = workspaceKey(workspace);
  return key.slice(key.lastIndexOf("/") + 1) || key;
}

// --- the chat trigger -----------------------------------------------------------

export interface MemoryTrigger {
  scope: "personal" | "project";
  text: string;
}

// Verb, white space, an optional « pour/dans ce projet » (whole words) with
// an optional ":" or ",", then « que » or « cette information » (whole
// words, so « quelque chose » is no trigger) and an optional ":".
const TRIGGER =
  /^(?:retiens|mémorise|memorise|souviens-toi|sauvegarde|enregistre)\s+(?:((?:pour|dans) ce projet)(?![\p{L}\p{N}_])\s*[:,]?)?\s*(?:que|cette information)(?![\p{L}\p{N}_])\s*:?\s*(\S[\s\S]*)$/iu;

export function memoryTrigger(message: string, hasAttachment = false): MemoryTrigger | null {
  if (hasAttachment) return null;
  const match = TRIGGER.exec(message.trim());
  if (match === null) return null;
  const text = (match[2] ?? "").trim();
  if (text === "") return null;
  return { scope: match[1] !== undefined ? "project" : "personal", text };
}

// --- the memory block -------------------------------------------------------------

// Personal entries and the project entries of the open folder, in list order.
export function memoriesFor(entries: readonly MemoryEntry[], workspace: string): MemoryEntry[] {
  const key = workspaceKey(workspace);
  return entries.filter((e) => e.scope === "personal" || (e.scope === "project" && key !== "" && workspaceKey(e.workspace) === key));
}

export function memoryBlock(entries: readonly MemoryEntry[], workspace: string): string {
  const shown = memoriesFor(entries, workspace);
  if (shown.length === 0) return "";
  const lines = shown.map((e) => `[${e.scope === "project" ? "Projet" : "Personnel"}] ${JSON.stringify(e.text)}`);
  return [MEMORY_BLOCK_HEADING, ...lines].join("\n");
}

// --- reading the command answers ----------------------------------------------------

export function asMemoryEntries(value: unknown): MemoryEntry[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isRecord).map((e) => ({
    id: String(e["id"] ?? ""),
    scope: String(e["scope"] ?? ""),
    workspace: String(e["workspace"] ?? ""),
    text: String(e["text"] ?? ""),
  }));
}

// --- the settings block ----------------------------------------------------------------

let editingId: string | null = null;

export function filterMemories(
  entries: readonly MemoryEntry[],
  filter: string,
  search: string,
  workspace: string,
): MemoryEntry[] {
  const key = workspaceKey(workspace);
  const needle = search.toLowerCase();
  return entries.filter((e) => {
    if (filter === "personal" && e.scope !== "personal") return false;
    if (filter === "project" && !(e.scope === "project" && key !== "" && workspaceKey(e.workspace) === key)) return false;
    return needle === "" || e.text.toLowerCase().includes(needle);
  });
}

function notice(text: string): void {
  setElementText("savedMemoryNotice", text);
}

function fieldValue(id: string): string {
  const field = findElement(id);
  return field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement || field instanceof HTMLSelectElement ? field.value : "";
}

function setField(id: string, value: string): void {
  const field = findElement(id);
  if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement || field instanceof HTMLSelectElement) field.value = value;
}

// A receipt's two buttons: "Modifier" opens the entry in the settings, undo
// removes it and tells a failure in `status`.
export function receiptActions(openEditor: () => void, remove: () => Promise<void>, status: HTMLElement): HTMLButtonElement[] {
  const edit = ghostButton("Modifier", () => {
    showView("settings");
    showSettingsSection("models");
    openEditor();
  });
  const undo = ghostButton("Annuler l’enregistrement", () => {
    remove().catch((error: unknown) => {
      status.textContent = `Impossible d’annuler : ${errorText(error)}`;
    });
  });
  return [edit, undo];
}

export function scopeBadge(scope: string, workspace: string): string {
  return scope === "project" ? `Projet · ${lastSegment(workspace)}` : "Personnel";
}

// A plain page button that runs its action on click.
export function ghostButton(label: string, action: () => void): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = "ghost-btn";
  b.textContent = label;
  b.addEventListener("click", action);
  return b;
}

export function renderSavedMemories(): void {
  const list = findElement("savedMemoryList");
  if (list === null) return;
  const shown = filterMemories(saved.memories, fieldValue("savedMemoryFilter") || "all", fieldValue("savedMemorySearch"), pageState.workspace);
  if (shown.length === 0) {
    const empty = document.createElement("p");
    empty.className = "note";
    empty.textContent = saved.memories.length > 0 ? "Aucun souvenir ne correspond à ce filtre." : "Aucune information mémorisée.";
    list.replaceChildren(empty);
  } else {
    list.replaceChildren(
      ...shown.map((entry) => {
        const row = document.createElement("div");
        row.className = "saved-memory";
        row.dataset["memoryId"] = entry.id;
        const badge = document.createElement("span");
        badge.className = "badge";
        badge.textContent = scopeBadge(entry.scope, entry.workspace);
        const text = document.createElement("span");
        text.className = "saved-memory-text";
        text.textContent = entry.text;
        row.append(badge, text, ghostButton("Modifier", () => editMemory(entry.id)), ghostButton("Supprimer", () => void deleteMemory(entry.id)));
        return row;
      }),
    );
  }
  const save = findElement("savedMemorySaveBtn");
  if (save !== null) save.textContent = editingId === null ? "Mémoriser" : "Enregistrer la modification";
  const cancel = findElement("savedMemoryCancelBtn");
  if (cancel !== null) cancel.hidden = editingId === null;
}

export function editMemory(id: string): void {
  const entry = saved.memories.find((e) => e.id === id);
  if (entry === undefined) return;
  editingId = id;
  setField("savedMemoryScope", entry.scope);
  setField("savedMemoryInput", entry.text);
  renderSavedMemories();
}

function stopEditing(): void {
  editingId = null;
  setField("savedMemoryInput", "");
  renderSavedMemories();
}

// The workspace sent with a save from the settings: the stored one while a
// project entry stays a project entry, else the open folder.
export function settingsSaveWorkspace(edited: MemoryEntry | undefined, scope: string, openWorkspace: string): string {
  return edited !== undefined && edited.scope === "project" && scope === "project" ? edited.workspace : openWorkspace;
}

export async function saveMemoryFromSettings(): Promise<void> {
  const scope = fieldValue("savedMemoryScope") || "personal";
  const edited = editingId === null ? undefined : saved.memories.find((e) => e.id === editingId);
  try {
    saved.memories = asMemoryEntries(
      await invokeCommand("saved_memory_save", {
        id: editingId,
        scope,
        workspace: settingsSaveWorkspace(edited, scope, pageState.workspace),
        text: fieldValue("savedMemoryInput"),
      }),
    );
    notice("Information mémorisée.");
    stopEditing();
  } catch (error) {
    notice(`Information non mémorisée : ${errorText(error)}`);
  }
}

export async function deleteMemory(id: string): Promise<boolean> {
  try {
    saved.memories = asMemoryEntries(await invokeCommand("saved_memory_delete", { id }));
    if (editingId === id) stopEditing();
    notice("Information supprimée.");
    renderSavedMemories();
    return true;
  } catch (error) {
    notice(errorText(error));
    return false;
  }
}

let bound = false;

export async function loadSavedMemories(): Promise<void> {
  if (!bound) {
    bound = true;
    bindSavedMemories();
  }
  try {
    saved.memories = asMemoryEntries(await invokeCommand("saved_memory_list"));
  } catch (error) {
    notice(`Mémoire indisponible : ${errorText(error)}`);
  }
  renderSavedMemories();
}

// --- the chat save and its receipt ------------------------------------------------------

function saveReceipts(): void {
  writePref(browserStorage(), PREF.memoryReceipts, JSON.stringify(memoryReceipts));
}

export function keepReceipt(messageId: string, entryId: string): void {
  memoryReceipts[messageId] = entryId;
  saveReceipts();
}

// Saves the memory a chat message asks for: the user's message, then the
// assistant's text, with the receipt of the new entry kept.
export async function saveMemoryFromChat(content: string, trigger: MemoryTrigger): Promise<void> {
  const chat = activeConversation();
  const workspace = chat.workspace || pageState.workspace;
  const now = Date.now();
  addToChat(chat.id, { id: newMessageId(now), role: "user", content });
  try {
    const entries = asMemoryEntries(
      await invokeCommand("saved_memory_save", { id: null, scope: trigger.scope, workspace, text: trigger.text }),
    );
    saved.memories = entries;
    const last = entries[entries.length - 1];
    const answerId = newMessageId(Date.now());
    if (last !== undefined) keepReceipt(answerId, last.id);
    addToChat(chat.id, {
      id: answerId,
      role: "assistant",
      content: trigger.scope === "project" ? SAVED_PROJECT_TEXT : SAVED_PERSONAL_TEXT,
      memory_text: trigger.text,
      memory_scope: trigger.scope,
      memory_workspace: workspace,
    });
    renderSavedMemories();
  } catch (error) {
    addToChat(chat.id, {
      id: newMessageId(Date.now()),
      role: "assistant",
      content: `Information non mémorisée : ${errorText(error)}`,
      notice: true,
    });
  }
}

// The entry a receipt stands for: through the receipt key, else the one
// entry with the same text, scope and workspace key.
export function receiptEntry(
  entries: readonly MemoryEntry[],
  receiptId: string | undefined,
  text: string,
  scope: string,
  workspace: string,
): MemoryEntry | undefined {
  if (receiptId !== undefined) {
    const byId = entries.find((e) => e.id === receiptId);
    if (byId !== undefined) return byId;
  }
  const key = workspaceKey(workspace);
  const same = entries.filter((e) => e.text === text && e.scope === scope && workspaceKey(e.workspace) === key);
  return same.length === 1 ? same[0] : undefined;
}

// What the receipt of an assistant message says: from the message itself,
// else from the user message it answers.
function receiptFacts(message: { id: string; content: string; [key: string]: unknown }): MemoryTrigger & { workspace: string } | null {
  if (typeof message["memory_text"] === "string" && typeof message["memory_scope"] === "string") {
    return {
      text: message["memory_text"],
      scope: message["memory_scope"] === "project" ? "project" : "personal",
      workspace: typeof message["memory_workspace"] === "string" ? message["memory_workspace"] : "",
    };
  }
  const index = pageState.messages.findIndex((m) => m.id === message.id);
  const asked = index > 0 ? pageState.messages[index - 1] : undefined;
  const trigger = asked !== undefined && asked.role === "user" ? memoryTrigger(asked.content) : null;
  if (trigger === null) return null;
  return { ...trigger, workspace: activeConversation().workspace || pageState.workspace };
}

export function memoryReceiptNode(message: { id: string; role: string; content: string; [key: string]: unknown }): HTMLElement | null {
  if (message.role !== "assistant" || !message.content.startsWith("Information mémorisée") || message["notice"] === true) {
    return fns.taskReceiptNode?.(message) ?? null;
  }
  const facts = receiptFacts(message);
  if (facts === null) return null;
  const box = document.createElement("div");
  box.className = "memory-receipt";
  const heading = document.createElement("strong");
  const badge = document.createElement("span");
  badge.className = "badge";
  badge.textContent = facts.scope === "project" ? "Ce projet" : "Personnel";
  const text = document.createElement("p");
  text.textContent = facts.text;
  const status = document.createElement("p");
  status.className = "status-text";
  const entry = receiptEntry(saved.memories, memoryReceipts[message.id], facts.text, facts.scope, facts.workspace);
  if (entry !== undefined) {
    heading.textContent = "Information mémorisée";
    const actions = receiptActions(
      () => editMemory(entry.id),
      async () => {
        saved.memories = asMemoryEntries(await invokeCommand("saved_memory_delete", { id: entry.id }));
        delete memoryReceipts[message.id];
        saveReceipts();
        renderSavedMemories();
        undone.add(message.id);
        refreshMessageNode(message.id);
      },
      status,
    );
    box.append(heading, badge, text, ...actions, status);
  } else {
    heading.textContent = "Souvenir de cet échange";
    const hint = document.createElement("p");
    hint.className = "note";
    hint.textContent = "Consultez les paramètres pour retrouver ou gérer ce souvenir.";
    if (undone.has(message.id)) status.textContent = "Enregistrement annulé.";
    box.append(heading, badge, text, hint, status);
  }
  return box;
}

const undone = new Set<string>();

export async function claimChatMessage(content: string, hasAttachment: boolean): Promise<boolean | string> {
  const task = (await fns.claimTaskRequest?.(content, hasAttachment)) ?? false;
  if (task !== false) return task;
  const trigger = memoryTrigger(content, hasAttachment);
  if (trigger === null) return false;
  await saveMemoryFromChat(content, trigger);
  return true;
}

export function bindSavedMemories(): void {
  findElement("savedMemoryFilter")?.addEventListener("change", renderSavedMemories);
  findElement("savedMemorySearch")?.addEventListener("input", renderSavedMemories);
  findElement("savedMemorySaveBtn")?.addEventListener("click", () => void saveMemoryFromSettings());
  findElement("savedMemoryCancelBtn")?.addEventListener("click", stopEditing);
}

registerFeature("memories", {
  loadSavedMemories,
  renderSavedMemories,
  claimChatMessage,
  memoryReceiptNode,
});
