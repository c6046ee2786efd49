// What the launcher asks of the subsystems around it that this host does not
// own: the GPU inventory and placement planning (memory check, back end
// verdict, GPU proof, two-GPU split), calibration records, the residency
// policy, the runtime selection's endpoint check and the vision projector
// bindings. Each is one replaceable function; the defaults are what those
// subsystems answer on a machine without GPU and without calibration
// records; the residency, the runtime selection's endpoint check and the
// projector bindings are the real ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "hardware/placement_store.hpp"
#include "runtime/launch_args.hpp"
#include "runtime/local_runtime_config.hpp"
#include "runtime/runtime_checks.hpp"

namespace mvd {

// What the memory check makes of a record: the estimate's placement and
// verdict, the record's own settings, and the note that stops the launch
// (empty lets it go on).
struct LaunchFit {
  std::string id;
  std::string placement_signature;  // never empty
  std::vector<std::string> gpu_ids;
  std::string first_gpu_id;
  std::uint32_t first_gpu_device_index = 0;
  std::string backend;
  std::string split_mode;
  std::vector<std::uint32_t> tensor_split;
  std::string offload_profile;
  std::string cpu_weights;
  std::uint32_t context_tokens = 0;
  std::uint32_t gpu_layers = 0;
  std::uint32_t cpu_moe_layers = 0;
  bool cpu_moe_all = false;
  bool selected = false;  // gpu_mode "selected" with GPU ids
  std::string verdict;
  std::string block_note;
  std::string block_code;  // the refusal's reason code (app/refusal_codes.hpp)
};

// The back end verdict for a memory need: the recommended word ("nvidia",
// "amd", "cpu" or empty) and its class ("recommended", "limited", "slow",
// "not_recommended", or empty for an unknown size).
struct BackendFit {
  std::string backend;
  std::string compatibility;
  // The need in bytes and the memory a "recommended" need fits in (0 when
  // unknown).
  std::uint64_t need_bytes = 0;
  std::uint64_t room_bytes = 0;
};

struct MultiGpuInput {
  planning::IsolationInput base;  // rows: the two GPUs
  std::vector<std::uint32_t> tensor_split;
  std::uint32_t gpu_layers = 0;
  std::string label;  // "CUDA" or "Vulkan"
};

struct LaunchNeighbours {
  // GPU inventory as plan rows, and the machine's available memory in bytes.
  std::function<std::vector<PlanGpuRow>()> plan_gpu_rows;
  std::function<std::uint64_t()> machine_memory;
  std::function<LaunchFit(const InstanceRecord&, const std::vector<PlanGpuRow>&, bool try_anyway,
                             std::uint64_t model_size, std::uint64_t machine_memory)>
      launch_memory_check;
  std::function<BackendFit(const LocalRuntimeConfig&, std::uint64_t need_bytes)> local_backend_fit;
  // The proven executable and device for the instance's vendor and the
  // requested GPU id (none: the best proven card), or a French refusal.
  std::function<Result<planning::IsolationProof>(const std::vector<RuntimeDeviceProbe>&, std::string_view vendor,
                                                 const std::optional<std::string>& requested_id)>
      prove_requested_gpu;
  std::function<planning::LaunchPlan(const MultiGpuInput&)> multi_gpu_split_args;
  // The largest context a valid calibration classes "recommended".
  std::function<std::optional<std::uint32_t>(std::string_view model_file, std::optional<std::uint32_t> declared)>
      recommended_calibration_context;
  // Residency: the policy's mode word, the resident role, the swap note.
  std::function<std::string()> residency_mode;
  std::function<std::string()> current_resident_role;
  std::function<void(std::string_view from_model, std::string_view to_model)> residency_note_swap;
  // Accepts a new server's endpoint, or the runtime selection's refusal.
  std::function<Result<void>(std::string_view endpoint)> check_selected_runtime_endpoint;
  // The loopback port a new server gets (a free one chosen by the system).
  std::function<Result<std::uint16_t>()> loopback_port;
  // The vision projector bound to a model file, when one is.
  std::function<std::optional<std::string>(std::string_view model_file)> projector_for_model;
};

LaunchNeighbours default_launch_neighbours();
// The functions in force (a copy); replacing them is for start-up and tests.
LaunchNeighbours launch_neighbours();
void set_launch_neighbours(LaunchNeighbours neighbours);

// The default memory check, for a machine whose estimate is unavailable: a
// second model while another instance is loaded waits for the user's
// confirmation. The signature joins the record's placement fields.
LaunchFit unestimated_memory_check(const InstanceRecord& record, bool try_anyway);
// A plan carrying the record's own settings (split, offload, context,
// layers, manual choice); its ids, signature, GPUs and backend are the
// caller's to fill.
LaunchFit plan_settings_of(const InstanceRecord& record);
// The refusal of a load beside another loaded instance, until confirmed.
inline constexpr std::string_view kUnconfirmedBesideOthers =
    "Une autre instance est déjà chargée. L'estimation ne dit pas si ce chargement supplémentaire tient. Il n'est "
    "pas lancé tant qu'il n'est pas confirmé.";
std::string placement_signature_of(const InstanceRecord& record);

}  // namespace mvd
