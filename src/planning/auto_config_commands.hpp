// The automatic configuration's commands: the preset proposals and the
// per-model choices built afresh for this machine, and the apply that turns
// one of them into the saved configuration of the agent (its instance, the
// residency policy and the runtime settings, put back as they were when a
// later save fails).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/gpu_inventory.hpp"
#include "hardware/machine_profile.hpp"
#include "hardware/placement_store.hpp"
#include "ipc/run_time.hpp"
#include "models/catalog/model_catalog_view.hpp"
#include "planning/auto_config/auto_config.hpp"
#include "platform/result.hpp"
#include "runtime/residency.hpp"
#include "runtime/runtime_settings.hpp"

namespace mvd {

namespace ipc {
class CommandRegistry;
}

inline constexpr std::string_view kApplyWorkRunning =
    "Attendez la fin des tâches et téléchargements avant de changer la configuration.";
inline constexpr std::string_view kProposalChanged = "La recommandation a changé. Actualisez l'aperçu.";
inline constexpr std::string_view kModelNotInstalled = "Installez d'abord le modèle puis actualisez l'aperçu.";
inline constexpr std::string_view kWorkStarted = "Une tâche vient de démarrer. Réessayez après sa fin.";
inline constexpr std::string_view kInstanceMissing = "Instance introuvable";
inline constexpr std::string_view kInventoryMissing = "Inventaire matériel absent";

// The logical processors as the system lists them.
struct ProcessorFacts {
  std::string brand;  // "model name" of the first processor; empty when none
  std::uint64_t count = 0;
};
// The "model name" within the first "processor" block of a /proc/cpuinfo
// text; empty when no processor is listed or it has no such line.
std::string first_processor_brand(std::string_view cpuinfo);
// cpuinfo under the system roots, and the online processor count.
ProcessorFacts read_processor_facts();

// Where a build reads from; each defaults to the real source.
struct AutoConfigSources {
  std::function<ModelCatalogView()> catalog_view = [] { return build_model_catalog_view(); };
  std::function<GpuInventory()> inventory = collect_gpu_inventory;
  std::function<MachineProfile()> machine_profile = detect_machine_profile;
  std::function<ProcessorFacts()> processors = read_processor_facts;
  std::function<std::vector<InstanceRecord>()> instances = load_instance_records;
  std::function<std::vector<LocalModelEvidence>()> evidence = collect_local_evidence;
};

// The presets (choices false) or the agent choices, the latter narrowed to
// models of 3 billion parameters or more when any choice is one. Blocks
// (files, GPUs, the system); never fails.
std::vector<AutoConfigProposal> build_auto_config_proposals(bool choices, const AutoConfigSources& sources = {});

using ProposalsDone = UniqueFunction<void(Result<std::vector<AutoConfigProposal>>)>;
// One build on the blocking pool; done gets its list, or the run time's
// description of a job that broke down. Never blocks the caller.
void run_auto_config_build(RunTime& run_time, bool choices, ProposalsDone done,
                           AutoConfigSources sources = {});

struct AutoConfigApplyRequest {
  std::string proposal_id;
  std::string expected_file;
  std::string expected_path;
  std::vector<std::string> expected_gpu_ids;
  std::uint32_t expected_context = 0;
};

// The apply's neighbours; each defaults to the real service. The rebuild
// hands its continuation on; a continuation dropped unrun still frees the
// apply slot it holds.
struct AutoConfigApplyNeighbours {
  std::function<bool()> task_running;
  std::function<bool()> instance_running;
  std::function<std::vector<std::string>()> running_models;
  std::function<bool(std::string_view)> model_in_use;
  std::function<bool()> calibration_active;
  std::function<bool()> benchmark_running;
  std::function<bool()> download_idle;
  std::function<void(RunTime&, bool, ProposalsDone)> rebuild;
  std::function<std::vector<InstanceRecord>()> load_instances;
  std::function<Result<void>(const std::vector<InstanceRecord>&)> save_instances;
  std::function<Result<void>(std::string_view, std::uint32_t)> validate_context;
  std::function<Result<RuntimeSettingsView>()> settings_get;
  std::function<Result<RuntimeSettingsView>(const RuntimeSettingsUpdate&)> settings_save;
  std::function<ResidencyView()> residency_view;
  std::function<Result<ResidencyView>(std::string_view, bool, bool, bool, std::optional<bool>)> residency_save;

  AutoConfigApplyNeighbours();
};

// The target instance's placement after the proposal (edits on the working
// list); the id of the target, or why the apply stops.
Result<std::string> apply_proposal_to_instances(std::vector<InstanceRecord>& records, const AutoConfigProposal& p);

using ApplyDone = UniqueFunction<void(Result<RuntimeSettingsView>)>;
// The whole apply: busy test, slot, rebuild, match, the instance edits and
// the three saves with roll-back. done is called once, unless the rebuild
// drops its continuation (the slot is freed all the same).
void auto_config_apply(RunTime& run_time, AutoConfigApplyRequest request, ApplyDone done,
                       const AutoConfigApplyNeighbours& neighbours = {});

// auto_config_preview, auto_config_choices and auto_config_apply.
void bind_auto_config_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
