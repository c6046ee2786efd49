// Saved-task requests in the chat: « retiens ce plan », « mets à jour la
// tâche mémorisée », « reprends la tâche ». Plans are found in the
// assistant's messages, what ran is read from the messages' runtime
// results (`runtime_results`), and the card is saved, updated or resumed
// without asking a model, except for the resumed run itself.
import { addToChat, newMessageId, refreshMessageNode } from "./chat-view";
import { activeConversation } from "./conversations";
import { invokeCommand } from "../shell/ipc";
import { pageFunctions as fns, provideFunctions } from "../shell/page-functions";
import { keepReceipt, memoryTrigger, receiptActions, saved, type SavedTask } from "./saved-memories";
import { asSavedTasks, editTask, taskTextForm } from "./saved-tasks";
import { memoryReceipts, pageState } from "../shell/state";
import { isRecord } from "../shell/storage";
import { cutChars, errorText, text as str } from "../shell/text";

export interface ChatMessage {
  id?: string;
  role: string;
  content: string;
  [key: string]: unknown;
}

export interface PlanCandidate {
  id: string;
  index: number;
  title: string;
  objective: string;
  steps: string[];
  constraints: string[];
  decisions: string[];
  completed: string[];
  blockers: string[];
}

export interface ExecutionProof {
  conversationId: string;
  messageId: string;
  index: number;
  appliedFiles: string[];
  proposedFiles: string[];
  cancelled: boolean;
  failed: boolean;
  validation: "passed" | "failed" | "not_run";
  blockers: string[];
}

// A card as the chat builds it before it is saved: the saved task's fields
// without its identity, and the message it came from.
export type CardDraft = Omit<SavedTask, "id" | "scope" | "workspace"> & { sourceId: string };

export interface ChoiceOption {
  id: string;
  title: string;
}

export type RequestResult =
  | { kind: "save"; draft: CardDraft; updateId: string }
  | { kind: "ask"; message: string }
  | { kind: "choose"; options: ChoiceOption[]; message: string }
  | { kind: "run"; cardId: string; draft: CardDraft; prompt: string };

const NOT_HANDLED: RequestResult = { kind: "ask", message: "" };

export const TEXT = {
  precise: "Précisez le numéro ou le titre de la tâche à mémoriser. Rien n’a été enregistré.",
  planGoneSave: "Cette tâche n’est plus dans la conversation. Rien n’a été enregistré.",
  planGoneUpdate: "Cette tâche n’est plus dans la conversation. Rien n’a été modifié.",
  noFolderChoice: "Aucun projet n’est ouvert. Ouvrez un projet, ou dites « en mémoire personnelle ». Rien n’a été enregistré.",
  noFolder:
    "Aucun projet n’est ouvert. Où conserver cette tâche ? Ouvrez un projet, ou dites « en mémoire personnelle ». Rien n’a été enregistré.",
  noCardUpdate: "Aucune tâche mémorisée dans cette conversation. Rien n’a été modifié.",
  noCardResume: "Aucune tâche mémorisée dans cette conversation. Rien n’a été repris.",
  noPlan: "Je ne vois pas de tâche à mémoriser dans cette conversation. Précisez le plan ou la tâche. Rien n’a été enregistré.",
  chooseUpdate: "Plusieurs tâches correspondent. Laquelle dois-je actualiser ?",
  chooseSave: "Plusieurs tâches correspondent. Laquelle dois-je mémoriser ?",
  chooseResume: "Plusieurs tâches correspondent. Laquelle dois-je reprendre ?",
  nothingLeft: "Il ne reste aucune étape autorisée. Le travail confirmé est conservé et rien n’a été réécrit.",
  saved: "Tâche mémorisée.",
  notSaved: "Tâche non mémorisée : ",
  partial: "La demande reste incomplète : une lecture confirmée n’est pas l’analyse.",
} as const;

// --- text helpers -------------------------------------------------------------

export function normalise(text: string, limit = 240): string {
  return cutChars(text.replace(/\s+/g, " ").trim(), limit);
}

const NOT_LETTER = "(?![\\p{L}\\p{N}_])";

function startsWithWord(words: readonly string[]): RegExp {
  return new RegExp(`^(?:${words.join("|")})${NOT_LETTER}`, "iu");
}

function containsWordEnd(words: readonly string[]): RegExp {
  return new RegExp(`(?:${words.join("|")})${NOT_LETTER}`, "iu");
}

