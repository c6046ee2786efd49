// The capability probe: a short scripted conversation (plain chat, a forced
// tool call, a continuation after the tool result, a closing turn after two
// results, a red image) whose answers become a CapabilityOutcome, recorded
// in the capability cache. A request that no server answered (its server
// stopped or ended under it) fails the probe with its text at any step,
// and nothing is recorded: that is no verdict on the model. Also the two
// readers of tool calls that the agent's tool loop shares. Blocking: at
// most five requests, one at a time (each sent once more when unanswered).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool_arguments.hpp"
#include "app/task_control.hpp"
#include "models/capability/capability_cache.hpp"
#include "models/capability/probe_transport.hpp"
#include "platform/result.hpp"
#include "records/json/value.hpp"

namespace mvd {

struct RuntimeStore;

inline constexpr std::string_view kProbeToolName = "mvd_capability_probe";
inline constexpr std::string_view kProbeTimeoutReason = "MODEL_REQUEST_TIMEOUT";

struct ParsedToolCall {
  std::string id;
  std::string name;
  json::Value arguments;  // an object
  friend bool operator==(const ParsedToolCall&, const ParsedToolCall&) = default;
};

CapabilityOutcome probe_outcome(bool chat, bool tools, bool forced_tool_choice, bool continuation, bool multi_tool_flow,
                                std::string reason);
// The calls of an answer message (never empty), or a reason code.
Result<std::vector<ParsedToolCall>> parse_tool_calls(const json::Value& message,
                                                     const std::vector<std::string>& allowed_names);
// "MODEL_REQUEST_TIMEOUT" or "MODEL_RESPONSE_MALFORMED".
std::string classify_probe_failure(std::string_view failure);
// Some word of ASCII letters and digits is "red" or "rouge", any case.
bool answer_names_red(std::string_view text);
// A start that ended because the server could not load the model file, in
// French, the server's own words on a second line ("Détails techniques :
// …"); any other failure as it is.
std::string probe_start_failure_text(std::string_view failure);

Result<CapabilityOutcome> run_capability_probe(const std::optional<std::filesystem::path>& cache_path,
                                               std::string_view model_id, std::string_view role,
                                               const RuntimeStore& view, const TaskControlPtr& cancellation,
                                               ProbeTry* attempt = nullptr);

// A model that did not answer in time has shown nothing of what it can do:
// a first try that timed out is tried once more with the longer budget that
// its pace calls for (`probe_retry_limit`), and that outcome is the verdict.
// `attempt` a try again: the earlier try already timed out, only the longer
// one runs.
Result<CapabilityOutcome> probe_to_a_verdict(const std::optional<std::filesystem::path>& cache_path,
                                             std::string_view model_id, std::string_view role,
                                             const RuntimeStore& view, const TaskControlPtr& cancellation,
                                             ProbeTry attempt = ProbeTry::first());

}  // namespace mvd
