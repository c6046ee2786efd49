// The change review panel: one panel per change set, with each file's
// operation, its +/− counts and review lines, the keep and undo buttons for
// one file and for all, and "Appliquer" for a set not yet applied. The page
// never edits a set itself: it sends the set as it holds it and keeps the
// reply in `reviews` (keyed by request id, or request id "#" cycle).
//
// Once a set is applied, the change history (task_history_list) is its one
// truth: every panel, in a chat or in Tâches, shows the history's copy, and
// after each apply or undo the history is read again and every panel drawn
// from it, so that each place says the same at once and after a restart.
//
// Applying authorizes the task for the open workspace first (when the set
// is for that workspace), then asks with `confirm` false. A "BASIC_CONFIRM"
// answer offers "Confirmer" (the same call with `confirm` true) and
// "Annuler"; "BASIC_BLOCKED" marks the verdict BLOCKED with the refusal its
// words call for; any other failure goes to `applyFailures` and
// `reviewNotice`.
import { shellState } from "../shell/app-shell";
import { translate } from "../shell/dictionary";
import { invokeCoded, invokeCommand } from "../shell/ipc";
import { escapeHtml } from "../shell/markup";
import { pageFunctions as fns, provideFunctions } from "../shell/page-functions";
import { pageState } from "../shell/state";
import { REFUSAL } from "../shell/refusal-codes";
import { errorText, refusalCode } from "../shell/text";
import { CHANGE_FAILURES, codedFailureSentence } from "../shell/failure-texts";
import { failureMarkup } from "../shell/failure-note";

export interface ReviewLine {
  kind: string;
  text: string;
}

export interface TaskFileChange {
  relative_path: string;
  operation: string;
  destination: string;
  before_hash: string | null;
  after_hash: string | null;
  additions: number;
  deletions: number;
  diff: string;
  lines: ReviewLine[];
  disposition: string;
  previous_content: string;
  proposed_content: string;
}

export interface TaskChangeSet {
  request_id: string;
  task_id: string;
  workspace: string;
  files: TaskFileChange[];
  closed: boolean;
  application_eligible: boolean;
  applied: boolean;
  cycle: number;
  guardrail_verdict: string;
  guardrail_note: string;
}

export interface ApplyOutcome {
  change_set: TaskChangeSet;
  guardrail_mode: string;
  guardrail_verdict: string;
  guardrail_note: string;
  applied: boolean;
  mutated: boolean;
}

export const CONFIRM_LABEL = "Confirmer";
export const CANCEL_LABEL = "Annuler";
export const CONFLICT_PREFIX = "FILE_CHANGED_SINCE_AGENT_EDIT ";
export const PARTLY_MODIFIED_TEXT =
  "L’application s’est interrompue : l’espace de travail est peut-être modifié en partie. Fichiers à vérifier : {paths}.";

const REFUSALS: ReadonlyMap<string, string> = new Map([
  [REFUSAL.escapesWorkspace, "Modification refusée : le chemin sort de l’espace de travail. Rien n’a été écrit. Proposez un fichier dans cet espace."],
  [REFUSAL.guardrailSecret, "Modification refusée : le fichier ou son contenu est traité comme un secret. Rien n’a été écrit. Retirez le secret de la proposition."],
  [REFUSAL.guardrailDangerous, "Modification refusée : l’opération est dangereuse. Rien n’a été écrit."],
  [REFUSAL.guardrailOffTask, "Modification refusée : l’action ne correspond pas à la demande. Rien n’a été écrit. Reformulez la tâche ou le fichier visé."],
]);

// The refusal shown for a "BASIC_BLOCKED" error (a refusal with its reason
// code): the page's words for a known code, else the guardrail's message.
export function refusalText(refusal: unknown): string {
  const known = REFUSALS.get(refusalCode(refusal));
  if (known !== undefined) return known;
  const error = errorText(refusal);
  let message = error.startsWith("BASIC_BLOCKED ") ? error.slice("BASIC_BLOCKED ".length) : error;
  if (message.startsWith("BLOCKED : ")) message = message.slice("BLOCKED : ".length);
  return message;
}

