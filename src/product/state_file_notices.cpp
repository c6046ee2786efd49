/*
 * Gathers one optional text for each state file, from the check that fits how the file is kept:
 * with older generations, set aside at the next write, or left in place with writes refused. An
 * empty optional means there is nothing to say. The model stores' indexes and the project list are
 * added after the fixed entries, and the texts that exist go out as start notices in that order.
 */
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
#include "models/capability/capability_cache.hpp"
#include "models/storage/projector_bindings.hpp"
#include "models/storage/storage_config.hpp"
#include "models/storage/store_index.hpp"
#include "models/storage/store_paths.hpp"
#include "profiles/preset_store.hpp"
#include "profiles/profile_store.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "runtime/local_runtime_config.hpp"
#include "runtime/residency.hpp"
#include "runtime/runtime_selection.hpp"
#include "stores/conversation_recovery.hpp"
#include "stores/conversation_store.hpp"
#include "stores/saved_memories.hpp"
#include "stores/saved_tasks.hpp"
#include "workspace/projects/workspace_projects.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

template <class T>
std::optional<std::string> generations_notice(const JsonStore<T>& store) {
  // A store without a path has no file to judge and gives no notice.
  const auto path = store.path();
  return path ? store.notice(*path) : std::nullopt;
}

// A file without backups that its writer sets aside at the next write.
template <class T>
std::optional<std::string> single_notice(const std::optional<fs::path>& path, const StateFileKind& kind) {
  return path ? state_file_notice<T>(*path, kind) : std::nullopt;
}

// A file without backups that is kept where it is and every write refused.
template <class T>
std::optional<std::string> kept_notice(const std::optional<fs::path>& path, const StateFileKind& kind) {
  // Differs from single_notice only in the fate it passes. A file must go through the helper that
  // matches what its writer does with a damaged copy, or the notice would tell the user the wrong
  // thing.
  return path ? state_file_notice<T>(*path, kind, DamagedFileFate::KeptAndRefused) : std::nullopt;
}

// The recovery copy only when it is there and cannot be read: a readable
// one is the page's to offer.
std::optional<std::string> recovery_copy_notice() {
  auto status = conversations_recovery_status();
  // Silent in three cases: the status could not be had, there is no copy, or the copy reads well.
  if (!status || !status->present || status->readable) return std::nullopt;
  return status->message;
}

}  // namespace

void report_state_file_notices() {
  // The checks run while the list is built, so they have finished before the first notice is
  // reported.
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
      components::agent_provider_setting_notice(),
      profile::active_profile_notice(),
      capability_cache_notice(),
      presets_notice(),
      kept_notice<RuntimeStore>(runtime_selection_path(), kRuntimeSelectionKind),
      kept_notice<std::vector<SshProfile>>(ssh_profiles_path(), kSshProfilesKind),
      kept_notice<models::CompanionCatalog>(models::model_companions_file_path(), models::kCompanionsKind),
      models::storage_config_damaged_text(),
      conversations_notice(),
      recovery_copy_notice(),
  };
  // Each root holds its own index.json, so two damaged indexes give two notices.
  for (const auto& root : models::model_store_roots())
    notices.push_back(kept_notice<models::Catalog>(root / "index.json", models::kStoreIndexFileKind));
  // Loaded for its outcome alone: on success the projects are dropped, on failure the message
  // becomes the notice.
  if (auto projects = workspace::workspace_projects_load(); !projects) notices.push_back(projects.message());
  // Empty entries are passed over here, which lets the checks above be listed without conditions.
  for (auto& notice : notices)
    if (notice) report_start_notice(std::move(*notice));
}

}  // namespace mvd
