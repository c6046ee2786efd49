// The benchmark runner: one worker at a time launches a model file under
// each variant of its plan on a fixed loopback port, reads the server's own
// timings, memory, GPU and swap use, classifies failures from the server's
// error log and keeps one record per variant in model-benchmark.json. The
// running flag, the cancel flag and the progress record are process-wide,
// shared with the page's benchmark commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/gpu_inventory.hpp"
#include "models/benchmarks/bench_variants.hpp"
#include "models/benchmarks/benchmark_records.hpp"
#include "platform/nvml.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

class RunTime;

struct BenchProgress {
  bool active = false;
  std::string mode;
  std::uint32_t index = 0;
  std::uint32_t total = 0;
  std::string label;
  std::string phase;  // "starting", "generating", "done", "cancelled", "failed"
  std::string note;
  std::string goal;

  static constexpr auto json_fields() {
    using R = BenchProgress;
    return codec::record<R>("BenchProgress", codec::field("active", &R::active), codec::field("mode", &R::mode),
                            codec::field("index", &R::index), codec::field("total", &R::total),
                            codec::field("label", &R::label), codec::field("phase", &R::phase),
                            codec::field("note", &R::note), codec::field("goal", &R::goal));
  }
  friend bool operator==(const BenchProgress&, const BenchProgress&) = default;
};

inline constexpr std::uint16_t kBenchPort = 18141;
inline constexpr std::uint16_t kBenchCheckPort = 18142;
inline constexpr std::string_view kBenchRuntimeVersion = "b10793";
inline constexpr std::uint64_t kBenchSwapGrowth = 268435456;  // 256 MiB
inline constexpr std::uint64_t kBenchTimedOutStartupMs = 170000;
inline constexpr std::string_view kBenchMeasureBody =
    R"({"messages":[{"role":"user","content":"Reponds uniquement: ok"}],"max_tokens":16,"temperature":0})";
inline constexpr std::string_view kBenchToolBody =
    R"({"messages":[{"role":"user","content":"Appelle echo avec le texte ok."}],"tools":[{"type":"function","function":{"name":"echo","parameters":{"type":"object","properties":{"text":{"type":"string"}},"required":["text"]}}}],"tool_choice":"auto","max_tokens":64,"temperature":0})";

// True while a worker runs (automatic configuration and update installs
// wait for it). Sequentially consistent.
bool benchmark_running();
// Asks the running worker to stop; a new worker clears it.
void request_benchmark_cancel();
bool benchmark_cancel_requested();

// A copy of the progress record, taken under its lock.
BenchProgress bench_progress();
// Replaces the whole record under its lock.
void set_bench_progress(BenchProgress progress);

struct BenchMeasurement {
  std::uint32_t prompt_n = 0;
  std::uint64_t prompt_ms = 0;
  std::uint32_t predicted_n = 0;
  double predicted_per_second = 0;
  friend bool operator==(const BenchMeasurement&, const BenchMeasurement&) = default;
};

// The first `"key":` anywhere in the text, its value cut at "," or "}",
// trimmed and read as a decimal number. The text is not parsed as JSON.
std::optional<double> json_number_after_key(std::string_view answer, std::string_view key);
// The timings of one chat answer; none without generated tokens or a speed.
std::optional<BenchMeasurement> bench_measurement_of(std::string_view answer);
// One measurement request to the server on the benchmark port.
std::optional<BenchMeasurement> bench_measure();
// The summary's measurement fields from the first and second measurements.
void fill_bench_measurements(BenchSummary& summary, const std::optional<BenchMeasurement>& first,
                             const std::optional<BenchMeasurement>& second);

// The failure word of a server's error log: "device_lost", "oom",
// "timeout", "crash", "backend" or "".
std::string classify_bench_failure(std::string_view log, bool timed_out, bool crashed);
// True only for an answer whose first choice calls "echo" with a text.
bool tool_answer_ok(std::string_view answer);

BenchRecord bench_record_from_run(const std::string& model_file, const std::string& digest, const BenchVariant& variant,
                                  const std::string& tuning_key, const BenchSummary& summary);

// The GPUs and Vulkan devices the variants' environment is built from.
struct BenchMachine {
  std::vector<GpuDevice> inventory;
  VulkanDevices vulkan;
};

// The swap's size and use in bytes, from /proc/meminfo.
struct BenchSwap {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
};
BenchSwap bench_swap_figures();
// Whether swap use grew by more than 256 MiB; none when either reading has
// no swap at all.
std::optional<bool> bench_pagefile_observed(const BenchSwap& before, const BenchSwap& after);
// One row per device that lists the server; a single row takes the
// variant's first GPU id, others the id at their position (or "").
std::vector<BenchGpu> bench_gpu_rows(const std::vector<platform::NvmlDeviceFigures>& devices,
                                     const std::vector<std::string>& gpu_ids);

// Measures one variant; a failure becomes the record's reason.
BenchRecord bench_run_variant(const std::string& model_file, const BenchVariant& variant, const BenchMachine& machine);
// Whether the variant's server answers the tool-call request with a call of
// "echo"; none when the run was cancelled meanwhile.
std::optional<bool> bench_tool_check(const std::string& model_file, const BenchRecord& winner,
                                     const BenchMachine& machine);

// The worker's body; returns at once when another worker runs.
void run_model_benchmark(const std::string& model_file, const std::string& mode, const std::string& goal);
// The worker on a thread of the run time; a shutdown cancels it. False when
// the run time no longer takes threads.
bool spawn_model_benchmark(RunTime& run_time, std::string model_file, std::string mode, std::string goal);

// The last component of a path when it names something ("", "." and ".."
// do not).
std::optional<std::string> bench_file_name_part(std::string_view model_path);

// The readiness waits' bounds; tests shorten them.
struct BenchWaitLimits {
  std::uint32_t measured_polls = 180;
  std::uint32_t check_polls = 120;
  std::chrono::milliseconds interval{1000};
};
void set_bench_wait_limits_for_tests(BenchWaitLimits limits);
// Clears the cancel flag and puts the progress back to its initial value.
void reset_bench_state_for_tests();

}  // namespace mvd
