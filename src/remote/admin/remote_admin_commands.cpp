#include "remote/admin/remote_admin_commands.hpp"

#include <string>

#include "remote/admin/admin_requests.hpp"
#include "remote/admin/admin_runner.hpp"
#include "remote/admin/docker_requests.hpp"
#include "remote/admin/docker_runner.hpp"
#include "remote/admin/proxy_checks.hpp"
#include "remote/admin/proxy_requests.hpp"
#include "remote/admin/remote_inspection.hpp"

namespace mvd::ipc {

void bind_remote_admin_commands(CommandRegistry& r, RunTime& run_time) {
  // The page's "Actualiser": no task behind it, so nothing cancels it.
  r.bind_blocking(
      "inspect_remote_server", run_time,
      [](const std::string& workspace) { return run_remote_inspection(workspace, nullptr); },
      arg<std::string>("workspace"));
  // A confirmed change: its whole run blocks this job's thread, and gives
  // up with its session when the run time shuts down.
  r.bind_blocking(
      "remote_admin_apply", run_time,
      [&run_time](const std::string& workspace, const ApplyBody& body) {
        return run_admin_mutation(workspace, body, [&run_time] { return run_time.shutting_down(); });
      },
      arg<std::string>("workspace"), arg<ApplyBody>("body"));
  // A confirmed compose action, the same way; the reader ignores the
  // body's extra members (the page's sudo_password among them).
  r.bind_blocking(
      "remote_docker_apply", run_time,
      [&run_time](const std::string& workspace, const DockerBody& body) {
        return run_remote_docker_action(workspace, body, [&run_time] { return run_time.shutting_down(); });
      },
      arg<std::string>("workspace"), arg<DockerBody>("body"));
  // Answered on the command thread, which its checks from this computer
  // block for their network time (never the window's thread).
  r.bind(
      "remote_proxy_apply",
      [](const std::string& workspace, const ProxyBody& body) { return remote_proxy_apply(workspace, body); },
      arg<std::string>("workspace"), arg<ProxyBody>("body"));
  // The previews are computed from the request alone: no server is asked.
  r.bind("remote_admin_preview", &remote_admin_preview, arg<std::string>("server"), arg<ApplyBody>("body"));
  r.bind("remote_admin_forget_sudo", &remote_admin_forget_sudo, arg<std::string>("workspace"));
  r.bind(
      "remote_docker_preview",
      [](const std::string& server, const DockerBody& body) { return build_remote_docker_preview(server, body); },
      arg<std::string>("server"), arg<DockerBody>("body"));
  r.bind(
      "remote_proxy_preview",
      [](const std::string& server, const ProxyBody& body) { return build_remote_proxy_preview(server, body); },
      arg<std::string>("server"), arg<ProxyBody>("body"));
}

}  // namespace mvd::ipc
