/*
 * Builds the replies of an Ollama server and of an OpenAI-compatible server, and serves them
 * through ScriptedHttpPeer. The reply functions turn a request or a script into a PeerReply and
 * keep no state; the start functions install them as handlers. ScriptedAgentModel adds state: its
 * handler records and checks each chat body, then takes the next queued AgentTurn and renders it
 * with agent_reply_body. Its queue, records and settings share one mutex, so they can be set and
 * read while requests arrive. Turns have to be pushed before the chat request that uses them, or
 * that request gets a 500.
 */
#include "peers/model_peers.hpp"

#include <algorithm>
#include <stdexcept>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"

namespace mvd::test {

// Method and path must both match, so a known path with another method also gets the 404.
PeerReply ollama_default_reply(const PeerRequest& request) {
  const std::string path = request.path();
  if (request.method == "GET" && path == "/api/tags")
    return PeerReply::json(
        R"({"models":[{"name":"qwen3:4b","model":"qwen3:4b","size":2497293931,)"
        R"("details":{"parameter_size":"4.0B","quantization_level":"Q4_K_M"}}]})");
  if (request.method == "GET" && path == "/api/ps")
    return PeerReply::json(R"({"models":[{"name":"qwen3:4b","model":"qwen3:4b","size_vram":3100000000,)"
                           R"("context_length":4096}]})");
  // The body is not looked at: a generate request with a prompt gets this empty unload reply too.
  if (request.method == "POST" && path == "/api/generate")
    return PeerReply::json(R"({"model":"qwen3:4b","response":"","done":true,"done_reason":"unload"})");
  if (request.method == "POST" && path == "/api/pull") return ollama_pull_reply(OllamaPull{});
  // One whole JSON object, even when the request asks for a stream.
  if (request.method == "POST" && path == "/api/chat")
    return PeerReply::json(R"({"model":"qwen3:4b","message":{"role":"assistant","content":"Bonjour !"},)"
                           R"("done":true,"done_reason":"stop"})");
  return PeerReply::json(R"({"error":"404 page not found"})", 404);
}

// Also the fallback of ScriptedAgentModel::answer, which handles the chat route itself and so
// never reaches that branch here.
PeerReply openai_default_reply(const PeerRequest& request) {
  const std::string path = request.path();
  if (request.method == "GET" && path == "/v1/models")
    return PeerReply::json(R"({"object":"list","data":[{"id":"stand-in-model","object":"model"}]})");
  if (request.method == "POST" && path == "/v1/chat/completions")
    return PeerReply::json(
        R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":"Bonjour !"},"finish_reason":"stop"}],)"
        R"("usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})");
  return PeerReply::json(R"({"error":{"message":"not found","type":"invalid_request_error"}})", 404);
}

// Claims the port through hold_ollama_port (an empty string means success) before binding it. On
// failure the result is null and the reason goes to why_not, which may itself be null.
std::unique_ptr<ScriptedHttpPeer> start_ollama_peer(std::string* why_not) {
  if (std::string held = hold_ollama_port(); !held.empty()) {
    if (why_not) *why_not = held;
    return nullptr;
  }
  // The bind can still fail after the claim. Only a std::runtime_error becomes a null result;
  // other exceptions reach the caller.
  try {
    auto peer = std::make_unique<ScriptedHttpPeer>(kOllamaPort);
    peer->set_handler(&ollama_default_reply);
    return peer;
  } catch (const std::runtime_error& e) {
    if (why_not) *why_not = std::string("127.0.0.1:11434 is taken (") + e.what() + ")";
    return nullptr;
  }
}

std::vector<std::string> OllamaPull::ollama_pull_lines(std::uint64_t total) {
  const std::string digest = "sha256:6a0746a1ec1aef3e7ec53868f220ff6e389f6f8ef87a01d77c96807de94ca2aa";
  std::vector<std::string> lines{R"({"status":"pulling manifest"})"};
  // The last step is total itself, so rounding in the half never leaves the pull incomplete: a
  // total of 7 gives 0, 3, 7. substr(7, 12) skips "sha256:" and keeps the first 12 digits for the
  // status text.
  for (const std::uint64_t done : {std::uint64_t{0}, total / 2, total})
    lines.push_back(R"({"status":"pulling )" + digest.substr(7, 12) + R"(","digest":")" + digest +
                    R"(","total":)" + std::to_string(total) + R"(,"completed":)" + std::to_string(done) + "}");
  lines.push_back(R"({"status":"verifying sha256 digest"})");
  lines.push_back(R"({"status":"writing manifest"})");
  lines.push_back(R"({"status":"success"})");
  return lines;
}

