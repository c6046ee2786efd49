// The machine as planning sees it: the system, the architecture, the
// memory (swap is the page file here) and the GPU adapters that the kernel's
// DRM cards show, with nvidia-smi's NVIDIA names and memory folded in by the
// callers that want them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/nvidia_smi.hpp"

namespace mvd {

struct DxgiAdapter {
  std::optional<std::uint64_t> dedicated_vram_bytes;  // absent when unknown or 0
  std::string vendor;                                 // "nvidia", "amd" or "intel"
  std::string name;
  friend bool operator==(const DxgiAdapter&, const DxgiAdapter&) = default;
};

struct MachineProfile {
  std::string os;            // "linux"
  std::string architecture;  // the kernel's machine name, e.g. "x86_64"
  std::vector<DxgiAdapter> adapters;
  std::uint64_t total_ram_bytes = 0;
  std::uint64_t available_ram_bytes = 0;
  std::uint64_t pagefile_total_bytes = 0;  // SwapTotal
};

struct NvidiaSmiMemoryRow {
  std::string name;
  std::optional<std::uint64_t> vram_bytes;
};

// The DRM cards card0, card1, ... (at most 8 examined), one adapter per PCI
// device, of the three GPU vendors only. Never fails.
std::vector<DxgiAdapter> enumerate_dxgi_adapters();
// Whether one of those cards is of `vendor` ("nvidia", "amd", "intel"); no
// names are looked up.
bool drm_card_of_vendor(std::string_view vendor);
// Never fails; no nvidia-smi figures merged.
MachineProfile detect_machine_profile();
std::vector<NvidiaSmiMemoryRow> nvidia_smi_memory_rows(std::vector<NvidiaGpuSample> rows);
// Row k onto the k-th NVIDIA adapter; rows left over become adapters.
void merge_nvidia_smi_into_adapters(std::vector<DxgiAdapter>& adapters, const std::vector<NvidiaSmiMemoryRow>& rows);
// `machine` with nvidia-smi's NVIDIA names and memory folded in; an
// nvidia-smi error counts as no rows.
MachineProfile with_nvidia_smi_figures(MachineProfile machine);

}  // namespace mvd
