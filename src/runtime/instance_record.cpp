/*
 * Keeps the instance records in the placement file, which also holds the saved placements, and
 * matches them to the role assignments. Loading and saving go through the JSON store;
 * ensure_role_instances works on a list in memory, so its result lasts only if the caller saves
 * it. Models are compared by the file that their path leads to, so these comparisons touch the
 * file system.
 */
#include "runtime/instance_record.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"

namespace mvd {
namespace {

constexpr JsonStore<PlacementFile> placement_store{env::model_placement};

std::atomic<std::uint64_t> shared_id_sequence{0};

}  // namespace

// An unknown location and a file that cannot be read both come back as an empty list, so the
// caller cannot tell them from a file without records.
std::vector<InstanceRecord> load_instance_records() {
  const auto path = placement_store.path();
  if (!path) return {};
  auto file = json_read<PlacementFile>(*path);
  if (!file) return {};
  return std::move(file->value.instances);
}

std::vector<json::Value> load_saved_placements() {
  const auto path = placement_store.path();
  if (!path) return {};
  auto file = json_read<PlacementFile>(*path);
  if (!file) return {};
  return std::move(file->value.placements);
}

Result<void> save_instance_records(const std::vector<InstanceRecord>& records) {
  const auto path = placement_store.path();
  if (!path) return fail("Emplacement de model-placement.json introuvable");
  // Read, change, write: the current file is loaded first so that its placements survive, and only
  // the instances are replaced. With no file yet, the rest keeps its defaults.
  PlacementFile file;
  if (json_store_exists(*path)) {
    // An unreadable file is refused by the save below; its placements are
    // never replaced by an empty list.
    if (auto current = json_load<PlacementFile>(*path)) file = std::move(current).value();
  }
  file.instances = records;
  // The store makes the folders itself (private, like every folder of ours).
  return placement_store.save(*path, file);
}

// Resolves links and dot segments, so a link and its target share one key. That needs an existing
// file; otherwise the path's own text is the key, and two spellings of a missing file differ.
// Empty paths have equal, empty keys.
std::string model_file_key(std::string_view path) {
  if (path.empty()) return {};
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
  if (ec) return std::string(path);
  return canonical.string();
}

bool model_paths_equal(std::string_view a, std::string_view b) { return model_file_key(a) == model_file_key(b); }

std::vector<InstanceRecord> instances_for_model(const std::vector<InstanceRecord>& records, std::string_view model) {
  // Resolved once here; the key of each record is resolved in the loop.
  const auto key = model_file_key(model);
  std::vector<InstanceRecord> out;
  for (const auto& r : records)
    if (model_file_key(r.model_file) == key) out.push_back(r);
  return out;
}

// Works on its own copy of the records: first drops roles that are no longer assigned, then adds a
// record for each managed assignment that no record serves.
std::vector<InstanceRecord> ensure_role_instances(std::vector<InstanceRecord> records,
                                                  const std::vector<RoleAssignment>& assignments) {
  const auto assigned = [&](const InstanceRecord& r, const std::string& role) {
    return std::any_of(assignments.begin(), assignments.end(), [&](const RoleAssignment& a) {
      return a.role == role && a.runtime_id == r.runtime_id && model_paths_equal(a.model_file, r.model_file);
    });
  };
  // A record that loses its last role stays in the list with its id and settings.
  for (auto& r : records) std::erase_if(r.roles, [&](const std::string& role) { return !assigned(r, role); });
  for (const auto& a : assignments) {
    // Records are created for the managed runtime only, and not before a model file is set.
    if (a.runtime_id != kManagedRuntimeId || a.model_file.empty()) continue;
    // The role must match too, so two roles on one model get two new records. A repeated
    // assignment finds the record added for the first one and adds nothing.
    const bool served = std::any_of(records.begin(), records.end(), [&](const InstanceRecord& r) {
      return r.runtime_id == a.runtime_id && model_paths_equal(r.model_file, a.model_file) &&
             std::find(r.roles.begin(), r.roles.end(), a.role) != r.roles.end();
    });
    if (served) continue;
    // Counting starts after the list's size and moves past ids in use: with two records, one of
    // them "inst-auto-3", the new id is "inst-auto-4".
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

// Returns the value before the increment, so the first id is 0. Threads cannot get the same one,
// but the count starts again with the process.
std::uint64_t next_shared_id() { return shared_id_sequence.fetch_add(1); }

}  // namespace mvd