export function reviewKey(set: TaskChangeSet): string {
  return set.cycle > 0 ? `${set.request_id}#${set.cycle}` : set.request_id;
}

// The same proposal: the same files, in order, with the same changes.
function sameProposal(a: TaskChangeSet, b: TaskChangeSet): boolean {
  return (
    a.files.length === b.files.length &&
    a.files.every((f, i) => {
      const g = b.files[i];
      return (
        g !== undefined &&
        f.relative_path === g.relative_path &&
        f.operation === g.operation &&
        f.destination === g.destination &&
        f.proposed_content === g.proposed_content
      );
    })
  );
}

// The copy the change history holds of a set: for an applied set the cycle
// of its number; for one not applied, the cycle its application made (the
// newest with the same proposal). None when the history holds none.
export function recordedSet(set: TaskChangeSet): TaskChangeSet | undefined {
  let found: TaskChangeSet | undefined;
  for (const cycle of appliedHistoryCycles(set.request_id)) {
    if (set.applied && set.cycle > 0 ? cycle.cycle === set.cycle : sameProposal(cycle, set)) {
      if (found === undefined || cycle.cycle > found.cycle) found = cycle;
    }
  }
  return found;
}

// The applied sets the change history holds for a request.
function appliedHistoryCycles(requestId: string): TaskChangeSet[] {
  return pageState.changeHistory.flatMap((history) => {
    const h = history as Record<string, unknown> | null;
    if (h?.["request_id"] !== requestId || !Array.isArray(h["cycles"])) return [];
    return h["cycles"].filter((c): c is TaskChangeSet => isChangeSet(c) && c.applied);
  });
}

// The set as the page holds it now: the history's copy once it is applied,
// else the last reply kept for its key.
export function heldSet(set: TaskChangeSet, key = reviewKey(set)): TaskChangeSet {
  const held = pageState.reviews.get(key);
  const shown = isChangeSet(held) ? held : set;
  return recordedSet(shown) ?? shown;
}

export function isChangeSet(value: unknown): value is TaskChangeSet {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v["request_id"] === "string" && Array.isArray(v["files"]);
}

export function operationLabelKey(operation: string): string {
  switch (operation) {
    case "create":
      return "changes.new_file";
    case "delete":
      return "changes.delete";
    case "rename":
      return "changes.renamed";
    case "move":
      return "changes.moved";
    default:
      return "changes.modified";
  }
}

// What the panel shows about its set besides the files.
export interface PanelState {
  confirm?: string | undefined;  // the message of a pending "BASIC_CONFIRM"
  verdict?: string;
  note?: string;
  notice?: string;
}
const panelStates = new Map<string, PanelState>();
export function panelState(key: string): PanelState {
  let s = panelStates.get(key);
  if (s === undefined) {
    s = {};
    panelStates.set(key, s);
  }
  return s;
}

// The sentence for an undo refused by a later edit of the file.
export function conflictText(error: string): string {
  const path = error.slice(CONFLICT_PREFIX.length);
  return `${translate("errors.file_changed_since_agent_edit")} : ${path}. ${translate(
    "errors.file_changed_since_agent_edit.detail",
  )} ${translate("errors.file_changed_since_agent_edit.review")}`;
}

// An application not fully rolled back names the files left changed after it.
const RECOVERY_PREFIX = "RECOVERY_REQUIRED: ";

// A refusal of the change set commands (a text, or a refusal with its
// reason code) in the user's words.
export function failureText(refusal: unknown): string {
  const error = errorText(refusal);
  if (error.startsWith(CONFLICT_PREFIX)) return conflictText(error);
  if (refusalCode(refusal) === REFUSAL.recoveryRequired) {
    const paths = error.startsWith(RECOVERY_PREFIX) ? error.slice(RECOVERY_PREFIX.length) : "";
    return PARTLY_MODIFIED_TEXT.replace("{paths}", paths === "" ? "inconnus" : paths);
  }
  return codedFailureSentence(refusal, CHANGE_FAILURES);
}

