// Stand-ins for the model servers, on the scripted HTTP peer: Ollama at its
// fixed address 127.0.0.1:11434 (/api/tags, /api/ps, /api/generate,
// /api/chat, never streamed; /api/pull, streamed) and an OpenAI-compatible
// server on a free port (/v1/chat/completions, /v1/models). Scripted replies (push) come first;
// otherwise each answers as its peer documents, with small fixed lists.
// Tests that hold port 11434 take the CTest resource lock "ollama-port"
// within a run, and the machine-wide lock below across runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/scripted_http_peer.hpp"
#include "records/json/value.hpp"

namespace mvd::test {

inline constexpr std::uint16_t kOllamaPort = 11434;

// 127.0.0.1:11434 is one address for the whole machine: the test processes
// of every build tree take turns through one lock, taken at a process's
// first use of the port and held to its end. Then the port is checked: ""
// when nothing listens there, else who holds it and what to do.
std::string hold_ollama_port();

// The Ollama stand-in, or none (with the reason) when the port is taken.
std::unique_ptr<ScriptedHttpPeer> start_ollama_peer(std::string* why_not = nullptr);
// True when nothing accepts connections on 127.0.0.1:11434 (the port held
// as above first).
bool ollama_port_silent();

// The documented answers of the two stand-ins, for tests that install them
// after a script of their own.
PeerReply ollama_default_reply(const PeerRequest& request);
PeerReply openai_default_reply(const PeerRequest& request);

std::unique_ptr<ScriptedHttpPeer> start_openai_peer();

// POST /api/pull, streamed as NDJSON the way Ollama documents it. The
// default script is the documented stream of a one-layer model, "success"
// last; a test replaces the lines, cuts the body into pieces with a pause
// between them, ends with an error line, answers a status with a body, or
// holds the connection after the lines until the client leaves.
struct OllamaPull {
  std::vector<std::string> lines = ollama_pull_lines();
  bool final_line_feed = true;
  std::size_t piece = 0;  // 0: the body at once
  std::chrono::milliseconds pause{1};
  std::optional<std::string> error;  // {"error": ...} after the lines
  std::optional<std::pair<int, std::string>> status;  // instead of the stream
  bool hold = false;

  // pulling manifest, pulling <digest> at 0, half and all of `total`,
  // verifying sha256 digest, writing manifest, success.
  static std::vector<std::string> ollama_pull_lines(std::uint64_t total = 1000);
};
PeerReply ollama_pull_reply(const OllamaPull& script);
// The pull answers `script`; every other request the documented default.
void set_ollama_pull(ScriptedHttpPeer& peer, OllamaPull script);

// --- the scripted agent model ----------------------------------------------------
//
// The OpenAI-compatible stand-in played as the agent's model: each POST
// /v1/chat/completions takes the next scripted turn; GET /v1/models gives
// the stand-in's model list. Every chat body is recorded and checked the way
// a strict server reads it:
//   - each "tool" message's tool_call_id is an id of the calls of the
//     nearest earlier assistant message;
//   - no empty "tools" array, no "tool_choice" without tools;
//   - "max_tokens" present and an integer.
// A body that breaks a rule is answered 400 (OpenAI's error shape, the
// reasons as its message) without using up a turn, and the reasons are kept
// for violations(), which a test expects empty. Past the script every chat
// gets 500 "script exhausted".
//
//   test::ScriptedAgentModel model;
//   model.push(test::AgentTurn::tool_calls({{"call_1", "read_file", R"({"path":"src/app.js"})"}}));
//   model.push(test::AgentTurn::answer("Voici la réponse.").with_usage(120, 8));
//   model.push(test::AgentTurn::http(504, "upstream timeout"));
//   model.push(test::AgentTurn::hold());   // no answer until the client hangs up
//   write_file(data / "runtime-selection.json", model.selection_json("agent-m"));
//   EXPECT_TRUE(model.violations().empty());
//   model.bodies()[1]  // the second request, parsed
//
// The program mvd-http-peer plays it too: --stand-in agent --script FILE,
// FILE a JSON array of turns (agent_turn_from_json); see its usage text.

struct AgentCall {
  std::string id;         // empty: the call carries no "id"
  std::string name;
  std::string arguments;  // the "arguments" string as sent
  bool arguments_as_json = false;  // send `arguments` parsed, as a JSON value, not as a string
};

struct AgentTurn {
  enum class Kind : std::uint8_t { reply, http, hold };
  Kind kind = Kind::reply;
  // reply
  std::optional<std::string> content;  // none: "content": null
  std::vector<AgentCall> calls;
  std::optional<json::Value> message;  // replaces the built message when set (odd shapes)
  std::string finish_reason = "stop";  // empty: no finish_reason
  std::optional<json::Value> usage = json::Value(json::Object{
      {"prompt_tokens", 50}, {"completion_tokens", 5}, {"total_tokens", 55}});  // none: no "usage"
  // http
  int status = 200;
  std::string body;
  // any kind but hold
  std::chrono::milliseconds delay{0};

