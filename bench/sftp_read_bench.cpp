// A 64 MiB file read over SFTP from the fixture sshd (mvd-sshd-run): our
// client (connect, sftp_read_file with a limit of 64 MiB + 1, disconnect)
// against OpenSSH's `sftp -b -` get of the same file to /dev/null, and scp
// of it, from the same sshd with the same key and the same cipher, in the
// same run; medians of 5 after one warm-up of each. Started bare, it runs
// itself under mvd-sshd-run, and skips when sshd cannot run here.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "remote/ssh/sftp_client.hpp"
#include "remote/ssh/ssh_session.hpp"
#include "support/bench_support.hpp"
#include "support/sshd_bench.hpp"

extern char** environ;

namespace {

using namespace mvd;
constexpr const char* kCipher = "aes128-gcm@openssh.com";
constexpr std::size_t kSize = 64u << 20;

// Exit code of argv with `input` on its standard input, output discarded.
void BM_sftp_read(benchmark::State& state) {
  if (bench::env_text("MVD_SSHD_PORT").empty()) return bench::skip(state, "not under mvd-sshd-run");
  const std::string path = bench::env_text("MVD_SSHD_REMOTE_TREE") + "/bench-64mib.bin";
  {
    std::string data(kSize, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const auto v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    std::ofstream(path, std::ios::binary) << data;
  }
  SshProfile profile;
  profile.id = "bench";
  profile.host = bench::env_text("MVD_SSHD_HOST");
  profile.port = static_cast<std::uint16_t>(std::stoi(bench::env_text("MVD_SSHD_PORT")));
  profile.username = bench::env_text("MVD_SSHD_USER");
  profile.auth = "key";
  profile.key_path = bench::env_text("MVD_SSHD_KEY");
  profile.remote_root = bench::env_text("MVD_SSHD_REMOTE_TREE");
  profile.trusted_fingerprint = bench::env_text("MVD_SSHD_FINGERPRINT");
  SshConnectOptions options;
  options.ciphers = kCipher;

  const std::string target = profile.username + "@" + profile.host;
  auto ours = [&] {
    auto r = connect_ssh_session(profile, platform::SecretText(), true, options);
    auto* session = std::get_if<SshSession>(&r);
    if (session == nullptr) return false;
    auto read = sftp_read_file(*session, path, kSize + 1);
    disconnect_ssh_session(*session);
    return read.ok() && read->data.size() == kSize && !read->longer;
  };
  auto sftp = [&] {
    auto argv = std::vector<std::string>{"sftp", "-q", "-b", "-"};
    auto o = bench::openssh_options(kCipher);
    argv.insert(argv.end(), o.begin(), o.end());
    argv.push_back(target);
    return bench::run_quiet(argv, "get " + path + " /dev/null\n") == 0;
  };
  auto scp = [&] {
    auto argv = std::vector<std::string>{"scp", "-q"};
    auto o = bench::openssh_options(kCipher);
    argv.insert(argv.end(), o.begin(), o.end());
    argv.push_back(target + ":" + path);
    argv.push_back("/dev/null");
    return bench::run_quiet(argv) == 0;
  };
  // Warm cache, and each side shown to work once before timing.
  if (!ours()) return bench::skip(state, "our read failed");
  if (!sftp()) return bench::skip(state, "sftp failed");
  if (!scp()) return bench::skip(state, "scp failed");

  std::vector<double> ours_s, sftp_s, scp_s;
  int round = 0;
  for (auto _ : state) {
    double o = 0;
    // The order turns each round.
    for (int side = 0; side < 3; ++side) {
      const int which = (side + round) % 3;
      const auto t0 = bench::Clock::now();
      const bool ok = which == 0 ? ours() : which == 1 ? sftp() : scp();
      const double took = bench::seconds(bench::Clock::now() - t0);
      if (!ok) {
        state.SkipWithError(which == 0 ? "our read failed" : which == 1 ? "sftp failed" : "scp failed");
        return;
      }
      (which == 0 ? ours_s : which == 1 ? sftp_s : scp_s).push_back(took);
      if (which == 0) o = took;
    }
    ++round;
    state.SetIterationTime(o);
  }
  bench::set_median_ratio(state, "ours_ms", ours_s, "sftp_ms", sftp_s);
  state.counters["scp_ms"] = bench::median(scp_s) * 1000.0;
  state.SetLabel(kCipher);
  std::remove(path.c_str());
}
BENCHMARK(BM_sftp_read)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void print_summary(const bench::Runs& runs) {
  auto c = runs.counters_of("BM_sftp_read");
  if (c.empty()) return;
  std::printf("64 MiB over SFTP, cipher %s (medians of 5): ours %.1f ms, sftp %.1f ms, scp %.1f ms\n", kCipher,
              double(c["ours_ms"]), double(c["sftp_ms"]), double(c["scp_ms"]));
  std::printf("ours/sftp time ratio: %.2f (target <= 1.50)\n", double(c["ratio"]));
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = mvd::bench::rerun_beside_sshd(argc, argv, MVD_SSHD_RUN, "sftp_read_bench")) return *code;
  return mvd::bench::run_with_summary(argc, argv, print_summary);
}
