// The agent providers: the built-in native agent "mvd-native" and the outside
// coding agent "forgecode", for which only a placeholder adapter exists (it
// is listed, can be chosen and stored, and never connects). Here are their
// ids, labels, kinds and manifests, the stored choice (agent-provider.json),
// the status row and catalogue the commands answer, and the interaction
// mode of a task evaluation. Ids are exact, case-sensitive texts. Nothing is
// cached: the setting is read afresh by every load.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/save_failure.hpp"
#include "components/component_manifest.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {
struct RuntimeStore;
}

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

// Why an agent cannot be resolved (the contract's reason codes); the text
// is what a refusal shows.
enum class ContractReason : std::uint8_t {
  ExecutableNotFound,
  AdapterNotConnected,
  ConfigNotFound,
  ModelRoleUnresolved,
  CapabilityUnavailable,
  ModeNotAllowed,
  WorkspaceInvalid,
  ProviderIdMismatch,
  RequestedComponentUnavailable,
  GuardrailPending,
  UnknownCapability,
  PolicyDenied,
  DuplicateProvider
};
std::string_view contract_reason_text(ContractReason reason);

// What a provider says of itself. Restrictions, one per agent capability
// (code_change, plan, debug, review, multitask, tools): 0 it can, 1 it
// cannot, 2 not without a decision. Status 0 ready, 3 needs a decision.
struct AgentProviderDescriptor {
  std::string id;
  std::vector<std::uint8_t> capability_codes;
  std::string runtime;
  std::string note;
  std::uint8_t status = 1;
  ContractReason reason = ContractReason::ConfigNotFound;
  bool listed = false;
  std::array<std::uint8_t, 6> restrictions{};
};

class AgentProvider {
 public:
  virtual ~AgentProvider() = default;
  virtual std::string id() const = 0;
  virtual bool detected() const = 0;
  virtual AgentProviderDescriptor descriptor() const = 0;
};

// The native provider; its two facts come from the caller's detection.
class NativeAgentProvider final : public AgentProvider {
 public:
  NativeAgentProvider(bool runtime_reachable, bool coding_model_listed)
      : reachable_(runtime_reachable), listed_(coding_model_listed) {}
  std::string id() const override { return std::string(kNativeProviderId); }
  bool detected() const override { return reachable_ && listed_; }
  AgentProviderDescriptor descriptor() const override;

 private:
  bool reachable_;
  bool listed_;
};

// The native provider's note for the two facts.
std::string native_capability_summary(bool runtime_reachable, bool coding_model_listed);
// The summary's reason code when it says what is missing, else empty.
std::string native_capability_code(bool runtime_reachable, bool coding_model_listed);

struct ExternalProviderDescriptor {
  std::string provider_id;
  AgentManifest manifest;
  std::unique_ptr<ExternalAgentAdapter> adapter;
  std::unique_ptr<AgentProvider> provider;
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

// How the user's texts name the agent provider setting.
extern const StateFileKind kAgentProviderKind;
// What the start says of a setting file that the load does not accept
// (damaged, unreadable, a folder or a link in its place); nothing when it
// reads or is missing.
std::optional<std::string> agent_provider_setting_notice();

// One provider's row in the status answers.
struct AgentProviderStatus {
  std::string provider_id;
  std::string label;
  std::string kind;
  std::string status;  // DETECTED, UNAVAILABLE or EXTERNAL_PROVIDER_UNAVAILABLE
  std::string reason;
  bool detected = false;
  // What the page decides on when the reason is the native engine's own
  // (refusal::kRuntimeUnreachable, kAgentModelMissing); empty otherwise.
  std::string reason_code;
  friend bool operator==(const AgentProviderStatus&, const AgentProviderStatus&) = default;
  // Keys in the order provider_id, label, kind, detected, status, reason,
  // then reason_code when there is one.
  static std::string to_json(AgentProviderStatus row);
  static constexpr auto json_fields() {
    using A = AgentProviderStatus;
    return codec::record<A>("AgentProviderStatus", codec::field("provider_id", &A::provider_id),
                            codec::field("label", &A::label), codec::field("kind", &A::kind),
                            codec::field("detected", &A::detected), codec::field("status", &A::status),
                            codec::field("reason", &A::reason),
                            codec::defaulted("reason_code", &A::reason_code).omit_if_empty());
  }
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
// The same on a selection already loaded.
bool native_agent_model_detected(const RuntimeStore& selection);

// The interaction mode of an agent task. Review is reached only by a task
// request's number; the mode words a user types are the other five.
enum class TaskMode : std::uint8_t { ask, plan, debug, agent, review, multitask };
// "ask" ... "multitask".
std::string_view task_mode_name(TaskMode mode);
// agent, review and multitask may change the workspace.
bool is_mutating_mode(TaskMode mode);
// Trimmed and ASCII lower-cased, then exactly one of "ask", "plan",
// "debug", "agent", "multitask"; otherwise "Unsupported interaction mode: "
// + the normalised text.
Result<TaskMode> parse_interaction_mode(std::string_view text);

}  // namespace mvd::components

namespace mvd::ipc {
class CommandRegistry;
void bind_agent_provider_commands(CommandRegistry& registry);
}  // namespace mvd::ipc
