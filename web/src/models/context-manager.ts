// "Gestion du contexte": the compaction mode and threshold, the pinned text,
// the compacted memory of each chat and model, the manual and automatic
// compaction with the token counts before and after, and what a refusal of
// a turn for its size leads to (one compaction and one retry, else the
// French notice with its two ways out).
//
// The memory lives in mvd.contextManager.memory.v1: the pinned text under
// the workspace folder, the summary of a chat under the workspace, the
// model path (slashes, lower case) and the chat id joined with "::". A
// summary stands for the messages up to the one it names as covered; a turn
// sends only the messages after it.
import { activeConversation, findConversation } from "../chat/conversations";
import { showView } from "../shell/app-shell";
import { translate as t } from "../shell/dictionary";
import { make, makeButton } from "../shell/dom-build";
import { findElement, setElementText } from "../shell/elements";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { PREF, type StoredMessage } from "../shell/preferences";
import { pageState } from "../shell/state";
import { type PrefStore, browserStorage, isRecord, readJsonPref, removePref, writePref } from "../shell/storage";
import { REFUSAL } from "../shell/refusal-codes";
import { errorText, refusalCode } from "../shell/text";
import { recordContext } from "../hardware/hardware-board";
import { composerRole, openContextChoice, refreshServedContext, roleOptions, servedContext } from "./context-choice";
import { contextSize, wholeNumber } from "../shell/figures";

export const CONTEXT_TEXT = {
  confirmClear: "Effacer la mémoire de ce modèle ?",
  cleared: "Mémoire effacée.",
} as const;

// The compaction takes at most this many messages at once.
export const COMPACT_BATCH = 200;

