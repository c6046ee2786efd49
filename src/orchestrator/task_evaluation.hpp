// One agent task contract from start to end (`runtime_task_evaluate`): the
// request id is registered so the task can be paused and cancelled, the
// agent provider, the role models and the guardrails are resolved and the
// agent contract judges the request; when the native agent is to run it,
// the model passes its capability check, gets served locally if need be,
// and the tool loop runs under the task's control. Every path that gets
// past the set-up answers a whole result; only set-up faults are errors.
//
// The waits before the loop are bounded and stoppable: the Ollama listing
// (1 s to connect, 5 s in all), the capability check (180 s in all) and a
// local start each end at once when the task is cancelled, which then ends
// in the not-run result "cancelled". The request id is trimmed once, where
// the command takes it; every later use (registry, run input, activities)
// sees that text, and only the early refusals echo it as sent.
//
// Lives above the capability gate and the tool loop, which sit on either
// side of the agent library.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "agent/front/task_requests.hpp"
#include "agent/loop/evaluation_outcomes.hpp"
#include "agent/loop/task_end.hpp"
#include "app/task_control.hpp"
#include "platform/result.hpp"

namespace mvd {

class RunTime;
namespace ipc {
class CommandRegistry;
}

inline constexpr std::chrono::seconds kCapabilityCheckLimit{180};

// The outcome of a task whose native run does not take place: stop word and
// cancellation "cancelled" when the control is cancelled, else
// "not-started" and "none"; nothing ran, nothing is proposed.
NativeTaskEnd not_run_outcome(const TaskControl& control, std::string_view request_id, std::string_view task_id,
                              std::string_view tool_activity, std::string_view model);

// The body of the command, run on the task's own thread; `stop` is raised
// when the program shuts down.
Result<RuntimeEvaluationResult> evaluate_runtime_task(RunTime& run_time, const RuntimeEvaluationRequest& request,
                                                      std::stop_token stop = {});

void bind_task_evaluation_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
