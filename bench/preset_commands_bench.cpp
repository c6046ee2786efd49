// agent_preset_update through the dispatcher on a 64-preset store over 8
// tiny model files and 2,000 measurement rows (argument reading, the load,
// the save with its backups, the fresh views and the JSON answer), against
// json_save of the same PresetFile plus a direct build_preset_views over
// freshly read rows and calibration records, in the same run.
// Target ratio <= 1.3.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "app/json_store.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/run_time.hpp"
#include "profiles/preset_commands.hpp"
#include "profiles/preset_hints.hpp"
#include "profiles/preset_store.hpp"
#include "records/json/parse.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"

namespace {

namespace fs = std::filesystem;

// Both sides work on the same agent-presets.json and change the same preset, number 5. They also
// share the layers counter, so two saves in a row carry different layer counts and neither side
// writes back an unchanged file.
void BM_preset_update(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-preset-commands-bench");
  const fs::path data = dir.path / "data";
  fs::create_directories(data);
  ::setenv("MVD_DATA_DIR", data.c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  ::unsetenv("MVD_MODEL_CALIBRATION");
  ::unsetenv("MVD_MODEL_PLACEMENT");

  std::vector<std::string> models;
  for (int m = 0; m < 8; ++m) {
    models.push_back((dir.path / ("model-" + std::to_string(m) + ".gguf")).string());
    mvd::test::write_tiny_llama_gguf(models.back());
  }
  mvd::PresetFile presets;
  // The 64 presets cover 8 models times 8 layer steps without repeating a pair: preset 13 gets
  // model 5 and 8 layers, preset 63 gets model 7 and 56.
  for (int i = 0; i < 64; ++i)
    presets.presets.push_back({"preset-" + std::to_string(i), "P" + std::to_string(i), models[i % 8], "mvd-local-gguf",
                               "cpu", "auto", {}, "", {}, static_cast<std::uint32_t>(8 * (i / 8)), "allowed", 0,
                               false, ""});
  presets.active_id = "preset-0";
  mvd::MeasureFile rows;
  // The rows run over the same models and layer steps as the presets and start again after 64
  // rows. Row 13 has model 5, 8 layers, 14336, 33.0, true and "ok".
  for (int i = 0; i < 2000; ++i)
    rows.results.push_back({models[i % 8], static_cast<std::uint32_t>(8 * ((i / 8) % 8)), 0, false,
                            static_cast<std::uint32_t>(1024 * (1 + i % 32)), 20.0 + i % 17, i % 3 != 0,
                            i % 2 ? "ok" : ""});
  const fs::path presets_path = data / "agent-presets.json";
  std::ofstream(data / "offload-measurements.json", std::ios::binary) << mvd::codec::to_compact(rows);
  if (!mvd::json_save(presets_path, presets).ok()) return mvd::bench::skip(state, "cannot save the store");

  mvd::RunTime run_time(mvd::RunTimeOptions{2, 2});
  mvd::ipc::CommandRegistry registry;
  mvd::bind_preset_commands(registry);
  mvd::ipc::Dispatcher dispatcher(registry, run_time);
  // Guards answer and done, which the responder writes, possibly from another thread than the one
  // waiting below.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  mvd::ipc::CommandAnswer answer;
  std::uint32_t layers = 0;

  mvd::bench::interleaved_median_ratio(
      state, "update_ms",
      [&] {
        // Works on a copy, so the update through the dispatcher leaves the list in memory as it
        // was; the reference side later saves that list over the same file.
        mvd::AgentPreset changed = presets.presets[5];
        changed.gpu_layers = ++layers % 40;
        // Building and parsing the arguments happens inside the measured lambda, so it counts
        // towards update_ms.
        auto args = mvd::json::parse(R"({"preset":)" + mvd::codec::to_compact(changed) + "}");
        if (!args.ok()) return false;
        mvd::ipc::CommandCall call;
        call.name = "agent_preset_update";
        call.payload = std::move(args).value();
        call.responder = mvd::ipc::CommandResponder([&](mvd::ipc::CommandAnswer a) {
          // done is set under the lock that the wait uses. If the answer comes before the wait
          // begins, the predicate is already true and the wait returns at once.
          std::lock_guard lock(m);
          answer = std::move(a);
          done = true;
          cv.notify_one();
        });
        dispatcher.dispatch_command(std::move(call));
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
        // Reset while the lock is still held; otherwise the next round would return at once with
        // this round's answer.
        done = false;
        return answer.ok;
      },
      "save_views_ms",
      [&] {
        presets.presets[5].gpu_layers = ++layers % 40;
        if (!mvd::json_save(presets_path, presets).ok()) return false;
        // The presets come from memory here, while the rows and calibration records are read again
        // in each round.
        auto views = mvd::build_preset_views(presets.presets, presets.active_id, mvd::load_measure_rows(),
                                             mvd::load_all_calibration_records());
        benchmark::DoNotOptimize(views);
        return views.size() == 64;
      });
  // Called while the mutex, the condition variable and the answer still exist: they are declared
  // after run_time, so they would be destroyed before it.
  run_time.shutdown();
}
BENCHMARK(BM_preset_update)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_summary(const mvd::bench::Runs& runs) {
  auto c = runs.counters_of("BM_preset_update");
  if (c.empty()) return;
  std::printf("agent_preset_update through the dispatcher (median): %.2f ms; json_save + build_preset_views: %.2f ms\n",
              double(c["update_ms"]), double(c["save_views_ms"]));
  std::printf("update/reference time ratio (medians): %.2f (target <= 1.30)\n", double(c["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
