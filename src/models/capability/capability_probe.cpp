/*
 * Puts a model through a fixed conversation and turns each answer into a flag of a
 * CapabilityOutcome. run_capability_probe sends its turns in order through one lambda, and each
 * later tool turn replays the calls parsed from the earlier answers, so the first tool step that
 * fails ends the tool part with the flags earned so far. Once the forced call got an answer, the
 * image turn runs whatever the tool part concluded, unless a request went unanswered, and a single
 * verdict is then recorded. probe_to_a_verdict runs the whole conversation again, with longer
 * limits, when the first run ended in a time-out.
 */
#include "models/capability/capability_probe.hpp"

#include "agent/front/front_output.hpp"
#include "app/message_catalog.hpp"
#include "models/capability/probe_transport.hpp"
#include "platform/ascii_text.hpp"
#include "records/json/parse.hpp"
#include "records/unicode_space.hpp"
#include "runtime/launch_args.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd {
namespace {

constexpr std::string_view kChatPrompt = "Reply with OK";
constexpr std::string_view kCallPrompt =
    "You must call the provided tool to obtain the value. Do not answer from memory. Call mvd_capability_probe with "
    "token \"probe\".";
constexpr std::string_view kCallAgainPrompt =
    "Call the provided tool again to obtain the next value. Do not answer from memory. Call mvd_capability_probe "
    "with token \"probe\".";
constexpr std::string_view kClosingPrompt = "Reply with the single word done.\nreply-done";
constexpr std::string_view kImagePrompt = "What is the color of the square? Reply with one English color word.";
// An 8 x 8 PNG, every pixel pure red.
constexpr std::string_view kRedSquare =
    "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEklEQVR4nGP4z8CAFWEXHbQSACj/P8Fu7N9hAAAAAElFTkSuQmCC";

OllamaMessage user(std::string_view text) { return {"user", std::string(text), std::nullopt, std::nullopt, std::nullopt}; }

// The function name in this text must stay equal to kProbeToolName, which is sent as the forced
// tool and compared with the answer. value() is taken unchecked, so the literal must remain valid
// JSON.
json::Value probe_tools() {
  return json::parse(R"([{"type":"function","function":{"name":"mvd_capability_probe",)"
                     R"("description":"Return the supplied token.","parameters":{"type":"object",)"
                     R"("properties":{"token":{"type":"string"}},"required":["token"]}}}])")
      .value();
}

// Rebuilds the assistant turn from the parsed call, not from the raw answer, so an id made up by
// parse_tool_calls is written here too and matches the one tool_result sends.
OllamaMessage repeated_call(const ParsedToolCall& call) {
  json::Object function;
  function.set("name", json::Value(call.name));
  function.set("arguments", call.arguments);
  json::Object entry;
  entry.set("id", json::Value(call.id));
  entry.set("type", json::Value("function"));
  entry.set("function", json::Value(std::move(function)));
  return {"assistant", "", std::nullopt, json::Value(json::Array{json::Value(std::move(entry))}), std::nullopt};
}

OllamaMessage tool_result(const ParsedToolCall& call) { return {"tool", "ok", std::nullopt, std::nullopt, call.id}; }

// Accepts null and gives null for anything but an object, so lookups can be nested and a missing
// level falls through to one null test at the end.
const json::Value* member(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->get(key) : nullptr;
}

// The value at /message/tool_calls/0/function/name.
const json::Value* first_call_name(const json::Value& answer) {
  const json::Value* calls = member(member(&answer, "message"), "tool_calls");
  const json::Value* first = nullptr;
  // An object holding a member "0" passes as well as an array. parse_tool_calls takes only an
  // array, so the object form gets through the name check and then ends as PROSE_NOT_A_TOOL.
  if (calls && calls->is_array() && !calls->as_array().empty()) first = &calls->as_array()[0];
  else if (calls && calls->is_object()) first = calls->get("0");
  return member(member(first, "function"), "name");
}

// The reference points into `answer`, which must outlive it, or to a static null that
// parse_tool_calls reads as a message without calls.
const json::Value& message_or_null(const json::Value& answer) {
  static const json::Value null;
  const json::Value* m = member(&answer, "message");
  return m ? *m : null;
}

// The text need not be what the prompt asked for: whatever the front output parser accepts will
// do.
bool usable_reply(const json::Value* content) {
  return content && content->is_string() && FrontModelOutput::parse_reply(content->as_string()).ok();
}

}  // namespace

