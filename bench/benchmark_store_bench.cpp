// The benchmark store: a load of a 1,000-record model-benchmark.json against
// a bare read of the same file and json::parse of its bytes, interleaved
// (target <= 1.3: the record reader adds little beyond parsing). The save is
// timed against one json_write_atomic of the same text, with no target: it
// re-reads the main file and up to three backups under the store lock.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/json_store.hpp"
#include "models/benchmarks/benchmark_records.hpp"
#include "records/json/parse.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;

// Times a load and a save of the same kind of 1,000-record store, each interleaved with a bare
// counterpart on the same data. Both benchmarks point MVD_MODEL_BENCHMARK at a file in a temporary
// folder of their own before they touch the store, because the store calls take no path. The load
// benchmark saves once and then only reads; the save benchmark first brings the file and its
// backups to a steady state. print_summary picks up the counters by benchmark name and label.
std::vector<mvd::BenchRecord> make_records(std::size_t n) {
  std::vector<mvd::BenchRecord> out;
  for (std::size_t i = 0; i < n; ++i) {
    mvd::BenchRecord r;
    r.model_path = "/home/u/Modèles/qwen3-" + std::to_string(i % 40) + "b-q4_k_m.gguf";
    // Paths repeat every 40 records, but the digest holds the index: records 0 and 40 share a
    // path, while their digests start with 4294967296 and 4294967336.
    r.model_digest = std::to_string(4294967296 + i) + ":1f825aa2f0020ef7cf91dfa30da4668d791c5d4824fc8e41354b89ec05795ab3";
    r.runtime_version = "b10793";
    r.backend = i % 3 ? "cuda" : "vulkan";
    r.gpu_ids = i % 3 ? std::vector<std::string>{"nvidia-0"} : std::vector<std::string>{"nvidia-0", "nvidia-1"};
    r.context = 8192 << (i % 3);
    r.label = i % 3 ? "RTX 4060" : "RTX 4060 + RTX 3060";
    r.split_mode = i % 3 ? "none" : "layer";
    if (i % 3 == 0) r.tensor_split = {11, 9};
    r.gpu_layers = i % 2 ? 64 : 24;
    // The key depends only on i % 3 and i % 2, so the 1,000 records share six keys. Record 1 gets
    // cuda|nvidia-0|none||ngl64|fa|kv/|b0|t-1|fitoff|ctx16384.
    r.tuning_key = r.backend + "|nvidia-0|" + r.split_mode + "||ngl" + std::to_string(r.gpu_layers) +
                   "|fa|kv/|b0|t-1|fitoff|ctx" + std::to_string(r.context);
    auto& s = r.summary;
    s.stable = i % 7 != 0;
    s.reason = s.stable ? "" : "oom";
    s.startup_ms = 1500 + i;
    s.prompt_tokens = 412;
    s.prompt_ms = 380 + i % 50;
    // Tokens per second from milliseconds: 412 tokens in 380 ms give about 1084. The time was set
    // just above and stays within 380 to 429, so the division never meets zero.
    s.prompt_tps = 412 * 1000.0 / static_cast<double>(*s.prompt_ms);
    s.generated_tokens = 128;
    s.uncached_tps = 20.0 + static_cast<double>(i % 97) / 7.0;
    s.warm_tps = *s.uncached_tps * 1.03;
    s.warm_cached = true;
    s.ram_bytes = 1073741824 + i * 4096;
    s.gpus = {mvd::BenchGpu{"nvidia-0", "RTX 4060", 6442450944 + i, 87.5f}};
    // The records that name two GPUs also get a second measurement, which makes them longer in the
    // file than the others.
    if (i % 3 == 0) s.gpus.push_back(mvd::BenchGpu{"nvidia-1", "RTX 3060", 4294967296 + i, 61.25f});
    s.pagefile_observed = i % 5 == 0;
    s.context = r.context;
    // Nine records in ten leave tool_ok untouched, so the data covers both a set field and one
    // left at its default.
    if (i % 10 == 0) s.tool_ok = true;
    out.push_back(std::move(r));
  }
  return out;
}

// Opens and reads the file anew on each call, so the bare side pays for file access as the load
// does. DoNotOptimize keeps the parsed value from being dropped as unused.
bool bare_read_parse(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto v = mvd::json::parse(bytes);
  benchmark::DoNotOptimize(v);
  return v.ok();
}

void BM_benchmark_load_1000(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-benchmark-store-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const fs::path file = dir.path / "model-benchmark.json";
  ::setenv("MVD_MODEL_BENCHMARK", file.c_str(), 1);
  const auto records = make_records(1000);
  mvd::save_benchmark_records(records);
  // A store that lost records would make the load look faster than it is, so the count is checked
  // before timing and again in each round.
  if (mvd::load_benchmark_file().records.size() != records.size()) {
    mvd::bench::skip(state, "the store did not read back");
    return;
  }
  mvd::bench::interleaved_median_ratio(
      state, "load_ms",
      [&] {
        auto f = mvd::load_benchmark_file();
        benchmark::DoNotOptimize(f);
        return f.records.size() == records.size();
      },
      "bare_ms", [&] { return bare_read_parse(file); });
  // The size is read from the file that both sides have just loaded, so the printed byte count
  // belongs to the printed times.
  state.counters["bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_benchmark_load_1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_benchmark_save_1000(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-benchmark-store-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const fs::path file = dir.path / "model-benchmark.json";
  // The bare write has its own target, which keeps it away from the store's file and backups.
  const fs::path bare = dir.path / "bare.json";
  ::setenv("MVD_MODEL_BENCHMARK", file.c_str(), 1);
  const auto records = make_records(1000);
  // The text is made once, outside the timing, so the bare side measures the write alone and not
  // the conversion of records to JSON.
  const std::string text = mvd::BenchFile{records}.to_json();
  // Steady state: the file and its three backups all exist.
  for (int i = 0; i < 4; ++i) mvd::save_benchmark_records(records);
  mvd::bench::interleaved_median_ratio(
      state, "save_ms",
      [&] {
        mvd::save_benchmark_records(records);
        // The third backup exists only once the store has been saved often enough, which the four
        // saves above provide.
        return fs::exists(mvd::json_backup_path(file, 3));
      },
      "atomic_ms", [&] { return mvd::json_write_atomic(bare, text).ok(); });
}
BENCHMARK(BM_benchmark_save_1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Each half is printed only if its benchmark has counters, so a filtered run shows just the part
// that ran.
void print_summary(const mvd::bench::Runs& runs) {
  auto load = runs.counters_of("BM_benchmark_load_1000");
  if (!load.empty()) {
    std::printf("load of 1000 records, %.0f bytes (median): %.2f ms; bare read + json::parse: %.2f ms\n",
                double(load["bytes"]), double(load["load_ms"]), double(load["bare_ms"]));
    std::printf("load/bare time ratio (medians): %.2f (target <= 1.30)\n", double(load["ratio"]));
  }
  auto save = runs.counters_of("BM_benchmark_save_1000");
  if (!save.empty())
    std::printf("save of 1000 records (median): %.2f ms; one json_write_atomic: %.2f ms (ratio %.2f, no target)\n",
                double(save["save_ms"]), double(save["atomic_ms"]), double(save["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
