#include "hardware/role_instances.hpp"

#include <algorithm>
#include <atomic>

namespace mvd {
namespace {

std::atomic<std::uint64_t> shared_id_sequence{0};

}  // namespace

std::vector<InstanceRecord> ensure_role_instances(std::vector<InstanceRecord> records,
                                                  const std::vector<RoleAssignment>& assignments) {
  const auto assigned = [&](const InstanceRecord& r, const std::string& role) {
    return std::any_of(assignments.begin(), assignments.end(), [&](const RoleAssignment& a) {
      return a.role == role && a.runtime_id == r.runtime_id && model_paths_equal(a.model_file, r.model_file);
    });
  };
  for (auto& r : records) std::erase_if(r.roles, [&](const std::string& role) { return !assigned(r, role); });
  for (const auto& a : assignments) {
    if (a.runtime_id != kManagedRuntimeId || a.model_file.empty()) continue;
    const bool served = std::any_of(records.begin(), records.end(), [&](const InstanceRecord& r) {
      return r.runtime_id == a.runtime_id && model_paths_equal(r.model_file, a.model_file) &&
             std::find(r.roles.begin(), r.roles.end(), a.role) != r.roles.end();
    });
    if (served) continue;
    std::size_t n = records.size() + 1;
    const auto taken = [&](const std::string& id) {
      return std::any_of(records.begin(), records.end(), [&](const InstanceRecord& r) { return r.id == id; });
    };
    while (taken("inst-auto-" + std::to_string(n))) ++n;
    InstanceRecord r;
    r.id = "inst-auto-" + std::to_string(n);
    r.model_file = a.model_file;
    r.runtime_id = std::string(kManagedRuntimeId);
    r.roles = {a.role};
    r.gpu_mode = "auto";
    r.cpu_weights = "auto";
    records.push_back(std::move(r));
  }
  return records;
}

std::uint64_t next_shared_id() { return shared_id_sequence.fetch_add(1); }

}  // namespace mvd
