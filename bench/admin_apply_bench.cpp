// One confirmed service restart through remote_admin_apply (the dispatcher,
// the preflight session, the plan, the mutation session with the typed sudo
// password on sudo's standard input) against OpenSSH doing the same work in
// the same run: a control master for the five preflight lines, closed, then
// a second one for the three plan lines, the password on standard input of
// the sudo lines. Both log in as mvd-ssh-pw with the fixture's key; sudo is
// the real one, systemctl and cat are stubs. Interleaved, medians of 10.
// Started bare, it runs itself under a Secret Service of its own and
// mvd-sshd-run with the tests' sudoers, and skips when sshd or sudo cannot
// serve it here.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/command_registry.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/run_time.hpp"
#include "records/json/parse.hpp"
#include "remote/admin/admin_plans.hpp"
#include "remote/admin/admin_requests.hpp"
#include "remote/admin/admin_runner.hpp"
#include "remote/admin/remote_admin_commands.hpp"
#include "remote/ssh/remote_command.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"
#include "support/bench_support.hpp"
#include "support/sshd_bench.hpp"

extern char** environ;

namespace {

using namespace mvd;
namespace fs = std::filesystem;

constexpr const char* kProfileId = "bench-admin";

void write_script(const fs::path& path, const std::string& body) {
  { std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n"; }
  ::chmod(path.c_str(), 0755);
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string target() { return bench::env_text("MVD_SSHD_USER") + "@127.0.0.1"; }

std::vector<std::string> openssh(const std::string& socket) {
  std::vector<std::string> argv{"ssh", "-F", "/dev/null", "-i", bench::env_text("MVD_SSHD_KEY"), "-o",
                                "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                                "UserKnownHostsFile=/dev/null", "-p", bench::env_text("MVD_SSHD_PORT"), "-S", socket};
  return argv;
}

struct Line {
  std::string text;  // as it goes out, locale prefix included
  std::string input;
};

// One control master: started, each line through it in turn, stopped.
// False when a line that must succeed did not.
bool through_master(const std::string& socket, const std::vector<Line>& lines, bool all_must_succeed) {
  auto master = openssh(socket);
  master.insert(master.end(), {"-M", "-fN", target()});
  if (bench::run_quiet(master) != 0) return false;
  bool ok = true;
  for (const Line& line : lines) {
    auto one = openssh(socket);
    one.insert(one.end(), {target(), line.text});
    const int code = bench::run_quiet(one, line.input);
    ok = ok && (all_must_succeed ? code == 0 : code >= 0);
  }
  auto stop = openssh(socket);
  stop.insert(stop.end(), {"-O", "exit", target()});
  bench::run_quiet(stop);
  return ok;
}

void BM_admin_apply(benchmark::State& state) {
  if (bench::env_text("MVD_SSHD_PORT").empty()) return bench::skip(state, "not under mvd-sshd-run");
  const std::string password = first_line(bench::env_text("MVD_SSHD_PASSWORD_FILE"));
  if (password.empty()) return bench::skip(state, "no sudo password (not root)");
  const fs::path stubs = bench::env_text("MVD_SSHD_STUBS");
  write_script(stubs / "systemctl",
               "case \"$1\" in show) echo loaded;; restart) ;; is-active) echo active;; *) exit 1;; esac");
  write_script(stubs / "cat",
               "if [ \"$1\" = /etc/os-release ]; then echo 'ID=debian'; exit 0; fi\nexec /bin/cat \"$@\"");

  bench::BenchDir dir("mvd-admin-apply-bench");
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::setenv("MVD_PRIVACY_FILE", (dir.path / "privacy.json").c_str(), 1);
  ::setenv("MVD_SSH_PROFILES", (dir.path / "ssh-profiles.json").c_str(), 1);
  SshProfile profile;
  profile.id = kProfileId;
  profile.name = "Bench";
  profile.host = "127.0.0.1";
  profile.port = static_cast<std::uint16_t>(std::stoi(bench::env_text("MVD_SSHD_PORT")));
  profile.username = bench::env_text("MVD_SSHD_USER");
  profile.auth = "key";
  profile.key_path = bench::env_text("MVD_SSHD_KEY");
  profile.remote_root = bench::env_text("MVD_SSHD_REMOTE_TREE");
  profile.trusted_fingerprint = bench::env_text("MVD_SSHD_FINGERPRINT");
  if (!save_ssh_profiles(dir.path / "ssh-profiles.json", {profile}).ok())
    return bench::skip(state, "could not write the profile");
  set_ssh_connected(kProfileId, true);

  // The reference's lines are the ones our run sends.
  ApplyBody body;
  body.action = "restart_service";
  body.service_name = "nginx";
  body.confirmed = true;
  auto action = parse_admin_action(body);
  if (!action) return bench::skip(state, "the request was refused");
  auto plan = build_admin_plan("debian", SudoMode::password, *action, false, true);
  if (!plan) return bench::skip(state, "no plan");
  std::vector<Line> preflight, steps;
  for (const std::string& line : admin_preflight_lines())
    preflight.push_back({std::string(kRemoteCommandPrefix) + line, ""});
  for (const MutationStep& step : admin_mutation_steps(*plan))
    steps.push_back({std::string(kRemoteCommandPrefix) + step.command, step.needs_password ? password + "\n" : ""});
  const std::string first_socket = (dir.path / "preflight.sock").string();
  const std::string second_socket = (dir.path / "steps.sock").string();

  RunTime run_time(RunTimeOptions{2, 2});
  ipc::CommandRegistry registry;
  ipc::bind_remote_admin_commands(registry, run_time);
  ipc::Dispatcher dispatcher(registry, run_time);
  std::string json_password;
  for (char c : password) (c == '"' || c == '\\' ? json_password += '\\' : json_password) += c;
  const json::Value arguments =
      json::parse(std::string(R"({"workspace":"ssh:)") + kProfileId +
                  R"(","body":{"action":"restart_service","service_name":"nginx","confirmed":true,"sudo_password":")" +
                  json_password + R"(","remember_sudo":false}})")
          .value();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  ipc::CommandAnswer answer;
  auto ours = [&] {
    ipc::CommandCall call;
    call.name = "remote_admin_apply";
    call.payload = arguments;
    call.responder = ipc::CommandResponder([&](ipc::CommandAnswer a) {
      std::lock_guard lock(m);
      answer = std::move(a);
      done = true;
      cv.notify_one();
    });
    dispatcher.dispatch_command(std::move(call));
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    done = false;
    return answer.ok && answer.json.find(R"("status":"success")") != std::string::npos;
  };
  auto reference = [&] {
    return through_master(first_socket, preflight, false) && through_master(second_socket, steps, true);
  };
  if (!ours()) {
    std::fprintf(stderr, "remote_admin_apply: %s\n", answer.json.c_str());
    run_time.shutdown();
    return bench::skip(state, "our apply failed");
  }
  if (!reference()) {
    run_time.shutdown();
    return bench::skip(state, "ssh with control masters failed");
  }
  bench::interleaved_median_ratio(state, "apply_ms", ours, "openssh_ms", reference);
  run_time.shutdown();
  forget_ssh_connected(kProfileId);
}
BENCHMARK(BM_admin_apply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void print_summary(const bench::Runs& runs) {
  auto c = runs.counters_of("BM_admin_apply");
  if (c.empty()) return;
  std::printf("remote_admin_apply of a service restart with a typed sudo password (median of 10): %.1f ms; "
              "OpenSSH, two control masters, the same 5 + 3 lines: %.1f ms\n",
              double(c["apply_ms"]), double(c["openssh_ms"]));
  std::printf("apply/OpenSSH time ratio (medians): %.2f (target <= 1.30)\n", double(c["ratio"]));
}

// Bare: again under a Secret Service of its own (the profile's key entry is
// read there) and beside the fixture sshd with the tests' sudoers.
std::optional<int> rerun_beside_sshd(int argc, char** argv) {
  if (!bench::env_text("MVD_SSHD_PORT").empty()) return std::nullopt;
  std::vector<char*> args{const_cast<char*>(MVD_WITH_SECRET_SERVICE), const_cast<char*>(MVD_SSHD_RUN),
                          const_cast<char*>("--sudoers")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code == 77) {
    std::printf("admin_apply_bench skipped: sshd or sudo cannot serve it here\n");
    return 0;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = rerun_beside_sshd(argc, argv)) return *code;
  return mvd::bench::run_with_summary(argc, argv, print_summary);
}
