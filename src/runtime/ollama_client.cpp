/*
 * Builds the JSON requests sent to the local Ollama server and turns each exchange into a parsed
 * value or an error text. List calls share one GET helper and the unload call sends its own POST.
 * Chat calls first make a body with `ollama_chat_body`, then pass through `ollama_post_chat` to
 * `runtime_json_request`, which handles cancellation and reports whether the server stayed silent.
 * No state is kept between calls; the only shared object is the caller's `TaskControl`, whose
 * waker slot is filled for each exchange that has one.
 */
#include "runtime/ollama_client.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stop_token>
#include <utility>

#include "app/task_control.hpp"
#include "platform/process_output.hpp"
#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

// Uses the same text that `request_error_text` gives for a cancelled request, so callers can
// compare one value whether the stop came before, during or after the exchange.
Error cancelled_error() { return Error(std::string(kCancelledText)); }

// Plain joining: no slash is added or removed, so `path` starts with "/" and `base` ends without
// one.
std::string url_of(std::string_view base, std::string_view path) {
  std::string url(base);
  url += path;
  return url;
}

// RFC 9110 token characters.
bool is_method_token(std::string_view method) {
  // The loop below accepts an empty text, so it is refused here. "GET" passes; "GE T" fails on its
  // space, and `runtime_json_request` then sends "POST".
  if (method.empty()) return false;
  for (const char c : method) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A GET of one of the list endpoints: the parsed answer, "<label>: HTTP
// <status>" for a refusal, the client's text for everything else, each
// failed exchange with its code.
Result<json::Value> ollama_get_list(std::string_view path, std::string_view label, const OllamaListWait& wait) {
  // The URL is the fixed base plus `path`, and the three time-outs and the cancel token come from
  // `wait` unchanged. The body cap is the smaller list one, 8 MiB, against 64 MiB for chats.
  net::HttpRequest request;
  request.method = "GET";
  request.url = url_of(kOllamaBase, path);
  request.connect_timeout = wait.connect_timeout;
  request.read_timeout = wait.read_timeout;
  request.total_timeout = wait.total_timeout;
  request.cancel = wait.cancel;
  request.body_cap = kOllamaListBodyCap;
  auto result = net::http_request(request);
  if (!result) return net::http_error(result.error());
  if (result->status < 200 || result->status > 299)
    return net::http_status_failure(request.url, std::string(label) + ": HTTP " + result->status_text);
  auto parsed = json::parse(result->body);
  if (!parsed.ok()) return Error(parsed.message());
  return std::move(parsed).value();
}

// A single-precision value as its shortest decimal form (0.7, not
// 0.699999988079071); not finite is null.
json::Value float_number(float value) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(value)) return json::Value(nullptr);
  char text[32];
  // The shortest form of a float takes at most 15 characters, as in "-1.17549435e-38", so 32 is
  // enough. `to_chars` writes no terminating zero, which is why `end` is kept as the limit for
  // reading back.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  // Read back as a double with from_chars: strtod would follow the process
  // locale (under fr_FR, "0.7" reads as 0).
  double widened = 0;
  std::from_chars(text, end, widened);
  return json::Value(widened);
}

}  // namespace

Result<json::Value> ollama_list_models(const OllamaListWait& wait) {
  return ollama_get_list("/api/tags", "Ollama /api/tags", wait);
}

// The empty braces give the default waits: a 20 s read time-out and no cancel.
Result<json::Value> ollama_running_models() { return ollama_get_list("/api/ps", "Ollama /api/ps", {}); }

Result<void> ollama_unload_model(std::string_view model) {
  if (is_blank(model)) return {};
  json::Object body;
  // A keep-alive of 0 makes Ollama drop the model from memory as soon as this request is done,
  // instead of holding it for its usual idle time.
  body.set("keep_alive", json::Value(0));
  body.set("model", json::Value(model));
  body.set("prompt", json::Value(""));
  body.set("stream", json::Value(false));
  net::HttpRequest request;
  request.method = "POST";
  request.url = url_of(kOllamaBase, "/api/generate");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::to_compact(json::Value(std::move(body)));
  request.read_timeout = kOllamaListReadTimeout;
  request.body_cap = kOllamaListBodyCap;
  auto result = net::http_request(request);
  if (!result) return Error(result.message());
  if (result->status >= 200 && result->status <= 299) return {};
  return Error(net::http_status_failure_text(
      request.url, "Ollama unload HTTP " + result->status_text + ": " + platform::decode_utf8_lossy(result->body)));
}

