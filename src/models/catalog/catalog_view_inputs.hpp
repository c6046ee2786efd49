// What the catalog view's ranking knows of this machine and of the model
// files the user already has, gathered once per view from the real services
// (or, in tests, from the functions put in their place): the memory, the
// GPUs, the managed runtime's backends, the model store and the capability
// records. Nothing here fails: a missing piece gives an empty or 0 value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hardware/gpu_inventory.hpp"
#include "hardware/machine_profile.hpp"
#include "models/capability/capability_commands.hpp"
#include "models/catalog/fit_verdicts.hpp"
#include "models/storage/store_index.hpp"
#include "platform/disk_space.hpp"
#include "platform/result.hpp"

namespace mvd {

// One function per service; each defaults to the real one.
struct CatalogViewSources {
  std::function<MachineProfile()> machine_profile;
  std::function<std::vector<GpuDevice>()> gpu_devices;
  std::function<std::vector<std::string>()> runtime_backends;
  std::function<std::filesystem::path()> store_root;  // empty: no root
  std::function<platform::DiskFree(const std::filesystem::path&)> disk_free;
  std::function<std::vector<models::StoredModelView>()> store_list;
  std::function<Result<RoleCapabilityStatus>()> role_states;
  std::function<std::vector<CapabilitySummary>()> capability_cache;
  CatalogViewSources();
};

// Gathered at the start of a view build.
struct CatalogViewInputs {
  MachineFacts machine;
  std::string storage_root;  // the model store root as display text; empty when none
  std::vector<InstalledFile> installed;
  std::vector<ObservedRoleEntry> observed_roles;
};

// "nvidia" when a compatible "nvidia" GPU exists and the runtime offers
// "nvidia"; else the same for "amd"; else "cpu". Vendors compare exactly.
std::string gpu_vendor_label(const std::vector<GpuDevice>& gpus, const std::vector<std::string>& backends);
// The roles the capability probes proved, in the order front, coding,
// vision, fast; a blank model id records nothing.
std::vector<ObservedRoleEntry> observed_roles_from(const RoleCapabilityStatus& states);

CatalogViewInputs gather_catalog_view_inputs(const CatalogViewSources& sources = {});
// Gathered later in the build: the capability cache in its order.
std::vector<CapabilityHint> gather_capability_hints(const CatalogViewSources& sources = {});
// The store's files, then each hint's path that names an existing regular
// file of more than 0 bytes whose name (ASCII case ignored) is not listed yet.
std::vector<LocalModelFile> gather_local_model_files(const std::vector<CapabilityHint>& hints,
                                                     const CatalogViewSources& sources = {});

}  // namespace mvd
