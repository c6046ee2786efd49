// mvd_models_storage (src/models/storage/): the storage configuration and its
// derived roots, the model store index, the vision projector bindings and
// the migration state, with the storage commands. Calls mvd_app, mvd_ipc,
// records and mvd_platform; below the runtime host, which reads the
// configuration and the projector bindings.
//
// The storage configuration ("storage-locations.json"): where the bulky data
// categories live. Only reading is here. Every call reads and normalises the
// file again, so a change written elsewhere is seen by the very next caller;
// a file that is missing, unreadable or unusable counts as the defaults, and
// nothing is cached, repaired or logged.
#pragma once

#include "app/save_failure.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd::models {

struct StorageConfig {
  std::uint32_t schema = 1;
  std::string model_preferred;
  std::vector<std::string> model_roots;
  bool vision_follows_models = true;
  std::string vision_root;
  std::string runtime_root;
  std::string cache_root;
  std::string log_root;
  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
  static constexpr auto json_fields() {
    using S = StorageConfig;
    return codec::record<S>(
        "StorageConfig", codec::field("schema", &S::schema), codec::field("model_preferred", &S::model_preferred),
        codec::defaulted("model_roots", &S::model_roots),
        codec::defaulted("vision_follows_models", &S::vision_follows_models, +[] { return true; }),
        codec::defaulted("vision_root", &S::vision_root), codec::defaulted("runtime_root", &S::runtime_root),
        codec::defaulted("cache_root", &S::cache_root), codec::defaulted("log_root", &S::log_root));
  }
};

// MVD_STORAGE_CONFIG, trimmed, when set and not blank; else the data item
// "storage-locations.json"; nothing without a data folder.
std::optional<std::filesystem::path> storage_config_path();

// The file's record when it is usable: one JSON value and only white space
// after it, no key twice, `schema` and `model_preferred` present, every
// value of its type.
std::optional<StorageConfig> parse_storage_config(std::string_view bytes);

// The data folder; without one, "mvd-data-test-<pid>" in the system's
// temporary folder (neither made nor tested).
std::filesystem::path storage_data_dir();
// The text of the data item `name` (placed in the installation layout when
// the data folder is one), else of storage_data_dir joined with it.
std::string data_folder_text(std::string_view name);
// Where models go without any configuration: "models" in storage_data_dir.
// There is no drive to hang a folder on here, and a relative "models" would
// follow whatever folder the process runs from.
std::string default_model_folder();

// The defaults, computed anew: in a prepared installation folder its own
// category folders (vision apart from the models); elsewhere the default
// model folder with the vision projectors following it; the cache and log
// folders of the data folder; schema 1.
StorageConfig default_storage_config();

// The file's record normalised: no model root at all gives the defaults;
// a blank preferred root takes the first root; a preferred root missing
// from the roots (byte comparison) goes in front of them; blank cache and
// log roots take the data folder's folders. The defaults without a usable
// file.
StorageConfig load_storage_config();

// The storage settings file as a damaged file's notice names it.
inline constexpr std::string_view kStorageConfigKind = "Le fichier des emplacements de stockage";
inline constexpr StateFileKind kStorageConfigFileKind{"les emplacements de stockage", kStorageConfigKind};
// When something is at the file's place and it is not a usable record (a
// folder, a file that cannot be read, a link to nowhere, bad bytes): the
// text that it is damaged and kept in place, with the system's text as its
// details when it could not be read (the defaults then stand in for it, and
// nothing may write over it).
std::optional<std::string> storage_config_damaged_text();

// MVD_MODEL_STORE, trimmed, when set and not blank; else the preferred root.
std::filesystem::path model_store_root();
// The vision projectors' own root when they do not follow the models and
// it is not blank (as stored, untrimmed); else model_store_root.
std::filesystem::path vision_store_root();
// The vision root for a file whose name (valid UTF-8) begins with "mmproj"
// in any ASCII case; the model root for every other file.
std::filesystem::path store_root_for_file(const std::filesystem::path& file);
// The cache root (partial downloads), never blank.
std::filesystem::path storage_cache_root();

// The runtime root of the configuration, exactly as stored, when it is not
// blank. Without a usable file the default applies: the prepared
// installation's runtime folder, or none.
std::optional<std::string> configured_runtime_root();

// The name of a download's partial file in the cache: the relative path
// percent-encoded (every byte but ASCII letters, digits, "-", "_" and a "."
// that does not begin the name written "%XX"; "download" when empty),
// followed by ".part". Two relative paths never give one name. A name
// that would leave no room in 255 bytes for the records beside it (and
// their temporaries) keeps its start and ends with "~" and 32 hexadecimal
// digits of the path's SHA-256.
std::string download_cache_part_name(const std::filesystem::path& relative);

// What is kept beside a partial "<name>.part": "<name>.part.ok", its
// completion marker, and "<name>.part.source", where its bytes came from.
// They go wherever the partial goes.
inline constexpr std::string_view kPartMarkerSuffix = ".ok";
inline constexpr std::string_view kPartSourceSuffix = ".source";
// Removes the records of the partial `part_name` in `folder` (a descriptor
// of the partial's folder), never following a link; absent ones are fine.
void remove_part_records_at(int folder, const std::string& part_name);

// Where a download's partial file lies: "<target>.part" when no cache root
// is given or that file already exists (a download begun beside its target
// goes on there); else the cache root joined with download_cache_part_name.
std::filesystem::path download_part_path(const std::filesystem::path& target, const std::filesystem::path& relative,
                                         const std::optional<std::filesystem::path>& cache_root);

}  // namespace mvd::models
