// The start of one calibration from the page: the capability cache made to
// know the model (a probe when it holds no proof), then the run with the
// start command's budget. One calibration at a time: a start while another
// holds the guard fails at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "models/calibration/calibration_records.hpp"
#include "models/calibration/calibration_run.hpp"
#include "platform/result.hpp"

namespace mvd {

inline constexpr std::chrono::seconds kCalibrationStartBudget{180};

// What calibration needs of the capability cache and probe, which sit above
// this library; installed once at start-up. Without them no model is known
// and none is probed.
struct CalibrationCapabilityHooks {
  // The cached verdict of the model on the managed runtime.
  std::function<std::optional<CapabilityFlags>(const std::string& model_file)> cached;
  // Probes the model (the probe records its outcome), reports it on the
  // error stream and stops the model's server.
  std::function<void(const std::string& model_file)> probe;
};
void install_calibration_capability_hooks(CalibrationCapabilityHooks hooks);
const CalibrationCapabilityHooks& calibration_capability_hooks();

struct CalibrationStartSeams {
  // Replaces the probe of a model the cache does not know (tests).
  std::function<void(const std::string& model_file)> probe;
  CalibrationRunSeams run;
};

// Blocking. "calibration" for a blank path or while another calibration
// runs; otherwise the run's record.
Result<CalibrationRecord> start_model_calibration(const std::string& model_file, std::uint32_t declared_context,
                                                  const CalibrationStartSeams& seams = {});

}  // namespace mvd
