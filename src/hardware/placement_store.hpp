// mvd_hardware (src/hardware/): the machine and the placement of models on it:
// saved placements, role instances, machine memory. Calls mvd_app, records and
// mvd_platform; below the runtime host.
//
// The placement store, `model-placement.json`: the saved GPU placements of
// model files (`SavedPlacement`) and the planned local server instances
// (`InstanceRecord`). Records read strictly (every required key, exact
// types, no repeated key; unknown keys skipped) and one bad entry makes the
// whole file unreadable. Nothing is cached: every call reads the file again,
// and every save goes through the JSON store (atomic replace, backups,
// refusal to overwrite unreadable data). Model files are compared only by
// `same_model_file`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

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

// The saved GPU placement of one model file; all nine keys are required.
struct SavedPlacement {
  std::string model_file;
  std::string mode;  // "multi" (two GPUs) or "single"
  std::string backend;
  std::vector<std::string> gpu_ids;
  std::string split_mode;
  std::vector<std::uint32_t> tensor_split;
  std::uint32_t gpu_layers = 0;
  std::uint32_t context_tokens = 0;
  bool manual = false;  // false: kept in the file, ignored by every query

  static constexpr auto json_fields() {
    using R = SavedPlacement;
    return codec::record<R>("SavedPlacement", codec::field("model_file", &R::model_file),
                            codec::field("mode", &R::mode), codec::field("backend", &R::backend),
                            codec::field("gpu_ids", &R::gpu_ids), codec::field("split_mode", &R::split_mode),
                            codec::field("tensor_split", &R::tensor_split), codec::field("gpu_layers", &R::gpu_layers),
                            codec::field("context_tokens", &R::context_tokens), codec::field("manual", &R::manual));
  }
  friend bool operator==(const SavedPlacement&, const SavedPlacement&) = default;
};

struct PlacementFile {
  std::vector<SavedPlacement> placements;
  std::vector<InstanceRecord> instances;  // empty: readers derive them from the placements

  static constexpr auto json_fields() {
    return codec::record<PlacementFile>("PlacementFile", codec::defaulted("placements", &PlacementFile::placements),
                                        codec::defaulted("instances", &PlacementFile::instances));
  }
  // The store's content (falling back to its backups); empty lists when
  // there is no location or nothing of it reads.
  static PlacementFile load();
};

// MVD_MODEL_PLACEMENT trimmed when not blank, else model-placement.json in
// the data folder; nothing without either.
std::optional<std::filesystem::path> placement_file_path();
// What the placement file has to tell when it does not serve (an older copy
// loaded in its place, or nothing of it reads); nothing when it reads.
std::optional<std::string> placement_file_notice();
// Every failure reads "Configuration multi-GPU indisponible"; the cause is
// dropped.
Result<void> save_placement_file(const PlacementFile& file);

// Every load-change-save of the store goes through here: one process-wide
// edit lock is held from the load to the save, so that two edits at once
// (a launch saving its instances while the user picks a GPU) both survive.
// An error from `change` writes nothing and is returned as it is; a failed
// save reads as save_placement_file's. `change` must not edit the store
// itself.
using PlacementChange = std::function<Result<void>(PlacementFile&)>;
Result<void> edit_placement_file(const PlacementChange& change);
// Called under the edit lock between the load and the save; tests only.
void set_placement_edit_hook(std::function<void()> hook);
// The edit lock itself, for a writer that rewrites the file as one JSON
// document among others (a storage move rewriting the model paths) and
// must not lose an edit made meanwhile. No edit may run on the holding thread.
std::unique_lock<std::mutex> hold_placement_edits();

