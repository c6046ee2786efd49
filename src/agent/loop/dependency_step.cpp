#include "agent/loop/dependency_step.hpp"

#include "agent/dependencies/dependency_tools.hpp"

namespace mvd {

ToolCallResult dependency_tool_step(ToolStepContext& call) {
  DependencyToolOutcome out = run_dependency_tool(call.tool, call.arguments, call.input.request_id, call.input.task_id,
                                                  call.input.workspace, call.input.control);
  if (out.ends_task) {
    call.state.status = out.stop_reason;
    call.state.turn_stop = true;
  }
  if (out.change_set) call.state.auto_applied_changes.push_back(std::move(*out.change_set));
  return ToolCallResult{std::move(out.status), std::move(out.message), std::move(out.note), out.bytes};
}

}  // namespace mvd
