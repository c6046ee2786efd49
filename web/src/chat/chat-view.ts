// Area: the chat: conversations and their tabs, the composer and its menus, messages and their markdown, task results in the chat with their dependency cards, saved memories and saved task requests.
// May import: shell/, agent/, browser/.
// The chat view: the messages of the active chat, the composer's send and
// stop, the elapsed-time ticker, the attachment strip and the context-usage
// ring. One turn is: runtime_task_prepare, front_turn, then for a turn the
// front model routes as a task one runtime_task_evaluate per task contract
// (their results shown inside the answer), and runtime_task_finish
// (always). The answer goes to the chat that sent it, whichever chat is
// shown by then, and the store is saved after each message.
//
// Message nodes are kept per message id, so a new message or a tick parses
// nothing again. A failed or cancelled turn leaves a plain notice in the
// chat ("… bloqué : " and the error as it came, or "Annulé"); notices are
// saved with the chat but never sent back to a model.
import {
  activeConversation,
  chatState,
  findConversation,
  renderChatTabs,
  saveConversationsSoon,
} from "./conversations";
import { knownText, translate } from "../shell/dictionary";
import { make, makeButton } from "../shell/dom-build";
import { findElement, setElementText } from "../shell/elements";
import { floatingMenuClosed, openFloatingMenu } from "../shell/floating-menus";
import { invokeCoded, invokeCommand } from "../shell/ipc";
import { escapeHtml } from "../shell/markup";
import { showFailure } from "../shell/failure-note";
import { showView } from "../shell/app-shell";
import { openableLink, renderMarkdown } from "./markdown";
import { pageFunctions as fns, registerFeature } from "../shell/page-functions";
import { PREF, type ContextUsage, type StoredMessage } from "../shell/preferences";
import { openDialog } from "../shell/shell";
import { pageState } from "../shell/state";
import { browserStorage, isRecord, readJsonPref, writePref } from "../shell/storage";
import { REFUSAL } from "../shell/refusal-codes";
import { errorText, refusalCode, text } from "../shell/text";
import { effectiveWebAccess } from "../browser/web-access";
import {
  agentConversation,
  buildEvaluationRequest,
  keptResult,
  liveFactsLine,
  priorReadsFrom,
  resultNode,
} from "../agent/task-run";
import { type ChatOfTasks, rebuildTaskHistory, recordTaskResults, recordTaskStarted } from "../agent/task-history";
import { elapsed, percent as percentText, wholeNumber } from "../shell/figures";
import { modelDisplayName } from "../shell/model-names";

export const CANCELLED_TEXT = "Annulé";
// The probe's reason code for a model that did not answer in time.
const PROBE_TIMEOUT = "MODEL_REQUEST_TIMEOUT";
export const AGENT_BLOCKED_PREFIX = "Agent bloqué : ";
export const DISCUSSION_BLOCKED_PREFIX = "Discussion bloqué : ";
export const GROUNDING_TEXT =
  "État live prioritaire. Une source ancienne qui contredit cet état est une ancienne implémentation, pas l’état actuel.";
export const RAM_BUDGET_BYTES = 1073741824;
export const SENSOR_PROVIDER = "MVD Hardware Core";
export const WELCOME_TITLE = "Que voulez-vous faire ?";
export const CHAT_STARTERS: readonly string[] = [
  "Explique-moi ce projet",
  "Corrige le test qui échoue",
  "Propose un plan pour une nouvelle fonctionnalité",
];

// --- the request ------------------------------------------------------------

export interface TurnIds {
  taskId: string;
  requestId: string;
}

export function newTurnIds(now: number): TurnIds {
  const taskId = `task_${now}_1`;
  return { taskId, requestId: `request-${taskId}` };
}

export interface TurnInput {
  mode: string;
  frontModel: string;
  codingModel: string;
  visionModel: string;
  roleContexts: unknown; // the stored mvd.roleContext map
  context: number;
  messages: readonly StoredMessage[];
  workspace: string;
  appContext: unknown;
  attachmentPath: string;
  resourcePolicy: string;
  frontEffort: string;
  workEffort: string;
  nativeReasoning: string;
  compactedContext: string;
  pinnedContext: string;
  ids: TurnIds;
  // The composer's fast switch, when the fast role has a model.
  rapide?: boolean;
}

// A notice of the page itself (failure, cancellation): never sent to a model.
export function isNotice(message: StoredMessage): boolean {
  return message["notice"] === true;
}

// The model that answers: the vision model for an image when one is chosen,
// the agent model in agent mode, else the front model (the agent model when
// no front model is chosen).
export function answeringModel(input: Pick<TurnInput, "mode" | "frontModel" | "codingModel" | "visionModel" | "attachmentPath">): string {
  if (input.attachmentPath !== "" && input.visionModel.trim() !== "") return input.visionModel;
  if (input.mode === "agent") return input.codingModel;
  return input.frontModel.trim() !== "" ? input.frontModel : input.codingModel;
}

// The window asked for: the model's stored role context from 512 tokens up,
// else the context setting.
export function turnWindow(roleContexts: unknown, model: string, context: number): number {
  if (isRecord(roleContexts) && model !== "") {
    const size = roleContexts[model];
    if (typeof size === "number" && Number.isInteger(size) && size >= 512 && size <= 4294967295) return size;
  }
  return Number.isInteger(context) && context >= 0 ? context : 0;
}

// The argument `request` of front_turn: all 17 keys.
export function buildFrontTurnRequest(input: TurnInput): Record<string, unknown> {
  const front = answeringModel(input);
  const visionUsable = input.attachmentPath !== "" && input.visionModel.trim() !== "";
  return {
    front_model: front,
    coding_model: input.codingModel !== "" ? input.codingModel : front,
    num_ctx: turnWindow(input.roleContexts, front, input.context),
    mode: input.mode,
    messages: input.messages
      .filter((m) => !isNotice(m))
      .map((m) => ({ role: m.role, content: typeof m["sent_content"] === "string" ? m["sent_content"] : m.content })),
    workspace: input.workspace === "" ? null : input.workspace,
    app_context: input.appContext,
    attachment_paths: visionUsable ? [input.attachmentPath] : [],
    resource_policy: input.resourcePolicy,
    front_effort: input.frontEffort,
    work_effort: input.workEffort,
    native_reasoning: input.nativeReasoning,
    compacted_context: input.compactedContext,
    pinned_context: input.pinnedContext,
    request_id: input.ids.requestId,
    task_id: input.ids.taskId,
    rapide: input.rapide === true,
  };
}

