// Area: the agent's tasks: the run of a task contract, the change review, the task activity and history, the agent engine and the guardrail status.
// May import: shell/.
// The agent run of a task contract: the argument `request` of
// runtime_task_evaluate (all fifteen keys), the earlier reads the page hands
// back, and the result shown inside the front turn's message: the state, the
// answer as plain text (a preflight's failure text stands in for it), and
// the change set in the review panel.
import { heldSet, mountChangeReview, reviewKey, type TaskChangeSet, isChangeSet } from "./change-review";
import { statusLabel, translate } from "../shell/dictionary";
import { technicalDetails } from "../shell/failure-note";
import { FRENCH } from "../shell/failure-texts";
import { isRecord } from "../shell/storage";
import { text } from "../shell/text";

// The fields of one runtime_task_evaluate request, as the page has them.
export interface EvaluationFields {
  requestId: string;
  taskId: string | null;
  userInput: string;
  mode: string;
  workspace: string;
  webAccess: string;
  autonomy: string;
  liveFacts: string;
  conversation: ReadonlyArray<{ role: string; content: string }>;
  pinnedContext: string;
  compactedContext: string;
  priorReads: ReadonlyArray<{ path: string; sha256: string }>;
  workEffort: string;
  nativeReasoning: string;
}

// A task contract's run: its task id and the user's own words come from the
// contract.
export type EvaluationInput = Omit<EvaluationFields, "taskId" | "userInput"> & { contract: Record<string, unknown> };

// The one line of live facts: version, execution provider, whether an agent
// is connected and the profile's historical note.
export function liveFactsLine(appContext: unknown): string {
  const app = isRecord(appContext) && isRecord(appContext["app"]) ? appContext["app"] : {};
  const profile = isRecord(app["active_profile"]) ? app["active_profile"] : {};
  const agent = isRecord(profile["agent"]) ? profile["agent"] : {};
  const parts = [
    text(app["version"]) === "" ? "" : `Mirvalde ${text(app["version"])}`,
    text(app["execution_provider"]) === "" ? "" : `moteur ${text(app["execution_provider"])}`,
    app["agent_connected"] === true ? "agent connecté" : "agent non connecté",
    text(agent["historical_note"]),
  ];
  return parts.filter((p) => p !== "").join(" · ");
}

// The chat's user and assistant turns with content, as the agent gets them.
export function agentConversation(messages: ReadonlyArray<{ role: unknown; content: unknown }>): Array<{ role: string; content: string }> {
  return messages
    .filter((m) => (m.role === "user" || m.role === "assistant") && typeof m.content === "string" && m.content !== "")
    .map((m) => ({ role: String(m.role), content: String(m.content) }));
}

const SHA = /sha256=([0-9a-f]{64})/;

// The files earlier runs of the chat read, from their read_file and
// read_range traces; a path with ".." is left out, each path once.
export function priorReadsFrom(results: readonly unknown[]): Array<{ path: string; sha256: string }> {
  const out: Array<{ path: string; sha256: string }> = [];
  for (const result of results) {
    const traces = isRecord(result) && Array.isArray(result["tool_traces"]) ? result["tool_traces"] : [];
    for (const trace of traces) {
      if (!isRecord(trace) || (trace["tool"] !== "read_file" && trace["tool"] !== "read_range")) continue;
      const sha = SHA.exec(text(trace["note"]));
      let path = "";
      try {
        const args: unknown = JSON.parse(text(trace["arguments"]));
        path = isRecord(args) ? text(args["path"]).replace(/\\/g, "/") : "";
      } catch {
        path = "";
      }
      if (sha === null || path === "" || path.split("/").includes("..")) continue;
      const read = { path, sha256: sha[1] ?? "" };
      const same = out.findIndex((r) => r.path === path);
      if (same >= 0) out[same] = read;
      else out.push(read);
    }
  }
  return out;
}

// The argument `request` of runtime_task_evaluate (all fifteen keys), for
// a contract's run and for the run that follows a dependency approval.
export function evaluationRequest(input: EvaluationFields): Record<string, unknown> {
  const workspace = input.workspace.trim() === "" ? null : input.workspace;
  return {
    request_id: input.requestId,
    task_id: input.taskId,
    user_input: input.userInput,
    mode: input.mode,
    workspace,
    web_access: input.webAccess === "readonly" ? "readonly" : "off",
    autonomy: input.autonomy || "always_ask",
    live_facts: input.liveFacts,
    conversation: input.conversation.map((t) => ({ role: t.role, content: t.content })),
    pinned_context: input.pinnedContext,
    compacted_context: input.compactedContext,
    covered_message_count: 0,
    prior_reads: input.priorReads.map((r) => ({ path: r.path, sha256: r.sha256 })),
    work_effort: input.workEffort || "balanced",
    native_reasoning: input.nativeReasoning || "provider",
  };
}

