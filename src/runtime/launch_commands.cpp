/*
 * Starts local servers by turning page commands into calls on the launcher and the job functions.
 * The two model commands pass their job one table of callbacks, through which it clears stop
 * marks, asks whether a model is in use, stops it and launches it. The configured runtime skips
 * that table and launches directly once its model file has passed the check.
 */
#include "runtime/launch_commands.hpp"

#include <optional>
#include <string>

#include "app/message_catalog.hpp"
#include "app/run_time_jobs.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/runtime_checks.hpp"
#include "runtime/start_operations.hpp"
#include "runtime/stop_servers.hpp"

namespace mvd {
namespace {

LocalModelOps model_ops(bool try_anyway = false) {
  return LocalModelOps{
      [](const std::string& model) { model_stop_mark_clear(model); },
      [](const std::string& model) { return model_in_use(model); },
      [](const std::string& model, bool forced) { return stop_model_process(model, forced); },
      [try_anyway](const std::string& model, const std::string& role, LaunchOptions o) -> Result<void> {
        // TRY passes a refusal on as the job's error; on success the resolved instance is dropped,
        // since the callback reports only success or failure.
        TRY(resolve_role_instance(model, role, o.first, o.second, o.third, try_anyway));
        return {};
      }};
}

}  // namespace

// The configuration is read once, so the status returned describes the settings that were launched
// even if the file changes meanwhile. A refused model file returns before anything starts.
Result<LocalRuntimeStatus> local_runtime_start_body() {
  const auto config = LocalRuntimeConfig::load(local_runtime_config_path());
  auto model = check_model_file(config.model_file);
  if (!model) return std::move(model).error();
  TRY(launch_saved_instance(model->string(), true, false));
  return local_runtime_status_of(config);
}

Result<void> local_model_start_body(const std::string& model_file, const std::string& role, bool try_anyway) {
  return local_model_start_job(model_ops(try_anyway), model_file, role);
}

Result<void> local_model_context_reload_body(const std::string& model_file, const std::string& role) {
  return local_model_context_reload_job(model_ops(), model_file, role);
}

}  // namespace mvd
