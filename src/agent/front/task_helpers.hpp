// Small pure operations on the records of the front turn, task runs,
// checkpoints, histories and the model diagnostic. None keeps state and
// none fails on content: unusable items are dropped.
//
// file_safe_task_id is the one file-name stem of a task or request id, used
// by checkpoints, task histories and dependency journals alike: the id's
// ASCII letters, digits, "-" and "_" in order, at most 80 kept. When that
// dropped or cut anything, "-" and the first 16 hex digits of the whole id's
// SHA-256 follow (the digits alone when nothing was kept), so that two ids
// never share a file. Safe ids keep their names; the empty id stays empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec/codec.hpp"
#include "records/json/value.hpp"
#include "records/prior_read.hpp"

namespace mvd {

// Kept light for the file stores that only need the stem: the front turn's
// records are declared here and defined in front_records, front_output and
// task_contract.
namespace profile {
struct MvdProfile;
}
struct FrontTurnRequest;
struct FrontTaskDraft;
struct PlanRequest;
using TaskContract = PlanRequest;

// One step of a front turn as the page receives it.
struct OrchestrationEvent {
  std::uint32_t sequence = 0;
  std::optional<std::string> task_id;
  std::uint64_t timestamp_ms = 0;
  std::string source;      // FRONT, ORCHESTRATOR
  std::string stage;       // ANALYSE, PLAN, BLOCKED
  std::string event_type;  // FRONT_ROUTED, TASK_DRAFTED, ...
  std::string status;      // COMPLETED, BLOCKED
  std::string message;

  friend bool operator==(const OrchestrationEvent&, const OrchestrationEvent&) = default;
  static constexpr auto json_fields() {
    using E = OrchestrationEvent;
    return codec::record<E>("OrchestrationEvent", codec::field("sequence", &E::sequence),
                            codec::field("task_id", &E::task_id), codec::field("timestamp_ms", &E::timestamp_ms),
                            codec::field("source", &E::source), codec::field("stage", &E::stage),
                            codec::field("event_type", &E::event_type), codec::field("status", &E::status),
                            codec::field("message", &E::message));
  }
};

// A history turn for the front model ("assistant" or "user").
struct PriorChatTurn {
  std::string role;
  std::string content;
  friend bool operator==(const PriorChatTurn&, const PriorChatTurn&) = default;
};

// Every message but the last (the current input) whose role is assistant or
// user, ASCII case blind, written in lower case; other roles are dropped.
std::vector<PriorChatTurn> prior_chat_turns(const std::vector<FrontConversationMessage>& messages);

std::string file_safe_task_id(std::string_view task_id);

// Milliseconds since 1970: 0 before it, the largest value when it does not fit.
std::uint64_t unix_time_ms();

// Stamped now.
OrchestrationEvent orchestration_event(std::uint32_t sequence, std::optional<std::string> task_id,
                                       std::string source, std::string stage, std::string event_type,
                                       std::string status, std::string message);

// Items trimmed, blank ones dropped, each cut to 1,000 characters, at most
// 16 kept.
std::vector<std::string> clean_contract_items(const std::vector<std::string>& items);

// One contract per draft, in draft order.
std::vector<TaskContract> preview_contracts(const FrontTurnRequest& request, const std::vector<FrontTaskDraft>& drafts,
                                            const profile::MvdProfile& profile);

// Trimmed texts that are not empty, in order.
std::vector<std::string> collect_non_empty_strings(const std::vector<std::string>& texts);

// Model diagnostic status lines; the diagnostic joins them.
// "✓ " + label, each.
std::vector<std::string> diagnostic_step_lines(const std::vector<std::string>& labels);

struct DiagnosticGpu {
  std::string name;
  std::uint64_t vram_bytes = 0;
  std::optional<std::uint64_t> vram_free_bytes;
};
// name + " · " + bytes in use + " utilisés"; in use is total − free, not
// below 0, and 0 when the free amount is unknown.
std::vector<std::string> diagnostic_gpu_lines(const std::vector<DiagnosticGpu>& gpus);

struct DiagnosticProcess {
  std::string name;
  std::uint32_t pid = 0;
};
// name + " " + pid, each.
std::vector<std::string> diagnostic_process_lines(const std::vector<DiagnosticProcess>& processes);

}  // namespace mvd
