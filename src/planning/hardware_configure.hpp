// The page's hardware choices applied to the planned instances: a GPU or
// automatic placement, the processor memory policy, the context size, an
// offload profile, and the roles moved between instances. The whole change
// is one edit of the placement store: a refusal anywhere saves nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hardware/hardware_choice.hpp"
#include "hardware/placement_store.hpp"
#include "planning/hardware_board.hpp"
#include "platform/result.hpp"

namespace mvd::planning {

// The list without the entries equal to `text`, the others in order.
void drop_matching_strings(std::vector<std::string>& list, std::string_view text);

// One of the instance's three offload profiles ("speed", "balanced",
// "context", matched byte for byte), built from its model file's block and
// expert counts and its back end's build. The placement file is copied
// aside first when the instance changes; a failed copy leaves it untouched.
Result<void> apply_offload_profile(InstanceRecord& instance, const std::string& profile);

// The choice applied and saved, then the board as it now stands.
Result<HardwareBoard> hardware_configure(const HardwareChoice& choice);

}  // namespace mvd::planning
