/*
 * Finds the runtime executable that a model would run on and remembers it with its proof. A
 * remembered file is answered while its stamp is unchanged; otherwise the settings, the managed
 * folders and, with several usable GPUs, the installed hooks decide anew. The hooks and the
 * remembered result each have their own mutex, and neither is held while hooks run or devices are
 * probed.
 */
#include "runtime/runtime_resolution.hpp"

#include <mutex>

#include "app/data_dir.hpp"
#include "runtime/launch_neighbours.hpp"
#include "runtime/local_runtime_config.hpp"
#include "runtime/managed_runtime.hpp"

namespace mvd {
namespace {

std::mutex hooks_mutex;
// Never freed, so it stays usable while other static objects are destroyed at exit.
GpuPlanningHooks& hooks() {
  static auto* h = new GpuPlanningHooks();
  return *h;
}

struct ResolvedRuntime {
  BinaryProof proof;
  std::filesystem::path executable;
};
std::mutex slot_mutex;
std::optional<ResolvedRuntime>& slot() {
  static auto* s = new std::optional<ResolvedRuntime>();
  return *s;
}

// No path, a missing file and a failed query all give false; the error code keeps the query from
// throwing.
bool regular_file(const std::optional<std::filesystem::path>& p) {
  std::error_code ec;
  return p && std::filesystem::is_regular_file(*p, ec);
}

std::vector<PlanGpuRow> plan_rows() {
  std::function<std::vector<PlanGpuRow>()> f;
  {
    std::lock_guard lock(hooks_mutex);
    // Copied under the lock and called outside it: the mutex is not recursive, so a hook that set
    // hooks itself would otherwise block. With no hook there are no rows, and the GPU branch is
    // not taken.
    f = hooks().plan_rows;
  }
  return f ? f() : std::vector<PlanGpuRow>{};
}

}  // namespace

void set_gpu_planning_hooks(GpuPlanningHooks h) {
  std::lock_guard lock(hooks_mutex);
  hooks() = std::move(h);
}

std::optional<std::filesystem::path> resolve_runtime_executable() {
  {
    std::lock_guard lock(slot_mutex);
    if (slot()) {
      auto stamp = binary_file_stamp(slot()->executable);
      // A replaced or unreadable file fails this test and the search below runs again.
      if (stamp && stamp->eq(slot()->proof)) return slot()->executable;
    }
  }
  const auto config = LocalRuntimeConfig::load(local_runtime_config_path());
  const std::string backend(trim_white_space(config.backend));
  const auto dirs = managed_runtime_search_dirs();

  std::optional<std::filesystem::path> developer;
  // The developer's program counts only when the managed runtime is missing altogether; any other
  // verdict, even a bad one, rules it out.
  if (config.developer_override && validate_managed_runtime(dirs).kind == ManagedRuntimeVerdict::Kind::Missing)
    if (auto exe = check_runtime_executable(config.executable)) developer = *exe;

  // With no back end chosen, the one the launcher's fit would start: a
  // fresh user's proofs must name the executable their model runs on.
  std::string variant = backend;
  if (variant.empty())
    if (const auto fit = launch_neighbours().local_backend_fit) variant = std::string(trim_white_space(fit(config, 0).backend));
  std::optional<std::filesystem::path> by_backend;
  if (!variant.empty())
    if (auto exe = managed_runtime_executable_for_backend(dirs, variant); exe && regular_file(*exe)) by_backend = *exe;

  bool gpu_branch = false;
  std::optional<std::filesystem::path> by_gpu;
  // Tests the user's own choice, not variant: a fit that answers "cpu" does not skip the GPU
  // count.
  if (backend != "cpu") {
    std::size_t usable = 0;
    for (const auto& row : plan_rows()) usable += row.usable ? 1 : 0;
    if (usable >= 2) {
      gpu_branch = true;
      const auto probes = probe_runtime_devices(managed_runtime_search_dirs(), plan_rows(), std::nullopt);
      decltype(hooks().prove_requested_gpu) prove;
      {
        std::lock_guard lock(hooks_mutex);
        prove = hooks().prove_requested_gpu;
      }
      if (prove)
        if (auto exe = prove(probes, backend); regular_file(exe)) by_gpu = exe;
    }
  }

  std::optional<std::filesystem::path> chosen;
  if (regular_file(developer)) chosen = developer;
  else if (gpu_branch) chosen = regular_file(by_gpu) ? by_gpu : std::nullopt;
  else if (regular_file(by_backend)) chosen = by_backend;
  if (!chosen) return std::nullopt;
  // If the stamp fails, the path is still returned but not remembered, so the next call does not
  // rely on it.
  if (auto stamp = binary_file_stamp(*chosen)) {
    std::lock_guard lock(slot_mutex);
    slot() = ResolvedRuntime{*stamp, *chosen};
  }
  return chosen;
}

}  // namespace mvd
