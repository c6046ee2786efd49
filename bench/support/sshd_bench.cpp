/*
 * Runs external programs for the sshd benchmarks and reduces their results to exit codes.
 * run_quiet is the base: run_through_control_master calls it to start a master, send each line
 * over the shared socket and stop the master. rerun_beside_sshd spawns on its own, keeping the
 * output visible, and uses MVD_SSHD_PORT to tell the outer run from the inner one.
 */
#include "support/sshd_bench.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace mvd::bench {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int run_quiet(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // If the child kept this write end, it would never see the end of its own input.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return -1;
  }
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  // The write end is closed by now, so a child that reads to end of input can finish.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> openssh_options(const char* cipher) {
  // The port goes in as -P, the form sftp and scp take; master_ssh uses the -p of ssh.
  return {"-F", "/dev/null", "-i", env_text("MVD_SSHD_KEY"), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-c", cipher,
          "-P", env_text("MVD_SSHD_PORT")};
}

namespace {

std::vector<std::string> master_ssh(std::uint16_t port, const std::string& socket) {
  return {"ssh", "-F", "/dev/null", "-i", env_text("MVD_SSHD_KEY"), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-p", std::to_string(port),
          "-S", socket};
}

}  // namespace

bool run_through_control_master(std::uint16_t port, const std::vector<std::string>& lines) {
  const std::string socket = env_text("MVD_SSHD_REMOTE_TREE") + "/../bench-master.sock";
  const std::string target = env_text("MVD_SSHD_USER") + "@127.0.0.1";
  auto master = master_ssh(port, socket);
  master.insert(master.end(), {"-M", "-fN", target});
  // With -f, ssh goes to the background only after authentication, so a zero exit means the master
  // is connected.
  if (run_quiet(master) != 0) return false;
  bool ok = true;
  for (const std::string& line : lines) {
    auto one = master_ssh(port, socket);
    one.insert(one.end(), {target, "env LC_ALL=C " + line});
    // run_quiet stands before ok so that later lines still run after a failure. A command's own
    // nonzero exit counts as run; only -1 does not.
    ok = run_quiet(one) >= 0 && ok;
  }
  auto stop = master_ssh(port, socket);
  stop.insert(stop.end(), {"-O", "exit", target});
  run_quiet(stop);
  return ok;
}

std::optional<int> rerun_beside_sshd(int argc, char** argv, const char* sshd_run, const char* name) {
  // This check also ends the recursion, as the inner run finds the port set.
  if (!env_text("MVD_SSHD_PORT").empty()) return std::nullopt;
  std::vector<char*> args{const_cast<char*>(sshd_run)};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, sshd_run, nullptr, nullptr, args.data(), environ) != 0) return 1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  // 77 is taken as the wrapper's skip code and becomes success; death by a signal gives 1.
  if (code == 77) {
    std::printf("%s skipped: sshd cannot run here\n", name);
    return 0;
  }
  return code;
}

}  // namespace mvd::bench
