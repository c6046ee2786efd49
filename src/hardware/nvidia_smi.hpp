// The NVIDIA GPUs' live figures as nvidia-smi prints them: one bounded run
// with the full field list, a second with the short one when the first
// fails, rows read from its CSV.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

// Units as nvidia-smi gives them without units: MiB, W, MHz, °C, percent.
struct NvidiaGpuSample {
  std::uint32_t index = 0;
  std::string name;
  std::optional<float> utilization_gpu;
  std::optional<float> utilization_memory;
  std::optional<float> memory_used_mb;
  std::optional<float> memory_total_mb;
  std::optional<float> temperature_gpu_c;
  std::optional<float> temperature_memory_c;   // no column feeds it
  std::optional<float> temperature_hotspot_c;  // no column feeds it
  std::optional<float> power_draw_w;
  std::optional<float> fan_speed_pct;
  std::optional<float> graphics_clock_mhz;
  std::optional<float> memory_clock_mhz;
  std::optional<std::string> performance_state;
  static constexpr auto json_fields() {
    using S = NvidiaGpuSample;
    return codec::record<S>(
        "NvidiaGpuSample", codec::field("index", &S::index), codec::field("name", &S::name),
        codec::nullable("utilization_gpu", &S::utilization_gpu),
        codec::nullable("utilization_memory", &S::utilization_memory),
        codec::nullable("memory_used_mb", &S::memory_used_mb), codec::nullable("memory_total_mb", &S::memory_total_mb),
        codec::nullable("temperature_gpu_c", &S::temperature_gpu_c),
        codec::nullable("temperature_memory_c", &S::temperature_memory_c),
        codec::nullable("temperature_hotspot_c", &S::temperature_hotspot_c),
        codec::nullable("power_draw_w", &S::power_draw_w), codec::nullable("fan_speed_pct", &S::fan_speed_pct),
        codec::nullable("graphics_clock_mhz", &S::graphics_clock_mhz),
        codec::nullable("memory_clock_mhz", &S::memory_clock_mhz),
        codec::nullable("performance_state", &S::performance_state));
  }
};

inline constexpr std::string_view kNvidiaSmiFullFields =
    "index,name,utilization.gpu,utilization.memory,memory.used,memory.total,temperature.gpu,power.draw,fan.speed,"
    "clocks.current.graphics,clocks.current.memory,pstate";
inline constexpr std::string_view kNvidiaSmiFallbackFields =
    "index,name,utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw,fan.speed";

// Blocking: at most two runs of 1.5 s. The error is the last run's text.
Result<std::vector<NvidiaGpuSample>> query_nvidia_smi_gpus();
// One run with one field list: its standard output, or why it failed.
Result<std::string> run_nvidia_smi(std::string_view fields);
// The rows of one run's output; `full` tells which field list it answered.
std::vector<NvidiaGpuSample> parse_nvidia_smi_rows(std::string_view output, bool full);
// One cell as a number, locale-free; none for "N/A", "[Not Supported]", "-", "".
std::optional<float> parse_smi_number(std::string_view cell);

// The indices of the lines "index, major.minor" whose capability is 6.1 or
// more (the CUDA build's least), joined by ","; none when no line is accepted.
std::optional<std::string> parse_nvidia_smi_csv(std::string_view text);

// A process id or memory figure: trimmed, an optional "+", decimal digits,
// at most `max`.
std::optional<std::uint64_t> read_unsigned(std::string_view field, std::uint64_t max);

}  // namespace mvd