PeerReply ollama_pull_reply(const OllamaPull& script) {
  // A scripted status wins over the rest: lines, error, hold and piece are then ignored.
  if (script.status) return PeerReply::text(script.status->second, script.status->first);
  std::string body;
  for (std::size_t i = 0; i < script.lines.size(); ++i) {
    body += script.lines[i];
    // The last line gets its line feed only when an error object follows or final_line_feed is
    // set. Without the break, the error would run on from the last line and neither would parse.
    if (i + 1 < script.lines.size() || script.error || script.final_line_feed) body += '\n';
  }
  if (script.error) {
    body += json::to_compact(json::Value(json::Object{{"error", *script.error}}));
    if (script.final_line_feed) body += '\n';
  }
  PeerReply reply;
  reply.headers = {{"Content-Type", "application/x-ndjson"}};
  if (script.hold) {
    // Measured before the extra byte is added: a 40-byte script gives stall_after 40 and a body of
    // 41, so the reply never completes. Holding takes precedence over sending in pieces.
    reply.stall_after = body.size();
    body += ' ';  // never sent: the connection holds before it
  } else if (script.piece > 0) {
    // The pause is used only with a piece size; with piece 0 it has no effect.
    reply.piece = script.piece;
    reply.trickle = script.pause;
  }
  reply.body = std::move(body);
  return reply;
}

// Replaces the peer's whole handler; other routes keep their default replies. The lambda owns the
// script and does not use it up, so repeated pulls get the same answer.
void set_ollama_pull(ScriptedHttpPeer& peer, OllamaPull script) {
  peer.set_handler([script = std::move(script)](const PeerRequest& request) {
    if (request.method == "POST" && request.path() == "/api/pull") return ollama_pull_reply(script);
    return ollama_default_reply(request);
  });
}

std::unique_ptr<ScriptedHttpPeer> start_openai_peer() {
  auto peer = std::make_unique<ScriptedHttpPeer>();
  peer->set_handler(&openai_default_reply);
  return peer;
}

// --- the scripted agent model ------------------------------------------------------

AgentTurn AgentTurn::answer(std::string content, std::string finish_reason) {
  AgentTurn t;
  t.content = std::move(content);
  t.finish_reason = std::move(finish_reason);
  return t;
}

AgentTurn AgentTurn::tool_calls(std::vector<AgentCall> calls, std::string finish_reason) {
  AgentTurn t;
  t.calls = std::move(calls);
  t.finish_reason = std::move(finish_reason);
  return t;
}

// The message goes out as given, in place of content and calls; finish_reason and usage still
// apply.
AgentTurn AgentTurn::raw_message(json::Value message, std::string finish_reason) {
  AgentTurn t;
  t.message = std::move(message);
  t.finish_reason = std::move(finish_reason);
  return t;
}

AgentTurn AgentTurn::http(int status, std::string body) {
  AgentTurn t;
  t.kind = Kind::http;
  t.status = status;
  t.body = std::move(body);
  return t;
}

AgentTurn AgentTurn::hold() {
  AgentTurn t;
  t.kind = Kind::hold;
  return t;
}

