// mvd_models_storage (src/models/storage/): the storage configuration and its
// file rules. Calls mvd_app, records and mvd_platform; below the runtime host.
//
// The storage configuration ("storage-locations.json"): where the bulky data
// categories live. Only reading is here, and only what the managed runtime
// needs of it so far: the record, its file rules and the runtime root. A
// file that is missing, unreadable or unusable counts as the defaults;
// nothing is cached or written.
#pragma once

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

// The runtime root of the storage configuration, exactly as stored, when it
// is not blank. Without a usable file the default applies: the prepared
// installation's runtime folder, or none.
std::optional<std::string> configured_runtime_root();

}  // namespace mvd::models
