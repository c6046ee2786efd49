// mvd_start (src/start/): the application's start-up: storage check, context,
// command binding, window. Calls mvd_product, mvd_shell and what they bind.
//
// The desktop application's start-up and run, shared by the product's main
// and the window tests' host. Two modes. "--prepare-storage" anywhere on the
// command line runs the storage check alone and exits 0 (or 1 when it
// fails). Otherwise the check runs, the application context is built on a
// thread of its own with an 8 MiB stack, the window shell is configured and
// built, and its event loop runs until the application exits; the exit then
// stops what would outlive the window. Exit codes: 0, 1 (storage), 101
// (context, its thread, or the window application failed).
#pragma once

#include <functional>
#include <memory>

#include "shell/tab_views.hpp"

namespace mvd::config {
struct ContextTexts;
}
namespace mvd::shell {
class ShellBuilder;
class WindowShell;
}  // namespace mvd::shell
namespace mvd::ipc {
class AppHandle;
class Dispatcher;
}  // namespace mvd::ipc

namespace mvd::start {

// What a test host adds to the start-up; the product adds nothing, and so
// reads no test switch at all.
struct StartHooks {
  std::function<void(config::ContextTexts&)> adjust_context_texts;  // before the context is built
  std::function<void(shell::ShellBuilder&)> configure_shell;        // before the shell is built
  std::function<void(shell::WindowShell&)> shell_built;             // before its event loop runs
  // The browser's tab views' options, and a front end beside the page that
  // calls the same dispatcher with the window's handle (GTK thread, once).
  shell::TabViewsOptions tab_views;
  std::function<void(ipc::Dispatcher&, std::shared_ptr<ipc::AppHandle>)> window_ready;
};

int run_app(int argc, char** argv, const StartHooks& hooks = {});

}  // namespace mvd::start
