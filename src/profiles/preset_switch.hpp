// The agent's move onto a stored preset: what the new placement would
// collide with is stopped, the agent role goes to an instance of the
// preset's model placed as the preset says, the runtime selection follows,
// that instance is started, and only then is the preset recorded as active.
// The preset file, the placement file and the runtime selection (with their
// backup generations) are snapshotted and journalled first and written back
// when a step after the first write fails.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/placement_store.hpp"
#include "ipc/command_registry.hpp"
#include "platform/result.hpp"
#include "profiles/config_snapshot.hpp"
#include "profiles/preset_records.hpp"

namespace mvd {
class RunTime;

inline constexpr std::string_view kChangeBusyText = "Un changement d’agent est déjà en cours.";
inline constexpr std::string_view kReplyRunningText = "Changement impossible pendant une réponse.";
inline constexpr std::string_view kPresetNotFoundText = "Préréglage introuvable.";
inline constexpr std::string_view kModelFileMissingText =
    "Le fichier du modèle est introuvable. Aucun modèle n’a été désinstallé.";
inline constexpr std::string_view kPlacementPathText = "Emplacement de configuration indisponible.";
inline constexpr std::string_view kSelectionPathText = "Emplacement du service d’exécution indisponible.";
inline constexpr std::string_view kLoadFailedPrefix = "Chargement impossible. ";
inline constexpr std::string_view kRestoreIncompleteText = " Restauration incomplète : ";

struct PresetSwitchResult {
  bool ok = false;
  std::string active_id;
  std::string previous_id;
  std::string name;
  std::string model_file;
  std::uint32_t context_kept = 0;
  bool context_unmatched = false;
  std::vector<ContextHint> hints;
  std::string error;
  bool restored = false;
  static constexpr auto json_fields() {
    using S = PresetSwitchResult;
    return codec::record<S>(
        "PresetSwitchResult", codec::field("ok", &S::ok), codec::field("active_id", &S::active_id),
        codec::field("previous_id", &S::previous_id), codec::field("name", &S::name),
        codec::field("model_file", &S::model_file), codec::field("context_kept", &S::context_kept),
        codec::field("context_unmatched", &S::context_unmatched), codec::field("hints", &S::hints),
        codec::field("error", &S::error), codec::field("restored", &S::restored));
  }
};

// Stopping is needed when an instance serves "agent", or (only while the
// preset's model runs) is of the preset's model, and collides with the
// preset's placement.
bool agent_stop_needed(const std::vector<InstanceRecord>& instances, const AgentPreset& preset, bool preset_running);
// The instances a needed stop ends, in list order: those serving "agent"
// and those of the preset's model.
std::vector<InstanceRecord> instances_to_stop(const std::vector<InstanceRecord>& instances,
                                              const AgentPreset& preset);

// Puts the snapshot back and builds the failed answer: `restored` true with
// `reason`, or false with reason + " Restauration incomplète : " + failures.
PresetSwitchResult rollback_preset_switch(const ConfigSnapshot& snapshot, const std::string& previous_id,
                                          const std::string& reason);

// Answers once through `done`: a result, or the failure text that rejects
// the call. The file work runs on the blocking pool; the only wait is the
// start of the new instance.
using PresetSwitchDone = std::function<void(Result<PresetSwitchResult>)>;
void agent_preset_switch(RunTime& run_time, std::string id, PresetSwitchDone done);

void bind_preset_switch_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
