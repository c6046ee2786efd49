// mvd-ipc --serve: the built page as the program embeds it, and a loopback
// bridge to the dispatcher, for driving the real page from a browser.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "ipc/dispatcher.hpp"

namespace mvd::tools {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that threads
// started after it leave them to the server's waiter. Call it before any
// thread starts.
void block_stop_signals();

struct ServeOptions {
  // The answer of the window's file dialogs ("dialog:open", "dialog:save"),
  // which have no window here; without it the call goes on to the
  // dispatcher like any other.
  std::optional<std::string> dialog_answer;
};

// Listens on 127.0.0.1 (a free port), writes one line with the page's
// address to out, its fragment carrying the bridge token, and serves until
// SIGINT, SIGTERM or SIGHUP. Returns the exit code.
int serve_page(ipc::Dispatcher& dispatcher, std::FILE* out, const ServeOptions& options = {});

}  // namespace mvd::tools
