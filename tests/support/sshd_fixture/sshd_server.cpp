#include "support/sshd_fixture/sshd_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/server_group.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace mvd::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// A file that cannot be opened reads as an empty string, so callers may poll a log that does not
// exist yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary, so the text is flushed and closed before the mode is set. chmod
// ignores the umask, which is why a log asked for as 0666 really is writable by the test users. An
// existing file is truncated and gets the mode again.
void spit(const fs::path& p, const std::string& text, mode_t mode) {
  { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }
  ::chmod(p.c_str(), mode);
}

// mkdtemp makes the folder 0700 whatever the umask, and chmod then widens it where `mode` asks for
// that. An empty path means failure, and callers test for it with empty().
fs::path make_temp(const fs::path& parent, const std::string& prefix, mode_t mode) {
  std::string tmpl = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  ::chmod(tmpl.c_str(), mode);
  return tmpl;
}

// Honours TMPDIR for folders that only this process's user needs. An unset or empty variable falls
// back to /tmp.
fs::path private_parent() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? fs::path(t) : fs::path("/tmp");
}

// Twenty characters from an alphabet without the look-alikes l, o, I, O, 0 and 1. It holds no
// colon or line break, which matters because start() passes the password to chpasswd as a
// "user:password" line.
std::string random_password() {
  static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char raw[20] = {};
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(raw), sizeof raw);
  std::string out;
  // sizeof counts the closing NUL, hence the - 1: 57 - 1 = 56 characters, so a byte of 255 picks
  // index 255 % 56 = 31.
  for (unsigned char c : raw) out.push_back(alphabet[c % (sizeof alphabet - 1)]);
  return out;
}

constexpr const char* kTestSudoers = "/etc/sudoers.d/mvd-ssh-tests";