function unique(items: readonly string[]): string[] {
  return [...new Set(items)];
}

// --- request kinds ----------------------------------------------------------------

export function isMemoryRequest(message: string): boolean {
  return memoryTrigger(message) !== null;
}

export function isUpdateRequest(message: string): boolean {
  const text = message.trim().toLowerCase();
  return text.includes("mets à jour la tâche mémorisée") || text.includes("actualise la tâche mémorisée");
}

const SAVE_VERBS = startsWithWord(["souviens-toi", "garde", "mémorise", "memorise", "retiens", "enregistre"]);
const RESUME_VERBS = startsWithWord(["reprends", "continue", "poursuis"]);
const RESUME_WORDS = containsWordEnd(["tâche", "tache", "plan"]);
const PERSONAL = containsWordEnd(["mémoire personnelle", "memoire personnelle", "en personnel"]);
const SAVE_WORDS = /tâche|tache|plan|étapes restantes|etapes restantes|ce qu['’]il reste/iu;

export function isSaveRequest(message: string): boolean {
  const text = message.trim();
  if (text === "" || isMemoryRequest(text)) return false;
  return isUpdateRequest(text) || (SAVE_VERBS.test(text) && SAVE_WORDS.test(text));
}

export function isResumeRequest(message: string): boolean {
  const text = message.trim();
  if (text === "" || isSaveRequest(text) || isUpdateRequest(text)) return false;
  return RESUME_VERBS.test(text) && RESUME_WORDS.test(text);
}

export function hasPersonalMarker(message: string): boolean {
  return PERSONAL.test(message);
}

// --- execution proofs ------------------------------------------------------------------

function records(value: unknown): Record<string, unknown>[] {
  return Array.isArray(value) ? value.filter(isRecord) : [];
}

// "Agent bloqué" or "Discussion bloqué", then the end or a non-letter.
function blockedNotice(text: string): boolean {
  const head = text.startsWith("Agent bloqué") ? 12 : text.startsWith("Discussion bloqué") ? 17 : -1;
  if (head < 0) return false;
  const next = text.codePointAt(head);
  return next === undefined || !/\p{L}/u.test(String.fromCodePoint(next));
}

export function executionProofs(messages: readonly ChatMessage[], conversationId: string): ExecutionProof[] {
  const proofs: ExecutionProof[] = [];
  messages.forEach((message, index) => {
    const results = records(message["runtime_results"]);
    const base = { conversationId, messageId: message.id ?? "", index };
    if (results.length === 0) {
      const text = message.content.trim();
      const cancelled = text === "Annulé";
      const failed = blockedNotice(text);
      if (cancelled || failed) {
        proofs.push({ ...base, appliedFiles: [], proposedFiles: [], cancelled, failed, validation: "not_run", blockers: [] });
      }
      return;
    }
    const applied: string[] = [];
    const proposed: string[] = [];
    const blockers: string[] = [];
    let cancelled = false;
    let failure = false;
    const runs: Record<string, unknown>[] = [];
    for (const result of results) {
      const sets = [...records(result["applied_change_sets"]), ...(isRecord(result["change_set"]) ? [result["change_set"]] : [])];
      for (const set of sets) {
        const files = records(set["files"]);
        if (set["applied"] === true) {
          for (const f of files) if (f["disposition"] === "retained") applied.push(str(f["relative_path"]));
        } else {
          for (const f of files) proposed.push(str(f["relative_path"]));
        }
      }
      const cancellation = str(result["cancellation"]).toLowerCase();
      if (cancellation === "cancelled" || cancellation === "canceled" || result["stopped"] === "cancelled") cancelled = true;
      if (result["stopped"] === "error" || result["stopped"] === "generation_limit") failure = true;
      const badTraces = records(result["tool_traces"]).filter((t) => t["status"] !== "ok" && t["status"] !== "repeated");
      if (badTraces.length > 0 && !badTraces.every((t) => str(t["note"]).includes("FILE_ALREADY_EXISTS"))) failure = true;
      if (result["stopped"] === "partial") blockers.push(TEXT.partial);
      runs.push(...records(result["validation_history"]));
      if (isRecord(result["validation"])) runs.push(result["validation"]);
    }
    const started = runs.filter((r) => r["process_started"] === true);
    const last = started[started.length - 1];
    const validation =
      last === undefined ? "not_run" : str(last["status"]).toUpperCase() === "PASSED" && last["exit_code"] === 0 ? "passed" : "failed";
    const appliedFiles = unique(applied.filter((p) => p !== ""));
    proofs.push({
      ...base,
      appliedFiles,
      proposedFiles: unique(proposed.filter((p) => p !== "" && !appliedFiles.includes(p))),
      cancelled,
      failed: failure && appliedFiles.length === 0,
      validation,
      blockers,
    });
  });
  return proofs;
}

// --- plan candidates --------------------------------------------------------------------

const OWN_ANSWERS = [
  "Tâche mémorisée.",
  "Plusieurs tâches correspondent",
  "Précisez le numéro",
  "Je ne vois pas de tâche",
  "Aucun projet",
  "Cette tâche n’est plus",
  "Information mémorisée",
  "Aucune tâche mémorisée",
];
const ASKS_TO_KEEP = /souviens-toi|garde ce plan|mémorisez? (?:la tâche|ce qu)|retiens (?:la tâche|ce plan)/iu;
const LIST_ITEM = /^\s*(?:\d+[.)]|[-*])\s+(\S.*)$/;

