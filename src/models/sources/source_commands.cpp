/*
 * Registers the model source commands by name, each through a small lambda that takes its texts by
 * value and returns the callee's result unchanged. The two hub lookups go through bind_blocking
 * with the run time, the others bound directly here through plain bind. The download commands come
 * from their own binder, called last with the same registry.
 */
#include "models/sources/source_commands.hpp"

#include <string>

#include "models/sources/download_commands.hpp"
#include "models/sources/hub_explorer.hpp"
#include "models/sources/hub_settings.hpp"
#include "models/sources/ollama_acquisition.hpp"
#include "models/storage/projector_bindings.hpp"

namespace mvd::models {

void bind_model_source_commands(ipc::CommandRegistry& r, RunTime& run_time) {
  using ipc::arg;
  r.bind(
      "model_projector_associate",
      [](std::string model, std::string projector) { return model_projector_associate(model, projector); },
      arg<std::string>("modelPath"), arg<std::string>("projectorPath"));
  // One GET each, off the pool's workers.
  r.bind_blocking(
      "hf_explore", run_time, [](std::string query) { return hf_explore(hub_base_url(), query); },
      arg<std::string>("query"));
  // hub_base_url() is called inside the lambda, so the address is asked for on each request and
  // not fixed at binding time.
  r.bind_blocking(
      "hf_repo_files", run_time, [](std::string repository) { return hf_repo_files(hub_base_url(), repository); },
      arg<std::string>("repository"));
  r.bind("hf_recommended", [] { return hf_recommended(); });
  r.bind(
      "model_acquire_start", [](std::string model_ref) { return model_acquire_start(model_ref); },
      arg<std::string>("modelRef"));
  r.bind("model_acquire_status", [] { return model_acquire_status(); });
  r.bind("model_acquire_cancel", [] { return model_acquire_cancel(); });
  bind_download_commands(r, run_time);
}

}  // namespace mvd::models
