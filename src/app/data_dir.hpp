// mvd_app (src/app/): the data folder, the JSON store, the message catalog,
// privacy, onboarding, traces and task control. Calls mvd_ipc, mvd_net,
// records and mvd_platform.
//
// The data folder and the locations of the items in it. Nothing here creates,
// checks or locks anything: these functions only compute paths, reading the
// environment and the installation markers again on every call. Writers make
// the folders (the atomic writer makes them 0700).
//
// Data folder, first rule that applies: the calling thread's override; the
// trimmed value of MVD_DATA_DIR; the executable's folder when it is a
// prepared installation folder; "Mirvalde" under the per-user data home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/unicode_space.hpp"

namespace mvd {

std::optional<std::filesystem::path> app_data_dir();
// The item's path, placed in the installation layout when the data folder is
// a prepared installation folder; nothing exactly when there is no data
// folder.
std::optional<std::filesystem::path> app_data_path(std::string_view item);

// The per-thread override of the data folder (tests set it; the program
// never does).
const std::optional<std::filesystem::path>& data_dir_override();
void set_data_dir_override(std::optional<std::filesystem::path> dir);

// Sets the calling thread's override for one scope and restores the former.
class ScopedDataDirOverride {
 public:
  explicit ScopedDataDirOverride(std::filesystem::path dir);
  ~ScopedDataDirOverride();
  ScopedDataDirOverride(const ScopedDataDirOverride&) = delete;
  ScopedDataDirOverride& operator=(const ScopedDataDirOverride&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

// How an owner's environment variable counts as usable.
enum class EnvForm {
  Trimmed,  // set, valid Unicode, not blank; the value trimmed of white space
  AsGiven,  // set, valid Unicode, not blank once trimmed; the value untrimmed
  AnyValue, // set and valid Unicode, even empty; the value as it is
};

// One owner's override of a location: its variable, its default item in the
// data folder (empty when the owner's default is not a data item) and whether
// the variable names the folder that holds the item rather than the item.
struct EnvOverride {
  std::string_view variable;
  std::string_view default_item;
  EnvForm form = EnvForm::Trimmed;
  bool names_folder_of_item = false;
};

// The variable's usable value under `form`, or nothing.
std::optional<std::string> env_override_value(std::string_view variable, EnvForm form);

// The owner's location: the variable's usable value (joined with the default
// item when the variable names its folder), else app_data_path of the
// default item; nothing when neither applies.
std::optional<std::filesystem::path> override_path(const EnvOverride& where);

// The overrides the system knows, each with its owner's rule.
namespace env {
inline constexpr EnvOverride data_dir{"MVD_DATA_DIR", "", EnvForm::Trimmed};
inline constexpr EnvOverride privacy_file{"MVD_PRIVACY_FILE", "privacy.json", EnvForm::AsGiven};
inline constexpr EnvOverride onboarding_state{"MVD_ONBOARDING_STATE", "onboarding-state.json", EnvForm::Trimmed};
inline constexpr EnvOverride conversations_dir{"MVD_CONVERSATIONS_DIR", "conversations.json", EnvForm::AsGiven, true};
inline constexpr EnvOverride checkpoint_dir{"MVD_CHECKPOINT_DIR", "checkpoints", EnvForm::AsGiven};
inline constexpr EnvOverride task_history_dir{"MVD_TASK_HISTORY_DIR", "task-history", EnvForm::AsGiven};
inline constexpr EnvOverride local_runtime_file{"MVD_LOCAL_RUNTIME_FILE", "local-runtime.json", EnvForm::Trimmed};
inline constexpr EnvOverride runtime_selection_file{"MVD_RUNTIME_SELECTION_FILE", "runtime-selection.json",
                                                    EnvForm::Trimmed};
inline constexpr EnvOverride model_residency_file{"MVD_MODEL_RESIDENCY_FILE", "model-residency.json",
                                                  EnvForm::Trimmed};
inline constexpr EnvOverride managed_runtime_dir{"MVD_MANAGED_RUNTIME_DIR", "", EnvForm::Trimmed};
// A list of roots, not a path: its owner splits the value itself.
inline constexpr EnvOverride apply_sandbox{"MVD_APPLY_SANDBOX", "apply-sandbox.txt", EnvForm::AnyValue};
inline constexpr EnvOverride model_placement{"MVD_MODEL_PLACEMENT", "model-placement.json", EnvForm::Trimmed};
inline constexpr EnvOverride catalog_dir{"MVD_CATALOG_DIR", "catalog", EnvForm::Trimmed};
inline constexpr EnvOverride model_companions_file{"MVD_MODEL_COMPANIONS_FILE", "model-companions.json",
                                                   EnvForm::Trimmed};
inline constexpr EnvOverride model_store{"MVD_MODEL_STORE", "", EnvForm::Trimmed};
inline constexpr EnvOverride storage_config{"MVD_STORAGE_CONFIG", "storage-locations.json", EnvForm::Trimmed};
inline constexpr EnvOverride model_calibration{"MVD_MODEL_CALIBRATION", "model-calibration.json", EnvForm::Trimmed};
inline constexpr EnvOverride model_benchmark{"MVD_MODEL_BENCHMARK", "model-benchmark.json", EnvForm::Trimmed};
inline constexpr EnvOverride model_capability_cache{"MVD_MODEL_CAPABILITY_CACHE", "model-capability-cache.json",
                                                    EnvForm::Trimmed};
inline constexpr EnvOverride ssh_profiles{"MVD_SSH_PROFILES", "ssh-profiles.json", EnvForm::Trimmed};
}  // namespace env

// A base URL that the environment may replace: the variable's trimmed value
// without trailing "/", else the default. Whether the value is a usable URL
// is its user's to check.
struct BaseUrlSetting {
  std::string_view variable;
  std::string_view fallback;
};
std::string base_url_setting(const BaseUrlSetting& setting);

namespace env {
inline constexpr BaseUrlSetting npm_registry_url{"MVD_NPM_REGISTRY_URL", "https://registry.npmjs.org"};
inline constexpr BaseUrlSetting crates_registry_url{"MVD_CRATES_REGISTRY_URL", "https://crates.io"};
}  // namespace env

}  // namespace mvd