CapabilityOutcome probe_outcome(bool chat, bool tools, bool forced_tool_choice, bool continuation, bool multi_tool_flow,
                                std::string reason) {
  // One missing step or any reason withholds the agent verdict, while chat stands by itself. For
  // example (true, true, true, true, false, "MULTI_TOOL_FLOW_FAILED") still describes a model that
  // chats, but not a coding agent.
  const bool agent = chat && tools && forced_tool_choice && continuation && multi_tool_flow && reason.empty();
  return {std::move(reason), chat, tools, forced_tool_choice, continuation, multi_tool_flow, chat, agent, false};
}

// All or nothing: the first bad call fails the whole message, and the calls already read are
// dropped. An empty list of allowed names refuses every call.
Result<std::vector<ParsedToolCall>> parse_tool_calls(const json::Value& message,
                                                     const std::vector<std::string>& allowed_names) {
  const json::Value* calls = member(&message, "tool_calls");
  if (!calls || !calls->is_array() || calls->as_array().empty()) return fail("PROSE_NOT_A_TOOL");
  std::vector<ParsedToolCall> out;
  std::size_t number = 0;
  for (const auto& element : calls->as_array()) {
    ++number;
    const json::Value* function = member(&element, "function");
    if (!function) return fail("MODEL_RESPONSE_MALFORMED");
    const json::Value* name_value = member(function, "name");
    const std::string name(name_value && name_value->is_string() ? trim_white_space(name_value->as_string()) : "");
    bool allowed = false;
    for (const auto& a : allowed_names) allowed = allowed || a == name;
    if (name.empty() || !allowed) return fail("UNKNOWN_TOOL");
    auto arguments = parse_tool_arguments(member(function, "arguments"));
    if (!arguments.ok()) return fail("TOOL_ARGUMENTS_INVALID");
    const json::Value* id = member(&element, "id");
    std::string id_text = id && id->is_string() ? std::string(trim_white_space(id->as_string())) : std::string();
    // Numbering starts at 1 and counts calls that have their own id too: if only the second call
    // lacks one, it becomes "mvd-tool-2".
    if (id_text.empty()) id_text = "mvd-tool-" + std::to_string(number);
    out.push_back({std::move(id_text), name, std::move(arguments.value())});
  }
  return out;
}

std::string classify_probe_failure(std::string_view failure) {
  // This code does not contain the word "timeout", so the search below would miss it.
  if (failure == "MODEL_NO_PROGRESS") return "MODEL_REQUEST_TIMEOUT";
  if (platform::ascii_lower(failure).find("timeout") != std::string::npos) return "MODEL_REQUEST_TIMEOUT";
  return "MODEL_RESPONSE_MALFORMED";
}

// Compares whole words, with any other byte as a separator: "It is Red." and "dark-red" match,
// "colored" does not.
bool answer_names_red(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Explicit ranges keep the bytes of multi-byte characters out of words, whatever the locale or
    // the sign of char.
    const auto word_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && word_char(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    if (platform::ascii_iequal(word, "red") || platform::ascii_iequal(word, "rouge")) return true;
    // `end` is past `i` here because text[i] was a word character, so the loop moves forward each
    // time.
    i = end;
  }
  return false;
}

// Rewrites a failure only if it opens with the early-exit sentence and also names a load error; a
// server that ended for another reason keeps its text.
std::string probe_start_failure_text(std::string_view failure) {
  if (!failure.starts_with(planning::kEarlyExitText)) return std::string(failure);
  const std::string low = platform::ascii_lower(failure);
  if (low.find("failed to load model") == std::string::npos && low.find("error loading model") == std::string::npos)
    return std::string(failure);
  // The server's words, already folded under the runtime's sentence.
  std::string_view words = trim_white_space(failure.substr(planning::kEarlyExitText.size()));
  // Translating with an empty detail yields the bare label. It is cut from the words so that it
  // does not stand twice once with_technical_details has built the new text.
  const std::string head(trim_white_space(i18n_translate("net.details", {{"detail", ""}})));
  if (words.starts_with(head)) words = trim_white_space(words.substr(head.size()));
  return with_technical_details(i18n_translate("model.file_unloadable"), words);
}

