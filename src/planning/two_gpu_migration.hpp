// Accepting the layer split proposed for an instance saved on two GPUs
// whose placement no longer applies: the instance and the model's "multi"
// placement rewritten together, after a copy of the file aside.
#pragma once

#include <string>

#include "planning/hardware_board.hpp"
#include "platform/result.hpp"

namespace mvd::planning {

// The board as it stands after the change, or the French refusal: the
// record's explanation when there is no proposal (empty when the saved
// placement applies as it is).
Result<HardwareBoard> accept_multi_migration(const std::string& instance_id);

}  // namespace mvd::planning
