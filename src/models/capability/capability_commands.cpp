/*
 * Answers the commands about model abilities and gates the use of a model in a role. Each path
 * turns the stored selection into a view for one role, whose runtime id and base URL form the
 * cache key, then reads a cached proof or runs a probe. The gate probes only when the cache gives
 * no verdict, while the probe commands do so whenever a model is named. After a probe command, the
 * cache is read again before the model is called ready.
 */
#include "models/capability/capability_commands.hpp"

#include "app/message_catalog.hpp"
#include "ipc/command_call.hpp"
#include "ipc/command_registry.hpp"
#include "models/capability/capability_probe.hpp"
#include "records/unicode_space.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd {
namespace {

std::string_view role_name(RoleKind role) {
  return role == RoleKind::agent ? "agent" : role == RoleKind::vision ? "vision" : "front";
}

// The front view carrying the fast binding, its runtime id as stored.
RuntimeStore fast_view(const RuntimeStore& store) {
  // Starts from the front view, then overwrites the role, the model and the runtime id together;
  // leaving one out would mix two bindings in one view.
  RuntimeStore view = RuntimeStore::binding_for_role(store, "front");
  view.front_role = store.fast_role;
  view.front_model = store.fast_role.model_id;
  view.runtime_id = store.fast_role.runtime_id;
  return view;
}

}  // namespace

Result<void> ensure_model_capability(RoleKind role, std::string_view model_id) {
  auto loaded = RuntimeStore::load(runtime_selection_path());
  // A selection that does not load is replaced by a blank one on the managed runtime, so the check
  // still runs for the given model instead of ending here.
  const RuntimeStore store =
      loaded.ok() ? std::move(loaded.value()) : RuntimeStore::make(std::string(kLocalRuntimeId), "", "", "", std::nullopt);
  return ensure_model_capability(role, model_id, store);
}

Result<void> ensure_model_capability(RoleKind role, std::string_view model_id, const RuntimeStore& selection) {
  const RuntimeStore view = RuntimeStore::binding_for_role(selection, role_name(role));
  const auto path = model_capability_cache_path();
  const std::string endpoint = capability_endpoint_fingerprint(view.runtime_id, view.base_url);
  // The view's own endpoint is used, so a proof obtained on another server doesn't count for this
  // role.
  const auto proof = find_cached_capability(path, view.runtime_id, endpoint, model_id);
  const CapabilityCheck check = check_role_capability(proof, role, model_id);
  if (check.allowed) return {};
  // No proof yet, or one that only says the model did not answer in time
  // (no verdict: it is tried again, with the longer budget at once; the
  // pace of that earlier try is not known here).
  const bool timed_out = proof && proof->reason == kProbeTimeoutReason;
  // A proof with a real negative verdict is not probed again and goes straight to the refusal at
  // the end, as does a blank model id.
  if (!trim_white_space(model_id).empty() && (!proof || timed_out)) {
    auto probed = probe_to_a_verdict(path, model_id, role_name(role), view, nullptr,
                                     timed_out ? ProbeTry::after(ProbeTry::first()) : ProbeTry::first());
    if (!probed.ok()) return fail(capability_reprobe_message(probed.message()));
    // Judged on the outcome just returned, not on a new lookup, so the gate can pass even when
    // nothing could be recorded.
    const CapabilityCheck after = check_role_capability(*probed, role, model_id);
    if (after.allowed) return {};
    return fail(capability_failure_message(role, after));
  }
  return fail(capability_failure_message(role, check));
}

Result<RoleCapabilityStatus> model_capability_role_states() {
  // Unlike the gate, this passes a load failure on to the caller.
  const RuntimeStore store = TRY(RuntimeStore::load(runtime_selection_path()));
  RoleCapabilityStatus status;
  status.front = capability_role_state(RuntimeStore::binding_for_role(store, "front"), "front", store.front_role.model_id);
  // The binding is called "agent" in the selection, but its state is reported as "coding".
  status.coding = capability_role_state(RuntimeStore::binding_for_role(store, "agent"), "coding", store.agent_role.model_id);
  const RoleBinding& vision = store.vision_role;
  // Vision needs both a runtime and a model before the cache is consulted; the fast role below
  // needs only a model. A blank binding is reported as unavailable.
  status.vision = !trim_white_space(vision.runtime_id).empty() && !trim_white_space(vision.model_id).empty()
                      ? capability_role_state(RuntimeStore::binding_for_role(store, "vision"), "vision", vision.model_id)
                      : unavailable_role_state("vision", "");
  status.fast = !trim_white_space(store.fast_role.model_id).empty()
                    ? capability_role_state(fast_view(store), "fast", store.fast_role.model_id)
                    : unavailable_role_state("fast", "");
  return status;
}

