// mvd_agent_front (src/agent/front/): the front turn's records, its prompt and
// output, task contracts, staged images and compaction output. Calls
// mvd_stores, mvd_runtime, mvd_components, mvd_models_context, mvd_hardware,
// mvd_profiles, mvd_app, mvd_ipc, records and mvd_platform; no other agent
// library.
//
// The records of a front turn as they cross the IPC boundary: the request
// the page sends as the argument `request` of `front_turn` (snake_case keys,
// read from the parsed value: keys in byte order, unknown keys skipped, a bad
// value reported before a missing key, null only for `workspace` and
// `app_context`; also the array of the 17 values, the first six required),
// the turn's reply, and the reply of `browser_authorize`. The compaction
// request is ContextCompactRequest (task_requests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/front/interaction_settings.hpp"
#include "agent/front/task_contract.hpp"
#include "agent/front/task_helpers.hpp"
#include "agent/front/task_requests.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/context_usage.hpp"
#include "records/json/value.hpp"
#include "records/prior_read.hpp"

namespace mvd {

inline std::string default_resource_policy() { return "auto"; }
inline std::string default_front_effort() { return "auto"; }

struct FrontTurnRequest {
  std::string front_model;
  std::string coding_model;
  std::uint32_t num_ctx = 0;
  InteractionMode mode = InteractionMode::agent;
  std::vector<FrontConversationMessage> messages;
  std::optional<std::string> workspace;
  json::Value app_context;  // any value, null when absent
  std::vector<std::string> attachment_paths;
  std::string resource_policy = default_resource_policy();
  std::string front_effort = default_front_effort();
  std::string work_effort = default_work_effort();
  std::string native_reasoning = default_native_reasoning();
  std::string compacted_context;
  std::string pinned_context;
  std::string request_id;
  std::string task_id;
  bool rapide = false;

  // The parsed argument `request`; messages carry no position.
  static Result<FrontTurnRequest> from_command_arg(const json::Value& value);

  static constexpr auto json_fields() {
    using R = FrontTurnRequest;
    return codec::record<R>(
        "FrontTurnRequest", codec::field("front_model", &R::front_model),
        codec::field("coding_model", &R::coding_model), codec::field("num_ctx", &R::num_ctx),
        codec::field("mode", &R::mode), codec::field("messages", &R::messages),
        codec::field("workspace", &R::workspace), codec::defaulted("app_context", &R::app_context),
        codec::defaulted("attachment_paths", &R::attachment_paths),
        codec::defaulted("resource_policy", &R::resource_policy, &default_resource_policy),
        codec::defaulted("front_effort", &R::front_effort, &default_front_effort),
        codec::defaulted("work_effort", &R::work_effort, &default_work_effort),
        codec::defaulted("native_reasoning", &R::native_reasoning, &default_native_reasoning),
        codec::defaulted("compacted_context", &R::compacted_context),
        codec::defaulted("pinned_context", &R::pinned_context), codec::defaulted("request_id", &R::request_id),
        codec::defaulted("task_id", &R::task_id), codec::defaulted("rapide", &R::rapide));
  }
};

// The answer of `front_turn`; the front turn sets ui_status, execution_locked,
// execution_note (null when absent) and read_required itself.
struct FrontTurnReply {
  std::string reply;
  std::string route;
  bool routing_explicit = false;
  std::string ui_status;
  std::vector<TaskContract> contracts;
  std::vector<OrchestrationEvent> events;
  bool execution_locked = true;
  std::optional<std::string> execution_note;
  FrontContextUsage context_usage;
  bool read_required = false;

  std::string to_json() const { return codec::to_compact(*this); }

  static constexpr auto json_fields() {
    using R = FrontTurnReply;
    return codec::record<R>("FrontTurnReply", codec::field("reply", &R::reply), codec::field("route", &R::route),
                            codec::field("routing_explicit", &R::routing_explicit),
                            codec::field("ui_status", &R::ui_status), codec::field("contracts", &R::contracts),
                            codec::field("events", &R::events), codec::field("execution_locked", &R::execution_locked),
                            codec::field("execution_note", &R::execution_note),
                            codec::field("context_usage", &R::context_usage),
                            codec::field("read_required", &R::read_required));
  }
};

struct BrowserAuthorizeReply {
  bool ok = false;
  std::string reason;
  std::string conversation_id;

  std::string to_json() const { return codec::to_compact(*this); }

  static constexpr auto json_fields() {
    using R = BrowserAuthorizeReply;
    return codec::record<R>("BrowserAuthorizeReply", codec::field("ok", &R::ok), codec::field("reason", &R::reason),
                            codec::field("conversation_id", &R::conversation_id));
  }
};

}  // namespace mvd
