/*
 * Evaluates one task request and, when the gate lets it through, runs the native tool loop on it.
 * Profile, model listing, runtime selection and guardrails are gathered into one contract, whose
 * verdict decides whether a run may start. A model that passes its capability check and has a
 * known window then goes to the loop. From the verdict on, each way out goes through the same
 * assembly, so a run that did not start has the same shape as one that did. The registered task
 * control carries a cancel through the listing, the waits and the loop.
 */
#include "orchestrator/task_evaluation.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agent/changes/change_set_commands.hpp"
#include "agent/loop/answer_acceptance.hpp"
#include "agent/loop/tool_loop.hpp"
#include "agent/tasks/agent_provider_detection.hpp"
#include "agent/tasks/task_activity.hpp"
#include "agent/tasks/task_registry.hpp"
#include "app/message_catalog.hpp"
#include "components/agent_contract.hpp"
#include "components/builtin_model_manifests.hpp"
#include "components/component_registry.hpp"
#include "components/guardrail_adapter.hpp"
#include "components/guardrail_status.hpp"
#include "hardware/placement_store.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"
#include "models/capability/capability_commands.hpp"
#include "models/capability/role_readiness.hpp"
#include "models/context/role_context_table.hpp"
#include "records/reasoning_settings.hpp"
#include "records/unicode_space.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/start_operations.hpp"

