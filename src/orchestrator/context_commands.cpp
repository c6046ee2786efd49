/*
 * Registers the blocking commands for token counts and for compaction, then lets the role context
 * options add their own to the same registry.
 */
#include "ipc/command_registry.hpp"
#include "orchestrator/context_compaction.hpp"
#include "orchestrator/context_tokens.hpp"
#include "orchestrator/role_context_options.hpp"

namespace mvd {

void bind_context_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind_blocking(
      "context_token_counts", run_time,
      [](std::string model, std::vector<std::string> texts) -> Result<ipc::JsonText> {
        // A batch refused for its size returns its failure text through TRY and is never
        // serialized.
        return ipc::JsonText{serialize_token_counts(TRY(context_token_counts(model, texts)))};
      },
      ipc::arg<std::string>("model"), ipc::arg<std::vector<std::string>>("texts"));
  registry.bind_blocking(
      "context_compact", run_time,
      [](ContextCompactRequest request) -> Result<ipc::JsonText> {
        // The compaction already returns JSON text, so it is wrapped as is.
        return ipc::JsonText{TRY(context_compact(request))};
      },
      ipc::arg<ContextCompactRequest>("request"));
  bind_role_context_options_command(registry, run_time);
}

}  // namespace mvd