// The total is computed, so with_usage(5, 2) reports 7. The returned reference is to this turn:
// when called on a temporary, copy the result within the same expression.
AgentTurn& AgentTurn::with_usage(std::uint64_t prompt, std::uint64_t completion) {
  usage = json::Value(json::Object{
      {"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}});
  return *this;
}

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

// The ids of the calls of one assistant message (blank and absent ones left out).
std::vector<std::string> call_ids(const json::Value& message) {
  std::vector<std::string> ids;
  const json::Value* calls = message.get("tool_calls");
  if (!calls || !calls->is_array()) return ids;
  for (const auto& call : calls->as_array())
    if (const std::string* id = call.get_string("id"); id && !id->empty()) ids.push_back(*id);
  return ids;
}

}  // namespace

// "status" is looked at first, then a true "hold", then the reply fields; keys of the branches not
// taken are ignored. A refusal returns nothing and fills why when it is not null.
std::optional<AgentTurn> agent_turn_from_json(const json::Value& spec, std::string* why) {
  auto refuse = [why](std::string text) -> std::optional<AgentTurn> {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  if (!spec.is_object()) return refuse("a turn is not an object");
  AgentTurn turn;
  if (const json::Value* status = spec.get("status")) {
    if (!status->is_number() || !status->as_number().is_u64()) return refuse("\"status\" is not a number");
    const std::string* body = spec.get_string("body");
    turn = AgentTurn::http(static_cast<int>(status->as_number().u64()), body ? *body : std::string());
  } else if (const json::Value* hold = spec.get("hold"); hold && hold->is_bool() && hold->as_bool()) {
    turn = AgentTurn::hold();
  } else {
    if (const json::Value* content = spec.get("content")) {
      if (content->is_string()) turn.content = content->as_string();
      else if (!content->is_null()) return refuse("\"content\" is neither text nor null");
    } else {
      // Without "content" the text is empty, but the tool_calls branch below resets it. So {}
      // answers with "", a spec with only tool_calls answers with null, and an explicit "" beside
      // tool_calls stays "".
      turn.content = std::string();
    }
    if (const json::Value* calls = spec.get("tool_calls")) {
      if (!calls->is_array()) return refuse("\"tool_calls\" is not an array");
      for (const auto& c : calls->as_array()) {
        AgentCall call;
        const std::string* id = c.get_string("id");
        const std::string* name = c.get_string("name");
        if (!name) return refuse("a call has no \"name\"");
        call.id = id ? *id : std::string();
        call.name = *name;
        if (const json::Value* arguments = c.get("arguments")) {
          // Text is kept as written, so arguments that are not valid JSON can be scripted. Any
          // other value is turned into its compact text, and an absent one becomes "{}".
          if (arguments->is_string()) {
            call.arguments = arguments->as_string();
          } else {
            call.arguments = json::to_compact(*arguments);
          }
        } else {
          call.arguments = "{}";
        }
        turn.calls.push_back(std::move(call));
      }
      if (!spec.get("content")) turn.content.reset();
      turn.finish_reason = "tool_calls";
    }
    if (const json::Value* message = spec.get("message")) turn.message = *message;
    // Has to come after the tool_calls branch, so that an explicit reason replaces "tool_calls".
    // An empty one leaves the field out of the reply.
    if (const std::string* finish = spec.get_string("finish_reason")) turn.finish_reason = *finish;
    if (const json::Value* usage = spec.get("usage")) {
      // An explicit null removes the usage, while an absent key keeps the default of AgentTurn.
      if (usage->is_null()) turn.usage.reset();
      else turn.usage = *usage;
    }
  }
  // Read for all kinds of turn, but a hold turn never uses it: answer returns before applying the
  // delay.
  if (const json::Value* delay = spec.get("delay_ms")) {
    if (!delay->is_number() || !delay->as_number().is_u64()) return refuse("\"delay_ms\" is not a number");
    turn.delay = std::chrono::milliseconds(delay->as_number().u64());
  }
  return turn;
}

// Collects the violations instead of stopping at the first; an empty result means none was found.
// Only a body that is not an object, or messages that are not an array, end the check early.
std::vector<std::string> agent_body_violations(const json::Value& body) {
  std::vector<std::string> out;
  if (!body.is_object()) return {"the body is not a JSON object"};
  const json::Value* tools = body.get("tools");
  if (tools && tools->is_array() && tools->as_array().empty()) out.push_back("\"tools\" is an empty array");
  if (tools && !tools->is_array()) out.push_back("\"tools\" is not an array");
  // Absent, empty and non-array tools all count as none, so "tools": [] with a tool_choice gives
  // two violations.
  if (body.get("tool_choice") && !(tools && tools->is_array() && !tools->as_array().empty()))
    out.push_back("\"tool_choice\" without tools");
  const json::Value* max_tokens = body.get("max_tokens");
  if (!max_tokens)
    out.push_back("\"max_tokens\" is missing");
  else if (!max_tokens->is_number() || max_tokens->as_number().is_f64())
    out.push_back("\"max_tokens\" is not an integer: " + json::to_compact(*max_tokens));
  const json::Value* messages = body.get("messages");
  if (!messages || !messages->is_array()) {
    out.push_back("\"messages\" is not an array");
    return out;
  }
  const json::Array& list = messages->as_array();
  const json::Value* assistant = nullptr;  // the nearest earlier assistant message
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string* role = list[i].get_string("role");
    if (role && *role == "assistant") {
      // Each assistant message replaces the one before, while other roles leave it in place. After
      // an assistant call "a" and a later assistant call "b", a tool message for "a" is a
      // violation.
      assistant = &list[i];
      continue;
    }
    if (!role || *role != "tool") continue;
    const std::string where = "messages[" + std::to_string(i) + "]";
    const std::string* id = list[i].get_string("tool_call_id");
    if (!id) {
      out.push_back(where + ": a tool message without tool_call_id");
      continue;
    }
    if (!assistant) {
      out.push_back(where + ": tool_call_id " + quoted(*id) + " follows no assistant message");
      continue;
    }
    const auto ids = call_ids(*assistant);
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) {
      std::string known;
      for (const auto& k : ids) known += (known.empty() ? "" : ", ") + quoted(k);
      out.push_back(where + ": tool_call_id " + quoted(*id) +
                    " is no call of the nearest earlier assistant message (its ids: " +
                    (known.empty() ? std::string("none") : known) + ")");
    }
  }
  return out;
}

// Renders a turn as a chat completion. number ends up in the id, so the third recorded chat gets
// "chatcmpl-3", and "created" is constant, so equal input gives equal output.
std::string agent_reply_body(const AgentTurn& turn, std::string_view model, std::size_t number) {
  json::Value message;
  if (turn.message) {
    message = *turn.message;
  } else {
    json::Object m{{"role", "assistant"}};
    m.set("content", turn.content ? json::Value(*turn.content) : json::Value(nullptr));
    if (!turn.calls.empty()) {
      json::Array calls;
      for (const auto& c : turn.calls) {
        // Arguments are sent as a JSON string unless arguments_as_json is set; then the parsed
        // value replaces it, and text that does not parse stays a string.
        json::Value arguments(c.arguments);
        if (c.arguments_as_json)
          if (auto parsed = json::parse(c.arguments); parsed.ok()) arguments = std::move(parsed).value();
        json::Object call{{"type", "function"},
                          {"function", json::Object{{"name", c.name}, {"arguments", std::move(arguments)}}}};
        // An empty id leaves the field out, which is how a call without an id is scripted.
        if (!c.id.empty()) call.set("id", json::Value(c.id));
        calls.push_back(json::Value(std::move(call)));
      }
      m.set("tool_calls", json::Value(std::move(calls)));
    }
    message = json::Value(std::move(m));
  }
  json::Object choice{{"index", 0}, {"message", std::move(message)}};
  if (!turn.finish_reason.empty()) choice.set("finish_reason", json::Value(turn.finish_reason));
  json::Object out{{"id", "chatcmpl-" + std::to_string(number)},
                   {"object", "chat.completion"},
                   {"created", 0},
                   {"model", std::string(model)},
                   {"choices", json::Array{json::Value(std::move(choice))}}};
  if (turn.usage) out.set("usage", *turn.usage);
  return json::to_compact(json::Value(std::move(out)));
}

ScriptedAgentModel::ScriptedAgentModel() {
  // The handler captures this, so the object must stay at its address for as long as the peer can
  // call it.
  peer_.set_handler([this](const PeerRequest& request) { return answer(request); });
}

ScriptedAgentModel::ScriptedAgentModel(std::uint16_t port) : peer_(port) {
  peer_.set_handler([this](const PeerRequest& request) { return answer(request); });
}

void ScriptedAgentModel::set_tokenizer(bool on) {
  std::lock_guard lock(mutex_);
  tokenizer_ = on;
}

// Served for GET only and looked up before the default replies, so it can replace /v1/models.
// Setting a path again replaces its body.
void ScriptedAgentModel::set_route(std::string path, std::string body) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(body);
}

