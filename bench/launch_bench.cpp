// Local model start to ready through the command layer: `local_model_start`
// sent to mvd-ipc (dispatcher, blocking job, launcher, spawn, readiness
// wait) against a bare start of the same llama-server command line polled
// on /v1/models every 10 ms, interleaved in the same run; target ratio
// <= 1.3. The launcher's readiness wait polls every 120 ms, so a server
// that is ready in well under that time cannot reach the target; the tiny
// model's start takes from under 100 ms to most of a second depending on
// the machine's load. Needs MVD_LLAMA_SERVER.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/loopback_probes.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string tmpl = "/tmp/mvd-launch-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The command line the launcher builds for the tiny model on this machine.
double bare_start(const std::string& server, const fs::path& model) {
  const auto port = *mvd::free_loopback_port();
  std::vector<std::string> text{server,          "-m",        model.string(), "--host",         "127.0.0.1",
                                "--port",        std::to_string(port), "--ctx-size", "2048", "--n-gpu-layers", "0"};
  std::vector<char*> argv;
  for (auto& s : text) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const auto t0 = Clock::now();
  if (posix_spawn(&pid, server.c_str(), &fa, &attr, argv.data(), environ) != 0) std::abort();
  double took = -1;
  while (Clock::now() < t0 + 120s) {
    if (mvd::probe_ready(port)) {
      took = std::chrono::duration<double>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return took;
}

void BM_local_model_start(benchmark::State& state) {
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  if (!server || !fs::exists(server)) {
    state.SkipWithError("MVD_LLAMA_SERVER is not set to a llama-server binary");
    for (auto _ : state) {
    }
    return;
  }
  const std::string real = fs::canonical(server).string();
  BenchDir dir;
  const auto model = mvd::test::write_tiny_llama_gguf(dir.path / "tiny.gguf");
  fs::create_directories(dir.path / "runtime");
  std::ofstream(dir.path / "runtime" / "runtime-manifest.json")
      << R"({"variant_executables":{"cpu":")" << real << R"("}})";
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "runtime").c_str(), 1);
  mvd::test::LineProcess tool({MVD_IPC_TOOL});
  const std::string start = R"({"id":1,"cmd":"local_model_start","args":{"modelFile":")" + model.string() + R"("}})";
  const std::string stop = R"({"id":2,"cmd":"local_model_force_stop","args":{"modelFile":")" + model.string() + R"("}})";
  // One start before timing: the executable's help and device list are read
  // once per executable stamp and kept.
  if (tool.ask(start, 120000).value_or("").find("\"ok\":true") == std::string::npos) {
    state.SkipWithError("local_model_start failed");
    for (auto _ : state) {
    }
    return;
  }
  (void)tool.ask(stop, 30000);
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const double b = bare_start(real, model);
    const auto t0 = Clock::now();
    const auto answer = tool.ask(start, 120000).value_or("");
    const double o = std::chrono::duration<double>(Clock::now() - t0).count();
    if (b < 0 || answer.find("\"ok\":true") == std::string::npos) state.SkipWithError("a start failed");
    (void)tool.ask(stop, 30000);
    bare.push_back(b);
    ours.push_back(o);
    state.SetIterationTime(o);
  }
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["bare_ms"] = median(bare) * 1e3;
  state.counters["ratio"] = median(ours) / median(bare);
}
BENCHMARK(BM_local_model_start)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(16);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.benchmark_name().rfind("BM_local_model_start", 0) == 0) counters_ = r.counters;
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (!counters_.empty())
      std::printf("local_model_start to ready (medians): through mvd-ipc %.1f ms, bare start %.1f ms, ratio %.2f "
                  "(target <= 1.30)\n",
                  double(counters_["ours_ms"]), double(counters_["bare_ms"]), double(counters_["ratio"]));
  }

 private:
  benchmark::UserCounters counters_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
