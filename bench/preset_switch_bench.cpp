// The agent switch A -> B -> A through mvd-ipc with two tiny models, against
// stopping one instance and starting the other through mvd-ipc in the same
// run: the snapshot, the journal, the file writes and the hints should cost
// little beside a model load. Needs MVD_LLAMA_SERVER.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bench_support.hpp"
#include "hardware/placement_store.hpp"
#include "records/codec/codec.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;

// The id also serves as the name. Both strings go into the JSON unescaped, so they must hold no
// quote or backslash.
std::string preset(const std::string& id, const std::string& model) {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","model_file":")" + model +
         R"(","runtime_id":"mvd-local-gguf","backend":"cpu","gpu_mode":"auto","cpu_weights":"auto"})";
}

// Sends one request line and returns the seconds until ask returns. ok is only ever lowered, so
// one flag can gather the result of several calls. A missing answer becomes an empty text, which
// lacks the success mark and so counts as a failure.
double timed(mvd::test::LineProcess& tool, const std::string& line, bool& ok) {
  const auto t0 = Clock::now();
  const std::string answer = tool.ask(line, 120000).value_or("");
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (answer.find("\"ok\":true") == std::string::npos) ok = false;
  return s;
}

// Returns the id of the first instance recorded for the model. An unreadable file and an unknown
// model both give an empty string, so the caller has one case to test.
std::string instance_of(const fs::path& placement, const std::string& model) {
  auto file = mvd::codec::from_text<mvd::PlacementFile>(mvd::test::read_file(placement));
  if (!file.ok()) return "";
  for (const auto& r : file->instances)
    if (r.model_file == model) return r.id;
  return "";
}

void BM_agent_preset_switch(benchmark::State& state) {
  const char* server = mvd::bench::llama_server_or_skip(state);
  if (!server) return;
  mvd::bench::BenchDir dir("mvd-preset-switch-bench");
  const fs::path data = dir.path / "data";
  fs::create_directories(data);
  const std::string a = mvd::test::write_tiny_llama_gguf(dir.path / "a.gguf").string();
  const std::string b = mvd::test::write_tiny_llama_gguf(dir.path / "b.gguf").string();
  mvd::test::real_llama_package(dir.path / "runtime", server);
  ::setenv("MVD_DATA_DIR", data.c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "runtime").c_str(), 1);
  // A is the active preset at the start, which is why the first switch below goes to B.
  mvd::test::write_file(data / "agent-presets.json",
                        R"({"active_id":"A","presets":[)" + preset("A", a) + "," + preset("B", b) + "]}");
  // Comes after the setenv calls and the preset file, because a process that inherits its
  // environment gets it as it stands at the start.
  mvd::test::LineProcess tool({MVD_IPC_TOOL});
  // The request ids can be constants, since timed waits for one answer before the next line is
  // sent.
  const auto to = [](const char* id) {
    return std::string(R"({"id":1,"cmd":"agent_preset_switch","args":{"id":")") + id + "\"}}";
  };
  // One round before timing: it makes both instances and reads the
  // executable's help once.
  bool ok = true;
  (void)timed(tool, to("B"), ok);
  (void)timed(tool, to("A"), ok);
  // The ids can be read only now that both switches have run; the bare side needs them to stop and
  // start the same instances.
  const std::string ia = instance_of(data / "model-placement.json", a);
  const std::string ib = instance_of(data / "model-placement.json", b);
  if (!ok || ia.empty() || ib.empty()) {
    mvd::bench::skip(state, "a first switch failed");
    return;
  }
  const auto stop = [](const std::string& id) {
    return R"({"id":2,"cmd":"local_instance_stop","args":{"instanceId":")" + id + "\"}}";
  };
  const auto start = [](const std::string& id) {
    return R"({"id":3,"cmd":"local_instance_start","args":{"instanceId":")" + id + R"(","tryAnyway":false}})";
  };
  std::vector<double> ours, bare;
  for (auto _ : state) {
    bool good = true;
    const double o = timed(tool, to("B"), good) + timed(tool, to("A"), good);
    double r = 0;
    // Takes the results of the two stops, which do not decide the round; a failed switch or start
    // does, through good.
    bool ignored = true;
    r += timed(tool, stop(ia), ignored);
    r += timed(tool, start(ib), good);
    r += timed(tool, stop(ib), ignored);
    // Ends the round with A's instance started, the state the untimed round also left, so the next
    // iteration begins from the same point.
    r += timed(tool, start(ia), good);
    if (!good) state.SkipWithError("a switch or a start failed");
    ours.push_back(o);
    bare.push_back(r);
    // The library reports the time of the two switches alone; the bare time appears just in the
    // counters.
    state.SetIterationTime(o);
  }
  mvd::bench::set_median_ratio(state, "ours_ms", ours, "bare_ms", bare);
}
// The iteration count is fixed because a round is long: 8 iterations make 16 switches, 16 stops
// and 16 starts.
BENCHMARK(BM_agent_preset_switch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void print_summary(const mvd::bench::Runs& runs) {
  auto counters = runs.counters_of("BM_agent_preset_switch");
  if (!counters.empty())
    std::printf("agent preset switch A->B->A (medians): %.1f ms, stop and start of the same instances %.1f ms, "
                "ratio %.2f (target <= 1.20)\n",
                double(counters["ours_ms"]), double(counters["bare_ms"]), double(counters["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
