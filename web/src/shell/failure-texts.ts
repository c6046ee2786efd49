// The user's sentence for a refusal the native side answers with its own
// words or codes: the French text of the first rule whose start the text
// matches, with the text itself as its technical details. A text no
// rule knows is kept when it already reads as a sentence of ours; a bare
// code or an English text gets the table's general sentence.
import { translate } from "./dictionary";
import { withTechnicalDetails } from "./failure-note";

export type FailureRule = readonly [prefix: string, key: string];

// Refusals of applying, reviewing and undoing a change set.
export const CHANGE_FAILURES: readonly FailureRule[] = [
  ["before hash does not match", "changes.failed.before_changed"],
  ["APPLY_REJECTED", "changes.failed.outside"],
  ["path already exists", "changes.failed.exists"],
  ["CONFLICT destination exists", "changes.failed.exists"],
  ["CONFLICT duplicate target", "changes.failed.duplicate"],
  ["APPLY_ROLLED_BACK", "changes.failed.rolled_back"],
  ["RECOVERY_REQUIRED: an earlier application", "changes.failed.unfinished"],
  ["APPLY_UNSEALED", "changes.failed.unsealed"],
  ["proposal is not eligible", "changes.failed.not_eligible"],
  ["proposal has no files", "changes.failed.no_files"],
  ["proposal is closed", "changes.failed.closed"],
  ["file is not in this task", "changes.failed.not_in_task"],
  ["path escapes the workspace", "changes.failed.escapes"],
  ["undo failed", "changes.failed.undo"],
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
export const PREVIEW_FAILURES: readonly FailureRule[] = [
  ["browser validation timed out", "preview.failed.timeout"],
  ["browser action limit reached", "preview.failed.action_limit"],
  ["preview is closed", "preview.failed.closed"],
  ["", "preview.failed.other"],
];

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
