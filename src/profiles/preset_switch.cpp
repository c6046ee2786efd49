/*
 * Moves the agent to another preset as one change that either completes or tries to put the
 * configuration files back. A blocking step checks the request, snapshots the files, stops
 * instances in the way, writes a journal and edits placement and runtime selection. The instance
 * is then started, and a second blocking step saves the active id, last, so that it never names a
 * preset that failed to load. One shared state passes from callback to callback and holds the
 * change flag until the answer. On failure, the instances that were stopped are started again
 * before the caller is told.
 */
#include "profiles/preset_switch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hardware/placement_store.hpp"
#include "ipc/run_time.hpp"
#include "profiles/preset_binding.hpp"
#include "profiles/preset_hints.hpp"
#include "profiles/preset_store.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/residency.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/start_operations.hpp"
#include "runtime/stop_servers.hpp"

namespace mvd {
namespace {

bool serves(const InstanceRecord& r, std::string_view role) {
  return std::find(r.roles.begin(), r.roles.end(), role) != r.roles.end();
}

// Links are followed, so a link to a regular file passes, while a folder or a dangling link does
// not.
bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

PresetSwitchResult refused(std::string error, std::string previous) {
  PresetSwitchResult r;
  r.error = std::move(error);
  // The copy must come before the move on the next line. Both ids are the same because a refused
  // switch leaves the earlier preset active.
  r.active_id = previous;
  r.previous_id = std::move(previous);
  return r;
}

// Everything one switch carries from its first step to its answer. The
// guard holds the change flag for as long as the switch lives; a switch
// dropped after its first write (its task abandoned) puts the files back.
struct SwitchState {
  std::optional<PresetChangeGuard> guard;
  PresetSwitchDone done;
  PresetFile::Loaded presets;
  AgentPreset preset;
  std::string previous_id;
  ConfigSnapshot snapshot;
  // Set only once the journal is written, just before the first edit, so it also marks that the
  // files may have changed. The destructor and the breakdown path rely on this.
  std::optional<std::filesystem::path> journal;
  std::uint32_t kept = 0;
  std::string instance_id;
  // The instances that ran and that the switch stopped for the new agent.
  std::vector<std::string> stopped;
  bool answered = false;

  // The journal goes, then the flag, then the answer: a caller told of the
  // outcome can start the next change at once.
  void answer(Result<PresetSwitchResult> outcome) {
    // Makes the answer happen at most once, and turns the destructor into a no-op afterwards.
    // Answering removes the journal without restoring anything, so a failure after the first edit
    // must go through roll_back first.
    if (answered) return;
    answered = true;
    if (journal) remove_change_journal(*journal);
    journal.reset();
    guard.reset();
    if (done) done(std::move(outcome));
  }

  PresetSwitchResult roll_back(const std::string& reason) const {
    return rollback_preset_switch(snapshot, previous_id, reason);
  }

