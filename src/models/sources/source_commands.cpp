#include "models/sources/source_commands.hpp"

#include <string>

#include "models/sources/download_commands.hpp"
#include "models/storage/projector_bindings.hpp"

namespace mvd::models {

void bind_model_source_commands(ipc::CommandRegistry& r, RunTime& run_time) {
  using ipc::arg;
  r.bind(
      "model_projector_associate",
      [](std::string model, std::string projector) { return model_projector_associate(model, projector); },
      arg<std::string>("modelPath"), arg<std::string>("projectorPath"));
  bind_download_commands(r, run_time);
}

}  // namespace mvd::models
