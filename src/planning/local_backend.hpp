// The planning of local models on this machine, above the runtime host and
// the hardware readers: which back end the local runtime should use, which
// it will use, how many layers go to the GPU and how well a model fits.
// The launcher reaches it through the neighbours installed at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hardware/machine_profile.hpp"
#include "records/codec/codec.hpp"
#include "runtime/local_runtime_config.hpp"

namespace mvd {

struct BackendStatusGpu {
  std::string vendor;
  std::string name;
  std::optional<std::uint64_t> vram_bytes;
  static constexpr auto json_fields() {
    using S = BackendStatusGpu;
    return codec::record<S>("BackendStatusGpu", codec::field("vendor", &S::vendor), codec::field("name", &S::name),
                            codec::nullable("vram_bytes", &S::vram_bytes));
  }
};

struct LocalBackendFit {
  std::string os;
  std::string architecture;
  std::uint64_t total_ram_bytes = 0;
  std::uint64_t available_ram_bytes = 0;
  std::uint64_t pagefile_total_bytes = 0;
  std::vector<BackendStatusGpu> gpus;
  std::string recommended_backend;
  std::string saved_backend;
  std::string requested_backend;
  std::string effective_backend;
  std::vector<std::string> packaged_backends;
  std::string accelerator_detected;
  bool acceleration_claimed = false;
  std::string compatibility;  // empty when the model size is unknown
  std::uint64_t estimate_bytes = 0;
  // What the class compares, for callers that say it in figures (not in
  // the status record): the need, and the memory a "recommended" need fits.
  std::uint64_t need_bytes = 0;
  std::uint64_t room_bytes = 0;
  std::uint32_t gpu_layers = 0;
  std::uint32_t gpu_layers_max = 64;
  bool try_anyway = false;
  bool silent_fallback = false;
  std::string nvidia_kind;
  std::string amd_kind;
  static constexpr auto json_fields() {
    using S = LocalBackendFit;
    return codec::record<S>(
        "LocalBackendFit", codec::field("os", &S::os), codec::field("architecture", &S::architecture),
        codec::field("total_ram_bytes", &S::total_ram_bytes), codec::field("available_ram_bytes", &S::available_ram_bytes),
        codec::field("pagefile_total_bytes", &S::pagefile_total_bytes), codec::field("gpus", &S::gpus),
        codec::field("recommended_backend", &S::recommended_backend), codec::field("saved_backend", &S::saved_backend),
        codec::field("requested_backend", &S::requested_backend), codec::field("effective_backend", &S::effective_backend),
        codec::field("packaged_backends", &S::packaged_backends),
        codec::field("accelerator_detected", &S::accelerator_detected),
        codec::field("acceleration_claimed", &S::acceleration_claimed), codec::field("compatibility", &S::compatibility),
        codec::field("estimate_bytes", &S::estimate_bytes), codec::field("gpu_layers", &S::gpu_layers),
        codec::field("gpu_layers_max", &S::gpu_layers_max), codec::field("try_anyway", &S::try_anyway),
        codec::field("silent_fallback", &S::silent_fallback), codec::field("nvidia_kind", &S::nvidia_kind),
        codec::field("amd_kind", &S::amd_kind));
  }
};

// Pure: the verdict for this machine, these builds and these settings.
LocalBackendFit evaluate_local_backend(const MachineProfile& machine, const std::vector<std::string>& packaged,
                                       const std::string& saved_backend, std::optional<std::uint32_t> saved_gpu_layers,
                                       std::uint64_t model_size, bool try_anyway);
// Blocking (nvidia-smi): the machine read now, nvidia-smi's figures folded
// in, the managed package's builds. Never fails.
LocalBackendFit local_backend_fit(const LocalRuntimeConfig& config, std::uint64_t model_size);
// The same over a machine profile and the package's builds the caller has
// already read (nvidia-smi still runs), for callers that need those facts
// themselves.
LocalBackendFit local_backend_fit(const LocalRuntimeConfig& config, std::uint64_t model_size, MachineProfile machine,
                                  const std::vector<std::string>& packaged);
// What the settings page shows: the fit of the configured model, with the
// package's build kinds. Never fails.
LocalBackendFit sample_local_backend_status();

}  // namespace mvd
