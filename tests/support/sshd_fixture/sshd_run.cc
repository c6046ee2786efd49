// mvd-sshd-run [--sudo] COMMAND [ARG...]: runs COMMAND beside a fixture sshd
// and stops sshd on every way out (the command's end, SIGINT, SIGTERM, SIGHUP).
// --sudo (root only) lets the password user run sudo with its password and
// the key user without one, the stub folder first on sudo's path.
// The command finds the fixture's facts in MVD_SSHD_HOST, MVD_SSHD_PORT,
// MVD_SSHD_USER, MVD_SSHD_PASSWORD_FILE (0600; empty when not run as
// root, where sshd checks no password), MVD_SSHD_KEY (ed25519, no
// pass phrase), MVD_SSHD_FINGERPRINT, MVD_SSHD_REMOTE_TREE, MVD_SSHD_LOG and
// MVD_SSHD_STUBS. Exits 77 when sshd cannot run here.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/sshd_fixture/sshd_server.hpp"

extern char** environ;

namespace {
volatile sig_atomic_t child_group = 0;
volatile sig_atomic_t got_signal = 0;
void on_signal(int sig) {
  got_signal = sig;
  if (child_group > 0) ::kill(-child_group, SIGTERM);
}
}  // namespace

int main(int argc, char** argv) {
  const bool sudo = argc > 1 && std::string(argv[1]) == "--sudo";
  if (sudo) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: mvd-sshd-run [--sudo] COMMAND [ARG...]\n");
    return 2;
  }
  const std::string why = mvd::test::SshdServer::unavailable();
  if (!why.empty()) {
    std::fprintf(stderr, "mvd-sshd-run: %s\n", why.c_str());
    return 77;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  int status = 1;
  {
    mvd::test::SshdServer sshd;
    if (!sshd.started()) {
      std::fprintf(stderr, "mvd-sshd-run: %s\n", sshd.why().c_str());
      return 1;
    }
    if (sudo) {
      if (!sshd.privileged()) {
        std::fprintf(stderr, "mvd-sshd-run: --sudo needs the fixture's users (root)\n");
        return 77;
      }
      const std::string secure = "secure_path=\"" + sshd.stub_dir().string() + ":/usr/sbin:/usr/bin:/sbin:/bin\"";
      std::string rules;
      for (const std::string& user : {sshd.password_user(), sshd.key_user()})
        rules += "Defaults:" + user + " " + secure + "\nDefaults:" + user + " lecture=never\n";
      rules += sshd.password_user() + " ALL=(ALL:ALL) ALL\n" + sshd.key_user() + " ALL=(ALL:ALL) NOPASSWD: ALL\n";
      if (!sshd.install_sudoers(rules)) {
        std::fprintf(stderr, "mvd-sshd-run: the sudoers file was refused\n");
        return 1;
      }
    }
    ::setenv("MVD_SSHD_HOST", "127.0.0.1", 1);
    ::setenv("MVD_SSHD_PORT", std::to_string(sshd.port()).c_str(), 1);
    ::setenv("MVD_SSHD_USER", sshd.password_user().c_str(), 1);
    ::setenv("MVD_SSHD_PASSWORD_FILE", sshd.password_file().c_str(), 1);
    ::setenv("MVD_SSHD_KEY", sshd.client_key("ed25519").c_str(), 1);
    ::setenv("MVD_SSHD_FINGERPRINT", sshd.host_fingerprint().c_str(), 1);
    ::setenv("MVD_SSHD_REMOTE_TREE", sshd.remote_tree().c_str(), 1);
    ::setenv("MVD_SSHD_LOG", sshd.log_path().c_str(), 1);
    ::setenv("MVD_SSHD_STUBS", sshd.stub_dir().c_str(), 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[1], nullptr, &attr, argv + 1, environ) != 0) {
      std::fprintf(stderr, "mvd-sshd-run: cannot start %s\n", argv[1]);
      return 127;
    }
    posix_spawnattr_destroy(&attr);
    child_group = pid;
    if (got_signal) ::kill(-pid, SIGTERM);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    ::kill(-pid, SIGKILL);  // whatever the command left behind
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  return status;
}