namespace mvd {

namespace {

using namespace components;

// One wait of the evaluation on work that runs elsewhere: it ends when the
// work delivers, the task is cancelled, the program stops or the limit
// passes, whichever comes first. The work keeps the state alive and may
// deliver after the waiter has gone.
template <class T>
class Awaited {
 public:
  // The first value wins and a later one is dropped, so a second delivery cannot replace what the
  // waiter is about to take.
  void deliver(T value) {
    std::lock_guard lock(mutex_);
    if (!value_) value_.emplace(std::move(value));
    ready_.notify_all();
  }
  // Taking the mutex matters although nothing is changed under it: without it, a cancel could fall
  // between the waiter's test and its sleep, and the notification would be lost.
  void wake() {
    std::lock_guard lock(mutex_);
    ready_.notify_all();
  }
  // The value, or none when the wait ended first.
  std::optional<T> wait(TaskControl& control, std::stop_token stop,
                        std::optional<std::chrono::steady_clock::duration> limit) {
    // Call this once for each object. The value is moved out but the slot stays filled, so a
    // second wait would return at once with a moved-from value.
    std::unique_lock lock(mutex_);
    const auto done = [&] { return value_.has_value() || control.cancelled(); };
    // The limit becomes a fixed deadline, so early wake-ups do not extend it. A stop request ends
    // either form of the wait through the token.
    if (limit) ready_.wait_until(lock, stop, std::chrono::steady_clock::now() + *limit, done);
    else ready_.wait(lock, stop, done);
    // Only the value is looked at here. When a value and a cancel arrive together, the value is
    // returned and the caller has to ask the control itself.
    if (!value_) return std::nullopt;
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::optional<T> value_;
};

// An empty path is refused before the system call. Links are followed, so a link to a regular file
// counts as one, while a directory does not.
bool is_regular_file(std::string_view path) {
  struct stat st {};
  return !path.empty() && ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// For role "agent", selection "m" and candidates "a" and "b", the text ends in "agent runtime
// model m: a, b".
std::string ambiguity_text(const AmbiguousModelSelection& a) {
  std::string text = "multiple model manifests match " + a.role + " runtime model " + a.selection + ": ";
  for (std::size_t i = 0; i < a.candidates.size(); ++i) text += (i ? ", " : "") + a.candidates[i];
  return text;
}

// What the agent contract decided, in the words the result carries.
struct ContractVerdict {
  std::string status;       // the contract's status name
  std::string reason;       // its reason code
  // In the read-only modes this repeats the contract's status; in the mutating modes it is the
  // name of the authorisation state.
  std::string gate_state;
  std::string gate_reason;
  std::string verification;
  std::string mutation_authority;
  std::string request_id;
  std::optional<std::string> task_id;
  std::optional<GuardrailSummary> guardrail;
  bool ready = false;
  // Stays false in the read-only modes, which return before the authorisation step that could set
  // it.
  bool prepared_execution = false;
};

// Evaluates the contract, then takes one of two ways. A read-only mode derives its gate from the
// contract's status and mutation authority. A mutating mode asks the authorisation step as well,
// and that answer becomes the gate.
ContractVerdict judge(const AgentContractRequest& request, const ProfilePreferences& preferences) {
  const AgentContractResult result = evaluate_agent_request(request);
  ContractVerdict v;
  v.status = std::string(contract_status_name(result.status));
  v.reason = result.reason;
  v.verification = std::string(verdict_name(result.verdict));
  v.mutation_authority = result.mutation_authority;
  v.request_id = result.request_id;
  v.task_id = result.task_id;
  v.ready = result.ready;
  if (result.guardrail) v.guardrail = component_outcome_status(*result.guardrail);
  if (!is_mutating_mode(request.mode)) {
    v.gate_state = v.status;
    v.gate_reason = "mutation authority " + result.mutation_authority;
    return v;
  }
  AuthorizationInput in;
  in.workspace = request.workspace;
  in.task_text = request.task_text;
  // The count is taken from the request's provider list, so that list has to be filled in before
  // this call.
  in.provider_count = request.providers.size();
  in.modes = preferences.modes;
  in.host.fill(true);
  in.grants = {false, false, true, false};
  in.mode = request.mode;
  in.result = result;
  const AuthorizationOutcome authority = authorize_agent_execution(in);
  v.gate_state = std::string(authorization_state_name(authority.state));
  v.gate_reason = authority.reason;
  // "BlockedForMutation" only says that the contract blocked the task. The contract's own reason
  // replaces it, so the reader learns the cause.
  if (result.status == ContractStatus::BLOCKED && authority.reason == "BlockedForMutation") v.gate_reason = result.reason;
  v.prepared_execution = authority.prepared.has_value();
  return v;
}

// Decides whether the native loop may start, by exact comparison of the state names. Renaming a
// state or a reason therefore shuts the gate without a compile error.
bool native_gate_open(TaskMode mode, const ContractVerdict& v) {
  switch (mode) {
    case TaskMode::ask:
    case TaskMode::plan:
    case TaskMode::debug: return v.gate_state == "UNVERIFIED" || v.gate_state == "READONLY";
    // Agent mode opens on a blocked gate, provided the contract's reason is
    // "CapabilityUnavailable". A blocked gate with another reason stays shut, and so does a gate
    // in any other state.
    case TaskMode::agent: return v.gate_state == "BLOCKED" && v.reason == "CapabilityUnavailable";
    case TaskMode::review:
    case TaskMode::multitask: return false;
  }
  return false;
}

CandidateFileSummary candidate_file_view(const CandidateFile& f) {
  CandidateFileSummary view;
  view.path = f.relative_path;
  view.operation = f.operation;
  view.rationale = f.rationale;
  // A file without an earlier hash leaves the base hash at its default.
  if (f.before_hash) view.base_hash = f.before_hash->value;
  view.diff_preview = f.diff;
  view.additions = f.additions;
  view.deletions = f.deletions;
  view.lines = f.lines;
  return view;
}

// Merges the verdict and the end of the run into the result. The run is taken by value and emptied
// field by field, so a field has to be read for the last time before the line that moves it.
RuntimeEvaluationResult assemble(const ContractVerdict& v, TaskMode mode, std::string provider_id,
                                 std::string_view request_id, const RuntimeEvaluationRequest& request,
                                 NativeTaskEnd run) {
  RuntimeEvaluationResult r;
  r.request_id = v.request_id;
  r.task_id = v.task_id;
  // This has to come before the moves below, as it reads the run's status, tool use and
  // verification.
  const VerificationFields f =
      evaluation_verification(v.status, v.reason, v.gate_state, v.gate_reason, run.status, run.tool_use, run.verification);
  r.state = f.state;
  r.reason = f.reason;
  r.gate_state = f.gate_state;
  r.gate_reason = f.gate_reason;
  r.task_operation_state = f.task_operation_state;
  r.mode = task_mode_upper_name(mode);
  r.verification = v.verification;
  r.ready_for_execution = v.ready;
  r.prepared_execution = v.prepared_execution;
  r.guardrail = v.guardrail;
  r.agent_provider_id = std::move(provider_id);
  r.mutation_authority = v.mutation_authority;
  r.model = std::move(run.model);
  r.tool_activity = std::move(run.tool_use);
  // The note is set only for a candidate whose answer contains it. The search has to precede the
  // next line, which moves the answer away.
  if (run.status == "candidate" && run.answer.find(kCandidateNote) != std::string::npos)
    r.proposal_note = std::string(kCandidateNote);
  r.native_answer = std::move(run.answer);
  r.tool_traces = std::move(run.tool_traces);
  r.cancellation = std::move(run.cancellation);
  r.candidate_state = std::move(run.verification);
  if (run.candidate)
    for (const CandidateFile& file : run.candidate->files) r.candidate_files.push_back(candidate_file_view(file));
  // Applied changes take precedence over the candidate, and the latest one is shown. After two
  // applied sets A and B, the change set is B, while the full list further down holds both. The
  // list is moved there, so this copy comes first.
  if (!run.auto_applied_changes.empty()) r.change_set = run.auto_applied_changes.back();
  else if (run.candidate) r.change_set = change_set_from_candidate(*run.candidate);
  r.activities = task_activity(request_id);
  r.validation = std::move(run.last_validation);
  r.authorization_required = run.authorization_required;
  r.structural_authorization_required = run.structural_authorization_required;
  r.applied_change_sets = std::move(run.auto_applied_changes);
  r.validation_history = std::move(run.validation_runs);
  r.autonomy = std::move(run.autonomy);
  r.agent_context = std::move(run.context_usage);
  // The status is moved late because the candidate test above still compares it.
  r.stopped = std::move(run.status);
  r.applied_effort = applied_effort_name(request.work_effort);
  return r;
}

// The capability check of the run's model, bounded and stoppable. None when
// the task was cancelled or the program stops while it waits.
std::optional<Result<void>> checked_capability(RunTime& run_time, RoleKind role, const std::string& model,
                                               const RuntimeStore& selection, TaskControl& control,
                                               std::stop_token stop) {
  // Both the job and this function own the state. When the wait gives up early, the job can still
  // deliver into it without touching a dead object.
  auto state = std::make_shared<Awaited<Result<void>>>();
  // A cancel does not notify the condition by itself; this scope links the two for as long as the
  // function waits.
  CancelWakerScope wakes(&control, [state] { state->wake(); });
  // Role, model and selection are captured by value, because the job may still be running after
  // the caller's objects are gone.
  run_time.spawn_blocking([role, model, selection] { return ensure_model_capability(role, model, selection); },
                          [state](JobOutcome<Result<void>> outcome) {
                            // A job that broke down has no result of its own, so the breakdown is
                            // turned into a failed check and handled like any other failure.
                            state->deliver(outcome.ok() ? std::move(outcome.value())
                                                        : Result<void>(fail(outcome.breakdown())));
                          });
  auto answer = state->wait(control, stop, kCapabilityCheckLimit);
  // Three ends are told apart: a delivered answer, none after a cancel or a stop, and a limit that
  // passed, which goes on to the failure below.
  if (answer || control.cancelled() || stop.stop_requested()) return answer;
  // The check took longer than it may: it counts as a model that does not
  // answer in time.
  return Result<void>(fail(capability_failure_message(role, capability_incompatible(model, "model.agent_timeout"))));
}

// Starts the local model and waits for its endpoint. There is no time limit here: the wait ends
// with a delivery, a cancel or a stop, and the last two give none.
std::optional<Result<std::string>> started_locally(RunTime& run_time, const std::string& model, const std::string& role,
                                                   TaskControl& control, std::stop_token stop) {
  auto state = std::make_shared<Awaited<Result<std::string>>>();
  CancelWakerScope wakes(&control, [state] { state->wake(); });
  ensure_local_model_running(run_time, model, role, false,
                             [state](Result<std::string> endpoint) { state->deliver(std::move(endpoint)); });
  return state->wait(control, stop, std::nullopt);
}

struct ContextWindow {
  std::uint32_t tokens = 0;
  // True only for the active context recorded for the model; a planned or saved size is an
  // expectation.
  bool measured = false;
};

// Three sources are tried in order: the active context, the planned instance, the saved placement.
// Each counts from 512 tokens. With an active size of 300, no planned instance and a placement of
// 16,384, the answer is 16,384, not measured.
std::optional<ContextWindow> context_window_of(const std::string& model) {
  if (const auto active = active_context_for_model(model); active && *active > 511) return ContextWindow{*active, true};
  if (const std::uint32_t planned = instance_context_tokens(model); planned >= 512) return ContextWindow{planned, false};
  if (const auto placement = saved_multi_gpu_placement(model); placement && placement->context_tokens >= 512)
    return ContextWindow{placement->context_tokens, false};
  return std::nullopt;
}

}  // namespace

// Builds the end of a run that did not take place. The cancel flag is read once, so status and
// cancellation agree: "cancelled" with "cancelled", or "not-started" with "none". A program stop
// without a cancel gives the second pair.
NativeTaskEnd not_run_outcome(const TaskControl& control, std::string_view request_id, std::string_view task_id,
                              std::string_view tool_activity, std::string_view model) {
  const bool cancelled = control.cancelled();
  NativeTaskEnd end;
  end.tool_use = std::string(tool_activity);
  end.model = std::string(model);
  end.status = cancelled ? "cancelled" : "not-started";
  end.cancellation = cancelled ? "cancelled" : "none";
  end.verification = "NONE";
  end.autonomy = "always_ask";
  end.context_usage = unmeasured_agent_context_usage();
  end.request_id = std::string(request_id);
  end.task_id = std::string(task_id);
  return end;
}

// Blocks until the task ends. A failed mode, profile or component registry read is returned as an
// error. After the verdict, a stop is returned as a result whose status and answer tell why.
Result<RuntimeEvaluationResult> evaluate_runtime_task(RunTime& run_time, const RuntimeEvaluationRequest& request,
                                                      std::stop_token stop) {
  // 1. The mode, before anything is registered.
  const TaskMode mode = TRY(parse_interaction_mode(request.mode));

  // 2. The ids, trimmed once; the registration lasts as long as this call.
  const std::string request_id(trim_unicode_space(request.request_id));
  const std::string task_id = effective_task_id(request);
  // The guard has to outlive every use of the control reference taken from it, so it is held to
  // the end of the function.
  TaskRegistrationGuard registration = register_evaluation_task(request_id, task_id);
  TaskControl& control = *registration.control();

  // 3. The profile's preferences.
  ActiveProfilePreferences active = TRY(active_profile_preferences());
  ProfilePreferences& preferences = active.preferences;
  apply_external_guardrail_default(preferences, active.profile);

  // 4. The built-in model manifests and the profile's choices among them.
  const std::vector<ModelManifest> model_manifests = parse_builtin_model_manifests(BUILTIN_MODEL_MANIFESTS);
  // Several matching manifests end the evaluation with a request for a decision instead of picking
  // one.
  if (const auto ambiguous = resolve_builtin_role_models(preferences, model_manifests))
    return decision_required_outcome(request, mode, ambiguity_text(*ambiguous));

  // 5. The chosen agent provider.
  auto provider_setting = AgentProviderSetting::load();
  if (!provider_setting) return unavailable_outcome(request, mode, provider_setting.message());
  const std::string provider_id = std::move(provider_setting).value();

  // 6. What the local Ollama server lists; any failure, a cancel included,
  // is an empty list that counts as not listed.
  const auto listing = list_ollama_tags(&control);
  const std::vector<std::string> listed = listing.ok() ? *listing : std::vector<std::string>{};

  // 7. The components at hand: the listed built-in models, then the role
  // models filled in from the runtime selection, read once for the whole
  // evaluation. A selection that cannot be read is the answer: going on
  // without it would blame a model nobody left unselected.
  const Result<RuntimeStore> loaded = RuntimeStore::load(runtime_selection_path());
  if (!loaded) return unavailable_outcome(request, mode, loaded.message());
  const RuntimeStore& selection = *loaded;
  std::vector<AvailableComponent> available;
  listed_builtin_manifest_ids(available, model_manifests, listed);
  front_and_agent_bindings(preferences, available, &selection);

  // 8. Whether the native agent has its model.
  const auto coding = builtin_coding_model_listed(listing.ok(), listed);
  bool reachable = coding.list_obtained;
  bool model_listed = coding.coding_model_listed;
  // The selection can vouch for the agent's model when the listing does not. Both flags are raised
  // together, since a failed listing leaves the first one false as well.
  if (!model_listed && native_agent_model_detected(selection)) reachable = model_listed = true;

  // 9. The provider the contract will judge. The chosen provider is the
  // agent the task asks for, whatever agent the profile names.
  std::vector<AgentManifest> agent_manifests;
  std::unique_ptr<AgentProvider> provider;
  if (provider_id == kNativeProviderId) {
    agent_manifests.push_back(native_agent_manifest());
    provider = std::make_unique<NativeAgentProvider>(reachable, model_listed);
  } else if (auto external = external_provider_descriptor(provider_id)) {
    agent_manifests.push_back(std::move(external->manifest));
    provider = std::move(external->provider);
  } else {
    return unavailable_outcome(request, mode, "unknown agent provider " + provider_id);
  }
  // The chosen provider is declared available and also written over the profile's agent, so the
  // contract sees the same id in both places.
  available.push_back({ComponentType::Agent, provider_id});
  preferences.agent = provider_id;

  // 10. The guardrails installed on this machine that may run for this
  // profile, each after its capabilities handshake.
  const std::vector<InstalledComponent> installations = TRY(load_machine_local_registry());
  std::vector<GuardrailManifest> guardrail_manifests;
  std::vector<ExternalGuardrailAdapter> adapters;
  for (const std::string& id : guardrail_candidate_ids(preferences.guardrail, installations)) {
    const InstalledComponent* entry = find_installed_component(installations, ComponentType::Guardrail, id);
    // An id that is not installed, or for which an unconfirmed reason is returned, is skipped in
    // silence and reaches neither the contract nor the probe.
    if (!entry || unconfirmed_guardrail_reason(active.profile.guardrail, installations, id)) continue;
    available.push_back({ComponentType::Guardrail, id});
    guardrail_manifests.push_back(external_guardrail_provider(id));
    // The probe gets an id of its own: request "r1" and guardrail "g" give "r1-g". A probe without
    // an adapter still leaves the guardrail listed as available, only with no adapter behind it.
    GuardrailProbeReport report = probe_external_guardrail_capabilities(*entry, request_id + "-" + id);
    if (report.adapter) adapters.push_back(std::move(*report.adapter));
  }

  // 11. The agent contract, and for the mutating modes the authority.
  AgentContractRequest contract;
  contract.workspace = request.workspace;
  contract.request_id = request_id;
  contract.task_text = std::string(trim_unicode_space(request.user_input));
  contract.preferences = preferences;
  contract.task_id = task_id;
  contract.mode = mode;
  // The lists moved into the contract from here on must not be read again under their old names.
  contract.available = std::move(available);
  contract.agent_manifests = std::move(agent_manifests);
  // The contract holds a plain pointer, and the provider above keeps ownership. It has to stay
  // alive until the contract has been judged.
  contract.providers = {provider.get()};
  contract.host.fill(true);
  contract.policy.allow_off = true;
  contract.policy.capabilities = true;
  contract.guardrail_manifests = std::move(guardrail_manifests);
  contract.adapters = std::move(adapters);
  contract.installations = installations;
  const ContractVerdict verdict = judge(contract, preferences);
  // The remaining exits go through this helper, so the verdict reaches the page whether or not the
  // loop ran. It captures by reference and is for use inside this call only.
  const auto answer = [&](NativeTaskEnd run) -> Result<RuntimeEvaluationResult> {
    return assemble(verdict, mode, provider_id, request_id, request, std::move(run));
  };

  // 12. The native gate; a cancel that came first also ends here.
  const std::string workspace(trim_unicode_space(request.workspace.value_or("")));
  // Four things end the evaluation without a run: a provider other than the native one, a blank
  // workspace, a shut gate, or a cancel.
  if (provider_id != kNativeProviderId || workspace.empty() || !native_gate_open(mode, verdict) || control.cancelled())
    return answer(not_run_outcome(control, request_id, task_id, "NONE", ""));

  // 13. The model of the run.
  const bool front = mode == TaskMode::ask;
  const RuntimeStore view = RuntimeStore::binding_for_role(selection, front ? "front" : "agent");
  const std::string model(trim_unicode_space(front ? view.front_model : view.coding_model));

  // 14. The capability preflight.
  const auto capability =
      checked_capability(run_time, front ? RoleKind::front : RoleKind::agent, model, selection, control, stop);
  // None means that the wait was cut short, which is different from a check that failed.
  if (!capability) return answer(not_run_outcome(control, request_id, task_id, "NONE", model));
  if (!capability->ok()) {
    NativeTaskEnd run = not_run_outcome(control, request_id, task_id, "MODEL_PREFLIGHT", model);
    run.answer = capability->message();
    // The status is changed only without a cancel, so a cancel during the check is still reported
    // as "cancelled".
    if (!control.cancelled()) run.status = "model_preflight";
    return answer(std::move(run));
  }

  // 15. A local model file gets served before its window is read.
  if (!active_context_for_model(model) && is_regular_file(model)) {
    const auto started = started_locally(run_time, model, front ? "front" : "agent", control, stop);
    if (!started) return answer(not_run_outcome(control, request_id, task_id, "NONE", model));
    // A failed start keeps the status that the outcome was built with; its message becomes the
    // answer.
    if (!started->ok()) {
      NativeTaskEnd run = not_run_outcome(control, request_id, task_id, "CONTEXT", model);
      run.answer = started->message();
      return answer(std::move(run));
    }
    (void)served_context_size(model);
  }

  // 16. The context window.
  const auto window = context_window_of(model);
  // No size is assumed when the three sources are silent: the task ends with an explanation, and
  // the loop is not entered.
  if (!window) {
    NativeTaskEnd run = not_run_outcome(control, request_id, task_id, "CONTEXT", model);
    run.answer = i18n_translate("context.window_unmeasured");
    if (!control.cancelled()) run.status = "context_unmeasured";
    return answer(std::move(run));
  }

  // 17. The run.
  NativeLoopInput input;
  input.request_id = request_id;
  input.task_id = task_id;
  input.workspace = workspace;
  input.model = model;
  input.user_input = request.user_input;
  input.autonomy = request.autonomy;
  input.live_facts = request.live_facts;
  input.conversation = request.conversation;
  input.pinned_context = request.pinned_context;
  input.compacted_context = request.compacted_context;
  input.prior_reads = request.prior_reads;
  // The shared handle is passed, not the reference used above, so the loop holds the control
  // itself.
  input.control = registration.control();
  input.run_time = &run_time;  // validations run on its blocking pool
  input.covered_message_count = request.covered_message_count;
  input.context_window = window->tokens;
  // The loop is told whether the size was recorded as active or only planned.
  input.context_window_measured = window->measured;
  const std::string_view web = trim_unicode_space(request.web_access);
  // Web access is opt-in: after trimming, one of these two exact words grants it, and other text,
  // blank included, leaves it off.
  input.web_access = web == "readonly" || web == "lecture";
  // Effort and mode travel as bytes in the loop's input, so both enums have to fit in eight bits.
  input.work_effort = static_cast<std::uint8_t>(parse_work_effort(request.work_effort));
  input.mode = static_cast<std::uint8_t>(mode);
  GenerationSettings settings{request.native_reasoning, input.work_effort};
  return answer(run_native_tool_loop(settings, input, stop));
}

void bind_task_evaluation_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind_deferred<Result<RuntimeEvaluationResult>>(
      "runtime_task_evaluate",
      [&run_time](ipc::Reply<Result<RuntimeEvaluationResult>> reply, RuntimeEvaluationRequest request) {
        // The thread outlives this handler, so it shares ownership of the request. The run time is
        // captured by reference and has to outlive the thread.
        auto shared = std::make_shared<RuntimeEvaluationRequest>(std::move(request));
        const bool started =
            run_time.spawn_thread("mvd-task-eval", [&run_time, reply, shared](std::stop_token stop) {
              auto result = evaluate_runtime_task(run_time, *shared, stop);
              // Success is sent as JSON written by the evaluation's own writer; a failure carries
              // its message alone.
              if (result) reply.responder().succeed_json(write_evaluation_result(*result));
              else reply.responder().fail(result.message());
            });
        // The thread would have replied; since it did not start, the refusal is sent from here.
        if (!started) reply(Result<RuntimeEvaluationResult>(Error("La tâche n'a pas pu démarrer : arrêt en cours.")));
      },
      ipc::arg<RuntimeEvaluationRequest>("request"));
}

}  // namespace mvd