export function removeFencedCode(text: string): string {
  return text.replace(/```[\s\S]*?(?:```|$)/g, "\n");
}

function listItems(text: string): string[] {
  const steps: string[] = [];
  for (const line of text.split("\n")) {
    const m = LIST_ITEM.exec(line);
    if (m !== null) steps.push(normalise(m[1] ?? ""));
  }
  return steps;
}

function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? path;
}

// A file's last segment in lower case, or "" when it is too short to match.
function matchKey(file: string): string {
  const seg = lastSegment(file).toLowerCase();
  return [...seg].length >= 3 ? seg : "";
}

export function stepCovered(step: string, completed: readonly string[]): boolean {
  const s = step.toLowerCase();
  return completed.some((item) => {
    const c = item.toLowerCase();
    if (c.includes(s) || s.includes(c)) return true;
    const at = c.indexOf("fichier écrit : ");
    if (at < 0) return false;
    const written = c.slice(at + "fichier écrit : ".length).trim();
    return written !== "" && s.includes(written);
  });
}

function isOwnAnswer(text: string): boolean {
  return OWN_ANSWERS.some((a) => text.startsWith(a)) || ASKS_TO_KEEP.test(text);
}

export function planCandidates(messages: readonly ChatMessage[], proofs: readonly ExecutionProof[], conversationId: string): PlanCandidate[] {
  const plans: PlanCandidate[] = [];
  const lowered: string[][] = [];
  const later: Array<() => void> = [];
  const keys = new Map<string, string>();
  for (const proof of proofs) for (const f of [...proof.appliedFiles, ...proof.proposedFiles]) if (!keys.has(f)) keys.set(f, matchKey(f));
  // For each message, the nearest earlier assistant message holding list items.
  const nearestBefore: number[] = [];
  let lastWithItems = -1;
  messages.forEach((m, i) => {
    nearestBefore.push(lastWithItems);
    if (m.role === "assistant" && listItems(removeFencedCode(m.content)).length > 0) lastWithItems = i;
  });
  messages.forEach((message, index) => {
    if (message.role !== "assistant") return;
    const text = message.content;
    const trimmed = text.trim();
    if (isSaveRequest(trimmed) || isUpdateRequest(trimmed) || isOwnAnswer(trimmed)) return;
    const cleaned = removeFencedCode(text);
    const steps = unique(listItems(cleaned)).slice(0, 16);
    if (steps.length === 0 || (steps.length < 2 && !/plan|propos/i.test(text))) return;
    let request = "";
    for (let i = index - 1; i >= 0; i -= 1) {
      const m = messages[i]!;
      if (m.role === "user" && !isSaveRequest(m.content) && !isUpdateRequest(m.content)) {
        request = m.content;
        break;
      }
    }
    const titleLine = text
      .split("\n")
      .map((l) => l.trim())
      .find((l) => l !== "" && !LIST_ITEM.test(l));
    const title = titleLine !== undefined ? normalise(titleLine, 80) : "Tâche proposée";
    const objective = normalise(request.trim() !== "" ? request : title, 400);
    const lines = (t: string) => t.split("\n").map((l) => l.trim());
    const constraints = unique(
      [...lines(request), ...lines(cleaned)].filter((l) => /contrainte|ne pas|sans modifier|interdit/i.test(l)).map((l) => normalise(l)),
    ).slice(0, 8);
    const decisions = unique(lines(cleaned).filter((l) => /décision|decision|choix\s*:/i.test(l)).map((l) => normalise(l))).slice(0, 8);

    const lowerSteps = steps.map((s) => s.toLowerCase());
    const plan = plans.length;
    lowered.push(lowerSteps);
    later.push(() => {
    const completed: string[] = [];
    const blockers: string[] = [];
    const matches = (file: string) => matchingPlans(keys.get(file) ?? matchKey(file)).has(plan);
    const stepsOf = (file: string) => {
      const key = keys.get(file) ?? matchKey(file);
      return key === "" ? [] : steps.filter((_, i) => lowerSteps[i]!.includes(key));
    };
    for (const proof of proofs) {
      if (proof.index <= index) continue;
      if (proof.conversationId !== "" && conversationId !== "" && proof.conversationId !== conversationId) continue;
      const applied = proof.appliedFiles.filter(matches);
      const proposed = proof.proposedFiles.filter(matches);
      const nearest = nearestBefore[proof.index] ?? -1;
      const use = applied.length + proposed.length > 0 || ((proof.cancelled || proof.failed) && nearest === index);
      if (!use) continue;
      for (const file of applied) {
        const matching = stepsOf(file);
        const open = matching.find((s) => !stepCovered(s, completed));
        const seg = lastSegment(file);
        completed.push(matching.length > 1 && open !== undefined ? `Fichier écrit : ${seg} — ${open}` : `Fichier écrit : ${seg}`);
      }
      for (const file of proposed) blockers.push(`Modification proposée, non appliquée : ${lastSegment(file)}`);
      if (proof.cancelled) blockers.push("Exécution annulée");
      if (proof.failed && applied.length === 0 && !proof.cancelled) blockers.push("Exécution en échec");
      if (applied.length > 0 && !proof.cancelled) {
        if (proof.validation === "not_run") blockers.push("Vérification non effectuée");
        if (proof.validation === "failed") blockers.push("Vérification échouée");
      }
      blockers.push(...proof.blockers);
    }
    const clean = (items: string[]) => unique(items.map((i) => normalise(i)).filter((i) => i !== ""));
    plans[plan]!.completed = clean(completed);
    plans[plan]!.blockers = clean(blockers);
    });
    plans.push({
      id: message.id !== undefined && message.id !== "" ? message.id : `plan-${index}`,
      index,
      title,
      objective,
      steps,
      constraints,
      decisions,
      completed: [],
      blockers: [],
    });
  });
  // Which plans have a step holding a file's key: a trigram index over the
  // steps narrows each key to the few plans worth a substring search.
  const trigrams = new Map<string, Set<number>>();
  lowered.forEach((steps, plan) => {
    for (const step of steps) {
      const chars = [...step];
      for (let i = 0; i + 3 <= chars.length; i += 1) {
        const t = chars.slice(i, i + 3).join("");
        let set = trigrams.get(t);
        if (set === undefined) trigrams.set(t, (set = new Set()));
        set.add(plan);
      }
    }
  });
  const byKey = new Map<string, Set<number>>();
  const matchingPlans = (key: string): Set<number> => {
    const known = byKey.get(key);
    if (known !== undefined) return known;
    const found = new Set<number>();
    const chars = [...key];
    if (chars.length >= 3) {
      let narrowest: Set<number> | undefined;
      for (let i = 0; i + 3 <= chars.length; i += 1) {
        const set = trigrams.get(chars.slice(i, i + 3).join("")) ?? new Set<number>();
        if (narrowest === undefined || set.size < narrowest.size) narrowest = set;
      }
      for (const plan of narrowest ?? []) if (lowered[plan]!.some((s) => s.includes(key))) found.add(plan);
    }
    byKey.set(key, found);
    return found;
  };
  for (const fill of later) fill();
  return plans;
}