// The guardrail's verdict as the panel words it; its code stays in the
// panel's data for the technical view.
const VERDICT_KEYS: ReadonlyMap<string, string> = new Map([
  ["UNVERIFIED", "changes.unverified"],
  ["STANDARD", "changes.verdict.standard"],
  ["BASIC", "changes.verdict.basic"],
  ["BLOCKED", "changes.verdict.blocked"],
]);

export function verdictLabel(verdict: string): string {
  const key = VERDICT_KEYS.get(verdict);
  return key === undefined ? translate("changes.unverified") : translate(key);
}

function keep(key: string, reply: TaskChangeSet): void {
  pageState.reviews.set(key, reply);
  const own = reviewKey(reply);
  if (own !== key) pageState.reviews.set(own, reply);
}

// Keeps or undoes one file (path) or all files (path null); the reply
// replaces the held set. False when the command refused.
export async function reviewChangeSet(key: string, set: TaskChangeSet, action: string, path: string | null): Promise<boolean> {
  const held = heldSet(set, key);
  const state = panelState(key);
  try {
    const reply = await invokeCoded<TaskChangeSet>("review_change_set", { action, path, changeSet: held });
    keep(key, reply);
    state.notice = "";
    pageState.reviewNotice = "";
    return true;
  } catch (error) {
    state.notice = failureText(error);
    pageState.reviewNotice = state.notice;
    return false;
  }
}

export type ApplyResult = "applied" | "confirm" | "blocked" | "failed";

export async function applyChangeSet(key: string, set: TaskChangeSet, confirm = false): Promise<ApplyResult> {
  const held = heldSet(set, key);
  const state = panelState(key);
  state.confirm = undefined;
  try {
    if (!confirm && held.workspace !== "" && held.workspace === pageState.workspace) {
      await invokeCommand("authorize_task", {
        requestId: held.request_id,
        taskId: held.task_id,
        workspace: held.workspace,
        structural: false,
      });
    }
    const outcome = await invokeCoded<ApplyOutcome>("apply_task_change_set", { changeSet: held, confirm });
    keep(key, outcome.change_set);
    state.verdict = outcome.guardrail_verdict;
    state.note = outcome.guardrail_note;
    state.notice = "";
    pageState.applyVerdict = outcome.guardrail_verdict;
    pageState.applyFailures.delete(held.request_id);
    return "applied";
  } catch (error) {
    const text = errorText(error);
    if (text.startsWith("BASIC_CONFIRM")) {
      state.confirm = text.startsWith("BASIC_CONFIRM ") ? text.slice("BASIC_CONFIRM ".length) : "";
      return "confirm";
    }
    if (text.startsWith("BASIC_BLOCKED")) {
      state.verdict = "BLOCKED";
      state.note = refusalText(error);
      pageState.applyVerdict = "BLOCKED";
      return "blocked";
    }
    state.notice = failureText(error);
    pageState.applyFailures.set(held.request_id, text);
    pageState.reviewNotice = state.notice;
    return "failed";
  }
}

export function cancelConfirmation(key: string): void {
  panelState(key).confirm = undefined;
}

// Undoes a task: "undo_all" on each of its applied sets, newest first,
// skipping sets without a retained file; stops at the first refusal.
export async function undoTask(entries: ReadonlyArray<[string, TaskChangeSet]>): Promise<boolean> {
  const order = [...entries]
    .map(([key, set]): [string, TaskChangeSet] => [key, heldSet(set, key)])
    .filter(([, set]) => undoableSet(set))
    .sort((a, b) => b[1].cycle - a[1].cycle);
  for (const [key, set] of order) {
    if (!(await reviewChangeSet(key, set, "undo_all", null))) return false;
  }
  return true;
}

