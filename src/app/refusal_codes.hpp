// The reason codes the native side gives beside the sentences of the
// refusals that the page or another part of the program acts on (the
// `code` of an Error, sent beside the error as "code"; a field of the same
// name beside a text in an answer). Whoever decides reads the code; the
// sentence is only shown, so rewording it changes no decision. The page
// keeps the same words in web/src/shell/refusal-codes.ts.
#pragma once

#include <string_view>

namespace mvd::refusal {

// Starting a local model.
inline constexpr std::string_view kModelMissing = "model_missing";  // the model file is not there
inline constexpr std::string_view kTooLarge = "too_large";          // the model does not fit the memory
// Loading beside other models waits for the user's word.
inline constexpr std::string_view kNeedsConfirmation = "needs_confirmation";
inline constexpr std::string_view kAnotherInstanceLoaded = "another_instance_loaded";
// Manual residency: another model is loaded and this one may not replace it.
inline constexpr std::string_view kResidencyManual = "residency_manual";
// A model that never ran has no instance to change.
inline constexpr std::string_view kNotStarted = "not_started";

// No figure tells the context window of a model whose server the program
// does not start (an endpoint that says nothing, no size configured).
inline constexpr std::string_view kWindowUnknown = "window_unknown";
// The turn's prompt does not fit the model's window.
inline constexpr std::string_view kContextTooLarge = "context_too_large";

// The agent engine's status.
inline constexpr std::string_view kRuntimeUnreachable = "runtime_unreachable";
inline constexpr std::string_view kAgentModelMissing = "agent_model_missing";

// A validation in the preview's browser.
inline constexpr std::string_view kPreviewClosed = "preview_closed";
inline constexpr std::string_view kActionLimit = "action_limit";
inline constexpr std::string_view kValidationTimedOut = "validation_timed_out";
inline constexpr std::string_view kTaskCancelled = "cancelled";

// Applying, reviewing and undoing a change set.
inline constexpr std::string_view kBeforeChanged = "before_changed";
inline constexpr std::string_view kOutsideSandbox = "outside_sandbox";
inline constexpr std::string_view kTargetExists = "target_exists";
inline constexpr std::string_view kDuplicateTarget = "duplicate_target";
inline constexpr std::string_view kRolledBack = "rolled_back";
// Not fully rolled back: the files named may hold a part of the change.
inline constexpr std::string_view kRecoveryRequired = "recovery_required";
inline constexpr std::string_view kUnfinishedApply = "unfinished_apply";
inline constexpr std::string_view kUnsealed = "unsealed";
inline constexpr std::string_view kNotEligible = "not_eligible";
inline constexpr std::string_view kNoFiles = "no_files";
inline constexpr std::string_view kProposalClosed = "proposal_closed";
inline constexpr std::string_view kNotInTask = "not_in_task";
inline constexpr std::string_view kEscapesWorkspace = "escapes_workspace";
inline constexpr std::string_view kUndoFailed = "undo_failed";

// The guardrail refused a change: a secret, a dangerous operation, an
// action off the task (a path outside the workspace is kEscapesWorkspace).
inline constexpr std::string_view kGuardrailSecret = "guardrail_secret";
inline constexpr std::string_view kGuardrailDangerous = "guardrail_dangerous";
inline constexpr std::string_view kGuardrailOffTask = "guardrail_off_task";

// An external guardrail program the user has not confirmed with a save.
inline constexpr std::string_view kGuardrailUnconfirmed = "guardrail_unconfirmed";

// An update refused for its signature: the page forgets the offer.
inline constexpr std::string_view kBadSignature = "bad_signature";

// A task to resume has no saved state.
inline constexpr std::string_view kCheckpointMissing = "checkpoint_missing";

// A recovery merged into the conversation history that kept its copy: the
// history changed all the same.
inline constexpr std::string_view kHistoryUpdatedCopyKept = "history_updated_copy_kept";

}  // namespace mvd::refusal
