// The agent's preview_start: the workspace demo server of the task's
// workspace, started or reused, answered as its status record.
#include "agent/loop/preview_step.hpp"
#include "records/codec/codec.hpp"
#include "workspace/preview/workspace_preview.hpp"

namespace mvd {

ToolCallResult preview_tool_step(ToolStepContext& call) {
  const std::string* entry = call.arguments.get_string("entry");
  auto started = workspace::workspace_preview_start(call.input.workspace, entry ? *entry : "index.html");
  if (!started) {
    const std::string& why = started.message();
    return ToolCallResult{"rejected", why, why, static_cast<std::uint32_t>(why.size())};
  }
  std::string text = codec::to_compact(*started);
  const auto bytes = static_cast<std::uint32_t>(text.size());
  return ToolCallResult{"ok", std::move(text), "", bytes};
}

}  // namespace mvd
