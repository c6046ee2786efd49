#include "runtime/launch_commands.hpp"

#include <optional>
#include <string>

#include "app/message_catalog.hpp"
#include "app/run_time_jobs.hpp"
#include "ipc/command_registry.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/runtime_checks.hpp"
#include "runtime/start_operations.hpp"
#include "runtime/stop_servers.hpp"

namespace mvd {
namespace {

const LocalModelOps& model_ops() {
  static const LocalModelOps ops{
      [](const std::string& model) { model_stop_mark_clear(model); },
      [](const std::string& model) { return model_in_use(model); },
      [](const std::string& model, bool forced) { return stop_model_process(model, forced); },
      [](const std::string& model, const std::string& role, LaunchOptions o) -> Result<void> {
        TRY(resolve_role_instance(model, role, o.first, o.second, o.third));
        return {};
      }};
  return ops;
}

}  // namespace

Result<LocalRuntimeStatus> local_runtime_start_body() {
  const auto config = LocalRuntimeConfig::load(local_runtime_config_path());
  auto model = check_model_file(config.model_file);
  if (!model) return std::move(model).error();
  TRY(launch_saved_instance(model->string(), true, false));
  return local_runtime_status_of(config);
}

void bind_local_launch_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  using ipc::arg;
  registry.bind_blocking_with_breakdown(
      "local_runtime_start", run_time, [](const std::string&) { return i18n_translate("local.spawn_failed"); },
      [] { return local_runtime_start_body(); });
  registry.bind_blocking(
      "local_model_start", run_time,
      [](std::string model, std::optional<std::string> role) {
        return local_model_start_job(model_ops(), model, role.value_or(""));
      },
      arg<std::string>("modelFile"), arg<std::optional<std::string>>("role"));
  registry.bind_deferred<Result<std::string>>(
      "local_instance_start",
      [&run_time](ipc::Reply<Result<std::string>> reply, std::string id, bool try_anyway) {
        start_configured_instance(run_time, std::move(id), try_anyway,
                                  [reply](Result<std::string> r) { reply(std::move(r)); });
      },
      arg<std::string>("instanceId"), arg<bool>("tryAnyway"));
  registry.bind_blocking(
      "local_model_context_reload", run_time,
      [](std::string model, std::string role) { return local_model_context_reload_job(model_ops(), model, role); },
      arg<std::string>("modelFile"), arg<std::string>("role"));
}

}  // namespace mvd
