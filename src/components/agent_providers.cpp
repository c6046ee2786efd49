/*
 * Answers, for the two fixed provider ids, with labels, kinds, manifests and readiness
 * descriptors, and reads and writes the stored choice between them. A descriptor is built on
 * demand: the native one from two facts given to its constructor, the ForgeCode one from
 * constants. The setting goes through one path function and one acceptance rule, so load, save and
 * the startup notice agree on which file is meant and what counts as readable. Detecting the
 * native model is separate: it looks at the runtime selection and the disk, not at the provider
 * setting.
 */
#include "components/agent_providers.hpp"

#include <sys/stat.h>

#include <system_error>

#include "app/data_dir.hpp"
#include "app/data_dir_layout.hpp"
#include "app/json_store.hpp"
#include "app/refusal_codes.hpp"
#include "app/save_failure.hpp"
#include "ipc/command_registry.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/private_files.hpp"
#include "records/unicode_space.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd::components {
namespace {

constexpr std::string_view kSettingFile = "agent-provider.json";

// The gate for load, save and the acceptance test. An id added here also needs its label, its kind
// and its place in the catalogue, which are separate lists.
bool known_provider(std::string_view id) { return id == kNativeProviderId || id == kForgeCodeProviderId; }

Error unknown_provider(std::string_view id) { return fail("unknown agent provider " + std::string(id)); }

// Both manifests share the versions, the type and the two requirements set here; only the id and
// the capability flags differ.
AgentManifest agent_manifest(std::string_view id, AgentCapabilities capabilities) {
  AgentManifest m;
  m.schema_version = "1.0";
  m.component_version = "1.0.0";
  m.id = std::string(id);
  m.type = ComponentType::Agent;
  m.capabilities = capabilities;
  m.requirements = {AgentRequirement::Workspace, AgentRequirement::ModelRole};
  return m;
}

// The ForgeCode placeholder: no state, never connected.
class ForgeCodeAdapter final : public ExternalAgentAdapter {
 public:
  std::string provider_id() const override { return std::string(kForgeCodeProviderId); }
  // Connection state and message come from the same function, so the adapter, its outcome and the
  // provider's note cannot disagree.
  bool is_connected() const override { return adapter_not_connected_message().connected; }
  ExternalAgentOutcome describe_outcome() const override {
    const auto status = adapter_not_connected_message();
    return {std::string(kForgeCodeProviderId), status.name, status.message, status.connected};
  }
};

}  // namespace

// An unknown id is echoed back, so this never fails, whereas agent_provider_kind returns an error
// for the same id.
std::string agent_provider_label(std::string_view id) {
  if (id == kNativeProviderId) return "MVD Native";
  if (id == kForgeCodeProviderId) return "Forge";
  return std::string(id);
}

Result<std::string> agent_provider_kind(std::string_view id) {
  if (id == kNativeProviderId) return std::string("native");
  if (id == kForgeCodeProviderId) return std::string("external");
  return unknown_provider(id);
}

AgentManifest native_agent_manifest() {
  return agent_manifest(kNativeProviderId, {.code_change = false,
                                            .plan = true,
                                            .debug = true,
                                            .review = false,
                                            .multitask = false,
                                            .tools = false});
}

// These are declared capabilities, not present ability: each flag is true here while the ForgeCode
// provider's descriptor still reports status 1 and a restriction on each capability.
AgentManifest external_agent_manifest() {
  return agent_manifest(kForgeCodeProviderId, {.code_change = true,
                                               .plan = true,
                                               .debug = true,
                                               .review = true,
                                               .multitask = true,
                                               .tools = true});
}

AdapterConnectionStatus adapter_not_connected_message() {
  return {"ForgeCode", "Adapter non connecté : aucune exécution de code depuis Mirvalde 0.2.3.", false};
}

std::string_view contract_reason_text(ContractReason reason) {
  // Indexed by the enum's number with no range check, so the order must follow ContractReason
  // exactly. For example ModelRoleUnresolved is 3 and gives "model role is unresolved". A reason
  // inserted in the enum needs its text at the same position here.
  static constexpr std::string_view kTexts[] = {"ExecutableNotFound",
                                                "AdapterNotConnected",
                                                "ConfigNotFound",
                                                "model role is unresolved",
                                                "CapabilityUnavailable",
                                                "ModeNotAllowed",
                                                "workspace is invalid",
                                                "ProviderIdMismatch",
                                                "RequestedComponentUnavailable",
                                                "GuardrailPending",
                                                "UnknownCapability",
                                                "PolicyDenied",
                                                "DuplicateProvider"};
  return kTexts[static_cast<std::size_t>(reason)];
}

