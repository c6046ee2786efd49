// A confirmed docker_up (profile read, secret looked up, session, the
// compose file's real path checked, four compose lines, disconnect) against
// OpenSSH with a control master running the same four lines, with a stub
// docker that answers at once; and the public HTTP check of a name against
// curl with --resolve to the same scripted peer. Interleaved, medians of 10.
// Started bare, it runs itself in a Secret Service of its own (the key
// profile's pass phrase lookup) and under mvd-sshd-run, and skips when sshd
// cannot run here.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peers/scripted_http_peer.hpp"
#include "remote/admin/docker_runner.hpp"
#include "remote/admin/proxy_checks.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"
#include "support/bench_support.hpp"
#include "support/sshd_bench.hpp"

namespace {

using namespace mvd;
namespace fs = std::filesystem;

// The .example domain is reserved and not in public DNS, so the name resolves here through the
// hook or curl's --resolve entry.
constexpr const char* kHost = "app.mvd-bench.example";

// The profiles file, the remote root with its compose file and the stub.
bool prepare(const fs::path& scratch, std::uint16_t port) {
  // The same folder is the profile's remote_root below and the root given to build_docker_plan, so
  // both sides work on one compose file.
  const fs::path root = fs::path(bench::env_text("MVD_SSHD_REMOTE_TREE")) / "bench-app";
  fs::create_directories(root);
  // The temporary stream closes at the end of the statement, so the file is complete before
  // anything reads it.
  std::ofstream(root / "compose.yml") << "services:\n  web:\n    image: nginx:1.27\n";
  const fs::path stub = fs::path(bench::env_text("MVD_SSHD_STUBS")) / "docker";
  // Prints one row of six @@-separated fields when the fourth argument is ps, and nothing
  // otherwise. The closing exit 0 is needed: with another argument the test fails, and the script
  // would otherwise end with status 1.
  std::ofstream(stub) << "#!/bin/sh\n[ \"$4\" = ps ] && echo 'web@@app-web-1@@running@@healthy@@0.0.0.0:8080->80/tcp@@nginx:1.27'\nexit 0\n";
  // A file made by ofstream has no execute bit, so the stub could not be run by name without this.
  fs::permissions(stub, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  ::setenv("MVD_DATA_DIR", (scratch / "data").c_str(), 1);
  ::setenv("MVD_SSH_PROFILES", (scratch / "ssh-profiles.json").c_str(), 1);
  ::setenv("MVD_PRIVACY_FILE", (scratch / "privacy.json").c_str(), 1);
  // The id must stay "bench", as the action is later addressed to "ssh:bench". The profile is
  // saved at the path that MVD_SSH_PROFILES was just set to.
  SshProfile p;
  p.id = "bench";
  p.name = "Bench";
  p.host = "127.0.0.1";
  p.port = port;
  p.username = bench::env_text("MVD_SSHD_USER");
  p.auth = "key";
  p.key_path = bench::env_text("MVD_SSHD_KEY");
  p.remote_root = root.string();
  p.trusted_fingerprint = bench::env_text("MVD_SSHD_FINGERPRINT");
  p.docker_available = true;
  if (!save_ssh_profiles(scratch / "ssh-profiles.json", {p}).ok()) return false;
  set_ssh_connected("bench", true);
  return true;
}

DockerBody docker_up() {
  DockerBody b;
  b.action = "docker_up";
  b.compose_path = "compose.yml";
  // The request carries its confirmation already, so no question to a user enters the measured
  // time.
  b.confirmed = true;
  return b;
}

void BM_docker_up(benchmark::State& state) {
  // Checked before the conversion below, since std::stoi throws on an empty string.
  if (bench::env_text("MVD_SSHD_PORT").empty()) return bench::skip(state, "not under mvd-sshd-run");
  const auto port = static_cast<std::uint16_t>(std::stoi(bench::env_text("MVD_SSHD_PORT")));
  bench::BenchDir scratch("mvd-docker-bench");
  if (!prepare(scratch.path, port)) return bench::skip(state, "profiles file not written");
  std::vector<std::string> lines;
  // The reference gets its command lines from the program's own plan, so a change to the plan
  // changes both sides together. Root and compose file must match those that prepare() wrote.
  auto plan = build_docker_plan(*docker_action_for_name("docker_up"), bench::env_text("MVD_SSHD_REMOTE_TREE") + "/bench-app",
                                "compose.yml", false, false, 100, "");
  if (!plan) return bench::skip(state, "no plan");
  for (const DockerStep& s : *plan) lines.push_back(s.command);
  auto ours = [] {
    auto run = run_remote_docker_action("ssh:bench", docker_up());
    return run.ok() && run->status == RemoteActionStatus::success;
  };
  // One run before the measurement turns a broken setup into a skip with a reason.
  if (!ours()) return bench::skip(state, "our docker_up failed");
  bench::interleaved_median_ratio(state, "ours_ms", ours, "control_master_ms",
                                  [&] { return bench::run_through_control_master(port, lines); });
}
// Manual time, since each iteration runs both sides and the wall clock of the whole iteration
// would mix them. Ten iterations are fixed to give the medians their ten samples.
BENCHMARK(BM_docker_up)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_public_http(benchmark::State& state) {
  bench::BenchDir scratch("mvd-proxy-bench");
  ::setenv("MVD_PRIVACY_FILE", (scratch.path / "privacy.json").c_str(), 1);
  test::ScriptedHttpPeer peer;
  peer.set_handler([](const test::PeerRequest&) { return test::PeerReply::text("<h1>app</h1>"); });
  ProxyNetwork network;
  network.port = peer.port();
  network.resolve = [](const std::string&, std::uint16_t) -> Result<std::vector<net::IpAddress>> {
    return std::vector<net::IpAddress>{*net::IpAddress::parse("127.0.0.1")};
  };
  ProxyBody body;
  body.action = "public_http";
  body.hostname = kHost;
  auto ours = [&] {
    auto report = remote_proxy_apply("ssh:bench", body, network);
    return report.ok() && report->public_http;
  };
  // curl applies a --resolve entry to an exact host and port pair, so the URL must carry the same
  // pair. With port 40123 the entry reads app.mvd-bench.example:40123:127.0.0.1.
  const std::string at = std::string(kHost) + ":" + std::to_string(peer.port());
  const std::vector<std::string> curl{"curl", "-s", "-o", "/dev/null", "--max-time", "10", "--resolve",
                                      at + ":127.0.0.1", "http://" + at + "/"};
  auto reference = [&] { return bench::run_quiet(curl) == 0; };
  // Each side is tried once before timing, and the skip text tells which of the two failed.
  if (!ours()) return bench::skip(state, "our public check failed");
  if (!reference()) return bench::skip(state, "curl failed");
  bench::interleaved_median_ratio(state, "ours_ms", ours, "curl_ms", reference);
}
BENCHMARK(BM_public_http)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A benchmark without counters, for example one left out by a filter, gets no line instead of a
// line of zeros.
void print_summary(const bench::Runs& runs) {
  auto up = runs.counters_of("BM_docker_up");
  if (!up.empty())
    std::printf("docker_up (4 compose lines, medians of 10): ours %.1f ms, ssh with a control master %.1f ms, "
                "ratio %.2f (target <= 1.3)\n",
                double(up["ours_ms"]), double(up["control_master_ms"]), double(up["ratio"]));
  auto http = runs.counters_of("BM_public_http");
  if (!http.empty())
    std::printf("public HTTP check (medians of 10): ours %.2f ms, curl --resolve %.2f ms, ratio %.2f (target <= 1.5)\n",
                double(http["ours_ms"]), double(http["curl_ms"]), double(http["ratio"]));
}

}  // namespace

// Up to three stages of one binary: rerun inside the secret session, rerun beside sshd, then the
// benchmarks. The session comes first so that the later stages inherit its environment.
int main(int argc, char** argv) {
  // The key profile's pass phrase is looked up in a Secret Service.
  if (std::getenv("MVD_IN_SECRET_SESSION") == nullptr) {
    // The real path of the binary, which holds whatever argv[0] or the working directory is. The
    // string must live until execv, because args points into it.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> args{const_cast<char*>(MVD_WITH_SECRET_SERVICE), const_cast<char*>(self.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    // execv needs a null pointer after the last argument. The list is the wrapper, this binary,
    // then the caller's own arguments, so filters and flags survive the rerun.
    args.push_back(nullptr);
    ::execv(MVD_WITH_SECRET_SERVICE, args.data());
    // Reached only when execv failed, as a successful call does not return. The rerun must find
    // MVD_IN_SECRET_SESSION set, or it would start itself again.
    std::perror("with-secret-service");
    return 1;
  }
  // A returned code means the rerun has taken place and this outer process just passes its result
  // on; without one, the benchmarks run here.
  if (auto code = mvd::bench::rerun_beside_sshd(argc, argv, MVD_SSHD_RUN, "docker_run_bench")) return *code;
  return mvd::bench::run_with_summary(argc, argv, print_summary);
}
