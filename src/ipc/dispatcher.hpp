// The dispatcher: the single handler of the page's own commands. It matches
// the name against the command table and moves the call to the bound body:
// sync bodies (and those whose arguments it reads itself) run one at a time,
// in arrival order, on the command thread, so the window's thread never
// waits on them; async bodies run as tasks of the run time. Answers go to
// each call's responder from whichever thread ends the call; the window
// shell marshals them to its own thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ipc/command_call.hpp"
#include "ipc/command_registry.hpp"

namespace mvd {
class RunTime;
}

namespace mvd::ipc {

// "Command {name} not found"
std::string command_not_found_text(std::string_view name);

class Dispatcher {
 public:
  // registry and run_time must outlive the dispatcher, and the registry must
  // outlive the run time's shutdown (async calls still hold it).
  Dispatcher(const CommandRegistry& registry, RunTime& run_time);
  ~Dispatcher();  // runs the queued sync calls, then stops the command thread
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when a bound command of that name took the call (it answers it,
  // now or later); false when there is none: the call is released
  // unanswered and nothing of it was read but the name.
  bool dispatch_command(CommandCall call);

  // dispatch_command, answering "Command {name} not found" when not taken.
  void dispatch_or_reject(CommandCall call);

 private:
  struct CommandThread;
  const CommandRegistry& registry_;
  RunTime& run_time_;
  std::unique_ptr<CommandThread> thread_;
};

}  // namespace mvd::ipc
