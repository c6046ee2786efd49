// The user's sentence for a refusal the native side answers with its own
// words or codes, with the native text itself as its technical details: the
// French text of the rule of the refusal's reason code (for the dependency
// commands, whose texts begin with their code, of the first rule whose start
// the text matches). A refusal no rule knows is kept when it already reads
// as a sentence of ours; a bare code or an English text gets the table's
// general sentence.
import { translate } from "./dictionary";
import { splitFailure, withTechnicalDetails } from "./failure-note";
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

// Whether `line` is the text of `key` with any values in its placeholders.
export function isTextOf(line: string, key: string): boolean {
  const template = translate(key);
  if (template === key) return false;
  const parts = template.split(/\{[A-Za-z0-9_]+\}/).map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  return new RegExp(`^${parts.join("[^]*?")}$`).test(line);
}

// The kind of a failed exchange as the native side words it (its keys
// "net.<kind>"), from the failure's first line; "" for any other text.
const EXCHANGE_KINDS = ["name", "connection", "tls", "timeout", "status", "other"] as const;
export function exchangeFailureKind(text: string): string {
  const { line } = splitFailure(text);
  return EXCHANGE_KINDS.find((kind) => isTextOf(line, `net.${kind}`)) ?? "";
}

// The HTTP client's own words for an exchange that stopped sending.
const SILENT_EXCHANGE = /^(Aucune donnée reçue depuis|Échange non terminé après) /;

// Whether a failure is that of an exchange with a server: one the network
// failure texts word, or one that stopped sending.
export function isExchangeFailure(text: string): boolean {
  return exchangeFailureKind(text) !== "" || SILENT_EXCHANGE.test(splitFailure(text).line);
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