// One test user as the fixture needs it, checked at each use under the
// users' lock: made when missing, its shell, home and password state put
// back when another process changed them. What was repaired goes to
// `repaired`; the error, naming the user and the command's output, else "".
std::string ensure_user(const std::string& name, bool password_free, std::string& repaired) {
  const passwd* pw = ::getpwnam(name.c_str());
  const bool made = pw == nullptr;
  if (made) {
    auto r = run_process({"/usr/sbin/useradd", "-m", "-s", "/bin/bash", name});
    if (r.exit != 0) return "the test user " + name + " is missing and useradd failed: " + r.output;
    repaired += " made " + name + ";";
    pw = ::getpwnam(name.c_str());
    if (pw == nullptr) return "the test user " + name + " is still missing after useradd";
  }
  // Copied because getpwnam's record lives in static storage. A null or empty home skips the home
  // repair below.
  const std::string home = pw->pw_dir ? pw->pw_dir : "";
  if (std::string(pw->pw_shell ? pw->pw_shell : "") != "/bin/bash") {
    auto r = run_process({"/usr/sbin/usermod", "-s", "/bin/bash", name});
    if (r.exit != 0) return "the shell of the test user " + name + " could not be put back: " + r.output;
    repaired += " shell of " + name + ";";
  }
  if (!home.empty() && !fs::is_directory(home)) {
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec || ::chown(home.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      return "the home " + home + " of the test user " + name + " could not be made again";
    ::chmod(home.c_str(), 0755);
    repaired += " home of " + name + ";";
  }
  // "*": no password login, yet not a locked account (sshd refuses keys
  // for locked ones when PAM is off). A locked account ("!") is unlocked.
  const spwd* sp = ::getspnam(name.c_str());
  const std::string hash = sp && sp->sp_pwdp ? sp->sp_pwdp : "";
  // A key-only user must have exactly "*". The password user passes with a real hash or with "*",
  // since start() sets the password anyway; an empty field or one starting with "!" fails for
  // both. A user that useradd has just made normally has "!", so it goes through usermod here, and
  // `made` keeps that from being reported as a repair.
  const bool wanted = password_free ? hash == "*" : !hash.empty() && hash[0] != '!';
  if (!wanted) {
    // The password user gets a fresh password at each start; "*" until then.
    auto r = run_process({"/usr/sbin/usermod", "-p", "*", name});
    if (r.exit != 0) return "the password state of the test user " + name + " could not be put back: " + r.output;
    if (!made) repaired += " password state of " + name + ";";
  }
  return "";
}

// The machine-wide parts each use takes as the fixture left them: the
// three users, and no sudoers file of the tests (only the holder of the
// users' lock installs one; one found now was left by a process that died).
std::string check_test_users() {
  std::string repaired;
  // Stops at the first user that cannot be put right, so a later user may still be unchecked when
  // an error comes back.
  for (const auto& [name, password_free] :
       {std::pair{kSshdPasswordUser, false}, {kSshdKeyUser, true}, {kSshdPlainUser, true}}) {
    const std::string error = ensure_user(name, password_free, repaired);
    if (!error.empty()) return error;
  }
  std::error_code ec;
  if (fs::exists(kTestSudoers, ec)) {
    if (!fs::remove(kTestSudoers, ec) || ec) return std::string("a left-over ") + kTestSudoers + " could not be removed";
    repaired += std::string(" removed a left-over ") + kTestSudoers + ";";
  }
  if (!repaired.empty()) std::fprintf(stderr, "sshd fixture: the machine's test users were put right:%s\n", repaired.c_str());
  return "";
}

// Test users, their passwords and the sudoers file are machine-wide: test
// runs in other build trees take turns through this lock (blocking).
int lock_test_users() {
  // O_CLOEXEC keeps the descriptor out of sshd and the helper programs; an inherited copy would
  // hold the lock after this process had closed its own. O_NOFOLLOW refuses a symbolic link
  // planted under this well-known name in /tmp.
  const int fd = ::open("/tmp/mvd-sshd-users.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // flock belongs to the open file, not to the process, so a second privileged SshdServer in the
  // same process would wait here for as long as the first one lives.
  if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// free again once the socket closes, so another process can take it before sshd binds; start()
// answers that by trying again with a new one. Returns 0 on failure.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Made once per build tree and kept (RSA keys are slow to make): host keys
// and client keys in a private folder. The test users are checked at each
// use (SshdServer), not here.
struct Machine {
  fs::path dir;
  std::string error;

  Machine() {
    // The build tree keeps them across runs; a user who cannot write there
    // makes them for this process alone.
    dir = fs::path(MVD_BUILD_DIR) / ("sshd-keys-" + std::to_string(::geteuid()));
    // "complete" is the last file written to a draft, so its presence means that every key was
    // made. Later runs stop here and reuse the folder.
    if (!fs::exists(dir / "complete")) make_keys(dir.parent_path());
    // Root gets no second try: its error stands and unavailable() reports it. For other users the
    // private copy in `own` is deleted with the static Machine at process exit.
    if (!error.empty() && ::geteuid() != 0) {
      error.clear();
      own = make_temp(private_parent(), "mvd-sshd-keys-", 0700);
      dir = own / "keys";
      make_keys(own);
    }
  }
  ~Machine() {
    std::error_code ec;
    if (!own.empty()) fs::remove_all(own, ec);
  }
  fs::path own;

  void make_keys(const fs::path& parent) {
    // The draft sits beside the final folder, so the rename below stays on one file system and the
    // finished keys appear in one step.
    const fs::path draft = make_temp(parent, "sshd-keys-", 0700);
    if (draft.empty()) {
      error = "no private folder";
      return;
    }
    auto keygen = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"/usr/bin/ssh-keygen", "-q"});
      auto r = run_process(args);
      // Keeps the first failure only. The remaining calls still run, and the check after them
      // throws the whole draft away.
      if (r.exit != 0 && error.empty()) error = "ssh-keygen: " + r.output;
    };
    keygen({"-t", "ed25519", "-N", "", "-C", "host", "-f", (draft / "host_ed25519").string()});
    keygen({"-t", "ed25519", "-N", "", "-C", "other", "-f", (draft / "host_other").string()});
    keygen({"-t", "ed25519", "-N", "", "-C", "plain", "-f", (draft / "ed25519").string()});
    keygen({"-t", "ed25519", "-N", kSshdKeyPassphrase, "-C", "pass", "-f", (draft / "ed25519_pass").string()});
    // The three RSA keys differ in private key file format: ssh-keygen's default, PEM and PKCS8.
    // Their names are what client_key() takes.
    keygen({"-t", "rsa", "-b", "3072", "-N", "", "-C", "rsa", "-f", (draft / "rsa").string()});
    keygen({"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-C", "pem", "-f", (draft / "rsa_pem").string()});
    keygen({"-t", "rsa", "-b", "2048", "-m", "PKCS8", "-N", "", "-C", "pkcs8", "-f", (draft / "rsa_pkcs8").string()});
    std::error_code ec;
    if (!error.empty()) {
      fs::remove_all(draft, ec);
      return;
    }
    spit(draft / "complete", "", 0600);
    // Another process may have won the race: its keys are as good.
    if (::rename(draft.c_str(), dir.c_str()) != 0) fs::remove_all(draft, ec);
    // Checked after both outcomes of the rename: a failed one is fine when the folder already
    // there is a finished one.
    if (!fs::exists(dir / "complete")) error = "no key folder";
  }
};

