/*
 * Builds the list of context sizes for one role, along with the window in use and its source. The
 * role picks a view of the runtime selection, and the view's runtime picks the branch. The managed
 * runtime returns early with the sizes of its own file. The others first settle the window, and
 * list sizes only when the server has not fixed it.
 */
#include "orchestrator/role_context_options.hpp"

#include "ipc/command_registry.hpp"
#include "models/calibration/context_options.hpp"
#include "models/context/role_context_table.hpp"
#include "records/context_label.hpp"
#include "records/unicode_space.hpp"
#include "runtime/clients/model_window.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd {
namespace {

// Ollama's smallest window, then the standard sizes.
constexpr std::uint32_t kSmallestStep = kOllamaSmallestWindow;

// The smallest step is put in front when the list does not open with it, so an empty list still
// offers one choice. Sizes below that step are dropped.
std::vector<RoleContextStep> steps_of(const std::vector<std::uint32_t>& sizes) {
  std::vector<RoleContextStep> out;
  if (sizes.empty() || sizes.front() != kSmallestStep) out.push_back({kSmallestStep, context_size_label(kSmallestStep)});
  for (const std::uint32_t size : sizes)
    if (size >= kSmallestStep) out.push_back({size, context_size_label(size)});
  return out;
}

std::vector<std::uint32_t> standard_sizes() {
  return {std::begin(kStandardContextSizes), std::end(kStandardContextSizes)};
}

}  // namespace

Result<RoleContextOptions> role_context_options(std::string_view role) {
  const RuntimeStore store = TRY(RuntimeStore::load(runtime_selection_path()));
  const bool agent = role == "agent" || role == "coding";
  const RuntimeStore view = RuntimeStore::binding_for_role(store, agent ? "agent" : "front");
  RoleContextOptions out;
  out.model = std::string(trim_white_space(agent ? view.coding_model : view.front_model));
  out.runtime_id = view.runtime_id;
  // A role with no model is a normal answer, not an error: the runtime id is filled in, the window
  // is 0 and there are no steps.
  if (out.model.empty()) return out;

  if (view.runtime_id == kLocalRuntimeId) {
    for (const ContextOption& option : model_context_options(out.model).steps)
      if (option.selectable) out.steps.push_back({option.tokens, option.label});
    // The source reads as announced here, yet "fixed" stays false, because the sizes listed above
    // remain open to choice.
    if (const auto served = active_context_for_model(out.model)) {
      out.window = *served;
      out.window_source = std::string(window_source_name(WindowSource::announced));
    }
    return out;
  }

  // A failed query is not passed on: the configured size is tried next, and without one the window
  // stays 0.
  if (auto window = role_model_window(view, out.model, nullptr); window.ok()) {
    out.window = window->tokens;
    out.window_source = std::string(window_source_name(window->source));
    out.fixed = window->source == WindowSource::announced;
  } else if (const auto configured = configured_context_for_model(out.model)) {
    out.window = *configured;
    out.window_source = std::string(window_source_name(WindowSource::configured));
  }
  // A fixed window leaves the steps empty, and this return also spares the query for the model's
  // facts below.
  if (out.fixed) return out;
  if (view.runtime_id == kOllamaRuntimeId) {
    const auto facts = ollama_model_facts(out.model, nullptr);
    // Failed facts count as a trained size of 0, which is below the smallest step and so leads to
    // the standard sizes.
    const std::uint32_t trained = facts.ok() ? facts->trained_context : 0;
    out.steps = steps_of(trained >= kSmallestStep ? calibration_context_tiers(trained) : standard_sizes());
  } else {
    out.steps = steps_of(standard_sizes());
  }
  return out;
}

void bind_role_context_options_command(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind_blocking(
      "role_context_options", run_time, [](std::string role) { return role_context_options(role); },
      ipc::arg<std::string>("role"));
}

}  // namespace mvd
