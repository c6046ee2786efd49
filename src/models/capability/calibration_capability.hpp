// Hands the calibration the capability cache's verdicts on the managed
// runtime and the probe of a model the cache does not know yet.
#pragma once

namespace mvd {

void install_calibration_capability();

}  // namespace mvd
