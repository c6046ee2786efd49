// The offload profile status of one model against a measurements file of
// 10,000 rows for 100 model paths, against a bare read and json::parse of
// the same bytes, interleaved (target ratio <= 2: matching the rows to the
// three profiles adds little beyond reading them).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "planning/offload_commands.hpp"
#include "records/json/parse.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;

const char* const kProfiles[] = {"speed", "balanced", "context"};

// Builds the rows from the index alone, so the file is the same each time for a given folder. Row
// 142, for instance, is model 42 (142 % 100), profile "balanced" ((142 / 100) % 3 = 1), 24 GPU
// layers (16 + 1 * 8) and context 16384 (4096 << 2). Every model gets 100 rows spread over the
// three profiles.
std::string measurements(const fs::path& dir) {
  std::string out = R"({"results":[)";
  for (int i = 0; i < 10000; ++i) {
    const int model = i % 100;
    const char* profile = kProfiles[(i / 100) % 3];
    // The separator goes before every row but the first, so no trailing comma breaks the JSON.
    if (i) out += ",\n";
    out += R"({"model_path":")" + (dir / ("modele-" + std::to_string(model) + ".gguf")).string() +
           R"(","profile":")" + profile + R"(","gpu_layers":)" + std::to_string(16 + i % 3 * 8) +
           R"(,"cpu_moe_layers":0,"cpu_moe_all":false,"context":)" + std::to_string(4096 << (i % 4)) +
           R"(,"prompt_tokens":)" + std::to_string(1000 + i) + R"(,"tok_s":)" + std::to_string(10 + i % 17) +
           R"(.5,"prompt_s":3.25,"fill_ratio":0.5,"certified":)" + (i % 5 ? "true" : "false") +
           R"(,"paging":"aucune pagination","short_answer":"42","note":"essai","gpus":["GPU0 7.1 Go"],)"
           R"("process_ram":3221225472,"available_ram":8589934592})";
  }
  return out + "]}";
}

// Opens and reads the file anew on each call, as the reference should include the reading. The
// result is handed to DoNotOptimize so the parse cannot be dropped.
bool bare_read_parse(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto v = mvd::json::parse(bytes);
  benchmark::DoNotOptimize(v);
  return v.ok();
}

void BM_offload_status_10000(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-offload-bench");
  ::setenv("MVD_DATA_DIR", dir.path.c_str(), 1);
  ::setenv("MVD_MODEL_PLACEMENT", (dir.path / "model-placement.json").c_str(), 1);
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "no-runtime").c_str(), 1);
  // The environment is set before this file is read, and the file lies in the folder given as
  // MVD_DATA_DIR.
  const fs::path file = dir.path / "offload-measurements.json";
  { std::ofstream(file, std::ios::binary) << measurements(dir.path); }
  // The path is spelled just as measurements() spells it, so model 42's 100 rows can match it.
  const std::string model = (dir.path / "modele-42.gguf").string();
  { std::ofstream(model, std::ios::binary) << "GGUF"; }
  // Doubles as the timed work and its check: it is true only if three profiles come back and the
  // first is not merely estimated. Had the rows not been matched, the benchmark would otherwise
  // time a shortcut.
  const auto measured = [&] {
    const auto rows = mvd::planning::offload_profile_status(model);
    return rows.size() == 3 && rows[0].status != "estimé";
  };
  // Both sides run once before timing, which proves the set-up and brings the file into the page
  // cache.
  if (!measured() || !bare_read_parse(file)) return mvd::bench::skip(state, "the measurements did not read");
  mvd::bench::interleaved_median_ratio(state, "ours_ms", measured, "bare_ms", [&] { return bare_read_parse(file); });
}
BENCHMARK(BM_offload_status_10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void print_summary(const mvd::bench::Runs& runs) {
  auto counters = runs.counters_of("BM_offload_status_10000");
  if (counters.empty()) return;
  std::printf("Offload profile status over 10,000 measurements (medians): %.3f ms, bare read + json::parse %.3f ms, "
              "ratio %.2f (target <= 2.00)\n",
              double(counters["ours_ms"]), double(counters["bare_ms"]), double(counters["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
