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
#include "support/delay_relay.hpp"

extern char** environ;

namespace {

using namespace mvd;
using namespace std::chrono_literals;
constexpr double kDelayMs = 20.0;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int run(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SshProfile profile_at(std::uint16_t port) {
  SshProfile p;
  p.id = "bench";
  p.host = "127.0.0.1";
  p.port = port;
  p.username = env("MVD_SSHD_USER");
  p.auth = "key";
  p.key_path = env("MVD_SSHD_KEY");
  p.remote_root = env("MVD_SSHD_REMOTE_TREE");
  p.trusted_fingerprint = env("MVD_SSHD_FINGERPRINT");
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

std::vector<std::string> openssh(std::uint16_t port, const std::string& socket) {
  return {"ssh", "-F", "/dev/null", "-i", env("MVD_SSHD_KEY"), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-p", std::to_string(port),
          "-S", socket};
}

// The reference: a control master started, the same lines through it.
bool reference(std::uint16_t port) {
  const std::string socket = env("MVD_SSHD_REMOTE_TREE") + "/../bench-master.sock";
  const std::string target = env("MVD_SSHD_USER") + "@127.0.0.1";
  auto master = openssh(port, socket);
  master.insert(master.end(), {"-M", "-fN", target});
  if (run(master) != 0) return false;
  bool ok = true;
  for (const std::string& line : remote_inspection_command_texts(inspection_command_ids())) {
    auto one = openssh(port, socket);
    one.insert(one.end(), {target, "env LC_ALL=C " + line});
    ok = run(one) >= 0 && ok;
  }
  auto stop = openssh(port, socket);
  stop.insert(stop.end(), {"-O", "exit", target});
  run(stop);
  return ok;
}

void BM_inspection_round_trips(benchmark::State& state) {
  if (env("MVD_SSHD_PORT").empty()) return bench::skip(state, "not under mvd-sshd-run");
  const auto sshd_port = static_cast<std::uint16_t>(std::stoi(env("MVD_SSHD_PORT")));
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
  if (env("MVD_SSHD_PORT").empty()) {
    std::vector<char*> args{const_cast<char*>(MVD_SSHD_RUN)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, MVD_SSHD_RUN, nullptr, nullptr, args.data(), environ) != 0) return 1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (code == 77) {
      std::printf("inspection_round_trips_bench skipped: sshd cannot run here\n");
      return 0;
    }
    return code;
  }
  return mvd::bench::run_with_summary(argc, argv, print_summary);
}
