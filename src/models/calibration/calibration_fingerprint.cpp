#include "models/calibration/calibration_fingerprint.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "hardware/machine_profile.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "platform/ascii_text.hpp"
#include "runtime/launch_neighbours.hpp"
#include "runtime/managed_runtime.hpp"
#include "runtime/runtime_checks.hpp"

namespace mvd {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kQuantPatterns[] = {"ud-q4_k_m", "q8_0",   "q6_k", "q5_k_m", "q5_0",
                                               "q4_k_m",    "q4_0",   "q3_k_m", "q2_k"};

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The smallest memory among the inventory GPUs (compatible or not) named in `ids`.
std::uint64_t smallest_named(const std::vector<GpuDevice>& inventory, const std::vector<std::string>& ids) {
  std::optional<std::uint64_t> least;
  for (const auto& g : inventory)
    if (listed(ids, g.id) && (!least || g.vram_bytes < *least)) least = g.vram_bytes;
  return least.value_or(0);
}

std::uint64_t largest_compatible(const std::vector<GpuDevice>& inventory) {
  std::uint64_t most = 0;
  for (const auto& g : inventory)
    if (g.compatible) most = std::max(most, g.vram_bytes);
  return most;
}

std::string selected_backend(const std::vector<GpuDevice>& inventory, const InstanceRecord& r) {
  if (r.backend == "nvidia" || r.backend == "cuda") return "nvidia";
  if (r.backend == "amd" || r.backend == "vulkan") return "vulkan";
  if (!r.backend.empty()) return r.backend;
  for (const auto& g : inventory)
    if (g.id == r.gpu_ids.front()) return g.backend == "nvidia" || g.backend == "cuda" ? "nvidia" : "vulkan";
  return "unavailable";
}

}  // namespace

FingerprintPlacement fingerprint_placement(const std::vector<GpuDevice>& inventory,
                                           const std::vector<GpuAssignmentRow>& rows,
                                           const std::optional<SavedPlacement>& saved,
                                           const std::optional<InstanceRecord>& instance) {
  FingerprintPlacement out;
  if (instance && instance->backend == "cpu") {
    out.backend = "cpu";
    return out;
  }
  if (instance && instance->gpu_mode == "selected" && !instance->gpu_ids.empty()) {
    out.gpus = instance->gpu_ids;
    out.vram_bytes = smallest_named(inventory, out.gpus);
    out.backend = selected_backend(inventory, *instance);
    return out;
  }
  if (!saved && !rows.empty()) {
    const auto& row = rows.front();
    // An AMD card's backend is "amd", the runtime's Vulkan build like "vulkan".
    out.backend = row.backend == "vulkan" || row.backend == "amd" ? "vulkan" : "nvidia";
    out.gpus = {row.gpu_id};
    const auto it = std::find_if(inventory.begin(), inventory.end(),
                                 [&](const GpuDevice& g) { return g.compatible && g.id == row.gpu_id; });
    out.vram_bytes = it != inventory.end() ? it->vram_bytes : largest_compatible(inventory);
    return out;
  }
  if (!saved) {
    out.backend = "cpu";
    for (const auto& g : inventory) {
      if (!g.compatible) continue;
      if (g.vendor == "nvidia") out.backend = "nvidia";
      out.gpus.push_back(g.id);
    }
    out.vram_bytes = largest_compatible(inventory);
    return out;
  }
  out.backend = saved->backend == "cuda" ? "nvidia" : saved->backend;
  out.gpus = saved->gpu_ids;
  out.vram_bytes = smallest_named(inventory, out.gpus);
  return out;
}

std::string fingerprint_split(const std::optional<SavedPlacement>& saved,
                              const std::optional<InstanceRecord>& instance) {
  std::string split = saved ? placement_signature(saved->split_mode, saved->tensor_split, saved->gpu_layers) : "";
  split += "|";
  if (instance) {
    const auto& r = *instance;
    split += r.runtime_id + "|" + r.gpu_mode + "|" + r.cpu_weights + "|" + std::to_string(r.gpu_layers) +
             "|offload:" + r.offload_profile + "|moe:" + std::to_string(r.cpu_moe_layers) +
             "|all:" + (r.cpu_moe_all ? "true" : "false");
    if (r.cpu_weights == "forbidden") split += kForbiddenWeightsSuffix;
  }
  return split;
}

