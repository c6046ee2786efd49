// Benchmark records and their file, `model-benchmark.json`: one record per
// tested launch configuration of a model file, with what was measured. The
// file is read strictly (one bad record makes the whole file unreadable, and
// the load falls back to the backups) and written pretty-printed through the
// JSON store. Optional fields are always written, as null when absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd {

struct BenchGpu {
  std::string id;
  std::string name;
  std::optional<std::uint64_t> vram_bytes;
  std::optional<float> gpu_pct;

  static constexpr auto json_fields() {
    using R = BenchGpu;
    return codec::record<R>("BenchGpu", codec::field("id", &R::id), codec::field("name", &R::name),
                            codec::field("vram_bytes", &R::vram_bytes), codec::field("gpu_pct", &R::gpu_pct));
  }
  friend bool operator==(const BenchGpu&, const BenchGpu&) = default;
};

struct BenchSummary {
  bool stable = false;
  std::string reason;  // empty, or one failure word
  std::uint64_t startup_ms = 0;
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint64_t> prompt_ms;
  std::optional<double> prompt_tps;
  std::optional<std::uint32_t> generated_tokens;
  std::optional<double> uncached_tps;
  std::optional<double> warm_tps;
  bool warm_cached = false;
  std::optional<std::uint64_t> ram_bytes;
  std::vector<BenchGpu> gpus;
  bool pagefile_estimated = false;
  std::optional<bool> pagefile_observed;
  std::uint32_t context = 0;
  std::optional<bool> tool_ok;

  static constexpr auto json_fields() {
    using R = BenchSummary;
    return codec::record<R>(
        "BenchSummary", codec::field("stable", &R::stable), codec::field("reason", &R::reason),
        codec::field("startup_ms", &R::startup_ms), codec::field("prompt_tokens", &R::prompt_tokens),
        codec::field("prompt_ms", &R::prompt_ms), codec::field("prompt_tps", &R::prompt_tps),
        codec::field("generated_tokens", &R::generated_tokens), codec::field("uncached_tps", &R::uncached_tps),
        codec::field("warm_tps", &R::warm_tps), codec::field("warm_cached", &R::warm_cached),
        codec::field("ram_bytes", &R::ram_bytes), codec::field("gpus", &R::gpus),
        codec::field("pagefile_estimated", &R::pagefile_estimated),
        codec::field("pagefile_observed", &R::pagefile_observed), codec::field("context", &R::context),
        codec::field("tool_ok", &R::tool_ok));
  }
  friend bool operator==(const BenchSummary&, const BenchSummary&) = default;
};

inline constexpr std::uint32_t kBenchSchema = 1;

struct BenchRecord {
  std::uint32_t schema = kBenchSchema;
  std::string model_path;
  std::string model_digest;
  std::string runtime_version;
  std::string backend;
  std::vector<std::string> gpu_ids;
  std::string tuning_key;
  std::uint32_t context = 0;
  std::string label;
  std::string split_mode;
  std::vector<std::uint32_t> tensor_split;
  std::uint32_t gpu_layers = 0;
  BenchSummary summary;
  bool stale = false;

  static constexpr auto json_fields() {
    using R = BenchRecord;
    return codec::record<R>(
        "BenchRecord", codec::field("schema", &R::schema), codec::field("model_path", &R::model_path),
        codec::field("model_digest", &R::model_digest), codec::field("runtime_version", &R::runtime_version),
        codec::field("backend", &R::backend), codec::field("gpu_ids", &R::gpu_ids),
        codec::field("tuning_key", &R::tuning_key), codec::field("context", &R::context),
        codec::field("label", &R::label), codec::field("split_mode", &R::split_mode),
        codec::field("tensor_split", &R::tensor_split), codec::field("gpu_layers", &R::gpu_layers),
        codec::field("summary", &R::summary), codec::field("stale", &R::stale));
  }
  // The compact form of the IPC replies: the same keys, no white space.
  std::string to_json() const;
  friend bool operator==(const BenchRecord&, const BenchRecord&) = default;
};

struct BenchFile {
  std::vector<BenchRecord> records;

  static constexpr auto json_fields() {
    return codec::record<BenchFile>("BenchFile", codec::defaulted("records", &BenchFile::records));
  }
  // The strict reader of the file's text.
  static std::optional<BenchFile> from_json(std::string_view text);
  // Two-space indentation, keys in table order, no final line feed.
  std::string to_json() const;
  friend bool operator==(const BenchFile&, const BenchFile&) = default;
};

// MVD_MODEL_BENCHMARK trimmed when not blank, else model-benchmark.json in
// the data folder; nothing without either. Worked out at every call.
std::optional<std::filesystem::path> model_benchmark_file_path();
// What the benchmark file has to tell when it does not serve.
std::optional<std::string> benchmark_file_notice();
// The file, else its newest readable backup (reported on the error stream),
// else no records. Never fails.
BenchFile load_benchmark_file();
// Writes the list as the file's whole content, rotating the backups; a
// failure (a refusal to replace unreadable data included) goes to the error
// stream as "Benchmark save failed: <text>".
void save_benchmark_records(const std::vector<BenchRecord>& records);

}  // namespace mvd
