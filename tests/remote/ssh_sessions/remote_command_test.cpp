// Command lines over a real sshd: capped streams, exit statuses and
// signals, standard input and its end, lossy UTF-8, the C locale, a
// refused channel, keep-alives through a quiet command, a silent server,
// the caller's deadline and stop.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "remote/ssh/remote_command.hpp"
#include "remote/ssh/ssh_session.hpp"
#include "remote/ssh/ssh_transport.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_fixture/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFffd = "\xEF\xBF\xBD";

// Every process below `root` (not `root` itself), from /proc.
std::set<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[static_cast<pid_t>(std::stol(name))] = ppid;
  }
  std::set<pid_t> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if ((ppid == root || found.count(ppid)) && !found.count(pid)) grew = found.insert(pid).second || grew;
  }
  return found;
}

// Stops the given processes; continues them on every way out.
class Frozen {
 public:
  void freeze(const std::set<pid_t>& pids) {
    for (pid_t p : pids)
      if (::kill(p, SIGSTOP) == 0) pids_.insert(p);
  }
  ~Frozen() {
    for (pid_t p : pids_) ::kill(p, SIGCONT);
  }
  bool any() const { return !pids_.empty(); }

 private:
  std::set<pid_t> pids_;
};

class RemoteCommands : public test::SshdFixture {
 protected:
  void SetUp() override {
    test::SshdFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env.set("MVD_PRIVACY_FILE", (scratch / "privacy.json").string());
  }

  // The password user where sshd checks passwords (root), else the plain key.
  std::pair<SshProfile, platform::SecretText> login() const {
    SshProfile p;
    p.id = "ssh-1";
    p.name = "Fixture";
    p.host = "127.0.0.1";
    p.port = sshd->port();
    p.remote_root = sshd->remote_tree().string();
    p.trusted_fingerprint = sshd->host_fingerprint();
    if (sshd->privileged()) {
      p.username = sshd->password_user();
      p.auth = "password";
      return {p, platform::SecretText(sshd->password())};
    }
    p.username = sshd->key_user();
    p.auth = "key";
    p.key_path = sshd->client_key("ed25519").string();
    return {p, platform::SecretText()};
  }

  SshSession session() {
    auto [p, secret] = login();
    auto r = connect_ssh_session(p, secret, true);
    if (auto* f = std::get_if<SshConnectFailure>(&r)) {
      ADD_FAILURE() << "no session: " << f->text() << "\n" << sshd->log_text();
      throw std::runtime_error("no session");
    }
    return std::move(std::get<SshSession>(r));
  }

  std::string log_with(const std::string& what) const {
    const auto until = Clock::now() + 3s;
    std::string text = sshd->log_text();
    while (text.find(what) == std::string::npos && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      text = sshd->log_text();
    }
    return text;
  }

  test::TempDir scratch;
  test::ScopedEnv env;
};

std::string repeated(char c, std::size_t n) { return std::string(n, c); }

