// How much GPU memory a local llama-server takes once its model has loaded:
// a fixed chain of sources (nvidia-smi per card and per process, the NVIDIA
// management library, the difference of two snapshots of the cards' used
// memory), each figure tested against the model file's size, the reading
// naming the source it came from. Nothing fails outward: a machine without
// nvidia-smi or the library ends at the snapshot difference, and a reading
// with `measured` false says that no source gave a usable figure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/calibration/calibration_records.hpp"

namespace mvd {

inline constexpr std::string_view kVramSourceCard = "nvidia-smi, mémoire utilisée de la carte";
inline constexpr std::string_view kVramSourceProcess = "nvidia-smi, mémoire du processus";
inline constexpr std::string_view kVramSourceSummary = "écart de VRAM occupée, toutes cartes confondues";

struct VramReading {
  std::vector<GpuMemory> gpus;
  std::string source;
  bool measured = false;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const VramReading&, const VramReading&) = default;
};

// (GPU name, used bytes), matched by name between before and after.
using VramSnapshot = std::vector<std::pair<std::string, std::uint64_t>>;

// Runs up to three nvidia-smi queries one after another and may load the
// management library; `model_size` 0 means unknown.
VramReading measure_server_vram(std::optional<std::uint32_t> pid, std::uint64_t model_size,
                                const VramSnapshot& before, const VramSnapshot& after);

// "index, name, used MiB" of the per-card query.
std::optional<GpuMemory> parse_card_memory_line(std::string_view line);
// "pid, GPU UUID, used MiB" of the per-process query, kept for `pid` only.
std::optional<GpuMemory> parse_process_memory_line(std::string_view line, std::uint32_t pid);

// The figure a source must pass: strictly above 32 MiB - 1 for a model under
// 4 GiB or of unknown size, above 512 MiB - 1 from 4 GiB on.
std::uint64_t vram_plausibility_threshold(std::uint64_t model_size);
// MiB to bytes, stopping at the largest 64-bit value.
std::uint64_t mib_to_bytes(std::uint64_t mib);

}  // namespace mvd