std::vector<SavedPlacement> load_saved_placements();
// The file's instances, or when it holds none, those derived from its
// manual placements (not written back).
std::vector<InstanceRecord> load_instance_records();
// Replaces the instances; the placements stay as loaded.
Result<void> save_instance_records(const std::vector<InstanceRecord>& records);
// Adds one record to the instances as they are on disk (those derived from
// the placements when the file holds none): the launcher's new instance.
Result<void> add_instance_record(const InstanceRecord& record);
// Replaces every placement of the model file by this one, at the end.
Result<void> save_model_placement(const SavedPlacement& placement);
// The model's first manual placement, in file order.
std::optional<SavedPlacement> saved_placement_for_model(std::string_view model_file);
// The model's first manual placement whose mode is exactly "multi".
std::optional<SavedPlacement> saved_multi_gpu_placement(std::string_view model_file);
bool has_manual_placement();
// Copies the store beside itself as prefix + "<unix seconds>.json", or
// prefix + "<seconds>-2.json", "-3", ... when that name is taken: a copy is
// never replaced. The copy is written to a temporary file (mode 0600),
// flushed and moved in under a name nobody holds, so no half copy is ever
// seen. Gives the copy's path, "" when there is no store file, or
// "Sauvegarde de la configuration impossible." (no file left behind).
Result<std::string> copy_placement_file_aside(std::string_view prefix);
// copy_placement_file_aside("model-placement.backup-offload-").
Result<std::string> backup_placement_file();
// Keeps the newest `keep` dated copies beside the store (both prefixes of
// "model-placement.backup-") and removes the others; the copies removed.
std::vector<std::filesystem::path> prune_placement_copies(std::size_t keep);
// The same copy under the same names, made as a second name of the store
// file's content rather than by writing its bytes again: for a caller that
// replaces the store file next, whatever happens (a save, or a restore on
// failure). The store only ever replaces its file, never writes into it, so
// the copy keeps these bytes. The folder is flushed through
// platform::flush_folder (so a batch can share it); where the file system
// refuses links, the bytes are copied as backup_placement_file does.
Result<std::string> backup_placement_file_before_replace();

// The comparison key of a model-file path: its canonical form when the file
// system gives one, else the text as given.
std::string model_file_key(std::string_view path);
bool model_paths_equal(std::string_view a, std::string_view b);

// While one lives on a thread, model_file_key there resolves each folder
// and answers each path once: a file that is not itself a link takes its
// folder's canonical form.
// For work that keys many files of a few folders at one moment (a board);
// folders renamed meanwhile are not seen, so keep it short-lived.
class ModelFileKeyScope {
 public:
  struct Folders;
  ModelFileKeyScope();
  ~ModelFileKeyScope();
  ModelFileKeyScope(const ModelFileKeyScope&) = delete;
  ModelFileKeyScope& operator=(const ModelFileKeyScope&) = delete;

 private:
  Folders* previous_;
  std::unique_ptr<Folders> folders_;
};
bool same_model_file(std::string_view a, std::string_view b);
// The record's model file has the same key as the path.
bool instance_matches_model(const InstanceRecord& record, std::string_view path);
void remove_model_placements(std::vector<SavedPlacement>& placements, std::string_view model_file);
void remove_model_placements(std::vector<SavedPlacement>& placements, const SavedPlacement& placement);
// The records of one model file, in order.
std::vector<InstanceRecord> instances_for_model(const std::vector<InstanceRecord>& records, std::string_view model);
// The first record of one model file (the list is taken, whatever the result).
std::optional<InstanceRecord> find_instance_for_model(std::vector<InstanceRecord> records, std::string_view model);

// "<key>|<ids joined by ,>|<backend>|<cpu weights>|<context>|<layers>".
std::string placement_plan_signature(std::string_view model_file, const std::vector<std::string>& gpu_ids,
                                     std::string_view backend, std::string_view cpu_weights,
                                     std::uint32_t context_tokens, std::uint32_t gpu_layers);
// "<split mode>:<tensor split joined by ,>:ngl<layers>".
std::string placement_signature(std::string_view split_mode, const std::vector<std::uint32_t>& tensor_split,
                                std::uint32_t gpu_layers);
// One manual instance ("inst-1", "inst-2", ...) per distinct manual placement.
std::vector<InstanceRecord> instances_from_placements(const std::vector<SavedPlacement>& placements);
// The context of the model's single planned instance when 512 or more;
// 0 with none, several, or a smaller value.
std::uint32_t instance_context_tokens(std::string_view model_file);

}  // namespace mvd
