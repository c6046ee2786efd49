// The KV-cache trial of the tiny model (heads of 32, so that a q8_0 cache
// loads) on the real server, against the same work done bare in the same
// run, interleaved: a start of the server with the trial's arguments to
// ready, the check question, the fill's requests (captured once through a
// forwarding peer) replayed in order, and a group kill with its wait.
// Target ratio of medians <= 1.2. Needs MVD_LLAMA_SERVER.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/calibration/kv_cache_trial.hpp"
#include "models/calibration/loopback_exchange.hpp"
#include "peers/scripted_http_peer.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/server_args.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"
#include "support/runtime_package.hpp"
#include "support/server_group.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mvd::bench::Clock;

// Times the whole KV-cache trial against the same server work done by hand. BM_kv_trial first runs
// the trial once with its fill routed through a relay, which records each request as a Captured
// while passing it on to the server. The timed part then alternates the normal trial, without the
// relay, and bare_trial, which starts a server, asks the check question, replays the recording and
// stops the group. The recording must therefore come first, and the server arguments of both sides
// must stay equal for the ratio to mean anything.
struct Captured {
  std::string method, target;
  std::optional<std::string> body;
};

// The answer asked for is 21, the word the tiny model is made to favour in BM_kv_trial.
const std::string kCheckBody =
    R"({"messages":[{"role":"user","content":"Combien font 17 + 4 ? Reponds uniquement par le nombre."}],)"
    R"("max_tokens":16,"temperature":0,"chat_template_kwargs":{"enable_thinking":false}})";

bool bare_trial(const std::string& server, const fs::path& model, const fs::path& log,
                const std::vector<Captured>& requests) {
  const auto port = mvd::free_loopback_port();
  if (!port.ok()) return false;
  // The context of 2048 matches the reference tier's tokens, and the two threads match the
  // calibration launch arguments set in BM_kv_trial. Change them together.
  mvd::test::ServerGroup group({server, "-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(*port),
                                "--ctx-size", "2048", "--n-gpu-layers", "0", "--cache-type-k", "q8_0",
                                "--cache-type-v", "q8_0", "--threads", "2"},
                               log);
  const auto deadline = Clock::now() + 120s;
  while (!mvd::bench_loopback_exchange(*port, "GET", "/health", std::nullopt)) {
    // A server that has exited ends the wait at once instead of using up the 120 s.
    if (!group.alive() || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  // Only the arrival of an answer counts here; its text is not compared with 21.
  if (!mvd::loopback_exchange(*port, "POST", "/v1/chat/completions", kCheckBody, 120)) return false;
  for (const auto& r : requests)
    if (!mvd::loopback_exchange(*port, r.method, r.target, r.body, 180)) return false;
  // Stopping is part of the measured work, since the trial also has to end its server.
  return group.stop();
}

// Tells by the opening words of the returned text whether the trial reached a verdict. If
// kv_cache_trial words these two outcomes differently, the benchmark is skipped, so the prefixes
// have to follow it.
bool measured(const std::string& proposal) {
  return proposal.starts_with("Essai non appliqué") || proposal.starts_with("Cache KV q8_0 sans gain utile");
}

void BM_kv_trial(benchmark::State& state) {
  const char* server = mvd::bench::llama_server_or_skip(state);
  if (!server) return;
  // Symbolic links are resolved, so the bare side starts the executable file itself.
  const std::string real = fs::canonical(server).string();
  mvd::bench::BenchDir dir("mvd-kv-trial-bench");
  mvd::test::TinyModelSpec spec;
  spec.favoured_word = "21";
  spec.heads = 2;
  const auto model = mvd::test::write_tiny_llama_gguf(dir.path / "tiny.gguf", spec);
  mvd::test::real_llama_package(dir.path / "runtime", server);
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "runtime").c_str(), 1);
  fs::create_directories(dir.path / "data");
  // These stay in force across trial calls until they are cleared at the end of the benchmark.
  mvd::set_calibration_launch_args({"--threads", "2"});

  mvd::TierSummary reference;
  reference.tokens = 2048;
  reference.tested = true;
  reference.tier_class = "recommended";
  reference.tok_s = 1e9;  // never beaten: the whole trial runs every time
  const std::vector<mvd::TierSummary> tiers{reference};

  std::vector<Captured> requests;
  {
    mvd::KvTrialSeams seams;
    // The trial passes the real server's port; the fill is given the relay's port instead, and the
    // handler forwards to the real one.
    seams.fill = [&](std::uint16_t port, std::uint32_t n, std::string_view m) {
      mvd::test::ScriptedHttpPeer relay;
      relay.set_handler([port](const mvd::test::PeerRequest& r) {
        const auto answer = mvd::loopback_exchange(
            port, r.method, r.target, r.method == "POST" ? std::optional<std::string>(r.body) : std::nullopt, 180);
        // A failed exchange closes the connection, so the fill sees a broken server rather than an
        // invented answer.
        return answer ? mvd::test::PeerReply::json(*answer) : mvd::test::PeerReply::close();
      });
      // The recording is read only after the fill has returned, when the list is complete. Should
      // the trial fill more than once, the requests are appended in call order.
      auto result = mvd::run_context_fill(relay.port(), n, m);
      for (const auto& r : relay.requests())
        requests.push_back({r.method, r.target, r.method == "POST" ? std::optional<std::string>(r.body) : std::nullopt});
      return result;
    };
    const std::string first = mvd::kv_cache_trial(tiers, model.string(), seams);
    if (!measured(first)) return mvd::bench::skip(state, "the first trial failed");
  }
  // No seams here: the timed trial talks to the server directly and does not pay for the relay.
  const auto ours = [&] { return measured(mvd::kv_cache_trial(tiers, model.string())); };
  const auto bare = [&] { return bare_trial(real, model, dir.path / "bare.log", requests); };
  mvd::bench::interleaved_median_ratio(state, "ours_ms", ours, "bare_ms", bare);
  state.counters["requests"] = static_cast<double>(requests.size());
  mvd::clear_calibration_launch_args();
}
BENCHMARK(BM_kv_trial)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void print_summary(const mvd::bench::Runs& runs) {
  auto counters = runs.counters_of("BM_kv_trial");
  // The casts are needed because a counter is a class object, which printf cannot take.
  if (!counters.empty())
    std::printf("KV-cache trial (medians): kv_cache_trial %.1f ms, bare start + check + %d replayed requests + kill "
                "%.1f ms, ratio %.2f (target <= 1.20)\n",
                double(counters["ours_ms"]), int(double(counters["requests"])), double(counters["bare_ms"]),
                double(counters["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
