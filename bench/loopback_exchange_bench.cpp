// The plain loopback exchange against the program's HTTP client: one POST
// /tokenize of a 1,500-character text to a real llama-server (tiny model),
// each side on a fresh connection, interleaved in one run; target ratio
// <= 1.1. And the VRAM measurement over the stand-in nvidia-smi (a machine
// whose card figures are implausible, so the chain runs all three queries)
// against starting the stand-in bare for the same three queries; target
// ratio <= 1.2. The first needs MVD_LLAMA_SERVER.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "models/calibration/loopback_exchange.hpp"
#include "models/calibration/vram_measurement.hpp"
#include "net/http.hpp"
#include "platform/nvml.hpp"
#include "runtime/loopback_probes.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"
#include "support/server_group.hpp"
#include "support/temp_dir.hpp"

// Compares two small building blocks with a plainer way of doing the same work. The first
// benchmark starts one real server, waits for its health answer, then alternates the same POST
// through loopback_exchange and through the HTTP client. The second needs no server: it puts a
// scripted nvidia-smi alone on the PATH, checks once that the measurement goes through the
// expected steps, then alternates it with bare_query, which spawns the program directly. Every
// timed call also checks its result, so a quick failure is not taken for a quick success. The
// environment is declared here because bare_query hands it to the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sentence has 58 characters, so 26 copies make 1508 and the last 8 are cut off. It is pure
// ASCII without quotes or backslashes: the cut cannot split a character, and the text can go into
// the JSON unescaped. Keep to that if the sentence changes.
std::string tokenize_body() {
  std::string text;
  while (text.size() < 1500) text += "Bonjour, voici une phrase de calibration assez ordinaire. ";
  text.resize(1500);
  return R"({"content":")" + text + R"(","add_special":false})";
}

void BM_tokenize_against_http_client(benchmark::State& state) {
  const char* server = mvd::bench::llama_server_or_skip(state);
  if (!server) return;
  mvd::bench::BenchDir dir("mvd-loopback-bench");
  const auto model = mvd::test::write_tiny_llama_gguf(dir.path / "tiny.gguf");
  const auto port = mvd::free_loopback_port();
  if (!port.ok()) return mvd::bench::skip(state, "no free loopback port");
  mvd::test::ServerGroup group({server, "-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(*port),
                                "-c", "2048", "-np", "1", "-t", "2", "-ngl", "0"},
                               dir.path / "server.log");
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!mvd::bench_loopback_exchange(*port, "GET", "/health", std::nullopt)) {
    // A server that died is noticed at the next failed probe, not after the full 120 s.
    if (!group.alive() || std::chrono::steady_clock::now() > deadline)
      return mvd::bench::skip(state, "llama-server did not become ready");
    std::this_thread::sleep_for(100ms);
  }
  const std::string body = tokenize_body();
  // Built once, outside the timed calls, so the client is charged for the exchange and not for
  // preparing the request.
  mvd::net::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(*port) + "/tokenize";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  // Keeps a proxy configured on the machine from standing between the client and the local server.
  request.no_proxy = true;
  request.read_timeout = 30s;
  mvd::bench::interleaved_median_ratio(
      state, "exchange_ms",
      [&] {
        const auto got = mvd::loopback_exchange(*port, "POST", "/tokenize", body, 30);
        // The exchange hands back only the body, so the token list is looked for in it; the
        // client's side can test the status as well.
        return got && got->find("\"tokens\"") != std::string::npos;
      },
      "client_ms",
      [&] {
        const auto got = mvd::net::http_request(request);
        return got.ok() && got->status == 200 && got->body.find("\"tokens\"") != std::string::npos;
      });
}
BENCHMARK(BM_tokenize_against_http_client)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// One start of the stand-in with the query, its output read to the end.
bool bare_query(const std::string& exe, const char* query) {
  int out[2];
  // With close-on-exec the child does not inherit the two original descriptors. The copy made onto
  // its standard output does not carry the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {exe, query, "--format=csv,noheader,nounits"};
  std::vector<char*> argv;
  // Taken by reference: the pointers must lead into args, which outlives the spawn, and not into
  // loop copies.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is tested instead of errno. It does not
  // search the PATH, hence the full path in exe.
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // The read sees the end only when no write end is left open, which is why the parent closed its
  // own just above. After a failed spawn nothing is read.
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  // Waiting reaps the child, so repeated runs leave no zombies, and counts its exit in the bare
  // time.
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return !text.empty();
}

