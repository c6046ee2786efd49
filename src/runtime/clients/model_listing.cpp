/*
 * Asks the runtime behind a stored selection for its model names and turns the outcome into one
 * RuntimeModelList, whose state tells the caller what happened. The command bodies load the
 * selection, narrow it to a role where one is wanted, and hand it to list_runtime_models. That
 * function checks the id and the local-only rule first, then takes the Ollama, OpenAI-compatible
 * or local path. Once the selection is loaded, a failure comes back as a row with a state and not
 * as an error.
 */
#include "runtime/clients/model_listing.hpp"

#include <chrono>

#include "app/message_catalog.hpp"
#include "app/privacy.hpp"
#include "ipc/command_registry.hpp"
#include "records/unicode_space.hpp"
#include "runtime/local_runtime_config.hpp"
#include "runtime/ollama_client.hpp"
#include "runtime/clients/openai_client.hpp"
#include "runtime/openai_endpoint.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/runtime_settings.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// Lists wait at most this long between pieces of the answer, so the settings
// panel never hangs on an endpoint that accepts and stays silent.
constexpr auto kListReadTimeout = 8s;
// The endpoint check wants a model name; a listing asks for none, so any
// well-formed name serves.
constexpr std::string_view kListingModelName = "configured-model";

// The empty braces are the model list: this builds the rows that carry a state and a reason but no
// names.
RuntimeModelList row(std::string id, std::string state, std::string detail, std::string code = {}) {
  return RuntimeModelList{std::move(id), std::move(state), {}, std::move(detail), std::move(code)};
}

// Names that are blank once trimmed are dropped before the state is decided, so a server that
// answers with nothing but blank names gives "no_models", not "available".
RuntimeModelList listed(std::string id, const std::vector<std::string>& names) {
  RuntimeModelList out{std::move(id), "", {}, "", ""};
  for (const auto& name : names) {
    const std::string_view trimmed = trim_white_space(name);
    if (!trimmed.empty()) out.models.emplace_back(trimmed);
  }
  out.state = out.models.empty() ? "no_models" : "available";
  return out;
}

// The failure text passes through redact_api_key before it enters the row, and the error's code
// travels beside it so that a caller need not search the text.
RuntimeModelList list_ollama(const RuntimeStore& store, std::string id) {
  auto names = runtime_list_ollama_models();
  if (!names.ok()) return row(std::move(id), "unavailable", redact_api_key(store, names.message()), names.error().code);
  return listed(std::move(id), *names);
}

// Two checks come before the listing request. The first reports its own message; the second, made
// with the stand-by model name, reports the general "required" text. Either failure gives
// "configuration_required".
RuntimeModelList list_openai(const RuntimeStore& store, std::string id) {
  const std::string required = i18n_translate("runtime.configuration_required");
  if (auto config = openai_compatible_endpoint_config(store.base_url, store.api_key); !config.ok())
    return row(std::move(id), "configuration_required", config.message());
  auto endpoint = openai_compatible_chat_endpoint(store.base_url, kListingModelName, store.api_key);
  if (!endpoint.ok()) return row(std::move(id), "configuration_required", required);
  auto names = openai_compatible_models(*endpoint, kListReadTimeout);
  if (!names.ok()) {
    std::string detail = redact_api_key(store, names.message());
    // A failure whose text holds "model_listing" or "404" is told apart from the others, since a
    // server can answer and still offer no list. The test has to run before the detail is moved
    // into the row.
    const bool no_list = detail.find("model_listing") != std::string::npos || detail.find("404") != std::string::npos;
    return row(std::move(id), no_list ? "listing_unavailable" : "unavailable", std::move(detail));
  }
  return listed(std::move(id), *names);
}

// Without a base address there is nothing to ask, so the row comes from the runtime's current
// status. With one, a failure is "listing_unavailable", and the request is built without a key.
RuntimeModelList list_local(std::string id) {
  const auto base = local_runtime_role_listing();
  if (!base) {
    std::string state = local_listing_state(local_runtime_status_current());
    std::string detail = state == "unavailable" ? i18n_translate("runtime.unavailable") : std::string();
    return row(std::move(id), std::move(state), std::move(detail));
  }
  auto endpoint = openai_compatible_chat_endpoint(*base, kListingModelName, std::nullopt);
  if (!endpoint.ok()) return row(std::move(id), "listing_unavailable", i18n_translate("runtime.unavailable"));
  auto names = openai_compatible_models(*endpoint, kListReadTimeout);
  if (!names.ok()) return row(std::move(id), "listing_unavailable", names.message());
  return listed(std::move(id), *names);
}

Result<RuntimeStore> load_selection() { return RuntimeStore::load(runtime_selection_path()); }

}  // namespace

std::string local_listing_state(std::string_view status_state) {
  if (status_state == "starting") return "loading";
  if (status_state == "crashed" || status_state == "error") return "unavailable";
  return "no_models";
}

RuntimeModelList list_runtime_models(const RuntimeStore& store) {
  auto checked = check_runtime_id(store.runtime_id);
  if (!checked.ok()) return row(store.runtime_id, "unavailable", i18n_translate("runtime.unavailable"));
  std::string id = std::move(checked.value());
  // Local-only mode: a remote endpoint is refused before any connection.
  if (auto allowed = privacy_check_runtime(id, store.base_url); !allowed.ok())
    return row(std::move(id), "unavailable", allowed.message());
  // Ids are compared before the move, and whatever check_runtime_id accepted beyond these two goes
  // to the local listing.
  if (id == kOllamaRuntimeId) return list_ollama(store, std::move(id));
  if (id == kOpenAiRuntimeId) return list_openai(store, std::move(id));
  return list_local(std::move(id));
}

Result<RuntimeModelList> runtime_models_refresh_body() {
  const RuntimeStore store = TRY(load_selection());
  return list_runtime_models(RuntimeStore::binding_for_role(store, "front"));
}

Result<RuntimeModelList> runtime_models_for_role_body(std::string_view role) {
  const RuntimeStore store = TRY(load_selection());
  return list_runtime_models(RuntimeStore::binding_for_role(store, trim_white_space(role)));
}

// Lists the store as loaded, without binding_for_role, so it tests the top-level runtime even when
// a role is bound to another one.
Result<RuntimeModelList> runtime_connection_test_body() {
  const RuntimeStore store = TRY(load_selection());
  return list_runtime_models(store);
}

void bind_model_listing_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind_blocking("runtime_models_refresh", run_time, [] { return runtime_models_refresh_body(); });
  registry.bind_blocking(
      "runtime_models_for_role", run_time, [](std::string role) { return runtime_models_for_role_body(role); },
      ipc::arg<std::string>("role"));
  registry.bind_blocking("runtime_connection_test", run_time, [] { return runtime_connection_test_body(); });
}

}  // namespace mvd
