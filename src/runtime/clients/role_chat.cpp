/*
 * Sends a chat to the runtime its role is bound to. runtime_chat_for_role loads the stored
 * selection and resolves the role, then runtime_chat_dispatch applies the privacy check and picks
 * the route by runtime id. The Ollama and OpenAI routes pass the request to their clients; the
 * local route first makes sure that the model is being served, and counts it as in use during the
 * exchange. When the local server goes silent, that route asks how the process ended to give a
 * better error.
 */
#include "runtime/clients/role_chat.hpp"

#include <array>
#include <chrono>
#include <string>

#include "app/message_catalog.hpp"
#include "app/privacy.hpp"
#include "records/unicode_space.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/ollama_client.hpp"
#include "runtime/clients/generation_monitor.hpp"
#include "runtime/clients/openai_client.hpp"
#include "runtime/openai_endpoint.hpp"
#include "runtime/residency.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/runtime_settings.hpp"
#include "runtime/start_operations.hpp"

namespace mvd {
namespace {

constexpr std::array<std::string_view, 5> kDeclaredCapabilities{"chat", "tools", "cancellation", "model_listing",
                                                                  "model_acquisition"};
// An index into kDeclaredCapabilities, counted from zero: 2 is "cancellation". Reordering that
// list would change its meaning.
constexpr std::uint8_t kCancellation = 2;

// Holds the model's in-use count raised for one exchange; the count goes
// down again however the exchange ends, an unwinding call included.
class ModelUseScope {
 public:
  // The key is kept as an owned string, so the destructor does not depend on the caller's text
  // still being there.
  explicit ModelUseScope(std::string_view model) : key_(model_path_key(model)) { model_use_adjust(model, true); }
  ~ModelUseScope() { model_use_adjust(key_, false); }
  // A copy would lower the count a second time for a single raise.
  ModelUseScope(const ModelUseScope&) = delete;
  ModelUseScope& operator=(const ModelUseScope&) = delete;