// A contract's request. The user's own words go in, so the intent and
// permission checks read them, not a paraphrase.
export function buildEvaluationRequest(input: EvaluationInput): Record<string, unknown> {
  const { contract, ...fields } = input;
  return evaluationRequest({
    ...fields,
    taskId: typeof contract["task_id"] === "string" ? contract["task_id"] : null,
    userInput: text(contract["original_request"]),
  });
}

// What a chat message keeps of a result: everything but the activity log
// and the context record, which only mattered while it ran.
export function keptResult(result: unknown): Record<string, unknown> | null {
  if (!isRecord(result) || typeof result["state"] !== "string") return null;
  const kept: Record<string, unknown> = { ...result };
  delete kept["activities"];
  delete kept["agent_context"];
  return kept;
}

// A code of the native side (a state, stop or contract reason word), as
// opposed to a sentence.
const CODE = /^[A-Za-z][A-Za-z0-9_.-]*$/;

// The sentence for a reason: its own French text for a known code, none for
// another code or an English text (they stay in the technical details), the
// reason itself when it is already a French sentence.
export function reasonText(reason: string): string {
  if (reason === "") return "";
  const key = `task.reason.${reason.toLowerCase().replace(/[^a-z0-9]+/g, "_")}`;
  const known = translate(key);
  if (known !== key) return known;
  return CODE.test(reason) || !FRENCH.test(reason) ? "" : reason;
}

// The state line of a result: the state's label, with the reason when the
// task did not end ready, and a stop by the user when the reason is another.
export function resultStateText(result: Record<string, unknown>): string {
  const state = text(result["state"]);
  const reason = text(result["reason"]);
  let line = statusLabel(state) || (CODE.test(state) ? translate("status.unavailable") : state);
  const because = state === "READY" ? "" : reasonText(reason);
  if (because !== "") line += ` : ${because}`;
  const stopped = text(result["stopped"]);
  if (stopped === "cancelled" && reason !== "cancelled") line += ` · ${translate("task.reason.cancelled")}`;
  return line;
}

// The codes behind the state line, for "Détails techniques".
export function resultTechnicalText(result: Record<string, unknown>): string {
  return ["state", "reason", "stopped"]
    .map((k) => [k, text(result[k])] as const)
    .filter(([, v]) => v !== "")
    .map(([k, v]) => `${k}=${v}`)
    .join(" · ");
}

// The answer shown for a result: the run's answer, or the preflight's text;
// once its proposal is applied, without the note that said it waited.
export function resultAnswerText(result: Record<string, unknown>): string {
  const answer = text(result["native_answer"]);
  const note = text(result["proposal_note"]);
  if (note === "" || !resultSets(result).some(([key, set]) => heldSet(set, key).applied)) return answer;
  return answer.replace(note, "").replace(/^\n+|\n+$/g, "").replace(/\n{3,}/g, "\n\n");
}

// `onReview`: called after each answer of the review panel.
export function resultNode(result: Record<string, unknown>, onReview?: () => void): HTMLElement {
  const card = document.createElement("div");
  card.className = "task-result";
  card.dataset["state"] = text(result["state"]);
  card.dataset["stopped"] = text(result["stopped"]);
  card.dataset["toolActivity"] = text(result["tool_activity"]);
  const state = document.createElement("p");
  state.className = "task-result-state";
  state.textContent = resultStateText(result);
  card.append(state);
  const codes = resultTechnicalText(result);
  if (codes !== "") card.append(technicalDetails(codes, "task-result-technical"));
  const answer = resultAnswerText(result);
  const body = document.createElement("div");
  body.className = "task-result-answer plain";
  body.textContent = answer;
  body.hidden = answer === "";
  card.append(body);
  const sets = resultSets(result);
  if (sets.length > 0) {
    const review = document.createElement("div");
    review.className = "task-result-review";
    // The answer follows its proposal's state, as the panel does.
    mountChangeReview(review, sets, () => {
      body.textContent = resultAnswerText(result);
      body.hidden = body.textContent === "";
      onReview?.();
    });
    card.append(review);
  }
  return card;
}

// The change sets under a result: each one the task applied by itself, in
// the order it applied them, then its proposal when that is another one.
export function resultSets(result: Record<string, unknown>): Array<[string, TaskChangeSet]> {
  const sets = new Map<string, TaskChangeSet>();
  const applied = Array.isArray(result["applied_change_sets"]) ? result["applied_change_sets"] : [];
  for (const set of [...applied, result["change_set"]]) {
    if (isChangeSet(set) && set.files.length > 0 && !sets.has(reviewKey(set))) sets.set(reviewKey(set), set);
  }
  return [...sets];
}
