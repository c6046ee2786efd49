// mvd-ipc --window: the real window shell and page on the main thread, the
// requests read on a second thread into the same dispatcher with the
// window's handle, and each embedded browser event written as a line
// {"event":"mvd-browser","payload":...}. Exits when the input ends.
#pragma once

#include <optional>
#include <string>

namespace mvd::tools {

struct WindowOptions {
  std::optional<std::string> browser_fence;  // where the local-only fence sends the tabs' traffic
  bool settle_on_events = false;             // the settle wait's clock held still: no 12 s limit
};

int run_window(char* program, const WindowOptions& options);

}  // namespace mvd::tools