// The chat's notice for a turn that ended without an answer.
export function turnFailureText(mode: string, error: unknown): string {
  const text = errorText(error);
  if (text === "cancelled") return CANCELLED_TEXT;
  return (mode === "agent" ? AGENT_BLOCKED_PREFIX : DISCUSSION_BLOCKED_PREFIX) + text;
}

function record(value: unknown): Record<string, unknown> {
  return isRecord(value) ? value : {};
}

// The page's snapshot of the live state for the front model, null where the
// page has no data.
export function buildAppContext(): Record<string, unknown> {
  const envelope = record(pageState.profileEnvelope);
  const profile = isRecord(envelope["profile"]) ? envelope["profile"] : null;
  const provider = pageState.agentProviderId || "mvd-native";
  let activeProfile: Record<string, unknown> | null = null;
  if (profile !== null) {
    const agent = record(profile["agent"]);
    const historical = text(agent["provider"]);
    const other = historical !== "" && historical !== provider;
    activeProfile = {
      id: profile["id"] ?? null,
      name: profile["name"] ?? null,
      agent: {
        provider,
        historical_provider: other ? historical : null,
        historical_note: other ? "Ancienne implémentation détectée" : null,
      },
      guardrail: { mode: record(profile["guardrail"])["mode"] ?? null },
      modes: profile["modes"] ?? null,
      resources: profile["resources"] ?? null,
      front_capabilities: record(profile["front"])["capabilities"] ?? null,
      coding_capabilities: record(profile["coding"])["capabilities"] ?? null,
    };
  }
  const guardrailProvider = profile === null ? null : record(profile["guardrail"])["provider"];
  const names = (list: unknown[]) =>
    list.map((m) => (typeof m === "string" ? m : text(record(m)["name"]))).filter((n) => n !== "");
  return {
    app: {
      version: pageState.appVersion,
      pagefile_ai_policy: pageState.pagefilePolicy,
      ram_budget_bytes: RAM_BUDGET_BYTES,
      agent_connected: provider === "mvd-native" || pageState.codingModel !== "",
      execution_provider: provider,
      roles: {
        front: pageState.selectedModel,
        agent: pageState.codingModel,
        vision: pageState.visionModel,
        fast: pageState.fastModel,
      },
      grounding: GROUNDING_TEXT,
      active_profile: activeProfile,
      guardrail_authority: typeof guardrailProvider === "string" ? guardrailProvider : null,
      context_management: {
        mode: pageState.contextSettings.mode,
        threshold: pageState.contextSettings.threshold,
        compacted_memory_active: false,
      },
    },
    workspace: pageState.workspace === "" ? null : pageState.workspace,
    workspace_overview: pageState.workspaceOverview ?? null,
    installed_models: names(pageState.models),
    running_models: { models: [] },
    hardware: null,
    sensor_provider: SENSOR_PROVIDER,
  };
}

// --- message nodes ----------------------------------------------------------

interface FrontResult {
  reply: string;
  route: string;
  contracts: unknown[];
  events: unknown[];
  execution_note: string | null;
  context_usage: unknown;
}

function asFrontResult(value: unknown): FrontResult | null {
  if (!isRecord(value) || typeof value["reply"] !== "string") return null;
  return {
    reply: value["reply"],
    route: text(value["route"]),
    contracts: Array.isArray(value["contracts"]) ? value["contracts"] : [],
    events: Array.isArray(value["events"]) ? value["events"] : [],
    execution_note: typeof value["execution_note"] === "string" ? value["execution_note"] : null,
    context_usage: value["context_usage"],
  };
}

// Rendered nodes by message id; a node is made again only when its content
// changed.
const nodes = new Map<string, { content: string; node: HTMLElement }>();
let pendingNode: HTMLElement | null = null;
let elapsedText: Text | null = null;

function list(values: unknown): string[] {
  return Array.isArray(values) ? values.filter((v): v is string => typeof v === "string") : [];
}

// A task type's French name; a type the page does not know is a task.
function taskTypeLabel(type: string): string {
  return knownText(`task.type.${type.toLowerCase()}`, translate("task.type.other"));
}

function contractCard(contract: Record<string, unknown>, blockers: string, note: string | null): HTMLElement {
  const card = document.createElement("div");
  card.className = "task-contract-card";
  card.dataset["taskId"] = text(contract["task_id"]);
  const head = document.createElement("div");
  head.className = "task-contract-head";
  const type = document.createElement("span");
  type.className = "task-contract-type";
  type.dataset["taskType"] = text(contract["task_type"]);
  type.textContent = taskTypeLabel(text(contract["task_type"]));
  const objective = document.createElement("strong");
  objective.textContent = text(contract["objective"]);
  head.append(type, objective);
  card.append(head);
  const section = (title: string, items: string[]) => {
    if (items.length === 0) return;
    const label = document.createElement("p");
    label.className = "task-contract-label";
    label.textContent = title;
    const ul = document.createElement("ul");
    for (const item of items) {
      const li = document.createElement("li");
      li.textContent = item;
      ul.append(li);
    }
    card.append(label, ul);
  };
  section("Étapes", list(contract["subtasks"]));
  section("Contraintes", list(contract["preserve"]));
  section("Validation", list(contract["validation"]));
  if (blockers !== "") {
    const line = document.createElement("p");
    line.className = "task-contract-blockers";
    line.textContent = blockers;
    card.append(line);
  }
  if (note !== null && note !== "") {
    const line = document.createElement("p");
    line.className = "task-contract-note";
    line.textContent = note;
    card.append(line);
  }
  return card;
}

function blockedEventText(events: unknown): string {
  if (!Array.isArray(events)) return "";
  const blocked = events.find((e) => isRecord(e) && e["event_type"] === "EXECUTION_BLOCKED");
  return isRecord(blocked) ? text(blocked["message"]) : "";
}

// A turn refused by its model's check, as the notice keeps it: the role
// whose check refused, its state and the check's reason code (the page
// acts on these, never on the sentence).
export interface CapabilityRefusal {
  role: "front" | "coding";
  state: string;
  reason_code: string;
}

export function capabilityRefusalOf(message: StoredMessage): CapabilityRefusal | null {
  const r = message["capability_refusal"];
  if (!isRecord(r) || (r["role"] !== "front" && r["role"] !== "coding")) return null;
  return { role: r["role"], state: text(r["state"]), reason_code: text(r["reason_code"]) };
}

// The role of a refused start as the check cards name it.
function startRole(message: StoredMessage): { role: "front" | "coding"; modelFile: string } | null {
  const r = message["start_refusal"];
  if (!isRecord(r) || typeof r["model_file"] !== "string") return null;
  if (r["role"] === "front") return { role: "front", modelFile: r["model_file"] };
  if (r["role"] === "agent" || r["role"] === "coding") return { role: "coding", modelFile: r["model_file"] };
  return null;
}