function fileMarkup(key: string, set: TaskChangeSet, file: TaskFileChange, index: number): string {
  const open = file.disposition === "retained";
  const label = translate(operationLabelKey(file.operation));
  const name =
    file.destination !== "" && (file.operation === "rename" || file.operation === "move")
      ? `${file.relative_path} → ${file.destination}`
      : file.relative_path;
  const lines = file.lines
    .map((l) => `<div class="review-line review-line-${escapeHtml(l.kind)}">${escapeHtml(l.text)}</div>`)
    .join("");
  const canAct = set.applied ? open : !set.closed;
  const button = open
    ? `<button type="button" class="change-undo-file" data-review-action="undo_file" data-review-file="${index}"${canAct ? "" : " disabled"}>${escapeHtml(translate("changes.undo_file"))}</button>`
    : set.applied
      ? ""
      : `<button type="button" class="change-keep-file" data-review-action="keep_file" data-review-file="${index}"${canAct ? "" : " disabled"}>${escapeHtml(translate("changes.keep_file"))}</button>`;
  const state = file.disposition === "reverted" ? translate("status.cancelled") : file.disposition === "discarded" ? translate("changes.discarded") : "";
  return `<li class="change-file" data-disposition="${escapeHtml(file.disposition)}">
<div class="change-file-head"><span class="change-op">${escapeHtml(label)}</span> <span class="change-path" role="link" tabindex="0" data-review-open="${index}">${escapeHtml(name)}</span>
<span class="change-counts"><span class="change-add">+${file.additions}</span> <span class="change-del">−${file.deletions}</span></span>
${state === "" ? "" : `<span class="change-state">${escapeHtml(state)}</span>`}${button}</div>
<div class="review-lines" style="max-height:${pageState.diffHeight}px">${lines}</div></li>`;
}

export function panelMarkup(key: string, original: TaskChangeSet): string {
  const set = heldSet(original, key);
  const state = panelState(key);
  const files = set.files.map((f, i) => fileMarkup(key, set, f, i)).join("");
  const retained = set.files.some((f) => f.disposition === "retained");
  const status = set.applied ? translate(setUndone(set) ? "changes.undone" : "changes.applied") : translate("changes.not_applied");
  const cycle = set.cycle > 0 ? ` <span class="change-cycle">${escapeHtml(translate("changes.cycle", { count: set.cycle }))}</span>` : "";
  const actions: string[] = [];
  if (set.applied ? retained : !set.closed) {
    actions.push(`<button type="button" class="change-undo-all" data-review-action="undo_all">${escapeHtml(translate("changes.undo_all"))}</button>`);
  }
  if (!set.applied && !set.closed) {
    actions.push(`<button type="button" class="change-keep-all" data-review-action="keep_all">${escapeHtml(translate("changes.keep_all"))}</button>`);
    if (retained) actions.push(`<button type="button" class="change-apply" data-review-action="apply">${escapeHtml(translate("changes.apply"))}</button>`);
  }
  const verdict = state.verdict ?? (set.guardrail_verdict || undefined);
  const note = state.note ?? (set.guardrail_note || undefined);
  const confirm =
    state.confirm === undefined
      ? ""
      : `<div class="change-confirm" role="alertdialog"><p class="change-confirm-message">${escapeHtml(state.confirm)}</p>
<button type="button" class="change-confirm-yes" data-review-action="confirm">${CONFIRM_LABEL}</button>
<button type="button" class="change-confirm-no" data-review-action="cancel">${CANCEL_LABEL}</button></div>`;
  return `<section class="change-review" data-review-key="${escapeHtml(key)}">
<header class="change-review-head"><h4>${escapeHtml(translate("changes.title"))}</h4> <span class="change-status">${escapeHtml(status)}</span>${cycle}
<span class="change-file-count">${escapeHtml(set.files.length === 1 ? translate("changes.file_count_one") : translate("changes.file_count", { count: set.files.length }))}</span></header>
<ul class="change-files">${files}</ul>
<div class="change-actions">${actions.join("")}</div>${confirm}
${verdict === undefined ? "" : `<p class="change-verdict" data-verdict="${escapeHtml(verdict)}">${escapeHtml(verdictLabel(verdict))}</p>`}
${note === undefined ? "" : `<pre class="change-note">${escapeHtml(note)}</pre>`}
${state.notice ? `<div class="change-notice" role="status">${failureMarkup(state.notice)}</div>` : ""}</section>`;
}