std::string native_capability_code(bool runtime_reachable, bool coding_model_listed) {
  // The runtime is tested first, so when both facts are false only the unreachable runtime is
  // reported. native_capability_summary tests in the same order; changing one alone would pair a
  // code with the wrong sentence.
  if (!runtime_reachable) return std::string(refusal::kRuntimeUnreachable);
  if (!coding_model_listed) return std::string(refusal::kAgentModelMissing);
  return {};
}

std::string native_capability_summary(bool runtime_reachable, bool coding_model_listed) {
  if (!runtime_reachable) return "Ollama runtime is not reachable";
  if (!coding_model_listed) return "coding runtime model is not listed";
  return "read-only tools plus in-memory patch candidates; code change, file mutation, shell mutation, test "
         "execution, and execution phases stay unsupported";
}

AgentProviderDescriptor NativeAgentProvider::descriptor() const {
  AgentProviderDescriptor d;
  d.id = std::string(kNativeProviderId);
  d.capability_codes = {0, 1, 2, 3};
  d.runtime = "ollama";
  d.note = native_capability_summary(reachable_, listed_);
  if (reachable_ && listed_) {
    d.status = 0;
    d.reason = ContractReason::RequestedComponentUnavailable;
    d.listed = true;
    // In the order code_change, plan, debug, review, multitask, tools: plan and debug can run,
    // code_change and multitask cannot, review and tools need a decision.
    d.restrictions = {1, 0, 0, 2, 1, 2};
  } else {
    d.status = 1;
    // A reachable runtime here means the model is what is missing; an unreachable one gives
    // ConfigNotFound, whether or not the model is listed.
    d.reason = reachable_ ? ContractReason::RequestedComponentUnavailable : ContractReason::ConfigNotFound;
    // Only plan and debug change from the ready case, from 0 to 1; listed keeps its default of
    // false.
    d.restrictions = {1, 1, 1, 2, 1, 2};
  }
  return d;
}

namespace {
// The outside coding agent as a provider: never detected, never ready.
class ForgeCodeProvider final : public AgentProvider {
 public:
  std::string id() const override { return std::string(kForgeCodeProviderId); }
  bool detected() const override { return false; }
  AgentProviderDescriptor descriptor() const override {
    AgentProviderDescriptor d;
    d.id = std::string(kForgeCodeProviderId);
    d.runtime = "ForgeCode";
    d.note = adapter_not_connected_message().message;
    d.status = 1;
    d.reason = ContractReason::AdapterNotConnected;
    d.restrictions = {2, 2, 2, 2, 2, 2};
    return d;
  }
};
}  // namespace

std::optional<ExternalProviderDescriptor> external_provider_descriptor(std::string_view id) {
  // The native id gets nothing here too, as it has no external adapter. Each successful call makes
  // a new adapter and provider, owned by the returned descriptor.
  if (id != kForgeCodeProviderId) return std::nullopt;
  return ExternalProviderDescriptor{std::string(id), external_agent_manifest(), std::make_unique<ForgeCodeAdapter>(),
                                    std::make_unique<ForgeCodeProvider>()};
}

std::string_view task_mode_name(TaskMode mode) {
  // Indexed by the enum's number, so the order must follow TaskMode; review is 4 and multitask 5.
  static constexpr std::string_view kNames[] = {"ask", "plan", "debug", "agent", "review", "multitask"};
  return kNames[static_cast<std::size_t>(mode)];
}

// A const at namespace scope is normally private to its source file; the extern declaration in the
// header is what lets others link to this one.
const StateFileKind kAgentProviderKind{"le choix du fournisseur d’agent", "Le choix du fournisseur d’agent",
                                       "Cannot save agent provider setting: "};

namespace {
// What the load accepts: the setting, naming a known provider.
bool setting_reads(std::string_view text) {
  // Must stay in step with the checks in AgentProviderSetting::load. Well-formed text naming an
  // unknown id fails here too, so a save treats it like a damaged file.
  auto setting = codec::from_text<AgentProviderSetting>(text);
  return setting && known_provider(setting->provider_id);
}
}  // namespace

std::optional<std::string> agent_provider_setting_notice() {
  const auto path = agent_provider_setting_path();
  // Without a path there is no file to speak of; the load returns that error itself.
  if (!path) return std::nullopt;
  return state_file_notice_if(*path, kAgentProviderKind, setting_reads);
}

Result<std::filesystem::path> agent_provider_setting_path() {
  // Having a data folder is not enough: one that is not a prepared installation's falls through to
  // the per-user location below.
  if (const auto dir = app_data_dir(); dir && is_installation_data_dir(*dir)) {
    auto item = app_data_path(kSettingFile);
    if (!item) return fail("Dossier de configuration indisponible.");
    return *item;
  }
  const auto base = platform::local_app_data_dir();
  if (!base) return fail("LOCALAPPDATA is unavailable");
  return *base / "Mirvalde" / kSettingFile;
}