// The check of `role` when it does not let the model answer: its state
// and reason code; null while it does, or while no model is checked.
function checkRefusal(role: "front" | "coding", state: unknown): CapabilityRefusal | null {
  if (!isRecord(state) || state["state"] === "ready" || text(state["model_id"]).trim() === "") return null;
  return { role, state: text(state["state"]), reason_code: text(state["reason"]) };
}

// The role a notice's own prefix names (the page writes it for the mode
// that was refused), for a notice kept before the codes.
function prefixRole(content: string): "front" | "coding" | null {
  if (content.startsWith(AGENT_BLOCKED_PREFIX)) return "coding";
  if (content.startsWith(DISCUSSION_BLOCKED_PREFIX)) return "front";
  return null;
}

// The actions under a notice, by the codes it keeps, never by its
// sentence: the refused start's own actions for a code they act on, the
// check's test for a turn its check refused. A start refused without a code
// (a server that stopped, or a chat kept before the codes) gets the general
// pair, the test only while that model is still the role's, since the test
// runs the role's model. A notice that keeps neither gets the check's pair
// while the role's check, read now, still refuses its model (what a refused
// turn keeps today); otherwise it says only its sentence.
export function noticeOffer(message: StoredMessage, onReady: () => void): HTMLElement | null {
  const start = fns.startRefusalNode?.(message, onReady) ?? null;
  if (start !== null) return start;
  const check = capabilityRefusalOf(message);
  if (check !== null) return probeOffer(check.role, true);
  const refused = startRole(message);
  if (refused !== null) {
    const current = refused.role === "front" ? pageState.selectedModel : pageState.codingModel;
    return probeOffer(refused.role, current.trim() === refused.modelFile);
  }
  const role = prefixRole(message.content);
  if (role === null) return null;
  const now = checkRefusal(role, role === "front" ? pageState.frontCapability : pageState.codingCapability);
  return now === null ? null : probeOffer(role, true);
}

// After a refused turn: the check of the role that was to answer, when it
// does not let the model answer (read again: the turn may have tested it).
async function refusalOfCheck(role: "front" | "coding"): Promise<CapabilityRefusal | null> {
  try {
    const status = await invokeCommand<unknown>("model_capability_status");
    return checkRefusal(role, isRecord(status) ? status[role] : null);
  } catch {
    return null;
  }
}

// "Tester le modèle" in the notice itself, beside "Choisir un autre
// modèle"; once the model passes, the question that was refused waits in
// the composer again.
function probeOffer(role: "front" | "coding", withTest: boolean): HTMLElement {
  const box = make("div", "chat-probe-offer");
  const other = makeButton("chat-probe-other", translate("local.choose_other_model"));
  other.addEventListener("click", () => showView("library"));
  if (!withTest) {
    box.append(other);
    return box;
  }
  const button = makeButton("chat-probe-btn", translate("model.probe"));
  const result = make("span", "chat-probe-result");
  result.setAttribute("role", "status");
  button.addEventListener("click", () => {
    if (fns.probeRoleModel === undefined) return;
    button.disabled = true;
    button.textContent = translate("runtime.loading");
    result.textContent = "";
    fns.probeRoleModel(role).then(
      (answer) => {
        const line = isRecord(answer) && typeof answer["line"] === "string" ? answer["line"] : "";
        result.textContent = line;
        if (isRecord(answer) && answer["ready"] === true) offerQuestionAgain(box);
      },
      (error: unknown) => {
        showFailure(result, errorText(error));
      },
    ).finally(() => {
      button.disabled = false;
      button.textContent = translate("model.probe");
    });
  });
  box.append(button, other, result);
  return box;
}

// The user's question just before a notice, or null.
function questionBefore(noticeId: string): StoredMessage | null {
  const at = pageState.messages.findIndex((m) => m.id === noticeId);
  const question = at > 0 ? pageState.messages[at - 1] : undefined;
  return question !== undefined && question.role === "user" ? question : null;
}

// The question a notice answered, once more, as the user sends it.
function askQuestionAgain(noticeId: string): void {
  const question = questionBefore(noticeId);
  const prompt = promptField();
  if (question === null || prompt === null || pageState.sending) return;
  prompt.value = question.content;
  prompt.dispatchEvent(new Event("input", { bubbles: true }));
  void sendMessage();
}

// Puts the user's question before the notice back into an empty composer.
function offerQuestionAgain(box: HTMLElement): void {
  const question = questionBefore(box.closest<HTMLElement>("[data-message-id]")?.dataset["messageId"] ?? "");
  const prompt = promptField();
  if (question === null || prompt === null || prompt.value.trim() !== "") return;
  prompt.value = question.content;
  prompt.dispatchEvent(new Event("input", { bubbles: true }));
  prompt.focus();
}

function messageNode(message: StoredMessage): HTMLElement {
  const node = document.createElement("article");
  node.className = `chat-message ${message.role}`;
  node.dataset["messageId"] = message.id;
  const who = document.createElement("div");
  who.className = "chat-message-role";
  who.textContent = message.role === "user" ? translate("composer.you") : translate("composer.front");
  const body = document.createElement("div");
  body.className = "chat-message-body";
  if (message.role === "user") {
    body.classList.add("plain");
    body.textContent = message.content;
  } else if (isNotice(message)) {
    // A server's own words stay folded under the notice's sentence.
    body.classList.add("plain");
    showFailure(body, message.content);
    node.classList.add("notice");
  } else {
    body.classList.add("markdown");
    body.innerHTML = renderMarkdown(message.content);
  }
  node.append(who, body);
  if (isNotice(message)) {
    const overflow = fns.contextOverflowNode?.(message) ?? null;
    if (overflow !== null) node.append(overflow);
    // A conversation too long is mended by its own pair alone.
    const offer = overflow === null ? noticeOffer(message, () => offerQuestionAgain(node)) : null;
    if (offer !== null) node.append(offer);
  }
  if (typeof message["attachment_name"] === "string" && message["attachment_name"] !== "") {
    const attached = document.createElement("div");
    attached.className = "chat-message-attachment";
    attached.textContent = `Image : ${message["attachment_name"]}`;
    node.append(attached);
  }
  if (message["route"] === "TASK" && Array.isArray(message["contracts"])) {
    const blockers = blockedEventText(message["events"]);
    const note = typeof message["execution_note"] === "string" ? message["execution_note"] : null;
    for (const contract of message["contracts"]) if (isRecord(contract)) node.append(contractCard(contract, blockers, note));
  }
  if (Array.isArray(message["results"])) {
    for (const result of message["results"]) {
      if (!isRecord(result)) continue;
      let preview = message.role === "assistant" ? (fns.previewResultNode?.(result) ?? null) : null;
      // An apply in the review panel may make the page openable.
      const card = resultNode(result, () => {
        if (message.role !== "assistant") return;
        const next = fns.previewResultNode?.(result) ?? null;
        if (preview !== null) preview.remove();
        if (next !== null) card.append(next);
        preview = next;
      });
      // The dependency panel and review card of the result, in its card.
      const dependencies = message.role === "assistant" ? (fns.taskResultNode?.(message, result) ?? null) : null;
      if (dependencies !== null) card.append(dependencies);
      if (preview !== null) card.append(preview);
      node.append(card);
    }
  }
  const receipt = message.role === "assistant" ? (fns.memoryReceiptNode?.(message) ?? null) : null;
  if (receipt !== null) node.append(receipt);
  return node;
}

