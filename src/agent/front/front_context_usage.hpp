// How much of the front model's context one turn used, and on what: the
// breakdown is estimated from character counts (characters + 3, over 4) and
// scaled to the prompt tokens the runtime reports when it reports them
// (Ollama's prompt_eval_count, else an OpenAI-style usage.prompt_tokens).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "records/context_usage.hpp"
#include "records/json/value.hpp"
#include "records/prior_read.hpp"

namespace mvd {

// Never fails: a response that reports nothing gives an unmeasured record
// whose prompt tokens are the estimate.
FrontContextUsage front_context_usage(const json::Value& response, std::uint32_t context_limit,
                                      std::string_view system_prompt, const json::Value& app_state,
                                      const std::vector<FrontConversationMessage>& messages, std::size_t image_count,
                                      std::string_view compacted_memory, std::string_view pinned_context);

}  // namespace mvd