Result<std::string> AgentProviderSetting::load() {
  const auto path = TRY(agent_provider_setting_path());
  // Only nothing at all at the path is the native provider: a folder or a
  // link there is said, never taken for the default.
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link is seen as a link and goes on to the
  // read; plain status would call it not found and yield the default. Other lookup errors, such as
  // a refused permission, also go on and are reported by the read.
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found)
    return std::string(kNativeProviderId);
  auto file = platform::read_regular_file_no_link(path);
  if (!file)
    return fail(quoted_failure_text("agent provider setting is unreadable: ", file.error(), kAgentProviderKind, path, true));
  auto setting = codec::from_text<AgentProviderSetting>(file->bytes);
  if (!setting)
    return fail("agent provider setting is invalid: " + setting.message() + ". " +
                damaged_store_error(kAgentProviderKind.file, path).message);
  if (!known_provider(setting->provider_id)) return unknown_provider(setting->provider_id);
  return std::move(setting->provider_id);
}

Result<void> AgentProviderSetting::save(const std::filesystem::path& path, std::string_view provider_id) {
  // Checked before the disk is touched, so a refused id leaves the folders and the stored choice
  // as they were. It also limits what is pasted into the JSON text below.
  if (!known_provider(provider_id)) return unknown_provider(provider_id);
  // A bare file name has no parent, and then no folder is created.
  if (path.has_parent_path()) {
    std::error_code ec;
    platform::make_private_folders(path.parent_path(), ec);
    if (ec)
      return fail(quoted_failure_text("Cannot create agent provider setting directory: ", Error(ec.message()),
                                      kAgentProviderKind, path.parent_path(), false));
  }
  // The two known ids need no escaping. A file there that the load does
  // not accept is kept aside first, and said; a folder or a link there is
  // left alone and the save refused.
  const std::string text = "{\n  \"provider_id\": \"" + std::string(provider_id) + "\"\n}";
  return write_state_file_if(path, text, kAgentProviderKind, setting_reads);
}

std::string AgentProviderStatus::to_json(AgentProviderStatus row) { return codec::to_compact(row); }

bool native_agent_model_detected() {
  auto store = RuntimeStore::load(runtime_selection_path());
  return store && native_agent_model_detected(*store);
}

bool native_agent_model_detected(const RuntimeStore& selection) {
  const RuntimeStore agent = RuntimeStore::binding_for_role(selection, "agent");
  if (agent.runtime_id != "mvd-local-gguf") return false;
  // The model is a view into the local binding, which must therefore outlive the checks below.
  const std::string_view model = trim_unicode_space(agent.coding_model);
  if (model.empty()) return false;
  struct stat st {};
  // The view is copied because stat needs a terminated string and trimming may end it mid-text.
  // stat follows links, so a link to a regular file counts, while a folder does not.
  return ::stat(std::string(model).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<AgentProviderCatalogEntry> agent_provider_catalog() {
  std::vector<AgentProviderCatalogEntry> out;
  // This order is the order of the answer. The value() call relies on agent_provider_kind knowing
  // each id listed here.
  for (std::string_view id : {kNativeProviderId, kForgeCodeProviderId})
    out.push_back({std::string(id), agent_provider_label(id), agent_provider_kind(id).value()});
  return out;
}

bool is_mutating_mode(TaskMode mode) {
  // A mode added to the enum counts as not mutating until it is named here.
  return mode == TaskMode::agent || mode == TaskMode::review || mode == TaskMode::multitask;
}

Result<TaskMode> parse_interaction_mode(std::string_view text) {
  // For example "  Agent " becomes "agent" and matches; a blank text becomes empty and is refused.
  const std::string word = platform::ascii_lower(trim_unicode_space(text));
  // "review" is left out on purpose, so a name from task_mode_name does not always parse back.
  static constexpr std::pair<std::string_view, TaskMode> kModes[] = {{"ask", TaskMode::ask},
                                                                     {"plan", TaskMode::plan},
                                                                     {"debug", TaskMode::debug},
                                                                     {"agent", TaskMode::agent},
                                                                     {"multitask", TaskMode::multitask}};
  for (const auto& [name, mode] : kModes)
    if (word == name) return mode;
  return fail("Unsupported interaction mode: " + word);
}

}  // namespace mvd::components

namespace mvd::ipc {

void bind_agent_provider_commands(CommandRegistry& r) {
  r.bind("agent_provider_catalog", [] { return components::agent_provider_catalog(); });
}

}  // namespace mvd::ipc