function messagesBox(): HTMLElement | null {
  return findElement("messages");
}

function welcomeNode(): HTMLElement {
  const welcome = document.createElement("div");
  welcome.className = "chat-welcome";
  const title = document.createElement("h2");
  title.textContent = WELCOME_TITLE;
  welcome.append(title);
  return welcome;
}

// Drops the kept node of a message so the next render builds it again.
export function refreshMessageNode(id: string): void {
  nodes.delete(id);
  renderChat();
}

function renderStarters(shown: boolean): void {
  const starters = findElement("chatStarters");
  if (starters === null) return;
  starters.hidden = !shown;
  if (!shown || starters.childElementCount > 0) return;
  starters.innerHTML = CHAT_STARTERS.map(
    (s) => `<button type="button" class="chat-starter" data-chat-starter="${escapeHtml(s)}">${escapeHtml(s)}</button>`,
  ).join("");
}

function nearBottom(box: HTMLElement): boolean {
  return box.scrollHeight - box.scrollTop - box.clientHeight < 48;
}

export function scrollMessagesToBottom(): void {
  const box = messagesBox();
  if (box === null) return;
  box.scrollTop = box.scrollHeight;
  const jump = findElement("scrollToBottom");
  if (jump !== null) jump.hidden = true;
}

export function renderChat(): void {
  fns.renderPreviewPane?.();
  const box = messagesBox();
  if (box === null) return;
  const stick = nearBottom(box);
  const chat = activeConversation();
  const messages = pageState.messages;
  const wanted: Node[] = [];
  const seen = new Set<string>();
  for (const message of messages) {
    seen.add(message.id);
    let kept = nodes.get(message.id);
    if (kept === undefined || kept.content !== message.content) {
      kept = { content: message.content, node: messageNode(message) };
      nodes.set(message.id, kept);
    }
    wanted.push(kept.node);
  }
  for (const id of [...nodes.keys()]) {
    if (!seen.has(id) && !chatState.conversationStore.conversations.some((c) => c.messages.some((m) => m.id === id))) nodes.delete(id);
  }
  const sendingHere = pageState.sending && chatState.liveChatId === chat.id;
  if (sendingHere && pendingNode !== null) wanted.push(pendingNode);
  // The running task's activity belongs to its own chat.
  findElement("liveActivity")?.toggleAttribute("data-elsewhere", pageState.sending && !sendingHere);
  if (messages.length === 0 && !sendingHere) wanted.push(welcomeNode());
  const jump = findElement("scrollToBottom");
  // Only nodes that are not already in place move.
  const current = [...box.childNodes].filter((n) => n !== jump);
  const same = current.length === wanted.length && current.every((n, i) => n === wanted[i]);
  if (!same) {
    for (const n of current) if (!wanted.includes(n)) n.remove();
    for (const n of wanted) box.insertBefore(n, jump);
  }
  renderStarters(messages.length === 0 && !sendingHere);
  if (stick) scrollMessagesToBottom();
  else if (jump !== null) jump.hidden = false;
  // The gauge follows the chat shown.
  renderContextUsage();
}

// --- sending ------------------------------------------------------------------

let sendIcon = "";

export function renderSendButton(): void {
  const button = findElement("sendBtn");
  if (!(button instanceof HTMLButtonElement)) return;
  if (pageState.sending) {
    button.textContent = translate("composer.stop");
    button.title = translate("composer.stop");
    button.classList.add("stopping");
  } else {
    if (sendIcon !== "") button.innerHTML = sendIcon;
    button.title = "Envoyer";
    button.classList.remove("stopping");
  }
}

function setFootnote(value: string): void {
  setElementText("routingFootnote", value);
}

function promptField(): HTMLTextAreaElement | null {
  const prompt = findElement("prompt");
  return prompt instanceof HTMLTextAreaElement ? prompt : null;
}

let messageCounter = 0;
export function newMessageId(now: number): string {
  messageCounter += 1;
  return `msg_${now}_${messageCounter}`;
}

function fileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? path;
}

// A chat as the task history reads it: the shown chat's messages are the
// page's.
function chatOfTasks(chatId: string): ChatOfTasks | null {
  const chat = findConversation(chatId);
  if (chat === undefined) return null;
  return { ...chat, messages: activeConversation().id === chatId ? pageState.messages : chat.messages };
}

export function rebuildTaskHistoryFromChats(): void {
  const chats = chatState.conversationStore.conversations.map((c) => chatOfTasks(c.id)).filter((c): c is ChatOfTasks => c !== null);
  rebuildTaskHistory(chats);
}

// --- a first conversation from the change history --------------------------------

function cyclesOf(history: Record<string, unknown>): Record<string, unknown>[] {
  return Array.isArray(history["cycles"]) ? history["cycles"].filter(isRecord) : [];
}

function filesOf(cycle: Record<string, unknown>): Record<string, unknown>[] {
  return Array.isArray(cycle["files"]) ? cycle["files"].filter(isRecord) : [];
}

const keptCycle = (cycle: Record<string, unknown>): boolean =>
  cycle["applied"] === true && filesOf(cycle).some((f) => f["disposition"] === "retained");
const holdsIndexPage = (cycle: Record<string, unknown>): boolean =>
  filesOf(cycle).some((f) => text(f["relative_path"]).toLowerCase() === "index.html");

