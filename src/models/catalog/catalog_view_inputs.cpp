/*
 * Turns what the probes report about the machine, the model store and the capability records into
 * plain values for the catalog view. The probes are reached through CatalogViewSources, so a
 * caller can supply its own functions in their place. Unknown disk space becomes zero and
 * unreadable role states become an empty list, so neither stops the gathering. The local file
 * listing takes the capability hints as input, so those have to be gathered first.
 */
#include "models/catalog/catalog_view_inputs.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "models/catalog/file_name_labels.hpp"
#include "models/storage/storage_config.hpp"
#include "models/storage/store_listing.hpp"
#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"
#include "runtime/managed_runtime.hpp"

namespace mvd {

namespace fs = std::filesystem;

// Creating the sources probes nothing; the work happens at each call. Two gather functions that
// both ask for the store list therefore each read it anew and may see different contents.
CatalogViewSources::CatalogViewSources()
    : machine_profile(detect_machine_profile),
      gpu_devices([] { return collect_gpu_inventory().gpus; }),
      runtime_backends([] { return managed_runtime_available_backends(managed_runtime_search_dirs()); }),
      store_root([] { return models::model_store_root(); }),
      disk_free([](const fs::path& p) { return platform::disk_free_bytes(p); }),
      store_list([] { return models::model_store_list(); }),
      role_states([] { return model_capability_role_states(); }),
      capability_cache([] { return model_capability_cache_list(); }) {}

namespace {

bool has_candidate(const std::vector<GpuDevice>& gpus, std::string_view vendor) {
  return std::any_of(gpus.begin(), gpus.end(),
                     [&](const GpuDevice& g) { return g.compatible && g.vendor == vendor; });
}

bool offers(const std::vector<std::string>& backends, std::string_view backend) {
  return std::find(backends.begin(), backends.end(), backend) != backends.end();
}

}  // namespace

// A vendor counts only with both a compatible card and a matching runtime backend, and NVIDIA is
// tried first. A compatible NVIDIA card with only the "amd" backend and no compatible AMD card
// gives "cpu".
std::string gpu_vendor_label(const std::vector<GpuDevice>& gpus, const std::vector<std::string>& backends) {
  if (has_candidate(gpus, "nvidia") && offers(backends, "nvidia")) return "nvidia";
  if (has_candidate(gpus, "amd") && offers(backends, "amd")) return "amd";
  return "cpu";
}

std::vector<ObservedRoleEntry> observed_roles_from(const RoleCapabilityStatus& states) {
  const auto chat_ready = [](const RoleCapabilityState& s) {
    return s.usable_as_front && s.chat && s.state == "ready";
  };
  // The front and fast slots both report "front", so one model filling both yields two entries;
  // nothing is merged here. Vision is looser than the rest: it takes any state but "unavailable"
  // and "unprobed", where the others demand "ready". The rows only refer to `states`, which
  // outlives them.
  const struct {
    const RoleCapabilityState& state;
    bool proven;
    const char* role;
  } rows[] = {
      {states.front, chat_ready(states.front), "front"},
      {states.coding, states.coding.usable_as_coding_agent && states.coding.state == "ready", "agent"},
      {states.vision,
       states.vision.vision && states.vision.state != "unavailable" && states.vision.state != "unprobed", "vision"},
      {states.fast, chat_ready(states.fast), "front"},
  };
  std::vector<ObservedRoleEntry> out;
  for (const auto& row : rows)
    if (row.proven && !is_blank(row.state.model_id)) out.push_back({row.state.model_id, {row.role}});
  return out;
}

CatalogViewInputs gather_catalog_view_inputs(const CatalogViewSources& sources) {
  CatalogViewInputs in;
  const MachineProfile profile = sources.machine_profile();
  const std::vector<GpuDevice> gpus = sources.gpu_devices();
  const std::vector<std::string> backends = sources.runtime_backends();

  MachineFacts& m = in.machine;
  // Must come before the loop, which compares each card with this label: on a machine labelled
  // "nvidia", a compatible AMD card is listed but not marked usable.
  m.gpu_vendor_label = gpu_vendor_label(gpus, backends);
  for (const auto& g : gpus) {
    const bool usable = g.compatible && g.vendor == m.gpu_vendor_label;
    m.gpus.push_back({g.id, g.name, g.vendor, g.vram_bytes, usable});
    // The largest single card counts, not the sum: usable cards of 8 and 12 GiB give 12.
    if (usable) m.largest_usable_vram_bytes = std::max(m.largest_usable_vram_bytes, g.vram_bytes);
  }
  m.total_ram_bytes = profile.total_ram_bytes;
  m.available_ram_bytes = profile.available_ram_bytes;
  m.pagefile_bytes = profile.pagefile_total_bytes;

  const fs::path root = sources.store_root();
  if (!root.empty()) {
    const platform::DiskFree free = sources.disk_free(root);
    // An unknown amount reads the same as a full disk. With no store root at all, this field and
    // storage_root keep their initial values.
    m.free_disk_bytes = free.known ? free.bytes : 0;
    in.storage_root = root.string();
  }

  for (const auto& stored : sources.store_list())
    in.installed.push_back({std::string(last_path_component(stored.file)), stored.path, stored.repository});

  if (auto states = sources.role_states(); states.ok()) in.observed_roles = observed_roles_from(states.value());
  return in;
}

std::vector<CapabilityHint> gather_capability_hints(const CatalogViewSources& sources) {
  std::vector<CapabilityHint> out;
  for (const auto& e : sources.capability_cache())
    out.push_back({e.model_id, e.usable_as_front, e.usable_as_coding_agent, e.vision, e.tools});
  return out;
}

// Store entries go in first, so a hinted file with the same name as one of them is left out. Hints
// add only models whose id is itself the path of an existing file.
std::vector<LocalModelFile> gather_local_model_files(const std::vector<CapabilityHint>& hints,
                                                     const CatalogViewSources& sources) {
  std::vector<LocalModelFile> out;
  for (const auto& stored : sources.store_list())
    out.push_back({stored.file, stored.path, stored.repository, stored.bytes});
  for (const auto& hint : hints) {
    struct ::stat st {};
    // Links followed; a folder, a device or an empty file is no model file.
    if (hint.model_id.empty() || ::stat(hint.model_id.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
      continue;
    const std::string name(last_path_component(hint.model_id));
    // Names are compared without regard to ASCII case or folder: "/x/M.gguf" is skipped when
    // "m.gguf" is already listed. The list grows as hints are added, so of two hints with the same
    // file name the first one wins.
    const bool listed = std::any_of(out.begin(), out.end(),
                                    [&](const LocalModelFile& f) { return platform::ascii_iequal(f.file, name); });
    if (listed) continue;
    out.push_back({name, hint.model_id, "", static_cast<std::uint64_t>(st.st_size)});
  }
  return out;
}

}  // namespace mvd
