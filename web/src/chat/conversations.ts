// The page's conversation store and the chat bookkeeping the shell, the
// chat actions menu and the close handler share: which chat is active, the
// capture of the live chat back into the store before any switch, the
// chat tabs, renaming and closing, and saving through the native store
// (one save at a time, in order).
import { answerOfText, BRIDGE_UNAVAILABLE, pageBridge } from "../shell/bridge";
import { invokeCommand } from "../shell/ipc";
import { escapeHtml } from "../shell/markup";
import { type ProjectSidebar, pageFunctions as fns } from "../shell/page-functions";
import { PREF, type StoredMessage } from "../shell/preferences";
import { saveDialog } from "../shell/shell";
import { pageState, pinnedChats } from "../shell/state";
import { browserStorage, isRecord, writePref } from "../shell/storage";

export const DEFAULT_CHAT_TITLE = "Nouveau chat";
export const RENAME_LIMIT = 100;

// Each conversation carries its id twice: "conversation_id", the key the
// native recovery merges on, and "id", which earlier versions wrote and read.
export interface Conversation {
  id: string;
  conversation_id: string;
  title: string;
  title_custom: boolean;
  messages: StoredMessage[];
  composer_draft: string;
  created_at_ms: number;
  updated_at_ms: number;
  open: boolean;
  unread: boolean;
  workspace: string;
  [key: string]: unknown;
}

export interface ConversationStore {
  schema_version: number;
  active_id: string;
  conversations: Conversation[];
}

export interface LiveSnapshot {
  events: unknown[];
  startedAt: number;
  frozenAt: number;
}

function newId(): string {
  const random = globalThis.crypto?.randomUUID?.();
  return random ?? `chat_${Date.now()}_${Math.random().toString(36).slice(2, 10)}`;
}

export function newConversation(workspace: string, messages: StoredMessage[] = [], now = Date.now()): Conversation {
  const id = newId();
  return {
    id,
    conversation_id: id,
    title: DEFAULT_CHAT_TITLE,
    title_custom: false,
    messages,
    composer_draft: "",
    created_at_ms: now,
    updated_at_ms: now,
    open: true,
    unread: false,
    workspace,
  };
}

function freshStore(messages: StoredMessage[] = []): ConversationStore {
  const chat = newConversation(pageState.workspace, messages);
  return { schema_version: 1, active_id: chat.id, conversations: [chat] };
}

export const chatState = {
  conversationStore: freshStore(),
  newChatIds: new Set<string>(),
  projectChatIds: new Set<string>(),
  liveChatId: "",
  liveSnapshots: new Map<string, LiveSnapshot>(),
  closeOpenMenu: null as (() => void) | null,
  // False when the stored history exists but could not be read: saving
  // would then replace it.
  storeReadable: true,
  loaded: false,
  sidebar: null as ProjectSidebar | null,
};

// The chats that the projects block files under a project leave the
// general list; the tabs are drawn again by the shell when the set changes.
if (typeof window !== "undefined") {
  window.addEventListener("mvd:project-membership", (event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    chatState.projectChatIds = new Set(Array.isArray(detail) ? detail.filter((id): id is string => typeof id === "string") : []);
  });
}

function conversationIdOf(value: Record<string, unknown>): string {
  for (const key of ["conversation_id", "id"]) {
    const id = value[key];
    if (typeof id === "string" && id !== "") return id;
  }
  return "";
}

function normalizeConversation(value: unknown): Conversation | null {
  if (!isRecord(value)) return null;
  const id = conversationIdOf(value);
  if (id === "") return null;
  const messages = Array.isArray(value["messages"])
    ? value["messages"].filter(
        (m): m is StoredMessage => isRecord(m) && (m["role"] === "user" || m["role"] === "assistant") && typeof m["content"] === "string",
      )
    : [];
  const number = (key: string) => (typeof value[key] === "number" && Number.isFinite(value[key]) ? (value[key] as number) : 0);
  return {
    ...value,
    id,
    conversation_id: id,
    title: typeof value["title"] === "string" && value["title"] !== "" ? value["title"] : DEFAULT_CHAT_TITLE,
    title_custom: value["title_custom"] === true,
    messages,
    composer_draft: typeof value["composer_draft"] === "string" ? value["composer_draft"] : "",
    created_at_ms: number("created_at_ms"),
    updated_at_ms: number("updated_at_ms"),
    open: value["open"] !== false,
    unread: value["unread"] === true,
    workspace: typeof value["workspace"] === "string" ? value["workspace"] : "",
  };
}