// Builds the body without contacting the server. The model is checked before the context size, so
// when both are bad the model's text is returned. Options not given are left out of the body
// rather than sent as null, which leaves the choice to the server.
Result<json::Value> ollama_chat_body(std::string_view model, const std::vector<OllamaMessage>& messages,
                                     std::uint32_t num_ctx, const std::optional<json::Value>& format,
                                     const std::optional<std::string>& keep_alive, std::optional<float> temperature,
                                     const std::optional<json::Value>& tools,
                                     const std::optional<std::string>& tool_choice,
                                     std::optional<std::uint32_t> num_predict, const NativeReasoning& reasoning) {
  if (is_blank(model)) return Error("Aucun modèle sélectionné");
  // Both limits are accepted: 4096 and 1048576 pass, 4095 and 1048577 are refused.
  if (num_ctx < 4096 || num_ctx > 1048576) return Error("Valeur de contexte refusée");
  json::Array list;
  list.reserve(messages.size());
  for (const auto& m : messages) list.push_back(codec::to_value(m));
  json::Object options;
  options.set("num_ctx", json::Value(num_ctx));
  // `body_of` never gives a value here, so every chat built from a `RuntimeChatRequest` is sent
  // with 1024.
  options.set("num_predict", json::Value(num_predict.value_or(1024)));
  if (temperature) options.set("temperature", float_number(*temperature));
  json::Object body;
  body.set("model", json::Value(model));
  body.set("messages", json::Value(std::move(list)));
  body.set("stream", json::Value(false));
  body.set("options", json::Value(std::move(options)));
  if (format) body.set("format", *format);
  if (keep_alive) body.set("keep_alive", json::Value(*keep_alive));
  if (tools) body.set("tools", *tools);
  // A choice that is neither disabled nor enabled sends no "think" key at all, which is different
  // from sending false.
  if (reasoning.choice == NativeReasoning::Choice::disabled) body.set("think", json::Value(false));
  if (reasoning.choice == NativeReasoning::Choice::enabled) body.set("think", json::Value(true));
  // A bare tool name `x` becomes {"type":"function","function":{"name":"x"}}.
  if (tool_choice) {
    json::Object function;
    function.set("name", json::Value(*tool_choice));
    json::Object choice;
    choice.set("type", json::Value("function"));
    choice.set("function", json::Value(std::move(function)));
    body.set("tool_choice", json::Value(std::move(choice)));
  }
  return json::Value(std::move(body));
}

namespace {

// The three send functions all build through here, so one request gives the same body whichever of
// them is used.
Result<json::Value> body_of(const RuntimeChatRequest& r) {
  return ollama_chat_body(r.model, r.messages, r.num_ctx, r.format, r.keep_alive, r.temperature, r.tools,
                          r.forced_tool, std::nullopt, NativeReasoning::provider());
}

}  // namespace

// No control is passed, so this call cannot be cancelled; it ends with an answer, a failure or the
// 1800 s read time-out.
Result<json::Value> ollama_chat_send(const RuntimeChatRequest& request) {
  auto body = body_of(request);
  if (!body.ok()) return Error(body.message());
  return ollama_chat_request(*body, nullptr);
}

Result<json::Value> ollama_chat_send_cancellable(const RuntimeChatRequest& request, TaskControl& control) {
  if (control.cancelled()) return cancelled_error();
  auto body = body_of(request);
  if (!body.ok()) return Error(body.message());
  return ollama_chat_request(*body, &control);
}

// Takes its own read time-out and can tell the caller through `failure` how the exchange failed.
// The two early returns leave `failure` untouched, since it is first written in
// `runtime_json_request`.
Result<json::Value> ollama_chat_send_timed(const RuntimeChatRequest& request, std::chrono::milliseconds read_timeout,
                                           TaskControl* control, ExchangeFailure* failure) {
  if (control && control->cancelled()) return cancelled_error();
  auto body = body_of(request);
  if (!body.ok()) return Error(body.message());
  return ollama_post_chat(read_timeout, kOllamaBase, *body, control, failure);
}