export function draftFromPlan(plan: PlanCandidate, conversationId: string, allRemaining = false): CardDraft {
  const remaining = allRemaining && plan.completed.length === 0 ? [...plan.steps] : plan.steps.filter((s) => !stepCovered(s, plan.completed));
  return {
    title: plan.title,
    objective: plan.objective,
    constraints: plan.constraints,
    decisions: plan.decisions,
    completed: plan.completed,
    remaining,
    blockers: plan.blockers,
    conversationId,
    sourceId: plan.id,
  };
}

export function planOfCard(card: SavedTask, plans: readonly PlanCandidate[]): PlanCandidate | undefined {
  return plans.find((p) => p.title === card.title) ?? plans[plans.length - 1];
}

export function updateFromPlan(card: SavedTask, plan: PlanCandidate, conversationId: string): CardDraft {
  const draft = draftFromPlan(plan, conversationId);
  return {
    ...draft,
    title: card.title !== "" ? card.title : draft.title,
    objective: card.objective !== "" ? card.objective : draft.objective,
    constraints: card.constraints.length > 0 ? card.constraints : draft.constraints,
    decisions: card.decisions.length > 0 ? card.decisions : draft.decisions,
  };
}

// --- choices ---------------------------------------------------------------------------------

export function matchChoice<T extends ChoiceOption>(answer: string, options: readonly T[]): T | undefined {
  const text = answer.trim().toLowerCase();
  const numbered = /^(?:la\s+)?(\d+)/.exec(text);
  if (numbered !== null) return options[Number(numbered[1]) - 1];
  if (/premi[eè]re/.test(text)) return options[0];
  if (/deuxi[eè]me|seconde/.test(text)) return options[1];
  const named = options.filter((o) => o.title !== "" && text.includes(o.title.toLowerCase()));
  return named.length === 1 ? named[0] : undefined;
}

