// Local runtime host figures, each against a reference run in the same
// process:
//  - spawn to ready of llama-server with the tiny model: our path (spawn in
//    its own group with captured output, readiness wait on /v1/models)
//    against a hand start (posix_spawn, /health polled every 100 ms),
//    interleaved; target ratio <= 1.2. Needs MVD_LLAMA_SERVER.
//  - one scan for a model's servers over a table holding 500 extra sleeping
//    processes (started here, killed at the end); target < 20 ms, with the
//    bare /proc listing as the reference.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "runtime/job_process.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/process_scans.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;
using mvd::bench::median;
using namespace std::chrono_literals;

// Both ways of starting use these arguments, so they differ only in the port and in how the
// process is started and awaited. Zero GPU layers keeps the model on the CPU.
std::vector<std::string> server_args(const fs::path& model, std::uint16_t port) {
  return {"-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(port), "-c", "512", "-np", "1",
          "-t", "2", "-ngl", "0"};
}

// GET /health by hand; true on a 200 status line.
bool health_ok(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  // Waits at most one second for an answer, so a server that accepts the connection but stays
  // silent cannot hold up the polling for good.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send; the default would
    // be a SIGPIPE, which ends the process.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      // In "HTTP/1.1 200" the status code sits at bytes 9 to 11, so at least 12 bytes are needed.
      // A shorter first read counts as not ready.
      ok = n >= 12 && std::string(buf, 12).substr(9, 3) == "200";
    }
  }
  ::close(fd);
  return ok;
}

double hand_start(const std::string& server, const fs::path& model, const fs::path& log) {
  const auto port = *mvd::free_loopback_port();
  const auto args_text = server_args(model, port);
  // The hand start passes a complete argv, with the program itself as the first entry.
  // spawn_server_process takes the program apart from its arguments.
  std::vector<std::string> argv_text{server};
  argv_text.insert(argv_text.end(), args_text.begin(), args_text.end());
  return mvd::bench::bare_start_to_ready(std::move(argv_text), log, 100ms, [port] { return health_ok(port); });
}

double our_start(const std::string& server, const fs::path& model) {
  const auto port = *mvd::free_loopback_port();
  // The clock starts after the port has been chosen, so only the spawn and the wait are timed.
  const auto t0 = Clock::now();
  auto job = mvd::spawn_server_process(server, server_args(model, port), {}, {});
  if (!job) std::abort();
  const auto outcome = mvd::wait_ready(port, 120);
  // Read before the server is terminated, so stopping it is not counted. The termination follows
  // whether or not the server became ready.
  const double took = mvd::bench::seconds(Clock::now() - t0);
  mvd::job_terminate(*job);
  // A negative time marks a server that did not become ready; BM_spawn_to_ready tests for it.
  return outcome == mvd::ReadyWait::Ready ? took : -1;
}

void BM_spawn_to_ready(benchmark::State& state) {
  const char* server = mvd::bench::llama_server_or_skip(state);
  if (!server) return;
  mvd::bench::BenchDir dir("mvd-runtime-bench");
  const auto model = mvd::test::write_tiny_llama_gguf(dir.path / "tiny.gguf");
  std::vector<double> ours, hand;
  for (auto _ : state) {
    const double h = hand_start(server, model, dir.path / "hand.log");
    const double o = our_start(server, model);
    if (h < 0 || o < 0) state.SkipWithError("a server did not become ready");
    hand.push_back(h);
    ours.push_back(o);
    // Only our start is reported as the iteration time. The hand start is kept in its own vector
    // for the ratio.
    state.SetIterationTime(o);
  }
  mvd::bench::set_median_ratio(state, "ours_ms", ours, "hand_ms", hand);
}
BENCHMARK(BM_spawn_to_ready)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_model_scan_500(benchmark::State& state) {
  std::vector<std::unique_ptr<mvd::platform::ChildProcess>> sleepers;
  for (int i = 0; i < 500; ++i) {
    mvd::platform::ProcessSpec spec;
    spec.program = "sleep";
    // The sleep must outlast all 50 scans, or the table would shrink while it is being measured. A
    // sleeper left behind ends by itself after five minutes.
    spec.args = {"300"};
    auto c = mvd::platform::ChildProcess::spawn(spec);
    if (!c) {
      state.SkipWithError(c.message().c_str());
      break;
    }
    sleepers.push_back(std::move(c).value());
  }
  std::vector<double> scan, bare;
  std::size_t table = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto listed = mvd::platform::list_processes();
    // This reading ends the listing and starts the scan, so both run back to back over nearly the
    // same process table.
    const auto t1 = Clock::now();
    // The sleepers' command lines do not contain this path, so they add entries to look at but no
    // matches.
    auto found = mvd::find_model_server_processes("/models/bench-model.gguf");
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(found);
    // Counts every process listed, the machine's own as well as the 500 sleepers, and is 0 if the
    // listing failed. The counter shows the last iteration's value.
    table = listed ? listed->size() : 0;
    bare.push_back(mvd::bench::seconds(t1 - t0));
    scan.push_back(mvd::bench::seconds(t2 - t1));
    state.SetIterationTime(scan.back());
  }
  state.counters["processes"] = static_cast<double>(table);
  // The samples are in seconds; the factor 1e3 gives the milliseconds that the counter names
  // promise.
  state.counters["scan_ms"] = median(scan) * 1e3;
  state.counters["listing_ms"] = median(bare) * 1e3;
  sleepers.clear();  // each release kills its group
}
BENCHMARK(BM_model_scan_500)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void print_summary(const mvd::bench::Runs& runs) {
  auto ready = runs.counters_of("BM_spawn_to_ready");
  auto scan = runs.counters_of("BM_model_scan_500");
  // The two results are tested separately, because the spawn benchmark needs a llama-server and
  // the scan does not; either line can be printed without the other.
  if (!ready.empty())
    std::printf("spawn to ready (medians): ours %.1f ms, by hand %.1f ms, ratio %.2f (target <= 1.20)\n",
                double(ready["ours_ms"]), double(ready["hand_ms"]), double(ready["ratio"]));
  if (!scan.empty())
    std::printf("model scan over %.0f processes (median): %.2f ms (target < 20 ms); bare /proc listing %.2f ms\n",
                double(scan["processes"]), double(scan["scan_ms"]), double(scan["listing_ms"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
