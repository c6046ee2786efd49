// The instances that the role assignments need, and the process-wide
// identifier sequence of instances made by a configuration action.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hardware/placement_store.hpp"

namespace mvd {

struct RoleAssignment {
  std::string role;
  std::string runtime_id;
  std::string model_file;
};
// Drops roles no longer assigned to a record's model and runtime, and adds
// an automatic record ("inst-auto-N") for each managed-runtime assignment
// that no record serves.
std::vector<InstanceRecord> ensure_role_instances(std::vector<InstanceRecord> records,
                                                  const std::vector<RoleAssignment>& assignments);

// The value before the increment, from 0.
std::uint64_t next_shared_id();

}  // namespace mvd