// The message that gives a fresh chat the work kept on disk: the first
// protected history whose cycles hold index.html, else the last protected
// one; its result carries the applied cycles, so the chat shows their review
// panel and, for a page, "Ouvrir l'aperçu".
export function historyMessage(histories: readonly unknown[], id: string): StoredMessage | null {
  const guarded = histories.filter(isRecord).filter((h) => cyclesOf(h).some(keptCycle));
  const chosen = guarded.find((h) => cyclesOf(h).some(holdsIndexPage)) ?? guarded[guarded.length - 1];
  if (chosen === undefined) return null;
  const applied = cyclesOf(chosen).filter((c) => c["applied"] === true);
  const shown = applied.find(holdsIndexPage) ?? applied.filter(keptCycle).pop();
  const files = [
    ...new Set(applied.flatMap((c) => filesOf(c).filter((f) => f["disposition"] === "retained").map((f) => text(f["relative_path"])))),
  ];
  return {
    id,
    role: "assistant",
    content: translate("chat.rebuilt_from_history", { files: files.join(", ") }),
    results: [
      {
        request_id: text(chosen["request_id"]),
        task_id: text(chosen["task_id"]),
        state: "",
        stopped: "completed",
        native_answer: "",
        tool_activity: "NONE",
        change_set: shown,
        applied_change_sets: applied,
      },
    ],
    task_workspace: text(chosen["workspace"]),
  };
}

// Once the change history is loaded at start: result cards drawn before it
// came are drawn again (an applied page offers its preview), and, when no
// chat holds a message yet, a first chat shows the kept work.
export function rebuildFirstConversation(): void {
  for (const message of pageState.messages) if (Array.isArray(message["results"])) nodes.delete(message.id);
  const chats = chatState.conversationStore.conversations;
  if (pageState.messages.length > 0 || chats.some((c) => c.messages.length > 0)) return;
  const message = historyMessage(pageState.changeHistory, newMessageId(Date.now()));
  if (message === null) return;
  const chat = activeConversation();
  if (chat.workspace === "") chat.workspace = text(message["task_workspace"]);
  addToChat(chat.id, message);
}

function noteTaskResults(chatId: string): void {
  const chat = chatOfTasks(chatId);
  if (chat !== null) recordTaskResults(chat);
}

// Adds a message to the chat that sent the turn and saves; unread when that
// chat is not the one shown.
export function addToChat(chatId: string, message: StoredMessage): void {
  const chat = findConversation(chatId);
  if (chat === undefined) return;
  const shown = activeConversation().id === chatId;
  const target = shown ? pageState.messages : chat.messages;
  target.push(message);
  if (!shown) chat.messages = target;
  chat.updated_at_ms = Date.now();
  if (!shown) chat.unread = true;
  renderChat();
  renderChatTabs();
  saveConversationsSoon();
  if (Array.isArray(message["results"])) noteTaskResults(chatId);
}

function roleContexts(): unknown {
  return readJsonPref(browserStorage(), PREF.roleContext);
}

function keepContextUsage(usage: unknown, model: string, chat: string): void {
  if (!isRecord(usage) || typeof usage["used_tokens"] !== "number") return;
  const kept: ContextUsage = { ...usage, used_tokens: usage["used_tokens"], parts: Array.isArray(usage["parts"]) ? usage["parts"] : [], model, chat };
  pageState.contextUsage = kept;
  writePref(browserStorage(), PREF.contextUsage, JSON.stringify(kept));
  renderContextUsage();
}

// One line of the ask trace, after the one before so that the log keeps the
// steps' order; a failing log never holds up the question.
let askTraceQueue: Promise<unknown> = Promise.resolve();
export function askTrace(step: string, detail: string): void {
  askTraceQueue = askTraceQueue.then(() => invokeCommand("ask_trace_append", { step, detail })).catch(() => undefined);
}

// A stop pressed while the turn waits for its local model to start.
const startWait = { cancelled: false };

// The managed-runtime model the front turn goes to: the front role's, or
// the agent's when no front model is set.
// The front role answers only with a model whose proof says it can, or
// says only that it did not answer in time (the turn's check tries it
// again); the turn goes to the agent model otherwise, as the native side
// decides. An unread proof, or a role whose model is unavailable without a
// verdict (its file gone), keeps the front role: its start then says why.
function frontFallsBack(front: string): boolean {
  const proof = pageState.frontCapability;
  if (!isRecord(proof) || proof["model_id"] !== front) return false;
  if (proof["usable_as_front"] === true || proof["reason"] === PROBE_TIMEOUT) return false;
  return !(proof["state"] === "unavailable" && (proof["reason"] ?? "") === "");
}

// The role whose model answers a turn of the mode.
function answeringRole(mode: string): "front" | "agent" {
  const front = pageState.selectedModel.trim();
  const agent = pageState.codingModel.trim();
  return mode === "agent" || front === "" || (agent !== "" && frontFallsBack(front)) ? "agent" : "front";
}

function localTarget(mode = pageState.interactionMode): { modelFile: string; role: string; name: string } | null {
  // Until the runtime settings are read the roles' runtimes are defaults;
  // the native side still starts the model the turn goes to.
  if (document.documentElement.dataset["interactive"] !== "true" || !pageState.runtimeSelectionRead) return null;
  const front = pageState.selectedModel.trim();
  const agent = pageState.codingModel.trim();
  const toAgent = answeringRole(mode) === "agent";
  const [model, runtime, role] = toAgent
    ? [agent, pageState.agentRuntimeId, "agent"]
    : [front, pageState.frontRuntimeId, "front"];
  if (model === "" || runtime !== "mvd-local-gguf") return null;
  return { modelFile: model, role, name: modelDisplayName(model) };
}

