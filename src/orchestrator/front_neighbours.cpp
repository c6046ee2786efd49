/*
 * Forwards the front turn's questions to the context table, the placement store, the prompt
 * builder, the usage count and the image loader. No state is kept between calls. Prompt assembly
 * is the one step that reshapes data: it copies borrowed views and pointers into the builder's own
 * input, then packs the result into a smaller record.
 */
#include "orchestrator/front_neighbours.hpp"

#include "agent/front/front_context_usage.hpp"
#include "agent/front/front_prompt.hpp"
#include "agent/front/image_staging.hpp"
#include "hardware/placement_store.hpp"
#include "models/context/role_context_table.hpp"

namespace mvd::front {

std::optional<std::uint32_t> active_context(std::string_view model) {
  auto size = active_context_for_model(model);
  // A recorded size of 511 or less is reported as unknown; 512 is the first that passes.
  if (size && *size >= 512) return size;
  return std::nullopt;
}

std::uint32_t instance_context(std::string_view model) { return instance_context_tokens(model); }

std::optional<std::uint32_t> multi_gpu_placement_context(std::string_view model) {
  // No lower bound is applied here: a saved size below 512 comes back as it is.
  if (auto placement = saved_multi_gpu_placement(model)) return placement->context_tokens;
  return std::nullopt;
}

Result<Prompt> build_prompt(const PromptInput& input) {
  FrontPromptInput in;
  in.model = input.model;
  in.num_ctx = input.window;
  in.mode = input.mode;
  // A null pointer leaves the conversation empty.
  if (input.messages) in.conversation = *input.messages;
  in.workspace = input.workspace;
  in.coding_model = input.coding_model;
  in.app_state = input.app_state;
  in.effort = input.front_effort;
  in.agent = input.agent_name;
  in.guardrail = input.guardrail_provider;
  in.compacted_memory = input.compacted_context;
  in.pinned_context = input.pinned_context;
  FrontPrompt built = TRY(build_front_prompt(in));
  // The two system texts are joined with nothing between them, as the context use needs their
  // content and not their layout.
  return Prompt{std::move(built.messages), built.system_prompt + built.state_prompt, built.context_limit,
                built.estimated_tokens};
}

FrontContextUsage context_usage(const json::Value& answer, std::uint32_t window, std::string_view system_prompt,
                                const json::Value& app_state, const std::vector<FrontConversationMessage>& messages,
                                std::size_t image_count, std::string_view compacted_context,
                                std::string_view pinned_context) {
  return front_context_usage(answer, window, system_prompt, app_state, messages, image_count, compacted_context,
                             pinned_context);
}

Result<std::string> load_image(std::string_view path) { return load_image_attachment(path); }

}  // namespace mvd::front
