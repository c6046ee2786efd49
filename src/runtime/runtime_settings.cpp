/*
 * Shows the stored runtime selection to the settings page and applies the page's updates to it. A
 * save loads the current store, uses it to fill what the update leaves out, builds the next store
 * and checks it, then writes the key, the file and finally stops servers, in that order. Nothing
 * is kept here between calls: the state lives in the selection file, the Secret Service and the
 * instance registry. Both commands answer with the same view, which tells whether a key is held
 * but never carries it.
 */
#include "runtime/runtime_settings.hpp"

#include <filesystem>
#include <system_error>

#include "app/data_dir.hpp"
#include "app/message_catalog.hpp"
#include "app/privacy.hpp"
#include "app/save_failure.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/decoded_commands.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "platform/atomic_file.hpp"
#include "platform/credential_store.hpp"
#include "platform/private_files.hpp"
#include "runtime/config_change_gate.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/openai_endpoint.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/stop_servers.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using platform::SecretText;

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }
std::string unavailable() { return i18n_translate("runtime.unavailable"); }

// True for the empty string as well. A masked value such as "****" is thereby told apart from a
// key the user typed.
bool only_stars(std::string_view s) { return s.find_first_not_of('*') == std::string_view::npos; }

// A key would go to another machine in clear over this base URL.
bool clear_text_remote(std::string_view base_url) {
  // A URL that does not parse, the empty one included, counts as not remote here. Https and
  // loopback hosts pass too.
  auto url = net::parse_url(base_url);
  return url.ok() && url->scheme == "http" && !net::is_loopback_host(*url);
}

// The models that local servers may keep serving: the local bindings.
bool still_bound(const RuntimeStore& store, std::string_view model) {
  // The runtime must match as well as the model: the same name bound to Ollama does not keep a
  // local server alive. The caller passes the model already trimmed, since only the binding's side
  // is trimmed here.
  for (const RoleBinding* b : {&store.front_role, &store.agent_role, &store.vision_role, &store.fast_role})
    if (b->runtime_id == kLocalRuntimeId && trim_white_space(b->model_id) == model) return true;
  return false;
}

}  // namespace

// The result has six entries in a fixed order whatever is supported. {0, 1, 2, 3} with vision
// false gives the first four as available, then model_acquisition and vision as not. Numbers above
// 4 match nothing.
std::vector<RuntimeCapability> runtime_capabilities(std::initializer_list<std::uint8_t> supported, bool vision) {
  static constexpr std::string_view kIds[] = {"chat", "tools", "cancellation", "model_listing", "model_acquisition"};
  std::vector<RuntimeCapability> out;
  for (std::uint8_t i = 0; i < 5; ++i) {
    bool on = false;
    for (auto n : supported) on = on || n == i;
    out.push_back({std::string(kIds[i]), on});
  }
  out.push_back({"vision", vision});
  return out;
}

RuntimeSettingsView runtime_settings_view(const RuntimeStore& stored) {
  // Normalized again, because the save passes a store it has just built and not loaded.
  const RuntimeStore s = RuntimeStore::normalize(stored);
  RuntimeSettingsView v;
  v.runtime_id = s.front_role.runtime_id;
  v.front_model = s.front_role.model_id;
  v.coding_model = s.agent_role.model_id;
  v.front_runtime_id = s.front_role.runtime_id;
  v.agent_runtime_id = s.agent_role.runtime_id;
  v.vision_configured = !is_blank(s.vision_role.runtime_id) && !is_blank(s.vision_role.model_id);
  v.vision_runtime_id = s.vision_role.runtime_id;
  v.vision_model_id = s.vision_role.model_id;
  v.fast_runtime_id = s.fast_role.runtime_id;
  v.fast_model_id = s.fast_role.model_id;
  v.base_url = s.base_url;
  // Reports the key actually in memory, not the flag in the file: when the Secret Service cannot
  // be read, the page shows no key even though the file says one was configured.
  v.api_key_configured = s.api_key && !s.api_key->empty();
  // The capabilities follow the front runtime alone. An id that is none of the three gets the full
  // list with everything off.
  const std::string& front = s.front_role.runtime_id;
  if (front == kLocalRuntimeId || front == kOpenAiRuntimeId) v.capabilities = runtime_capabilities({0, 1, 2, 3}, false);
  else if (front == kOllamaRuntimeId) v.capabilities = runtime_capabilities({0, 1, 2, 3, 4}, false);
  else v.capabilities = runtime_capabilities({}, false);
  return v;
}