void BM_vram_against_bare_queries(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-vram-bench");
  fs::create_directories(dir.path / "bin");
  const auto exe = dir.path / "bin" / "nvidia-smi";
  fs::create_symlink(MVD_FAKE_NVIDIA_SMI, exe);
  // Each key is a query argument as bare_query passes it, so both sides get the same replies. The
  // second reply lists only process 777, while the third gives 200 to process 4242, the one being
  // measured.
  mvd::test::write_file(dir.path / "script.json",
                        R"({"--query-gpu=index,name,memory.used":{"out":"0, Card A, 300\n1, Card B, 100\n"},)"
                        R"("--query-compute-apps=pid,gpu_uuid,used_memory":{"out":"777, GPU-aaa, 90\n"},)"
                        R"("--query-compute-apps=pid,used_memory":{"out":"4242, 200\n777, 90\n"}})");
  ::setenv("PATH", (dir.path / "bin").c_str(), 1);
  ::setenv("FAKE_NVIDIA_SMI_SCRIPT", (dir.path / "script.json").c_str(), 1);
  ::unsetenv("FAKE_NVIDIA_SMI_LOG");
  // The path names a file that does not exist, so NVML cannot be loaded and the figures have to
  // come from nvidia-smi.
  mvd::platform::set_nvml_library_for_tests((dir.path / "no-nvml.so").string());
  // Card A goes from 100 MiB to 300 MiB; the difference of 200 MiB is the total expected in the
  // checks below.
  const mvd::VramSnapshot before = {{"Card A", 100ull << 20}}, after = {{"Card A", 300ull << 20}};
  // Implausible for an 8 GiB model at every step: the whole chain runs.
  const auto first = mvd::measure_server_vram(4242, 8ull << 30, before, after);
  // Checked before timing: a total marked as measured would mean the chain stopped early, and the
  // three bare queries would no longer be equal work.
  if (first.measured || first.total_bytes != 200ull << 20)
    return mvd::bench::skip(state, "the chain did not read the stand-in as expected");
  mvd::bench::interleaved_median_ratio(
      state, "measure_ms",
      [&] { return mvd::measure_server_vram(4242, 8ull << 30, before, after).total_bytes == 200ull << 20; },
      "bare_ms",
      [&] {
        // The three run one after another, and the first failure ends the comparison run.
        return bare_query(exe.string(), "--query-gpu=index,name,memory.used") &&
               bare_query(exe.string(), "--query-compute-apps=pid,gpu_uuid,used_memory") &&
               bare_query(exe.string(), "--query-compute-apps=pid,used_memory");
      });
  mvd::platform::set_nvml_library_for_tests("");
}
BENCHMARK(BM_vram_against_bare_queries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void print_summary(const mvd::bench::Runs& runs) {
  auto tok = runs.counters_of("BM_tokenize_against_http_client");
  // Each line depends on its own counters, so without a llama-server the VRAM figures are still
  // printed.
  if (!tok.empty())
    std::printf("POST /tokenize (medians): loopback exchange %.3f ms, HTTP client %.3f ms, ratio %.2f (target <= 1.10)\n",
                double(tok["exchange_ms"]), double(tok["client_ms"]), double(tok["ratio"]));
  auto vram = runs.counters_of("BM_vram_against_bare_queries");
  if (!vram.empty())
    std::printf("VRAM measurement (medians): %.2f ms, three bare nvidia-smi runs %.2f ms, ratio %.2f (target <= 1.20)\n",
                double(vram["measure_ms"]), double(vram["bare_ms"]), double(vram["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