function numbered(message: string, options: readonly ChoiceOption[]): string {
  return [message, ...options.map((o, i) => `${i + 1}. ${o.title}`)].join("\n");
}

// --- the save procedure ----------------------------------------------------------------------

export interface RequestContext {
  request: string;
  messages: readonly ChatMessage[];
  conversationId: string;
  cards: readonly SavedTask[]; // the cards of this conversation
  workspace: string;
  pending: readonly ChoiceOption[];
}

function plansOf(ctx: RequestContext): PlanCandidate[] {
  return planCandidates(ctx.messages, executionProofs(ctx.messages, ctx.conversationId), ctx.conversationId);
}

export function saveProcedure(ctx: RequestContext): RequestResult {
  const request = ctx.request;
  const personal = hasPersonalMarker(request);
  const noFolder = ctx.workspace.trim() === "";
  let plans: PlanCandidate[] | null = null;
  const candidates = () => (plans ??= plansOf(ctx));

  if (ctx.pending.length > 0) {
    const match = matchChoice(request, ctx.pending);
    if (match === undefined && /^(?:\d|la\s*\d|premi[eè]re|deuxi[eè]me|seconde)/i.test(request.trim())) {
      return { kind: "ask", message: TEXT.precise };
    }
    if (match !== undefined) {
      const card = ctx.cards.find((c) => c.id === match.id);
      if (card !== undefined) {
        const plan = planOfCard(card, candidates());
        if (plan === undefined) return { kind: "ask", message: TEXT.planGoneSave };
        return { kind: "save", draft: updateFromPlan(card, plan, ctx.conversationId), updateId: card.id };
      }
      if (noFolder && !personal) return { kind: "ask", message: TEXT.noFolderChoice };
      const plan = candidates().find((p) => p.id === match.id);
      if (plan === undefined) return { kind: "ask", message: TEXT.planGoneSave };
      return { kind: "save", draft: draftFromPlan(plan, ctx.conversationId, /reste/i.test(request)), updateId: "" };
    }
  }
  if (!isSaveRequest(request) && !isUpdateRequest(request)) return NOT_HANDLED;
  if (isUpdateRequest(request)) {
    if (ctx.cards.length === 0) return { kind: "ask", message: TEXT.noCardUpdate };
    if (ctx.cards.length > 1) {
      const options = ctx.cards.map((c) => ({ id: c.id, title: c.title }));
      return { kind: "choose", options, message: numbered(TEXT.chooseUpdate, options) };
    }
    const card = ctx.cards[0]!;
    const plan = planOfCard(card, candidates());
    if (plan === undefined) return { kind: "ask", message: TEXT.planGoneUpdate };
    return { kind: "save", draft: updateFromPlan(card, plan, ctx.conversationId), updateId: card.id };
  }
  if (noFolder && !personal) return { kind: "ask", message: TEXT.noFolder };
  const all = candidates();
  if (all.length === 0) return { kind: "ask", message: TEXT.noPlan };
  const lower = request.toLowerCase();
  if (/viens de|ce plan|cette tâche|cette tache|le plan/.test(lower)) {
    const withWork = all.filter((p) => p.steps.length > 0 || p.completed.length > 0);
    const last = withWork[withWork.length - 1];
    return last === undefined ? { kind: "ask", message: TEXT.noPlan } : { kind: "save", draft: draftFromPlan(last, ctx.conversationId), updateId: "" };
  }
  if (/reste à faire|étapes restantes|etapes restantes/.test(lower)) {
    let open = all.filter((p) => draftFromPlan(p, ctx.conversationId, true).remaining.length > 0);
    if (open.length === 0) open = [all[all.length - 1]!];
    if (open.length > 1) {
      const options = open.map((p) => ({ id: p.id, title: p.title }));
      return { kind: "choose", options, message: numbered(TEXT.chooseSave, options) };
    }
    return { kind: "save", draft: draftFromPlan(open[0]!, ctx.conversationId, true), updateId: "" };
  }
  if (all.length > 1) {
    const options = all.map((p) => ({ id: p.id, title: p.title }));
    return { kind: "choose", options, message: numbered(TEXT.chooseSave, options) };
  }
  return { kind: "save", draft: draftFromPlan(all[0]!, ctx.conversationId), updateId: "" };
}

