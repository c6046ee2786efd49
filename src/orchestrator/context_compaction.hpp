// Context compaction: a local model, the "Context Compactor", condenses a
// batch of older messages together with the memory so far into a new
// cumulative summary, key facts and open questions. Every size check comes
// before the chat, so a batch that cannot fit never reaches the model; an
// answer is returned only once it has passed the summary checks. Nothing
// is stored here: the page merges the result itself, and keeps its history
// unchanged on any failure text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/front/task_requests.hpp"
#include "platform/result.hpp"
#include "records/json/value.hpp"
#include "records/prior_read.hpp"

namespace mvd {

inline constexpr std::size_t kCompactionMaxMessages = 200;
inline constexpr std::uint32_t kCompactionReplyReserve = 1024;
inline constexpr std::uint32_t kCompactionMaxContext = 1'048'576;
inline constexpr std::uint64_t kCompactionEstimateOverhead = 256;

// The Compactor's fixed instructions (twelve lines, no final line feed).
std::string_view compaction_system_prompt();
// One line per message: "ASSISTANT: " or "USER: " and the content as is.
std::vector<std::string> compaction_transcript_lines(const std::vector<FrontConversationMessage>& messages);
// The user prompt of the memory so far, the pinned context and the batch
// ("Aucun" for a blank memory or pinned context).
std::string compaction_user_prompt(std::string_view existing_summary, std::string_view pinned_context,
                                   const std::vector<FrontConversationMessage>& messages);
// The reply reserve of a window: the window itself below 1024, else 1024.
std::uint32_t compaction_reply_reserve(std::uint32_t num_ctx);

// The command's body over the argument `request`: the summary's JSON, or
// the failure text.
Result<std::string> context_compact(const json::Value& request);
Result<std::string> context_compact(const ContextCompactRequest& request);

}  // namespace mvd
