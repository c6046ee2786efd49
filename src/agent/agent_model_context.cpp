// The lookups of a model's recorded contexts, and the operations that take a
// model name and ask them.
//
// SEAM, to be replaced: the role context table and the placement store are
// not in this tree yet, so nothing is recorded for any model and every model
// reads as unknown.
#include "agent/agent_prompt.hpp"

namespace mvd {

ModelContext agent_model_context(std::string_view /*model*/) { return {}; }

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