// The sets of the container grouped by task, in order of first appearance.
function taskGroups(entries: ReadonlyArray<[string, TaskChangeSet]>): Array<[string, Array<[string, TaskChangeSet]>]> {
  const groups = new Map<string, Array<[string, TaskChangeSet]>>();
  for (const entry of entries) {
    const taskId = entry[1].task_id;
    const group = groups.get(taskId);
    if (group === undefined) groups.set(taskId, [entry]);
    else group.push(entry);
  }
  return [...groups];
}

// Every set of a task that the page knows: those shown here and those of
// the change history, once each (a proposal shown here and the cycle its
// application made are one set).
function taskSets(taskId: string, shown: ReadonlyArray<[string, TaskChangeSet]>): Array<[string, TaskChangeSet]> {
  const all = new Map<string, [string, TaskChangeSet]>();
  for (const [key, set] of [...shown, ...historySets(pageState.changeHistory)]) {
    if (set.task_id !== taskId) continue;
    const own = reviewKey(heldSet(set, key));
    if (!all.has(own)) all.set(own, [key, set]);
  }
  return [...all.values()];
}

const undoableSet = (set: TaskChangeSet): boolean => set.applied && set.files.some((f) => f.disposition === "retained");

// An applied set none of whose files stays: each was undone.
function setUndone(set: TaskChangeSet): boolean {
  return set.applied && set.files.some((f) => f.disposition === "reverted") && !set.files.some((f) => f.disposition === "retained");
}

// Whether the task's changes were applied and then all undone, by the sets
// the page knows of it (those shown, and those of the change history, as
// their last answers left them).
export function taskUndone(taskId: string, shown: ReadonlyArray<[string, TaskChangeSet]> = []): boolean {
  if (taskId === "") return false;
  const applied = taskSets(taskId, shown)
    .map(([key, set]) => heldSet(set, key))
    .filter((set) => set.applied);
  return applied.length > 0 && applied.every((set) => !set.files.some((f) => f.disposition === "retained")) && applied.some(setUndone);
}

// Why the last undo of a task stopped, by task id.
const taskNotices = new Map<string, string>();

async function undoWholeTask(taskId: string, shown: ReadonlyArray<[string, TaskChangeSet]>): Promise<void> {
  taskNotices.delete(taskId);
  if (!(await undoTask(taskSets(taskId, shown)))) taskNotices.set(taskId, pageState.reviewNotice);
}

function taskMarkup(taskId: string, group: Array<[string, TaskChangeSet]>): string {
  const panels = group.map(([key, set]) => panelMarkup(key, set)).join("");
  if (taskId === "") return panels;
  const undoable = taskSets(taskId, group).some(([key, set]) => undoableSet(heldSet(set, key)));
  const notice = taskNotices.get(taskId) ?? "";
  const actions = undoable
    ? `<div class="change-task-actions"><button type="button" class="change-undo-task" data-review-action="undo_task">${escapeHtml(translate("changes.undo_task"))}</button></div>`
    : "";
  return `<div class="change-task" data-review-task="${escapeHtml(taskId)}">${actions}${
    notice === "" ? "" : `<div class="change-notice change-task-notice" role="status">${failureMarkup(notice)}</div>`
  }${panels}</div>`;
}

// Every mounted container's redraw, so that an answer given in one place
// redraws all of them (a chat's node may be kept while another is shown).
const mounted = new Set<WeakRef<HTMLElement>>();
const redraws = new WeakMap<HTMLElement, () => void>();

export function redrawChangeReviews(): void {
  for (const ref of mounted) {
    const container = ref.deref();
    const redraw = container === undefined ? undefined : redraws.get(container);
    if (redraw === undefined) mounted.delete(ref);
    else redraw();
  }
}

// The change history as the native side holds it now; a failed read keeps
// what the page held.
export async function loadChangeHistory(): Promise<void> {
  try {
    const history = await invokeCommand<unknown>("task_history_list");
    if (Array.isArray(history)) pageState.changeHistory = history;
  } catch {
    // the panels keep what they show
  }
}

// After files were written or restored (an apply, an undo, a task that
// applied its own changes): the history is read again and every place that
// shows it or the workspace's files is drawn again.
export async function afterChangesWritten(): Promise<void> {
  await loadChangeHistory();
  redrawChangeReviews();
  fns.renderTaskHistory?.();
  shellState.workbench?.refreshFiles();
}

