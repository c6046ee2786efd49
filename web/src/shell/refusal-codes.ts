// The reason codes the native side gives beside the refusals the page acts
// on (src/app/refusal_codes.hpp holds the same words). The page decides on
// these; the sentences beside them are only shown.
export const REFUSAL = {
  modelMissing: "model_missing",
  tooLarge: "too_large",
  needsConfirmation: "needs_confirmation",
  anotherInstanceLoaded: "another_instance_loaded",
  notStarted: "not_started",
  runtimeUnreachable: "runtime_unreachable",
  agentModelMissing: "agent_model_missing",
  previewClosed: "preview_closed",
  actionLimit: "action_limit",
  validationTimedOut: "validation_timed_out",
  cancelled: "cancelled",
  beforeChanged: "before_changed",
  outsideSandbox: "outside_sandbox",
  targetExists: "target_exists",
  duplicateTarget: "duplicate_target",
  rolledBack: "rolled_back",
  unfinishedApply: "unfinished_apply",
  unsealed: "unsealed",
  notEligible: "not_eligible",
  noFiles: "no_files",
  proposalClosed: "proposal_closed",
  notInTask: "not_in_task",
  escapesWorkspace: "escapes_workspace",
  undoFailed: "undo_failed",
} as const;