std::string ScriptedAgentModel::selection_json(std::string_view model) const {
  const json::Value role(json::Object{{"runtime_id", "openai-compatible"}, {"model_id", std::string(model)}});
  return json::to_compact(json::Value(json::Object{{"runtime_id", "openai-compatible"},
                                                   {"base_url", base_url()},
                                                   {"front_role", role},
                                                   {"agent_role", role}}));
}

void ScriptedAgentModel::push(AgentTurn turn) {
  std::lock_guard lock(mutex_);
  turns_.push_back(std::move(turn));
}

void ScriptedAgentModel::set_refuse_violations(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

std::vector<json::Value> ScriptedAgentModel::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}
std::size_t ScriptedAgentModel::chat_count() const {
  std::lock_guard lock(mutex_);
  return bodies_.size();
}
// n counts all chats since construction, not further ones: to wait for the next, pass chat_count()
// + 1. Returns false when the limit passes first.
bool ScriptedAgentModel::wait_for_chats(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return bodies_.size() >= n; });
}
std::vector<std::string> ScriptedAgentModel::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}
std::size_t ScriptedAgentModel::exhausted_count() const {
  std::lock_guard lock(mutex_);
  return exhausted_;
}
std::size_t ScriptedAgentModel::turns_left() const {
  std::lock_guard lock(mutex_);
  return turns_.size();
}

