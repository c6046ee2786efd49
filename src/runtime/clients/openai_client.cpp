/*
 * Turns a chat request into an OpenAI-style JSON body, posts it and reshapes the answer so that
 * callers read it like one from Ollama. openai_compatible_chat drives the path: openai_chat_body
 * builds the body through the message, tool and budget converters, runtime_json_request makes the
 * exchange, and normalise_openai_reply converts what comes back. Images, tools and tool calls that
 * cannot be converted are left out without failing the chat, while a blank model or an unusable
 * forced tool is refused before anything is sent. Error texts from the exchange pass through
 * redact_endpoint_key on their way out.
 */
#include "runtime/clients/openai_client.hpp"

#include <algorithm>
#include <cmath>

#include "app/task_control.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"
#include "runtime/clients/generation_monitor.hpp"
#include "runtime/ollama_client.hpp"

namespace mvd {
namespace {

constexpr std::string_view kToolsUnavailable = "runtime capability unavailable: tools";
constexpr std::string_view kListingUnavailable = "runtime capability unavailable: model_listing";

json::Value object_of(std::initializer_list<json::Member> members) { return json::Value(json::Object(members)); }

// Null stands for a value that is no object as well as for a missing key, so lookups in a server's
// answer need no kind check first.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.get(key) : nullptr; }

// The string id when it is not blank (kept untrimmed).
const std::string* usable_id(const json::Value& call) {
  const std::string* id = call.is_object() ? call.get_string("id") : nullptr;
  return id && !is_blank(*id) ? id : nullptr;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: "é" is the
// bytes C3 A9, of which only C3 is counted, giving 1.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

json::Value message_to_openai(const OllamaMessage& m) {
  json::Object out;
  out.set("role", json::Value(m.role));
  out.set("content", json::Value(m.content));
  // The content becomes a list of parts only when at least one image converts; otherwise the plain
  // string set above stays. The text part goes first, then the images in their given order.
  if (m.images) {
    json::Array parts;
    for (const auto& image : *m.images)
      if (auto part = image_to_openai_part(image)) parts.push_back(std::move(*part));
    if (!parts.empty()) {
      json::Array content;
      content.push_back(object_of({{"type", "text"}, {"text", m.content}}));
      for (auto& p : parts) content.push_back(std::move(p));
      out.set("content", json::Value(std::move(content)));
    }
  }
  // A tool result has to say which call it answers. The tool's name stands in when the message has
  // no call id, and with neither the field is left out.
  if (m.role == "tool" && (m.tool_call_id || m.tool_name))
    out.set("tool_call_id", json::Value(m.tool_call_id ? *m.tool_call_id : *m.tool_name));
  if (m.tool_calls && m.tool_calls->is_array()) {
    json::Array calls;
    for (const auto& call : m.tool_calls->as_array())
      if (auto converted = tool_call_to_openai(call)) calls.push_back(std::move(*converted));
    // An empty list is never sent: when no call converts, the message goes out without the key.
    if (!calls.empty()) out.set("tool_calls", json::Value(std::move(calls)));
  }
  return json::Value(std::move(out));
}

// {"type": "function", "function": inner} (and the id when given), the inner
// object moved in rather than copied.
json::Value function_entry(json::Object inner, const std::string* id) {
  json::Object out;
  out.set("type", json::Value("function"));
  out.set("function", json::Value(std::move(inner)));
  if (id) out.set("id", json::Value(*id));
  return json::Value(std::move(out));
}

// The budget cap by effort (rows) and output class (columns).
constexpr std::uint32_t kBudgetCaps[4][3] = {
    {512, 2048, 2048},   // fast
    {1024, 8192, 4096},  // balanced
    {1024, 8192, 8192},  // thorough
    {1024, 8192, 8192},  // max
};

// Whether the word is in the value's compact text, found without writing it:
// the word has no byte the writer escapes, so it can only stand whole inside
// one key or string.
bool mentions(const json::Value& v, std::string_view word) {
  switch (v.kind()) {
    case json::Kind::String: return v.as_string().find(word) != std::string::npos;
    case json::Kind::Array:
      return std::any_of(v.as_array().begin(), v.as_array().end(),
                         [word](const json::Value& e) { return mentions(e, word); });
    case json::Kind::Object:
      return std::any_of(v.as_object().begin(), v.as_object().end(), [word](const json::Member& m) {
        return m.key.find(word) != std::string::npos || mentions(m.value, word);
      });
    default: return false;
  }
}

std::string json_text_or(const json::Value* v, std::string_view fallback) {
  return v ? json::to_compact(*v) : std::string(fallback);
}

}  // namespace

std::string openai_api_root(std::string_view base_url) {
  // Only this exact ending counts, so the chat and model URLs share one root whether or not the
  // configured base already has "/v1".
  if (base_url.ends_with("/v1")) return std::string(base_url);
  return std::string(base_url) + "/v1";
}

std::string openai_chat_url(const OpenAiEndpoint& endpoint) {
  return openai_api_root(endpoint.base_url) + "/chat/completions";
}

std::string openai_models_url(const OpenAiEndpoint& endpoint) { return openai_api_root(endpoint.base_url) + "/models"; }

net::HttpHeaders openai_auth_headers(const OpenAiEndpoint& endpoint) {
  // An empty key is treated like a missing one: no header at all, rather than a "Bearer" with
  // nothing after it.
  if (!endpoint.api_key || endpoint.api_key->empty()) return {};
  return {{"Authorization", "Bearer " + std::string(endpoint.api_key->view())}};
}

std::optional<json::Value> image_to_openai_part(std::string_view image) {
  // An image is either bare base64, taken as PNG, or "format:base64". So "jpeg:AAAA" becomes
  // "data:image/jpeg;base64,AAAA", and a prefix other than png or jpeg gives nothing.
  std::string_view format = "png";
  std::string_view data = image;
  if (const auto colon = image.find(':'); colon != std::string_view::npos) {
    format = image.substr(0, colon);
    data = image.substr(colon + 1);
    if (format != "png" && format != "jpeg") return std::nullopt;
  }
  // Base64 has neither a colon nor a backslash, so text with "://" or a backslash is a URL or a
  // path and not image data.
  if (data.find("://") != std::string_view::npos || data.find('\\') != std::string_view::npos) return std::nullopt;
  std::string url = "data:image/";
  url.append(format).append(";base64,").append(data);
  return object_of({{"type", "image_url"}, {"image_url", object_of({{"url", std::move(url)}})}});
}

std::optional<json::Value> tool_call_to_openai(const json::Value& call) {
  const json::Value* function = member(call, "function");
  const std::string* name = function && function->is_object() ? function->get_string("name") : nullptr;
  if (!name) return std::nullopt;
  const json::Value* arguments = function->get("arguments");
  // The wire form carries arguments as a string of JSON. A string is passed on as it is, an object
  // such as {"a": 1} is written out as compact text, and missing arguments become "{}".
  std::string text = !arguments ? std::string("{}")
                     : arguments->is_string() ? arguments->as_string()
                                              : json::to_compact(*arguments);
  json::Object inner;
  inner.set("name", json::Value(*name));
  inner.set("arguments", json::Value(std::move(text)));
  return function_entry(std::move(inner), usable_id(call));
}

std::optional<json::Value> tool_to_openai(const json::Value& tool) {
  const json::Value* function = member(tool, "function");
  const std::string* name = function && function->is_object() ? function->get_string("name") : nullptr;
  // Stricter than the tool call converters, which accept a blank name: a tool offered under a
  // blank name could not be called.
  if (!name || is_blank(*name)) return std::nullopt;
  json::Object inner;
  inner.set("name", json::Value(*name));
  const json::Value* parameters = function->get("parameters");
  // A tool without parameters gets the schema of an object with no properties, so the key is
  // present in each converted tool.
  inner.set("parameters",
            parameters ? *parameters : object_of({{"type", "object"}, {"properties", json::Value(json::Object())}}));
  if (const std::string* description = function->get_string("description"))
    inner.set("description", json::Value(*description));
  return function_entry(std::move(inner), nullptr);
}

std::optional<json::Value> tool_call_from_openai(const json::Value& call) {
  const json::Value* function = member(call, "function");
  const std::string* name = function && function->is_object() ? function->get_string("name") : nullptr;
  if (!name) return std::nullopt;
  json::Value arguments;
  // The reverse of tool_call_to_openai: argument text that parses becomes the JSON value itself.
  // Text that does not parse stays a string, so a malformed call still reaches the caller under
  // its name.
  if (const json::Value* given = function->get("arguments")) {
    arguments = *given;
    if (given->is_string())
      if (auto parsed = json::parse(given->as_string()); parsed.ok()) arguments = std::move(parsed).value();
  }
  json::Value out = object_of({{"function", object_of({{"name", *name}, {"arguments", std::move(arguments)}})}});
  if (const std::string* id = usable_id(call)) out.as_object().set("id", json::Value(*id));
  return out;
}

// Works out the output limit in three steps: a cap from the table by effort and kind, the context
// window as the upper bound, then the caller's own limit, if any, between the two.
std::uint32_t openai_output_budget(const RuntimeChatRequest& request) {
  ChatKind kind = request.kind;
  // The word may stand anywhere in the tool list, a key or a description included; it overrides
  // the kind the request came with.
  if (request.tools && mentions(*request.tools, "propose_patch")) kind = ChatKind::agent_patch;
  // Both indexes are clamped to the last row and column, so an enum value added later cannot read
  // past the table.
  const auto effort = std::min<std::size_t>(static_cast<std::size_t>(request.effort), 3);
  const auto column = std::min<std::size_t>(static_cast<std::size_t>(kind), 2);
  const std::uint32_t cap = kBudgetCaps[effort][column];
  // A window of 0 counts as 64, which keeps the result above zero when the caller sets no limit.
  const std::uint32_t window = std::max<std::uint32_t>(request.num_ctx, 64);
  if (!request.max_output_tokens) return std::min(window, cap);
  // An explicit zero is kept as zero; the floor of 64 in the next step would otherwise raise it.
  if (*request.max_output_tokens == 0) return 0;
  // With a window of 4096 and a cap of 2048, a limit of 10 is raised to 64 and one of 9000 comes
  // down to 2048. With a cap of 8192 the same 9000 ends at 4096, because the window is applied
  // last.
  return std::min(window, std::max<std::uint32_t>(64, std::min(cap, *request.max_output_tokens)));
}

Result<json::Value> openai_chat_body(const RuntimeChatRequest& request, const OpenAiChatTarget& target) {
  if (is_blank(request.model)) return Error("Aucun modèle sélectionné");
  json::Object body;
  json::Array messages;
  messages.reserve(request.messages.size());
  for (const auto& m : request.messages) messages.push_back(message_to_openai(m));
  body.set("messages", json::Value(std::move(messages)));
  body.set("model", json::Value(request.model));
  if (request.format) {
    // The word "json" asks just for some JSON object. Anything else given as format is passed on
    // as a schema, wrapped under a fixed name.
    if (request.format->is_string() && request.format->as_string() == "json")
      body.set("response_format", object_of({{"type", "json_object"}}));
    else
      body.set("response_format",
               object_of({{"type", "json_schema"},
                          {"json_schema", object_of({{"name", "mvd_response"}, {"schema", *request.format}})}}));
  }
  if (request.temperature) {
    const double t = static_cast<double>(*request.temperature);
    // JSON has no way to write NaN or infinity, so a temperature that is not finite is sent as
    // null.
    body.set("temperature", std::isfinite(t) ? json::Value(t) : json::Value(nullptr));
  }
  body.set("max_tokens", json::Value(openai_output_budget(request)));
  if (target.extensions && request.cache_prompt) body.set("cache_prompt", json::Value(true));
  using Choice = NativeReasoning::Choice;
  // How reasoning is steered depends on the target, not on the request alone. With
  // ReasoningControl::none nothing is added, whatever the request asked for.
  switch (target.reasoning_control) {
    case ReasoningControl::none: break;
    case ReasoningControl::enable_thinking:
      // Only an explicit on or off is sent; for other choices the field is left out and the
      // server's own default applies.
      if (request.reasoning.choice == Choice::disabled || request.reasoning.choice == Choice::enabled)
        body.set("chat_template_kwargs",
                 object_of({{"enable_thinking", request.reasoning.choice == Choice::enabled}}));
      break;
    case ReasoningControl::reasoning_effort:
      // The word is taken from the request's text only under this choice, and only when the target
      // lists it. A word off the list is dropped and the chat goes on without it.
      if (request.reasoning.choice == Choice::invalid &&
          std::find(target.effort_values.begin(), target.effort_values.end(), request.reasoning.text) !=
              target.effort_values.end())
        body.set("reasoning_effort", json::Value(request.reasoning.text));
      break;
  }
  if (request.tools) {
    // Once the request carries tools the key is set, even to an empty list when none of them
    // converts.
    json::Array tools;
    if (request.tools->is_array())
      for (const auto& tool : request.tools->as_array())
        if (auto converted = tool_to_openai(tool)) tools.push_back(std::move(*converted));
    if (target.extensions && request.forced_tool) {
      // select_forced_tool: the one offered tool of that exact name.
      json::Array selected;
      // The lookup of "function" needs no null check, because function_entry sets that key on each
      // entry in this list.
      for (auto& tool : tools)
        if (const std::string* name = tool.get("function")->get_string("name"); name && *name == *request.forced_tool)
          selected.push_back(std::move(tool));
      // No match, or two tools of the same name, is refused. The narrowing has to leave exactly
      // one tool because "required" below only makes the model call some tool; with one on offer,
      // it is the forced one.
      if (selected.size() != 1) return Error(std::string(kToolsUnavailable));
      tools = std::move(selected);
    }
    body.set("tools", json::Value(std::move(tools)));
  }
  if (request.forced_tool) {
    // Checked for both kinds of target, since an endpoint without the extensions is sent the name
    // itself and skips the matching above.
    if (is_blank(*request.forced_tool)) return Error(std::string(kToolsUnavailable));
    if (target.extensions)
      body.set("tool_choice", json::Value("required"));
    else
      body.set("tool_choice",
               object_of({{"type", "function"}, {"function", object_of({{"name", *request.forced_tool}})}}));
  }
  return json::Value(std::move(body));
}

// Never fails: whatever is missing or of the wrong kind is left out, and the result always has a
// "message" with a role and a content. Only the first choice is read.
json::Value normalise_openai_reply(const json::Value& answer) {
  const json::Value* choices = member(answer, "choices");
  const json::Value* first = choices && choices->is_array() && !choices->as_array().empty()
                                 ? &choices->as_array().front()
                                 : nullptr;
  const json::Value* message = first ? member(*first, "message") : nullptr;
  const std::string* content = message && message->is_object() ? message->get_string("content") : nullptr;
  json::Object out_message;
  out_message.set("role", json::Value("assistant"));
  // Replies made only of tool calls often carry a null content; callers get an empty string
  // instead.
  out_message.set("content", json::Value(content ? *content : std::string()));
  if (const json::Value* calls = message ? member(*message, "tool_calls") : nullptr; calls && calls->is_array()) {
    json::Array converted;
    for (const auto& call : calls->as_array())
      if (auto c = tool_call_from_openai(call)) converted.push_back(std::move(*c));
    if (!converted.empty()) out_message.set("tool_calls", json::Value(std::move(converted)));
  }
  json::Object out;
  out.set("message", json::Value(std::move(out_message)));
  if (const json::Value* reason = first ? member(*first, "finish_reason") : nullptr; reason && reason->is_string())
    out.set("finish_reason", *reason);
  if (const json::Value* usage = member(answer, "usage"); usage && usage->is_object()) out.set("usage", *usage);
  return json::Value(std::move(out));
}

// Keeps the server's order and any duplicates; ids are trimmed, and entries with a blank id or
// none are skipped.
std::vector<std::string> collect_model_ids(const json::Array& data) {
  std::vector<std::string> ids;
  for (const auto& entry : data) {
    const std::string* id = entry.is_object() ? entry.get_string("id") : nullptr;
    if (!id) continue;
    const std::string_view trimmed = trim_unicode_space(*id);
    if (!trimmed.empty()) ids.emplace_back(trimmed);
  }
  return ids;
}

std::string redact_endpoint_key(const OpenAiEndpoint& endpoint, std::string_view text) {
  if (!endpoint.api_key) return std::string(text);
  return platform::redact_secret(text, *endpoint.api_key);
}

Result<json::Value> openai_compatible_chat(const RuntimeChatRequest& request, std::chrono::milliseconds read_timeout,
                                           const OpenAiChatTarget& target, TaskControl* control,
                                           ExchangeFailure* failure) {
  // Set before the body is built, so a request refused at that point leaves a defined value for
  // the caller.
  if (failure) *failure = ExchangeFailure::answered;
  auto built = openai_chat_body(request, target);
  if (!built.ok()) return Error(built.message());
  const json::Value& body = *built;
  const std::string url = openai_chat_url(target.endpoint);
  const net::HttpHeaders headers = openai_auth_headers(target.endpoint);

  // Reads the control anew at each call, so the start and end log entries each show the state of
  // their own moment.
  const auto flag = [control] { return control && control->cancelled() ? "true" : "false"; };
  // Most chats go to no watched server: the fields are counted only for one.
  GenerationWatchScope watch(host_generation_monitor_lazy(target.endpoint.base_url, [&]() -> std::vector<LogField> {
    std::size_t chars = 0;
    for (const auto& m : request.messages) chars += char_count(m.content);
    const json::Value* tools = body.get("tools");
    const json::Value* thinking = body.get("chat_template_kwargs");
    thinking = thinking ? thinking->get("enable_thinking") : nullptr;
    return {{"messages", std::to_string(request.messages.size())},
            {"chars", std::to_string(chars)},
            {"tools", std::to_string(tools && tools->is_array() ? tools->as_array().size() : 0)},
            {"max_tokens", json::to_compact(*body.get("max_tokens"))},
            {"temperature", json_text_or(body.get("temperature"), "unset")},
            {"cache_prompt", body.get("cache_prompt") ? "true" : "default"},
            {"thinking", thinking && thinking->is_bool() ? (thinking->as_bool() ? "true" : "false") : "unset"},
            {"cancelled", flag()},
            {"stream", "false"}};
  }));

  auto answer = runtime_json_request(read_timeout, url, "POST", headers, "openai-compatible /v1/chat/completions",
                                     &body, control, failure);
  if (answer.ok()) {
    watch.end("end", {{"outcome", "complete"}, {"read", "done"}, {"cancelled", flag()}});
    json::Value out = normalise_openai_reply(*answer);
    // The limit really sent goes back with the answer, since the budget may differ from what the
    // caller asked for. The body always holds "max_tokens", so the pointer is never null.
    out.as_object().set("mvd_request_max_tokens", *body.get("max_tokens"));
    return out;
  }
  const std::string& text = answer.message();
  // Cancellation is tested first: a cancelled task is logged as such even when the connection
  // failed with some other text. A text with kModelNoProgress is logged as a timeout, the rest as
  // transport errors.
  if (text == kCancelledText || (control && control->cancelled()))
    watch.end("cancel", {{"outcome", "cancel"}, {"read", "dropped"}, {"cancelled", "true"}});
  else if (text.find(kModelNoProgress) != std::string::npos)
    watch.end("error", {{"outcome", "error"}, {"read", "timeout"}, {"cancelled", "false"}});
  else
    watch.end("error", {{"outcome", "error"}, {"read", "transport"}, {"cancelled", "false"}});
  return Error(redact_endpoint_key(target.endpoint, text));
}

Result<std::vector<std::string>> openai_compatible_models(const OpenAiEndpoint& endpoint,
                                                          std::chrono::milliseconds read_timeout) {
  // The two nulls are the body and the control: a listing sends no body and has no task to cancel
  // it, so read_timeout is what bounds it.
  auto answer = runtime_json_request(read_timeout, openai_models_url(endpoint), "GET", openai_auth_headers(endpoint),
                                     "openai-compatible /v1/models", nullptr, nullptr);
  if (!answer.ok()) return Error(redact_endpoint_key(endpoint, answer.message()));
  const json::Value* data = member(*answer, "data");
  // An answer without a "data" list means that the endpoint offers no listing. An empty list is a
  // success with no models.
  if (!data || !data->is_array()) return Error(std::string(kListingUnavailable));
  return collect_model_ids(data->as_array());
}

}  // namespace mvd
