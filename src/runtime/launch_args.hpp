// The placement layers of a llama-server command line: the placement
// options stripped from the base arguments, the isolation of one GPU or of
// the processor (`apply_gpu_isolation`), the load mode, the processor
// offload options, the prompt-cache cap, and the context-size rule. Each
// step edits an argument list or returns a French refusal. Pure functions,
// apart from `validate_context_tokens`, which reads the model's header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "runtime/help_parsers.hpp"
#include "runtime/runtime_checks.hpp"

namespace mvd::planning {

using Args = std::vector<std::string>;

Args strip_placement_args(const Args& args);
void apply_load_mode(Args& args, bool no_mmap, bool load_mode_none);
Result<void> cpu_offload_args(Args& args, std::uint32_t gpu_layers, std::string_view cpu_weights,
                              std::uint32_t cpu_moe_layers, bool cpu_moe_all, bool cpu_only,
                              const RuntimeBinaryCaps& caps);
void add_cache_ram_cap(Args& args, std::string_view cpu_weights, bool supports_cache_ram);

inline constexpr std::uint32_t kMinContextTokens = 512;
inline constexpr std::uint32_t kMaxContextTokens = 1048576;
// 0 (Auto) or 512..1048576, not above the model's declared context.
Result<void> validate_context_tokens(std::string_view model_file, std::uint32_t context_tokens);

inline constexpr std::string_view kEarlyExitText = "Le processus local s'est arrêté avant d'être prêt.";
// kEarlyExitText, then the output's log excerpt as its technical details.
std::string early_exit_message(std::string_view output);

// One GPU proven to be isolated by an executable under its variable.
struct IsolationProof {
  std::string vendor;
  std::string executable;
  PlanGpuRow row;
  std::string device_id;
  std::string variable;
  std::string value;
};

// What a placement builder returns: the arguments and environment of the
// server, or a refusal.
struct LaunchPlan {
  BinaryProof executable_stamp;
  std::string executable;
  std::vector<std::string> gpu_ids;
  std::string device;
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_remove;
  Args args;
  std::string note;
  std::string refusal;
  bool layers_pinned = false;
  std::uint32_t pinned_gpu_layers = 0;
  bool cpu_only = false;
};

struct IsolationInput {
  BinaryProof proof;  // its path is the executable
  Args base_args;
  std::string cpu_weights;
  std::vector<PlanGpuRow> rows;
  std::uint32_t context_tokens = 0;
  RuntimeBinaryCaps caps;
  std::vector<ListedDevice> devices;
  bool gpu_requested = false;
  bool cpu_backend = false;
  bool cpu_build = false;
  std::optional<IsolationProof> gpu_proof;
  bool several_gpus_unproven = false;
};

LaunchPlan apply_gpu_isolation(const IsolationInput& in);

// The one listed device whose name matches the card's (`gpu_names_match`);
// refused when none or several do.
Result<ListedDevice> match_enumerated_device(std::string_view card_name, const std::vector<ListedDevice>& devices);

}  // namespace mvd::planning