// Scripted GET routes come first, then /tokenize when enabled, then chats; the rest gets
// openai_default_reply, including /tokenize while the tokenizer is off.
PeerReply ScriptedAgentModel::answer(const PeerRequest& request) {
  if (request.method == "GET") {
    std::lock_guard lock(mutex_);
    if (const auto route = routes_.find(request.path()); route != routes_.end()) return PeerReply::json(route->second);
  }
  if (request.method == "POST" && request.path() == "/tokenize") {
    std::unique_lock lock(mutex_);
    if (tokenizer_) {
      lock.unlock();
      auto body = json::parse(request.body);
      const std::string* content = body.ok() ? body->get_string("content") : nullptr;
      // One token per four bytes, rounded up: 5 bytes give (5 + 3) / 4 = 2 tokens, and empty text
      // gives 0. A body that does not parse or has no text content also counts as 0.
      const std::size_t count = content ? (content->size() + 3) / 4 : 0;
      std::string tokens = "{\"tokens\":[";
      for (std::size_t i = 0; i < count; ++i) tokens += i == 0 ? "1" : ",1";
      return PeerReply::json(tokens + "]}");
    }
  }
  if (!(request.method == "POST" && request.path() == "/v1/chat/completions")) return openai_default_reply(request);
  auto parsed = json::parse(request.body);
  // A body that is not JSON is kept as a JSON string of its raw text, so it still shows in
  // bodies() and is reported as not an object.
  json::Value body = parsed.ok() ? std::move(parsed).value() : json::Value(request.body);
  const auto broken = agent_body_violations(body);
  const std::string* model = body.get_string("model");
  std::unique_lock lock(mutex_);
  // Stored as a copy because model points into body and is read again when the reply is built;
  // moving body here would break that pointer.
  bodies_.push_back(body);
  // Taken after the push, so numbering starts at 1 and is the same in the violations and the reply
  // id.
  const std::size_t number = bodies_.size();
  for (const auto& why : broken) violations_.push_back("request " + std::to_string(number) + ": " + why);
  // Notified once the violations are stored, so a thread woken in wait_for_chats finds them; the
  // reply may not have been sent by then.
  changed_.notify_all();
  // A refused request is recorded but takes no turn from the queue, so the next accepted chat gets
  // it.
  if (!broken.empty() && refuse_) {
    std::string message;
    for (const auto& why : broken) message += (message.empty() ? "" : "; ") + why;
    return PeerReply::json(json::to_compact(json::Value(json::Object{
                               {"error", json::Object{{"message", message}, {"type", "invalid_request_error"}}}})),
                           400);
  }
  if (turns_.empty()) {
    ++exhausted_;
    return PeerReply::text("script exhausted", 500);
  }
  // Removed under the lock, so two chats at once get different turns. The reply is built after
  // unlocking, from the local turn.
  AgentTurn turn = std::move(turns_.front());
  turns_.pop_front();
  lock.unlock();
  PeerReply reply;
  switch (turn.kind) {
    case AgentTurn::Kind::hold: return PeerReply::silence();
    case AgentTurn::Kind::http: reply = PeerReply::text(turn.body, turn.status); break;
    case AgentTurn::Kind::reply:
      reply = PeerReply::json(agent_reply_body(turn, model ? *model : std::string(), number));
      break;
  }
  reply.delay = turn.delay;
  return reply;
}

}  // namespace mvd::test
