/*
 * Binds command names to the privacy, onboarding and trace functions through small lambdas that
 * only pass their arguments on and hand back the result, keeping no state of their own.
 */
#include "app/app_core_commands.hpp"

#include <cstdint>
#include <string>

#include "app/onboarding.hpp"
#include "app/privacy.hpp"
#include "app/trace_log.hpp"
#include "ipc/command_registry.hpp"

namespace mvd {

void bind_app_core_commands(ipc::CommandRegistry& r) {
  using ipc::arg;
  r.bind("privacy_status", [] { return privacy_state(); });
  r.bind("privacy_set", [](bool enabled) { return privacy_set(enabled); }, arg<bool>("enabled"));
  r.bind("open_http_link", [](std::string url) { return open_http_link(url); }, arg<std::string>("url"));
  r.bind("onboarding_status", [](bool replay, bool preview) { return onboarding_status(replay, preview); },
         arg<bool>("replay"), arg<bool>("preview"));
  r.bind("onboarding_finish", [](std::string profile, bool preview) { return onboarding_finish(profile, preview); },
         arg<std::string>("profile"), arg<bool>("preview"));
  // The arg entries follow the order of the lambda's parameters. The quoted text is the name
  // callers send, so "elapsedMs" feeds elapsed_ms and changing it breaks them.
  r.bind("close_trace_append",
         [](std::string step, std::uint64_t elapsed_ms) { return close_trace_append(step, elapsed_ms); },
         arg<std::string>("step"), arg<std::uint64_t>("elapsedMs"));
  r.bind("ask_trace_append", [](std::string step, std::string detail) { return ask_trace_append(step, detail); },
         arg<std::string>("step"), arg<std::string>("detail"));
}

}  // namespace mvd