export function activeConversation(): Conversation {
  const store = chatState.conversationStore;
  const found = store.conversations.find((c) => c.id === store.active_id) ?? store.conversations[0];
  if (found !== undefined) return found;
  const chat = newConversation(pageState.workspace);
  store.conversations.push(chat);
  store.active_id = chat.id;
  return chat;
}

export function findConversation(id: string): Conversation | undefined {
  return chatState.conversationStore.conversations.find((c) => c.id === id);
}

// The chat's title from its first user message.
export function chatTitleFrom(text: string): string {
  const clean = text.replace(/\s+/g, " ").trim();
  if (clean === "") return DEFAULT_CHAT_TITLE;
  if (/\bnotes?\b/i.test(clean)) return "Application de notes";
  const sentence = /^.*?[.!?](?=\s|$)/.exec(clean)?.[0] ?? clean;
  const chars = [...sentence];
  return chars.length > 42 ? `${chars.slice(0, 42).join("")}…` : sentence;
}

function promptText(): string {
  const prompt = document.getElementById("prompt");
  return prompt instanceof HTMLTextAreaElement ? prompt.value : "";
}

// Writes the page's live chat back into the active conversation.
export function captureActiveChat(now = Date.now()): void {
  const chat = activeConversation();
  chat.messages = pageState.messages;
  chat.composer_draft = promptText();
  chat.updated_at_ms = now;
  const firstUser = chat.messages.find((m) => m.role === "user");
  if (firstUser !== undefined) {
    chat.open = true;
    if (!chat.title_custom && chat.title === DEFAULT_CHAT_TITLE) chat.title = chatTitleFrom(firstUser.content);
    if (chatState.newChatIds.delete(chat.id)) chatState.sidebar?.onNewChat(chat.id);
  }
  if (chatState.liveChatId !== "" && chatState.liveChatId === chat.id) {
    chatState.liveSnapshots.set(chat.id, {
      events: [...pageState.liveEvents],
      startedAt: pageState.liveStartedAt,
      frozenAt: pageState.liveFrozenAt,
    });
  }
}

// A new chat in the current workspace, marked new and made the active one.
function openNewChat(): void {
  const chat = newConversation(pageState.workspace);
  chatState.conversationStore.conversations.push(chat);
  chatState.newChatIds.add(chat.id);
  makeActive(chat);
}

function makeActive(chat: Conversation): void {
  chatState.conversationStore.active_id = chat.id;
  pageState.messages = chat.messages;
  const prompt = document.getElementById("prompt");
  if (prompt instanceof HTMLTextAreaElement) prompt.value = chat.composer_draft;
}

export function showStorageNotice(text: string): void {
  let notice = document.getElementById("conversationStorageError");
  if (notice === null) {
    if (text === "") return;
    const messages = document.getElementById("messages");
    if (messages?.parentElement == null) return;
    notice = document.createElement("div");
    notice.id = "conversationStorageError";
    notice.className = "conversation-storage-error";
    notice.setAttribute("role", "alert");
    messages.parentElement.insertBefore(notice, messages);
  }
  notice.textContent = text;
  notice.hidden = text === "";
}

// The history asked for while the page is still starting, kept as text.
let historyRequest: Promise<string> | null = null;

// Asks the native side for the history at once, so that reading and
// sending it overlaps the page's start; loadConversations takes it.
export function requestHistoryEarly(): void {
  historyRequest = pageBridge().callText("conversations_load", {});
  historyRequest.catch(() => undefined);
}

async function fetchHistory(): Promise<unknown> {
  const early = historyRequest;
  historyRequest = null;
  if (early !== null) {
    const text = await early.catch((error: unknown) => (error === BRIDGE_UNAVAILABLE ? null : Promise.reject(error)));
    if (text !== null) return answerOfText(text);
  }
  return invokeCommand<unknown>("conversations_load");
}

// Takes a store the native side gave (the history, or a recovery's merge)
// as the page's own; a store without a conversation gives a fresh one.
export function adoptStore(value: unknown): void {
  const conversations =
    isRecord(value) && value["schema_version"] === 1 && Array.isArray(value["conversations"])
      ? value["conversations"].map(normalizeConversation).filter((c): c is Conversation => c !== null)
      : [];
  if (conversations.length > 0 && isRecord(value)) {
    chatState.conversationStore = {
      schema_version: 1,
      active_id: typeof value["active_id"] === "string" ? value["active_id"] : "",
      conversations,
    };
  } else {
    chatState.conversationStore = freshStore(pageState.messages);
  }
  chatState.storeReadable = true;
  const store = chatState.conversationStore;
  const active = store.conversations.find((c) => c.id === store.active_id && c.open) ?? store.conversations.find((c) => c.open);
  if (active !== undefined) {
    makeActive(active);
  } else {
    const chat = newConversation(pageState.workspace);
    store.conversations.push(chat);
    makeActive(chat);
  }
}

