// One call from the page as the window shell hands it over (CommandCall),
// and the one-shot handle that answers it (CommandResponder). The responder
// answers at most once whoever holds a copy of it; if every copy goes away
// unanswered, the call is failed rather than left pending.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "records/json/value.hpp"

namespace mvd::ipc {

// An answer: ok with the JSON text of the value, or not ok with the JSON
// text of the error value (a JSON string in every failure of this program)
// and the refusal's reason code, which goes beside it as "code" when there
// is one.
struct CommandAnswer {
  CommandAnswer() = default;
  CommandAnswer(bool ok_, std::string json_, std::string code_ = {})
      : ok(ok_), json(std::move(json_)), code(std::move(code_)) {}
  bool ok = false;
  std::string json;
  std::string code;
  // What the command told the user besides its answer (a damaged file set
  // aside, an older copy loaded in its place): the JSON text of an array of
  // French texts, or empty when it told nothing.
  std::string notices;
};

// What follows an answer's "value" or "error" in every front end's
// envelope, before its closing brace: `,"code":"…"` for a failed answer
// with a reason code, then `,"notices":[…]` when the answer has notices.
std::string envelope_members(const CommandAnswer& answer);

class CommandResponder {
 public:
  using Sink = std::function<void(CommandAnswer)>;

  CommandResponder() = default;  // a responder that delivers nowhere
  explicit CommandResponder(Sink sink);

  // Each returns false, delivering nothing, when the call was answered.
  bool answer(CommandAnswer answer) const;
  bool succeed_json(std::string json_text) const;
  bool fail(std::string_view text, std::string_view code = {}) const;  // the text sent as a JSON string
  bool answered() const;
  // Adds a notice to the answer still to come (none once answered); the
  // same text twice is told once. A notice `about` something (a state
  // file's path) takes the place of the one told about it before: the
  // answer says what finally became of it, once.
  void tell(std::string text, std::string about = {}) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// While one lives on a thread, tell_in_answer there adds to the answer of
// `responder`: the registry sets one around each body, and the run time
// carries it to the blocking jobs a body hands over and to their
// continuations. Scopes nest.
class AnswerNoticeScope {
 public:
  explicit AnswerNoticeScope(CommandResponder responder);
  ~AnswerNoticeScope();
  AnswerNoticeScope(const AnswerNoticeScope&) = delete;
  AnswerNoticeScope& operator=(const AnswerNoticeScope&) = delete;

 private:
  CommandResponder responder_;
  const CommandResponder* previous_;
};

// The responder of the command whose notices this thread adds to, if any.
std::optional<CommandResponder> current_answer();

// A payload that is not JSON; commands that read arguments refuse it.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};
using Payload = std::variant<json::Value, RawBytes>;

// The calling window's application handle, passed to the bodies that take
// the special argument `app`. The window shell derives from it; without a
// window the dispatcher supplies a bare one.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
};

struct CommandCall {
  std::string name;
  Payload payload;  // the arguments object, keyed by camelCase names
  CommandResponder responder;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<const void> access;  // the shell's access decision; travels unread
};

// The call every front end (the window, the line driver, mvd-ipc --serve)
// makes of a command name and the arguments it received: the arguments
// object as given; absent or null arguments as an empty object, so that a
// command without arguments accepts them and one with arguments names the
// key it misses. `args` is nullptr when the request had no arguments.
CommandCall command_call_from_json(std::string name, json::Value* args);
// The same from the arguments' JSON text; text that is not JSON travels as
// raw bytes, which the commands that read arguments refuse.
CommandCall command_call_from_json(std::string name, std::string_view args_json);

}  // namespace mvd::ipc

namespace mvd {

// Tells the user `text` in the answer of the command running on this thread
// (see AnswerNoticeScope); outside a command, or once it answered, it goes
// to the error stream. False when no command took it. With `about`, it
// replaces what that answer already said about the same thing.
bool tell_in_answer(std::string text, std::string about = {});

}  // namespace mvd
