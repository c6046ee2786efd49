// The lookups of a model's recorded contexts, and the operations that take a
// model name and ask them: the role context table for the size a running
// server of the model serves, the placement store for the size it was
// planned or placed with.
#include "agent/tools/agent_prompt.hpp"
#include "hardware/placement_store.hpp"
#include "models/context/role_context_table.hpp"

namespace mvd {

ModelContext agent_model_context(std::string_view model) {
  ModelContext context;
  context.active = active_context_for_model(model);
  if (context.active && *context.active < kKnownWindowTokens) context.active.reset();
  context.configured = instance_context_tokens(model);
  if (context.configured < kKnownWindowTokens) {
    const std::optional<SavedPlacement> placed = saved_multi_gpu_placement(model);
    context.configured = placed && placed->context_tokens >= kKnownWindowTokens ? placed->context_tokens : 0;
  }
  return context;
}

ModelContext agent_turn_model_context(std::string_view model) {
  ModelContext context;
  context.active = active_context_for_model(model);
  if (context.active && *context.active < kKnownWindowTokens) context.active.reset();
  // A known active context is the window; the configured sizes are read
  // only when there is none.
  if (!context.active) context = agent_model_context(model);
  return context;
}

AgentWindow agent_window_source(std::string_view model, std::uint32_t preflight_window, bool preflight_measured) {
  return agent_window_source(agent_model_context(model), preflight_window, preflight_measured);
}

std::uint32_t agent_output_budget(std::string_view model, const AgentMessages& messages, const json::Value& tools) {
  return agent_output_budget(agent_model_context(model), messages, tools);
}

AgentChatRequest agent_generation_options(const GenerationSettings& settings, std::string_view model,
                                          const AgentMessages& messages, const json::Value& tools,
                                          TaskControlPtr control) {
  return agent_generation_options(settings, agent_model_context(model), model, messages, tools, std::move(control));
}

}  // namespace mvd
