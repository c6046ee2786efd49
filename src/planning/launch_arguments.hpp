// A hardware choice applied to an instance record, step by step: the GPU
// fields, the processor memory policy, then the context size.
#pragma once

#include "hardware/hardware_choice.hpp"
#include "hardware/placement_store.hpp"
#include "platform/result.hpp"

namespace mvd::planning {

// Fields changed before a refusal stay changed: the caller discards the
// record on a refusal.
Result<void> apply_hardware_choice(InstanceRecord& record, const HardwareChoice& choice);

}  // namespace mvd::planning
