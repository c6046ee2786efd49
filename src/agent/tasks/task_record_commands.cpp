/*
 * Binds the checkpoint and history commands to their functions; the one lambda with a parameter
 * owns its string for the length of the call.
 */
#include "agent/tasks/task_record_commands.hpp"

#include <string>

#include "agent/tasks/task_checkpoints.hpp"
#include "agent/tasks/task_history.hpp"

namespace mvd::ipc {

void bind_task_record_commands(CommandRegistry& r) {
  r.bind("interrupted_agent_tasks", [] { return interrupted_agent_tasks(); });
  r.bind("resume_agent_task", [](std::string task_id) { return resume_agent_task(task_id); },
         arg<std::string>("taskId"));
  r.bind("task_history_list", [] { return task_history_list(); });
}

}  // namespace mvd::ipc
