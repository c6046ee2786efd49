// auto_config_preview against model_catalog_view, both through the
// dispatcher (mvd-ipc in a scratch data folder, no NVIDIA library): the
// preview builds the same view and then the proposals, in interleaved
// rounds (ratio of medians, target <= 1.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/bench_support.hpp"
#include "support/line_process.hpp"

namespace {

void BM_ipc_auto_config_preview(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-auto-config-bench");
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  ::setenv("MVD_MODEL_PLACEMENT", (dir.path / "data" / "model-placement.json").c_str(), 1);
  mvd::test::LineProcess tool({MVD_IPC_TOOL, "--nvml-library", (dir.path / "no-nvml.so").string()});
  const auto answered = [&](const char* cmd) {
    const auto line = tool.ask(std::string(R"({"id":1,"cmd":")") + cmd + R"(","args":{}})", 60000);
    return line && line->find(R"("ok":true)") != std::string::npos;
  };
  mvd::bench::interleaved_median_ratio(
      state, "preview_ms", [&] { return answered("auto_config_preview"); }, "view_ms",
      [&] { return answered("model_catalog_view"); });
}
BENCHMARK(BM_ipc_auto_config_preview)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void print_summary(const mvd::bench::Runs& runs) {
  auto i = runs.counters_of("BM_ipc_auto_config_preview");
  if (!i.empty())
    std::printf("through mvd-ipc, auto_config_preview: %.2f ms; model_catalog_view: %.2f ms; ratio %.2f "
                "(target <= 1.50)\n",
                double(i["preview_ms"]), double(i["view_ms"]), double(i["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