// One turn of the chat; T-level checks go in front of it.
export async function sendMessage(): Promise<void> {
  if (pageState.sending || document.documentElement.dataset["conversationsReady"] !== "true") return;
  if (fns.voiceInputBusy?.() === true) {
    setFootnote("Terminez ou annulez la dictée avant d’envoyer.");
    return;
  }
  const prompt = promptField();
  const content = prompt?.value.trim() ?? "";
  // What the model gets in place of the typed text (a resumed task's prompt).
  let sent = "";
  if (content === "") return;
  const attachment = pageState.attachmentPath;
  if (attachment !== "" && pageState.visionModel.trim() === "") {
    // Text and image stay where they are.
    setFootnote(translate("vision.attachment_unavailable"));
    return;
  }
  setFootnote("");
  if (fns.claimChatMessage !== undefined) {
    let claimed: boolean | string = false;
    try {
      claimed = await fns.claimChatMessage(content, attachment !== "");
    } catch (error) {
      setFootnote(errorText(error));
      return;
    }
    if (typeof claimed === "string") sent = claimed;
    else if (claimed) {
      if (prompt !== null) {
        prompt.value = "";
        prompt.dispatchEvent(new Event("input", { bubbles: true }));
      }
      return;
    }
  }
  const chat = activeConversation();
  const chatId = chat.id;
  const now = Date.now();
  const user: StoredMessage = { id: newMessageId(now), role: "user", content };
  if (sent !== "") user["sent_content"] = sent;
  if (attachment !== "") user["attachment_name"] = fileName(attachment);
  pageState.messages.push(user);
  if (prompt !== null) {
    prompt.value = "";
    prompt.dispatchEvent(new Event("input", { bubbles: true }));
  }
  pageState.attachmentPath = "";
  renderAttachmentStrip();

  const ids = newTurnIds(now);
  const mode = pageState.interactionMode;
  askTrace("question-received", `chars=${[...content].length} mode=${mode} request=${ids.requestId}`);
  pageState.sending = true;
  pageState.activeRequestId = ids.requestId;
  fns.startTaskActivity?.(ids.requestId);
  pageState.liveStartedAt = now;
  pageState.liveFrozenAt = 0;
  chatState.liveChatId = chatId;
  pendingNode = document.createElement("div");
  pendingNode.className = "chat-message assistant pending";
  const label = document.createElement("span");
  label.textContent = "Réponse en cours · ";
  elapsedText = document.createTextNode(elapsed(0));
  pendingNode.append(label, elapsedText);
  renderSendButton();
  renderChat();
  renderChatTabs();
  saveConversationsSoon();
  syncElapsedTicker();

  const request = buildFrontTurnRequest({
    mode,
    frontModel: pageState.selectedModel,
    codingModel: pageState.codingModel,
    visionModel: pageState.visionModel,
    roleContexts: roleContexts(),
    context: pageState.context,
    messages: findConversation(chatId)?.messages ?? pageState.messages,
    workspace: chat.workspace || pageState.workspace,
    appContext: buildAppContext(),
    attachmentPath: attachment,
    resourcePolicy: pageState.resourcePolicy,
    frontEffort: pageState.frontEffort,
    workEffort: pageState.workEffort,
    nativeReasoning: pageState.nativeReasoning,
    compactedContext: "",
    pinnedContext: fns.pinnedContext?.(chat.workspace || pageState.workspace) ?? "",
    ids,
    rapide: pageState.rapide && pageState.fastModel.trim() !== "",
  });
  let completed = false;
  askTrace("model", `front=${String(request["front_model"])} agent=${String(request["coding_model"] ?? "")}`);
  startWait.cancelled = false;
  // The model whose start was refused, kept with the notice for its actions.
  let refusedStart: Record<string, string> | null = null;
  try {
    const local = localTarget();
    if (local !== null && fns.readyLocalModel !== undefined) {
      try {
        await fns.readyLocalModel({
          ...local,
          say: (line) => (label.textContent = line === "" ? "Réponse en cours · " : `${line} · `),
          cancelled: () => startWait.cancelled,
        });
      } catch (error) {
        if (errorText(error) !== "cancelled") refusedStart = fns.startRefusalOf?.(local.modelFile, local.role, error) ?? null;
        throw error;
      }
    }
    request["app_context"] = await withRunningModels(request["app_context"]);
    const prepared = await invokeCommand<unknown>("runtime_task_prepare", { requestId: ids.requestId, taskId: ids.taskId });
    if (!isRecord(prepared) || prepared["signaled"] !== true) throw "cancelled";
    const say = (line: string) => (label.textContent = line === "" ? "Réponse en cours · " : `${line} · `);
    const result = asFrontResult(await fittedFrontTurn(request, chatId, say));
    if (result === null) throw "Réponse invalide du tour Front.";
    askTrace("route", `route=${result.route}`);
    const answer: StoredMessage = { id: newMessageId(Date.now()), role: "assistant", content: result.reply, route: result.route };
    if (result.route === "TASK") {
      answer["contracts"] = result.contracts;
      answer["events"] = result.events;
      answer["execution_note"] = result.execution_note;
    }
    const contracts = result.route === "TASK" ? result.contracts.filter(isRecord) : [];
    if (contracts.length === 0) finishPending();
    addToChat(chatId, answer);
    askTrace("display", `chars=${[...result.reply].length}`);
    keepContextUsage(result.context_usage, String(request["front_model"]), chatId);
    if (contracts.length === 0) askTrace("agent-skipped", `route=${result.route}`);
    if (contracts.length > 0) {
      askTrace("agent-started", `contracts=${contracts.length}`);
      await runContracts(chatId, answer, contracts, {
        requestId: ids.requestId,
        mode,
        workspace: chat.workspace || pageState.workspace,
        appContext: request["app_context"],
        conversation: Array.isArray(request["messages"]) ? request["messages"] : [],
        pinnedContext: typeof request["pinned_context"] === "string" ? request["pinned_context"] : "",
        compactedContext: typeof request["compacted_context"] === "string" ? request["compacted_context"] : "",
      });
      finishPending();
    }
    completed = true;
  } catch (error) {
    finishPending();
    askTrace("agent-skipped", `error=${errorText(error)}`);
    const overflow = fns.contextOverflowText?.(error) ?? null;
    const notice: StoredMessage = { id: newMessageId(Date.now()), role: "assistant", content: turnFailureText(mode, overflow ?? error), notice: true };
    // What the notice's ways out decide on, and the role whose model it is.
    const code = overflow !== null ? REFUSAL.contextTooLarge : refusalCode(error);
    if (code !== "") notice["reason_code"] = code;
    notice["context_role"] = answeringRole(mode);
    if (refusedStart !== null) notice["start_refusal"] = refusedStart;
    else if (overflow === null && errorText(error) !== "cancelled") {
      const refusal = await refusalOfCheck(answeringRole(mode) === "agent" ? "coding" : "front");
      if (refusal !== null) notice["capability_refusal"] = refusal;
      void Promise.resolve(fns.loadCapabilities?.()).catch(() => undefined);
    }
    addToChat(chatId, notice);
  } finally {
    await Promise.resolve(fns.endTaskActivity?.()).catch(() => undefined);
    await invokeCommand("runtime_task_finish", { requestId: ids.requestId }).catch(() => undefined);
    pageState.sending = false;
    pageState.activeRequestId = "";
    chatState.liveChatId = "";
    pendingNode = null;
    elapsedText = null;
    renderSendButton();
    syncElapsedTicker();
    renderChat();
    renderChatTabs();
  }
  await Promise.resolve(fns.afterTurn?.(chatId, completed)).catch(() => undefined);
}

// One question to the chat's model by the chat's own road (the model
// readied as a send readies it, then front_turn in "Question" mode) outside
// any conversation; gives the model's answer. The wizard's last check.
async function askChatModel(question: string, say: (line: string) => void): Promise<string> {
  // No measure starts again before the answer (the chat's sends hold them
  // by pageState.sending).
  const release = fns.holdCalibrations?.() ?? (() => undefined);
  try {
    return await askChatModelNow(question, say);
  } finally {
    release();
  }
}

