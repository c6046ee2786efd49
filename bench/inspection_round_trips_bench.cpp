// Round trips of one inspection: our session (connect, the 28 inspection
// commands one after the other, disconnect) against OpenSSH with a control
// master (master start, the same 28 lines through it, master exit), both
// through a loopback relay that delays every chunk by D ms each way. The
// round trips of a side are (time at D = 20 ms - time at D = 0) / 40 ms.
// Medians of 3. Started bare, it runs itself under mvd-sshd-run, and skips
// when sshd cannot run here.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "remote/admin/remote_inspection.hpp"
#include "remote/ssh/ssh_session.hpp"
#include "support/bench_support.hpp"
#include "support/sshd_bench.hpp"
#include "support/delay_relay.hpp"

extern char** environ;

namespace {

using namespace mvd;
using namespace std::chrono_literals;
constexpr double kDelayMs = 20.0;

SshProfile profile_at(std::uint16_t port) {
  SshProfile p;
  p.id = "bench";
  p.host = "127.0.0.1";
  p.port = port;
  p.username = bench::env_text("MVD_SSHD_USER");
  p.auth = "key";
  p.key_path = bench::env_text("MVD_SSHD_KEY");
  p.remote_root = bench::env_text("MVD_SSHD_REMOTE_TREE");
  p.trusted_fingerprint = bench::env_text("MVD_SSHD_FINGERPRINT");
  return p;
}

// Our side: what the inspection does once the profile and secret are read.
bool ours(std::uint16_t port) {
  auto r = connect_ssh_session(profile_at(port), platform::SecretText(), true);
  auto* session = std::get_if<SshSession>(&r);
  if (!session) return false;
  const auto lines = remote_inspection_command_texts(inspection_command_ids());
  const auto outputs = collect_inspection_outputs(
      lines,
      [&](const std::string& line, std::chrono::steady_clock::time_point deadline) {
        return run_ssh_command(*session, line, "", deadline);
      },
      [] { return std::chrono::steady_clock::now(); }, {});
  disconnect_ssh_session(*session);
  return outputs.size() == lines.size();
}

// The reference: a control master started, the same lines through it.
bool reference(std::uint16_t port) {
  return bench::run_through_control_master(port, remote_inspection_command_texts(inspection_command_ids()));
}

void BM_inspection_round_trips(benchmark::State& state) {
  if (bench::env_text("MVD_SSHD_PORT").empty()) return bench::skip(state, "not under mvd-sshd-run");
  const auto sshd_port = static_cast<std::uint16_t>(std::stoi(bench::env_text("MVD_SSHD_PORT")));
  bench::DelayRelay direct(sshd_port, 0ms), delayed(sshd_port, std::chrono::milliseconds(int(kDelayMs)));
  if (!direct.port() || !delayed.port()) return bench::skip(state, "no relay");
  if (!ours(direct.port())) return bench::skip(state, "our inspection failed");
  if (!reference(direct.port())) return bench::skip(state, "ssh with a control master failed");

  auto timed = [](auto&& fn, std::uint16_t port) {
    const auto t0 = bench::Clock::now();
    fn(port);
    return bench::seconds(bench::Clock::now() - t0);
  };
  std::vector<double> ours_trips, ref_trips;
  for (auto _ : state) {
    const double o0 = timed(ours, direct.port()), o20 = timed(ours, delayed.port());
    const double r0 = timed(reference, direct.port()), r20 = timed(reference, delayed.port());
    ours_trips.push_back((o20 - o0) * 1000.0 / (2 * kDelayMs));
    ref_trips.push_back((r20 - r0) * 1000.0 / (2 * kDelayMs));
    state.SetIterationTime(o20);
  }
  const double o = bench::median(ours_trips), r = bench::median(ref_trips);
  state.counters["ours_round_trips"] = o;
  state.counters["ref_round_trips"] = r;
  state.counters["ours_per_command"] = o / kInspectionCommandCount;
  state.counters["ratio"] = r > 0 ? o / r : 0;
}
BENCHMARK(BM_inspection_round_trips)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void print_summary(const bench::Runs& runs) {
  auto c = runs.counters_of("BM_inspection_round_trips");
  if (c.empty()) return;
  std::printf("Round trips of one inspection (28 commands, medians of 3): ours %.1f (%.2f per command), "
              "ssh with a control master %.1f\n",
              double(c["ours_round_trips"]), double(c["ours_per_command"]), double(c["ref_round_trips"]));
  std::printf("ours/reference round-trip ratio: %.2f (target <= 1.25)\n", double(c["ratio"]));
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = mvd::bench::rerun_beside_sshd(argc, argv, MVD_SSHD_RUN, "inspection_round_trips_bench")) return *code;
  return mvd::bench::run_with_summary(argc, argv, print_summary);
}