 private:
  std::string key_;
};

Result<json::Value> ollama_route(const RuntimeChatRequest& request, const TaskControlPtr& control,
                                 std::chrono::milliseconds read_timeout, ExchangeFailure* failure) {
  // Cancellation is required only when the caller passes a control to cancel with.
  if (control) TRY(require_runtime_capability(kCancellation));
  return ollama_chat_send_timed(request, read_timeout, control.get(), failure);
}

Result<json::Value> openai_route(const RuntimeChatRequest& request, const RuntimeStore& store,
                                 const TaskControlPtr& control, std::chrono::milliseconds read_timeout,
                                 ExchangeFailure* failure) {
  // Both configuration steps return early on failure, before anything is sent.
  TRY(openai_compatible_endpoint_config(store.base_url, store.api_key));
  OpenAiEndpoint endpoint =
      TRY(runtime_configuration_error(openai_compatible_chat_endpoint(store.base_url, request.model, store.api_key)));
  // With the extensions off and no reasoning control, the body carries neither "cache_prompt" nor
  // template arguments, and a forced tool is sent by name.
  const OpenAiChatTarget target{std::move(endpoint), {}, false, ReasoningControl::none};
  auto answer = openai_compatible_chat(request, read_timeout, target, control.get(), failure);
  if (!answer.ok()) return Error(redact_api_key(store, answer.message()));
  return answer;
}

// A process killed mid-answer closes its sockets a moment before it is seen
// ended.
constexpr std::chrono::seconds kServerEndWait{5};

Result<json::Value> local_route(const RuntimeChatRequest& request, const RuntimeStore& store, std::string_view role,
                                const TaskControlPtr& control, std::chrono::milliseconds read_timeout,
                                ExchangeFailure* failure) {
  // Gives the base URL of the server for this model; a failure to get it serving ends the chat
  // here.
  const std::string base = TRY(ensure_local_model_serving(request.model, std::string(role), false));
  auto endpoint = openai_compatible_chat_endpoint(base, request.model, std::nullopt);
  if (!endpoint.ok()) return Error(i18n_translate("runtime.unavailable"));
  const OpenAiChatTarget target{std::move(endpoint.value()), {}, true, ReasoningControl::enable_thinking};
  // Marked before the exchange, so that the question about its end concerns the process that was
  // given the request.
  const auto server = mark_local_server(generation_port_of(base));
  ExchangeFailure seen = ExchangeFailure::answered;
  // The lambda limits the in-use count to the exchange itself: it is down again before the wait
  // for the server's end below.
  auto answer = [&] {
    const ModelUseScope in_use(request.model);
    return openai_compatible_chat(request, read_timeout, target, control.get(), &seen);
  }();
  if (failure) *failure = seen;
  if (answer.ok()) return answer;
  // No answer at all: the server's own end says why, rather than the
  // connection's "Empty reply from server".
  if (seen == ExchangeFailure::silent && server) {
    // Waits up to five seconds, and only after a silent failure of a server that could be marked.
    // Any other end falls through to the client's own error text.
    const ServerEnd end = local_server_end(*server, kServerEndWait);
    if (end == ServerEnd::crashed) return Error(i18n_translate("local.crashed_during_request"));
    if (end == ServerEnd::stopped) {
      // The failure becomes `stopped` only when a stop of this model or of the runtime was
      // requested. Otherwise it stays `silent`, though the text still says that the server
      // stopped.
      if (failure && (model_stop_requested(request.model) || runtime_stop_requested()))
        *failure = ExchangeFailure::stopped;
      return Error(i18n_translate("local.stopped_during_request"));
    }
  }
  return Error(redact_api_key(store, answer.message()));
}

}  // namespace

std::string runtime_configuration_required_text() { return i18n_translate("runtime.configuration_required"); }

Result<void> require_runtime_capability(std::uint8_t capability) {
  // The numbers name the capabilities of the settings view; the runtime
  // layer declares the five of them.
  if (capability < kDeclaredCapabilities.size()) return {};
  return fail("runtime capability unavailable: " + std::to_string(static_cast<unsigned>(capability)));
}

Result<json::Value> runtime_chat_dispatch(const RuntimeChatRequest& request, const RuntimeStore& store,
                                          std::string_view role, const TaskControlPtr& control,
                                          std::chrono::milliseconds read_timeout, ExchangeFailure* failure) {
  // A refusal before any exchange, such as the privacy check's, thus leaves a defined value.
  if (failure) *failure = ExchangeFailure::answered;
  // Has to stay ahead of the routes: a refusal here returns before any of them contacts or starts
  // a server.
  TRY(privacy_check_runtime(store.runtime_id, store.base_url));
  if (store.runtime_id == kOllamaRuntimeId) return ollama_route(request, control, read_timeout, failure);
  if (store.runtime_id == kOpenAiRuntimeId) return openai_route(request, store, control, read_timeout, failure);
  if (store.runtime_id == kLocalRuntimeId) return local_route(request, store, role, control, read_timeout, failure);
  return fail(i18n_translate("runtime.unavailable"));
}

Result<json::Value> runtime_chat_for_role(const RuntimeChatRequest& request, std::string_view role,
                                          const TaskControlPtr& control) {
  // Read afresh for each chat, so a changed selection applies from the next one.
  const RuntimeStore loaded = TRY(RuntimeStore::load(runtime_selection_path()));
  // Tested on the selection as loaded, before the role is resolved: a vision role whose runtime or
  // model is blank is refused with its own message.
  if (role == "vision" &&
      (trim_white_space(loaded.vision_role.runtime_id).empty() || trim_white_space(loaded.vision_role.model_id).empty()))
    return fail(i18n_translate("role.vision_status"));
  const RuntimeStore store = RuntimeStore::binding_for_role(loaded, role);
  // Recorded before the dispatch, so it holds even when the chat then fails.
  set_current_resident_role(role);
  return runtime_chat_dispatch(request, store, role, control);
}

}  // namespace mvd
