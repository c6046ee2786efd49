/*
 * Delivers at most one answer per call through state shared by the copies of a CommandResponder,
 * and gathers the notices that go out with it. While an AnswerNoticeScope lives, tell_in_answer
 * finds its responder through a thread-local pointer and stores the notice with tell. The first
 * answer to set the atomic done flag folds the stored notices into itself and calls the sink;
 * later ones deliver nothing. command_call_from_json prepares the incoming side, from a name and
 * its arguments.
 */
#include "ipc/command_call.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"

namespace mvd::ipc {

struct CommandResponder::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  // Runs on whichever thread drops the last copy, so the sink can be called from there.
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
  std::mutex notices_mutex;
  struct Notice {
    std::string text;
    std::string about;
  };
  // Guarded by notices_mutex, because a body and its blocking jobs may tell from different
  // threads.
  std::vector<Notice> notices;
};

namespace {
// Points into the innermost live scope on this thread and owns nothing.
thread_local const CommandResponder* t_notice_responder = nullptr;
}  // namespace

// A failure with code "busy" and notices ["x"] gives ,"code":"busy","notices":["x"]. The notices
// are JSON already, so they are appended unescaped.
std::string envelope_members(const CommandAnswer& answer) {
  std::string members;
  if (!answer.ok && !answer.code.empty()) {
    members = ",\"code\":";
    json::append_escaped(members, answer.code);
  }
  if (!answer.notices.empty()) members += ",\"notices\":" + answer.notices;
  return members;
}

AnswerNoticeScope::AnswerNoticeScope(CommandResponder responder)
    : responder_(std::move(responder)), previous_(t_notice_responder) {
  t_notice_responder = &responder_;
}

// Scopes must end on the thread that opened them, in reverse order, or the restored pointer would
// be the wrong one.
AnswerNoticeScope::~AnswerNoticeScope() { t_notice_responder = previous_; }

std::optional<CommandResponder> current_answer() {
  if (!t_notice_responder) return std::nullopt;
  return *t_notice_responder;
}

void CommandResponder::tell(std::string text, std::string about) const {
  if (!state_ || state_->done.load()) return;
  std::lock_guard lock(state_->notices_mutex);
  auto& notices = state_->notices;
  if (!about.empty()) {
    const auto earlier =
        std::find_if(notices.begin(), notices.end(), [&](const State::Notice& n) { return n.about == about; });
    // The replacement keeps the earlier notice's place in the list.
    if (earlier != notices.end()) {
      earlier->text = std::move(text);
      return;
    }
  }
  if (std::none_of(notices.begin(), notices.end(), [&](const State::Notice& n) { return n.text == text; }))
    notices.push_back({std::move(text), std::move(about)});
}

CommandResponder::CommandResponder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool CommandResponder::answer(CommandAnswer answer) const {
  // The exchange checks and claims in one step, so of two threads answering together only one goes
  // on.
  if (!state_ || state_->done.exchange(true)) return false;
  {
    std::lock_guard lock(state_->notices_mutex);
    if (answer.notices.empty() && !state_->notices.empty()) {
      json::Array texts;
      for (auto& notice : state_->notices) texts.push_back(json::Value(std::move(notice.text)));
      answer.notices = json::to_compact(json::Value(std::move(texts)));
    }
  }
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


bool CommandResponder::answered() const { return !state_ || state_->done.load(); }

CommandCall command_call_from_json(std::string name, json::Value* args) {
  CommandCall call;
  call.name = std::move(name);
  // The arguments are moved out of the caller's value, not copied.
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

namespace mvd {

bool tell_in_answer(std::string text, std::string about) {
  const ipc::CommandResponder* responder = ipc::t_notice_responder;
  if (responder && !responder->answered()) {
    responder->tell(std::move(text), std::move(about));
    return true;
  }
  // Nobody to answer: the error stream has it, as it has the start's notices.
  std::fprintf(stderr, "mirvalde: %s\n", text.c_str());
  return false;
}

}  // namespace mvd