// The keys are made or found on the first call, which can therefore be slow. Later calls share the
// same object, including its error.
Machine& machine() {
  static Machine m;
  return m;
}

// `ssh-keygen -lf` prints the key length, the fingerprint, the comment and the type; the second
// word is the one wanted. Empty when ssh-keygen fails.
std::string fingerprint_of(const fs::path& pub) {
  auto r = run_process({"/usr/bin/ssh-keygen", "-lf", pub.string()});
  std::istringstream in(r.output);
  std::string bits, fp;
  in >> bits >> fp;
  return r.exit == 0 ? fp : std::string();
}

}  // namespace

// Feeds `input` to the child, collects its output until the pipe ends or time runs out, then reaps
// it. argv must not be empty, and argv[0] must be a path, because posix_spawn does not search
// PATH. The early returns leave exit at -1, so callers that test exit != 0 see them as failures.
ProcessRun run_process(const std::vector<std::string>& argv, const std::string& input, int timeout_ms) {
  ProcessRun run;
  int in[2], out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child. The dup2 actions below make
  // copies at 0, 1 and 2 without that flag, and only those survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return run;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group with its own pid as the id, so that
  // kill(-pid) at the timeout also reaches whatever it started.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]);
    run.output = "cannot start " + argv[0];
    return run;
  }
  // Small inputs only (a password line): written at once.
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // Waits at most 100 ms a turn: with 30000 ms left it polls for 100, with 40 left for 40. A
    // quiet turn or an interrupted poll just goes round to the deadline check again.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    if (n <= 0) continue;
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    // End of file comes once every holder of the write end has closed it, so a background process
    // that keeps the child's output open delays this until the deadline.
    if (got <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The timeout is tested first because the killed child would otherwise be reported as 128 + 9 =
  // 137.
  if (timed_out) run.exit = -1;
  else if (WIFEXITED(status)) run.exit = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) run.exit = 128 + WTERMSIG(status);
  return run;
}

fs::path sshd_keys_dir() { return machine().dir; }

std::string SshdServer::unavailable(bool* dependency) {
  if (dependency) *dependency = false;
  // Tested before machine(), so no keys are made on a computer without the server. A failure to
  // make keys leaves `dependency` false.
  if (::access(kSshd, X_OK) != 0 || ::access(kSftpServer, X_OK) != 0) {
    if (dependency) *dependency = true;
    return "openssh-server is not installed";
  }
  if (!machine().error.empty()) return machine().error;
  return "";
}

