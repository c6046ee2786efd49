// The phase of every local server the page waits on (keeping the recorded
// active context of each available model equal to what its server serves),
// and the restore of the role models after start-up: each on a thread of its
// own that launches it once and drops the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "hardware/gpu_use.hpp"

namespace mvd {
class RunTime;
namespace ipc {
class CommandRegistry;
}

struct RolePhase {
  std::string model_file;
  std::string phase;
  std::string detail;

  static constexpr auto json_fields() {
    return codec::record<RolePhase>("RolePhase", codec::field("model_file", &RolePhase::model_file),
                                    codec::field("phase", &RolePhase::phase),
                                    codec::field("detail", &RolePhase::detail));
  }
};

// Rows of the starting, available, failed and stopping entries, in registry order.
std::vector<RolePhase> local_role_phases();

// The present role models bound to the managed runtime, in role order
// (front, agent, vision, fast); none when the selection cannot be loaded.
std::vector<std::string> role_model_candidates();
std::vector<std::pair<std::string, std::uint64_t>> model_file_sizes(const std::vector<std::string>& models);

// What the restore does besides computing its list; replaceable for tests.
struct RestoreSteps {
  std::function<GpuInventory()> inventory = collect_gpu_inventory;
  std::function<Result<std::string>(const std::string& model)> launch;  // default: launch_saved_instance(restore)
};
RestoreSteps default_restore_steps();

// The models to restore, answered at once; their sizes, the GPU assignment
// and the restore threads ("mvd-restore") follow on the blocking pool.
std::vector<std::string> residency_restore(RunTime& run_time, RestoreSteps steps = default_restore_steps());

void bind_role_phase_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