std::string quant_label(std::string_view model_path) {
  const auto slash = model_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? model_path : model_path.substr(slash + 1);
  if (name.empty()) name = model_path;
  const std::string lower = platform::ascii_lower(name);
  for (const auto pattern : kQuantPatterns)
    if (lower.find(pattern) != std::string::npos) return upper(pattern);
  return {};
}

std::string runtime_version_for_backend(std::string_view backend) {
  // The fingerprint names the Vulkan build "vulkan"; the runtime's manifests call that variant "amd".
  const std::string_view variant = backend == "vulkan" ? std::string_view("amd") : backend;
  const std::string tag = std::string(kRuntimeBuildTag) + "|";
  auto exe = managed_runtime_executable_for_backend(managed_runtime_search_dirs(), variant);
  if (!exe) return tag + "unavailable";
  auto stamp = binary_file_stamp(*exe);
  if (!stamp) return tag + "unavailable";
  return tag + stamp->text();
}

FingerprintMachine read_fingerprint_machine() {
  FingerprintMachine m;
  m.gpus = collect_gpu_inventory().gpus;
  const auto profile = detect_machine_profile();
  m.total_ram_bytes = profile.total_ram_bytes;
  m.available_ram_bytes = profile.available_ram_bytes;
  m.placements = load_saved_placements();
  m.instances = load_instance_records();
  return m;
}

CalibrationFingerprint calibration_fingerprint(std::string_view model_path, FingerprintMachine& machine) {
  std::error_code ec;
  std::uint64_t size = fs::file_size(fs::path(std::string(model_path)), ec);
  if (ec) size = 0;
  const auto rows = assign_models_to_gpus({{std::string(model_path), size}}, machine.gpus);
  std::optional<SavedPlacement> saved;
  for (const auto& p : machine.placements)
    if (p.manual && same_model_file(p.model_file, model_path)) {
      saved = p;
      break;
    }
  std::optional<InstanceRecord> instance;
  for (const auto& r : machine.instances)
    if (model_paths_equal(r.model_file, model_path)) {
      instance = r;
      break;
    }
  auto placement = fingerprint_placement(machine.gpus, rows, saved, instance);
  CalibrationFingerprint fp;
  fp.schema = kCalibrationSchema;
  fp.split = fingerprint_split(saved, instance);
  auto version = machine.runtime_versions.find(placement.backend);
  if (version == machine.runtime_versions.end())
    version = machine.runtime_versions.emplace(placement.backend, runtime_version_for_backend(placement.backend)).first;
  fp.runtime_version = version->second;
  fp.file_digest = models::model_file_digest(fs::path(std::string(model_path)));
  fp.quant = quant_label(model_path);
  fp.runtime_id = std::string(kManagedRuntimeId);
  fp.backend = std::move(placement.backend);
  fp.gpus = std::move(placement.gpus);
  fp.vram_bytes = placement.vram_bytes;
  fp.total_ram_bytes = machine.total_ram_bytes;
  return fp;
}

CalibrationFingerprint calibration_fingerprint(std::string_view model_path) {
  auto machine = read_fingerprint_machine();
  return calibration_fingerprint(model_path, machine);
}

std::optional<std::uint32_t> calibrated_context_for_model(std::string_view model_file,
                                                          std::optional<std::uint32_t> declared) {
  auto records = load_calibration_records();
  std::erase_if(records, [&](const CalibrationRecord& r) { return !model_paths_equal(r.model_path, model_file); });
  // The fingerprint runs nvidia-smi: only for a model that has records.
  if (records.empty()) return std::nullopt;
  const auto now = calibration_fingerprint(model_file);
  for (const auto& r : records)
    if (CalibrationFingerprint::matches(r.fingerprint, now)) return largest_recommended_tier_context(r, declared);
  return std::nullopt;
}

void install_calibration_lookup() {
  auto n = launch_neighbours();
  n.recommended_calibration_context = calibrated_context_for_model;
  set_launch_neighbours(std::move(n));
}

}  // namespace mvd
