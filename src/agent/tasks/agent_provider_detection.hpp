// Whether the chosen agent provider can take a task now: the one detection
// behind `agent_provider_status` and `agent_provider_set`. The native
// provider is detected through the managed runtime's agent model, else the
// local Ollama server and the built-in coding model; an external provider
// through its adapter (Forge's is never connected). Every problem is a
// status and a reason, never a failure. Also the Ollama model listing that
// the detection and the task evaluation share: bounded (1 s to connect, 5 s
// in all) and stoppable through a task's control, so a silent port 11434
// never holds anyone.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "components/agent_providers.hpp"
#include "platform/result.hpp"

namespace mvd {

class RunTime;
class TaskControl;
struct RuntimeStore;
namespace ipc {
class CommandRegistry;
}

inline constexpr std::chrono::milliseconds kOllamaTagsConnectTimeout{1000};
inline constexpr std::chrono::milliseconds kOllamaTagsTotalTimeout{5000};

// GET /api/tags on the local Ollama server: the listed names, or
// "Ollama /api/tags: HTTP <status>", "runtime model list unavailable" (no
// "models" array), the client's text (a body that is not JSON included),
// or "cancelled" when `control` is cancelled before or during the wait.
// Connects within 1 s and answers within 5 s in all.
Result<std::vector<std::string>> list_ollama_tags(TaskControl* control = nullptr);

// Whether the agent role's model holds a coding agent's proof on the
// runtime it is bound to (the capability check, installed by the product).
using AgentModelCertified = std::function<bool(const RuntimeStore&)>;

// The status row of one provider id (compared exactly). May wait for the
// Ollama listing; never fails.
components::AgentProviderStatus detect_agent_provider(std::string_view provider_id,
                                                      const AgentModelCertified& certified = {});

// The native provider's summary for the two facts.
using components::native_capability_summary;

void bind_agent_provider_detection_commands(ipc::CommandRegistry& registry, RunTime& run_time,
                                            AgentModelCertified certified = {});

}  // namespace mvd
