// One sampling pass over the registered local servers, run on demand by the
// live model cards: alive or not, memory and processor use from /proc, GPU
// figures from NVML and the DRM fdinfo entries, and the generation state and
// token count that each available server reports. No thread, no timer; the
// only state kept between passes is the token-rate cache. Every source that
// fails gives absent figures, never a failed pass.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/codec/codec.hpp"
#include "runtime/loopback_probes.hpp"

namespace mvd {

struct LiveGpu {
  std::string name;
  std::optional<std::uint64_t> vram_bytes;
  std::optional<float> gpu_pct;

  static constexpr auto json_fields() {
    return codec::record<LiveGpu>("LiveGpu", codec::field("name", &LiveGpu::name),
                                  codec::field("vram_bytes", &LiveGpu::vram_bytes),
                                  codec::field("gpu_pct", &LiveGpu::gpu_pct));
  }
};

struct InstanceSnapshot {
  std::string model_file;
  std::string key;    // model_path_key of model_file
  std::string state;  // the state word
  std::string endpoint;
  std::string instance_id;
  std::string backend;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  bool alive = false;
  std::string gpu_label;
  std::vector<LiveGpu> devices;
};

struct LiveModelSample {
  std::optional<std::uint64_t> ram_bytes;
  std::optional<std::uint64_t> vram_bytes;
  std::optional<std::uint64_t> token_count;
  std::optional<float> cpu_pct;
  std::optional<float> gpu_pct;
  bool busy = false;
};

struct SamplingPass {
  std::vector<InstanceSnapshot> snapshots;        // registry order
  std::map<std::string, LiveModelSample> samples;  // by model_path_key
  UnixTime now;
};

// The processor and GPU window: both readings of a pass at least this far apart.
inline constexpr int kSampleWindowMs = 120;

SamplingPass run_sampling_pass();

}  // namespace mvd
