/*
 * Judges how well a local model would run here: evaluate_local_backend picks a back end from the
 * adapters, the packaged builds and the saved choice, then compares the model's need with VRAM or
 * RAM to give a compatibility class and a layer count. The local_backend_fit overloads and
 * sample_local_backend_status gather its inputs; nvidia-smi's figures must be merged into the
 * adapters before it runs, since VRAM is read from there. A model size of 0 means unknown
 * throughout.
 */
#include "planning/local_backend.hpp"

#include <algorithm>
#include <filesystem>

#include "hardware/nvidia_smi.hpp"
#include "hardware/system_snapshot.hpp"
#include "platform/saturating.hpp"
#include "records/unicode_space.hpp"
#include "runtime/managed_runtime.hpp"

namespace mvd {
namespace {

constexpr std::uint64_t kMiB = 1024ull * 1024;
// A 4096 MiB model gives an estimate of 5376 MiB and a need of 5888 MiB. The default layers ask
// for the estimate plus kLayerHeadroom, also 5888 MiB, so for a known size they are granted where
// the need fits in VRAM.
constexpr std::uint64_t kEstimateOverhead = 1280 * kMiB;
constexpr std::uint64_t kNeedOverhead = 1792 * kMiB;
constexpr std::uint64_t kLayerHeadroom = 512 * kMiB;
constexpr std::uint32_t kMaxGpuLayers = 64;
constexpr std::uint32_t kDefaultGpuLayers = 24;

bool holds(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_gpu_backend(const std::string& b) { return b == "nvidia" || b == "amd"; }

}  // namespace

LocalBackendFit evaluate_local_backend(const MachineProfile& m, const std::vector<std::string>& packaged,
                                       const std::string& saved_backend, std::optional<std::uint32_t> saved_gpu_layers,
                                       std::uint64_t model_size, bool try_anyway) {
  LocalBackendFit f;
  f.os = m.os;
  f.architecture = m.architecture;
  f.total_ram_bytes = m.total_ram_bytes;
  f.available_ram_bytes = m.available_ram_bytes;
  f.pagefile_total_bytes = m.pagefile_total_bytes;
  for (const auto& a : m.adapters) f.gpus.push_back({a.vendor, a.name, a.dedicated_vram_bytes});
  const auto has_vendor = [&](std::string_view v) {
    return std::any_of(m.adapters.begin(), m.adapters.end(), [&](const DxgiAdapter& a) { return a.vendor == v; });
  };
  f.accelerator_detected = has_vendor("nvidia") ? "nvidia" : has_vendor("amd") ? "amd" : "";
  f.recommended_backend =
      !f.accelerator_detected.empty() && holds(packaged, f.accelerator_detected) ? f.accelerator_detected : "cpu";
  f.saved_backend = saved_backend;
  f.requested_backend = saved_backend.empty() ? f.recommended_backend : saved_backend;
  // An unpackaged request leaves this empty instead of switching to another back end, which also
  // turns acceleration_claimed off and makes the comparison below use RAM.
  f.effective_backend = holds(packaged, f.requested_backend) ? f.requested_backend : "";
  f.packaged_backends = packaged;
  f.acceleration_claimed = is_gpu_backend(f.effective_backend);

  // The largest matching card counts, not the sum: 8 GiB and 12 GiB give 12 GiB. It stays empty
  // when no matching adapter reports a size, and RAM is compared instead.
  std::optional<std::uint64_t> vram;
  if (f.acceleration_claimed)
    for (const auto& a : m.adapters)
      if (a.vendor == f.effective_backend && a.dedicated_vram_bytes)
        vram = std::max(vram.value_or(0), *a.dedicated_vram_bytes);

  f.estimate_bytes = model_size == 0 ? 0 : platform::add_saturating(model_size, kEstimateOverhead);
  const bool on_gpu = f.acceleration_claimed && vram.has_value();
  const std::uint64_t first = on_gpu ? *vram : m.available_ram_bytes;
  const std::uint64_t second = on_gpu ? platform::add_saturating(*vram, m.available_ram_bytes) : m.total_ram_bytes;
  f.room_bytes = first;
  // With 12288 MiB of VRAM and 8192 MiB of free RAM, a 10240 MiB model needs 12032 MiB and is
  // "recommended"; a 14336 MiB one needs 16128 MiB, within the 20480 MiB of both, and is
  // "limited". The "slow" step adds the page file but tests the smaller estimate.
  if (model_size != 0) {
    const std::uint64_t need = platform::add_saturating(model_size, kNeedOverhead);
    f.need_bytes = need;
    if (need <= first) f.compatibility = "recommended";
    else if (need <= second) f.compatibility = "limited";
    else if (platform::add_saturating(second, m.pagefile_total_bytes) >= f.estimate_bytes) f.compatibility = "slow";
    else f.compatibility = "not_recommended";
  }
  if (f.acceleration_claimed) {
    // A saved count wins even when it is 0, and is capped, so 99 becomes 64. With an unknown model
    // size the estimate is 0, so 512 MiB of VRAM is enough for the default.
    if (saved_gpu_layers) f.gpu_layers = std::min(*saved_gpu_layers, kMaxGpuLayers);
    else if (vram && *vram >= platform::add_saturating(f.estimate_bytes, kLayerHeadroom)) f.gpu_layers = kDefaultGpuLayers;
  }
  f.gpu_layers_max = kMaxGpuLayers;
  f.try_anyway = try_anyway;
  f.silent_fallback = false;
  return f;
}

LocalBackendFit local_backend_fit(const LocalRuntimeConfig& config, std::uint64_t model_size) {
  const auto packaged = managed_runtime_available_backends(managed_runtime_search_dirs());
  return local_backend_fit(config, model_size, detect_machine_profile(), packaged);
}

LocalBackendFit local_backend_fit(const LocalRuntimeConfig& config, std::uint64_t model_size, MachineProfile machine,
                                  const std::vector<std::string>& packaged) {
  return evaluate_local_backend(with_nvidia_smi_figures(std::move(machine)), packaged, config.backend, config.gpu_layers,
                                model_size, config.try_anyway);
}

LocalBackendFit sample_local_backend_status() {
  // The hardware view's sampling gives the memory and NVIDIA figures.
  SystemSnapshot snap = sample_system_snapshot(hardware_state());
  MachineProfile machine = detect_machine_profile();
  merge_nvidia_smi_into_adapters(machine.adapters, nvidia_smi_memory_rows(std::move(snap.gpus)));
  machine.total_ram_bytes = snap.memory.total_bytes;
  machine.available_ram_bytes = snap.memory.available_bytes;
  machine.pagefile_total_bytes = snap.memory.pagefile_total_bytes;
  const LocalRuntimeConfig config = LocalRuntimeConfig::load(local_runtime_config_path());
  std::uint64_t model_size = 0;
  if (const std::string file(trim_white_space(config.model_file)); !file.empty()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // On failure file_size returns the largest uintmax_t value, so ec must be checked before the
    // size is used; the model then counts as unknown.
    if (!ec) model_size = size;
  }
  const auto dirs = managed_runtime_search_dirs();
  LocalBackendFit f = evaluate_local_backend(machine, managed_runtime_available_backends(dirs), config.backend,
                                             config.gpu_layers, model_size, config.try_anyway);
  f.nvidia_kind = managed_runtime_variant_for_backend(dirs, "nvidia");
  f.amd_kind = managed_runtime_variant_for_backend(dirs, "amd");
  return f;
}

}  // namespace mvd