// --- the resume procedure ------------------------------------------------------------------------

export function resumePrompt(draft: Pick<CardDraft, "title" | "completed" | "remaining">): string {
  return [
    `Reprends uniquement les étapes restantes de « ${draft.title} ».`,
    `Déjà confirmé, à conserver sans modifier : ${draft.completed.length > 0 ? draft.completed.join(" ; ") : "aucun résultat confirmé"}.`,
    `Étape restante autorisée : ${draft.remaining.length > 0 ? draft.remaining.join(" ; ") : "aucune"}.`,
    "Une lecture déjà confirmée n’est pas une analyse. N’invente pas de comparaison, d’explication ou de résumé antérieur.",
    "N’exécute pas une écriture déjà appliquée. N’ajoute pas d’étape. Ne déclare pas la tâche terminée : une vérification distincte reste nécessaire.",
  ].join("\n");
}

function cardDraft(card: SavedTask): CardDraft {
  return { ...card, sourceId: card.id };
}

export function resumeProcedure(ctx: RequestContext): RequestResult {
  if (ctx.cards.length === 0) return { kind: "ask", message: TEXT.noCardResume };
  if (ctx.cards.length > 1) {
    return { kind: "ask", message: numbered(TEXT.chooseResume, ctx.cards.map((c) => ({ id: c.id, title: c.title }))) };
  }
  const card = ctx.cards[0]!;
  const plan = planOfCard(card, plansOf(ctx));
  const draft = plan !== undefined ? updateFromPlan(card, plan, ctx.conversationId) : cardDraft(card);
  if (draft.remaining.length === 0) return { kind: "ask", message: TEXT.nothingLeft };
  return { kind: "run", cardId: card.id, draft, prompt: resumePrompt(draft) };
}

// The card sent to saved_task_save. An update keeps the stored card's scope
// and folder; only a new card takes them from the request and the open
// folder.
export function cardToSave(draft: CardDraft, updateId: string, stored: SavedTask | undefined, request: string, workspace: string) {
  const kept = updateId !== "" && stored !== undefined;
  return {
    id: updateId,
    scope: kept ? stored.scope : hasPersonalMarker(request) ? "personal" : "project",
    workspace: kept ? stored.workspace : workspace,
    conversationId: draft.conversationId,
    title: draft.title,
    objective: draft.objective,
    constraints: draft.constraints,
    decisions: draft.decisions,
    completed: draft.completed,
    remaining: draft.remaining,
    blockers: draft.blockers,
    sourceId: draft.sourceId,
  };
}

// --- in the page -------------------------------------------------------------------------------

let pending: ChoiceOption[] = [];
let resumedCardId = "";

function context(request: string): RequestContext {
  const chat = activeConversation();
  return {
    request,
    messages: pageState.messages as ChatMessage[],
    conversationId: chat.id,
    cards: saved.tasks.filter((t) => t.conversationId === chat.id),
    workspace: chat.workspace || pageState.workspace,
    pending,
  };
}

