// The agent providers: the built-in native agent "mvd-native" and the outside
// coding agent "forgecode", for which only a placeholder adapter exists (it
// is listed, can be chosen and stored, and never connects). Here are their
// ids, labels, kinds and manifests, the stored choice (agent-provider.json),
// the status row and catalogue the commands answer, and the interaction
// mode of a task evaluation. Ids are exact, case-sensitive texts. Nothing is
// cached: the setting is read afresh by every load.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/component_manifest.hpp"

namespace mvd::components {

inline constexpr std::string_view kNativeProviderId = "mvd-native";
inline constexpr std::string_view kForgeCodeProviderId = "forgecode";

// "MVD Native", "Forge", or the id itself for any other id.
std::string agent_provider_label(std::string_view id);
// "native", "external", or "unknown agent provider " + id.
Result<std::string> agent_provider_kind(std::string_view id);

AgentManifest native_agent_manifest();
AgentManifest external_agent_manifest();

struct AdapterConnectionStatus {
  std::string name;
  std::string message;
  bool connected = false;
  friend bool operator==(const AdapterConnectionStatus&, const AdapterConnectionStatus&) = default;
};
// ForgeCode, not connected, with the sentence the user sees.
AdapterConnectionStatus adapter_not_connected_message();

// What an adapter says of a run it would carry out.
struct ExternalAgentOutcome {
  std::string provider_id;
  std::string name;
  std::string message;
  bool connected = false;
  friend bool operator==(const ExternalAgentOutcome&, const ExternalAgentOutcome&) = default;
};

class ExternalAgentAdapter {
 public:
  virtual ~ExternalAgentAdapter() = default;
  virtual std::string provider_id() const = 0;
  virtual bool is_connected() const = 0;
  virtual ExternalAgentOutcome describe_outcome() const = 0;
};

struct ExternalProviderDescriptor {
  std::string provider_id;
  AgentManifest manifest;
  std::unique_ptr<ExternalAgentAdapter> adapter;
};
// Present only for "forgecode".
std::optional<ExternalProviderDescriptor> external_provider_descriptor(std::string_view id);

// The stored choice. The file is one object with the single key.
struct AgentProviderSetting {
  std::string provider_id;
  static constexpr auto json_fields() {
    return codec::record<AgentProviderSetting>("AgentProviderSetting",
                                               codec::field("provider_id", &AgentProviderSetting::provider_id));
  }
  // The stored id; "mvd-native" when there is no regular file.
  static Result<std::string> load();
  // Writes {"provider_id": id} (indented, no final line break) in one step.
  static Result<void> save(const std::filesystem::path& path, std::string_view provider_id);
};

// In a prepared installation's data folder, its "agent-provider.json";
// otherwise "Mirvalde/agent-provider.json" under the per-user data home
// (LOCALAPPDATA when set), whatever MVD_DATA_DIR says.
Result<std::filesystem::path> agent_provider_setting_path();

// One provider's row in the status answers.
struct AgentProviderStatus {
  std::string provider_id;
  std::string label;
  std::string kind;
  std::string status;  // DETECTED, UNAVAILABLE or EXTERNAL_PROVIDER_UNAVAILABLE
  std::string reason;
  bool detected = false;
  // Keys in the order provider_id, label, kind, detected, status, reason.
  static std::string to_json(AgentProviderStatus row);
};

struct AgentProviderCatalogEntry {
  std::string provider_id;
  std::string label;
  std::string kind;
  friend bool operator==(const AgentProviderCatalogEntry&, const AgentProviderCatalogEntry&) = default;
  static constexpr auto json_fields() {
    using E = AgentProviderCatalogEntry;
    return codec::record<E>("AgentProviderCatalogEntry", codec::field("provider_id", &E::provider_id),
                            codec::field("label", &E::label), codec::field("kind", &E::kind));
  }
};
// The two providers, native first; fixed.
std::vector<AgentProviderCatalogEntry> agent_provider_catalog();

// True only when the agent role is served by the managed local runtime and
// its model, trimmed, names an existing regular file; an unreadable
// selection gives false.
bool native_agent_model_detected();
// The names the local Ollama server lists (its error text unchanged);
// "runtime model list unavailable" when the answer has no "models" array.
Result<std::vector<std::string>> runtime_list_ollama_models();

// The interaction mode of a task evaluation.
enum class TaskMode { ask, plan, debug, agent, multitask };
// agent and multitask may change the workspace.
bool is_mutating_mode(TaskMode mode);
// Trimmed and ASCII lower-cased, then exactly one of the five words;
// otherwise "Unsupported interaction mode: " + the normalised text.
Result<TaskMode> parse_interaction_mode(std::string_view text);

}  // namespace mvd::components

namespace mvd {
class RunTime;
}
namespace mvd::ipc {
class CommandRegistry;
void bind_agent_provider_commands(CommandRegistry& registry, RunTime& run_time);
}  // namespace mvd::ipc