Result<json::Value> ollama_chat_request(const json::Value& body, TaskControl* control) {
  return ollama_post_chat(kChatReadTimeout, kOllamaBase, body, control);
}

Result<json::Value> ollama_post_chat(std::chrono::milliseconds read_timeout, std::string_view base,
                                     const json::Value& body, TaskControl* control, ExchangeFailure* failure) {
  return runtime_json_request(read_timeout, url_of(base, "/api/chat"), "POST", {}, "Ollama /api/chat", &body,
                              control, failure);
}

Result<json::Value> runtime_json_request(std::chrono::milliseconds read_timeout, std::string_view url,
                                         std::string_view method, const net::HttpHeaders& headers,
                                         std::string_view label, const json::Value* body, TaskControl* control,
                                         ExchangeFailure* failure) {
  // Starts as `answered`, and only a transport failure before the response head changes it. A
  // time-out or a cancel therefore also reads as `answered`, and the caller does not take it as
  // leave to send the request again.
  if (failure) *failure = ExchangeFailure::answered;
  if (control && control->cancelled()) return cancelled_error();
  net::HttpRequest request;
  request.method = is_method_token(method) ? std::string(method) : std::string("POST");
  request.url = std::string(url);
  request.headers = headers;
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::to_compact(*body);
  }
  request.read_timeout = read_timeout;
  request.body_cap = kChatBodyCap;

  // The waker holds a copy of this source, and copies share one stop state. The waker thus stays
  // valid if it fires after this function has returned.
  std::stop_source stop;
  if (control) {
    // The waker fires the request's stop; looking at the flag again after
    // storing it catches a cancel that found the slot still empty.
    control->set_cancel_waker([stop]() mutable { stop.request_stop(); });
    if (control->cancelled()) return cancelled_error();
    request.cancel = stop.get_token();
  }
  auto result = net::http_request(request);
  // The client hands back head and body together: a cancel that came during
  // either leaves the answer unread.
  if (control && control->cancelled()) return cancelled_error();
  if (!result) {
    const auto& e = result.error();
    if (failure && e.kind == net::HttpFailure::Transport && !e.after_head) *failure = ExchangeFailure::silent;
    return Error(request_error_text(e));
  }

  // Decoded once for both uses below: the parse of a 2xx answer and the error text of any other
  // status.
  const std::string text = platform::decode_utf8_lossy(result->body);
  if (result->status >= 200 && result->status <= 299) {
    auto parsed = json::parse(text);
    if (!parsed.ok()) return Error("Réponse runtime invalide: " + parsed.message());
    return std::move(parsed).value();
  }
  return Error(net::http_status_failure_text(request.url, std::string(label) + " HTTP " + result->status_text + ": " + text));
}

std::string request_error_text(const net::HttpError& error) {
  // Only time-outs and stops get fixed texts, because callers compare those.
  switch (error.kind) {
    case net::HttpFailure::TimedOut: return std::string(kModelNoProgress);
    case net::HttpFailure::Cancelled: return std::string(kCancelledText);
    default: return error.message;
  }
}

Result<std::vector<std::string>> runtime_list_ollama_models(const OllamaListWait& wait) {
  auto answer = TRY(ollama_list_models(wait));
  // `models` points into `answer`, which has to outlive the call that reads it below. An answer
  // that is not an object takes the same path as one without the key.
  const json::Value* models = answer.is_object() ? answer.get("models") : nullptr;
  if (!models || !models->is_array()) return Error("runtime model list unavailable");
  return collect_model_names(models->as_array());
}

std::vector<std::string> collect_model_names(const std::vector<json::Value>& models) {
  std::vector<std::string> names;
  for (const auto& model : models) {
    const std::string* name = model.get_string("name");
    // Entries without a "name" text are skipped, not treated as an error. Duplicates are kept:
    // names " a ", "" and "a" give "a", "a".
    if (!name) continue;
    const std::string_view trimmed = trim_unicode_space(*name);
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  return names;
}

}  // namespace mvd
