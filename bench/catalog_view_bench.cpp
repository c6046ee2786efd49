// One model catalog view over the built-in catalog, built and written as
// JSON, with injected inputs (two GPUs, 300 stored files of which 40 are
// further files of catalog models, 50 capability records), against reading
// the built-in catalog alone, which every view does first (target <= 3).
// Also through the dispatcher (mvd-ipc in a scratch data folder):
// model_catalog_view against catalog_status, which loads and checks the
// same catalog, in interleaved rounds (ratio of medians, target <= 3).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "models/catalog/builtin_catalog.hpp"
#include "models/catalog/catalog_checks.hpp"
#include "models/catalog/file_name_labels.hpp"
#include "models/catalog/model_catalog_view.hpp"
#include "support/bench_support.hpp"
#include "support/line_process.hpp"

namespace {

// The 64-bit type matters: a product such as 500 * kGiB is far beyond 32 bits.
constexpr std::uint64_t kGiB = 1073741824;

// Each source is a lambda with fixed answers, so two runs on different machines build the view
// from the same inputs. None of them captures a local, so the returned object stays usable after
// this function has ended.
mvd::ModelCatalogViewSources bench_sources() {
  mvd::ModelCatalogViewSources s;
  mvd::CatalogViewSources& in = s.inputs;
  in.machine_profile = [] {
    mvd::MachineProfile p;
    p.total_ram_bytes = 64 * kGiB;
    p.available_ram_bytes = 48 * kGiB;
    p.pagefile_total_bytes = 8 * kGiB;
    return p;
  };
  in.gpu_devices = [] {
    std::vector<mvd::GpuDevice> gpus(2);
    for (std::size_t i = 0; i < gpus.size(); ++i) {
      gpus[i].id = "nvidia-" + std::to_string(i);
      gpus[i].name = "card " + std::to_string(i);
      gpus[i].vendor = "nvidia";
      gpus[i].vram_bytes = (i == 0 ? 24 : 12) * kGiB;
      gpus[i].compatible = true;
    }
    return gpus;
  };
  in.runtime_backends = [] { return std::vector<std::string>{"cpu", "nvidia"}; };
  in.store_root = [] { return std::filesystem::path("/models"); };
  in.disk_free = [](const std::filesystem::path&) { return mvd::platform::DiskFree{true, 500 * kGiB}; };
  // Static, so the list is built once, on the first call, and not inside a timed round. It also
  // lets the lambdas below use it without a capture.
  static const std::vector<mvd::models::StoredModelView> stored = [] {
    std::vector<mvd::models::StoredModelView> out;
    const mvd::ProductCatalog catalog = mvd::builtin_catalog();
    for (std::size_t i = 0; i < 40; ++i) {
      // Steps through the catalog three models at a time and wraps at its end: i = 39 asks for
      // index 117, taken modulo the catalog's size. A smaller catalog therefore gives some models
      // more than once. The catalog must not be empty, and each picked model needs at least one
      // file.
      const auto& m = catalog.models[i * 3 % catalog.models.size()];
      mvd::models::StoredModelView v;
      v.repository = m.repository;
      v.file = mvd::model_base_name(m.files.front().file) + "-q2_k.gguf";
      v.bytes = m.files.front().bytes;
      v.path = "/models/" + v.repository + "/" + v.file;
      out.push_back(std::move(v));
    }
    // The bound is the size of the list, not i: with 40 entries already there, i runs from 0 to
    // 259. These entries leave the repository unset.
    for (std::size_t i = 0; out.size() < 300; ++i) {
      mvd::models::StoredModelView v;
      v.file = "own-model-" + std::to_string(i) + "-7b-Q4_K_M.gguf";
      // Multiplies before it halves, so sizes go in steps of half a GiB: i = 0 gives 0.5 GiB, i =
      // 19 gives 10 GiB, and i = 20 starts again at 0.5.
      v.bytes = (1 + i % 20) * kGiB / 2;
      v.path = "/models/local/" + v.file;
      out.push_back(std::move(v));
    }
    return out;
  }();
  // The deduced return type is a plain vector, so each call copies all 300 entries, and that copy
  // counts in the time of the view.
  in.store_list = [] { return stored; };
  // The return type is spelled out because the body alone would make the lambda return an Error
  // instead of a Result.
  in.role_states = []() -> mvd::Result<mvd::RoleCapabilityStatus> { return mvd::Error("none"); };
  in.capability_cache = [] {
    std::vector<mvd::CapabilitySummary> out(50);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The highest index is 49 * 6 = 294, inside the 300 entries. Indexes 0 to 36 fall on the 40
      // catalog files, which makes 7 records for those and 43 for the others. The folder differs
      // from the stored path, so a record and its file share only the file name.
      out[i].model_id = "/nowhere/" + stored[i * 6].file;
      out[i].usable_as_front = true;
      out[i].usable_as_coding_agent = i % 2 == 0;
      out[i].tools = i % 3 == 0;
    }
    return out;
  };
  s.remote_refresh = [] { return false; };
  // The catalog is fetched inside the lambda, so its cost falls on the measured side whenever the
  // view asks for it.
  s.active_catalog = [] { return mvd::ActiveCatalog{mvd::builtin_catalog(), "bundled", ""}; };
  return s;
}

