#include "product/state_file_notices.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/onboarding.hpp"
#include "app/privacy.hpp"
#include "app/start_notices.hpp"
#include "components/agent_providers.hpp"
#include "hardware/placement_store.hpp"
#include "models/benchmarks/benchmark_records.hpp"
#include "models/calibration/calibration_records.hpp"
#include "models/storage/storage_config.hpp"
#include "models/storage/store_index.hpp"
#include "models/storage/store_paths.hpp"
#include "records/json/value.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "runtime/local_runtime_config.hpp"
#include "runtime/residency.hpp"
#include "runtime/runtime_selection.hpp"
#include "stores/saved_memories.hpp"
#include "stores/saved_tasks.hpp"
#include "workspace/projects/workspace_projects.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

template <class T>
std::optional<std::string> generations_notice(const JsonStore<T>& store) {
  const auto path = store.path();
  return path ? store.notice(*path) : std::nullopt;
}

template <class T>
std::optional<std::string> single_notice(const std::optional<fs::path>& path, const StateFileKind& kind) {
  return path ? state_file_notice<T>(*path, kind) : std::nullopt;
}

// A JSON file whose damage report_damaged_stores tells: only what is in its
// place when that is no readable file.
std::optional<std::string> place_notice(const std::optional<fs::path>& path, std::string_view file) {
  if (!path) return std::nullopt;
  std::string cause;
  switch (json_condition<json::Value>(*path, &cause)) {
    case StateFileCondition::Folder:
    case StateFileCondition::Link:
    case StateFileCondition::Unreadable:
    case StateFileCondition::Other:
      return state_file_notice<json::Value>(*path, StateFileKind{"", file});
    default:
      return std::nullopt;
  }
}

}  // namespace

void report_state_file_notices() {
  std::vector<std::optional<std::string>> notices = {
      generations_notice(saved_tasks_store),
      generations_notice(saved_memories_store),
      local_runtime_config_path() ? json_store_notice<LocalRuntimeConfig>(*local_runtime_config_path(), kLocalRuntimeKind)
                                  : std::nullopt,
      placement_file_notice(),
      calibration_file_notice(),
      benchmark_file_notice(),
      single_notice<PrivacyLock>(privacy_file_path(), kPrivacyKind),
      single_notice<OnboardingState>(onboarding_state_path(), kOnboardingKind),
      single_notice<ResidencyPolicy>(residency_policy_path(), kResidencyKind),
      place_notice(app_data_path("agent-presets.json"), "Le fichier des préréglages"),
      place_notice(runtime_selection_path(), kRuntimeSelectionKind.file),
      place_notice(ssh_profiles_path(), kSshProfilesKind.file),
      place_notice(override_path(env::storage_config), models::kStorageConfigKind),
  };
  for (const auto& root : models::model_store_roots())
    notices.push_back(place_notice(root / "index.json", models::kStoreIndexKind));
  if (auto provider = components::agent_provider_setting_path())
    notices.push_back(single_notice<components::AgentProviderSetting>(*provider, components::kAgentProviderKind));
  if (auto projects = workspace::workspace_projects_load(); !projects) notices.push_back(projects.message());
  for (auto& notice : notices)
    if (notice) report_start_notice(std::move(*notice));
}

}  // namespace mvd