TEST_F(RemoteCommands, OutputsStatusesAndInput) {
  struct Case {
    const char* what;
    const char* command;
    std::string input;
    std::chrono::milliseconds deadline;
    std::string out, err;
    std::optional<std::uint32_t> status;
    bool abandoned = false;
  };
  const Case cases[] = {
      {"stdout past the cap", R"(sh -c 'head -c 20000 /dev/zero | tr "\000" a; exit 4')", "", 60s,
       repeated('a', kRemoteOutputLimit), "", 4},
      // Far past the channel's window: reading goes on, so the command ends.
      {"stdout far past the window", R"(sh -c 'head -c 3000000 /dev/zero | tr "\000" d')", "", 60s,
       repeated('d', kRemoteOutputLimit), "", 0},
      {"stderr past the cap", R"(sh -c 'head -c 20000 /dev/zero | tr "\000" b >&2')", "", 60s, "",
       repeated('b', kRemoteOutputLimit), 0},
      {"stderr only", R"(sh -c 'echo oops >&2')", "", 60s, "", "oops\n", 0},
      {"exit 3", "sh -c 'exit 3'", "", 60s, "", "", 3},
      {"killed by a signal", "sh -c 'kill -KILL $$'", "", 60s, "", "", std::nullopt},
      {"input and its end", "cat", "abc", 60s, "abc\n", "", 0},
      {"input past the window", "wc -c", repeated('x', 300'000), 60s, "300001\n", "", 0},
      {"no input, no end", "cat", "", 2s, "", "", std::nullopt, true},
      {"a character cut at the cap", R"(sh -c 'head -c 12287 /dev/zero | tr "\000" c; printf "\303\251"')", "",
       60s, repeated('c', kRemoteOutputLimit - 1) + kFffd, "", 0},
      {"bytes that are not UTF-8", R"(printf '\377\376')", "", 60s, std::string(kFffd) + kFffd, "", 0},
  };
  auto s = session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    const auto run = run_ssh_command(s, c.command, c.input, start + c.deadline);
    const auto took = Clock::now() - start;
    EXPECT_EQ(run.abandoned, c.abandoned);
    EXPECT_EQ(run.output.stdout.size(), c.out.size());
    EXPECT_EQ(run.output.stdout, c.out);
    EXPECT_EQ(run.output.stderr, c.err);
    EXPECT_EQ(run.output.exit_status, c.status);
    if (c.abandoned) EXPECT_GE(took, c.deadline - 50ms);
    else EXPECT_LT(took, c.deadline);
  }
  // env's own answer for a missing program, as without it.
  const auto missing = run_ssh_command(s, "mvd-no-such-program", "", Clock::now() + 60s);
  EXPECT_EQ(missing.output.exit_status, 127u);
  EXPECT_FALSE(missing.output.stderr.empty());
  // Each call frees its channel on both sides: more calls than sshd's
  // default MaxSessions (10, the SFTP channel being one) on one session.
  for (int i = 0; i < 12; ++i) {
    const auto run = run_ssh_command(s, "echo " + std::to_string(i), "", Clock::now() + 8s);
    EXPECT_EQ(run.output.stdout, std::to_string(i) + "\n");
    EXPECT_EQ(run.output.exit_status, 0u);
  }
  // The SFTP channel still answers once the commands' channels are gone.
  const auto home = sftp_realpath(s.state(), ".");
  ASSERT_TRUE(home.ok()) << home.message();
  EXPECT_FALSE(home.value().empty());
  disconnect_ssh_session(s);
}

TEST_F(RemoteCommands, EveryLineRunsUnderTheCLocale) {
  sshd->write_stub("mvd-locale-probe", "echo probed");
  auto s = session();
  const auto run = run_ssh_command(s, "mvd-locale-probe first 'two words'", "", Clock::now() + 8s);
  EXPECT_EQ(run.output.stdout, "probed\n");
  EXPECT_EQ(run.output.exit_status, 0u);
  std::ifstream in(sshd->stub_log());
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find(R"({"argv":["mvd-locale-probe","first","two words"],)"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find(R"("LC_ALL":"C")"), std::string::npos) << log.str();
  disconnect_ssh_session(s);
}

TEST_F(RemoteCommands, RefusedChannelIsTheEmptyOutput) {
  // The SFTP channel holds the one session sshd allows.
  test::SshdOptions one;
  one.extra_config = {"MaxSessions 1"};
  ASSERT_TRUE(sshd->restart(one));
  auto s = session();
  const auto start = Clock::now();
  const auto run = run_ssh_command(s, "echo hi", "", start + 120s);
  EXPECT_LT(Clock::now() - start, 60s) << "the refusal waited for the deadline";
  EXPECT_FALSE(run.abandoned);
  EXPECT_EQ(run.output, RemoteCommandOutput{});
  disconnect_ssh_session(s);
}

// The session's liveness clock for a test: 100 ms more at each reading,
// that is at each of the session's wake-ups (every 100 ms at most). The
// limit then counts the session's own wake-ups: a machine too loaded to
// run the session for a while does not make it time out.
class WakeupClock {
 public:
  static constexpr auto kStep = 100ms;
  Clock::time_point now() { return origin_ + kStep * (++reads_); }
  int reads() const { return reads_.load(); }

 private:
  const Clock::time_point origin_ = Clock::now();
  std::atomic<int> reads_{0};
};

// True once a process named `name` runs below `root` (bounded: 20 s).
bool wait_for_descendant(pid_t root, const std::string& name) {
  const auto bound = Clock::now() + 20s;
  while (Clock::now() < bound) {
    for (pid_t p : descendants(root)) {
      std::string comm;
      std::getline(std::ifstream("/proc/" + std::to_string(p) + "/comm"), comm);
      if (comm == name) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(RemoteCommands, KeepAlivesHoldAQuietCommandAndASilentServerIsDropped) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "server stopped" : "server answering");
    auto s = session();
    auto& options = s.state().options;
    WakeupClock clock;
    options.clock = [&clock] { return clock.now(); };
    options.inactivity_limit = 4s;
    options.keepalive_interval = 500ms;
    // Quiet until told: the answering server's command ends once the
    // session's clock is past twice the limit.
    const fs::path go = sshd->remote_tree() / "go";
    constexpr int kQuiet = 2 * (4s / WakeupClock::kStep) + 10;
    Frozen frozen;
    int frozen_at = -1;
    std::atomic<bool> ended{false};
    std::thread helper([&] {
      if (!wait_for_descendant(sshd->pid(), "sleep")) return;
      if (silent) {
        frozen.freeze(descendants(sshd->pid()));
        frozen_at = clock.reads();
        return;
      }
      const auto bound = Clock::now() + 60s;
      while (clock.reads() < kQuiet && !ended && Clock::now() < bound) std::this_thread::sleep_for(10ms);
      std::ofstream(go).put('\n');
    });
    // The deadline, far past what the call should take, only ends a hang.
    const std::string command =
        silent ? "sleep 9; echo done" : "sh -c 'while [ ! -e " + go.string() + " ]; do sleep 0.2; done; echo done'";
    const auto run = run_ssh_command(s, command, "", Clock::now() + 90s);
    const int wakeups = clock.reads();
    ended = true;
    helper.join();
    EXPECT_FALSE(run.abandoned) << "the deadline, not the silence, ended the call";
    if (silent) {
      ASSERT_TRUE(frozen.any());
      // Silent from the freeze on, the last answer heard a little before it
      // at most: the call went on for most of the limit.
      EXPECT_GE(wakeups - frozen_at, (4s - 2s) / WakeupClock::kStep);
      EXPECT_EQ(run.output, RemoteCommandOutput{});
    } else {
      // Quiet for more than twice the limit on the session's clock: only
      // the keep-alives' answers were heard meanwhile.
      EXPECT_GE(wakeups, kQuiet);
      EXPECT_EQ(run.output.stdout, "done\n");
      EXPECT_EQ(run.output.exit_status, 0u);
    }
  }
  EXPECT_NE(sshd->log_text().find("keepalive@openssh.com"), std::string::npos);
}

TEST_F(RemoteCommands, StopEndsACommandAndClosesItsChannel) {
  auto s = session();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  s.state().options.stop = [flag] { return flag->load(); };
  Clock::time_point raised{};
  // Raised while the command runs, its deadline far away: only the stop
  // can end the call early.
  std::thread raiser([&] {
    (void)wait_for_descendant(sshd->pid(), "sleep");
    raised = Clock::now();
    *flag = true;
  });
  const auto run = run_ssh_command(s, "sleep 60", "", Clock::now() + 120s);
  const auto ended = Clock::now();
  raiser.join();
  EXPECT_TRUE(run.abandoned);
  EXPECT_EQ(run.output, RemoteCommandOutput{});
  EXPECT_LT(ended - raised, 30s) << "the stop waited for the deadline";
  // sshd saw the channel closed while its command still ran.
  const std::string log = log_with(": has child");
  EXPECT_TRUE(std::regex_search(log, std::regex("session_close_by_channel: channel [0-9]+: has child"))) << log;
  // The session outlives the abandoned call.
  *flag = false;
  const auto again = run_ssh_command(s, "echo again", "", Clock::now() + 8s);
  EXPECT_EQ(again.output.stdout, "again\n");
  EXPECT_EQ(again.output.exit_status, 0u);
  disconnect_ssh_session(s);
}

}  // namespace
}  // namespace mvd