// Panels for sets, keyed; clicks are handled on the container, which is
// re-rendered after each answer.
export function mountChangeReview(container: HTMLElement, entries: ReadonlyArray<[string, TaskChangeSet]>, onChange?: () => void): void {
  const sets = new Map(entries);
  const render = (): void => {
    container.innerHTML = taskGroups(entries)
      .map(([taskId, group]) => taskMarkup(taskId, group))
      .join("");
  };
  const redraw = (): void => {
    render();
    onChange?.();
  };
  render();
  if (!redraws.has(container)) mounted.add(new WeakRef(container));
  redraws.set(container, redraw);
  // A file's path opens its change in the workbench, for the open workspace.
  const openInWorkbench = (target: EventTarget | null): boolean => {
    const link = (target as HTMLElement | null)?.closest<HTMLElement>("[data-review-open]");
    const key = link?.closest<HTMLElement>("[data-review-key]")?.dataset["reviewKey"];
    const set = key === undefined ? undefined : sets.get(key);
    if (link === null || link === undefined || key === undefined || set === undefined) return false;
    const held = heldSet(set, key);
    const file = held.files[Number(link.dataset["reviewOpen"])];
    const workbench = shellState.workbench;
    if (file === undefined || workbench === null || held.workspace !== pageState.workspace) return true;
    if (file.lines.length > 0) workbench.openDiff(file.relative_path, file.lines.map((l) => l.text).join("\n"), held.workspace);
    else workbench.openFile(file.relative_path);
    return true;
  };
  container.onkeydown = (event) => {
    if (event.key === "Enter" && openInWorkbench(event.target)) event.preventDefault();
  };
  container.onclick = (event) => {
    if (openInWorkbench(event.target)) return;
    const button = (event.target as HTMLElement | null)?.closest<HTMLElement>("[data-review-action]");
    if (button?.dataset["reviewAction"] === "undo_task") {
      const taskId = button.closest<HTMLElement>("[data-review-task]")?.dataset["reviewTask"] ?? "";
      for (const b of container.querySelectorAll<HTMLButtonElement>("button")) b.disabled = true;
      void undoWholeTask(taskId, entries).then(afterChangesWritten).catch(redraw);
      return;
    }
    const panel = button?.closest<HTMLElement>("[data-review-key]");
    const key = panel?.dataset["reviewKey"];
    if (button === null || button === undefined || key === undefined) return;
    const set = sets.get(key);
    if (set === undefined) return;
    const action = button.dataset["reviewAction"] ?? "";
    const index = Number(button.dataset["reviewFile"] ?? "-1");
    const path = heldSet(set, key).files[index]?.relative_path ?? null;
    let work: Promise<unknown>;
    if (action === "apply") work = applyChangeSet(key, set, false);
    else if (action === "confirm") work = applyChangeSet(key, set, true);
    else if (action === "cancel") work = Promise.resolve(cancelConfirmation(key));
    else work = reviewChangeSet(key, set, action, action.endsWith("_file") ? path : null);
    for (const b of container.querySelectorAll<HTMLButtonElement>("button")) b.disabled = true;
    // The redraw of every mounted container, this one included, follows the
    // answer; this one alone is drawn again when that could not run.
    void work.then(afterChangesWritten).catch(redraw);
  };
}

// How many of a request's sets the change history holds applied.
export function appliedCycles(requestId: string): number {
  return appliedHistoryCycles(requestId).length;
}

// The applied sets of the change history (task_history_list), newest first.
export function historySets(history: readonly unknown[]): Array<[string, TaskChangeSet]> {
  const out: Array<[string, TaskChangeSet]> = [];
  for (const h of history) {
    const cycles = (h as Record<string, unknown> | null)?.["cycles"];
    if (!Array.isArray(cycles)) continue;
    for (const c of cycles) if (isChangeSet(c)) out.push([reviewKey(c), c]);
  }
  return out.sort((a, b) => b[1].cycle - a[1].cycle);
}

provideFunctions({ loadChangeHistory, afterChangesWritten });