std::vector<CapabilitySummary> model_capability_cache_list() {
  // An empty list from a file that does not read says why.
  if (auto notice = capability_cache_notice()) tell_in_answer(std::move(*notice));
  std::vector<CapabilitySummary> out;
  // Entries of another probe version are left out. The fingerprint is not compared, so a listed
  // model may still be refused by a lookup, for instance after its file changed.
  for (const auto& e : load_capability_cache(model_capability_cache_path()).entries)
    if (e.probe_version == kCapabilityProbeVersion)
      out.push_back({e.model_id, e.usable_as_front, e.usable_as_coding_agent, e.vision, e.tools, e.probe_version});
  return out;
}

// The probe's answer. A proof that could not be kept (no cache file, or no
// local executable to tie it to) must not read as ready: the next turn
// looks the proof up and would refuse the model.
RoleCapabilityState capability_probe_state(std::string_view role, const std::string& model, const RuntimeStore& view,
                                 const CapabilityOutcome& outcome) {
  RoleCapabilityState s = role_state_from_capability(role, model, outcome);
  const std::string endpoint = capability_endpoint_fingerprint(view.runtime_id, view.base_url);
  // Only "ready" is checked again; the other states are returned as they are. The key is built
  // from the same view the probe used, or the proof would not be found.
  if (s.state == "ready" && !find_cached_capability(model_capability_cache_path(), view.runtime_id, endpoint, model)) {
    s.state = "unprobed";
    s.detail = i18n_translate("model.proof_not_recorded");
  }
  return s;
}

Result<RoleCapabilityState> model_capability_probe(std::string_view role_text) {
  const std::string role(trim_white_space(role_text));
  const RuntimeStore store = TRY(RuntimeStore::load(runtime_selection_path()));
  const std::string model = TRY(role_model_id(store, role));
  // A role without a model is an ordinary answer, not a failure, and no probe is started.
  if (trim_white_space(model).empty()) return unavailable_role_state(role, model);
  // "fast" and "coding" are names of the command, not of bindings, so they are mapped here; other
  // roles are passed on unchanged.
  const RuntimeStore view = role == "fast"     ? fast_view(store)
                            : role == "coding" ? RuntimeStore::binding_for_role(store, "agent")
                                               : RuntimeStore::binding_for_role(store, role);
  const CapabilityOutcome outcome = TRY(probe_to_a_verdict(model_capability_cache_path(), model, role, view, nullptr));
  return capability_probe_state(role, model, view, outcome);
}

Result<RoleCapabilityState> model_capability_probe_file(std::string_view model_file) {
  const std::string path(trim_white_space(model_file));
  if (path.empty()) return unavailable_role_state("front", "");
  RuntimeStore view = TRY(RuntimeStore::load(runtime_selection_path()));
  // A file path is run by the managed runtime, even when the selection names another one. Without
  // this, the proof would be stored under the other runtime's key.
  view.runtime_id = std::string(kLocalRuntimeId);
  const CapabilityOutcome outcome = TRY(probe_to_a_verdict(model_capability_cache_path(), path, "", view, nullptr));
  // Reported as the front role, although the probe was given a blank role.
  return capability_probe_state("front", path, view, outcome);
}

void bind_capability_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  // The status and both probes go through the blocking form with `run_time`; the list, which only
  // reads the cache file, is bound directly.
  registry.bind_blocking("model_capability_status", run_time, [] { return model_capability_role_states(); });
  registry.bind("model_capability_cache_list", [] { return model_capability_cache_list(); });
  registry.bind_blocking(
      "model_capability_probe", run_time, [](std::string role) { return model_capability_probe(role); },
      ipc::arg<std::string>("role"));
  registry.bind_blocking(
      "model_capability_probe_file", run_time, [](std::string file) { return model_capability_probe_file(file); },
      ipc::arg<std::string>("modelFile"));
}

}  // namespace mvd
