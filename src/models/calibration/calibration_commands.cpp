// The page's calibration commands: status, cancel, finish-stage and the
// context options are synchronous and only copy the state or read files;
// the start is one job of the blocking pool for the whole calibration.
#include <string>

#include "ipc/command_registry.hpp"
#include "ipc/decoded_commands.hpp"
#include "ipc/run_time.hpp"
#include "models/calibration/calibration_start.hpp"
#include "models/calibration/calibration_status.hpp"
#include "models/calibration/context_options.hpp"

namespace mvd {

void bind_calibration_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind(
      "model_calibration_status", [](const std::string& model_file) { return model_calibration_status(model_file); },
      ipc::arg<std::string>("modelFile"));
  registry.bind("model_calibration_cancel", [] { return model_calibration_cancel(); });
  ipc::bind_model_calibration_finish_stage(registry, [] { return model_calibration_finish_stage(); });
  registry.bind(
      "model_context_options", [](const std::string& model) { return model_context_options(model); },
      ipc::arg<std::string>("model"));
  registry.bind_blocking_with_breakdown(
      "model_calibration_start", run_time, [](const std::string&) { return std::string("calibration"); },
      [&run_time](const std::string& model_file, std::uint32_t declared) {
        CalibrationStartSeams seams;
        // Closing the application cancels the run, so that the window never
        // waits out a whole calibration.
        seams.run.stop_asked = [&run_time] { return run_time.shutting_down(); };
        return start_model_calibration(model_file, declared, seams);
      },
      ipc::arg<std::string>("modelFile"), ipc::arg<std::uint32_t>("declaredContext"));
}

}  // namespace mvd
