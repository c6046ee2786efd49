// The planned instances kept in step with the role assignments, the role
// actions of the hardware choices, and the process-wide identifiers of
// instances made by a configuration action. Everything works on a list the
// caller holds; loading and saving it is the caller's business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/placement_store.hpp"
#include "platform/result.hpp"

namespace mvd {

// One role the runtime selection binds: role, runtime id, model file.
struct RoleAssignment {
  std::string role;
  std::string runtime_id;
  std::string model_file;
};

// Drops from each record the roles no assignment gives to its runtime and
// model (a record left without roles stays), then for each managed-runtime
// assignment with a model that is not blank: no record of that model makes
// an automatic one ("inst-auto-<n>", n raised past the ids taken); exactly
// one gets the role unless the role is excluded from it; two or more are
// left alone, the choice being the user's. Never fails.
std::vector<InstanceRecord> ensure_role_instances(std::vector<InstanceRecord> records,
                                                  const std::vector<RoleAssignment>& assignments);

// The role actions "split", "share", "detach", and "apply" for any other
// text. Gives the id of the instance that now serves the role (the one it
// left, for a detach), or a French message with the list untouched.
Result<std::string> apply_role_action(std::vector<InstanceRecord>& records, std::string_view role,
                                      std::string_view model_file, std::string_view gpu_id,
                                      std::string_view cpu_weights, std::uint32_t context_tokens,
                                      std::string_view action);

// The value before the increment, from 0; one counter for the process.
std::uint64_t next_shared_id();
// "inst-" + nanoseconds since the Unix epoch (0 before it) + "-" +
// next_shared_id(): unique even for two ids made in one nanosecond.
std::string new_instance_id();

}  // namespace mvd
