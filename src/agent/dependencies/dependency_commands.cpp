/*
 * Connects the front end's approve and refuse commands to the dependency approval functions,
 * reading each argument by its JSON name.
 */
#include "agent/dependencies/dependency_commands.hpp"

#include <string>

#include "agent/dependencies/dependency_approval.hpp"

namespace mvd::ipc {

void bind_dependency_commands(CommandRegistry& registry, RunTime& run_time) {
  registry.bind_blocking(
      "dependency_approve", run_time,
      [](std::string request_id, std::string task_id, std::string workspace) -> Result<JsonText> {
        // The real package manager run is handed in as a function; TRY returns a failure as the
        // command's error.
        return JsonText{TRY(approve_dependency_requests(request_id, task_id, workspace, run_dependency_change))};
      },
      arg<std::string>("requestId"), arg<std::string>("taskId"), arg<std::string>("workspace"));
  registry.bind("dependency_refuse", [](std::string task_id) { return refuse_dependency_requests(task_id); },
                arg<std::string>("taskId"));
}

}  // namespace mvd::ipc
