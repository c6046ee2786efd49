/*
 * Checks that a calibration may start, has an unknown model probed, then hands over to
 * run_model_calibration, with the capability hooks kept in one process-wide object.
 */
#include "models/calibration/calibration_start.hpp"

#include <mutex>

#include "models/calibration/calibration_state.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

CalibrationCapabilityHooks& hooks() {
  static CalibrationCapabilityHooks h;
  return h;
}

}  // namespace

void install_calibration_capability_hooks(CalibrationCapabilityHooks installed) { hooks() = std::move(installed); }
const CalibrationCapabilityHooks& calibration_capability_hooks() { return hooks(); }

Result<CalibrationRecord> start_model_calibration(const std::string& model_file, std::uint32_t declared_context,
                                                  const CalibrationStartSeams& seams) {
  if (trim_white_space(model_file).empty()) return Error("calibration");
  // Taken before the probe and held until the run returns, so probe and run form one exclusive
  // operation. The probe's time is not charged to the run's budget.
  auto guard = CalibrationGuard::try_take();
  if (!guard) return Error("calibration");
  const bool known = hooks().cached && hooks().cached(model_file).has_value();
  if (!known) {
    if (seams.probe) seams.probe(model_file);
    else if (hooks().probe) hooks().probe(model_file);
  }
  return run_model_calibration(model_file, declared_context, kCalibrationStartBudget, seams.run);
}

}  // namespace mvd
