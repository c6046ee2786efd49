/*
 * Connects command names to the task registry, the activity log and task authorization. Each
 * binding gives one arg per lambda parameter, in the same order. The lambdas own their strings, so
 * the views taken by the registry functions stay valid during the call.
 */
#include "agent/tasks/task_commands.hpp"

#include <string>

#include "agent/tasks/task_activity.hpp"
#include "agent/tasks/task_authorization.hpp"
#include "agent/tasks/task_registry.hpp"

namespace mvd::ipc {

void bind_task_commands(CommandRegistry& r) {
  r.bind("runtime_task_prepare",
         [](std::string request_id, std::string task_id) { return runtime_task_prepare(request_id, task_id); },
         arg<std::string>("requestId"), arg<std::string>("taskId"));
  r.bind("runtime_task_pause", [](std::string request_id) { return runtime_task_pause(request_id); },
         arg<std::string>("requestId"));
  r.bind("runtime_task_resume", [](std::string request_id) { return runtime_task_resume(request_id); },
         arg<std::string>("requestId"));
  r.bind("runtime_task_finish", [](std::string request_id) { return runtime_task_finish(request_id); },
         arg<std::string>("requestId"));
  // Unlike its neighbours this command only reads; it leaves the entry and its control as they
  // are.
  r.bind("runtime_task_pause_state", [](std::string request_id) { return task_pause_state(request_id); },
         arg<std::string>("requestId"));
  r.bind("runtime_task_cancel", [](std::string request_id) { return runtime_task_cancel(request_id); },
         arg<std::string>("requestId"));

  r.bind("task_activity", [](std::string request_id) { return task_activity(request_id); },
         arg<std::string>("requestId"));

  // The first three parameters are all strings, so swapping two arg entries would still compile
  // and pass values under the wrong names.
  r.bind(
      "authorize_task",
      [](std::string request_id, std::string task_id, std::string workspace, bool structural) {
        return authorize_task(request_id, task_id, workspace, structural);
      },
      arg<std::string>("requestId"), arg<std::string>("taskId"), arg<std::string>("workspace"),
      arg<bool>("structural"));
}

}  // namespace mvd::ipc
