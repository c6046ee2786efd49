// mvd_orchestrator (src/orchestrator/): the front turn, task evaluation, token
// counts and compaction of a conversation. Calls the agent, capability,
// context, runtime and store libraries and those below them.
//
// `front_turn`: one turn of the orchestrator for a chat message. It checks
// the request against the active profile, has the front model answer, and
// turns the structured answer into what the page shows: the reply, the
// route, preview task contracts whose execution stays locked, up to three
// events, and whether a workspace file must be read first. It observes the
// request id's task control (cancel, pause) but never registers one.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "agent/front/front_records.hpp"
#include "platform/result.hpp"

namespace mvd {

class RunTime;
namespace ipc {
class CommandRegistry;
}

// "0" for "min_memory", "30m" for "keep_front", else "5m" (exact words).
std::string front_keep_alive(std::string_view resource_policy);

// Blocking: the model call runs on the calling thread.
Result<FrontTurnReply> front_turn(const FrontTurnRequest& request, std::stop_token stop = {});

// Each turn runs on a run-time thread of its own.
void bind_front_turn_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
