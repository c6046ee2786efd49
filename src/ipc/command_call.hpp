// One call from the page as the window shell hands it over (CommandCall),
// and the one-shot handle that answers it (CommandResponder). The responder
// answers at most once whoever holds a copy of it; if every copy goes away
// unanswered, the call is failed rather than left pending.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/json/value.hpp"

namespace mvd::ipc {

// An answer: ok with the JSON text of the value, or not ok with the JSON
// text of the error value (a JSON string in every failure of this program).
struct CommandAnswer {
  bool ok = false;
  std::string json;
};

class CommandResponder {
 public:
  using Sink = std::function<void(CommandAnswer)>;

  CommandResponder() = default;  // a responder that delivers nowhere
  explicit CommandResponder(Sink sink);

  // Each returns false, delivering nothing, when the call was answered.
  bool answer(CommandAnswer answer) const;
  bool succeed_json(std::string json_text) const;
  bool fail(std::string_view text) const;  // sent as a JSON string
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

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

}  // namespace mvd::ipc
