/*
 * Binds two commands to stateless lambdas that pass straight through to the browser functions;
 * what those return is the command's answer, without reshaping here.
 */
#include "browser/web_commands.hpp"

#include <string>

#include "browser/page_fetch.hpp"
#include "browser/web_access_status.hpp"

namespace mvd::ipc {

void bind_web_commands(CommandRegistry& r, RunTime& run_time) {
  r.bind_blocking("web_fetch_page", run_time, [](std::string url) { return browser::fetch_public_page(url); },
                  arg<std::string>("url"));
  r.bind_blocking("web_access_status", run_time, [] { return browser::web_access_status(); });
}

}  // namespace mvd::ipc