// An error result means no verdict and leaves the cache alone; a model that fails a step is a
// successful result whose flags and reason say so.
Result<CapabilityOutcome> run_capability_probe(const std::optional<std::filesystem::path>& cache_path,
                                               std::string_view model_id, std::string_view role,
                                               const RuntimeStore& view, const TaskControlPtr& cancellation,
                                               ProbeTry* attempt) {
  // A blank id gives an all-false outcome with an empty reason; nothing is sent or recorded.
  if (trim_white_space(model_id).empty()) return probe_outcome(false, false, false, false, false, "");
  ProbeTry first_try;
  // Without a caller's ProbeTry a local first try is used, so the turns still run with first-try
  // limits and their pace is simply dropped.
  ProbeTry& pace = attempt ? *attempt : first_try;
  if (cancellation && cancellation->cancelled()) return fail(std::string(kCancelledText));
  const std::vector<std::string> allowed{std::string(kProbeToolName)};
  // Each send overwrites this, so unanswered() speaks only of the latest request and must be read
  // before the next one.
  ExchangeFailure exchange = ExchangeFailure::answered;
  // `tools` offers the probe tool and forces it; `tool_turn` chooses the time limit and the output
  // cap. They are separate because the closing turn needs the tool-turn budget without any tool.
  const auto send = [&](std::vector<OllamaMessage> messages, bool tools, bool tool_turn) {
    return probe_chat_request(view, model_id, role, std::move(messages),
                              tools ? std::optional<json::Value>(probe_tools()) : std::nullopt,
                              tools ? std::optional<std::string>(std::string(kProbeToolName)) : std::nullopt, tool_turn,
                              cancellation, &exchange, &pace);
  };
  // A request that no server answered says nothing of the model: the probe
  // fails with its text instead of recording a verdict.
  const auto unanswered = [&] { return exchange != ExchangeFailure::answered; };
  const auto record = [&](const CapabilityOutcome& outcome) {
    return record_capability_outcome(cache_path, view, model_id, outcome);
  };

  // Chat.
  auto chat = send({user(kChatPrompt)}, false, false);
  // Only a time-out counts against the model here. Other failures end the probe, and this first
  // turn is the one whose text goes through probe_start_failure_text.
  if (!chat.ok()) {
    if (unanswered() || classify_probe_failure(chat.message()) != "MODEL_REQUEST_TIMEOUT")
      return fail(probe_start_failure_text(chat.message()));
    return record(probe_outcome(false, false, false, false, false, "MODEL_REQUEST_TIMEOUT"));
  }
  const json::Value* message = member(&*chat, "message");
  if (!message) return record(probe_outcome(false, false, false, false, false, "CHAT_UNAVAILABLE"));
  if (!usable_reply(member(message, "content")))
    return record(probe_outcome(false, false, false, false, false, "EMPTY_MODEL_RESPONSE"));
  if (cancellation && cancellation->cancelled()) return fail(std::string(kCancelledText));

  // Forced tool call: a time-out is recorded at once, any other failure
  // fails the probe.
  const auto forced = send({user(kCallPrompt)}, true, true);
  if (!forced.ok()) {
    if (unanswered() || classify_probe_failure(forced.message()) != "MODEL_REQUEST_TIMEOUT") return forced.error();
    return record(probe_outcome(true, false, false, false, false, "MODEL_REQUEST_TIMEOUT"));
  }
  // A return inside this lambda ends the tool part alone, so a model that fails at tools still
  // gets its image turn. Only an unanswered request comes out as an error.
  const Result<CapabilityOutcome> settled = [&]() -> Result<CapabilityOutcome> {
    const json::Value* name = first_call_name(*forced);
    if (!name || !name->is_string() || name->as_string() != kProbeToolName)
      return probe_outcome(true, false, false, false, false, "FORCED_TOOL_CHOICE_UNAVAILABLE");
    auto first = parse_tool_calls(message_or_null(*forced), allowed);
    if (!first.ok()) {
      // The first name already matched, so this comes from a further call in the same message,
      // such as the probe tool followed by another name. Bad arguments instead keep the tools and
      // forced-choice flags and pass their own reason on.
      if (first.message() == "UNKNOWN_TOOL")
        return probe_outcome(true, false, false, false, false, "FORCED_TOOL_CHOICE_UNAVAILABLE");
      return probe_outcome(true, true, true, false, false, first.message());
    }
    const ParsedToolCall a = first->front();

    // Continuation after the first result.
    const auto again = send({user(kCallPrompt), repeated_call(a), tool_result(a), user(kCallAgainPrompt)}, true, true);
    if (!again.ok()) {
      if (unanswered()) return again.error();
      return probe_outcome(true, true, true, false, false, classify_probe_failure(again.message()));
    }
    const json::Value& again_message = message_or_null(*again);
    auto second = parse_tool_calls(again_message, allowed);
    // Without a second valid call, a message that still has front output shows the model went on
    // after the result, so continuation is granted and only the multi-tool flow fails.
    if (!second.ok())
      return message_has_front_output(again_message)
                 ? probe_outcome(true, true, true, true, false, "MULTI_TOOL_FLOW_FAILED")
                 : probe_outcome(true, true, true, false, false, "TOOL_CONTINUATION_FAILED");
    const ParsedToolCall b = second->front();

    // Closing turn after two results, with the tool-turn time limit.
    const auto closing = send({user(kCallPrompt), repeated_call(a), tool_result(a), repeated_call(b), tool_result(b),
                               user(kClosingPrompt)},
                              false, true);
    if (!closing.ok()) {
      if (unanswered()) return closing.error();
      return probe_outcome(true, true, true, true, false, classify_probe_failure(closing.message()));
    }
    const json::Value* last = member(&*closing, "message");
    // The presence of a tool_calls member is enough to fail this turn, even when the text itself
    // is usable.
    const bool plain = last && usable_reply(member(last, "content")) && !member(last, "tool_calls");
    return plain ? probe_outcome(true, true, true, true, true, "")
                 : probe_outcome(true, true, true, true, false, "MULTI_TOOL_FLOW_FAILED");
  }();

  if (!settled.ok()) return settled.error();

  // The image step changes nothing but `vision`.
  CapabilityOutcome seen = *settled;
  OllamaMessage image = user(kImagePrompt);
  image.images = std::vector<std::string>{"png:" + std::string(kRedSquare)};
  const auto colour = send({image}, false, false);
  // A failure that did get an answer, a time-out included, leaves vision false and keeps the tool
  // verdict and its reason. An image time-out therefore does not cause a second run.
  if (!colour.ok() && unanswered()) return colour.error();
  if (colour.ok()) {
    const json::Value* content = member(member(&*colour, "message"), "content");
    seen.vision = content && content->is_string() && answer_names_red(content->as_string());
  }
  return record(seen);
}

Result<CapabilityOutcome> probe_to_a_verdict(const std::optional<std::filesystem::path>& cache_path,
                                             std::string_view model_id, std::string_view role,
                                             const RuntimeStore& view, const TaskControlPtr& cancellation,
                                             ProbeTry attempt) {
  auto outcome = run_capability_probe(cache_path, model_id, role, view, cancellation, &attempt);
  // Errors and other reasons are final, and a run that was already the longer one is not repeated,
  // so there are two runs at most. The first has handed its time-out to the cache by now; a second
  // run that ends in an error does not replace it.
  if (attempt.again || !outcome.ok() || outcome->reason != kProbeTimeoutReason) return outcome;
  ProbeTry longer = ProbeTry::after(attempt);
  return run_capability_probe(cache_path, model_id, role, view, cancellation, &longer);
}

}  // namespace mvd