  // Runs when the last callback holding the state is gone without an answer. There is nobody left
  // to tell, so the restore result is dropped. The guard is a member and is released after this
  // body, so no other change can start during the restore.
  ~SwitchState() {
    if (answered) return;
    if (journal) {
      (void)restore_snapshot(snapshot);
      remove_change_journal(*journal);
    }
  }
};

// Steps up to the start: a rejection, a final result, or none when the
// instance `state->instance_id` is to be started.
Result<std::optional<PresetSwitchResult>> prepare_switch(SwitchState& state, const std::string& id) {
  // Checked before anything is read or stopped, so a reply under way is not cut off. The preset
  // file is not loaded yet, hence the empty previous id.
  for (const auto& model : running_instance_models()) {
    if (model_in_use(model)) return std::optional(refused(std::string(kReplyRunningText), ""));
  }
  state.presets = TRY(PresetFile::load());
  state.previous_id = state.presets.file.active_id;
  const auto& list = state.presets.file.presets;
  auto found = std::find_if(list.begin(), list.end(), [&](const AgentPreset& p) { return p.id == id; });
  if (found == list.end()) return std::optional(refused(std::string(kPresetNotFoundText), state.previous_id));
  state.preset = *found;
  const AgentPreset& preset = state.preset;
  if (!regular_file(preset.model_file))
    return std::optional(refused(std::string(kModelFileMissingText), state.previous_id));

  // The file save_placement_file writes, wherever MVD_MODEL_PLACEMENT puts it.
  const auto placement_path = placement_file_path();
  if (!placement_path) return fail(std::string(kPlacementPathText));
  const auto selection_path = runtime_selection_path();
  if (!selection_path) return fail(std::string(kSelectionPathText));
  // Covers all three files the switch may write, including the preset file that is saved only at
  // the end. An early return up to here has stopped nothing.
  state.snapshot = TRY(snapshot_files({state.presets.path, *placement_path, *selection_path}));
  TRY(backup_placement_file());

  const auto instances = load_instance_records();
  // Read before the placement edit, which may change these instances. The request of 0 is below
  // 512, so the agent's instance decides, then this model's; 0 remains when there is neither.
  const std::uint32_t previous_context = agent_context_for_model(instances, preset.model_file, 0);
  const std::string key = model_file_key(preset.model_file);
  // Taken before the stops: asked for afterwards, the list could no longer show which instances
  // have to be started again.
  const auto running = running_instance_models();
  const bool preset_running = std::any_of(running.begin(), running.end(),
                                          [&](const std::string& m) { return model_file_key(m) == key; });
  if (agent_stop_needed(instances, preset, preset_running)) {
    for (const auto& r : instances_to_stop(instances, preset)) {
      const std::string stopped_key = model_file_key(r.model_file);
      // Instances that were not running get the stop calls too, but are not noted for a restart.
      if (std::any_of(running.begin(), running.end(),
                      [&](const std::string& m) { return model_file_key(m) == stopped_key; }))
        state.stopped.push_back(r.id);
      local_instance_stop(r.id);
      stop_local_runtime_quiet(r.model_file);
    }
  }

  const auto journal = preset_change_journal_path();
  if (!journal) return fail(std::string(kPlacementPathText));
  // If this write fails, no configuration file has been edited, so a plain error is enough and
  // state.journal stays empty.
  TRY(write_change_journal(*journal, state.snapshot));
  state.journal = journal;

  std::uint32_t kept = 0;
  // TRY inside the lambda leaves only the lambda; the failure comes back in `placed` and leads to
  // the roll-back below.
  auto placed = edit_placement_file([&](PlacementFile& file) -> Result<void> {
    kept = TRY(bind_preset_role(file, preset, previous_context, "agent"));
    return {};
  });
  if (!placed) return std::optional(state.roll_back(placed.error().message));
  state.kept = kept;
  auto selected = select_local_runtime_models(preset.model_file, preset.runtime_id);
  if (!selected) return std::optional(state.roll_back(selected.error().message));

  // The records are read again because the edit may have added or changed the instance for this
  // model. The first one with the model's key is started.
  for (const auto& r : load_instance_records()) {
    if (model_file_key(r.model_file) == key) {
      state.instance_id = r.id;
      break;
    }
  }
  // An empty optional inside a successful result means "go on and start"; a filled one is already
  // the final answer.
  return std::optional<PresetSwitchResult>();
}

// Steps after the start: record the preset and answer.
PresetSwitchResult finish_switch(SwitchState& state, Result<std::string> started) {
  if (!started) {
    // The instance is stopped before the roll-back takes away the configuration it was started
    // with.
    local_instance_stop(state.instance_id);
    return state.roll_back(std::string(kLoadFailedPrefix) + started.error().message);
  }
  // Starts from the copy loaded at the beginning and changes only the active id. The change flag
  // is still held, so another preset switch cannot have saved in between.
  PresetFile file = state.presets.file;
  file.active_id = state.preset.id;
  auto saved = PresetFile::save(state.presets.path, file);
  if (!saved) {
    local_instance_stop(state.instance_id);
    return state.roll_back(saved.error().message);
  }
  PresetSwitchResult r;
  r.ok = true;
  r.active_id = state.preset.id;
  r.previous_id = state.previous_id;
  r.name = state.preset.name;
  r.model_file = state.preset.model_file;
  r.context_kept = state.kept;
  r.hints = preset_context_hints(state.preset, load_measure_rows(), load_all_calibration_records());
  // Needs the hints from the line above, since their sizes are part of the known ones.
  r.context_unmatched = context_is_unmatched(state.kept, known_context_sizes(state.preset.model_file, r.hints));
  return r;
}

}  // namespace

// An instance with the agent role counts even when it is not running; one that merely uses the
// preset's model counts only when that model runs. Either must also overlap the preset's
// placement.
bool agent_stop_needed(const std::vector<InstanceRecord>& instances, const AgentPreset& preset, bool preset_running) {
  const std::string key = model_file_key(preset.model_file);
  return std::any_of(instances.begin(), instances.end(), [&](const InstanceRecord& r) {
    const bool candidate = serves(r, "agent") || (preset_running && model_file_key(r.model_file) == key);
    return candidate && instances_overlap(r.model_file, r.gpu_ids, preset.model_file, preset.gpu_ids);
  });
}

// There is no overlap test here: once agent_stop_needed has found one overlap, all of these go.
// With agents A and B and only A overlapping, both are returned. List order is kept and becomes
// the restart order.
std::vector<InstanceRecord> instances_to_stop(const std::vector<InstanceRecord>& instances,
                                              const AgentPreset& preset) {
  const std::string key = model_file_key(preset.model_file);
  std::vector<InstanceRecord> out;
  for (const auto& r : instances) {
    if (serves(r, "agent") || model_file_key(r.model_file) == key) out.push_back(r);
  }
  return out;
}

PresetSwitchResult rollback_preset_switch(const ConfigSnapshot& snapshot, const std::string& previous_id,
                                          const std::string& reason) {
  PresetSwitchResult r = refused(reason, previous_id);
  auto restored = restore_snapshot(snapshot);
  if (restored) {
    r.restored = true;
  } else {
    // Appended to the reason, so the first cause stays readable beside the restore failure.
    r.error += std::string(kRestoreIncompleteText) + restored.error().message;
  }
  return r;
}

// A switch that failed once it had stopped instances starts them again, in
// their order and with the files already put back, before it answers.
void answer_after_restarts(RunTime& run_time, const std::shared_ptr<SwitchState>& state,
                           Result<PresetSwitchResult> outcome) {
  // Failure has two forms: an error, or a result whose ok is false, as a refusal or roll-back
  // gives.
  const bool failed = !outcome.ok() || !outcome->ok;
  if (!failed || state->stopped.empty()) {
    state->answer(std::move(outcome));
    return;
  }
  // Removed before the start, so the chain shrinks by one each time and ends even if a restart
  // fails. A failed restart is ignored and does not replace the original outcome.
  const std::string next = state->stopped.front();
  state->stopped.erase(state->stopped.begin());
  start_configured_instance(run_time, next, false,
                            [state, &run_time, outcome = std::move(outcome)](Result<std::string>) mutable {
                              answer_after_restarts(run_time, state, std::move(outcome));
                            });
}

void agent_preset_switch(RunTime& run_time, std::string id, PresetSwitchDone done) {
  // Taken before any state exists, so a second switch is told at once, through a direct call to
  // `done`, and touches nothing.
  auto guard = PresetChangeGuard::take(kChangeBusyText);
  if (!guard) {
    done(fail(guard.message()));
    return;
  }
  auto state = std::make_shared<SwitchState>();
  state->guard.emplace(std::move(*guard));
  state->done = std::move(done);
  run_time.spawn_blocking(
      [state, id = std::move(id)] { return prepare_switch(*state, id); },
      [state, &run_time](JobOutcome<Result<std::optional<PresetSwitchResult>>> outcome) {
        if (!outcome.ok()) {
          // With a journal the files may be half edited and are rolled back; without one nothing
          // was edited and the error goes out alone.
          answer_after_restarts(run_time, state,
                                state->journal ? Result<PresetSwitchResult>(state->roll_back(outcome.breakdown()))
                                               : Result<PresetSwitchResult>(fail(outcome.breakdown())));
          return;
        }
        auto& prepared = outcome.value();
        // No roll-back is needed: prepare_switch returns a plain error only before the journal is
        // set. Later failures arrive as a filled result, already rolled back.
        if (!prepared) {
          answer_after_restarts(run_time, state, fail(prepared.error().message));
          return;
        }
        if (*prepared) {
          answer_after_restarts(run_time, state, std::move(**prepared));
          return;
        }
        start_configured_instance(run_time, state->instance_id, false, [state, &run_time](Result<std::string> r) {
          // Finishing reads and writes files, so it goes back to a blocking job instead of running
          // in the start's callback.
          run_time.spawn_blocking([state, r = std::move(r)]() mutable { return finish_switch(*state, std::move(r)); },
                                  [state, &run_time](JobOutcome<PresetSwitchResult> finished) {
                                    // The journal is still there, as only the answer removes it.
                                    // The snapshot includes the preset file, so an active id saved
                                    // just before a breakdown is undone as well.
                                    answer_after_restarts(run_time, state,
                                                          finished.ok() ? std::move(finished.value())
                                                                        : state->roll_back(finished.breakdown()));
                                  });
        });
      });
}

void bind_preset_switch_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind_deferred<Result<PresetSwitchResult>>(
      "agent_preset_switch",
      [&run_time](ipc::Reply<Result<PresetSwitchResult>> reply, std::string id) {
        // The reply is copied into the callback because the answer usually comes long after this
        // handler has returned.
        agent_preset_switch(run_time, std::move(id), [reply](Result<PresetSwitchResult> r) { reply(std::move(r)); });
      },
      ipc::arg<std::string>("id"));
}

}  // namespace mvd
