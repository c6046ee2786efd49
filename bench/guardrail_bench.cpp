// One capabilities handshake with an external guardrail adapter (the
// stand-in under tests/peers) against a bare posix_spawn, write, read and
// wait of the same adapter with the same envelope, interleaved in one loop.
// Reports both medians and the handshake/bare ratio (target <= 1.3).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "components/guardrail_adapter.hpp"
#include "support/bench_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;
using mvd::bench::seconds;
using namespace mvd::components;

// The reference: spawn, write the envelope, close, read to the end, wait.
std::string bare_exchange(const std::string& program, const std::string& folder, const std::string& input) {
  // in carries the envelope to the adapter and out brings its answer back. O_CLOEXEC closes the
  // four original ends in the child at exec, while the copies made by dup2 as 0 and 1 stay open.
  // Without it the child would keep its own in[1] and never see the end of its input.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // This changes the folder of the child only; the benchmark process keeps its own.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The envelope must go out in one full write, and a short one aborts. Closing in[1] afterwards
  // is what gives the adapter its end of input.
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  ::close(in[1]);
  std::string answer;
  char buffer[65536];
  // read returns 0 only when no write end of out is left open, which is why out[1] was closed in
  // this process after the spawn.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  // The wait reaps the child, so no zombie is left behind each round. The exit status is not
  // looked at; the caller judges the exchange by whether the answer is empty.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answer;
}

void BM_guardrail_handshake(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-guardrail-bench");
  const std::string program = (dir.path / "adapter").string();
  // The adapter is started through a link in the scratch folder, where its adapter-mode file also
  // lies.
  fs::create_symlink(MVD_GUARDRAIL_ADAPTER, program);
  std::ofstream(dir.path / "adapter-mode") << "available\n";
  const InstalledComponent component{mvd::ComponentType::Guardrail, "bench", "1", dir.path.string(), program,
                                     mvd::ComponentTrust::UserInstalled, mvd::InstallationStatus::Installed,
                                     ProcessLaunchSpec{program, {}, dir.path.string()}};
  GuardrailEnvelope envelope;
  envelope.operation = "capabilities";
  envelope.request_id = "guardrail-status-bench";
  envelope.payload = capabilities_probe_plan();
  // Serialized once before the loop, so the bare time does not include building the envelope.
  const std::string input = serialize_guardrail_envelope(envelope);

  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string answer = bare_exchange(program, dir.path.string(), input);
    // t1 ends the bare exchange and starts the handshake, so nothing else may be put between the
    // two calls.
    const auto t1 = Clock::now();
    const auto report = probe_external_guardrail_capabilities(component, envelope.request_id);
    const auto t2 = Clock::now();
    // SkipWithError does not leave the loop body: the times of this round are still stored, and
    // the loop ends at the next step.
    if (report.state != "AVAILABLE" || answer.empty()) state.SkipWithError(("handshake failed: " + report.reason).c_str());
    bare.push_back(seconds(t1 - t0));
    ours.push_back(seconds(t2 - t1));
    state.SetIterationTime(ours.back());
  }
  mvd::bench::set_median_ratio(state, "handshake_ms", ours, "bare_ms", bare);
}
// The manual time is the handshake alone, so the two seconds are filled by handshakes and the bare
// exchanges make the real run longer.
BENCHMARK(BM_guardrail_handshake)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_summary(const mvd::bench::Runs& runs) {
  auto h = runs.counters_of("BM_guardrail_handshake");
  // No counters means the benchmark did not report, for instance because a filter left it out;
  // nothing is printed then.
  if (h.empty()) return;
  std::printf("capabilities handshake (median): %.3f ms; bare spawn+write+read+wait: %.3f ms\n",
              double(h["handshake_ms"]), double(h["bare_ms"]));
  std::printf("handshake/bare time ratio (medians): %.2f (target <= 1.30)\n", double(h["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
