// The profile list of a 200-profile ssh-profiles.json through the
// dispatcher (file read, record reader, views, the JSON answer) against a
// bare read, json::parse and a walk over the same bytes, in the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/command_registry.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/run_time.hpp"
#include "records/json/parse.hpp"
#include "remote/ssh/ssh_commands.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mvd;

// Slurps the file through its stream buffer in binary mode, so the parser sees the bytes exactly
// as stored. A file that can't be opened gives an empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Saves the profiles once, then times both sides over that one file. Each side is a lambda
// returning false when its result looks wrong.
void BM_ssh_profiles(benchmark::State& state) {
  bench::BenchDir dir("mvd-ssh-bench");
  std::vector<SshProfile> profiles;
  for (int i = 0; i < 200; ++i) {
    SshProfile p;
    p.id = "ssh-17000000" + std::to_string(10000 + i);
    p.name = "Serveur " + std::to_string(i);
    p.host = "host-" + std::to_string(i) + ".example.lan";
    p.port = static_cast<std::uint16_t>(22 + i % 3);
    p.username = "deploy";
    // Odd profiles get a key and a path, even ones a password and an empty path. With the
    // fingerprint left empty for each i divisible by 3, the list mixes filled and empty fields.
    p.auth = i % 2 ? "key" : "password";
    p.key_path = i % 2 ? "/home/me/.ssh/id_ed25519" : "";
    p.remote_root = "/srv/app-" + std::to_string(i);
    p.trusted_fingerprint = i % 3 ? "SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG" : "";
    p.docker_available = i % 5 == 0;
    profiles.push_back(p);
  }
  const fs::path path = dir.path / "ssh-profiles.json";
  if (!save_ssh_profiles(path, profiles).ok()) return bench::skip(state, "could not write the profiles");
  ::setenv("MVD_SSH_PROFILES", path.c_str(), 1);

  RunTime run_time(RunTimeOptions{2, 2});
  ipc::CommandRegistry registry;
  ipc::bind_ssh_commands(registry, run_time);
  ipc::Dispatcher dispatcher(registry, run_time);
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m, as is answer. It must be cleared after each wait, or the next round would return
  // at once with the previous answer.
  bool done = false;
  ipc::CommandAnswer answer;

  bench::interleaved_median_ratio(
      state, "list_ms",
      [&] {
        ipc::CommandCall call = ipc::command_call_from_json("ssh_profiles", nullptr);
        call.responder = ipc::CommandResponder([&](ipc::CommandAnswer a) {
          std::lock_guard lock(m);
          answer = std::move(a);
          done = true;
          cv.notify_one();
        });
        dispatcher.dispatch_command(std::move(call));
        std::unique_lock lock(m);
        // The predicate covers an answer that arrives before this wait begins: done is already
        // true, so the missed notify does no harm.
        cv.wait(lock, [&] { return done; });
        done = false;
        // More than 20,000 bytes means over 100 per profile on average, so an empty or badly cut
        // list fails the round.
        return answer.ok && answer.json.size() > 200 * 100;
      },
      "parse_ms",
      [&] {
        // Reading inside the timed lambda charges this side for file access too.
        auto v = json::parse(read_all(path));
        if (!v.ok() || !v->is_array()) return false;
        std::size_t strings = 0;
        for (const json::Value& record : v->as_array())
          for (const auto& member : record.as_object()) strings += member.value.is_string();
        benchmark::DoNotOptimize(strings);
        // Eight text fields are filled per profile, and an empty one still counts as a string, so
        // 200 records must give 1600. The port and the docker flag are not text.
        return strings == 200 * 8;
      });
  ::unsetenv("MVD_SSH_PROFILES");
}
BENCHMARK(BM_ssh_profiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void print_summary(const bench::Runs& runs) {
  auto list = runs.counters_of("BM_ssh_profiles");
  // Nothing is printed when this benchmark left no counters.
  if (list.empty()) return;
  std::printf("ssh_profiles through the dispatcher (median): %.3f ms; read + json::parse + walk: %.3f ms\n",
              double(list["list_ms"]), double(list["parse_ms"]));
  std::printf("list/parse time ratio (medians): %.2f (target <= 2.00)\n", double(list["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
