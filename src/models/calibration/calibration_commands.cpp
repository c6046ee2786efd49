// The page's calibration commands; synchronous, they only copy the state
// and read the calibration file.
#include <string>

#include "ipc/command_registry.hpp"
#include "ipc/decoded_commands.hpp"
#include "models/calibration/calibration_status.hpp"

namespace mvd {

void bind_calibration_commands(ipc::CommandRegistry& registry) {
  registry.bind(
      "model_calibration_status", [](const std::string& model_file) { return model_calibration_status(model_file); },
      ipc::arg<std::string>("modelFile"));
  registry.bind("model_calibration_cancel", [] { return model_calibration_cancel(); });
  ipc::bind_model_calibration_finish_stage(registry, [] { return model_calibration_finish_stage(); });
}

}  // namespace mvd
