/*
 * Works out whether an agent provider is usable and offers that through two commands. For the
 * native provider the checks run from local to remote: the stored runtime selection first, then
 * the certification callback, and the Ollama server last, because that one may wait on the
 * network. The first check that settles the matter returns the row.
 */
#include "agent/tasks/agent_provider_detection.hpp"

#include "app/task_control.hpp"
#include "components/builtin_model_manifests.hpp"
#include "ipc/command_registry.hpp"
#include "records/unicode_space.hpp"
#include "runtime/ollama_client.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd {

Result<std::vector<std::string>> list_ollama_tags(TaskControl* control) {
  OllamaListWait wait;
  wait.connect_timeout = kOllamaTagsConnectTimeout;
  // With no separate read limit, the total timeout is what bounds a server that connects and then
  // stays silent.
  wait.read_timeout.reset();
  wait.total_timeout = kOllamaTagsTotalTimeout;
  // Declared outside the if so that it lives until the listing has returned; its token is what the
  // wait watches.
  CancelStopScope scope(control);
  if (control) {
    if (control->cancelled()) return Error(std::string(kCancelledText));
    wait.cancel = scope.token();
  }
  auto names = runtime_list_ollama_models(wait);
  // Asked again after the wait, so a cancel during it gives the "cancelled" text whatever the
  // client returned.
  if (control && control->cancelled()) return Error(std::string(kCancelledText));
  return names;
}

components::AgentProviderStatus detect_agent_provider(std::string_view id, const AgentModelCertified& certified) {
  using namespace components;
  AgentProviderStatus row;
  row.provider_id = std::string(id);
  row.label = agent_provider_label(id);
  row.kind = agent_provider_kind(id).value_or("external");
  // External providers are settled in this block and never reach the runtime store or Ollama.
  if (id != kNativeProviderId) {
    row.status = "EXTERNAL_PROVIDER_UNAVAILABLE";
    const auto external = external_provider_descriptor(id);
    if (!external) {
      row.reason = "unknown agent provider " + std::string(id);
      return row;
    }
    const ExternalAgentOutcome detection = external->adapter->describe_outcome();
    row.detected = detection.connected;
    row.reason = detection.message;
    if (row.detected) row.status = "DETECTED";
    return row;
  }
  const auto store = RuntimeStore::load(runtime_selection_path());
  if (store && native_agent_model_detected(*store)) {
    row.detected = true;
    row.status = "DETECTED";
    row.reason = "Modèle local MVD configuré.";
    return row;
  }
  // The callback may be empty, and calling an empty std::function throws, hence the test before
  // the call.
  if (store && certified && certified(*store)) {
    row.detected = true;
    row.status = "DETECTED";
    row.reason = "Modèle Agent certifié configuré.";
    return row;
  }
  // An agent role bound to the local runtime ends here, so a model listed by Ollama cannot make it
  // look detected.
  if (store && RuntimeStore::binding_for_role(*store, "agent").runtime_id == kLocalRuntimeId) {
    row.status = "UNAVAILABLE";
    row.reason = "Le modèle de l’agent local n’est pas configuré ou son fichier est introuvable.";
    return row;
  }
  const auto names = list_ollama_tags();
  const auto listing = builtin_coding_model_listed(names.ok(), names.ok() ? *names : std::vector<std::string>{});
  row.detected = listing.list_obtained && listing.coding_model_listed;
  row.status = row.detected ? "DETECTED" : "UNAVAILABLE";
  row.reason = native_capability_summary(listing.list_obtained, listing.coding_model_listed);
  row.reason_code = native_capability_code(listing.list_obtained, listing.coding_model_listed);
  return row;
}

void bind_agent_provider_detection_commands(ipc::CommandRegistry& r, RunTime& run_time,
                                            AgentModelCertified certified) {
  using components::AgentProviderSetting;
  using components::AgentProviderStatus;
  // Bound as blocking because the detection can wait seconds for Ollama.
  r.bind_blocking("agent_provider_status", run_time, [certified]() -> Result<AgentProviderStatus> {
    const std::string id = TRY(AgentProviderSetting::load());
    return detect_agent_provider(id, certified);
  });
  r.bind_blocking(
      "agent_provider_set", run_time,
      [certified](std::string provider_id) -> Result<AgentProviderStatus> {
        // Ids are compared exactly, so surrounding spaces are removed before the id is saved and
        // looked up. A failed save returns its error and no detection runs.
        const std::string id(trim_unicode_space(provider_id));
        const auto path = TRY(components::agent_provider_setting_path());
        TRY(AgentProviderSetting::save(path, id));
        return detect_agent_provider(id, certified);
      },
      ipc::arg<std::string>("providerId"));
}

}  // namespace mvd