export interface MemoryEntry {
  pinned: string;
  summary: string;
  key_facts: string[];
  open_threads: string[];
  // Id of the last message the summary stands for.
  covered: string;
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

function str(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function readEntry(value: unknown): MemoryEntry {
  const v = isRecord(value) ? value : {};
  return {
    pinned: str(v["pinned"]),
    summary: str(v["summary"]),
    key_facts: texts(v["key_facts"]),
    open_threads: texts(v["open_threads"]),
    covered: str(v["covered"]),
  };
}

export function memoryKey(workspace: string, model: string, chatId: string): string {
  return [workspace, model.replace(/\\/g, "/").toLowerCase(), chatId].join("::");
}

function memoryTable(store: PrefStore): Record<string, unknown> {
  const value = readJsonPref(store, PREF.contextMemory);
  return isRecord(value) ? { ...value } : {};
}

export function readMemory(store: PrefStore, key: string): MemoryEntry {
  return readEntry(memoryTable(store)[key]);
}

function writeMemory(store: PrefStore, key: string, change: (entry: MemoryEntry) => MemoryEntry | null): void {
  const table = memoryTable(store);
  const next = change(readEntry(table[key]));
  if (next === null) delete table[key];
  else table[key] = next;
  writePref(store, PREF.contextMemory, JSON.stringify(table));
}

// The text the model gets for the compacted part of the conversation.
export function compactedText(entry: Pick<MemoryEntry, "summary" | "key_facts" | "open_threads">): string {
  if (entry.summary.trim() === "") return "";
  const parts = [entry.summary.trim()];
  if (entry.key_facts.length > 0) parts.push(`Faits clés :\n${entry.key_facts.map((f) => `- ${f}`).join("\n")}`);
  if (entry.open_threads.length > 0) parts.push(`Questions ouvertes :\n${entry.open_threads.map((q) => `- ${q}`).join("\n")}`);
  return parts.join("\n\n");
}

// The chat's messages a model may see: no notice of the page itself.
function sendable(messages: readonly StoredMessage[]): StoredMessage[] {
  return messages.filter((m) => m["notice"] !== true);
}

// The messages after the covered one; all of them when it is not found.
export function uncoveredMessages(messages: readonly StoredMessage[], covered: string): StoredMessage[] {
  const list = sendable(messages);
  const at = covered === "" ? -1 : list.findIndex((m) => m.id === covered);
  return list.slice(at + 1);
}

export function wireMessage(m: StoredMessage): { role: string; content: string } {
  return { role: m.role, content: typeof m["sent_content"] === "string" ? m["sent_content"] : m.content };
}

// One token per four characters, as the native estimate counts.
export function estimateTokens(text: string): number {
  return Math.floor(([...text].length + 3) / 4);
}

export interface TokenTotal {
  tokens: number;
  measured: boolean;
}

// The tokens of the texts as the model's server counts them, else the
// estimate.
export async function countTokens(model: string, list: string[]): Promise<TokenTotal> {
  const estimate = list.reduce((sum, s) => sum + estimateTokens(s), 0);
  try {
    const answer = await invokeCommand<unknown>("context_token_counts", { model, texts: list });
    if (isRecord(answer) && answer["measured"] === true && Array.isArray(answer["counts"]) && answer["counts"].length === list.length) {
      const counts = answer["counts"].filter((c): c is number => typeof c === "number");
      if (counts.length === list.length) return { tokens: counts.reduce((a, b) => a + b, 0), measured: true };
    }
  } catch {
    // the estimate stands
  }
  return { tokens: estimate, measured: false };
}

export function keepAliveFor(policy: string): string {
  if (policy === "min_memory") return "0";
  if (policy === "keep_front") return "30m";
  return "5m";
}

export function compactedLine(before: TokenTotal, after: TokenTotal): string {
  const line = t("context.compacted", { before: wholeNumber(before.tokens), after: wholeNumber(after.tokens) });
  return before.measured && after.measured ? line : `${line} ${t("context.estimated")}`;
}

// --- where a chat's memory is -------------------------------------------------

function chatMessages(chatId: string): StoredMessage[] {
  if (activeConversation().id === chatId) return pageState.messages;
  return findConversation(chatId)?.messages ?? [];
}

function chatWorkspace(chatId: string): string {
  return findConversation(chatId)?.workspace || pageState.workspace;
}

function activeKey(model: string): string {
  return memoryKey(pageState.workspace, model, activeConversation().id);
}

export function contextMemoryFor(model: string): MemoryEntry {
  const store = browserStorage();
  return { ...readMemory(store, activeKey(model)), pinned: pinnedContext(pageState.workspace) };
}

export function pinnedContext(workspace: string): string {
  return readMemory(browserStorage(), workspace).pinned;
}

export function savePinnedContext(text: string): void {
  writeMemory(browserStorage(), pageState.workspace, (entry) => ({ ...entry, pinned: text }));
  pageState.contextMemory = contextMemoryFor(currentModel());
}

function currentModel(): string {
  return composerRole().model;
}

// The served window of the model, else the one the turn asked for.
function windowFor(model: string, asked: number): number {
  const size = servedContext(model);
  return size >= 512 ? size : asked;
}

function status(text: string): void {
  pageState.contextStatus = text;
  renderContextSettings();
}

// --- compaction ---------------------------------------------------------------

export interface CompactOutcome {
  compacted: boolean;
  text: string;
}

// Compacts the messages of the chat not yet covered, all but the last
// `keep` of them, into the chat's memory for the model.
export async function compactChat(chatId: string, model: string, window: number, keep: number, requestId = ""): Promise<CompactOutcome> {
  if (pageState.contextCompacting) return { compacted: false, text: "" };
  const store = browserStorage();
  const workspace = chatWorkspace(chatId);
  const key = memoryKey(workspace, model, chatId);
  const entry = readMemory(store, key);
  const open = uncoveredMessages(chatMessages(chatId), entry.covered);
  const batch = open.slice(0, Math.max(0, Math.min(COMPACT_BATCH, open.length - keep)));
  if (model === "") return { compacted: false, text: t("context.no_model") };
  if (batch.length === 0) return { compacted: false, text: t("context.nothing_to_compact") };
  if (window < 512) return { compacted: false, text: t("context.window_unknown") };
  const pinned = pinnedContext(workspace);
  const existing = compactedText(entry);
  pageState.contextCompacting = true;
  status(t("context.compacting"));
  try {
    const before = await countTokens(model, [existing, pinned, ...open.map((m) => wireMessage(m).content)]);
    const answer = await invokeCommand<unknown>("context_compact", {
      request: {
        model,
        num_ctx: window,
        existing_summary: existing,
        pinned_context: pinned,
        messages: batch.map(wireMessage),
        keep_alive: keepAliveFor(pageState.resourcePolicy),
        request_id: requestId,
      },
    });
    if (!isRecord(answer) || typeof answer["summary"] !== "string" || answer["summary"].trim() === "") throw "Réponse de compaction invalide.";
    const next: MemoryEntry = {
      ...entry,
      summary: answer["summary"],
      key_facts: texts(answer["key_facts"]),
      open_threads: texts(answer["open_threads"]),
      covered: batch[batch.length - 1]?.id ?? entry.covered,
    };
    writeMemory(store, key, () => next);
    const rest = open.slice(batch.length).map((m) => wireMessage(m).content);
    const after = await countTokens(model, [compactedText(next), pinned, ...rest]);
    // The last measure no longer describes what the next turn sends.
    pageState.contextUsage = null;
    removePref(store, PREF.contextUsage);
    pageState.contextMemory = contextMemoryFor(currentModel());
    const line = compactedLine(before, after);
    return { compacted: true, text: line };
  } catch (error) {
    return { compacted: false, text: errorText(error) };
  } finally {
    pageState.contextCompacting = false;
  }
}

// "Compacter le contexte": the active chat, every message not yet covered.
export async function compactContext(): Promise<boolean> {
  const model = currentModel();
  const window = windowFor(model, await askedWindow(model));
  const outcome = await compactChat(activeConversation().id, model, window, 0);
  status(outcome.text);
  fns.renderContextUsage?.();
  if (outcome.compacted) setElementText("routingFootnote", outcome.text);
  return outcome.compacted;
}

async function askedWindow(model: string): Promise<number> {
  const size = await refreshServedContext(model);
  if (size >= 512) return size;
  const stored = readJsonPref(browserStorage(), PREF.roleContext);
  const recorded = isRecord(stored) ? stored[model] : undefined;
  return typeof recorded === "number" && recorded >= 512 ? recorded : pageState.context;
}

export function confirmClearContext(): void {
  status(CONTEXT_TEXT.confirmClear);
}

export function clearContextMemory(): void {
  const model = currentModel();
  writeMemory(browserStorage(), activeKey(model), (entry) => ({ ...entry, summary: "", key_facts: [], open_threads: [], covered: "" }));
  if (pageState.contextUsage !== null && pageState.contextUsage["model"] === model) fns.dropContextUsage?.();
  pageState.contextMemory = contextMemoryFor(model);
  status(CONTEXT_TEXT.cleared);
  fns.renderContextUsage?.();
}

export function saveRoleContext(model: string, size: number): void {
  recordContext(browserStorage(), model, size);
  if (size >= 512) invokeCommand("role_context_save", { model, configured: size }).catch(() => undefined);
}

// --- a turn -------------------------------------------------------------------

// The tokens the coming turn starts from: the last measure of this chat and
// model, and the new question.
export function comingTokens(usage: unknown, chatId: string, model: string, question: string): number {
  const last =
    isRecord(usage) && usage["model"] === model && usage["chat"] === chatId && typeof usage["used_tokens"] === "number"
      ? usage["used_tokens"]
      : 0;
  return last + estimateTokens(question);
}

export function pastThreshold(tokens: number, window: number, threshold: number): boolean {
  return window >= 512 && tokens >= threshold * window;
}

// The request as the memory of its chat has it: the compacted summary and
// only the messages after it.
function applyMemory(request: Record<string, unknown>, chatId: string, model: string): void {
  if (pageState.contextSettings.mode === "off") return;
  const workspace = chatWorkspace(chatId);
  const entry = readMemory(browserStorage(), memoryKey(workspace, model, chatId));
  const text = compactedText(entry);
  if (text === "") return;
  const open = uncoveredMessages(chatMessages(chatId), entry.covered);
  if (open.length === 0) return;
  request["compacted_context"] = text;
  request["messages"] = open.map(wireMessage);
}

export async function fitTurnContext(request: Record<string, unknown>, chatId: string, say: (line: string) => void): Promise<void> {
  const model = str(request["front_model"]);
  const asked = typeof request["num_ctx"] === "number" ? request["num_ctx"] : 0;
  const size = await refreshServedContext(model);
  if (size >= 512) request["num_ctx"] = size;
  const window = windowFor(model, asked);
  applyMemory(request, chatId, model);
  const settings = pageState.contextSettings;
  if (settings.mode !== "auto") return;
  const list = Array.isArray(request["messages"]) ? request["messages"] : [];
  const last = list[list.length - 1];
  const question = isRecord(last) ? str(last["content"]) : "";
  if (!pastThreshold(comingTokens(pageState.contextUsage, chatId, model, question), window, settings.threshold)) return;
  await compactForTurn(request, chatId, model, window, say);
}

async function compactForTurn(
  request: Record<string, unknown>,
  chatId: string,
  model: string,
  window: number,
  say: (line: string) => void,
): Promise<boolean> {
  say(t("context.compacting"));
  const outcome = await compactChat(chatId, model, window, 1, str(request["request_id"]));
  say("");
  status(outcome.text);
  if (!outcome.compacted) return false;
  setElementText("routingFootnote", outcome.text);
  applyMemory(request, chatId, model);
  fns.renderContextUsage?.();
  return true;
}

// A turn refused for its window's size, by the program's estimate or the
// model server's own refusal (the native side codes both); its sentence
// decides nothing.
export function isContextOverflow(error: unknown): boolean {
  return refusalCode(error) === REFUSAL.contextTooLarge;
}

export function contextOverflowText(error: unknown): string | null {
  return isContextOverflow(error) ? t("context.overflow") : null;
}

export async function retryAfterOverflow(
  request: Record<string, unknown>,
  chatId: string,
  error: unknown,
  say: (line: string) => void,
): Promise<boolean> {
  if (!isContextOverflow(error) || pageState.contextSettings.mode !== "auto") return false;
  const model = str(request["front_model"]);
  const asked = typeof request["num_ctx"] === "number" ? request["num_ctx"] : 0;
  return compactForTurn(request, chatId, model, windowFor(model, asked), say);
}

interface NoticeMessage {
  id: string;
  role: string;
  content: string;
  [key: string]: unknown;
}

function noticeRole(message: NoticeMessage): "front" | "agent" {
  return message["context_role"] === "agent" ? "agent" : "front";
}

// Under an agent turn refused for want of a known window (an endpoint that
// says nothing of it and no size set): what to do, the model's size to
// set (the composer's own choice, after which the question goes again by
// itself), or another model from the library.
function unknownWindowNode(message: NoticeMessage): HTMLElement {
  const box = make("div", "context-overflow-offer");
  const help = make("p", "context-unknown-help", t("context.window_unknown_help"));
  const size = makeButton("context-unknown-size", t("context.choose_size"));
  size.addEventListener("click", () => openContextChoice({ noticeId: message.id, role: noticeRole(message) }));
  const other = makeButton("context-unknown-other", t("local.choose_other_model"));
  other.addEventListener("click", () => showView("library"));
  box.append(help, size, other);
  return box;
}

// The sizes the model may take on its runtime, as role_context_options
// gives them; null when it cannot be asked.
async function largerContext(role: "front" | "agent"): Promise<{ larger: boolean; why: string } | null> {
  const options = await roleOptions(role);
  if (options === null) return null;
  const { window, fixed } = options;
  const sizes = options.steps.map((s) => s.tokens);
  const largest = Math.max(0, ...sizes);
  if (sizes.some((size) => size > window)) return { larger: true, why: "" };
  if (fixed) return { larger: false, why: t("context.larger_fixed", { size: contextSize(window) }) };
  return { larger: false, why: t("context.larger_none", { size: contextSize(Math.max(largest, window)) }) };
}

// Under an overflow notice: compact now, and a larger context when the
// model can take one on this machine, else why not and another model.
function overflowNode(message: NoticeMessage): HTMLElement {
  const box = make("div", "context-overflow-offer");
  const compact = makeButton("context-overflow-compact", t("composer.compact"));
  const result = make("span", "context-overflow-result");
  result.setAttribute("role", "status");
  compact.addEventListener("click", () => {
    compact.disabled = true;
    void compactContext()
      .then(() => {
        result.textContent = pageState.contextStatus;
      })
      .finally(() => {
        compact.disabled = false;
      });
  });
  box.append(compact, result);
  void largerContext(noticeRole(message)).then((answer) => {
    if (answer !== null && answer.larger) {
      const larger = makeButton("context-overflow-larger", t("context.choose_larger"));
      larger.addEventListener("click", () => openContextChoice());
      compact.after(larger);
    } else {
      const other = makeButton("context-overflow-other", t("local.choose_other_model"));
      other.addEventListener("click", () => showView("library"));
      compact.after(other);
      if (answer !== null) box.prepend(make("p", "context-overflow-why", answer.why));
    }
    // Drawn whole: what it offers no longer changes.
    box.dataset["settled"] = "true";
  });
  return box;
}

// The ways out under a notice, chosen by the refusal's code.
export function contextOverflowNode(message: NoticeMessage): HTMLElement | null {
  if (message["reason_code"] === REFUSAL.windowUnknown) return unknownWindowNode(message);
  if (message["reason_code"] === REFUSAL.contextTooLarge) return overflowNode(message);
  return null;
}

// --- the settings block ---------------------------------------------------------

export function renderContextSettings(): void {
  const mode = findElement("contextModeSelect");
  if (mode instanceof HTMLSelectElement) mode.value = pageState.contextSettings.mode;
  const threshold = findElement("contextThresholdSelect");
  if (threshold instanceof HTMLSelectElement) {
    const value = pageState.contextSettings.threshold.toFixed(2);
    if ([...threshold.options].some((o) => o.value === value)) threshold.value = value;
  }
  setElementText("contextModeHelp", t(`context.mode_help.${pageState.contextSettings.mode}`));
  const pinned = findElement("pinnedContextInput");
  if (pinned instanceof HTMLTextAreaElement && document.activeElement !== pinned) pinned.value = pinnedContext(pageState.workspace);
  const model = currentModel();
  const compact = findElement("compactContextBtn");
  if (compact instanceof HTMLButtonElement) compact.disabled = pageState.contextCompacting || model === "";
  const clear = findElement("clearCompactedContextBtn");
  if (clear instanceof HTMLButtonElement) clear.disabled = model === "";
  setElementText("contextManagerStatus", pageState.contextStatus);
}

registerFeature("context", {
  renderContextSettings,
  savePinnedContext,
  compactContext,
  confirmClearContext,
  clearContextMemory,
  contextMemoryFor,
  pinnedContext,
  saveRoleContext,
  fitTurnContext,
  retryAfterOverflow,
  contextOverflowText,
  contextOverflowNode,
});
