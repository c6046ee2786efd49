// The page's commands of the local runtime host that need no launch: the
// runtime status, the saved settings, the back end choice and the stops.
// The bodies are plain functions; bind_runtime_commands puts them, and the
// launches of launch_commands.hpp, under their command names (blocking work
// as one job of the blocking pool).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "runtime/local_runtime_config.hpp"

namespace mvd {
class RunTime;
namespace ipc {
class CommandRegistry;
}

LocalRuntimeStatus local_runtime_status_body();
// A program other than the saved one is accepted only when the user picked
// it in the native file chooser or it lies in a managed runtime folder; the
// page alone cannot name a program to run.
Result<LocalRuntimeStatus> local_runtime_save_body(const std::string& executable, const std::string& model_file,
                                                   bool developer_override);
Result<void> local_backend_choose_body(const std::string& backend, std::optional<std::uint32_t> gpu_layers,
                                       bool try_anyway);

// Binds every command of the local runtime host.
void bind_runtime_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