export async function loadConversations(): Promise<void> {
  try {
    adoptStore(await fetchHistory());
  } catch (error) {
    chatState.conversationStore = freshStore(pageState.messages);
    chatState.storeReadable = false;
    showStorageNotice(`Historique des conversations indisponible : ${String(error)}`);
    makeActive(activeConversation());
  }
  chatState.loaded = true;
  renderChatTabs();
}

let saveQueue: Promise<unknown> = Promise.resolve();

// Saves the store after the previous save, with the live chat captured.
export function saveConversations(): Promise<unknown> {
  if (!chatState.storeReadable) return Promise.reject(new Error("l’historique existant n’a pas pu être lu"));
  const run = () => {
    captureActiveChat();
    return invokeCommand("conversations_save", { store: chatState.conversationStore });
  };
  const next = saveQueue.then(run, run);
  saveQueue = next.catch(() => undefined);
  return next;
}

export function saveConversationsSoon(): void {
  if (!chatState.storeReadable) return;
  saveConversations().catch(() => undefined);
}

// The call's text is written as it is made: no copy of the store is needed.
export function stashConversations(): Promise<unknown> {
  captureActiveChat();
  return invokeCommand("conversations_stash_unsaved", { store: chatState.conversationStore });
}

// False when the user chose no file.
export async function exportRecoveryCopy(): Promise<boolean> {
  const destination = await saveDialog({
    defaultPath: "conversations-recuperation.json",
    filters: [{ name: "JSON", extensions: ["json"] }],
  });
  if (destination === null || destination === "") return false;
  await invokeCommand("conversations_export_recovery", { destination });
  return true;
}

function hasUserMessage(chat: Conversation): boolean {
  return chat.messages.some((m) => m.role === "user");
}

// The chats shown as tabs: open, with a user message, not in a project;
// pinned ones first.
export function tabConversations(): Conversation[] {
  const shown = chatState.conversationStore.conversations.filter(
    (c) => c.open && hasUserMessage(c) && !chatState.projectChatIds.has(c.id),
  );
  return [...shown.filter((c) => pinnedChats.has(c.id)), ...shown.filter((c) => !pinnedChats.has(c.id))];
}

export function renderChatTabs(): void {
  const active = activeConversation();
  const heading = document.getElementById("chatHeadingTitle");
  if (heading !== null && heading.firstChild !== null) heading.firstChild.textContent = active.title;
  const projectMark = document.getElementById("chatHeadingProject");
  if (projectMark !== null) {
    const inProject = chatState.projectChatIds.has(active.id);
    const zone = active.workspace || pageState.workspace;
    projectMark.textContent = inProject ? ` · Projet${zone !== "" ? ` · ${zone}` : ""}` : "";
    projectMark.title = inProject ? "Discussion d’un projet" : "";
  }
  const tabs = document.getElementById("chatTabs");
  if (tabs === null) return;
  tabs.innerHTML = tabConversations()
    .map((chat) => {
      const selected = chat.id === active.id;
      const running = pageState.sending && chat.id === chatState.liveChatId;
      const marks =
        (running ? `<span class="chat-tab-running" title="Tâche en cours"></span>` : "") +
        (chat.unread ? `<span class="chat-tab-unread" title="Non lu"></span>` : "") +
        (pinnedChats.has(chat.id) ? `<span class="chat-tab-pin" title="Épinglé">•</span>` : "");
      return `<div class="chat-tab${selected ? " active" : ""}${chat.unread ? " unread" : ""}${running ? " running" : ""}" role="tab" tabindex="0" aria-selected="${selected}" data-conversation-id="${escapeHtml(chat.id)}">${marks}<span class="chat-tab-title">${escapeHtml(chat.title)}</span><button type="button" class="chat-tab-more" data-chat-menu="${escapeHtml(chat.id)}" aria-haspopup="menu" aria-expanded="false" aria-label="Actions de ${escapeHtml(chat.title)}">⋯</button></div>`;
    })
    .join("");
  const closeAll = document.getElementById("closeAllChatsBtn");
  if (closeAll instanceof HTMLButtonElement) closeAll.disabled = !chatState.conversationStore.conversations.some((c) => c.open && hasUserMessage(c));
}

export function savePinnedChats(): void {
  writePref(browserStorage(), PREF.pinnedChats, JSON.stringify([...pinnedChats]));
}

