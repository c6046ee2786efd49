// The managed runtime's settings (`local-runtime.json`, read and written
// through the JSON store) and the status of the configured runtime, built
// afresh from the instance registry on every request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/save_failure.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "runtime/instance_registry.hpp"

namespace mvd {

struct LocalRuntimeConfig {
  std::string executable;
  std::string model_file;
  bool developer_override = false;
  std::string backend;
  std::optional<std::uint32_t> gpu_layers;
  bool try_anyway = false;

  static constexpr auto json_fields() {
    return codec::record<LocalRuntimeConfig>(
        "LocalRuntimeConfig", codec::defaulted("executable", &LocalRuntimeConfig::executable),
        codec::defaulted("model_file", &LocalRuntimeConfig::model_file),
        codec::defaulted("developer_override", &LocalRuntimeConfig::developer_override),
        codec::defaulted("backend", &LocalRuntimeConfig::backend),
        codec::defaulted("gpu_layers", &LocalRuntimeConfig::gpu_layers),
        codec::defaulted("try_anyway", &LocalRuntimeConfig::try_anyway));
  }

  // The record of the file, else of its newest good backup, else defaults;
  // no path gives the defaults without touching the disk.
  static LocalRuntimeConfig load(const std::optional<std::filesystem::path>& path);

  friend bool operator==(const LocalRuntimeConfig&, const LocalRuntimeConfig&) = default;
};

// MVD_LOCAL_RUNTIME_FILE (trimmed); else the installation layout's place
// when the data folder is an installation folder; else "Mirvalde" under the
// per-user data home; else nothing.
std::optional<std::filesystem::path> local_runtime_config_path();

// How the user's texts name local-runtime.json.
extern const StateFileKind kLocalRuntimeKind;

// Through the JSON store: backups rotated, refused over unreadable data.
Result<void> json_save_local_runtime_config(const std::filesystem::path& path, const LocalRuntimeConfig& config);

struct LocalRuntimeStatus {
  std::string phase;
  std::string detail;
  std::string endpoint;
  std::string executable;
  std::string model_file;
  std::string component;
  bool developer_override = false;

  static constexpr auto json_fields() {
    return codec::record<LocalRuntimeStatus>(
        "LocalRuntimeStatus", codec::field("phase", &LocalRuntimeStatus::phase),
        codec::field("detail", &LocalRuntimeStatus::detail), codec::field("endpoint", &LocalRuntimeStatus::endpoint),
        codec::field("executable", &LocalRuntimeStatus::executable),
        codec::field("model_file", &LocalRuntimeStatus::model_file),
        codec::field("component", &LocalRuntimeStatus::component),
        codec::field("developer_override", &LocalRuntimeStatus::developer_override));
  }
};

// Runs the crash check on every instance, then reports the first loaded
// instance of the configured model (exact trimmed text), else the first
// loaded instance of any model, else "stopped".
LocalRuntimeStatus local_runtime_status_of(const LocalRuntimeConfig& config);
LocalRuntimeStatus build_local_runtime_status(const LocalRuntimeConfig& config, InstanceState state,
                                              const std::string& last_error, const std::string& endpoint);
std::string local_runtime_status_current();
// The loopback base address of the configured runtime while it is available.
std::optional<std::string> local_runtime_role_listing();

}  // namespace mvd
