// Which llama-server executable the managed runtime would use right now,
// without starting a server: for caches of facts that hold only for one
// executable. The answer lives in a one-slot cache kept while the chosen
// file's stamp is unchanged.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/runtime_checks.hpp"

namespace mvd {

// What the resolution asks of hardware planning: the machine's GPUs as plan
// rows, and the device proof that picks the executable for a back end among
// the probes. Until planning provides them, the machine counts as having no
// usable GPU.
struct GpuPlanningHooks {
  std::function<std::vector<PlanGpuRow>()> plan_rows;
  std::function<std::optional<std::filesystem::path>(const std::vector<RuntimeDeviceProbe>&, std::string_view)>
      prove_requested_gpu;
};
void set_gpu_planning_hooks(GpuPlanningHooks hooks);

std::optional<std::filesystem::path> resolve_runtime_executable();

}  // namespace mvd
