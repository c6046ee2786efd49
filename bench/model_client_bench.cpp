// The model clients' overhead. One chat body sent to the same real
// llama-server (tiny model, started by the launcher) through
// `openai_compatible_chat`, generation monitor on, against a bare libcurl
// POST of the same bytes, interleaved in one run; target ratio <= 1.05.
// And cancel-to-return of a request the silent stand-in never answers,
// against a condition-variable wake-up of a parked thread in the same run:
// a few ms whatever the read time-out. The chat needs MVD_LLAMA_SERVER.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/task_control.hpp"
#include "peers/scripted_http_peer.hpp"
#include "records/json/writer.hpp"
#include "runtime/clients/generation_monitor.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/local_launch.hpp"
#include "runtime/ollama_client.hpp"
#include "runtime/clients/openai_client.hpp"
#include "support/runtime_package.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;
using namespace std::chrono_literals;

void BM_chat_against_bare_post(benchmark::State& state) {
  const char* server = mvd::bench::llama_server_or_skip(state);
  // The helper has already marked the benchmark as skipped when it returns null.
  if (!server) return;
  mvd::bench::BenchDir dir("mvd-model-client-bench");
  const auto model = mvd::test::write_tiny_llama_gguf(dir.path / "tiny.gguf");
  // The package is laid out under the temporary folder, and the environment is pointed there
  // before the launch, so the launcher has to be called after these lines.
  mvd::test::real_llama_package(dir.path / "runtime", server);
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "runtime").c_str(), 1);
  auto endpoint = mvd::launch_local_instance(mvd::LaunchRequest{model.string(), std::nullopt, true, false, false, false});
  if (!endpoint.ok()) {
    mvd::bench::skip(state, "the launcher could not start the server");
    return;
  }
  auto checked = mvd::openai_compatible_chat_endpoint(*endpoint, "tiny", std::nullopt);
  const mvd::OpenAiChatTarget target{*checked, {}, true, mvd::ReasoningControl::enable_thinking};
  mvd::RuntimeChatRequest request;
  request.model = "tiny";
  request.messages = {{"user", "Salut", std::nullopt, std::nullopt, std::nullopt}};
  request.temperature = 0.0f;
  request.max_output_tokens = 0;  // prompt work only: the exchange is what is measured
  // Address and body come from the client's own helpers and the same request and target, so the
  // bare POST asks the server for the same work. Both are built once, outside the timing.
  const std::string url = mvd::openai_chat_url(checked.value());
  const std::string bytes = mvd::json::to_compact(*mvd::openai_chat_body(request, target));
  // One control serves all rounds, since nothing cancels it here; it is passed so that the call
  // runs with cancellation support in place.
  mvd::TaskControl control;
  std::vector<double> ours, bare;
  (void)mvd::bench::bare_post(url, bytes);  // the server's first answer warms its caches
  for (auto _ : state) {
    auto t0 = Clock::now();
    // The bare POST and our call alternate within each round, so a slow drift of the server weighs
    // on both medians alike.
    const bool b_ok = mvd::bench::bare_post(url, bytes);
    bare.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    const auto answer = mvd::openai_compatible_chat(request, 120s, target, &control);
    const double o = std::chrono::duration<double>(Clock::now() - t0).count();
    // Either side failing voids the benchmark: a refused request would return quickly and distort
    // the ratio. The client's own message is preferred when it has one.
    if (!b_ok || !answer.ok()) state.SkipWithError(answer.ok() ? "the bare POST failed" : answer.message().c_str());
    ours.push_back(o);
    state.SetIterationTime(o);
  }
  mvd::bench::set_median_ratio(state, "ours_ms", ours, "bare_ms", bare);
  // The registry outlives this function, so the entry is dropped while dir, which holds the model
  // and the runtime, still exists.
  mvd::lock_instance_registry().entries().clear();
}
BENCHMARK(BM_chat_against_bare_post)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_cancel_to_return(benchmark::State& state) {
  mvd::test::ScriptedHttpPeer peer;
  // With no reply coming, the request can end only through the cancellation or the 30 minute
  // time-out, so a cancellation that is not noticed shows up as a hang.
  peer.set_handler([](const mvd::test::PeerRequest&) { return mvd::test::PeerReply::silence(); });
  const mvd::json::Value body("x");
  std::vector<double> ours, wake;
  // Counts over all rounds because one peer serves them all: round 3 waits until the peer has seen
  // 3 requests in total.
  std::size_t sent = 0;
  for (auto _ : state) {
    // Each round needs a new control, as the previous one has been cancelled.
    mvd::TaskControl control;
    Clock::time_point cancelled_at;
    // The thread borrows control, body and peer by reference; the join below comes before control
    // goes out of scope.
    std::thread request([&] {
      (void)mvd::runtime_json_request(std::chrono::minutes(30), peer.base_url() + "/v1/chat/completions", "POST", {},
                                      "bench", &body, &control);
    });
    // Waiting for the arrival makes sure the cancellation meets a request that is already blocked
    // on its answer, not one still connecting. The wait itself is not timed.
    if (!peer.wait_for_requests(++sent, 5s)) state.SkipWithError("the request never arrived");
    cancelled_at = Clock::now();
    control.cancel();
    // The measured span ends with the join, so it includes the end of the thread. The reference
    // below also ends with a join, which keeps the two comparable.
    request.join();
    const double o = std::chrono::duration<double>(Clock::now() - cancelled_at).count();

    std::mutex m;
    std::condition_variable cv;
    bool parked = false, woken = false;
    std::thread sleeper([&] {
      std::unique_lock lock(m);
      // The flag is set with the mutex held, and the sleeper lets go of that mutex only inside
      // cv.wait. Once the main thread sees parked as true, the sleeper is therefore really
      // waiting.
      parked = true;
      cv.notify_all();
      // The predicate makes a spurious wake-up, or the sleeper's own notification, harmless: it
      // goes on only once woken is true.
      cv.wait(lock, [&] { return woken; });
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return parked; });
    }
    const auto t0 = Clock::now();
    {
      // Changing woken under the mutex means the sleeper cannot test it and then miss the
      // notification that follows.
      std::lock_guard lock(m);
      woken = true;
    }
    cv.notify_all();
    sleeper.join();
    wake.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    ours.push_back(o);
    state.SetIterationTime(o);
  }
  mvd::bench::set_median_ratio(state, "ours_ms", ours, "wake_ms", wake);
}
BENCHMARK(BM_cancel_to_return)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void print_summary(const mvd::bench::Runs& runs) {
  auto chat = runs.counters_of("BM_chat_against_bare_post");
  if (!chat.empty())
    std::printf("chat to llama-server (medians): openai_compatible_chat %.2f ms, bare libcurl POST %.2f ms, "
                "ratio %.3f (target <= 1.05)\n",
                double(chat["ours_ms"]), double(chat["bare_ms"]), double(chat["ratio"]));
  // No ratio is printed, since the target for cancelling is an absolute time of a few
  // milliseconds.
  auto cancel = runs.counters_of("BM_cancel_to_return");
  if (!cancel.empty())
    std::printf("cancel to return (medians): %.3f ms against a condition-variable wake-up of %.3f ms "
                "(read time-out 30 min; target: a few ms)\n",
                double(cancel["ours_ms"]), double(cancel["wake_ms"]));
}

}  // namespace

int main(int argc, char** argv) {
  // curl's global set-up belongs before any thread starts using the library, and the benchmarks
  // start threads of their own.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return mvd::bench::run_with_summary(argc, argv, print_summary);
}