async function askChatModelNow(question: string, say: (line: string) => void): Promise<string> {
  const ids = newTurnIds(Date.now());
  const local = localTarget("ask");
  if (local !== null && fns.readyLocalModel !== undefined) await fns.readyLocalModel({ ...local, say, cancelled: () => false });
  const request = buildFrontTurnRequest({
    mode: "ask",
    frontModel: pageState.selectedModel,
    codingModel: pageState.codingModel,
    visionModel: "",
    roleContexts: roleContexts(),
    context: pageState.context,
    messages: [{ id: newMessageId(Date.now()), role: "user", content: question }],
    workspace: "",
    appContext: await withRunningModels(buildAppContext()),
    attachmentPath: "",
    resourcePolicy: pageState.resourcePolicy,
    frontEffort: pageState.frontEffort,
    workEffort: pageState.workEffort,
    nativeReasoning: pageState.nativeReasoning,
    compactedContext: "",
    pinnedContext: "",
    ids,
  });
  try {
    const prepared = await invokeCommand<unknown>("runtime_task_prepare", { requestId: ids.requestId, taskId: ids.taskId });
    if (!isRecord(prepared) || prepared["signaled"] !== true) throw "cancelled";
    const result = asFrontResult(await fittedFrontTurn(request, "", say));
    if (result === null || result.reply.trim() === "") throw "Réponse invalide du tour Front.";
    return result.reply;
  } finally {
    await invokeCommand("runtime_task_finish", { requestId: ids.requestId }).catch(() => undefined);
  }
}

interface RunContext {
  requestId: string;
  mode: string;
  workspace: string;
  appContext: unknown;
  conversation: unknown[];
  pinnedContext: string;
  compactedContext: string;
}

// front_turn with the request fitted to the served window and the chat's
// compacted memory; a refusal for size is compacted and sent once more.
async function fittedFrontTurn(request: Record<string, unknown>, chatId: string, say: (line: string) => void): Promise<unknown> {
  await fns.fitTurnContext?.(request, chatId, say);
  try {
    return await invokeCoded<unknown>("front_turn", { request });
  } catch (error) {
    if (fns.retryAfterOverflow === undefined || !(await fns.retryAfterOverflow(request, chatId, error, say))) throw error;
    return invokeCoded<unknown>("front_turn", { request });
  }
}

// The earlier results of the chat, for the reads they proved.
function earlierResults(chatId: string, answer: StoredMessage): unknown[] {
  const messages = findConversation(chatId)?.messages ?? pageState.messages;
  return messages.filter((m) => m !== answer).flatMap((m) => (Array.isArray(m["results"]) ? m["results"] : []));
}

// One runtime_task_evaluate per contract, in order, each result kept in the
// answer; a failed call leaves its error as a result of its own.
async function runContracts(chatId: string, answer: StoredMessage, contracts: Record<string, unknown>[], run: RunContext): Promise<void> {
  const results: unknown[] = [];
  const conversation = agentConversation(
    run.conversation.filter(isRecord).map((m) => ({ role: m["role"], content: m["content"] })),
  );
  // Approving a dependency later installs into the folder this run had.
  answer["task_workspace"] = run.workspace;
  for (const contract of contracts) {
    const request = buildEvaluationRequest({
      requestId: run.requestId,
      contract,
      mode: run.mode,
      workspace: run.workspace,
      webAccess: effectiveWebAccess(pageState.webAccess, fns.webAccessAvailability?.() ?? { available: false, reason: "" }),
      autonomy: pageState.autonomy,
      liveFacts: liveFactsLine(run.appContext),
      conversation,
      pinnedContext: run.pinnedContext,
      compactedContext: run.compactedContext,
      priorReads: priorReadsFrom(earlierResults(chatId, answer)),
      workEffort: pageState.workEffort,
      nativeReasoning: pageState.nativeReasoning,
    });
    askTrace("tool-call", `task=${text(contract["task_id"])} type=${text(contract["task_type"])}`);
    const taskId = text(contract["task_id"]) || `task-${run.requestId}`;
    recordTaskStarted({
      taskId,
      requestId: run.requestId,
      conversationId: chatId,
      workspace: run.workspace,
      objective: text(contract["objective"]),
      at: Date.now(),
    });
    try {
      const kept = keptResult(await invokeCommand<unknown>("runtime_task_evaluate", { request }));
      if (kept === null) throw "Réponse invalide de l’agent.";
      results.push(kept);
    } catch (error) {
      results.push({
        request_id: run.requestId,
        task_id: taskId,
        state: "FAILED",
        reason: errorText(error),
        native_answer: "",
        stopped: "",
        tool_activity: "NONE",
      });
    }
    answer["results"] = [...results];
    refreshMessageNode(answer.id);
    saveConversationsSoon();
    noteTaskResults(chatId);
    // A task that applied its own changes wrote them to the change history.
    const applied = results.at(-1);
    if (isRecord(applied) && Array.isArray(applied["applied_change_sets"]) && applied["applied_change_sets"].length > 0) {
      void fns.afterChangesWritten?.();
    }
    if (pageState.livePauseState === "cancelled") break;
  }
}

async function withRunningModels(appContext: unknown): Promise<unknown> {
  if (!isRecord(appContext)) return appContext;
  if (fns.liveHardwareState !== undefined) return { ...appContext, ...(await fns.liveHardwareState()) };
  const running = await invokeCommand<unknown>("resource_running_models").catch(() => null);
  return { ...appContext, running_models: isRecord(running) ? running : { models: [] } };
}

function finishPending(): void {
  pageState.liveFrozenAt = Date.now();
  pendingNode?.remove();
}

export function cancelTask(requestId: string): Promise<unknown> {
  return invokeCommand("runtime_task_cancel", { requestId });
}

// The send button while a request runs: cancels it; a failed cancel says
// why in the composer's status line.
export function stopRunningTask(): Promise<void> {
  const id = pageState.activeRequestId;
  fns.stopPreviewValidation?.();
  if (id === "") return Promise.resolve();
  startWait.cancelled = true;
  return (fns.cancelTask ?? cancelTask)(id).then(
    () => undefined,
    (error: unknown) => setFootnote(errorText(error)),
  );
}

// --- the elapsed ticker -------------------------------------------------------

let ticker: ReturnType<typeof setInterval> | null = null;

export function tickElapsed(): void {
  if (elapsedText === null || pageState.liveStartedAt === 0) return;
  const end = pageState.liveFrozenAt !== 0 ? pageState.liveFrozenAt : Date.now();
  const value = elapsed(end - pageState.liveStartedAt);
  if (elapsedText.data !== value) elapsedText.data = value;
}