SshdServer::SshdServer(SshdOptions options) : options_(std::move(options)) {
  why_ = unavailable();
  if (!why_.empty()) return;
  privileged_ = ::geteuid() == 0;
  if (privileged_) {
    // The lock comes before any look at the users, since another run could be changing them. It
    // stays held on the early returns below too; the destructor releases it.
    users_lock_ = lock_test_users();
    if (users_lock_ < 0) {
      why_ = "cannot take the test users' lock /tmp/mvd-sshd-users.lock";
      return;
    }
    why_ = check_test_users();
    if (!why_.empty()) return;
    password_user_ = kSshdPasswordUser;
    key_user_ = kSshdKeyUser;
    plain_user_ = kSshdPlainUser;
  } else if (const passwd* me = ::getpwuid(::geteuid())) {
    // Without root the caller plays all three parts, so the three names are equal and tests can
    // use any of them.
    password_user_ = key_user_ = plain_user_ = me->pw_name;
  }
  dir_ = make_temp(private_parent(), "mvd-sshd-", 0700);
  // sshd reads authorized keys and the session runs the tap and stubs as the
  // test user: these live in a folder that user can reach.
  shared_dir_ = make_temp("/tmp", "mvd-sshd-shared-", 0755);
  remote_tree_ = make_temp("/tmp", "mvd-sshd-tree-", 0755);
  if (dir_.empty() || shared_dir_.empty() || remote_tree_.empty()) {
    why_ = "no temporary folders";
    return;
  }
  if (const passwd* pw = ::getpwnam(password_user_.c_str()))
    (void)!::chown(remote_tree_.c_str(), pw->pw_uid, pw->pw_gid);
  fs::create_directories(shared_dir_ / "authorized_keys");
  ::chmod((shared_dir_ / "authorized_keys").c_str(), 0755);
  std::string keys;
  for (const char* k : {"ed25519", "ed25519_pass", "rsa", "rsa_pem", "rsa_pkcs8"})
    keys += slurp(machine().dir / (std::string(k) + ".pub"));
  // One file per user, because AuthorizedKeysFile in start() ends in %u. Every user accepts every
  // client key; unprivileged, the same file is simply written three times.
  for (const auto& user : {password_user_, key_user_, plain_user_}) spit(shared_dir_ / "authorized_keys" / user, keys, 0644);
  stub_dir_ = shared_dir_ / "stubs";
  fs::create_directories(stub_dir_);
  ::chmod(stub_dir_.c_str(), 0755);
  stub_log_ = shared_dir_ / "stub.log";
  spit(stub_log_, "", 0666);
  plain_stub_dir_ = shared_dir_ / "plain-stubs";
  fs::create_directories(plain_stub_dir_);
  ::chmod(plain_stub_dir_.c_str(), 0755);
  // $MVD_STUB_LOG is left for the session's shell to expand; the SetEnv lines in start() supply
  // it. This folder is separate from stub_dir_ so that only the plain user finds this `sudo`
  // first.
  spit(plain_stub_dir_ / "sudo",
       "#!/bin/sh\n" + std::string(MVD_STUB_RECORD) +
           " \"$MVD_STUB_LOG\" sudo \"$@\"\necho 'sudo: command not found' >&2\nexit 127\n",
       0755);
  tap_log_ = shared_dir_ / "tap.log";
  log_ = dir_ / "sshd.log";
  password_file_ = dir_ / "password";
  if (!start()) return;
}

// Also runs after a constructor that gave up early, hence the tests for empty paths and a negative
// lock. sshd goes before the folders it uses, and the sudoers file is removed while the lock is
// still held, so the next run does not find it.
SshdServer::~SshdServer() {
  stop();
  std::error_code ec;
  if (sudoers_) fs::remove(kTestSudoers, ec);
  for (const auto& d : {dir_, shared_dir_, remote_tree_})
    if (!d.empty()) fs::remove_all(d, ec);
  if (users_lock_ >= 0) ::close(users_lock_);
}

// Clearing the port is what turns started() false.
void SshdServer::stop() {
  if (sshd_) sshd_->stop();
  sshd_.reset();
  port_ = 0;
}

// Keeps the folders, stubs, users, keys and lock. The password (as root), the port, the sshd log
// and the tap log are new, so read old logs before calling this; the stub log carries on.
bool SshdServer::restart(SshdOptions options) {
  stop();
  options_ = std::move(options);
  return start();
}

