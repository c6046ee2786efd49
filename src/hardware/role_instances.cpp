/*
 * Brings a list of planned instances in line with the role assignments, and carries out one role
 * action on such a list. The first entry point takes the list and returns it changed; the second
 * edits a copy and puts it in place on success. They meet in excluded_roles: a detach fills it and
 * the assignment pass respects it, so a detached role is not put back on that instance. The one
 * shared state is the atomic id counter.
 */
#include "hardware/role_instances.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "records/unicode_space.hpp"

namespace mvd {
namespace {

// Starts at 0 in every process, so ids from two runs are told apart by their time part.
std::atomic<std::uint64_t> shared_id_sequence{0};

bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void remove_item(std::vector<std::string>& list, std::string_view item) {
  std::erase_if(list, [&](const std::string& s) { return s == item; });
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// What every new instance starts from.
InstanceRecord new_record(std::string id, std::string_view model_file, std::string_view role) {
  InstanceRecord r;
  r.id = std::move(id);
  r.model_file = std::string(model_file);
  r.runtime_id = std::string(kManagedRuntimeId);
  r.roles = {std::string(role)};
  r.gpu_mode = "auto";
  r.cpu_weights = "auto";
  return r;
}

// An empty id goes back to automatic choice and clears the manual mark; a given id pins the
// instance to that single GPU, replacing a longer list.
void set_gpu(InstanceRecord& r, std::string_view gpu_id) {
  r.gpu_mode = gpu_id.empty() ? "auto" : "selected";
  r.gpu_ids = gpu_id.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(gpu_id)};
  r.manual = !gpu_id.empty();
}

}  // namespace

std::vector<InstanceRecord> ensure_role_instances(std::vector<InstanceRecord> records,
                                                  const std::vector<RoleAssignment>& assignments) {
  const auto assigned = [&](const InstanceRecord& r, const std::string& role) {
    return std::any_of(assignments.begin(), assignments.end(), [&](const RoleAssignment& a) {
      return a.role == role && a.runtime_id == r.runtime_id && model_paths_equal(a.model_file, r.model_file);
    });
  };
  // Roles are dropped before others are added, so a role moved to another model leaves its old
  // record first. The emptied record keeps its settings.
  for (auto& r : records) std::erase_if(r.roles, [&](const std::string& role) { return !assigned(r, role); });
  for (const auto& a : assignments) {
    if (a.runtime_id != kManagedRuntimeId || blank(a.model_file)) continue;
    // Rebuilt for each assignment because the push_back below can move the records and leave old
    // pointers dangling. It also lets a second role of the same model find the record just made
    // and join it.
    std::vector<InstanceRecord*> mine;
    for (auto& r : records)
      if (model_paths_equal(r.model_file, a.model_file)) mine.push_back(&r);
    if (mine.size() == 1) {
      InstanceRecord& r = *mine.front();
      if (!holds(r.excluded_roles, a.role) && !holds(r.roles, a.role)) r.roles.push_back(a.role);
      continue;
    }
    if (!mine.empty()) continue;
    // With two records n starts at 3; if inst-auto-3 is taken, the new record becomes inst-auto-4.
    std::size_t n = records.size() + 1;
    const auto taken = [&](const std::string& id) {
      return std::any_of(records.begin(), records.end(), [&](const InstanceRecord& r) { return r.id == id; });
    };
    while (taken("inst-auto-" + std::to_string(n))) ++n;
    records.push_back(new_record("inst-auto-" + std::to_string(n), a.model_file, a.role));
  }
  return records;
}

Result<std::string> apply_role_action(std::vector<InstanceRecord>& records, std::string_view role,
                                      std::string_view model_file, std::string_view gpu_id,
                                      std::string_view cpu_weights, std::uint32_t context_tokens,
                                      std::string_view action) {
  if (blank(model_file)) return fail("Aucun modèle pour cette instance");
  // Every change is made on a copy, put in place only once nothing can fail.
  std::vector<InstanceRecord> next = records;
  // Finds the first record holding the role, whatever its model. The pointer leads into next and
  // must not be used once next has grown or shrunk.
  const auto serving = [&]() -> InstanceRecord* {
    for (auto& r : next)
      if (holds(r.roles, role)) return &r;
    return nullptr;
  };
  std::string id;
  if (action == "split") {
    InstanceRecord* shared = serving();
    if (!shared || shared->roles.size() < 2) return fail("Ce rôle n'est pas sur une instance partagée");
    // Copied by value before the role is removed. Roles {a, b} split on b leave {a} here and give
    // a new record {b} with the same GPU and context settings.
    InstanceRecord copy = *shared;
    for (auto& r : next)
      if (r.id == copy.id) {
        remove_item(r.roles, role);
        break;
      }
    copy.id = new_instance_id();
    copy.roles = {std::string(role)};
    remove_item(copy.excluded_roles, role);
    id = copy.id;
    next.push_back(std::move(copy));
  } else if (action == "share") {
    const auto chosen = std::find_if(next.begin(), next.end(), [&](const InstanceRecord& r) {
      return model_paths_equal(r.model_file, model_file) &&
             std::any_of(r.roles.begin(), r.roles.end(), [&](const std::string& x) { return x != role; });
    });
    if (chosen == next.end()) return fail("Aucune instance compatible à partager");
    // The id is copied out because erase_if invalidates chosen; the record is then looked up again
    // by id.
    id = chosen->id;
    std::erase_if(next, [&](const InstanceRecord& r) {
      return r.roles.size() == 1 && r.roles.front() == role && model_paths_equal(r.model_file, model_file) &&
             r.id != id;
    });
    for (auto& r : next)
      if (r.id == id) {
        remove_item(r.excluded_roles, role);
        if (!holds(r.roles, role)) r.roles.emplace_back(role);
        break;
      }
  } else if (action == "detach") {
    InstanceRecord* r = serving();
    if (!r) return fail("Rôle introuvable");
    remove_item(r->roles, role);
    if (!holds(r->excluded_roles, role)) r->excluded_roles.emplace_back(role);
    id = r->id;
  } else {
    const std::string policy = cpu_weights == "allowed" || cpu_weights == "forbidden" ? std::string(cpu_weights) : "auto";
    const auto it = std::find_if(next.begin(), next.end(), [&](const InstanceRecord& r) {
      return holds(r.roles, role) && model_paths_equal(r.model_file, model_file);
    });
    if (it != next.end()) {
      set_gpu(*it, gpu_id);
      it->cpu_weights = policy;
      // A size from 1 to 511 is ignored, so 256 leaves a saved 4096 as it was, while 0 clears it.
      // A new record gets 0 for such a size.
      if (context_tokens == 0 || context_tokens >= 512) it->context_tokens = context_tokens;
      it->gpu_layers = 0;
      id = it->id;
    } else {
      InstanceRecord r = new_record(new_instance_id(), model_file, role);
      set_gpu(r, gpu_id);
      r.cpu_weights = policy;
      r.context_tokens = context_tokens >= 512 ? context_tokens : 0;
      id = r.id;
      next.push_back(std::move(r));
    }
  }
  records = std::move(next);
  return id;
}

std::uint64_t next_shared_id() { return shared_id_sequence.fetch_add(1); }

std::string new_instance_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "inst-" + std::to_string(ns < 0 ? 0 : ns) + "-" + std::to_string(next_shared_id());
}

}  // namespace mvd
