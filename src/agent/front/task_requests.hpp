// The one-argument requests of an agent task run (`runtime_task_evaluate`)
// and of a conversation compaction (`context_compact`), read with the codec
// kit from the already parsed argument `request`: as an object (keys walked
// in byte order, unknown keys skipped, a bad value reported before a missing
// key, null only where a field is optional) or as the array of the values in
// the order declared here. They are only ever read; front-turn records reuse
// ContextCompactRequest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec/codec.hpp"
#include "records/prior_read.hpp"

namespace mvd {

inline std::string default_autonomy() { return "always_ask"; }
inline std::string default_work_effort() { return "balanced"; }
inline std::string default_native_reasoning() { return "provider"; }
inline std::string default_keep_alive() { return "5m"; }

struct RuntimeEvaluationRequest {
  std::string request_id;
  std::optional<std::string> task_id;
  std::string user_input;
  std::string mode;
  std::optional<std::string> workspace;
  std::string web_access;
  std::string autonomy = default_autonomy();
  std::string live_facts;
  std::vector<AgentConversationTurn> conversation;
  std::string pinned_context;
  std::string compacted_context;
  std::uint32_t covered_message_count = 0;
  std::vector<PriorRead> prior_reads;
  std::string work_effort = default_work_effort();
  std::string native_reasoning = default_native_reasoning();

  static constexpr auto json_fields() {
    using R = RuntimeEvaluationRequest;
    return codec::record<R>(
        "RuntimeEvaluationRequest", codec::field("request_id", &R::request_id), codec::field("task_id", &R::task_id),
        codec::field("user_input", &R::user_input), codec::field("mode", &R::mode),
        codec::field("workspace", &R::workspace), codec::defaulted("web_access", &R::web_access),
        codec::defaulted("autonomy", &R::autonomy, &default_autonomy),
        codec::defaulted("live_facts", &R::live_facts), codec::defaulted("conversation", &R::conversation),
        codec::defaulted("pinned_context", &R::pinned_context),
        codec::defaulted("compacted_context", &R::compacted_context),
        codec::defaulted("covered_message_count", &R::covered_message_count),
        codec::defaulted("prior_reads", &R::prior_reads),
        codec::defaulted("work_effort", &R::work_effort, &default_work_effort),
        codec::defaulted("native_reasoning", &R::native_reasoning, &default_native_reasoning));
  }
};

struct ContextCompactRequest {
  std::string model;
  std::uint32_t num_ctx = 0;
  std::string existing_summary;
  std::string pinned_context;
  std::vector<FrontConversationMessage> messages;
  std::string keep_alive = default_keep_alive();
  std::string request_id;

  // The parsed argument `request`, as an object or as the array of values.
  static Result<ContextCompactRequest> from_command_arg(const json::Value& value) {
    return codec::from_value<ContextCompactRequest>(value);
  }

  static constexpr auto json_fields() {
    using R = ContextCompactRequest;
    return codec::record<R>("ContextCompactRequest", codec::field("model", &R::model),
                            codec::field("num_ctx", &R::num_ctx),
                            codec::defaulted("existing_summary", &R::existing_summary),
                            codec::defaulted("pinned_context", &R::pinned_context),
                            codec::field("messages", &R::messages),
                            codec::defaulted("keep_alive", &R::keep_alive, &default_keep_alive),
                            codec::defaulted("request_id", &R::request_id));
  }
};

}  // namespace mvd