// Needs the folders and, as root, the users' lock from the constructor. Returns true only once
// sshd listens.
bool SshdServer::start() {
  if (privileged_) {
    // A fresh password per start, never on a command line.
    password_ = random_password();
    spit(password_file_, password_ + "\n", 0600);
    auto chpasswd = run_process({"/usr/sbin/chpasswd"}, std::string(kSshdPasswordUser) + ":" + password_ + "\n");
    if (chpasswd.exit != 0) {
      why_ = "chpasswd: " + chpasswd.output;
      return false;
    }
    ::mkdir("/run/sshd", 0755);
  } else {
    spit(password_file_, "", 0600);
  }
  // Writable by all, since the tap runs as whichever test user has logged in.
  spit(tap_log_, "", 0666);
  // A new port for each of at most five attempts. Failing to launch sshd at all ends the loop at
  // once; an sshd that exits or stays silent leads to the next try, so the worst case is about 50
  // seconds.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_port();
    if (port == 0) continue;
    std::ostringstream cfg;
    // For most keywords sshd keeps the first value it reads, so the order of these lines counts.
    // StrictModes is off because sshd would otherwise refuse key files below the world-writable
    // /tmp.
    cfg << "ListenAddress 127.0.0.1\n"
        << "Port " << port << "\n"
        << "HostKey " << (machine().dir / (options_.other_host_key ? "host_other" : "host_ed25519")).string() << "\n"
        << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
        << "AuthorizedKeysFile " << (shared_dir_ / "authorized_keys").string() << "/%u\n"
        << "StrictModes no\n";
    if (privileged_) {
      // PAM could also ask for the password through keyboard-interactive prompts; turning those
      // off leaves password authentication as the one way to use it.
      cfg << "PasswordAuthentication yes\n"
          << "KbdInteractiveAuthentication no\n"
          << "UsePAM yes\n"
          << "PermitRootLogin prohibit-password\n"
          << "AllowUsers " << kSshdPasswordUser << " " << kSshdKeyUser << " " << kSshdPlainUser
          << " mvd-ssh-iso root\n";
    } else {
      // An unprivileged sshd can check no password and serve no other user.
      cfg << "PasswordAuthentication no\n"
          << "KbdInteractiveAuthentication no\n"
          << "UsePAM no\n"
          << "AllowUsers " << key_user_ << "\n";
    }
    // With Sftp::none no Subsystem line is written, and sshd refuses a client's request for sftp.
    if (options_.sftp == SshdOptions::Sftp::server) {
      cfg << "Subsystem sftp " << kSftpServer << "\n";
    } else if (options_.sftp == SshdOptions::Sftp::tap) {
      cfg << "Subsystem sftp " << MVD_SFTP_TAP << " --log " << tap_log_.string();
      // Joined with plain spaces: {"--max-read", "65536"} ends the line with " --max-read 65536".
      // An argument that holds a space itself would arrive as two.
      for (const auto& a : options_.tap_args) cfg << " " << a;
      cfg << "\n";
    }
    cfg << "SetEnv PATH=" << stub_dir_.string() << ":/usr/local/bin:/usr/bin:/bin MVD_STUB_LOG="
        << stub_log_.string() << "\n"
        << "LogLevel " << options_.log_level << "\n";
    // A global keyword already set above generally keeps its earlier value here; to change one,
    // use a Match block.
    for (const auto& line : options_.extra_config) cfg << line << "\n";
    // Last, so that it holds no line meant for everyone.
    if (privileged_)
      cfg << "Match User " << kSshdPlainUser << "\n"
          << "  SetEnv PATH=" << plain_stub_dir_.string() << ":" << stub_dir_.string()
          << ":/usr/local/bin:/usr/bin:/bin MVD_STUB_LOG=" << stub_log_.string() << "\n";
    spit(dir_ / "sshd_config", cfg.str(), 0600);
    // Emptied so that the search for the ready line, and the text of a failure, cover this attempt
    // alone.
    spit(log_, "", 0600);
    // -D keeps sshd in the foreground. As a daemon it would leave the process group that
    // ServerGroup started, and stopping the group would miss it.
    sshd_ = std::make_unique<ServerGroup>(
        std::vector<std::string>{kSshd, "-D", "-e", "-f", (dir_ / "sshd_config").string(), "-E", log_.string()},
        dir_ / "sshd.out");
    if (!sshd_->started()) {
      why_ = "cannot start sshd";
      return false;
    }
    // sshd writes this line after it has begun to listen, so clients can connect at once. The
    // final full stop keeps port 4012 from matching 40123. The line has level INFO, so a log_level
    // quieter than that hides it and every attempt runs into its deadline.
    const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(port) + ".";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // alive() ends the wait early when sshd exits, for instance over a port that was taken
    // meanwhile.
    while (std::chrono::steady_clock::now() < deadline && sshd_->alive()) {
      if (slurp(log_).find(ready) != std::string::npos) {
        port_ = port;
        why_.clear();
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    why_ = "sshd did not start: " + slurp(log_) + slurp(dir_ / "sshd.out");
    sshd_->stop();
    sshd_.reset();
  }
  return false;
}

int SshdServer::pid() const { return sshd_ ? static_cast<int>(sshd_->pid()) : -1; }

std::string SshdServer::log_text() const { return slurp(log_); }
std::string SshdServer::tap_log_text() const { return slurp(tap_log_); }

fs::path SshdServer::client_key(const std::string& name) const { return machine().dir / name; }

fs::path SshdServer::host_key_pub(bool other) const {
  return machine().dir / (other ? "host_other.pub" : "host_ed25519.pub");
}
// "Other" is relative to what is served: with other_host_key set, this reads host_other.pub and
// other_host_fingerprint() reads host_ed25519.pub.
std::string SshdServer::host_fingerprint() const { return fingerprint_of(host_key_pub(options_.other_host_key)); }
std::string SshdServer::other_host_fingerprint() const { return fingerprint_of(host_key_pub(!options_.other_host_key)); }

// The call is recorded before `body` runs, so it is logged even if the body fails. The stub's exit
// status is the body's. Sessions look stubs up when they call them, so one can be added or
// replaced while sshd runs.
void SshdServer::write_stub(const std::string& name, const std::string& body) const {
  spit(stub_dir_ / name,
       "#!/bin/sh\n" + std::string(MVD_STUB_RECORD) + " \"$MVD_STUB_LOG\" \"$(basename \"$0\")\" \"$@\"\n" + body + "\n",
       0755);
}

bool SshdServer::install_sudoers(const std::string& text) {
  if (!privileged_) return false;
  const fs::path draft = dir_ / "sudoers";
  spit(draft, text, 0440);
  // visudo checks the draft first, since a syntax error in a file under /etc/sudoers.d can disturb
  // sudo for the whole machine.
  if (run_process({"/usr/sbin/visudo", "-cf", draft.string()}).exit != 0) return false;
  std::error_code ec;
  fs::create_directories("/etc/sudoers.d", ec);
  fs::copy_file(draft, kTestSudoers, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  ::chmod(kTestSudoers, 0440);
  // Set only after the copy, so the destructor removes the file only if this object installed it.
  // A second call overwrites the first text.
  sudoers_ = true;
  return true;
}

// sudo normally resets the environment, so without env_keep a stub run through sudo would not know
// which file to record in. Returns false when unprivileged, through install_sudoers().
bool SshdServer::install_test_sudoers() {
  const std::string secure = "secure_path=\"" + stub_dir_.string() + ":/usr/sbin:/usr/bin:/sbin:/bin\"";
  std::string text;
  for (const char* user : {kSshdPasswordUser, kSshdKeyUser})
    text += "Defaults:" + std::string(user) + " " + secure + "\nDefaults:" + user + " lecture=never\nDefaults:" +
            user + " env_keep += \"MVD_STUB_LOG\"\n";
  text += std::string(kSshdPasswordUser) + " ALL=(ALL:ALL) ALL\n" + kSshdKeyUser + " ALL=(ALL:ALL) NOPASSWD: ALL\n";
  return install_sudoers(text);
}

}  // namespace mvd::test