export const SWITCH_FOLDER_BUSY_TEXT = "Attendez la fin de la tâche pour ouvrir un chat dans un autre dossier.";

export function switchChat(id: string, skipSidebar = false): void {
  const chat = findConversation(id);
  if (chat === undefined || id === activeConversation().id) return;
  if (!skipSidebar && chatState.sidebar?.routeChat(id) === true) return;
  if (pageState.sending && chat.workspace !== activeConversation().workspace) {
    const note = document.getElementById("routingFootnote");
    if (note !== null) note.textContent = SWITCH_FOLDER_BUSY_TEXT;
    return;
  }
  captureActiveChat();
  chat.open = true;
  chat.unread = false;
  makeActive(chat);
  chatState.sidebar?.onSelectedChat(id);
  renderChatTabs();
  fns.renderChat?.();
}

export function closeChatNow(id: string): void {
  captureActiveChat();
  const store = chatState.conversationStore;
  const chat = findConversation(id);
  if (chat === undefined) return;
  const open = store.conversations.filter((c) => c.open);
  const at = open.indexOf(chat);
  chat.open = false;
  if (store.active_id === id) {
    const next = open[at + 1] ?? open[at - 1];
    if (next !== undefined && next !== chat) {
      makeActive(next);
    } else {
      openNewChat();
    }
  }
  hideCloseConfirm();
  renderChatTabs();
  fns.renderChat?.();
  saveConversationsSoon();
}

// Closing the chat whose turn is running asks first (chatCloseConfirm).
export function closeChat(id: string): void {
  if (pageState.sending && id === chatState.liveChatId) {
    pageState.pendingCloseId = id;
    const confirm = document.getElementById("chatCloseConfirm");
    if (confirm !== null) confirm.hidden = false;
    return;
  }
  closeChatNow(id);
}

function renameDialog(): HTMLDialogElement {
  const existing = document.getElementById("chatRenameDialog");
  if (existing instanceof HTMLDialogElement) return existing;
  const dialog = document.createElement("dialog");
  dialog.id = "chatRenameDialog";
  dialog.className = "chat-rename-dialog";
  dialog.innerHTML = `<form method="dialog" class="chat-rename-form">
  <label for="chatRenameInput">Nom du chat</label>
  <input id="chatRenameInput" class="setting-input" maxlength="${RENAME_LIMIT}" autocomplete="off" />
  <div class="chat-rename-actions"><button type="submit" value="cancel" class="ghost-btn">Annuler</button><button type="submit" value="save" class="primary-btn">Renommer</button></div>
</form>`;
  document.body.append(dialog);
  return dialog;
}

export function renameChat(id: string): void {
  const chat = findConversation(id);
  const dialog = renameDialog();
  if (chat === undefined || dialog.open) return;
  const input = dialog.querySelector<HTMLInputElement>("#chatRenameInput");
  if (input === null) return;
  input.value = chat.title;
  dialog.returnValue = "";
  dialog.addEventListener(
    "close",
    () => {
      const title = [...input.value.replace(/\s+/g, " ").trim()].slice(0, RENAME_LIMIT).join("");
      if (dialog.returnValue !== "save" || title === "") return;
      chat.title = title;
      chat.title_custom = true;
      renderChatTabs();
      saveConversationsSoon();
    },
    { once: true },
  );
  dialog.showModal();
  input.select();
}

function hideCloseConfirm(): void {
  pageState.pendingCloseId = "";
  const confirm = document.getElementById("chatCloseConfirm");
  if (confirm !== null) confirm.hidden = true;
}

function focusPrompt(): void {
  document.getElementById("prompt")?.focus();
}

// A new chat in the current workspace; an active chat that is still empty
// is reused.
export function newChat(): void {
  if (!chatState.loaded) return;
  const active = activeConversation();
  if (!hasUserMessage(active) && pageState.messages.length === 0) {
    // The empty chat stands for the new one, first message hook included.
    active.workspace = pageState.workspace;
    chatState.newChatIds.add(active.id);
    focusPrompt();
    return;
  }
  captureActiveChat();
  openNewChat();
  hideCloseConfirm();
  renderChatTabs();
  fns.renderChat?.();
  saveConversationsSoon();
  focusPrompt();
}

export function closeAllChats(): void {
  const store = chatState.conversationStore;
  if (!store.conversations.some((c) => c.open)) return;
  captureActiveChat();
  for (const chat of store.conversations) chat.open = false;
  openNewChat();
  hideCloseConfirm();
  renderChatTabs();
  fns.renderChat?.();
  saveConversationsSoon();
}
