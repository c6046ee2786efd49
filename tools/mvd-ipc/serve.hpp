// mvd-ipc --serve: the built page as the program embeds it, and a loopback
// bridge to the dispatcher, for driving the real page from a browser.
#pragma once

#include <cstdio>

#include "ipc/dispatcher.hpp"

namespace mvd::tools {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that threads
// started after it leave them to the server's waiter. Call it before any
// thread starts.
void block_stop_signals();

// Listens on 127.0.0.1 (a free port), writes one line with the page's
// address to out, its fragment carrying the bridge token, and serves until
// SIGINT, SIGTERM or SIGHUP. Returns the exit code.
int serve_page(ipc::Dispatcher& dispatcher, std::FILE* out);

}  // namespace mvd::tools
