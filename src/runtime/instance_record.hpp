// The configured local server instances (`InstanceRecord`) and the file that
// keeps them, `model-placement.json`: the list `instances` beside the saved
// GPU placements, which are carried through unchanged. Records read strictly
// (every required key, exact types, no repeated key; unknown keys skipped),
// as an object or as the array of their values, and are written with every
// key in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd {

struct InstanceRecord {
  std::string id;
  std::string model_file;
  std::string runtime_id;
  std::vector<std::string> roles;
  std::string gpu_mode;
  std::vector<std::string> gpu_ids;
  std::string cpu_weights;
  std::uint32_t context_tokens = 0;
  std::string backend;
  std::string split_mode;
  std::vector<std::uint32_t> tensor_split;
  std::uint32_t gpu_layers = 0;
  bool manual = false;
  std::vector<std::string> excluded_roles;
  std::string offload_profile;
  std::uint32_t cpu_moe_layers = 0;
  bool cpu_moe_all = false;

  static constexpr auto json_fields() {
    using R = InstanceRecord;
    return codec::record<R>(
        "InstanceRecord", codec::field("id", &R::id), codec::field("model_file", &R::model_file),
        codec::field("runtime_id", &R::runtime_id), codec::field("roles", &R::roles),
        codec::field("gpu_mode", &R::gpu_mode), codec::field("gpu_ids", &R::gpu_ids),
        codec::field("cpu_weights", &R::cpu_weights), codec::field("context_tokens", &R::context_tokens),
        codec::field("backend", &R::backend), codec::field("split_mode", &R::split_mode),
        codec::field("tensor_split", &R::tensor_split), codec::field("gpu_layers", &R::gpu_layers),
        codec::field("manual", &R::manual), codec::defaulted("excluded_roles", &R::excluded_roles),
        codec::defaulted("offload_profile", &R::offload_profile),
        codec::defaulted("cpu_moe_layers", &R::cpu_moe_layers), codec::defaulted("cpu_moe_all", &R::cpu_moe_all));
  }
  friend bool operator==(const InstanceRecord&, const InstanceRecord&) = default;
};

inline constexpr std::string_view kManagedRuntimeId = "mvd-local-gguf";

// `model-placement.json`. The saved placements belong to the placement
// planning; this host keeps them as they were read.
struct PlacementFile {
  std::vector<json::Value> placements;
  std::vector<InstanceRecord> instances;

  static constexpr auto json_fields() {
    return codec::record<PlacementFile>("PlacementFile", codec::defaulted("placements", &PlacementFile::placements),
                                        codec::defaulted("instances", &PlacementFile::instances));
  }
};

// The instances of `model-placement.json` in file order; an unreadable or
// missing file gives an empty list. (Records derived from saved placements
// arrive with the placement planning; until then a file without instances
// gives none.)
std::vector<InstanceRecord> load_instance_records();
// The saved placements as they were read; none when the file cannot be read.
std::vector<json::Value> load_saved_placements();
// Replaces the instance list, keeping the placements, through the JSON store.
Result<void> save_instance_records(const std::vector<InstanceRecord>& records);

// The comparison key of a model-file path: its canonical form when the file
// system gives one, else the text as given.
std::string model_file_key(std::string_view path);
bool model_paths_equal(std::string_view a, std::string_view b);
// The records of one model file, in order.
std::vector<InstanceRecord> instances_for_model(const std::vector<InstanceRecord>& records, std::string_view model);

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

// The process-wide identifier sequence: the value before the increment,
// from 0.
std::uint64_t next_shared_id();

}  // namespace mvd
