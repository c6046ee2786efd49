// model_benchmark_status through mvd-ipc for a model-benchmark.json of 1,000
// records against the same work done bare in this process: the model file's
// digest, one GPU inventory through the stand-in NVIDIA library and the
// store's load (target <= 1.3; the page asks it once a second while a run
// lasts). Both sides see the same files and the same stand-in library.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hardware/gpu_inventory.hpp"
#include "models/benchmarks/benchmark_records.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "platform/nvml.hpp"
#include "platform/system_roots.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"

namespace {

namespace fs = std::filesystem;

// Times one request to a running mvd-ipc process, interleaved with three direct calls made in this
// process. The benchmark first lays out a temporary folder with a tiny model, a store of 1,000
// records and a script that describes two GPUs, and names the paths in environment variables. That
// comes before the store is saved and before the tool starts, because a child process receives its
// environment at start. A run that cannot see the GPUs or the model's categories is skipped before
// any timing. The medians then reach print_summary as named counters.
std::vector<mvd::BenchRecord> make_records(std::size_t n, const std::string& model, const std::string& digest) {
  std::vector<mvd::BenchRecord> out;
  for (std::size_t i = 0; i < n; ++i) {
    mvd::BenchRecord r;
    // One record in four is this model's; the others name other files.
    r.model_path = i % 4 == 0 ? model : "/home/u/Modèles/qwen3-" + std::to_string(i % 40) + "b-q4_k_m.gguf";
    r.model_digest = i % 4 == 0 ? digest : std::to_string(4294967296 + i) + ":1f825aa2f0020ef7cf91dfa30da4668d";
    r.runtime_version = "b10793";
    r.backend = i % 3 ? "cuda" : "vulkan";
    r.gpu_ids = i % 3 ? std::vector<std::string>{"nvidia-0"} : std::vector<std::string>{"nvidia-0", "nvidia-1"};
    // One remainder picks back end, GPUs and context together: i % 3 of 0, 1 and 2 gives 8192,
    // 16384 and 32768, so the 8192 records are also the two-GPU vulkan ones.
    r.context = 8192 << (i % 3);
    r.label = i % 3 ? "RTX 4060" : "RTX 4060 + RTX 3060";
    r.split_mode = i % 3 ? "none" : "layer";
    if (i % 3 == 0) r.tensor_split = {11, 9};
    r.gpu_layers = i % 2 ? 64 : 24;
    // The index keeps all 1,000 keys distinct; record 4 gets cuda|4|ctx16384. Back end and context
    // must be set before this line.
    r.tuning_key = r.backend + "|" + std::to_string(i) + "|ctx" + std::to_string(r.context);
    auto& s = r.summary;
    // Records 0, 7, 14 and so on, 143 of 1,000, are unstable and carry a reason; their speeds are
    // filled in all the same.
    s.stable = i % 7 != 0;
    s.reason = s.stable ? "" : "oom";
    s.startup_ms = 1500 + i;
    s.prompt_tokens = 412;
    s.prompt_ms = 380 + i % 50;
    s.generated_tokens = 128;
    s.uncached_tps = 20.0 + static_cast<double>(i % 97) / 7.0;
    s.warm_tps = *s.uncached_tps * 1.03;
    s.warm_cached = true;
    s.ram_bytes = 1073741824 + i * 4096;
    s.gpus = {mvd::BenchGpu{"nvidia-0", "RTX 4060", 6442450944 + i, 87.5f}};
    s.context = r.context;
    out.push_back(std::move(r));
  }
  return out;
}

void BM_status_against_digest_inventory_and_load(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-benchmark-status-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const fs::path file = dir.path / "model-benchmark.json";
  fs::create_directories(dir.path / "data");
  fs::create_directories(dir.path / "sys");
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::setenv("MVD_MODEL_BENCHMARK", file.c_str(), 1);
  ::setenv("MVD_MODEL_PLACEMENT", (dir.path / "model-placement.json").c_str(), 1);
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "no-runtime").c_str(), 1);
  const fs::path script = dir.path / "nvml-script";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the library can read the script.
  std::ofstream(script) << (
                         "driver 580.97\ndevice NVIDIA GeForce RTX 4060\ntotal 8589934592\nfree 8000000000\ncc 8 9\n"
                         "device NVIDIA GeForce RTX 3060\ntotal 12884901888\nfree 12000000000\ncc 8 6\n");
  ::setenv("FAKE_NVML_SCRIPT", script.c_str(), 1);
  const std::string model = mvd::test::write_tiny_llama_gguf(dir.path / "tiny.gguf").string();
  // The digest is taken before the records are made, so that the 250 records of this model carry
  // the one its file really has.
  const std::string digest = mvd::models::model_file_digest(model);
  mvd::save_benchmark_records(make_records(1000, model, digest));
  mvd::platform::set_nvml_library_for_tests(FAKE_NVML_PATH);
  auto roots = mvd::platform::system_roots();
  // Only the sys root changes. The tool gets the same empty folder through --sys-root, so neither
  // side reads the host's own tree through it.
  roots.sys = dir.path / "sys";
  mvd::platform::set_system_roots_for_tests(roots);
  if (mvd::collect_gpu_inventory().gpus.size() != 2) return mvd::bench::skip(state, "the stand-in library lists no GPUs");

  mvd::test::LineProcess tool({MVD_IPC_TOOL, "--nvml-library", FAKE_NVML_PATH, "--sys-root", (dir.path / "sys").string()});
  // The path goes between the two raw strings as it is, without JSON escaping, so it must hold no
  // quote or backslash.
  const std::string line = R"({"id":1,"cmd":"model_benchmark_status","args":{"modelFile":")" + model + R"("}})";
  const auto probe = tool.ask(line, 30000);
  // This first request is untimed. The search is for exact text, so it depends on compact output
  // with id as the first key of a category.
  if (!probe || probe->find(R"("categories":[{"id":"speed")") == std::string::npos)
    return mvd::bench::skip(state, "the status did not carry the model's categories");
  mvd::bench::interleaved_median_ratio(
      state, "status_ms",
      [&] {
        const auto got = tool.ask(line, 30000);
        return got && got->find("\"ok\":true") != std::string::npos;
      },
      "bare_ms",
      [&] {
        // The digest is computed again in each round, not taken from the setup, since it is part
        // of the work being compared.
        const auto d = mvd::models::model_file_digest(model);
        const auto inv = mvd::collect_gpu_inventory();
        const auto loaded = mvd::load_benchmark_file();
        return !d.empty() && inv.gpus.size() == 2 && loaded.records.size() == 1000;
      });
  mvd::platform::set_nvml_library_for_tests("");
}
BENCHMARK(BM_status_against_digest_inventory_and_load)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void print_summary(const mvd::bench::Runs& runs) {
  // Counters are found by the benchmark's function name, so renaming the function means changing
  // this string too. Without a result for that name nothing is printed.
  auto status = runs.counters_of("BM_status_against_digest_inventory_and_load");
  if (!status.empty())
    std::printf("Benchmark status of 1000 records (medians): through mvd-ipc %.3f ms, digest + inventory + load "
                "%.3f ms, ratio %.2f (target <= 1.30)\n",
                double(status["status_ms"]), double(status["bare_ms"]), double(status["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
