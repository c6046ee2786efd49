#include "models/sources/source_commands.hpp"

#include <string>

#include "models/storage/projector_bindings.hpp"

namespace mvd::models {

void bind_model_source_commands(ipc::CommandRegistry& r) {
  using ipc::arg;
  r.bind(
      "model_projector_associate",
      [](std::string model, std::string projector) { return model_projector_associate(model, projector); },
      arg<std::string>("modelPath"), arg<std::string>("projectorPath"));
}

}  // namespace mvd::models