  static AgentTurn answer(std::string content, std::string finish_reason = "stop");
  // Calls, "content": null unless with_content.
  static AgentTurn tool_calls(std::vector<AgentCall> calls, std::string finish_reason = "tool_calls");
  // The message object as given (a "tool_calls" object, a call without
  // "function", ...).
  static AgentTurn raw_message(json::Value message, std::string finish_reason = "stop");
  // A status with a plain-text body.
  static AgentTurn http(int status, std::string body);
  // Holds the request without a byte until the client leaves.
  static AgentTurn hold();

  AgentTurn& with_content(std::string text) { content = std::move(text); return *this; }
  AgentTurn& with_usage(std::uint64_t prompt, std::uint64_t completion);
  AgentTurn& with_usage(json::Value raw) { usage = std::move(raw); return *this; }
  AgentTurn& without_usage() { usage.reset(); return *this; }
  AgentTurn& after(std::chrono::milliseconds wait) { delay = wait; return *this; }
};

// A turn written as JSON (the program's script and input lines):
//   {"content": "..." | null, "tool_calls": [{"id", "name", "arguments"}],
//    "finish_reason": "stop", "usage": {...} | null, "message": {...},
//    "status": 504, "body": "upstream timeout", "hold": true, "delay_ms": 0}
// With "status" it is an HTTP answer, with "hold" a hold, else a reply
// (every key optional; "arguments" a string, or JSON sent as its compact
// text, as servers send it).
std::optional<AgentTurn> agent_turn_from_json(const json::Value& spec, std::string* why = nullptr);

// The checks of one chat body; empty when it passes.
std::vector<std::string> agent_body_violations(const json::Value& body);
// The chat completion answer of a reply turn, for `model`.
std::string agent_reply_body(const AgentTurn& turn, std::string_view model, std::size_t number);

class ScriptedAgentModel {
 public:
  ScriptedAgentModel();
  // On a fixed port of 127.0.0.1 (a llama-server stand-in is told its port);
  // throws std::runtime_error when it is taken.
  explicit ScriptedAgentModel(std::uint16_t port);
  ScriptedAgentModel(const ScriptedAgentModel&) = delete;
  ScriptedAgentModel& operator=(const ScriptedAgentModel&) = delete;

  std::string base_url() const { return peer_.base_url(); }
  std::uint16_t port() const { return peer_.port(); }
  ScriptedHttpPeer& peer() { return peer_; }
  // A runtime-selection.json that binds the agent role (and the front role)
  // to this stand-in as "openai-compatible" with `model`.
  std::string selection_json(std::string_view model) const;

  void push(AgentTurn turn);
  // Every GET of `path` answers `body` (JSON, 200): a llama-server's /props
  // or /slots beside the chats.
  void set_route(std::string path, std::string body);
  // POST /tokenize answered as a tokenizer of one token per four characters
  // of its "content" (the program's own estimate): what a calibration's
  // context fill needs of a llama-server.
  void set_tokenizer(bool on);
  // Answered 400 but not refused when false: the turn is played anyway and
  // the violation only kept.
  void set_refuse_violations(bool refuse);

  // Every chat body, parsed (a body that is not JSON is kept as its text).
  std::vector<json::Value> bodies() const;
  std::size_t chat_count() const;
  bool wait_for_chats(std::size_t n, std::chrono::milliseconds limit) const;
  // "request N: reason" for every broken rule, in order.
  std::vector<std::string> violations() const;
  // Chats that found the script used up.
  std::size_t exhausted_count() const;
  std::size_t turns_left() const;

 private:
  PeerReply answer(const PeerRequest& request);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<AgentTurn> turns_;
  std::map<std::string, std::string> routes_;
  std::vector<json::Value> bodies_;
  std::vector<std::string> violations_;
  std::size_t exhausted_ = 0;
  bool refuse_ = true;
  bool tokenizer_ = false;
  ScriptedHttpPeer peer_;  // last: stops serving before the rest goes
};

}  // namespace mvd::test