export function syncElapsedTicker(): void {
  const wanted = pageState.sending && pageState.liveFrozenAt === 0 && pageState.activeView === "chat";
  if (wanted && ticker === null) {
    ticker = setInterval(tickElapsed, 1000);
  } else if (!wanted && ticker !== null) {
    clearInterval(ticker);
    ticker = null;
  }
}

// --- attachments --------------------------------------------------------------

export function renderAttachmentStrip(): void {
  const strip = findElement("attachmentStrip");
  if (strip === null) return;
  const path = pageState.attachmentPath;
  strip.hidden = path === "";
  if (path === "") {
    strip.replaceChildren();
    return;
  }
  const chip = document.createElement("span");
  chip.className = "attachment-chip";
  chip.title = path;
  chip.textContent = fileName(path);
  const remove = document.createElement("button");
  remove.type = "button";
  remove.className = "ghost-btn";
  remove.dataset["removeAttachment"] = "";
  remove.setAttribute("aria-label", "Retirer l’image");
  remove.textContent = "×";
  strip.replaceChildren(chip, remove);
}

async function chooseAttachment(): Promise<void> {
  const chosen = await openDialog({ multiple: false, filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg"] }] });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (typeof path !== "string" || path === "") return;
  pageState.attachmentPath = path;
  renderAttachmentStrip();
}

// --- context usage ------------------------------------------------------------

export interface UsageView {
  percent: number;
  label: string;
  estimated: boolean;
  parts: { label: string; tokens: number }[];
  used: number;
  limit: number;
}

// With the size the model's server serves (from 512 tokens), the use counts
// against it rather than against the window the turn asked for.
export function usageView(usage: ContextUsage | null, served = 0): UsageView | null {
  if (usage === null) return null;
  const reported = typeof usage["context_limit"] === "number" ? usage["context_limit"] : 0;
  const limit = served >= 512 ? served : reported;
  const given = typeof usage["percent"] === "number" && Number.isFinite(usage["percent"]) ? usage["percent"] : 0;
  const percent = limit !== reported ? (usage.used_tokens / limit) * 100 : given;
  const parts = usage.parts
    .filter(isRecord)
    .map((p) => ({ label: text(p["label"]), tokens: typeof p["tokens"] === "number" ? p["tokens"] : 0 }));
  return {
    percent,
    label: percentText(percent),
    estimated: usage["measured"] !== true,
    parts,
    used: usage.used_tokens,
    limit,
  };
}

export function renderContextUsage(): void {
  // The last measure belongs to its own chat: another one, a new one
  // included, starts empty.
  const kept = pageState.contextUsage;
  const usage = kept !== null && kept["chat"] === activeConversation().id ? kept : null;
  const model = typeof usage?.["model"] === "string" ? usage["model"] : "";
  const view = usageView(usage, model === "" ? 0 : (fns.servedContext?.(model) ?? 0));
  const choice = fns.contextChoiceNode?.() ?? null;
  const ring = findElement("contextRing");
  const percent = findElement("contextUsagePercent");
  if (ring !== null) ring.style.setProperty("--context-percent", String(Math.min(100, view?.percent ?? 0)));
  if (percent !== null) percent.textContent = view === null ? "—" : view.label;
  const popover = findElement("contextUsagePopover");
  if (popover === null) return;
  popover.hidden = !pageState.contextUsageOpen;
  if (view === null) {
    const none = document.createElement("p");
    none.className = "context-usage-head";
    none.textContent = "Aucune mesure pour l’instant.";
    popover.replaceChildren(none, ...(choice === null ? [] : [choice]));
    return;
  }
  const head = document.createElement("p");
  head.className = "context-usage-head";
  head.textContent = `${wholeNumber(view.used)} / ${wholeNumber(view.limit)} tokens · ${view.label}${view.estimated ? " · estimation" : ""}`;
  // Where the window's figure comes from.
  const source = fns.windowSourceText?.(text(usage?.["window_source"])) ?? "";
  const origin = source === "" ? [] : [make("p", "context-usage-source", source)];
  const rows = document.createElement("ul");
  for (const part of view.parts) {
    const li = document.createElement("li");
    li.textContent = `${part.label} : ${wholeNumber(part.tokens)}`;
    rows.append(li);
  }
  popover.replaceChildren(head, ...origin, rows, ...(choice === null ? [] : [choice]));
}

// --- wiring -------------------------------------------------------------------

function bindLinks(box: HTMLElement): void {
  const follow = (event: Event) => {
    const link = (event.target as Element | null)?.closest?.("a");
    if (link === null || link === undefined) return;
    event.preventDefault();
    const target = openableLink(link.getAttribute("data-href"));
    if (target === null) return;
    invokeCommand("open_http_link", { url: target }).catch((error: unknown) => setFootnote(errorText(error)));
  };
  box.addEventListener("click", follow);
  box.addEventListener("auxclick", follow);
  box.addEventListener("keydown", (event) => {
    if (event.key === "Enter") follow(event);
  });
}

export function bindChatView(): void {
  const send = findElement("sendBtn");
  if (send !== null) sendIcon = send.innerHTML;
  const prompt = promptField();
  prompt?.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    void sendMessage();
  });
  send?.addEventListener("click", () => {
    if (pageState.sending) {
      void stopRunningTask();
      return;
    }
    void sendMessage();
  });
  findElement("attachBtn")?.addEventListener("click", () => void chooseAttachment().catch(() => undefined));
  const box = messagesBox();
  if (box !== null) {
    bindLinks(box);
    box.addEventListener("scroll", () => {
      const jump = findElement("scrollToBottom");
      if (jump !== null) jump.hidden = nearBottom(box);
    });
  }
  findElement("scrollToBottom")?.addEventListener("click", scrollMessagesToBottom);
  const usageButton = findElement("contextUsageBtn");
  usageButton?.addEventListener("click", () => {
    pageState.contextUsageOpen = !pageState.contextUsageOpen;
    renderContextUsage();
    const popover = findElement("contextUsagePopover");
    if (!pageState.contextUsageOpen) floatingMenuClosed(popover);
    else if (popover !== null) {
      openFloatingMenu({
        element: popover,
        anchor: usageButton,
        close: () => {
          pageState.contextUsageOpen = false;
          renderContextUsage();
        },
      });
    }
  });
}

registerFeature("conversations", {
  renderChat,
  rebuildTaskHistoryFromChats,
  activeChatWorkspace: () => activeConversation().workspace,
  rebuildFirstConversation,
  renderAttachmentStrip,
  syncElapsedTicker,
  tickElapsed,
  cancelTask,
  askChatModel,
  askQuestionAgain,
});
registerFeature("context-usage", { renderContextUsage });
