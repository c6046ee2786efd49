// Small device and instance pickers of the launch planning.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/placement_store.hpp"
#include "runtime/runtime_checks.hpp"

namespace mvd::planning {

// Every id names a usable device whose backend is exactly "cuda" (true for
// no ids).
bool all_cuda_devices(const std::vector<std::string>& ids, const std::vector<PlanGpu>& devices);
// For each id in order, its first device; ids naming none are skipped.
std::vector<const PlanGpu*> devices_for_ids(const std::vector<std::string>& ids, const std::vector<PlanGpu>& devices);
std::vector<std::string> device_ids(const std::vector<PlanGpu>& devices);
// "CUDA" of "CUDA0": the leading run of ASCII letters, possibly empty.
std::string_view leading_ascii_letters(std::string_view text);
std::vector<std::size_t> matching_instance_indices(const std::vector<InstanceRecord>& records,
                                                   const std::function<bool(const InstanceRecord&)>& test);

}  // namespace mvd::planning