Result<void> openai_compatible_endpoint_config(std::string_view base_url, const std::optional<SecretText>& api_key) {
  // The endpoint is built only to learn whether the URL and key are accepted. The result is
  // dropped, and the model name plays no part in the answer.
  if (is_blank(base_url) || !openai_compatible_chat_endpoint(base_url, "configured-model", api_key).ok())
    return fail(i18n_translate("runtime.configuration_required"));
  return {};
}


Result<RuntimeSettingsView> runtime_settings_get_body() {
  // Even this read can write: load may move a legacy key or store the default fast role, and an
  // error in doing so fails the view.
  const RuntimeStore store = TRY(RuntimeStore::load(runtime_selection_path()));
  return runtime_settings_view(store);
}

Result<RuntimeSettingsView> runtime_settings_save_body(const RuntimeSettingsUpdate& u) {
  // Refused during a preset or role change, which would put its own
  // selection back over this one; held to the end, the stops included, so
  // that no change starts a server that this save then stops.
  const auto hold = TRY(ConfigWriteHold::take());
  const auto path = runtime_selection_path();
  if (!path) return fail(unavailable());
  // An unreadable file is refused as the view refuses it, never replaced.
  const RuntimeStore current = TRY(RuntimeStore::load(path));

  // The fast binding changes only when both fields are sent. Two blanks or one blank clear it; an
  // unknown runtime id keeps the current binding instead of failing the save.
  RoleBinding fast = current.fast_role;
  if (u.fast_runtime_id && u.fast_model_id) {
    if (is_blank(*u.fast_runtime_id) || is_blank(*u.fast_model_id)) fast = {};
    else if (is_runtime_id(trimmed(*u.fast_runtime_id))) fast = {trimmed(*u.fast_runtime_id), *u.fast_model_id};
  }
  // Same rule as for the fast role, except that an unknown runtime id refuses the whole save.
  RoleBinding vision = current.vision_role;
  if (u.vision_runtime_id && u.vision_model_id) {
    if (is_blank(*u.vision_runtime_id) || is_blank(*u.vision_model_id)) vision = {};
    else if (!is_runtime_id(trimmed(*u.vision_runtime_id))) return fail(unavailable());
    else vision = {trimmed(*u.vision_runtime_id), *u.vision_model_id};
  }
  const std::string runtime_id = trimmed(u.runtime_id);
  if (!is_runtime_id(runtime_id)) return fail(unavailable());
  const std::string front_runtime = is_blank(u.front_runtime_id) ? runtime_id : trimmed(u.front_runtime_id);
  // Three sources in turn: the agent's own field; the agent's current runtime when only the front
  // field was sent; else the common runtime_id. With runtime_id "ollama" and both role fields
  // blank, both roles get "ollama"; with only the front field set, the agent stays where it was.
  std::string agent_runtime;
  if (!is_blank(u.agent_runtime_id)) agent_runtime = trimmed(u.agent_runtime_id);
  else if (!is_blank(u.front_runtime_id)) agent_runtime = RuntimeStore::normalize(current).agent_role.runtime_id;
  else agent_runtime = runtime_id;
  // Checked after the fallbacks, since the agent's runtime may come from the stored file and not
  // from the update.
  if (!is_runtime_id(front_runtime) || !is_runtime_id(agent_runtime)) return fail(unavailable());

  std::string base_url = trimmed(u.base_url);
  while (base_url.ends_with('/')) base_url.pop_back();

  // Clearing wins over a key sent in the same update. Otherwise a real key is trimmed and taken,
  // while an absent, blank or all-star one keeps the current key.
  std::optional<SecretText> key;
  if (!u.clear_api_key) {
    if (u.api_key && !is_blank(u.api_key->view()) && !only_stars(trim_white_space(u.api_key->view())))
      key = SecretText(trim_white_space(u.api_key->view()));
    else key = current.api_key;
  }
  const bool has_key = key && !key->empty();

  // A blank base URL skips the endpoint check, so the OpenAI-compatible runtime can be selected
  // before its address is filled in.
  if (!base_url.empty()) {
    if (front_runtime == kOpenAiRuntimeId || agent_runtime == kOpenAiRuntimeId) TRY(openai_compatible_endpoint_config(base_url, key));
    if (vision.runtime_id == kOpenAiRuntimeId) TRY(openai_compatible_endpoint_config(base_url, key));
  }
  // The key would travel in clear to another machine.
  if (has_key && clear_text_remote(base_url)) return fail(std::string(net::kClearTextKeyRefused));
  // Local-only mode covers every role that names a runtime, not only the
  // front and agent ones: a vision or fast chat would leave the machine too.
  TRY(privacy_check_runtime(front_runtime, base_url));
  TRY(privacy_check_runtime(agent_runtime, base_url));
  // A blank runtime means the role is unset and has nothing to check.
  for (const RoleBinding* bound : {&vision, &fast})
    if (!is_blank(bound->runtime_id)) TRY(privacy_check_runtime(bound->runtime_id, base_url));

  RuntimeStore next = RuntimeStore::make(front_runtime, u.front_model, u.coding_model, base_url, std::nullopt);
  // make binds both roles to the front runtime, so the agent's own runtime has to be set
  // afterwards.
  next.agent_role = {agent_runtime, u.coding_model};
  next.vision_role = vision;
  next.fast_role = fast;
  next.api_key = key;
  next.api_key_configured = has_key;
  // Sending the fast model, even blank, marks the role as configured. Without that, normalize
  // could fill in the default again after the user cleared it.
  next.fast_configured = u.fast_model_id ? true : current.fast_configured;
  // A trial run for its refusal only: if the key would land in the file, the save ends before the
  // Secret Service has changed. The later save serializes again.
  const std::string bytes = TRY(RuntimeStore::serialize(next));
  (void)bytes;
  if (path->has_parent_path()) {
    std::error_code ec;
    platform::make_private_folders(path->parent_path(), ec);
    if (ec) return fail(redact_api_key(next, save_failure_text(Error(ec.message()), kRuntimeSelectionKind.saved, {}, path->parent_path())));
  }

  // Only now the Secret Service, remembering what it held.
  const bool key_change = u.clear_api_key || has_key;
  // Unset means that the key was not touched, an error that the former state is unknown, and an
  // empty inner optional that there was no entry.
  std::optional<Result<std::optional<SecretText>>> before;
  if (key_change) {
    before = platform::credential_read(kApiKeyService, kApiKeyAccount);
    if (u.clear_api_key) delete_api_key();
    else TRY(store_api_key(*key));
  }
  auto saved = RuntimeStore::save(*path, next);
  if (!saved.ok()) {
    // Undoes the key change only when the former state is known: a former key is put back, and
    // where there was none the new one is removed. After a failed read the entry is left as it is.
    if (before && before->ok()) {
      if (before->value()) (void)store_api_key(*before->value());
      else delete_api_key();
    }
    // The file's error is what the user sees; the outcome of putting the key back is not reported.
    return saved.error();
  }

  // Compares against the bindings as the next load will see them.
  const RuntimeStore bound = RuntimeStore::normalize(next);
  for (const auto& model : running_instance_models()) {
    const std::string_view m = trim_white_space(model);
    // A failed stop is ignored: the selection is already saved, and reporting an error would
    // suggest that it was not. The registry's own spelling is passed on, not the trimmed one used
    // to compare.
    if (!m.empty() && !still_bound(bound, m)) (void)stop_model_process(model, true);
  }
  return runtime_settings_view(next);
}

void bind_runtime_settings_commands(ipc::CommandRegistry& registry) {
  ipc::bind_runtime_settings_get(registry, [] { return runtime_settings_get_body(); });
  ipc::bind_runtime_settings_save<RuntimeSettingsUpdate>(
      registry, [](const RuntimeSettingsUpdate& update) { return runtime_settings_save_body(update); });
}

}  // namespace mvd
