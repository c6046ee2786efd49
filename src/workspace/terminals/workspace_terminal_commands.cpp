/*
 * Connects the page's terminal command names to the functions of the terminal module and adds no
 * checks of its own. Each binding gives a name, a lambda and the descriptors of its JSON
 * arguments, listed in the order of the lambda's parameters. The lambda returns the module's
 * result as it is, so failure sentences come from there.
 */
#include "workspace/terminals/workspace_terminal_commands.hpp"

#include <cstdint>
#include <string>

#include "workspace/terminals/workspace_terminal.hpp"

namespace mvd::ipc {

void bind_workspace_terminal_commands(CommandRegistry& r, RunTime& run_time) {
  using namespace mvd::workspace;
  // Both descriptors yield strings, so the compiler cannot catch a binding that lists them in the
  // wrong order.
  const auto id = arg<std::string>("id");
  const auto workspace = arg<std::string>("workspace");
  const auto interrupted = [](const std::string&) { return std::string("Démarrage interrompu."); };
  // Passes no initial command, so the default nullopt applies and the shell gets no first input
  // from here.
  r.bind_blocking_with_breakdown(
      "workspace_terminal_create", run_time, interrupted,
      [](std::string ws, std::string shell, std::string title) { return open_workspace_terminal(ws, shell, title); },
      workspace, arg<std::string>("shell"), arg<std::string>("title"));
  r.bind("workspace_terminal_list", [](std::string ws) { return workspace_terminal_list(ws); }, workspace);
  r.bind(
      "workspace_terminal_read",
      [](std::string i, std::string ws, std::uint64_t cursor) { return workspace_terminal_read(i, ws, cursor); }, id,
      workspace, arg<std::uint64_t>("cursor"));
  r.bind(
      "workspace_terminal_write",
      [](std::string i, std::string ws, std::string data) { return workspace_terminal_write(i, ws, data); }, id,
      workspace, arg<std::string>("data"));
  r.bind(
      "workspace_terminal_resize",
      [](std::string i, std::string ws, std::uint16_t rows, std::uint16_t cols) {
        return workspace_terminal_resize(i, ws, rows, cols);
      },
      id, workspace, arg<std::uint16_t>("rows"), arg<std::uint16_t>("cols"));
  r.bind("workspace_terminal_stop", [](std::string i, std::string ws) { return workspace_terminal_stop(i, ws); }, id,
         workspace);
  r.bind("workspace_terminal_close", [](std::string i, std::string ws) { return workspace_terminal_close(i, ws); }, id,
         workspace);
  r.bind("workspace_terminal_pending", [](std::string ws) { return workspace_terminal_pending(ws); }, workspace);
  // Refusals take the blocking pool too, because allow is only looked at inside
  // workspace_terminal_approve.
  r.bind_blocking_with_breakdown(
      "workspace_terminal_approve", run_time, interrupted,
      [](std::string i, std::string ws, bool allow) { return workspace_terminal_approve(i, ws, allow); }, id,
      workspace, arg<bool>("allow"));
}

}  // namespace mvd::ipc
