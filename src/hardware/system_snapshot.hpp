// The hardware view's picture, asked every second: processor, memory, the
// program's own process, the motherboard and the NVIDIA GPUs, sampled from
// one process-wide state that keeps the previous counters and the slow
// figures (swap and temperatures every 8 s, the motherboard once).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hardware/nvidia_smi.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct CpuSample {
  std::string name;
  float utilization_pct = 0;  // not finite (no interval yet) is written as null
  std::optional<std::uint32_t> frequency_mhz;
  std::uint32_t logical_cores = 0;
  std::optional<std::uint32_t> physical_cores;
  std::optional<float> temperature_c;
  std::optional<float> system_temperature_c;
  std::optional<std::string> temperature_source;
  static constexpr auto json_fields() {
    using S = CpuSample;
    return codec::record<S>("CpuSample", codec::field("name", &S::name),
                            codec::field("utilization_pct", &S::utilization_pct),
                            codec::nullable("frequency_mhz", &S::frequency_mhz),
                            codec::field("logical_cores", &S::logical_cores),
                            codec::nullable("physical_cores", &S::physical_cores),
                            codec::nullable("temperature_c", &S::temperature_c),
                            codec::nullable("system_temperature_c", &S::system_temperature_c),
                            codec::nullable("temperature_source", &S::temperature_source));
  }
};

struct MemorySample {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t pagefile_used_bytes = 0;   // swap in use
  std::uint64_t pagefile_total_bytes = 0;  // swap size
  static constexpr auto json_fields() {
    using S = MemorySample;
    return codec::record<S>("MemorySample", codec::field("used_bytes", &S::used_bytes),
                            codec::field("total_bytes", &S::total_bytes),
                            codec::field("available_bytes", &S::available_bytes),
                            codec::field("pagefile_used_bytes", &S::pagefile_used_bytes),
                            codec::field("pagefile_total_bytes", &S::pagefile_total_bytes));
  }
};

struct AppSample {
  std::optional<float> cpu_usage_pct;  // of the whole machine
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> virtual_memory_bytes;
  static constexpr auto json_fields() {
    using S = AppSample;
    return codec::record<S>("AppSample", codec::nullable("cpu_usage_pct", &S::cpu_usage_pct),
                            codec::nullable("memory_bytes", &S::memory_bytes),
                            codec::nullable("virtual_memory_bytes", &S::virtual_memory_bytes));
  }
};

struct MotherboardInfo {
  std::optional<std::string> vendor;
  std::optional<std::string> name;
  std::optional<std::string> version;
  static constexpr auto json_fields() {
    using S = MotherboardInfo;
    return codec::record<S>("MotherboardInfo", codec::nullable("vendor", &S::vendor),
                            codec::nullable("name", &S::name), codec::nullable("version", &S::version));
  }
};

struct SystemSnapshot {
  CpuSample cpu;
  MemorySample memory;
  AppSample app;
  MotherboardInfo motherboard;
  bool nvidia_available = false;
  // An NVIDIA card is in the machine (a DRM card of NVIDIA's, or the
  // driver's tool answered), whether or not its figures can be read.
  bool nvidia_present = false;
  std::vector<NvidiaGpuSample> gpus;
  std::optional<std::string> nvidia_error;
  static constexpr auto json_fields() {
    using S = SystemSnapshot;
    return codec::record<S>("SystemSnapshot", codec::field("cpu", &S::cpu), codec::field("memory", &S::memory),
                            codec::field("app", &S::app), codec::field("motherboard", &S::motherboard),
                            codec::field("nvidia_available", &S::nvidia_available), codec::field("gpus", &S::gpus),
                            codec::nullable("nvidia_error", &S::nvidia_error),
                            codec::field("nvidia_present", &S::nvidia_present));
  }
};

class HardwareState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Reads the motherboard and the first counters now.
  explicit HardwareState(Clock clock = &std::chrono::steady_clock::now);
  ~HardwareState();
  HardwareState(const HardwareState&) = delete;
  HardwareState& operator=(const HardwareState&) = delete;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide state, made once on first use.
HardwareState& hardware_state();
// Blocking (nvidia-smi runs with no lock held). Never fails.
SystemSnapshot sample_system_snapshot(HardwareState& state);

}  // namespace mvd