void BM_model_catalog_view(benchmark::State& state) {
  const mvd::ModelCatalogViewSources sources = bench_sources();
  std::size_t bytes = 0;
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms",
      [&] {
        auto text = mvd::write_model_catalog_view_json(mvd::build_model_catalog_view(sources));
        // Set on every run, so the counter shows the size from the last one, or 0 if that one
        // failed.
        bytes = text.ok() ? text->size() : 0;
        benchmark::DoNotOptimize(text);
        return text.ok();
      },
      "catalog_read_ms",
      [&] {
        auto c = mvd::parse_product_catalog(mvd::builtin_catalog_text());
        benchmark::DoNotOptimize(c);
        return c.ok();
      });
  state.counters["view_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_model_catalog_view)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ipc_catalog_view(benchmark::State& state) {
  // Declared before the tool, so it is destroyed after it: the process object goes first, then its
  // scratch folder. The variables are set before the tool is created because a child takes its
  // environment when it starts.
  mvd::bench::BenchDir dir("mvd-catalog-view-bench");
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  mvd::test::LineProcess tool({MVD_IPC_TOOL});
  // The command name goes into the JSON unescaped, so it must be a plain word. No answer, or one
  // without "ok":true, makes the round a failure.
  const auto answered = [&](const char* cmd) {
    const auto line = tool.ask(std::string(R"({"id":1,"cmd":")") + cmd + R"("})", 20000);
    return line && line->find(R"("ok":true)") != std::string::npos;
  };
  mvd::bench::interleaved_median_ratio(
      state, "view_ms", [&] { return answered("model_catalog_view"); }, "status_ms",
      [&] { return answered("catalog_status"); });
}
BENCHMARK(BM_ipc_catalog_view)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void print_summary(const mvd::bench::Runs& runs) {
  auto v = runs.counters_of("BM_model_catalog_view");
  if (!v.empty())
    std::printf("model catalog view built and written, %.0f bytes: %.2f ms; built-in catalog read: %.2f ms; ratio %.2f "
                "(target <= 3.00)\n",
                double(v["view_bytes"]), double(v["ours_ms"]), double(v["catalog_read_ms"]), double(v["ratio"]));
  auto i = runs.counters_of("BM_ipc_catalog_view");
  if (!i.empty())
    std::printf("through mvd-ipc, model_catalog_view: %.2f ms; catalog_status: %.2f ms; ratio %.2f (target <= 3.00)\n",
                double(i["view_ms"]), double(i["status_ms"]), double(i["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
