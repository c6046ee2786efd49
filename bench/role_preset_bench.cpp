// role_preset_configure for "vision", alternately on and off, on a placement
// file of 32 instances, against save_placement_file of the same placement
// plus RuntimeStore::save of the same selection plus runtime_settings_get,
// in the same run: the snapshot of both files with their generations, the
// journal and the dated copy are what the command adds. Target ratio <= 1.5.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "hardware/placement_store.hpp"
#include "profiles/preset_records.hpp"
#include "profiles/role_preset_configure.hpp"
#include "records/codec/codec.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/runtime_settings.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

void BM_role_preset_configure(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-role-preset-bench");
  // The environment is set before any store is used, and the three variables cleared below cannot
  // carry a value from the caller's shell into the run.
  const fs::path data = dir.path / "data";
  fs::create_directories(data);
  ::setenv("MVD_DATA_DIR", data.c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  ::unsetenv("MVD_MODEL_PLACEMENT");
  ::unsetenv("MVD_RUNTIME_SELECTION_FILE");
  ::unsetenv("MVD_MODEL_CALIBRATION");

  mvd::PlacementFile placement;
  // Each instance gets its own small GGUF file on disk, so the model paths in the placement file
  // all exist and differ.
  for (int i = 0; i < 32; ++i) {
    const std::string model = (dir.path / ("model-" + std::to_string(i) + ".gguf")).string();
    mvd::test::write_tiny_llama_gguf(model);
    mvd::InstanceRecord r;
    r.id = "inst-" + std::to_string(i);
    r.model_file = model;
    r.runtime_id = "mvd-local-gguf";
    // Only inst-0 is the agent and the other 31 are front, in keeping with the selection below,
    // which names model 0 for the agent and model 1 for the front role.
    r.roles = {i == 0 ? "agent" : "front"};
    r.backend = "cpu";
    r.gpu_mode = "auto";
    r.cpu_weights = "auto";
    r.manual = true;
    placement.instances.push_back(r);
  }
  mvd::AgentPreset vision;
  vision.id = "V";
  vision.name = "Vision";
  // The preset uses the model of the last instance, inst-31. The reference side edits the roles of
  // that same instance, so both sides change the same record.
  vision.model_file = placement.instances[31].model_file;
  vision.runtime_id = "mvd-local-gguf";
  vision.backend = "cpu";
  vision.gpu_mode = "auto";
  vision.cpu_weights = "auto";
  mvd::PresetFile presets;
  presets.presets = {vision};
  // The timed command is given only the id "V", so the preset has to be on disk before the first
  // call.
  mvd::test::write_file(data / "agent-presets.json", mvd::codec::to_pretty(presets));
  // The placement and the selection are both saved once before timing starts, so the first sample
  // already works on existing files.
  if (!mvd::save_placement_file(placement).ok()) return mvd::bench::skip(state, "cannot save the placement file");
  mvd::RuntimeStore selection;
  selection.front_role = {"mvd-local-gguf", placement.instances[1].model_file};
  selection.agent_role = {"mvd-local-gguf", placement.instances[0].model_file};
  selection.fast_role = selection.front_role;
  selection.fast_configured = true;
  const fs::path selection_path = data / "runtime-selection.json";
  if (!mvd::RuntimeStore::save(selection_path, selection).ok()) return mvd::bench::skip(state, "cannot save the selection");

  bool on = false;
  mvd::bench::interleaved_median_ratio(
      state, "configure_ms",
      [&] {
        on = !on;
        auto r = mvd::role_preset_configure("V", "vision", on);
        benchmark::DoNotOptimize(r);
        return r.ok();
      },
      "save_get_ms",
      [&] {
        on = !on;
        // Switched on, inst-31 holds front and vision and the selection names its model; switched
        // off, it holds front alone and the vision model is an empty string. Both files are
        // rewritten in either case.
        placement.instances[31].roles = on ? std::vector<std::string>{"front", "vision"} : std::vector<std::string>{"front"};
        selection.vision_role = {"mvd-local-gguf", on ? vision.model_file : ""};
        if (!mvd::save_placement_file(placement).ok()) return false;
        if (!mvd::RuntimeStore::save(selection_path, selection).ok()) return false;
        auto r = mvd::runtime_settings_get_body();
        benchmark::DoNotOptimize(r);
        return r.ok();
      });
}
// With a minimum time the library picks the iteration count and may run the function several times
// with growing counts. That works because the whole setup is inside the function.
BENCHMARK(BM_role_preset_configure)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_summary(const mvd::bench::Runs& runs) {
  auto c = runs.counters_of("BM_role_preset_configure");
  if (c.empty()) return;
  std::printf("role_preset_configure vision on/off, 32 instances (median): %.2f ms; "
              "save_placement_file + RuntimeStore::save + runtime_settings_get: %.2f ms\n",
              double(c["configure_ms"]), double(c["save_get_ms"]));
  std::printf("configure/reference time ratio (medians): %.2f (target <= 1.50)\n", double(c["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
