#include "ipc/command_call.hpp"

#include <atomic>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"

namespace mvd::ipc {

struct CommandResponder::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    // Every path through a wrapper answers; this only catches a call that a
    // task dropped unrun (for example at shutdown).
    if (!done.exchange(true) && sink) {
      std::string text;
      json::append_escaped(text, "command ended without an answer");
      sink(CommandAnswer{false, std::move(text)});
    }
  }
  Sink sink;
  std::atomic<bool> done{false};
};

CommandResponder::CommandResponder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool CommandResponder::answer(CommandAnswer answer) const {
  if (!state_ || state_->done.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(answer));
  return true;
}

bool CommandResponder::succeed_json(std::string json_text) const {
  return answer(CommandAnswer{true, std::move(json_text)});
}

bool CommandResponder::fail(std::string_view text, std::string_view code) const {
  std::string json_text;
  json::append_escaped(json_text, text);
  return answer(CommandAnswer{false, std::move(json_text), std::string(code)});
}

std::string code_member(const CommandAnswer& answer) {
  if (answer.ok || answer.code.empty()) return {};
  std::string member = ",\"code\":";
  json::append_escaped(member, answer.code);
  return member;
}

bool CommandResponder::answered() const { return !state_ || state_->done.load(); }

CommandCall command_call_from_json(std::string name, json::Value* args) {
  CommandCall call;
  call.name = std::move(name);
  call.payload = args != nullptr && !args->is_null() ? std::move(*args) : json::Value(json::Object{});
  return call;
}

CommandCall command_call_from_json(std::string name, std::string_view args_json) {
  Result<json::Value> parsed = json::parse(args_json);
  if (!parsed.ok()) {
    CommandCall call;
    call.name = std::move(name);
    call.payload = RawBytes{{args_json.begin(), args_json.end()}};
    return call;
  }
  return command_call_from_json(std::move(name), &parsed.value());
}

}  // namespace mvd::ipc