function say(chatId: string, content: string, extra: Record<string, unknown> = {}): string {
  const id = newMessageId(Date.now());
  addToChat(chatId, { id, role: "assistant", content, ...extra });
  return id;
}

async function storeDraft(chatId: string, draft: CardDraft, updateId: string, request: string, workspace: string): Promise<void> {
  const stored = saved.tasks.find((t) => t.id === updateId);
  try {
    const tasks = asSavedTasks(await invokeCommand("saved_task_save", { task: cardToSave(draft, updateId, stored, request, workspace) }));
    saved.tasks = tasks;
    const card = (updateId !== "" ? tasks.find((t) => t.id === updateId) : undefined) ?? tasks[tasks.length - 1];
    // The receipt is kept first, so the message is drawn with its box.
    const id = newMessageId(Date.now());
    if (card !== undefined) keepReceipt(id, card.id);
    addToChat(chatId, { id, role: "assistant", content: `${TEXT.saved}\n${taskTextForm(card ?? { ...draft, id: updateId, scope: "", workspace: "" })}` });
    fns.renderSavedTasks?.();
  } catch (error) {
    say(chatId, TEXT.notSaved + errorText(error), { notice: true });
  }
}

// Returns true when the message was answered here, a text when the send
// goes on with that text in its place, false to let it go on unchanged.
export async function claimTaskRequest(content: string, hasAttachment: boolean): Promise<boolean | string> {
  if (hasAttachment) return false;
  const chat = activeConversation();
  if (isResumeRequest(content)) {
    const result = resumeProcedure(context(content));
    if (result.kind === "run") {
      resumedCardId = result.cardId;
      return result.prompt;
    }
    addToChat(chat.id, { id: newMessageId(Date.now()), role: "user", content });
    if (result.kind === "ask" || result.kind === "choose") say(chat.id, result.message);
    return true;
  }
  const ctx = context(content);
  const result = saveProcedure(ctx);
  if (result.kind === "ask" && result.message === "") return false;
  pending = result.kind === "choose" ? result.options : [];
  addToChat(chat.id, { id: newMessageId(Date.now()), role: "user", content });
  if (result.kind === "save") await storeDraft(chat.id, result.draft, result.updateId, content, ctx.workspace);
  else if (result.kind === "ask" || result.kind === "choose") say(chat.id, result.message);
  return true;
}

// After a resumed run completed: the card brought up to date.
export async function afterTurn(chatId: string, completed: boolean): Promise<void> {
  const cardId = resumedCardId;
  resumedCardId = "";
  if (cardId === "" || !completed || activeConversation().id !== chatId) return;
  const ctx = { ...context("Actualise la tâche mémorisée"), pending: [] };
  ctx.cards = ctx.cards.filter((c) => c.id === cardId);
  const result = saveProcedure(ctx);
  if (result.kind === "save") await storeDraft(chatId, result.draft, cardId, ctx.request, ctx.workspace);
}

const undone = new Set<string>();

// The receipt under "Tâche mémorisée.": the card's scope, edit and undo.
export function taskReceiptNode(message: { id: string; role: string; content: string }): HTMLElement | null {
  if (message.role !== "assistant" || !message.content.startsWith(`${TEXT.saved}\n`)) return null;
  const card = saved.tasks.find((t) => t.id === memoryReceipts[message.id]);
  if (card === undefined && !undone.has(message.id)) return null;
  const box = document.createElement("div");
  box.className = "memory-receipt task-receipt";
  const status = document.createElement("p");
  status.className = "status-text";
  if (card === undefined) {
    status.textContent = "Enregistrement annulé.";
    box.append(status);
    return box;
  }
  const badge = document.createElement("span");
  badge.className = "badge";
  badge.textContent = card.scope === "project" ? "Ce projet" : "Personnel";
  const actions = receiptActions(
    () => editTask(card.id),
    async () => {
      saved.tasks = asSavedTasks(await invokeCommand("saved_task_delete", { id: card.id }));
      undone.add(message.id);
      fns.renderSavedTasks?.();
      refreshMessageNode(message.id);
    },
    status,
  );
  box.append(badge, ...actions, status);
  return box;
}

provideFunctions({ claimTaskRequest, afterTurn, taskReceiptNode });
