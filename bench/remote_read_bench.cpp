// One agent read of a 256 KiB file from the fixture sshd (mvd-sshd-run):
// run_remote_workspace_read("read_file"), a whole session per call as the
// agent pays it, against OpenSSH's `sftp -b -` get of the same file (a whole
// connection per call), same sshd, key and cipher, interleaved, medians of
// 20 after one warm-up of each. Started bare, it runs itself under
// mvd-sshd-run, and skips when sshd cannot run here.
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

#include "records/json/parse.hpp"
#include "remote/ssh/remote_reads.hpp"
#include "remote/ssh/ssh_session.hpp"
#include "support/bench_support.hpp"

extern char** environ;

namespace {

using namespace mvd;
constexpr const char* kCipher = "aes128-gcm@openssh.com";
constexpr std::size_t kSize = 256u << 10;
constexpr const char* kName = "bench-256kib.bin";

// An unset variable reads as an empty string, because building a std::string from a null pointer
// is undefined. Callers test with empty(), so unset and empty count as the same.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Exit code of argv with `input` on its standard input, output discarded.
int run(const std::vector<std::string>& argv, const std::string& input = "") {
  int in[2];
  if (::pipe(in) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child gets the read end as its standard input and closes its copy of the write end. If it
  // kept that copy, it would itself hold the pipe open and never see the end of its input.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn has
  // returned. The const_cast only meets the signature of posix_spawnp, and the null pointer ends
  // the list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Searches PATH, so a bare "sftp" is enough. Failure comes back as the return value, not through
  // errno.
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return -1;
  }
  // The batch is one short line, which fits in the pipe's buffer before the child has read
  // anything. Closing the write end afterwards marks the end of the batch.
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, the same as a failed spawn, so a
  // caller comparing with 0 sees both as failures.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> openssh_options() {
  // An empty configuration file keeps the user's own ssh settings out of the comparison, and
  // BatchMode makes sftp fail where it would otherwise wait for a typed password. The port option
  // is a capital P for sftp.
  return {"-F", "/dev/null", "-i", env("MVD_SSHD_KEY"), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-c", kCipher,
          "-P", env("MVD_SSHD_PORT")};
}

void BM_remote_read(benchmark::State& state) {
  if (env("MVD_SSHD_PORT").empty()) return bench::skip(state, "not under mvd-sshd-run");
  const std::string path = env("MVD_SSHD_REMOTE_TREE") + "/" + kName;
  {
    std::string data(kSize, '\0');
    // The fixed seed gives the same bytes in every run. They are written 8 at a time: 262,144
    // bytes take 32,768 draws with nothing left over.
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const auto v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before either side reads it.
    std::ofstream(path, std::ios::binary) << data;
  }
  SshProfile profile;
  profile.id = "bench";
  profile.host = env("MVD_SSHD_HOST");
  profile.port = static_cast<std::uint16_t>(std::stoi(env("MVD_SSHD_PORT")));
  profile.username = env("MVD_SSHD_USER");
  profile.auth = "key";
  profile.key_path = env("MVD_SSHD_KEY");
  profile.remote_root = env("MVD_SSHD_REMOTE_TREE");
  profile.trusted_fingerprint = env("MVD_SSHD_FINGERPRINT");
  SshConnectOptions options;
  options.ciphers = kCipher;
  // Gives {"path":"bench-256kib.bin"}, a bare name, with the tree set as remote_root above. The
  // sftp side asks for the same file by its full path.
  const json::Value arguments = *json::parse(std::string(R"({"path":")") + kName + "\"}");

  const std::string target = profile.username + "@" + profile.host;
  auto ours = [&] {
    // Both the call and the answer inside it must succeed, and a truncated answer counts as a
    // failure, so a shorter read cannot pass for a faster one.
    auto r = run_remote_workspace_read(profile, platform::SecretText(), "read_file", arguments, options);
    // Random bytes decode lossily, so only the read itself is checked here.
    return r.ok() && r->ok && !r->truncated && r->files.size() == 1;
  };
  auto sftp = [&] {
    auto argv = std::vector<std::string>{"sftp", "-q", "-b", "-"};
    auto o = openssh_options();
    argv.insert(argv.end(), o.begin(), o.end());
    argv.push_back(target);
    return run(argv, "get " + path + " /dev/null\n") == 0;
  };
  // These two calls are the warm-up as well as the check. Their times are not recorded.
  if (!ours()) return bench::skip(state, "our read failed");
  if (!sftp()) return bench::skip(state, "sftp failed");

  std::vector<double> ours_s, sftp_s;
  int round = 0;
  for (auto _ : state) {
    double o = 0;
    // The order turns each round.
    for (int side = 0; side < 2; ++side) {
      // In round 0 the sides run as 0 then 1, ours first; in round 1 as 1 then 0, sftp first.
      // Neither side always gains from what the other has just left in the caches.
      const int which = (side + round) % 2;
      const auto t0 = bench::Clock::now();
      const bool ok = which == 0 ? ours() : sftp();
      const double took = bench::seconds(bench::Clock::now() - t0);
      if (!ok) {
        state.SkipWithError(which == 0 ? "our read failed" : "sftp failed");
        return;
      }
      (which == 0 ? ours_s : sftp_s).push_back(took);
      // Only our time becomes the iteration time. The sftp time goes into its own vector and shows
      // up through the medians.
      if (which == 0) o = took;
    }
    ++round;
    state.SetIterationTime(o);
  }
  bench::set_median_ratio(state, "ours_ms", ours_s, "sftp_ms", sftp_s);
  state.SetLabel(kCipher);
  std::remove(path.c_str());
}
BENCHMARK(BM_remote_read)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void print_summary(const bench::Runs& runs) {
  auto c = runs.counters_of("BM_remote_read");
  if (c.empty()) return;
  std::printf("256 KiB agent read over SSH, cipher %s (medians of 20): ours %.1f ms, sftp %.1f ms\n", kCipher,
              double(c["ours_ms"]), double(c["sftp_ms"]));
  std::printf("ours/sftp time ratio: %.2f (target <= 1.50)\n", double(c["ratio"]));
}

}  // namespace

int main(int argc, char** argv) {
  // The port variable tells the two starts apart. Without it, this process starts the runner with
  // its own argv appended as the command, waits, and passes the result on. With it, the benchmarks
  // run here.
  if (env("MVD_SSHD_PORT").empty()) {
    // Run again beside a fixture sshd, which stops with us.
    std::vector<char*> args{const_cast<char*>(MVD_SSHD_RUN)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, MVD_SSHD_RUN, nullptr, nullptr, args.data(), environ) != 0) return 1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    // The runner's exit code 77 is reported as a skip and turned into success; other codes pass
    // through, and an end by signal becomes 1.
    if (code == 77) {
      std::printf("remote_read_bench skipped: sshd cannot run here\n");
      return 0;
    }
    return code;
  }
  return mvd::bench::run_with_summary(argc, argv, print_summary);
}
