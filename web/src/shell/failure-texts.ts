// The user's sentence for a refusal the native side answers with its own
// words or codes, with the native text itself as its technical details: the
// French text of the rule of the refusal's reason code (for the dependency
// commands, whose texts begin with their code, of the first rule whose start
// the text matches). A refusal no rule knows is kept when it already reads
// as a sentence of ours; a bare code or an English text gets the table's
// general sentence.
import { translate } from "./dictionary";
import { withTechnicalDetails } from "./failure-note";
import { REFUSAL } from "./refusal-codes";
import { errorText, refusalCode } from "./text";

export type FailureRule = readonly [prefix: string, key: string];
// A reason code and its sentence's key; "" closes the table.
export type CodedRule = readonly [code: string, key: string];

// Refusals of applying, reviewing and undoing a change set.
export const CHANGE_FAILURES: readonly CodedRule[] = [
  [REFUSAL.beforeChanged, "changes.failed.before_changed"],
  [REFUSAL.outsideSandbox, "changes.failed.outside"],
  [REFUSAL.targetExists, "changes.failed.exists"],
  [REFUSAL.duplicateTarget, "changes.failed.duplicate"],
  [REFUSAL.rolledBack, "changes.failed.rolled_back"],
  [REFUSAL.unfinishedApply, "changes.failed.unfinished"],
  [REFUSAL.unsealed, "changes.failed.unsealed"],
  [REFUSAL.notEligible, "changes.failed.not_eligible"],
  [REFUSAL.noFiles, "changes.failed.no_files"],
  [REFUSAL.proposalClosed, "changes.failed.closed"],
  [REFUSAL.notInTask, "changes.failed.not_in_task"],
  [REFUSAL.escapesWorkspace, "changes.failed.escapes"],
  [REFUSAL.undoFailed, "changes.failed.undo"],
  ["", "changes.failed.other"],
];

// Refusals of a dependency approval or of its follow-up.
export const DEPENDENCY_FAILURES: readonly FailureRule[] = [
  ["DEPENDENCY_SANDBOX_ONLY", "dependency.sandbox_only"],
  ["DEPENDENCY_NOT_FOUND", "dependency.not_found"],
  ["NETWORK_UNAVAILABLE", "dependency.network"],
  ["INSTALL_TIMED_OUT", "dependency.timeout"],
  ["INSTALL_FAILED", "dependency.failed"],
  ["PACKAGE_MANAGER_MISSING", "dependency.failed"],
  ["DEPENDENCY_UNUSED", "dependency.unused"],
  ["DEPENDENCY_ARCHITECTURE_INCOMPATIBLE", "dependency.architecture"],
  ["DEPENDENCY_SOURCE_MISMATCH", "dependency.mismatch"],
  ["DEPENDENCY_VERSION_MISMATCH", "dependency.mismatch"],
  ["", "dependency.general"],
];

// Refusals of a validation in the preview's browser.
export const PREVIEW_FAILURES: readonly CodedRule[] = [
  [REFUSAL.validationTimedOut, "preview.failed.timeout"],
  [REFUSAL.actionLimit, "preview.failed.action_limit"],
  [REFUSAL.previewClosed, "preview.failed.closed"],
  ["", "preview.failed.other"],
];

// The codes the native side gives beside the text of a failed exchange
// with a server (src/net/http.hpp): its kinds, and one that stopped sending.
const EXCHANGE_FAILURES: ReadonlySet<string> = new Set(["net.name", "net.connection", "net.tls", "net.timeout", "net.status", "net.other", "net.silent"]);

// Whether a failure's code is that of an exchange with a server.
export function isExchangeFailure(code: string): boolean {
  return EXCHANGE_FAILURES.has(code);
}

// Letters outside ASCII or a typographic apostrophe: a French sentence of
// ours (the native English texts and codes are plain ASCII).
export const FRENCH = /[À-ÿ’]/;

export function failureSentence(error: string, rules: readonly FailureRule[]): string {
  for (const [prefix, key] of rules) {
    if (prefix === "" && FRENCH.test(error)) return error;
    if (error.startsWith(prefix)) return withTechnicalDetails(translate(key), error);
  }
  return error;
}

// The same for a refusal with its reason code (invokeCoded): the code
// decides, the text is only shown.
export function codedFailureSentence(error: unknown, rules: readonly CodedRule[]): string {
  const text = errorText(error);
  const code = refusalCode(error);
  for (const [want, key] of rules) {
    if (want === "" && FRENCH.test(text)) return text;
    if (want === "" || (code !== "" && want === code)) return withTechnicalDetails(translate(key), text);
  }
  return text;
}
