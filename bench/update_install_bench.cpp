// The install of a 64 MiB update package from the loopback update host, in
// process (download, minisign check, the program replaced beside itself),
// against `curl -o` + `minisign -V` + `cp` + `sync` of the same file in the
// same run. Reported: ours / reference (target <= 1.3). Skipped without
// curl or minisign.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peers/update_endpoint.hpp"
#include "support/bench_support.hpp"
#include "support/minisign_tools.hpp"
#include "updater/update_install.hpp"

// Serves one signed package from a local endpoint and lets two lambdas install it by turns, one in
// process and one with command line tools, each into its own folder of a shared temporary tree.
// The setup has an order: package, signature and key are written first, the install target is
// pointed into that tree, then the endpoint starts and the offer takes its URL. Each side runs
// once as a check before the measured rounds, whose counters print_summary reads back by label.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPackageSize = 64u << 20;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs argv with its output thrown away; true when it exits 0.
bool run_quiet(const std::vector<std::string>& argv) {
  // The pointers borrow from the strings in argv, which outlive the spawn. The list must end in a
  // null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The result is an error number, not -1 with errno. A program missing from PATH ends as false
  // either here or through exit code 127 below.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal has no exit code and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_install_against_curl_minisign_cp(benchmark::State& state) {
  if (!mvd::test::run_minisign({"-v"})) return mvd::bench::skip(state, "minisign is not installed (./dev installs it)");
  if (!run_quiet({"curl", "--version"})) return mvd::bench::skip(state, "curl is not installed");
  mvd::bench::BenchDir dir("mvd-update-install-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  fs::create_directories(dir.path / "host" / "updates");
  fs::create_directories(dir.path / "app");
  fs::create_directories(dir.path / "data");
  fs::create_directories(dir.path / "ref");
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);

  std::string package = read_all("/bin/false");
  const std::size_t program = package.size();
  package.resize(kPackageSize);
  // Fills only the bytes after the copied program, which resize left at zero. The pattern depends
  // on i alone, so it is the same on each run.
  for (std::size_t i = program; i < package.size(); ++i) package[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(dir.path / "host/updates/mirvalde", std::ios::binary) << package;
  const auto key = mvd::test::make_minisign_key();
  const std::string signature =
      mvd::test::minisign_sign(key, package, mvd::test::release_comment("0.3.11", mvd::updater::update_platform()));
  // minisign -V looks for the signature at the file's name plus ".minisig", so this must sit
  // beside the download, ref/mirvalde.
  std::ofstream(dir.path / "ref/mirvalde.minisig", std::ios::binary) << signature;
  std::ofstream(dir.path / "key.pub", std::ios::binary) << key.pub_file();
  const fs::path target = dir.path / "app/mirvalde";
  fs::copy_file("/bin/true", target);
  fs::copy_file("/bin/true", dir.path / "ref/installed");
  // Must come before the first call of ours(), which installs to this path.
  mvd::updater::set_update_install_target(target);

  auto peer = mvd::test::start_update_endpoint(dir.path / "host");
  const std::string url = peer->base_url() + "/updates/mirvalde";
  mvd::updater::AvailableUpdate offer;
  offer.version = "0.3.11";
  offer.current_version = "0.3.10";
  offer.download_url = url;
  offer.signature = signature;
  offer.pubkey = key.key_line();
  mvd::updater::PendingUpdate pending;

  // Puts the offer back before each install, so every round starts from the same pending update.
  // The inner block frees the mutex before install_pending_update is given the same object.
  auto ours = [&] {
    {
      std::lock_guard lock(pending.mutex);
      pending.update = offer;
    }
    return mvd::updater::install_pending_update(pending, {}).ok();
  };
  const std::string downloaded = (dir.path / "ref/mirvalde").string();
  // The chain stops at the first step that fails. With -f curl exits nonzero on an HTTP error, and
  // sync puts the flush to disk into the reference time.
  auto reference = [&] {
    return run_quiet({"curl", "-s", "-f", "-o", downloaded, url}) &&
           mvd::test::run_minisign({"-V", "-q", "-p", (dir.path / "key.pub").string(), "-m", downloaded}) &&
           run_quiet({"cp", downloaded, (dir.path / "ref/installed").string()}) && run_quiet({"sync"});
  };
  if (!ours()) return state.SkipWithError("the install failed");
  // The target began as a copy of /bin/true, so equality with the package shows that the install
  // replaced it.
  if (read_all(target) != package) return state.SkipWithError("the install did not write the package");
  if (!reference()) return state.SkipWithError("the reference failed");
  mvd::bench::interleaved_median_ratio(state, "ours_ms", ours, "reference_ms", reference);
}
BENCHMARK(BM_install_against_curl_minisign_cp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void print_summary(const mvd::bench::Runs& runs) {
  auto c = runs.counters_of("BM_install_against_curl_minisign_cp");
  if (c.empty()) return;
  std::printf("install of 64 MiB (median): %.1f ms; curl + minisign -V + cp + sync: %.1f ms; ratio %.2f (target <= 1.3)\n",
              double(c["ours_ms"]), double(c["reference_ms"]), double(c["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
